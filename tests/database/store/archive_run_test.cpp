// Which files an archive takes, and the scheduled run that archives and deletes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "database/store/agents.h"
#include "database/store/archive.h"
#include "database/store/archive_support.h"
#include "database/store/dbs.h"
#include "database/store/store_dir.h"
#include "database/store/symbols.h"
#include "lib/files.h"
#include "lib/log_capture.h"

namespace {

constexpr uint64_t kA = 0x00000000000000A1;
constexpr uint64_t kB = 0x00000000000000B2;
// 2024-03-01, a Friday, in days since the epoch.
constexpr uint64_t kDay = 19783;

uint64_t at(uint64_t day, uint64_t hour, uint64_t minute = 0) {
    return day * 86400 + hour * 3600 + minute * 60;
}

// Sets the file's modification time well past the settling time.
void age(const std::string &path) {
    const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), old), 0) << path;
}

class ArchiveStore : public StoreDir {
protected:
    void SetUp() override {
        StoreDir::SetUp();
        // Fixing TZ to UTC makes the code under test convert times the way at() counts them, so
        // the stamp in an archive's name matches kLaunch's hour and minute.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_EQ(storage_create_db(), 0);
        // Saving each agent creates its directory and its korvane.id, which the tests below expect
        // to find listed, archived and kept.
        for (uint64_t aid : {kA, kB})
            ASSERT_EQ(agent_save(as_bytes(identity_bytes(2, "agent-" + std::to_string(aid))), aid),
                      0);
    }
    // A file of the agent's directory holding its own path, settled unless `fresh`.
    std::string put(uint64_t aid, const std::string &name, bool fresh = false) {
        // Nested names such as kv/stages/stage need their parent directories, so everything up to
        // the last '/' is created first.
        const std::string path = agent_dir(aid) + "/" + name;
        EXPECT_EQ(sys_mkdirs(path.substr(0, path.rfind('/')).c_str()), 0);
        // Each file holds its own path, so every archived entry can be matched to its file by
        // content as well as by name.
        write_file(path, "content of " + path);
        if (!fresh)
            age(path);
        return path;
    }
};

// ---- selection ----

// The entries listed for every agent over [from_s, thru_s], and the log lines of the walk.
std::pair<std::map<std::string, int>, std::string> collect(uint64_t from_s, uint64_t thru_s) {
    // The lambda's stdout arrives in l.out and its log lines in l.lines; a failed init or walk
    // exits with 2 before printing, so `listed` comes back empty.
    Logged l = run_logged([&] {
        archive_ctx ctx;
        if (archive_ctx_init(&ctx, from_s, thru_s) != 0 || archive_collect_all(&ctx) != 0)
            _exit(2);
        // One "path purge" pair per line, read back below with >>; this relies on no listed path
        // containing whitespace.
        for (const archive_entry &e : ctx.entries)
            printf("%s %d\n", e.path.c_str(), e.purge);
        archive_ctx_free(&ctx);
    });
    std::map<std::string, int> listed;
    std::istringstream in(l.out);
    std::string path;
    int purge;
    while (in >> path >> purge)
        listed[path] = purge;
    return {listed, l.lines};
}

TEST_F(ArchiveStore, SelectsDataFilesOfTheRangeAndTheIdentity) {
    // The range is days kDay - 2 through kDay + 1. -1: not listed, 0 or 1: listed with that
    // purge flag.
    const struct {
        const char *name;
        int in_range;
        int unbounded;
        bool warned;
    } cases[] = {
        {"korvane.id", 0, 0, false},         {"mc/19783.5", 1, 1, false},
        {"mc/19783.5.x", 1, 1, false},       {"mc/19781.0", 1, 1, false},
        {"mc/19784.23.x", 1, 1, false},      {"mc/19780.23", -1, 1, false},
        {"mc/19785.0.x", -1, 1, false},      {"kv/19783.12", 1, 1, false},
        {"kv/19780.12", -1, 1, false},       {"kv/19785.4", -1, 1, false},
        {"mc/19783.index", -1, -1, false},   {"kv/stages/stage", -1, -1, true},
        {"kv/stages/unstage", -1, -1, true}, {"mc/19783.5.y", -1, -1, true},
        {"mc/19783.5.x.old", -1, -1, true},  {"mc/19783", -1, -1, true},
        {"mc/notes.txt", -1, -1, true},      {"kv/19783.12.x", -1, -1, true},
        {"mc/+19783.5", -1, -1, true},       {"mc/4294967296.1", -1, -1, true},
        {"korvane.id.tmp", -1, -1, true},
    };
    for (const auto &c : cases)
        put(kA, c.name);
    // collect(0, 0) gives the unbounded walk: the `unbounded` column lists every well-formed data
    // file whatever its day.
    const auto [ranged, lines] = collect(at(kDay - 2, 0), at(kDay + 1, 23, 59));
    const auto [all, all_lines] = collect(0, 0);
    for (const auto &c : cases) {
        const std::string path = agent_dir(kA) + "/" + c.name;
        EXPECT_EQ(ranged.count(path) ? ranged.at(path) : -1, c.in_range) << c.name;
        EXPECT_EQ(all.count(path) ? all.at(path) : -1, c.unbounded) << c.name;
        // The warning names only the last path component; for "korvane.id.tmp" rfind gives npos,
        // and npos + 1 wraps to 0, so the whole name is kept.
        const std::string slash = std::string(c.name).substr(std::string(c.name).rfind('/') + 1);
        const std::string warn = "WARN   Invalid file detected: " + slash + "\n";
        EXPECT_EQ(lines.find(warn) != std::string::npos, c.warned) << c.name;
    }
    // The other agent has only its identity; symbol files are added by the writer.
    EXPECT_EQ(ranged.at(agent_dir(kB) + "/korvane.id"), 0);
    // Seven entries: kA's identity, the five in-range data files of kA and kB's identity.
    EXPECT_EQ(ranged.size(), 7u);
}

// ---- the run ----

const std::string kStamp = "storage.db/arch/korvane.arch-2024-03-03_0300";
// 2024-03-03 03:00 UTC: with a retention of 24 hours the last day archived is 2 March.
const uint64_t kLaunch = at(kDay + 2, 3);

// The entries of an archive's stream: path and content.
std::map<std::string, Bytes> archive_entries(const Bytes &archive) {
    // An archive's stream may be spread over several blocks, so their pieces are joined before the
    // entries are parsed.
    Bytes stream;
    for (const read_block &b : archive_blocks(archive))
        stream += b.stream;
    std::map<std::string, Bytes> entries;
    // Each entry has a 272-byte header: a 256-byte path at +8, which c_str() cuts at its first
    // NUL, and an 8-byte big-endian size at +264; the content follows. A 20-byte file takes 292
    // bytes, so the next entry starts 292 bytes later. Fewer than 272 remaining bytes end the
    // loop.
    for (size_t at = 0; at + 272 <= stream.size();) {
        const std::string path = stream.substr(at + 8, 256).c_str();
        const uint64_t size = get_be(stream, at + 264, 8);
        entries[path] = stream.substr(at + 272, size);
        at += 272 + size;
    }
    return entries;
}

// With kLaunch and a 24-hour retention, the four files in archived_ are settled data files of days
// kDay and kDay + 1. kept_ holds a file of a later day, an index file, an invalid name and the two
// identities, which are archived but never deleted.
class ArchiveRun : public ArchiveStore {
protected:
    void SetUp() override {
        ArchiveStore::SetUp();
        archived_ = {put(kA, "mc/19783.5"), put(kA, "mc/19783.5.x"), put(kA, "kv/19784.7"),
                     put(kB, "mc/19784.2")};
        kept_ = {put(kA, "mc/19785.1"), put(kA, "mc/19783.index"), put(kA, "kv/stages/stage"),
                 agent_dir(kA) + "/korvane.id", agent_dir(kB) + "/korvane.id"};
        // Contents are read before any run deletes the files, for comparison with the archive and
        // to restore the files between rounds.
        for (const std::string &p : archived_)
            contents_[p] = read_file(p);
    }
    void expect_kept(const std::vector<std::string> &paths) {
        for (const std::string &p : paths)
            EXPECT_TRUE(path_exists(p)) << p;
    }
    void expect_deleted(const std::vector<std::string> &paths) {
        for (const std::string &p : paths)
            EXPECT_FALSE(path_exists(p)) << p;
    }

    std::vector<std::string> archived_, kept_;
    std::map<std::string, Bytes> contents_;
};

TEST_F(ArchiveRun, ArchivesThenDeletesTheDataFiles) {
    // Arguments: launch time, retention in hours, purge-only flag; the child's exit code tells
    // whether dbs_archive returned 0.
    Logged l = run_logged([] { exit_flushed(dbs_archive(kLaunch, 24, 0) == 0); });
    // The process log gets only the announcement of the logfile; the run's own messages go into
    // that logfile.
    EXPECT_EQ(l.lines, "INFO   Creating an archive logfile: " + kStamp + ".log\n");
    // The four removed files are exactly archived_; identities and symbol files are in the archive
    // but not counted as removed.
    EXPECT_EQ(strip_log_stamps(read_file(kStamp + ".log")),
              "INFO   Archive procedure started at " + std::to_string(kLaunch) +
                  ".\n"
                  "INFO   Collecting data files ...\n"
                  "WARN   Invalid file detected: stage\n"
                  "INFO   Archive procedure removed 4 files.\n"
                  "INFO   Archive procedure ended.\n");
    expect_deleted(archived_);
    expect_kept(kept_);
    // The run leaves the four symbol files in place, and each one is also in the archive.
    for (uint32_t type = 1; type <= 4; type++)
        EXPECT_TRUE(path_exists(symbols_path(type)));

    std::map<std::string, Bytes> entries = archive_entries(read_file(kStamp));
    std::set<std::string> paths;
    for (const auto &[path, content] : entries)
        paths.insert(path);
    std::set<std::string> expected(archived_.begin(), archived_.end());
    for (uint64_t aid : {kA, kB})
        expected.insert(agent_dir(aid) + "/korvane.id");
    for (uint32_t type = 1; type <= 4; type++)
        expected.insert(symbols_path(type));
    EXPECT_EQ(paths, expected);
    for (const auto &[path, content] : contents_)
        EXPECT_EQ(entries[path], content) << path;
    // The archive is readable and writable by its owner only.
    EXPECT_EQ(path_mode(kStamp), 0600u);
}

TEST_F(ArchiveRun, PurgeOnlyDeletesWithoutAnArchive) {
    // Purge-only writes no archive but still writes the logfile and deletes the same four files.
    Logged l = run_logged([] { exit_flushed(dbs_archive(kLaunch, 24, 1) == 0); });
    EXPECT_FALSE(path_exists(kStamp));
    EXPECT_NE(read_file(kStamp + ".log").find("INFO   Archive procedure removed 4 files.\n"),
              std::string::npos);
    expect_deleted(archived_);
    expect_kept(kept_);
}

// The paths an archive holds.
std::set<std::string> archived_paths(const std::string &archive) {
    std::set<std::string> paths;
    for (const auto &[path, content] : archive_entries(read_file(archive)))
        paths.insert(path);
    return paths;
}

// A name taken (a run of the same minute before, a clock set back) never blocks a run: its
// archive takes the next free name, and the file of the taken one stays as it was.
TEST_F(ArchiveRun, TakenNameGetsTheNextOne) {
    write_file(kStamp, "an archive of the same minute");
    write_file(kStamp + "-2", "and another");
    Logged l = run_logged([] { exit_flushed(dbs_archive(kLaunch, 24, 0) == 0); });
    // kStamp and kStamp-2 are taken, so this run gets -3 for both its archive and its logfile.
    EXPECT_EQ(l.lines, "INFO   Creating an archive logfile: " + kStamp + "-3.log\n");
    EXPECT_EQ(read_file(kStamp), "an archive of the same minute");
    EXPECT_EQ(read_file(kStamp + "-2"), "and another");
    EXPECT_EQ(archived_paths(kStamp + "-3").count(archived_[0]), 1u);
    EXPECT_NE(read_file(kStamp + "-3.log").find("INFO   Archive procedure removed 4 files.\n"),
              std::string::npos);
    expect_deleted(archived_);
}

TEST_F(ArchiveRun, FailedArchiveIsRemovedAndNothingDeleted) {
    // The archive cannot grow past 64 KiB, while one listed file alone is larger.
    const std::string big = put(kA, "mc/19784.3");
    std::string noise;
    // A linear congruential sequence fills 1 MiB, sixteen times the 64 KiB limit, keeping bits 16
    // to 23 of each step as a byte.
    for (uint32_t x = 1; noise.size() < (1u << 20); x = x * 1103515245 + 12345)
        noise.push_back(static_cast<char>(x >> 16));
    write_file(big, noise);
    // Writing resets the modification time, so the file is aged again after its content changes.
    age(big);
    RunResult r = run_forked([] {
        // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with "File too large" instead of
        // killing the child; run_forked keeps the limit inside that child.
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        exit_flushed(dbs_archive(kLaunch, 24, 0) == -1);
    });
    // Exit code 0 here means dbs_archive returned -1.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(path_exists(kStamp));
    // The archive is written under ARCHIVE_RUN_TMP and only then gets kStamp as its name; after
    // the failed write neither file is left.
    EXPECT_FALSE(path_exists(ARCHIVE_RUN_TMP));
    const std::string log = strip_log_stamps(read_file(kStamp + ".log"));
    EXPECT_NE(log.find("] writev " + std::string(ARCHIVE_RUN_TMP) + " File too large\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR  Cannot write the archive " + kStamp + ".\n"), std::string::npos);
    expect_kept(archived_);
    EXPECT_TRUE(path_exists(big));
}

// A run killed while it writes leaves no file under an archive's name and deletes nothing;
// the next run, in the same minute or a later one, removes what it left, archives and
// deletes every file.
TEST_F(ArchiveRun, KilledRunLeavesNoArchiveAndTheNextRunCompletes) {
    // The second run launches either in the same minute, so it reuses kStamp, or one minute later,
    // so it gets a new name.
    for (const uint64_t second_launch : {kLaunch, kLaunch + 60}) {
        SCOPED_TRACE(second_launch - kLaunch);
        const pid_t run = fork();
        ASSERT_GE(run, 0);
        if (run == 0) {
            // The variable makes the run log "Archive held after 2 files" and wait, so the parent
            // can kill it in the middle of writing.
            setenv("KRV_TEST_ARCHIVE_HOLD_AFTER", "2", 1);
            log_level.store(1);
            _exit(dbs_archive(kLaunch, 24, 0) == 0 ? 0 : 1);
        }
        const bool held = eventually(
            [] {
                return read_file(kStamp + ".log").find("Archive held after 2 files") !=
                       std::string::npos;
            },
            30);
        // The child is killed and reaped before `held` is asserted, so it does not outlive the
        // test when the wait times out.
        kill(run, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(run, &status, 0), run);
        ASSERT_TRUE(held) << read_file(kStamp + ".log");
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(path_exists(kStamp));
        // The killed run leaves its temporary file but no archive under kStamp, and deletes none
        // of the files.
        EXPECT_TRUE(path_exists(ARCHIVE_RUN_TMP));
        expect_kept(archived_);

        RunResult again = run_forked([&] { exit_flushed(dbs_archive(second_launch, 24, 0) == 0); });
        EXPECT_EQ(again.exit_code, 0);
        // One minute later the last two characters of the stamp change from its minutes "00" to
        // "01", so "_0300" becomes "_0301".
        const std::string name =
            second_launch == kLaunch ? kStamp : kStamp.substr(0, kStamp.size() - 2) + "01";
        std::set<std::string> expected(archived_.begin(), archived_.end());
        for (uint64_t aid : {kA, kB})
            expected.insert(agent_dir(aid) + "/korvane.id");
        for (uint32_t type = 1; type <= 4; type++)
            expected.insert(symbols_path(type));
        EXPECT_EQ(archived_paths(name), expected);
        expect_deleted(archived_);
        EXPECT_FALSE(path_exists(ARCHIVE_RUN_TMP));
        const std::string log = strip_log_stamps(read_file(name + ".log"));
        EXPECT_NE(log.find("WARN   Removed " + std::string(ARCHIVE_RUN_TMP) +
                           ", left by an archive run that did not end.\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("INFO   Archive procedure removed 4 files.\n"), std::string::npos);

        // The same files again for the next round.
        for (const auto &[path, content] : contents_) {
            write_file(path, content);
            age(path);
        }
        for (const std::string &f : {kStamp, kStamp + ".log", name, name + ".log"})
            unlink(f.c_str());
    }
}

TEST_F(ArchiveRun, RecentFileStaysForALaterRun) {
    // The file is not aged: its modification time is the present, so the run lists it but keeps
    // it, and the removed count stays 4.
    const std::string fresh = put(kA, "mc/19784.23", true);
    Logged l = run_logged([] { exit_flushed(dbs_archive(kLaunch, 24, 0) == 0); });
    const std::string log = strip_log_stamps(read_file(kStamp + ".log"));
    EXPECT_NE(log.find("INFO   File [" + fresh +
                       "] not settled since it was listed; kept for a later run.\n"),
              std::string::npos);
    EXPECT_NE(log.find("INFO   Archive procedure removed 4 files.\n"), std::string::npos);
    EXPECT_TRUE(path_exists(fresh));
    expect_deleted(archived_);
}

// Between the archive and the deletion a file grows: its new bytes are in no archive, so
// it stays; with purge-only, the size it was listed with counts.
TEST_F(ArchiveRun, GrownFileIsNotDeleted) {
    for (int purge_only : {0, 1}) {
        const std::string grown = put(kA, "mc/19784.22");
        RunResult r = run_forked([&] {
            archive_ctx ctx;
            // Listing and archiving happen before the file grows; archive_purge then sees a size
            // different from the one it was listed with.
            if (archive_ctx_init(&ctx, 0, at(kDay + 1, 0)) != 0 || archive_collect_all(&ctx) != 0)
                _exit(2);
            if (!purge_only && archive_file(&ctx, "test.arch", nullptr) != 0)
                _exit(3);
            write_file(grown, read_file(grown) + " and more");
            // Aging after the growth leaves the size, not a recent modification time, as the only
            // thing that can keep the file.
            age(grown);
            // archive_purge returns how many files it deleted; "4" means all of archived_ and not
            // the grown file.
            printf("%lu", archive_purge(&ctx, time(nullptr), purge_only));
            archive_ctx_free(&ctx);
        });
        EXPECT_EQ(r.out, "4") << purge_only;
        EXPECT_TRUE(path_exists(grown)) << purge_only;
        expect_deleted(archived_);
        for (const auto &[path, content] : contents_) {
            write_file(path, content);
            age(path);
        }
    }
}

// Each file is at hour 23, the last hour of its day, so taking a day means taking its whole last
// hour.
TEST_F(ArchiveStore, CutOffDayIsIncluded) {
    // Days D-2, D-1 and D, each with one file; which ones does a run take.
    const struct {
        uint64_t launch;
        uint16_t retention;
        std::vector<int> taken; // day offsets from D
    } cases[] = {
        {at(kDay, 3), 24, {-2, -1}},        {at(kDay, 0, 30), 24, {-2, -1}},
        {at(kDay, 23, 30), 24, {-2, -1}},   {at(kDay, 0, 30), 0, {-2, -1, 0}},
        {at(kDay, 23, 30), 0, {-2, -1, 0}}, {at(kDay, 0, 30), 48, {-2}},
    };
    for (const auto &c : cases) {
        std::map<int, std::string> files;
        // put rewrites and ages all three files for each case, including those that the previous
        // purge-only run deleted.
        for (int d : {-2, -1, 0})
            files[d] = put(kA, "mc/" + std::to_string(kDay + d) + ".23");
        // Runs are purge-only, so the check rests on which files are deleted and no archives pile
        // up between cases.
        RunResult r = run_forked([&] { exit_flushed(dbs_archive(c.launch, c.retention, 1) == 0); });
        EXPECT_EQ(r.exit_code, 0);
        for (int d : {-2, -1, 0}) {
            const bool taken = std::find(c.taken.begin(), c.taken.end(), d) != c.taken.end();
            EXPECT_EQ(!path_exists(files[d]), taken)
                << "launch " << c.launch << " retention " << c.retention << " day " << d;
        }
    }
}

} // namespace
