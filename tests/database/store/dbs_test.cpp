/*
 * Tests of the store's create and open path: the storage.db tree and its fixed bytes and modes,
 * the version file and which version words open, the order of the syncs that make creation and
 * saves durable, symbol ids kept per type, symbol resolution, and the agent registry. The Store
 * fixture makes a fresh store in SetUp and holds at most one dbs handle. Reopening through open_db
 * closes the old handle first, which stands in for a restart. Many tests run code under run_logged
 * and compare its stdout and its captured log lines exactly, so a stray log line fails them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "database/store/agents.h"
#include "database/store/dbs.h"
#include "database/store/rcall.h"
#include "database/store/symbols.h"
#include "lib/files.h"
#include "lib/log_capture.h"
#include "store_dir.h"

namespace {

// Every new symbol file holds exactly these 16 bytes: the seven letters, then nine zero bytes.
const std::string kHeader = std::string("KORVANE") + std::string(9, '\0');

class Store : public StoreDir {
protected:
    // The base setup runs before the store is made; the ASSERT ends the test at once if creation
    // fails.
    void SetUp() override {
        StoreDir::SetUp();
        ASSERT_EQ(storage_create_db(), 0);
    }
    // The handle is closed before the base teardown, so no open store outlives the test's
    // directory.
    void TearDown() override {
        close_db();
        StoreDir::TearDown();
    }
    // Each call yields a new open, as after a restart; on a failed open db_ stays null and null is
    // returned.
    dbs *open_db() {
        close_db();
        db_ = dbs_open();
        return db_;
    }
    // This may be called more than once: db_ is reset to null, so dbs_close never sees the same
    // handle twice.
    void close_db() {
        if (db_)
            dbs_close(db_);
        db_ = nullptr;
    }

    dbs *db_ = nullptr;
};

// The table pins the accepted words: high byte 0x30 with a low byte from 0x00 to 0x3F opens, while
// 0x3040, 0x3106, another high byte or zero does not.
TEST(StoreVersion, Compatibility) {
    const struct {
        uint16_t word;
        int compatible;
    } cases[] = {
        {0x3006, 1}, {0x3000, 1}, {0x303F, 1}, {0x3040, 0},
        {0x2006, 0}, {0x4006, 0}, {0x3106, 0}, {0x0000, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_version_compatible(c.word), c.compatible) << std::hex << c.word;
}

// Four directories at mode 0700, a two-byte version file at 0600, and four symbol files each
// holding kHeader at 0600.
TEST_F(Store, CreatedLayoutAndFixedBytes) {
    for (const char *d :
         {"storage.db", "storage.db/arch", "storage.db/data", "storage.db/symbols"}) {
        EXPECT_TRUE(path_is_dir(d)) << d;
        EXPECT_EQ(path_mode(d), 0700u) << d;
    }
    EXPECT_EQ(read_file("storage.db/.database"), std::string("\x30\x06", 2));
    EXPECT_EQ(path_mode("storage.db/.database"), 0600u);
    for (const char *f : {"thr", "cls", "mth", "kvs"}) {
        std::string path = std::string("storage.db/symbols/") + f;
        EXPECT_EQ(read_file(path), kHeader) << path;
        EXPECT_EQ(path_mode(path), 0600u) << path;
    }
}

// A version file is written whole under another name, synced, and renamed into place with its
// directory synced: an old file is replaced at once, and a failure leaves nothing behind.
TEST_F(Store, VersionFileIsWrittenDurably) {
    // d/v already exists with other bytes, so the rename must replace an existing file.
    ASSERT_EQ(mkdir("d", 0700), 0);
    write_file("d/v", "old");
    Logged l = run_logged([] {
        // The variable is set inside the logged run, so each sync call there shows up as a "Sync
        // record" line.
        setenv(SYS_SYNC_RECORD_ENV, "1", 1);
        // The second call's directory does not exist: it must return -1 and log the failed open of
        // its .tmp name.
        printf("%d %d", create_dbversion_file(0x1234, "d/v"),
               create_dbversion_file(0x3006, "no-such-dir/v"));
    });
    EXPECT_EQ(l.out, "0 -1");
    EXPECT_EQ(read_file("d/v"), std::string("\x12\x34", 2));
    EXPECT_FALSE(path_exists("d/v.tmp"));
    // The directory's sync is searched for only after the file's sync, so the check also proves
    // the file is synced first.
    const size_t file = l.lines.find("INFO   Sync record: fsync d/v.tmp device ");
    EXPECT_NE(file, std::string::npos) << l.lines;
    EXPECT_NE(l.lines.find("INFO   Sync record: fsync d device ", file), std::string::npos)
        << l.lines;
    EXPECT_NE(l.lines.find("open no-such-dir/v.tmp No such file or directory"), std::string::npos)
        << l.lines;
}

// What init makes of a store is on the disk before it reports it made.
TEST(StoreCreation, SyncsItsFilesAndDirectories) {
    // A fresh directory, not the fixture's, because creating a second store where one exists
    // fails.
    TempDir dir;
    Logged l = run_logged([&] {
        if (chdir(dir.path().c_str()) != 0)
            exit(2);
        setenv(SYS_SYNC_RECORD_ENV, "1", 1);
        printf("%d", storage_create_db());
    });
    EXPECT_EQ(l.out, "0");
    // Each symbol file and the version file's .tmp name, then each directory holding them, up to
    // "." for storage.db's own entry.
    for (const char *rec : {"fsync storage.db/.database.tmp", "fsync storage.db",
                            "fsync storage.db/symbols/thr", "fsync storage.db/symbols/cls",
                            "fsync storage.db/symbols/mth", "fsync storage.db/symbols/kvs",
                            "fsync storage.db/symbols", "fsync ."})
        EXPECT_NE(l.lines.find(std::string("INFO   Sync record: ") + rec + " device "),
                  std::string::npos)
            << rec << "\n"
            << l.lines;
}

// The names a root call refers to are on the disk before the root call is written: storing a
// new name and then a root call syncs the symbol file once, within the save; a second root
// call with no new name costs no sync.
TEST_F(Store, RootCallsOfARegisteredAgentSyncTheNamesStoredBeforeThem) {
    ASSERT_NE(open_db(), nullptr);
    stop_maintainer(db_); // its own syncs of the symbol files would hide those of the writer
    const std::string id = identity_bytes(2, "names");
    const uint64_t aid = 0xABCDEF;
    ASSERT_EQ(dbs_agent_register(db_, as_bytes(id), aid), 0);
    dbs_agent *agent = dbs_agent_find(db_, aid);
    ASSERT_NE(agent, nullptr);
    Logged l = run_logged([&] {
        setenv(SYS_SYNC_RECORD_ENV, "1", 1);
        // The class name is new here; the "Stored." line marks the point the symbol sync must
        // follow.
        const uint32_t cls = dbs_symbol_store(db_, SYM_CLASS, 9, "com.A.Foo");
        LOG_INFO("Stored.");
        // Two root calls one second apart on the same day; only the first follows a new name.
        for (uint64_t t : {uint64_t{19783} * 86400000 + 1000, uint64_t{19783} * 86400000 + 2000}) {
            call_record root{};
            root.TSTAMP = t;
            root.CLASS = cls;
            root.METHOD = 1;
            root.flags = CALL_F_ROOT;
            call_record_swap(&root);
            rcall rc{&root, &root, nullptr, 0, 1, 0, 1};
            if (dbs_rcall_save(agent, &rc) != 0)
                exit(1);
            LOG_INFO("Saved.");
        }
    });
    // Exactly one fdatasync of the class file: after "Stored.", before the first "Saved.", and
    // none later (the second search starts past the first).
    const std::string sync = "INFO   Sync record: fdatasync storage.db/symbols/cls device ";
    const size_t stored = l.lines.find("INFO   Stored.\n");
    const size_t synced = l.lines.find(sync);
    const size_t saved = l.lines.find("INFO   Saved.\n");
    ASSERT_NE(saved, std::string::npos) << l.lines;
    EXPECT_LT(stored, synced) << l.lines;
    EXPECT_LT(synced, saved) << l.lines;
    EXPECT_EQ(l.lines.find(sync, synced + 1), std::string::npos) << l.lines;
    for (const char *other : {"thr", "mth", "kvs"})
        EXPECT_EQ(l.lines.find(std::string("storage.db/symbols/") + other), std::string::npos)
            << l.lines;
}

TEST_F(Store, SecondCreationFails) {
    // SetUp already made storage.db, so creation fails at its first mkdir and logs it.
    Logged l = run_logged([] { exit(storage_create_db() == -1 ? 0 : 1); });
    EXPECT_NE(l.lines.find("mkdir storage.db File exists\n"), std::string::npos) << l.lines;
}

// A version file of no bytes is what a power loss leaves of one whose entry reached the disk
// before its bytes: it is written again and told. Any other refusal names the file.
TEST_F(Store, OpensOnlyCompatibleVersions) {
    // Printed to stdout, with terminal colour codes, whenever the open is refused.
    const std::string incompatible = "\033[91mIncompatible database version!\033[0m\n";
    const struct {
        const char *name;
        bool present;
        std::string bytes;
        bool opens;
        std::string line;
    } cases[] = {
        {"same word", true, std::string("\x30\x06", 2), true, ""},
        {"other patch", true, std::string("\x30\x00", 2), true, ""},
        {"empty", true, "", true,
         "WARN   The version file storage.db/.database is empty (a power loss leaves it so): "
         "written again with version 0x3006.\n"},
        {"other minor", true, std::string("\x30\x40", 2), false,
         "FATAL  The version file storage.db/.database holds version 0x3040, which this server "
         "cannot open.\n"},
        {"other major", true, std::string("\x40\x06", 2), false,
         "FATAL  The version file storage.db/.database holds version 0x4006, which this server "
         "cannot open.\n"},
        {"one byte", true, std::string("\x30", 1), false,
         "FATAL  The version file storage.db/.database holds 1 bytes instead of 2.\n"},
        {"three bytes", true, std::string("\x30\x06\x00", 3), false,
         "FATAL  The version file storage.db/.database holds 3 bytes instead of 2.\n"},
        {"missing", false, "", false,
         "FATAL  Cannot read the version file storage.db/.database: No such file or "
         "directory.\n"},
    };
    // Each case starts with the version file removed and writes it again only when present; the
    // open runs in its own logged run.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("storage.db/.database");
        if (c.present)
            write_file("storage.db/.database", c.bytes);
        Logged l = run_logged([] {
            dbs *db = dbs_open();
            if (db == nullptr)
                exit(1);
            dbs_close(db);
        });
        EXPECT_EQ(l.out, c.opens ? "" : incompatible);
        EXPECT_EQ(l.lines, c.line);
        // An empty file that opens is rewritten with the current word, 0x30 0x06.
        if (c.opens && c.bytes.empty()) {
            EXPECT_EQ(read_file("storage.db/.database"), std::string("\x30\x06", 2));
        }
    }
}

TEST_F(Store, MissingDirectoryFailsTheCheck) {
    for (const char *d : {"storage.db/arch", "storage.db/data", "storage.db/symbols"}) {
        SCOPED_TRACE(d);
        std::string aside = std::string(d) + ".aside";
        // Each directory is moved aside and then back; the ASSERTs stop the loop so no later case
        // runs with a directory missing.
        ASSERT_EQ(rename(d, aside.c_str()), 0);
        Logged l = run_logged([] { exit(dbs_open() == nullptr ? 0 : 1); });
        EXPECT_NE(l.lines.find(std::string("FATAL  Storage check failed. Directory ") + d +
                               ": No such file or directory\n"),
                  std::string::npos)
            << l.lines;
        ASSERT_EQ(rename(aside.c_str(), d), 0);
    }
}

TEST_F(Store, UnreadableSymbolFileFailsTheOpen) {
    // Seven bytes that are not the symbol header make dbs_open fail and name the file.
    write_file("storage.db/symbols/mth", "garbage");
    Logged l = run_logged([] { exit(dbs_open() == nullptr ? 0 : 1); });
    EXPECT_NE(l.lines.find("FATAL  Not a Korvane symbols file: storage.db/symbols/mth!\n"),
              std::string::npos)
        << l.lines;
}

TEST_F(Store, SymbolMapsByType) {
    ASSERT_NE(open_db(), nullptr);
    // Types 0 and 5 lie outside SYM_THREAD..SYM_KEY and give null; each valid type t maps to
    // smaps[t - 1].
    EXPECT_EQ(dbs_smap(db_, 0), nullptr);
    EXPECT_EQ(dbs_smap(db_, 5), nullptr);
    for (uint32_t t = SYM_THREAD; t <= SYM_KEY; t++)
        EXPECT_EQ(dbs_smap(db_, t), db_->smaps[t - 1]);

    // Each type counts its own ids.
    EXPECT_EQ(dbs_symbol_store(db_, SYM_THREAD, 4, "main"), 1u);
    EXPECT_EQ(dbs_symbol_store(db_, SYM_KEY, 4, "heap"), 1u);
    EXPECT_EQ(dbs_symbol_store(db_, SYM_KEY, 4, "main"), 2u);
    EXPECT_EQ(dbs_symbol_store(db_, 0, 4, "main"), 0u);
    EXPECT_EQ(dbs_symbol_find(db_, SYM_KEY, "main", 4), 2u);
    EXPECT_EQ(dbs_symbol_find(db_, SYM_CLASS, "main", 4), 0u);
    EXPECT_EQ(dbs_symbol_find(db_, 0, "main", 4), 0u);
    EXPECT_EQ(dbs_symbol_find(db_, 5, "main", 4), 0u);

    // After the reopen the ids are read back from the symbol files unchanged.
    ASSERT_NE(open_db(), nullptr);
    EXPECT_EQ(dbs_symbol_find(db_, SYM_KEY, "main", 4), 2u);
    EXPECT_EQ(dbs_symbol_find(db_, SYM_THREAD, "main", 4), 1u);
}

// The callback records each resolved name as type:id:len:hash:name and returns nonzero for a name
// starting with '!'.
int collect(void *ctx, uint32_t type, uint32_t id, uint16_t len, uint64_t hash, const char *name) {
    auto *out = static_cast<std::string *>(ctx);
    *out += std::to_string(type) + ":" + std::to_string(id) + ":" + std::to_string(len) + ":" +
            std::to_string(hash) + ":" + name + ";";
    return name[0] == '!';
}

TEST_F(Store, ResolveListsNamesAndWarnsAboutUnknownIds) {
    ASSERT_NE(open_db(), nullptr);
    uint32_t a = dbs_symbol_store(db_, SYM_METHOD, 3, "run");
    uint32_t b = dbs_symbol_store(db_, SYM_METHOD, 4, "stop");
    uint32_t c = dbs_symbol_store(db_, SYM_METHOD, 5, "!halt");
    // The maintainer is stopped before capture, since the log lines are compared exactly below.
    stop_maintainer(db_);
    Logged l = run_logged([&] {
        std::string out;
        const uint32_t ids[] = {b, 77, a, c, b};
        // The ids {b, 77, a, c, b} give stop and run, then a warning for 77. "!halt" returns 1 and
        // the final b is never reported, yet the call still returns 0.
        int rc = dbs_symbols_resolve(db_, SYM_METHOD, 5, ids, &out, collect);
        printf("%d %s", rc, out.c_str());
        // Type 0 makes resolve return -1.
        exit(dbs_symbols_resolve(db_, 0, 5, ids, &out, collect) == -1 ? 0 : 1);
    });
    EXPECT_EQ(l.out, "0 3:2:4:0:stop;3:1:3:0:run;3:3:5:0:!halt;");
    EXPECT_EQ(l.lines, "WARN   Symbol [77] not found!\n");
}

TEST_F(Store, RegistryRegistersOnce) {
    ASSERT_NE(open_db(), nullptr);
    std::string id1 = identity_bytes(2, "orders"), id2 = identity_bytes(3, "billing");
    uint64_t aid1 = agent_id_of(as_bytes(id1)), aid2 = agent_id_of(as_bytes(id2));
    EXPECT_EQ(dbs_agent_find(db_, aid1), nullptr);
    EXPECT_EQ(dbs_agent_register(db_, as_bytes(id1), aid1), 0);
    // A second registration of a known agent returns 17 and adds no entry.
    EXPECT_EQ(dbs_agent_register(db_, as_bytes(id1), aid1), 17);
    EXPECT_EQ(dbs_agent_register(db_, as_bytes(id2), aid2), 0);
    ASSERT_EQ(db_->agents.count, 2u);
    dbs_agent *a = dbs_agent_find(db_, aid1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id, aid1);
    // A new agent has no open hours, and every hour slot and its stage file start closed (-1,
    // null).
    EXPECT_EQ(dbs_agent_mc_open_hours(a), 0u);
    for (const dbs_mc_hour &h : a->mc.open) {
        EXPECT_EQ(h.data_fd, -1);
        EXPECT_EQ(h.ext_fd, -1);
        EXPECT_EQ(h.index, nullptr);
    }
    EXPECT_EQ(a->kv.stage_fd, -1);
    EXPECT_EQ(a->kv.unstage_pending.load(), 0);
    EXPECT_EQ(read_file(agent_dir(aid1) + "/korvane.id"), id1);
    EXPECT_EQ(dbs_agent_exists(aid2), 1);

    // After a restart the agents are known before they connect.
    ASSERT_NE(open_db(), nullptr);
    EXPECT_EQ(db_->agents.count, 2u);
    EXPECT_NE(dbs_agent_find(db_, aid2), nullptr);
    // After the reopen the agent is already loaded from its directory, so registering it again
    // returns 17 and the count stays 2.
    EXPECT_EQ(dbs_agent_register(db_, as_bytes(id2), aid2), 17);
    EXPECT_EQ(db_->agents.count, 2u);
}

// A directory whose identity file was lost is not loaded at open; the agent's next
// registration repairs it and gives it its write state.
TEST_F(Store, RegistrationRepairsALostIdentityFile) {
    std::string id = identity_bytes(2, "orders");
    uint64_t aid = agent_id_of(as_bytes(id));
    ASSERT_EQ(agent_save(as_bytes(id), aid), 0);
    // With the identity file gone the directory is skipped at open. Registration then returns 17,
    // not 0, as the directory already exists, and it writes the file again.
    ASSERT_EQ(unlink((agent_dir(aid) + "/korvane.id").c_str()), 0);
    ASSERT_NE(open_db(), nullptr);
    EXPECT_EQ(dbs_agent_find(db_, aid), nullptr);
    EXPECT_EQ(dbs_agent_register(db_, as_bytes(id), aid), 17);
    EXPECT_NE(dbs_agent_find(db_, aid), nullptr);
    EXPECT_EQ(read_file(agent_dir(aid) + "/korvane.id"), id);
}

TEST_F(Store, FailedRegistrationLeavesNoItem) {
    ASSERT_NE(open_db(), nullptr);
    std::string id = identity_bytes(2, "orders");
    uint64_t aid = agent_id_of(as_bytes(id));
    // With storage.db/data moved aside registration fails with ENOENT and leaves no entry. Once
    // the directory is back it returns 0, as for an agent never seen.
    ASSERT_EQ(rename("storage.db/data", "storage.db/data.aside"), 0);
    EXPECT_EQ(dbs_agent_register(db_, as_bytes(id), aid), ENOENT);
    EXPECT_EQ(dbs_agent_find(db_, aid), nullptr);
    ASSERT_EQ(rename("storage.db/data.aside", "storage.db/data"), 0);
    EXPECT_EQ(dbs_agent_register(db_, as_bytes(id), aid), 0);
}

TEST_F(Store, ConcurrentRegistrationsOfOneAgent) {
    ASSERT_NE(open_db(), nullptr);
    std::string id = identity_bytes(2, "orders");
    uint64_t aid = agent_id_of(as_bytes(id));
    std::atomic<int> fresh{0}, known{0};
    std::vector<std::thread> threads;
    // Eight threads register the same agent at once. Any nonzero return counts as known, so
    // exactly one 0 and a single entry show that registration is done once.
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&] {
            int rc = dbs_agent_register(db_, as_bytes(id), aid);
            (rc == 0 ? fresh : known)++;
            EXPECT_NE(dbs_agent_find(db_, aid), nullptr);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(fresh.load(), 1);
    EXPECT_EQ(known.load(), 7);
    EXPECT_EQ(db_->agents.count, 1u);
}

TEST_F(Store, FindLogsItsSearchAtDebugLevel) {
    ASSERT_NE(open_db(), nullptr);
    std::string id = identity_bytes(2, "orders");
    uint64_t aid = agent_id_of(as_bytes(id));
    ASSERT_EQ(dbs_agent_register(db_, as_bytes(id), aid), 0);
    stop_maintainer(db_);
    Logged l = run_logged([&] {
        // Level 2 lets DEBUG lines through; the check expects exactly one line, with the id as 16
        // uppercase hex digits.
        log_level.store(2);
        dbs_agent_find(db_, aid);
    });
    char expect[128];
    // One hash lookup: no line per agent compared.
    snprintf(expect, sizeof expect, "DEBUG  SEARCHING FOR AGENT %016lX\n", aid);
    EXPECT_EQ(l.lines, expect);
}

} // namespace
