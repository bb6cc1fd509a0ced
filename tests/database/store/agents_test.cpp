/*
 * Checks how agents are kept on disk: an agent's id is a hash of its 64-byte identity and names
 * its directory, agent_save builds that directory tree and an identity file, read_agent_id reads
 * the file back, dbs_foreach_agent walks the data directory, and dbs_remove_agent deletes a tree
 * once the stored identity matches. Each test starts from the fixture's storage.db/data, which
 * saves need as their parent. Tests that look at log lines or exit codes run their call inside
 * run_logged and then search its captured output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/store/agents.h"
#include "lib/files.h"
#include "lib/log_capture.h"
#include "store_dir.h"

namespace {

// An agent of type 2 labelled "shop-frontend": its id, worked out with a separate
// MurmurHash3 implementation, names its directory.
const std::string kShopIdentity = identity_bytes(2, "shop-frontend");
// Fixed expected hash of kShopIdentity; the directory name is this id written as 16 upper-case
// hexadecimal digits.
constexpr uint64_t kShopId = 0x931D61A4415B8E96ull;
const std::string kShopDir = "storage.db/data/931D61A4415B8E96";

class AgentDirs : public StoreDir {
protected:
    // agent_save does not create storage.db/data itself: with it missing, the mkdir of the agent
    // directory fails with ENOENT, as a later test shows.
    void SetUp() override {
        StoreDir::SetUp();
        ASSERT_EQ(mkdir("storage.db", 0700), 0);
        ASSERT_EQ(mkdir("storage.db/data", 0700), 0);
    }
};

// Collects a copy of each entry the walk passes to the callback; rc, when given, receives the
// walk's own result: 0 after a full walk, -1 when the data directory cannot be opened.
std::vector<agent_entry> list_agents(int *rc = nullptr) {
    std::vector<agent_entry> seen;
    int r = dbs_foreach_agent(&seen, [](void *ctx, agent_entry *e) {
        static_cast<std::vector<agent_entry> *>(ctx)->push_back(*e);
        return 1; // ignored: the walk goes on
    });
    if (rc)
        *rc = r;
    return seen;
}

TEST_F(AgentDirs, IdIsTheHashOfTheIdentityBytes) {
    EXPECT_EQ(agent_id_of(as_bytes(kShopIdentity)), kShopId);
    EXPECT_EQ(agent_id_of(as_bytes(identity_bytes(3, "batch-worker-7"))), 0xFCBE3E7B1A889291ull);
}

// A first save returns 0 and writes a 64-byte identity file: the type byte 2, the 13 label
// characters, then 50 zero bytes. No korvane.id.tmp may remain once it returns.
TEST_F(AgentDirs, SaveWritesDirectoriesAndIdentityFile) {
    ASSERT_EQ(agent_save(as_bytes(kShopIdentity), kShopId), 0);
    for (const char *sub : {"", "/mc", "/kv", "/kv/stages"}) {
        std::string p = kShopDir + sub;
        EXPECT_TRUE(path_is_dir(p)) << p;
        EXPECT_EQ(path_mode(p), 0700u) << p;
    }
    const std::string expected = std::string("\x02shop-frontend", 14) + std::string(50, '\0');
    EXPECT_EQ(read_file(kShopDir + "/korvane.id"), expected);
    EXPECT_EQ(path_mode(kShopDir + "/korvane.id"), 0600u);
    EXPECT_FALSE(path_exists(kShopDir + "/korvane.id.tmp"));

    uint8_t back[64];
    ASSERT_EQ(read_agent_id(back, kShopId), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 64), kShopIdentity);
    EXPECT_EQ(dbs_agent_exists(kShopId), 1);
    EXPECT_EQ(dbs_agent_exists(kShopId + 1), 0);
}

// An agent's arrival is on the disk before it counts as registered: its identity file, then
// every directory entry made for it, children before parents.
TEST_F(AgentDirs, SaveSyncsTheIdentityAndEveryNewEntry) {
    // The sync-record variable is set inside run_logged, so every fsync logs an INFO line only
    // there; the return code is printed so that it can be checked through l.out.
    Logged l = run_logged([] {
        setenv(SYS_SYNC_RECORD_ENV, "1", 1);
        printf("%d", agent_save(as_bytes(kShopIdentity), kShopId));
    });
    EXPECT_EQ(l.out, "0");
    // Each search starts where the previous match was found, so the records must appear in this
    // order: the temporary identity file, kv, the agent directory, then the data directory.
    size_t at = 0;
    for (const std::string &rec : {"fsync " + kShopDir + "/korvane.id.tmp", "fsync " + kShopDir + "/kv",
                                   "fsync " + kShopDir, std::string("fsync storage.db/data")}) {
        at = l.lines.find("INFO   Sync record: " + rec + " device ", at);
        ASSERT_NE(at, std::string::npos) << rec << "\n" << l.lines;
    }
}

// On a directory that is already complete, a second save returns 17 and leaves the identity file's
// inode unchanged, so the file is not replaced.
TEST_F(AgentDirs, SecondSaveLeavesAWholeIdentityFileAlone) {
    ASSERT_EQ(agent_save(as_bytes(kShopIdentity), kShopId), 0);
    struct stat before;
    ASSERT_EQ(stat((kShopDir + "/korvane.id").c_str(), &before), 0);
    EXPECT_EQ(agent_save(as_bytes(kShopIdentity), kShopId), 17);
    struct stat after;
    ASSERT_EQ(stat((kShopDir + "/korvane.id").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// An existing directory with parts missing is completed, and still answers 17.
TEST_F(AgentDirs, SaveRepairsAnIncompleteDirectory) {
    // Each case rebuilds the agent directory from nothing. Identity files that are short or empty
    // are rewritten in full, and missing subdirectories are created.
    const struct {
        const char *name;
        const char *identity; // NULL: no identity file
        std::vector<std::string> subdirs;
    } cases[] = {
        {"no identity file", nullptr, {"/mc", "/kv", "/kv/stages"}},
        {"short identity file", "\x02shop", {"/mc", "/kv", "/kv/stages"}},
        {"empty identity file", "", {"/mc", "/kv", "/kv/stages"}},
        {"missing subdirectories", nullptr, {}},
        {"missing staging directory", nullptr, {"/mc", "/kv"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sys_rmtree(kShopDir.c_str());
        ASSERT_EQ(mkdir(kShopDir.c_str(), 0700), 0);
        for (const auto &s : c.subdirs)
            ASSERT_EQ(mkdir((kShopDir + s).c_str(), 0700), 0);
        if (c.identity)
            write_file(kShopDir + "/korvane.id", c.identity);
        EXPECT_EQ(agent_save(as_bytes(kShopIdentity), kShopId), 17);
        EXPECT_EQ(read_file(kShopDir + "/korvane.id"), kShopIdentity);
        EXPECT_TRUE(path_exists(kShopDir + "/kv/stages"));
        EXPECT_TRUE(path_exists(kShopDir + "/mc"));
    }
}

// The return value is the errno of the failed mkdir, here ENOENT, and the log line names the path
// together with the system's error text.
TEST_F(AgentDirs, SaveReportsTheErrnoOfAFailedMkdir) {
    ASSERT_EQ(rmdir("storage.db/data"), 0);
    Logged l = run_logged([] { exit(agent_save(as_bytes(kShopIdentity), kShopId)); });
    EXPECT_NE(l.lines.find("mkdir " + kShopDir + " No such file or directory"), std::string::npos)
        << l.lines;
    EXPECT_EQ(agent_save(as_bytes(kShopIdentity), kShopId), ENOENT);
}

TEST_F(AgentDirs, ShortIdentityFileReadsZeroPadded) {
    ASSERT_EQ(mkdir(kShopDir.c_str(), 0700), 0);
    // A 3-byte file holding type 3 and the label "ab". The 0xEE fill below proves that
    // read_agent_id overwrites all 64 bytes, padding the rest with zeros. An id that has no
    // directory gives -1.
    write_file(kShopDir + "/korvane.id", "\x03"
                                         "ab");
    uint8_t back[64];
    memset(back, 0xEE, sizeof back);
    ASSERT_EQ(read_agent_id(back, kShopId), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 64), identity_bytes(3, "ab"));
    EXPECT_EQ(read_agent_id(back, kShopId + 1), -1);
}

// An agent directory is named by exactly 16 upper-case hexadecimal digits; any other name,
// even one that starts with an agent's id or spells it in lower case, is no agent.
TEST_F(AgentDirs, WalkVisitsAgentsAndSkipsOtherNames) {
    ASSERT_EQ(agent_save(as_bytes(kShopIdentity), kShopId), 0);
    // These are rejected: a lower-case spelling, 15 or 17 digits, and names with extra text. Each
    // gets a WARN line, even though it holds a valid identity file.
    const char *others[] = {"not-an-agent",     "ABCDEF12-copy",   "931D61A4415B8E96.old",
                            "931d61a4415b8e96", "931D61A4415B8E9", "0931D61A4415B8E96"};
    for (const char *name : others) {
        ASSERT_EQ(mkdir((std::string("storage.db/data/") + name).c_str(), 0700), 0);
        write_file(std::string("storage.db/data/") + name + "/korvane.id", kShopIdentity);
    }
    // A dot-name is skipped without any log line, unlike the names above.
    ASSERT_EQ(mkdir("storage.db/data/.hidden", 0700), 0);
    // Only the saved agent may be visited, and the walk must print nothing to standard output.
    Logged l = run_logged([] { exit(list_agents().size() == 1 ? 0 : 1); });
    EXPECT_EQ(l.out, "");
    for (const char *name : others)
        EXPECT_NE(l.lines.find(std::string("WARN   Invalid agent directory: ") + name + "\n"),
                  std::string::npos)
            << name << "\n"
            << l.lines;
    // Invalid directories are rejected by name alone, so their identity files never show up in the
    // log.
    EXPECT_EQ(l.lines.find("korvane.id"), std::string::npos) << l.lines;
    EXPECT_EQ(l.lines.find(".hidden"), std::string::npos);

    int rc = -1;
    std::vector<agent_entry> seen = list_agents(&rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, kShopId);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&seen[0].identity), 64), kShopIdentity);
}

TEST_F(AgentDirs, WalkWithoutDataDirectoryFails) {
    ASSERT_EQ(rmdir("storage.db/data"), 0);
    Logged l = run_logged([] {
        int rc = 0;
        list_agents(&rc);
        exit(rc == -1 ? 0 : 1);
    });
    EXPECT_NE(l.lines.find("ERROR  Cannot open the directory storage.db/data: No such file or "
                           "directory\n"),
              std::string::npos)
        << l.lines;
}

TEST_F(AgentDirs, RemoveChecksTheStoredIdentity) {
    // The type byte and the label are checked separately, and each mismatch logs its own message.
    // In both cases the directory and its identity file stay in place.
    const struct {
        const char *name;
        std::string given;
        int rc;
        const char *line;
    } cases[] = {
        {"type differs", identity_bytes(3, "shop-frontend"), -1,
         "ERROR  Cannot remove the agent: type mismatch.\n"},
        {"label differs", identity_bytes(2, "shop-backend"), -1,
         "ERROR  Cannot remove the agent: name mismatch.\n"},
    };
    ASSERT_EQ(agent_save(as_bytes(kShopIdentity), kShopId), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Stored under the id of the given identity, so that the comparison is reached.
        uint64_t aid = agent_id_of(as_bytes(c.given));
        ASSERT_EQ(agent_save(as_bytes(kShopIdentity), aid), 0);
        Logged l = run_logged([&] { exit(dbs_remove_agent(as_bytes(c.given)) == c.rc ? 0 : 1); });
        EXPECT_NE(l.lines.find(c.line), std::string::npos) << l.lines;
        EXPECT_TRUE(path_exists(agent_dir(aid) + "/korvane.id"));
    }
}

// Removal deletes files under mc and kv as well. A second removal finds no directory and returns
// -1.
TEST_F(AgentDirs, RemoveDeletesTheWholeTree) {
    ASSERT_EQ(agent_save(as_bytes(kShopIdentity), kShopId), 0);
    write_file(kShopDir + "/mc/19000.5", "calls");
    write_file(kShopDir + "/kv/19000.3", "samples");
    EXPECT_EQ(dbs_remove_agent(as_bytes(kShopIdentity)), 0);
    EXPECT_FALSE(path_exists(kShopDir));
    EXPECT_EQ(dbs_agent_exists(kShopId), 0);
    EXPECT_EQ(dbs_remove_agent(as_bytes(kShopIdentity)), -1);
}

// Only the first 62 label characters are compared.
TEST_F(AgentDirs, RemoveComparesSixtyTwoLabelCharacters) {
    std::string stored = identity_bytes(2, std::string(62, 'a') + "X");
    std::string given = identity_bytes(2, std::string(62, 'a') + "Y");
    // The two identities hash to different ids, so the stored copy is saved under the given one's
    // id; removal then finds that directory and compares the labels.
    ASSERT_EQ(agent_save(as_bytes(stored), agent_id_of(as_bytes(given))), 0);
    EXPECT_EQ(dbs_remove_agent(as_bytes(given)), 0);
}

} // namespace
