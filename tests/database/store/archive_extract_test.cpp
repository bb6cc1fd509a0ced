// Dumps extracted into a new store, and archives that an extraction must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/query_rootcalls.h"
#include "database/store/agents.h"
#include "database/store/archive.h"
#include "database/store/archive_extract.h"
#include "database/store/archive_format.h"
#include "database/store/archive_support.h"
#include "database/store/dbs.h"
#include "database/store/kv.h"
#include "database/store/rcall_support.h"
#include "database/store/stored_rcall.h"
#include "database/store/symbols.h"
#include "lib/files.h"
#include "lib/io.h"
#include "lib/log_capture.h"
#include "server/msg.h"

namespace {

const std::string kFailure = "\033[91mArchive file extraction failure.\033[0m\n";
const std::string kSuccess = "\033[92mArchive extraction procedure succeeded.\033[0m\n";

// Every entry below `dir` with its type ('d' or 'f'), relative to `dir`.
void list_tree(const std::string &dir, const std::string &rel, std::map<std::string, char> *out) {
    // Walks `dir` depth first and records each entry under its path relative to the walk's root,
    // for example "data/00000000000000A1/mc" for a nested directory. A directory that cannot be
    // opened adds nothing, so a missing tree and an empty one give the same result.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *de = readdir(d)) {
        const std::string name = de->d_name;
        if (name == "." || name == "..")
            continue;
        // `r` starts from the bare name at the top level, so no key ever begins with a slash.
        const std::string path = dir + "/" + name, r = rel.empty() ? name : rel + "/" + name;
        (*out)[r] = path_is_dir(path) ? 'd' : 'f';
        if (path_is_dir(path))
            list_tree(path, r, out);
    }
    closedir(d);
}

// Returns the whole tree as a sorted map, so two snapshots can be compared with a single equality
// check.
std::map<std::string, char> tree(const std::string &dir) {
    std::map<std::string, char> t;
    list_tree(dir, "", &t);
    return t;
}

// ---- round trip through a dump ----

constexpr uint64_t kB = kAgent + 1;

// Short name for the big-endian encoder used to build request fields below.
std::string be(uint64_t v, int n) {
    return be_bytes(v, n);
}

// A ROOT CALLS request without filters (or with a class-name substring) over one agent.
std::string root_calls_request(uint64_t aid, uint64_t from, uint64_t to, const char *cls = "") {
    // The class-pattern flag is set only when `cls` is non-empty, so the default request carries
    // no pattern section.
    const uint32_t flags = RC_F_ROOT_ENTRY | (*cls ? uint32_t{RC_F_CLASS_PATTERN} : 0u);
    // Flags, then three zero words: four 4-byte big-endian fields.
    std::string r = be(flags, 4) + be(0, 4) + be(0, 4) + be(0, 4);
    if (*cls)
        r += be(1, 2) + be(strlen(cls), 2) + cls;
    // One agent: a 2-byte count of 1, then the 8-byte id and the 8-byte time bounds.
    return r + be(1, 2) + be(aid, 8) + be(from, 8) + be(to, 8);
}

std::string root_calls_reply(const std::string &request) {
    // The reply is a heap buffer that this function frees. A null reply becomes an empty string,
    // which the size check at the end of the round-trip test rejects.
    msg *m = dbq_root_calls(nullptr, 1, DBQ_ROOT_CALLS,
                            reinterpret_cast<const uint8_t *>(request.data()),
                            static_cast<uint32_t>(request.size()));
    if (m == nullptr)
        return "";
    // The reply's bytes are copied before `free`, so the replies from both stores can be compared
    // afterwards.
    std::string bytes(reinterpret_cast<const char *>(m), msg_size(m));
    free(m);
    return bytes;
}

// A store written through the store's API in "orig": two agents, root calls with extension
// entries on three days, key/value samples on three days, symbols. The tests dump agent A's
// first two days and extract the dump in "copy".
class ArchiveRoundTrip : public StoreDir {
protected:
    // Runs from the StoreDir working directory. It enters "orig" so that `storage_create_db`
    // builds storage.db there, and it steps back out at the end so tests can name "orig/" and
    // "copy/" directly.
    void SetUp() override {
        StoreDir::SetUp();
        ASSERT_EQ(mkdir("orig", 0700), 0);
        ASSERT_EQ(mkdir("copy", 0700), 0);
        ASSERT_EQ(chdir("orig"), 0);
        ASSERT_EQ(storage_create_db(), 0);
        dbs *db = dbs_open();
        ASSERT_NE(db, nullptr);
        // The length is passed explicitly: 12 is the byte count of "org.app.Main", as 3 is for
        // "run".
        const uint32_t main_cls = dbs_symbol_store(db, SYM_CLASS, 12, "org.app.Main");
        const uint32_t run = dbs_symbol_store(db, SYM_METHOD, 3, "run");
        const uint32_t key = dbs_symbol_store(db, SYM_KEY, 9, "heap\x1fused");
        dbs_symbol_store(db, SYM_THREAD, 4, "main");
        // Both agents are registered with identities "app-<id>". Agent B's data must stay out of
        // the dump of agent A.
        for (uint64_t aid : {kAgent, kB})
            ASSERT_EQ(dbs_agent_register(
                          db, as_bytes(identity_bytes(2, "app-" + std::to_string(aid))), aid),
                      0);
        for (uint64_t aid : {kAgent, kB}) {
            dbs_agent *a = dbs_agent_find(db, aid);
            ASSERT_NE(a, nullptr);
            for (uint64_t day : {0, 1, 2}) {
                for (uint64_t i = 0; i < 20; i++) {
                    // `i % 2` alternates the second argument between 3 and 4, so the 20 samples of
                    // a day are spread over two values.
                    const uint64_t t = at_time(day, 3 + i % 2, i, 7);
                    // Two earlier records at t-2 and t-1, then a root record at t whose last
                    // argument (40 + i) differs for every sample of a day.
                    std::vector<call_record> calls = {
                        rec(t - 2, 1, 1, CALL_F_PARAMS), rec(t - 1, 2, 2),
                        rec(t, 0, 0, CALL_F_ROOT | CALL_F_PARAMS, main_cls, run, 40 + i)};
                    // Extension entries are attached to records 0 and 2. Their text carries `i`
                    // and `day`, so every root call of the dump differs from the others.
                    ASSERT_EQ(save_rcall(a, calls,
                                         {{0, kv_data("sql\x1eselect " + std::to_string(i))},
                                          {2, kv_data("user\x1e"
                                                      "u" +
                                                      std::to_string(day))}}),
                              0);
                    // The sample value is i*1000 + day, for example 3002 for i = 3 on day 2, so no
                    // two samples of an agent repeat a value.
                    ASSERT_EQ(dbs_kv_save(a, key, t, i * 1000 + day), 0);
                }
            }
            // Both per-agent writers are closed before `dbs_close`.
            dbs_agent_mc_close(a);
            dbs_agent_kv_close(db, a);
        }
        dbs_close(db);
        // Opening again moves the staged samples into the day files.
        db = dbs_open();
        ASSERT_NE(db, nullptr);
        dbs_close(db);
        ASSERT_EQ(chdir(".."), 0);
    }

    // The dump of agent A's days 0 and 1, then its extraction in "copy".
    void dump_and_extract(uint16_t version = 0, bool record_syncs = false) {
        // The dump runs in a forked child, so its chdir and its exit do not touch the test
        // process. Exit code 0 means `dbs_dump` returned 0.
        RunResult dump = run_forked([] {
            if (chdir("orig") != 0)
                _exit(2);
            agent_entry a{};
            a.id = kAgent;
            // Bounds in seconds: kDay0, and one hour past the start of the next day (both given in
            // milliseconds and divided by 1000). The test expects the files of both days to be in
            // the dump.
            const uint64_t from_s = kDay0 / 1000, thru_s = (kDay0 + DAY_MS + 3600000) / 1000;
            exit_flushed(dbs_dump("../dump.arch", from_s, thru_s, &a, 1) == 0);
        });
        ASSERT_EQ(dump.exit_code, 0) << dump.out << dump.err;
        // The dump's progress line must be written and must reach 100%.
        EXPECT_NE(dump.out.find("\rCompressing data...  |"), std::string::npos);
        EXPECT_NE(dump.out.find("| 100%"), std::string::npos);
        if (version != 0) {
            Bytes archive = read_file("dump.arch");
            // Overwrites the 2-byte field at offset 8, just after the 8-byte magic, so the
            // extraction sees another archive version.
            archive.replace(8, 2, be_bytes(version, 2));
            write_file("dump.arch", archive);
        }
        // Captures by reference so the child sees `record_syncs`. The result is stored in
        // `extracted_` for the test to examine.
        extracted_ = run_forked([&] {
            if (chdir("copy") != 0)
                _exit(2);
            // With log level 1 and this variable set, the extraction logs each sync it performs.
            // The ordering test reads those records from standard error.
            if (record_syncs) {
                log_level.store(1);
                setenv(SYS_SYNC_RECORD_ENV, "1", 1);
            }
            // Exit code 0 means `dbs_extract` reported success.
            exit_flushed(dbs_extract("../dump.arch") == 0);
        });
    }

    RunResult extracted_;
};

TEST_F(ArchiveRoundTrip, DumpExtractsToTheSameFilesAndQueries) {
    dump_and_extract();
    ASSERT_EQ(extracted_.exit_code, 0) << extracted_.out << extracted_.err;
    // Both progress phases must appear, and the success line must follow the final 100% directly.
    EXPECT_NE(extracted_.out.find("\rDecompressing...     |"), std::string::npos);
    EXPECT_NE(extracted_.out.find("\rExtracting...        |"), std::string::npos);
    EXPECT_NE(extracted_.out.find("| 100%\n" + kSuccess), std::string::npos) << extracted_.out;
    // A successful extraction leaves no temporary file in its working directory.
    EXPECT_FALSE(path_exists("copy/" + std::string(ARCHIVE_TMP_FILE)));

    // Exactly agent A's identity and files of days 0 and 1 and the symbol files, each
    // byte-identical; no calls index.
    std::set<std::string> expected;
    for (const auto &[rel, type] : tree("orig/storage.db")) {
        // `rfind(..., 0) == 0` is a starts-with test. Dropping the first 16 characters of
        // `agent_dir` (the length of "storage.db/data/") and prefixing "data/" gives agent A's
        // directory relative to storage.db.
        const bool ours = rel.rfind("data/" + agent_dir(kAgent).substr(16), 0) == 0;
        const bool day_file =
            rel.find("/19783.") != std::string::npos || rel.find("/19784.") != std::string::npos;
        // Expected: agent A's files of the two dumped days and its identity file, leaving out any
        // ".index" file, plus every symbol file.
        if (type == 'f' &&
            ((ours && (day_file || rel.ends_with("korvane.id")) && !rel.ends_with(".index")) ||
             rel.rfind("symbols/", 0) == 0))
            expected.insert(rel);
    }
    std::set<std::string> files;
    for (const auto &[rel, type] : tree("copy/storage.db")) {
        // The version file is left out here because it is written fresh by the extraction rather
        // than copied; it is checked on its own below.
        if (type == 'f' && rel != ".database")
            files.insert(rel);
    }
    EXPECT_EQ(files, expected);
    // A lower bound on the file count, so the set comparison cannot pass with two nearly empty
    // trees.
    EXPECT_GE(files.size(), 4u + 1 + 4 + 2);
    // Every extracted file must be byte-identical to its original.
    for (const std::string &rel : files)
        EXPECT_EQ(read_file("copy/storage.db/" + rel), read_file("orig/storage.db/" + rel)) << rel;
    // The version file holds the two version bytes of the archive header; the version test shows
    // it following a changed header.
    EXPECT_EQ(read_file("copy/storage.db/.database"), Bytes("\x30\x06", 2));
    // These directories must exist even though the dump may hold no files in them.
    for (const char *d : {"arch", "symbols"})
        EXPECT_TRUE(path_is_dir(std::string("copy/storage.db/") + d)) << d;
    EXPECT_TRUE(path_is_dir("copy/" + agent_dir(kAgent) + "/kv/stages"));

    // The new store opens, and answers as the old one does over the dumped days.
    std::map<std::string, std::string> replies;
    // Each store is opened and queried in turn from inside its own directory. A store that fails
    // to open is reported, but its queries still run.
    for (const char *store : {"orig", "copy"}) {
        ASSERT_EQ(chdir(store), 0);
        dbs *db = dbs_open();
        EXPECT_NE(db, nullptr) << store;
        if (db != nullptr)
            dbs_close(db);
        // Two queries over the dumped days: one without filters and one with the class substring
        // "Main".
        replies[store] =
            root_calls_reply(root_calls_request(kAgent, kDay0, kDay0 + 2 * DAY_MS - 1)) +
            root_calls_reply(root_calls_request(kAgent, kDay0, kDay0 + 2 * DAY_MS - 1, "Main"));
        ASSERT_EQ(chdir(".."), 0);
    }
    // Guards the equality below: if both stores failed to answer, both replies would be empty
    // strings and would compare equal.
    EXPECT_GT(replies["orig"].size(), 2 * 23 + 40 * 76u);
    EXPECT_EQ(replies["copy"], replies["orig"]);
}

// A power loss right after an extraction must not leave a store that opens without the files
// extracted into it: everything extracted is forced to the disk before the version file,
// which lets a server open the store, is written.
TEST_F(ArchiveRoundTrip, ExtractedFilesReachTheDiskBeforeTheVersionFile) {
    // `record_syncs` turns on the logged sync records that this test orders.
    dump_and_extract(0, true);
    ASSERT_EQ(extracted_.exit_code, 0) << extracted_.out << extracted_.err;
    // Stamps are removed so that fixed text and the regex can match the log.
    const std::string log = strip_log_stamps(extracted_.err);
    // The whole-filesystem sync of the new store, recorded with a device number that varies from
    // run to run.
    const std::regex syncfs_line(R"(INFO   Sync record: syncfs storage\.db device \d+ at )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, syncfs_line)) << log;
    const size_t synced_at = static_cast<size_t>(m.position(0));
    const size_t version_at = log.find("Sync record: fsync storage.db/.database.tmp ");
    ASSERT_NE(version_at, std::string::npos) << log;
    // The store's syncfs must come before the fsync of the temporary version file, which is then
    // presumably renamed to .database.
    EXPECT_LT(synced_at, version_at) << log;
}

TEST_F(ArchiveRoundTrip, ArchiveVersionIsKept) {
    // The header's version field is set to 0x3000, and the version file must show exactly those
    // two bytes.
    dump_and_extract(0x3000);
    ASSERT_EQ(extracted_.exit_code, 0) << extracted_.out;
    EXPECT_EQ(read_file("copy/storage.db/.database"), Bytes("\x30\x00", 2));
}

// ---- refused archives ----

const Bytes kThr = Bytes("KORVANE") + Bytes(9, '\0');
// One entry: a thread symbol file holding kThr, the same 16 bytes the writer test reads from a
// newly created thread symbol file.
const Bytes kGood = file_entry("storage.db/symbols/thr", kThr);
// The four symbol files of a new store: how every archive ends.
const Bytes kTail = kGood + file_entry("storage.db/symbols/cls", kThr) +
                    file_entry("storage.db/symbols/mth", kThr) +
                    file_entry("storage.db/symbols/kvs", kThr);
// A data file under an agent directory. The cases place it before, after or without the symbol
// files.
const Bytes kHour = file_entry("storage.db/data/00000000000000A1/mc/19783.5", "root calls");

// A valid 10-byte header followed by one block holding the whole stream.
Bytes one_block(const Bytes &stream) {
    return archive_header() + block(stream);
}

// Overwrites `field.size()` bytes at `at` in a copy of `b`, keeping its length; the cases use this
// to corrupt block-header fields.
Bytes with_field(Bytes b, size_t at, const Bytes &field) {
    return b.replace(at, field.size(), field);
}

// One refusal case: its test name, the archive's bytes, and text that the extraction must print or
// log.
struct hostile_case {
    const char *name;
    Bytes archive;
    const char *said; // in the log lines, or on standard output
};

class HostileArchive : public testing::TestWithParam<hostile_case> {};

// Lets gtest name a failing parameter by its case name instead of dumping the archive bytes.
void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.name;
}

TEST_P(HostileArchive, IsRefusedWithNothingOutsideTheNewStore) {
    const hostile_case &c = GetParam();
    // A fresh directory per case. The archive sits beside the working directory, so anything
    // written outside "work" would show up in the tree.
    TempDir dir;
    write_file(dir.sub("in.arch"), c.archive);
    ASSERT_EQ(mkdir(dir.sub("work").c_str(), 0700), 0);
    // Runs the extraction in a child and captures its output and its log lines separately. Exit
    // code 0 means `dbs_extract` returned -1.
    Logged l = run_logged([&] {
        if (chdir(dir.sub("work").c_str()) != 0)
            _exit(2);
        exit_flushed(dbs_extract("../in.arch") == -1);
    });
    EXPECT_NE(l.out.find(kFailure), std::string::npos) << l.out;
    // Some causes are logged and others are printed, so `said` may appear in either.
    EXPECT_TRUE(l.out.find(c.said) != std::string::npos ||
                l.lines.find(c.said) != std::string::npos)
        << l.out << l.lines;
    EXPECT_EQ(l.out.find(kSuccess), std::string::npos);
    // Beside the archive only the working directory, holding at most the temporary file and a
    // store without a version file.
    std::map<std::string, char> top = tree(dir.path());
    for (const auto &[rel, type] : top) {
        // Allowed names: the archive, the working directory, the temporary file inside it, and
        // anything under a storage.db inside it.
        const bool allowed = rel == "in.arch" || rel == "work" ||
                             rel == std::string("work/") + ARCHIVE_TMP_FILE ||
                             rel == "work/storage.db" || rel.rfind("work/storage.db/", 0) == 0;
        EXPECT_TRUE(allowed) << rel;
    }
    // Without the version file, a partial store left by the refusal cannot be opened as a store.
    EXPECT_EQ(top.count("work/storage.db/.database"), 0u);
}

// Takes a raw 256-byte path field, so a path with no terminating zero can be written into an
// entry.
Bytes entry_with_path(const Bytes &path256, const Bytes &content = "evil") {
    return file_header(path256, content.size()) + content;
}

// kGood is 288 bytes. Adding 1000 repeated bytes gives 1288, above the 512-byte threshold, so
// `block(kPadded, true)` yields a compressed block to corrupt.
const Bytes kPadded = kGood + Bytes(1000, 'a');

// Block-header fields sit at offset 2 (raw size), 6 (stored size) and 10 (CRC), with data starting
// at 14. 4194305 is one byte over 4 MiB. "CutInContent" keeps the 272-byte header and 5 of the 10
// content bytes. "PathWithoutZero" fills all 256 path bytes (11 + 245). A repeated path fails when
// the second copy is opened, because the file already exists. The lambda makes each case's name
// its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchive,
    testing::Values(
        hostile_case{"DotDot", one_block(kGood + file_entry("../x", "evil")),
                     "ERROR  Refused archive file path: ../x\n"},
        hostile_case{"Absolute", one_block(file_entry("/x", "evil")),
                     "ERROR  Refused archive file path: /x\n"},
        hostile_case{"DotDotInside", one_block(file_entry("storage.db/../x", "evil")),
                     "Refused archive file path: storage.db/../x"},
        hostile_case{"OutsideTheStore", one_block(file_entry("conf/config.json", "{}")),
                     "Refused archive file path: conf/config.json"},
        hostile_case{"HiddenName", one_block(file_entry("storage.db/.x", "evil")),
                     "Refused archive file path: storage.db/.x"},
        hostile_case{"EmptyComponent", one_block(file_entry("storage.db//x", "evil")),
                     "Refused archive file path: storage.db//x"},
        hostile_case{"VersionFile", one_block(file_entry("storage.db/.database", "\x30\x06")),
                     "Refused archive file path: storage.db/.database"},
        hostile_case{"TrailingSlash", one_block(file_entry("storage.db/data/", "evil")),
                     "Refused archive file path: storage.db/data/"},
        hostile_case{"PathWithoutZero", one_block(entry_with_path("storage.db/" + Bytes(245, 'a'))),
                     "Refused archive file path: storage.db/aaaa"},
        hostile_case{"RepeatedPath", one_block(kHour + kHour),
                     "open storage.db/data/00000000000000A1/mc/19783.5 File exists"},
        hostile_case{"RepeatedSymbolFile", one_block(kTail + kGood),
                     "ERROR  Archive holds the symbol file storage.db/symbols/thr twice.\n"},
        hostile_case{"NoSymbolFiles", one_block(kHour),
                     "ERROR  Archive is incomplete: it ends without the symbol files "
                     "storage.db/symbols/thr, storage.db/symbols/cls, storage.db/symbols/mth, "
                     "storage.db/symbols/kvs.\n"},
        hostile_case{"SomeSymbolFiles",
                     one_block(kHour + file_entry("storage.db/symbols/kvs", kThr) + kGood),
                     "ERROR  Archive is incomplete: it ends without the symbol files "
                     "storage.db/symbols/cls, storage.db/symbols/mth.\n"},
        hostile_case{"EntryAfterTheSymbolFiles", one_block(kTail + kHour),
                     "ERROR  Archive holds storage.db/data/00000000000000A1/mc/19783.5 after its "
                     "symbol files.\n"},
        hostile_case{"CutInBlockHeader", archive_header() + block(kGood).substr(0, 7),
                     "ERROR  Archive file ends inside a data block header.\n"},
        hostile_case{"CutInBlockData",
                     archive_header() + block(kGood) + block(kGood).substr(0, 14 + 100),
                     "ERROR  Archive file ends inside a data block.\n"},
        hostile_case{"CutInFileHeader",
                     one_block(kGood + file_entry("storage.db/symbols/cls", "x").substr(0, 100)),
                     "ERROR  Archive stream ends inside a file header.\n"},
        hostile_case{
            "CutInContent",
            one_block(kGood +
                      file_entry("storage.db/symbols/cls", "0123456789").substr(0, 272 + 5)),
            "ERROR  Archive stream ends inside the file storage.db/symbols/cls.\n"},
        hostile_case{
            "SizeBeyondTheStream",
            one_block(file_header(path_field("storage.db/symbols/cls"), 1ull << 40) + "0123456789"),
            "ERROR  Archive stream ends inside the file storage.db/symbols/cls.\n"},
        hostile_case{"RawSizeAboveFourMebibytes",
                     archive_header() + with_field(block(kGood), 2, be_bytes(4194305, 4)),
                     "ERROR  Data block header corrupted.\n"},
        hostile_case{"StoredSizeAboveFourMebibytes",
                     archive_header() + with_field(block(kGood), 6, be_bytes(4194305, 4)),
                     "ERROR  Data block header corrupted.\n"},
        hostile_case{"Lz4OfAnotherSize",
                     archive_header() +
                         with_field(block(kPadded, true), 2, be_bytes(kPadded.size() + 1, 4)),
                     "ERROR  Data block decompression failed. Sizes ["},
        hostile_case{"Lz4Garbage",
                     archive_header() + with_field(block(kPadded, true), 14, Bytes(8, '\xFF')),
                     "ERROR  Data block decompression failed. Sizes ["},
        hostile_case{"WrongBlockCrc",
                     archive_header() + with_field(block(kGood), 10, Bytes("\x12\x34\x56\x78")),
                     "ERROR  Data block corrupted.\n"},
        hostile_case{
            "HeaderCrcOverBigEndianSize",
            one_block(file_header(path_field("storage.db/symbols/thr"), kThr.size(), true) + kThr),
            "ERROR  File header corrupted! EXPECTED CRC["},
        hostile_case{"BadMagic", Bytes("KORVANE?") + be_bytes(0x3006, 2) + block(kGood),
                     "\033[91mNot a Korvane Database archive.\033[0m\n"},
        hostile_case{"NewerMinorVersion", archive_header(0x3040) + block(kGood),
                     "\033[91mUnsupported Korvane Database archive.\033[0m\n"}),
    [](const testing::TestParamInfo<hostile_case> &i) { return std::string(i.param.name); });

// Refusals before anything is created: no failure line, and the directory as it was.
TEST(ArchiveExtract, RefusesWithoutTouchingTheDirectory) {
    // Each case breaks one precondition of a valid setup: an existing store, an archive holding
    // only its header, or no archive at all.
    const struct {
        const char *name;
        std::function<void(const TempDir &)> prepare;
        const char *said;
    } cases[] = {
        {"existing store",
         [](const TempDir &d) {
             // A store directory that already exists, holding a file that must survive.
             mkdir(d.sub("work/storage.db").c_str(), 0700);
             write_file(d.sub("work/storage.db/keep"), "old");
         },
         "\033[91mDirectory [storage.db] already exists.\033[0m\n"},
        {"ten bytes", [](const TempDir &d) { write_file(d.sub("in.arch"), archive_header()); },
         "\033[91mInvalid Korvane Database archive file size.\033[0m\n"},
        {"no archive", [](const TempDir &d) { unlink(d.sub("in.arch").c_str()); },
         "\033[91mCannot open the archive file: No such file or directory\033[0m\n"},
    };
    // Each case gets its own directory with a valid archive, then `prepare` breaks it. The tree is
    // snapshotted before the run and must be identical after it.
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir.sub("in.arch"), one_block(kTail));
        ASSERT_EQ(mkdir(dir.sub("work").c_str(), 0700), 0);
        c.prepare(dir);
        const std::map<std::string, char> before = tree(dir.path());
        RunResult r = run_forked([&] {
            if (chdir(dir.sub("work").c_str()) != 0)
                _exit(2);
            exit_flushed(dbs_extract("../in.arch") == -1);
        });
        EXPECT_EQ(r.exit_code, 0) << c.name;
        // An exact match: the refusal prints its one message and nothing else, not even the
        // failure line.
        EXPECT_EQ(r.out, c.said) << c.name;
        EXPECT_EQ(tree(dir.path()), before) << c.name;
    }
}

// Extracts dir/in.arch inside dir/work in a child, which prints the cause given back in
// brackets and exits 0 when the result is `want`.
RunResult extract_with_cause(const TempDir &dir, int want) {
    // Prints the cause that `dbs_extract` fills in, inside brackets, so a test can look for it in
    // the child's standard output.
    return run_forked([&] {
        if (chdir(dir.sub("work").c_str()) != 0)
            _exit(2);
        std::string why;
        const int rc = dbs_extract("../in.arch", &why);
        printf("[%s]\n", why.c_str());
        exit_flushed(rc == want);
    });
}

// The temporary file of a killed extraction (nobody holds it) is taken over and removed at
// the end; one a live extraction holds refuses the second one and stays as it is.
TEST(ArchiveExtract, TemporaryFileLeftOrHeld) {
    // Runs once with a temporary file left behind and unlocked, and once with one locked by this
    // process.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "left over");
        TempDir dir;
        write_file(dir.sub("in.arch"), one_block(kTail));
        ASSERT_EQ(mkdir(dir.sub("work").c_str(), 0700), 0);
        const std::string tmp = dir.sub(std::string("work/") + ARCHIVE_TMP_FILE);
        // Distinctive content, so the held case can prove the file was left untouched.
        write_file(tmp, "left over by a killed run, longer than the stream");
        fd_owner holder;
        if (held) {
            // An exclusive flock on a separate open of the file. The extraction's own lock attempt
            // conflicts with it, and the lock is released when `holder` goes out of scope at the
            // end of the iteration.
            holder.reset(open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
        }
        RunResult r = extract_with_cause(dir, held ? -1 : 0);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        if (held) {
            // The refusal is printed, then echoed as the bracketed cause, and no store directory
            // is created.
            EXPECT_EQ(r.out, "\033[91mOutput file [korvane-arch.tmp] is in use by another "
                             "extraction.\033[0m\n[Output file [korvane-arch.tmp] is in use by "
                             "another extraction.]\n");
            EXPECT_EQ(read_file(tmp), "left over by a killed run, longer than the stream");
            EXPECT_FALSE(path_exists(dir.sub("work/storage.db")));
        } else {
            EXPECT_NE(r.out.find(kSuccess), std::string::npos) << r.out;
            EXPECT_FALSE(path_exists(tmp));
            // The left-over file was taken over: the extraction succeeds, removes it, and the
            // store holds the archive's symbol file.
            EXPECT_EQ(read_file(dir.sub("work/storage.db/symbols/thr")), kThr);
        }
    }
}

// A failed extraction removes its temporary file and names its first failure.
TEST(ArchiveExtract, FailureRemovesTheTemporaryFileAndNamesTheCause) {
    TempDir dir;
    // A wrong CRC in the only block's header, at offset 10.
    write_file(dir.sub("in.arch"),
               archive_header() + with_field(block(kGood), 10, Bytes("\x12\x34\x56\x78")));
    ASSERT_EQ(mkdir(dir.sub("work").c_str(), 0700), 0);
    RunResult r = extract_with_cause(dir, -1);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[Data block corrupted.]\n"), std::string::npos) << r.out;
    EXPECT_FALSE(path_exists(dir.sub(std::string("work/") + ARCHIVE_TMP_FILE)));
}

// An archive the writer made of two blocks, the first ending where an entry ends (the next
// header did not fit), cut at that boundary as a killed run leaves it, and at other places:
// every cut is refused, and nothing of the extraction is left; the whole archive extracts.
TEST(ArchiveExtract, ArchiveCutAnywhereIsRefused) {
    TempDir dir;
    const std::string hour = "storage.db/data/00000000000000A1/mc/19783.5";
    const std::string next = "storage.db/data/00000000000000A1/mc/19783.6";
    // The archive is built in a child, so the chdir into the temporary directory does not leak
    // into the test process.
    RunResult made = run_forked([&] {
        if (chdir(dir.path().c_str()) != 0 || storage_create_db() != 0 ||
            sys_mkdirs("storage.db/data/00000000000000A1/mc") != 0)
            _exit(2);
        // The first entry leaves 271 bytes of the first block free.
        write_file(hour, Bytes(ARCHIVE_BLOCK_MAX - 272 - 271, 'h'));
        write_file(next, "the next hour");
        archive_ctx ctx;
        if (archive_ctx_init(&ctx, 0, 0) != 0)
            _exit(3);
        // Listed in order, so `hour` fills the first block and `next` starts the second.
        ctx.entries.push_back({hour, 0, ARCHIVE_UNARCHIVED, 1});
        ctx.entries.push_back({next, 0, ARCHIVE_UNARCHIVED, 1});
        exit_flushed(archive_file(&ctx, "whole.arch", nullptr) == 0);
    });
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const Bytes whole = read_file(dir.sub("whole.arch"));
    const std::vector<read_block> blocks = archive_blocks(whole);
    ASSERT_EQ(blocks.size(), 2u);
    // The first block ends 271 bytes short of the maximum, because the next 272-byte header did
    // not fit in it.
    ASSERT_EQ(blocks[0].raw, ARCHIVE_BLOCK_MAX - 271);
    // The second block starts after the 10-byte archive header, the first block's 14-byte header
    // and its stored bytes.
    const size_t boundary = 10 + 14 + blocks[0].stored;
    const struct {
        const char *name;
        size_t length;
        const char *cause; // nullptr: extracted
    } cases[] = {
        {"at the block boundary", boundary,
         "Archive is incomplete: it ends without the symbol files storage.db/symbols/thr, "
         "storage.db/symbols/cls, storage.db/symbols/mth, storage.db/symbols/kvs."},
        {"inside a block header", boundary + 7, "Archive file ends inside a data block header."},
        {"inside a block", boundary + 14 + 100, "Archive file ends inside a data block."},
        {"one byte short", whole.size() - 1, "Archive file ends inside a data block."},
        {"whole", whole.size(), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case extracts a prefix of the whole archive into a separate working directory named
        // after its length.
        write_file(dir.sub("in.arch"), whole.substr(0, c.length));
        const std::string work = dir.sub(std::string("work-") + std::to_string(c.length));
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        RunResult r = run_forked([&] {
            if (chdir(work.c_str()) != 0)
                _exit(2);
            std::string why;
            const int rc = dbs_extract("../in.arch", &why);
            printf("[%s]\n", why.c_str());
            exit_flushed(rc == (c.cause == nullptr ? 0 : -1));
        });
        EXPECT_EQ(r.exit_code, 0) << r.out;
        if (c.cause == nullptr) {
            EXPECT_EQ(read_file(work + "/" + next), "the next hour");
            EXPECT_TRUE(path_exists(work + "/storage.db/.database"));
        } else {
            EXPECT_NE(r.out.find("[" + std::string(c.cause) + "]"), std::string::npos) << r.out;
            // Even when cut exactly at the boundary, after a complete first block whose file could
            // already be written, the working directory ends up empty. The refusal removes
            // everything the extraction created.
            EXPECT_TRUE(tree(work).empty()) << tree(work).begin()->first;
        }
    }
}

// Accepted paths lie strictly below "storage.db/", with no empty, ".", ".." or hidden component.
// The store root itself, a look-alike prefix and the empty path are refused.
TEST(ArchivePath, AcceptedOnlyInsideTheStore) {
    const struct {
        const char *path;
        bool ok;
    } cases[] = {
        {"storage.db/symbols/thr", true},
        {"storage.db/data/00000000000000A1/mc/19783.5.x", true},
        {"storage.db/x", true},
        {"storage.db/a.b/c", true},
        {"storage.db", false},
        {"storage.db/", false},
        {"storage.dbx/y", false},
        {"./storage.db/x", false},
        {"storage.db/a/../b", false},
        {"storage.db/a/./b", false},
        {"storage.db/a/.hidden", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(archive_path_acceptable(path_field(c.path).data()), c.ok) << c.path;
    // 11 + 245 = 256 bytes fill the field with no terminating zero, and the path is refused.
    EXPECT_FALSE(archive_path_acceptable(("storage.db/" + Bytes(245, 'a')).data()));
}

} // namespace
