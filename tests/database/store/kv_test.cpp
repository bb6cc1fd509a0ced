#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/store/agents.h"
#include "database/store/archive.h"
#include "database/store/dbs.h"
#include "database/store/kv.h"
#include "database/store/store_dir.h"
#include "lib/files.h"
#include "lib/io.h"
#include "lib/log_capture.h"

namespace {

constexpr uint64_t kAid = 0x00000000000000A1;
constexpr uint64_t kOther = 0x00000000000000B2;
// 2024-03-01 00:00:00 UTC.
constexpr uint32_t kDay = 19783;
constexpr uint64_t kT0 = kDay * DAY_MS;

// Bytes from hexadecimal pairs separated by white space.
std::string hex(const char *text) {
    std::string out;
    unsigned v;
    int used;
    while (sscanf(text, " %2x%n", &v, &used) == 1) {
        out.push_back(static_cast<char>(v));
        text += used;
    }
    return out;
}

std::string stages_path(uint64_t aid, const char *name) {
    return agent_dir(aid) + "/kv/stages/" + name;
}

std::string day_path(uint64_t aid, uint32_t day, uint32_t key) {
    return agent_dir(aid) + "/kv/" + std::to_string(day) + "." + std::to_string(key);
}

struct sample {
    uint64_t time;
    uint64_t value;
    bool operator==(const sample &) const = default;
    bool operator<(const sample &o) const {
        return time != o.time ? time < o.time : value < o.value;
    }
};

std::vector<sample> decode_samples(const std::string &bytes) {
    std::vector<sample> out;
    for (size_t at = 0; at + sizeof(kv_sample) <= bytes.size(); at += sizeof(kv_sample)) {
        kv_sample s;
        memcpy(&s, bytes.data() + at, sizeof s);
        out.push_back({be64toh(s.time), be64toh(s.value)});
    }
    return out;
}

std::vector<sample> day_samples(uint64_t aid, uint32_t day, uint32_t key) {
    return decode_samples(read_file(day_path(aid, day, key)));
}

std::string stage_bytes(const std::vector<kv_stage_rec> &recs) {
    return std::string(reinterpret_cast<const char *>(recs.data()),
                       recs.size() * sizeof(kv_stage_rec));
}

std::vector<kv_stage_rec> stage_records(const std::string &bytes) {
    std::vector<kv_stage_rec> recs(bytes.size() / sizeof(kv_stage_rec));
    memcpy(recs.data(), bytes.data(), recs.size() * sizeof(kv_stage_rec));
    return recs;
}

// A store with agent kAid, its write state, and a registry holding only that state, for
// maintainer passes run by the test itself.
class KvStore : public StoreDir {
protected:
    void SetUp() override {
        StoreDir::SetUp();
        ASSERT_EQ(storage_create_db(), 0);
        ASSERT_EQ(agent_save(as_bytes(identity_bytes(1, "kv")), kAid), 0);
        dbs_agent_init(&agent_, kAid);
    }
    void TearDown() override {
        dbs_agent_kv_close(nullptr, &agent_);
        StoreDir::TearDown();
    }

    void save(uint32_t key, uint64_t time, uint64_t value) {
        ASSERT_EQ(dbs_kv_save(&agent_, key, time, value), 0);
    }
    // A rotated file, as the worker leaves it for the maintainer.
    void pending_unstage(const std::vector<kv_stage_rec> &recs) {
        write_file(stages_path(kAid, "unstage"), stage_bytes(recs));
        agent_.kv.unstage_pending.store(1);
    }
    void pass() { EXPECT_EQ(dbs_kv_maintain_pass(&repo_), 0); }

    dbs_agent agent_{};
    dbs_agent *items_[1] = {&agent_};
    dbs_agents repo_{items_, PTHREAD_RWLOCK_INITIALIZER, 1, nullptr};
};

// ---- stored forms ---------------------------------------------------------------------

TEST_F(KvStore, StageRecordHandWrittenBytes) {
    agent_.id = 0x0102030405060708;
    ASSERT_EQ(sys_mkdirs((agent_dir(agent_.id) + "/kv/stages").c_str()), 0);
    save(0x31323334, 0x1112131415161718, 0x2122232425262728);
    dbs_agent_kv_close(nullptr, &agent_);
    const std::string path = stages_path(agent_.id, "stage");
    EXPECT_EQ(read_file(path), hex("08 07 06 05 04 03 02 01  18 17 16 15 14 13 12 11"
                                   "28 27 26 25 24 23 22 21  34 33 32 31 00 00 00 00"));
    EXPECT_EQ(path_mode(path), 0600u);
}

// Two samples of key 7 staged out of order move into one day file in time order.
TEST_F(KvStore, DayFileHandWrittenBytes) {
    write_file(stages_path(kAid, "unstage"),
               hex("A1 00 00 00 00 00 00 00  88 97 4F F7 8D 01 00 00"
                   "02 00 00 00 00 00 00 00  07 00 00 00 00 00 00 00"
                   "A1 00 00 00 00 00 00 00  E8 87 4F F7 8D 01 00 00"
                   "01 00 00 00 00 00 00 00  07 00 00 00 00 00 00 00"));
    agent_.kv.unstage_pending.store(1);
    pass();
    const std::string path = day_path(kAid, kDay, 7);
    EXPECT_EQ(read_file(path), hex("00 00 01 8D F7 4F 87 E8  00 00 00 00 00 00 00 01"
                                   "00 00 01 8D F7 4F 97 88  00 00 00 00 00 00 00 02"));
    EXPECT_EQ(path_mode(path), 0600u);
}

int collect_bytes(void *ctx, const uint8_t *data, int64_t n) {
    static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(data),
                                            static_cast<size_t>(n));
    return 0;
}

// Samples of three keys over three days, staged through several rotations, come back
// from the day files unchanged.
TEST_F(KvStore, SamplesRoundTrip) {
    std::mt19937_64 rng(7);
    std::vector<std::vector<sample>> sent(3);
    for (int i = 0; i < 1700; i++) {
        const auto key = static_cast<uint32_t>(rng() % 3);
        const sample s{kT0 + rng() % (3 * DAY_MS), rng()};
        sent[key].push_back(s);
        save(key, s.time, s.value);
        if (agent_.kv.unstage_pending.load() == 1)
            pass();
    }
    dbs_agent_kv_close(nullptr, &agent_);
    ASSERT_EQ(dbs_kv_recover(nullptr), 0);
    for (uint32_t key = 0; key < 3; key++) {
        std::string bytes;
        ASSERT_EQ(
            dbs_kv_foreach_bulkday(kAid, kT0, kT0 + 3 * DAY_MS - 1, key, &bytes, collect_bytes), 0);
        std::vector<sample> got = decode_samples(bytes);
        std::sort(got.begin(), got.end());
        std::sort(sent[key].begin(), sent[key].end());
        EXPECT_EQ(got, sent[key]) << "key " << key;
    }
}

// ---- staging and rotation -------------------------------------------------------------

TEST_F(KvStore, RotatesAtTheFiveHundredSecondSample) {
    for (uint64_t i = 0; i < 501; i++)
        save(7, kT0 + i, i);
    EXPECT_FALSE(path_exists(stages_path(kAid, "unstage")));
    EXPECT_EQ(agent_.kv.unstage_pending.load(), 0);

    save(7, kT0 + 501, 501);
    EXPECT_EQ(agent_.kv.unstage_pending.load(), 1);
    EXPECT_EQ(path_size(stages_path(kAid, "unstage")), 501 * 32);
    EXPECT_EQ(agent_.kv.staged, 1u);

    // While the rotated file waits, the new stage grows past 500 records.
    for (uint64_t i = 502; i < 1101; i++)
        save(7, kT0 + i, i);
    EXPECT_EQ(agent_.kv.staged, 600u);
    EXPECT_EQ(path_size(stages_path(kAid, "unstage")), 501 * 32);

    pass();
    EXPECT_EQ(agent_.kv.unstage_pending.load(), 0);
    EXPECT_FALSE(path_exists(stages_path(kAid, "unstage")));
    std::vector<sample> want;
    for (uint64_t i = 0; i < 501; i++)
        want.push_back({kT0 + i, i});
    EXPECT_EQ(day_samples(kAid, kDay, 7), want);

    // The first sample after the hand-over rotates the grown stage.
    save(7, kT0 + 1101, 1101);
    EXPECT_EQ(path_size(stages_path(kAid, "unstage")), 600 * 32);
    EXPECT_EQ(agent_.kv.staged, 1u);
}

TEST_F(KvStore, WaitingUnstageFileKeepsTheStageGrowing) {
    write_file(stages_path(kAid, "unstage"), "");
    Logged l = run_logged([this] {
        for (uint64_t i = 0; i < 504; i++)
            save(7, kT0 + i, i);
        dbs_agent_kv_close(nullptr, &agent_);
    });
    EXPECT_EQ(count_of(l.lines, "WARN   Unstage file still exists!\n"), 3u) << l.lines;
    EXPECT_EQ(path_size(stages_path(kAid, "stage")), 504 * 32);
    EXPECT_EQ(path_size(stages_path(kAid, "unstage")), 0);
}

// While the previous stage waits for its move, the stage grows up to its bound and then
// refuses samples (1, for the collector to count) until a move lets it rotate; the stage
// left on disk counts whole when it is opened again.
TEST_F(KvStore, StageWaitingForItsMoveStopsAtItsBound) {
    std::vector<kv_stage_rec> full(KV_STAGE_MAX - 1, kv_stage_rec{kAid, kT0, 1, 7});
    write_file(stages_path(kAid, "stage"), stage_bytes(full));
    pending_unstage({{kAid, kT0, 2, 7}});
    save(7, kT0 + 1, 3);
    EXPECT_EQ(dbs_kv_save(&agent_, 7, kT0 + 2, 4), 1);
    dbs_agent_kv_close(nullptr, &agent_);
    EXPECT_EQ(dbs_kv_save(&agent_, 7, kT0 + 2, 4), 1);
    EXPECT_EQ(path_size(stages_path(kAid, "stage")), KV_STAGE_MAX * sizeof(kv_stage_rec));

    pass();
    save(7, kT0 + 10, 5);
    EXPECT_EQ(path_size(stages_path(kAid, "unstage")), KV_STAGE_MAX * sizeof(kv_stage_rec));
    EXPECT_EQ(path_size(stages_path(kAid, "stage")), sizeof(kv_stage_rec));
}

TEST_F(KvStore, ReconnectAppendsToTheStageLeftOnDisk) {
    save(7, kT0 + 1, 1);
    save(7, kT0 + 2, 2);
    dbs_agent_kv_close(nullptr, &agent_);
    EXPECT_EQ(agent_.kv.stage_fd, -1);
    EXPECT_EQ(agent_.kv.staged, 0u);
    save(7, kT0 + 3, 3);
    dbs_agent_kv_close(nullptr, &agent_);
    const std::vector<kv_stage_rec> recs = stage_records(read_file(stages_path(kAid, "stage")));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].time, kT0 + 3);
}

TEST_F(KvStore, StageThatCannotBeCreatedDropsTheSample) {
    ASSERT_EQ(rmdir((agent_dir(kAid) + "/kv/stages").c_str()), 0);
    Logged l = run_logged([this] { exit(dbs_kv_save(&agent_, 7, kT0, 1) == -1 ? 0 : 1); });
    EXPECT_NE(
        l.lines.find("ERROR  Agent [00000000000000A1]: 0 root calls and 1 samples lost (open " +
                     stages_path(kAid, "stage") + ": No such file or directory).\n"),
        std::string::npos)
        << l.lines;
}

// A stage cut inside a record (a write that died half way) is trimmed to whole records
// before the next append, so later records stay aligned.
TEST_F(KvStore, ReopenedStageIsCutToWholeRecords) {
    const std::string path = stages_path(kAid, "stage");
    write_file(path, stage_bytes({{kAid, kT0, 1, 7}, {kAid, kT0 + 1, 2, 7}}) + "torn");
    save(7, kT0 + 2, 3);
    dbs_agent_kv_close(nullptr, &agent_);
    const std::vector<kv_stage_rec> recs = stage_records(read_file(path));
    ASSERT_EQ(path_size(path), 3 * 32);
    EXPECT_EQ(recs[2].time, kT0 + 2);
    EXPECT_EQ(recs[2].agent_id, kAid);
}

// ---- the maintainer -------------------------------------------------------------------

TEST_F(KvStore, PassSortsIntoDayFilesPerKeyAndDay) {
    const uint64_t midnight = kT0 + DAY_MS;
    pending_unstage({{kAid, midnight + 5, 15, 9},
                     {kAid, midnight - 1, 4, 7},
                     {kAid, midnight + 2, 12, 7},
                     {kAid, midnight - 3, 13, 9},
                     {kAid, midnight, 11, 7},
                     {kAid, midnight - 9, 3, 7}});
    pass();
    EXPECT_EQ(day_samples(kAid, kDay, 7),
              (std::vector<sample>{{midnight - 9, 3}, {midnight - 1, 4}}));
    EXPECT_EQ(day_samples(kAid, kDay + 1, 7),
              (std::vector<sample>{{midnight, 11}, {midnight + 2, 12}}));
    EXPECT_EQ(day_samples(kAid, kDay, 9), (std::vector<sample>{{midnight - 3, 13}}));
    EXPECT_EQ(day_samples(kAid, kDay + 1, 9), (std::vector<sample>{{midnight + 5, 15}}));
    EXPECT_FALSE(path_exists(stages_path(kAid, "unstage")));
    EXPECT_FALSE(path_exists(stages_path(kAid, "journal")));
    EXPECT_EQ(agent_.kv.unstage_pending.load(), 0);
}

TEST_F(KvStore, PassLeavesAgentsWithoutPendingFileAlone) {
    write_file(stages_path(kAid, "unstage"), stage_bytes({{kAid, kT0, 1, 7}}));
    pass();
    EXPECT_TRUE(path_exists(stages_path(kAid, "unstage")));
    EXPECT_FALSE(path_exists(day_path(kAid, kDay, 7)));
}

TEST_F(KvStore, LaterStagingFilesAppendAfterEarlierOnes) {
    pending_unstage({{kAid, kT0 + 50, 2, 7}});
    pass();
    pending_unstage({{kAid, kT0 + 10, 1, 7}});
    pass();
    EXPECT_EQ(day_samples(kAid, kDay, 7), (std::vector<sample>{{kT0 + 50, 2}, {kT0 + 10, 1}}));
}

TEST_F(KvStore, RecordsOfOtherAgentsAreDropped) {
    ASSERT_EQ(agent_save(as_bytes(identity_bytes(1, "other")), kOther), 0);
    pending_unstage({{kOther, kT0 + 1, 9, 7},
                     {kAid, kT0 + 2, 2, 7},
                     {kOther, kT0 + 3, 9, 8},
                     {kAid, kT0 + 1, 1, 7}});
    Logged l = run_logged([this] { pass(); });
    EXPECT_NE(l.lines.find("WARN   Stage file " + stages_path(kAid, "unstage") +
                           ": 2 records of other agents dropped.\n"),
              std::string::npos)
        << l.lines;
    EXPECT_EQ(day_samples(kAid, kDay, 7), (std::vector<sample>{{kT0 + 1, 1}, {kT0 + 2, 2}}));
    EXPECT_FALSE(path_exists(day_path(kOther, kDay, 7)));
    EXPECT_FALSE(path_exists(day_path(kOther, kDay, 8)));
}

// A staging file of 100 bytes holds three records; the four bytes after them are ignored.
TEST_F(KvStore, PartialRecordAtTheEndOfAStagingFileIsIgnored) {
    const std::string path = stages_path(kAid, "unstage");
    write_file(path,
               stage_bytes({{kAid, kT0 + 3, 3, 7}, {kAid, kT0 + 1, 1, 7}, {kAid, kT0 + 2, 2, 7}}) +
                   std::string("\xA1\x00\x00\x00", 4));
    ASSERT_EQ(dbs_kv_move(kAid, "unstage"), 0);
    EXPECT_EQ(day_samples(kAid, kDay, 7),
              (std::vector<sample>{{kT0 + 1, 1}, {kT0 + 2, 2}, {kT0 + 3, 3}}));
}

TEST_F(KvStore, DayFileWithATornTailIsCutBeforeTheAppend) {
    write_file(day_path(kAid, kDay, 7),
               hex("00 00 01 8D F7 4F 87 E8  00 00 00 00 00 00 00 01  00 00 01"));
    pending_unstage({{kAid, kT0 + 7, 7, 7}});
    pass();
    EXPECT_EQ(path_size(day_path(kAid, kDay, 7)), 32);
    EXPECT_EQ(day_samples(kAid, kDay, 7), (std::vector<sample>{{kT0 + 1000, 1}, {kT0 + 7, 7}}));
}

// A day file that takes only part of its samples keeps the whole samples it took (a partial
// one is cut, so no reader meets it); the rest are held and reach it, in order and once
// each, with a later move.
TEST_F(KvStore, PartlyFailedAppendKeepsWholeSamplesAndHoldsTheRest) {
    const std::string path = day_path(kAid, kDay, 7);
    std::vector<kv_stage_rec> before, recs;
    std::vector<sample> want;
    for (uint64_t i = 0; i < 18; i++) {
        before.push_back({kAid, kT0 + i, i, 7});
        want.push_back({kT0 + i, i});
    }
    pending_unstage(before);
    pass();
    for (uint64_t i = 100; i < 110; i++) {
        recs.push_back({kAid, kT0 + i, i, 7});
        want.push_back({kT0 + i, i});
    }
    pending_unstage(recs);
    Logged l = run_logged([this] {
        signal(SIGXFSZ, SIG_IGN);
        // The day file (288 bytes) takes 62 more: three samples and part of a fourth. The
        // journal and the held file fit.
        rlimit lim{350, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
        printf("%d", dbs_kv_maintain_pass(&repo_));
    });
    EXPECT_EQ(l.out, "0") << "the stage is consumed";
    EXPECT_NE(l.lines.find("ERROR  Agent [00000000000000A1]: 7 samples of 1 day files kept for a "
                           "later move (write " + path + ": File too large).\n"),
              std::string::npos)
        << l.lines;
    EXPECT_EQ(path_size(path), 21 * 16);
    EXPECT_EQ(path_size(stages_path(kAid, "held")), 7 * 32);
    EXPECT_FALSE(path_exists(stages_path(kAid, "unstage")));
    ASSERT_EQ(dbs_kv_move(kAid, "unstage"), 0) << "the held samples move without a stage";
    EXPECT_EQ(day_samples(kAid, kDay, 7), want);
    EXPECT_FALSE(path_exists(stages_path(kAid, "held")));
}

// A day file that cannot be written holds back only its own samples: every other one is moved
// once, the stage keeps rotating while the day file stays broken, and once it is mended its
// samples arrive, each once.
TEST_F(KvStore, FailingDayFileAmongGoodOnesHoldsBackOnlyItsOwnSamples) {
    const std::string blocked = day_path(kAid, kDay, 8);
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0) << "a directory where the day file belongs";
    std::vector<sample> want7, want8;
    const uint64_t end = kT0 + 3 * 502;
    Logged l = run_logged([&] {
        uint64_t t = kT0;
        for (int rotation = 0; rotation < 3; rotation++) {
            for (int i = 0; i < 502; i++, t++)
                save(i % 3 == 0 ? 8 : 7, t, t);
            const int rc = dbs_kv_maintain_pass(&repo_);
            printf("%d %d %lld|", rc, agent_.kv.unstage_pending.load(),
                   static_cast<long long>(path_size(stages_path(kAid, "unstage"))));
        }
        dbs_agent_kv_close(nullptr, &agent_);
    });
    EXPECT_EQ(l.out, "0 0 -1|0 0 -1|0 0 -1|") << "each pass consumes the rotated stage";
    EXPECT_EQ(count_of(l.lines, "ERROR  Agent [00000000000000A1]: "), 3u) << l.lines;
    EXPECT_NE(l.lines.find("day files kept for a later move (open " + blocked + ": Is a directory)"),
              std::string::npos)
        << l.lines;
    for (uint64_t v = kT0; v < kT0 + 3 * 501; v++)
        ((v - kT0) % 502 % 3 == 0 ? want8 : want7).push_back({v, v});
    EXPECT_EQ(day_samples(kAid, kDay, 7), want7);
    EXPECT_EQ(path_size(stages_path(kAid, "held")), int64_t(want8.size() * sizeof(kv_stage_rec)));

    ASSERT_EQ(rmdir(blocked.c_str()), 0);
    ASSERT_EQ(dbs_kv_recover(nullptr), 0);
    for (uint64_t v = kT0 + 3 * 501; v < end; v++)
        ((v - kT0) % 502 % 3 == 0 ? want8 : want7).push_back({v, v});
    EXPECT_EQ(day_samples(kAid, kDay, 7), want7);
    std::vector<sample> got8 = day_samples(kAid, kDay, 8);
    std::sort(got8.begin(), got8.end());
    EXPECT_EQ(got8, want8);
    for (const char *name : {"held", "stage", "unstage", "journal"})
        EXPECT_FALSE(path_exists(stages_path(kAid, name))) << name;
}

// Samples held for a broken day file are bounded: past KV_HELD_MAX they are dropped and
// counted.
TEST_F(KvStore, HeldSamplesPastTheirBoundAreDroppedAndCounted) {
    ASSERT_EQ(mkdir(day_path(kAid, kDay, 8).c_str(), 0755), 0);
    std::vector<kv_stage_rec> recs;
    for (uint64_t i = 0; i < KV_HELD_MAX + 5; i++)
        recs.push_back({kAid, kT0 + i, i, 8});
    pending_unstage(recs);
    Logged l = run_logged([this] { printf("%d", dbs_kv_maintain_pass(&repo_)); });
    EXPECT_EQ(l.out, "0");
    EXPECT_NE(l.lines.find("ERROR  Agent [00000000000000A1]: 5 samples dropped: their day files "
                           "could not be written and no more than 65536 are held for a later "
                           "move.\n"),
              std::string::npos)
        << l.lines;
    const std::vector<kv_stage_rec> held = stage_records(read_file(stages_path(kAid, "held")));
    ASSERT_EQ(held.size(), KV_HELD_MAX);
    EXPECT_EQ(held.back().time, kT0 + KV_HELD_MAX - 1);
}

// A stage that takes no bytes: every sample fails at once (each is written by itself, so
// none waits in a buffer to be lost later), and the losses are told in one line per
// second at most, naming the agent and the count.
TEST_F(KvStore, StageWriteFailuresAreCountedAndTold) {
    ASSERT_EQ(symlink("/dev/full", stages_path(kAid, "stage").c_str()), 0);
    Logged l = run_logged([this] {
        for (uint64_t i = 0; i < 6; i++)
            printf("%d ", dbs_kv_save(&agent_, 7, kT0 + i, 1));
        dbs_agent_tell_losses(&agent_, true);
        printf("%d", dbs_agent_kv_close(nullptr, &agent_));
    });
    EXPECT_EQ(l.out, "-1 -1 -1 -1 -1 -1 0");
    const std::string why = "(write " + stages_path(kAid, "stage") + ": No space left on device)";
    EXPECT_EQ(count_of(l.lines, "samples lost"), 2u) << l.lines;
    EXPECT_NE(
        l.lines.find("ERROR  Agent [00000000000000A1]: 0 root calls and 1 samples lost " + why),
        std::string::npos)
        << l.lines;
    EXPECT_NE(
        l.lines.find("ERROR  Agent [00000000000000A1]: 0 root calls and 5 samples lost " + why),
        std::string::npos)
        << l.lines;
}

// A move the store cannot take (here its journal cannot be made) is not tried at every pass:
// the pause before the next try doubles with each failure in a row up to KV_RETRY_MAX_MS,
// each try told once. Once the store takes the move, the file goes and the pauses start over.
TEST_F(KvStore, FailedMovesAreTriedAgainAfterGrowingPauses) {
    const std::string journal = stages_path(kAid, "journal");
    pending_unstage({{kAid, kT0 + 1, 1, 7}});
    ASSERT_EQ(mkdir(journal.c_str(), 0755), 0);
    Logged l = run_logged([&] {
        uint64_t now = 5000000;
        for (uint32_t failed = 0; failed < 9; failed++) {
            const uint64_t pause = std::min(KV_RETRY_FIRST_MS << failed, KV_RETRY_MAX_MS);
            // Tried at the end of the pause, not a millisecond before.
            const int tried = dbs_kv_maintain_pass_at(&repo_, now);
            printf("%d %d|", tried, dbs_kv_maintain_pass_at(&repo_, now + pause - 1));
            now += pause;
        }
        rmdir(journal.c_str());
        const int moved = dbs_kv_maintain_pass_at(&repo_, now);
        printf("%d %d %u|", moved, agent_.kv.unstage_pending.load(), agent_.kv.move_failures);
        // A later failure starts from the first pause again.
        pending_unstage({{kAid, kT0 + 2, 2, 7}});
        mkdir(journal.c_str(), 0755);
        for (const uint64_t at : {now + 1, now + KV_RETRY_FIRST_MS, now + 1 + KV_RETRY_FIRST_MS})
            printf(" %d", dbs_kv_maintain_pass_at(&repo_, at));
    });
    EXPECT_EQ(l.out, "-1 0|-1 0|-1 0|-1 0|-1 0|-1 0|-1 0|-1 0|-1 0|0 0 0| -1 0 -1") << l.lines;
    const std::string kept = "ERROR  Stage file " + stages_path(kAid, "unstage") + " kept after ";
    EXPECT_EQ(count_of(l.lines, kept), 11u) << l.lines;
    for (const char *told : {"kept after 1 failed moves: its samples are moved at the next try, "
                             "in 1 s.",
                             "kept after 6 failed moves: its samples are moved at the next try, "
                             "in 32 s.",
                             "kept after 9 failed moves: its samples are moved at the next try, "
                             "in 60 s."})
        EXPECT_NE(l.lines.find(told), std::string::npos) << told << "\n" << l.lines;
    EXPECT_EQ(day_samples(kAid, kDay, 7), (std::vector<sample>{{kT0 + 1, 1}}));
}

TEST_F(KvStore, MaintainerThreadMovesRotatedStages) {
    kv_maintainer *m = dbs_kv_maintainer_start(&repo_, 5);
    ASSERT_NE(m, nullptr);
    for (uint64_t i = 0; i < 502; i++)
        save(7, kT0 + i, i);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (agent_.kv.unstage_pending.load() == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dbs_kv_maintainer_stop(m);
    EXPECT_EQ(agent_.kv.unstage_pending.load(), 0);
    EXPECT_EQ(day_samples(kAid, kDay, 7).size(), 501u);
}

// ---- recovery -------------------------------------------------------------------------

// Staging files left by a stopped service reach the day files when the store opens: the
// older "unstage" samples before the "stage" ones, whatever their times.
TEST_F(KvStore, OpenMovesLeftStagingFiles) {
    write_file(stages_path(kAid, "unstage"),
               stage_bytes({{kAid, kT0 + 20, 2, 7}, {kAid, kT0 + 10, 1, 7}}));
    write_file(stages_path(kAid, "stage"), stage_bytes({{kAid, kT0 + 5, 3, 7}}));
    dbs *db = dbs_open();
    ASSERT_NE(db, nullptr);
    dbs_close(db);
    EXPECT_EQ(day_samples(kAid, kDay, 7),
              (std::vector<sample>{{kT0 + 10, 1}, {kT0 + 20, 2}, {kT0 + 5, 3}}));
    for (const char *name : {"unstage", "stage", "journal"})
        EXPECT_FALSE(path_exists(stages_path(kAid, name))) << name;
}

TEST_F(KvStore, RecoveryWithoutDataDirectoryFails) {
    ASSERT_EQ(sys_rmtree("storage.db/data"), 0);
    Logged l = run_logged([] { exit(dbs_kv_recover(nullptr) == -1 ? 0 : 1); });
    EXPECT_NE(l.lines.find("ERROR  opendir: storage.db/data No such file or directory.\n"),
              std::string::npos)
        << l.lines;
}

ino_t inode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct journal_entry {
    uint32_t day;
    uint32_t key;
    uint64_t size;
};

// A journal as a move writes it, naming a staging file of `stage_size` bytes and no held
// file; `marked` false gives the form an earlier version wrote (inode and size only).
std::string journal_bytes(uint64_t stage_ino, uint64_t stage_size,
                          const std::vector<journal_entry> &entries, bool marked = true) {
    std::string s = marked ? hex("FF 4B 56 4A 52 4E 4C 31") : "";
    const uint64_t head[] = {stage_ino, stage_size, 0, 0};
    s.append(reinterpret_cast<const char *>(head), marked ? sizeof head : 16);
    for (const journal_entry &e : entries)
        s.append(reinterpret_cast<const char *>(&e), sizeof e);
    return s;
}

std::string sample_bytes(const std::vector<sample> &samples) {
    std::string s;
    for (const sample &x : samples) {
        const kv_sample b{htobe64(x.time), htobe64(x.value)};
        s.append(reinterpret_cast<const char *>(&b), sizeof b);
    }
    return s;
}

// A move killed at each of its steps, with and without a day file it cannot write: the
// recovery of the next start settles it, and every sample is stored once (those of the
// broken day file held, until it is mended).
TEST_F(KvStore, MoveKilledAtAnyStepStoresEverySampleOnce) {
    const sample prior{kT0 + 100, 1}, held{kT0 + 150, 15};
    const std::vector<kv_stage_rec> moved = {
        {kAid, kT0 + 400, 4, 9}, {kAid, kT0 + 300, 3, 7}, {kAid, kT0 + 200, 2, 7}};
    for (bool broken : {false, true}) {
        for (uint32_t step = 1; step <= 4; step++) {
            SCOPED_TRACE((broken ? "day file of key 9 broken, step " : "step ") +
                         std::to_string(step));
            ASSERT_EQ(sys_rmtree_ex((agent_dir(kAid) + "/kv").c_str(), 0), 0);
            ASSERT_EQ(mkdir((agent_dir(kAid) + "/kv/stages").c_str(), 0700), 0);
            if (broken) {
                ASSERT_EQ(mkdir(day_path(kAid, kDay, 9).c_str(), 0700), 0);
            }
            write_file(day_path(kAid, kDay, 7), sample_bytes({prior}));
            write_file(stages_path(kAid, "held"), stage_bytes({{kAid, held.time, held.value, 8}}));
            write_file(stages_path(kAid, "unstage"), stage_bytes(moved));
            RunResult r = run_forked([step] {
                setenv(KV_CRASH_AT_ENV, std::to_string(step).c_str(), 1);
                exit(dbs_kv_move(kAid, "unstage"));
            });
            ASSERT_EQ(r.exit_code, KV_CRASH_STATUS) << r.err;

            EXPECT_EQ(dbs_kv_recover(nullptr), 0);
            EXPECT_EQ(day_samples(kAid, kDay, 7),
                      (std::vector<sample>{prior, {kT0 + 200, 2}, {kT0 + 300, 3}}));
            EXPECT_EQ(day_samples(kAid, kDay, 8), std::vector<sample>{held});
            if (broken) {
                EXPECT_EQ(stage_records(read_file(stages_path(kAid, "held"))).size(), 1u);
                ASSERT_EQ(rmdir(day_path(kAid, kDay, 9).c_str()), 0);
                EXPECT_EQ(dbs_kv_move(kAid, "unstage"), 0);
            }
            EXPECT_EQ(day_samples(kAid, kDay, 9), (std::vector<sample>{{kT0 + 400, 4}}));
            for (const char *name : {"held", "unstage", "journal"})
                EXPECT_FALSE(path_exists(stages_path(kAid, name))) << name;
        }
    }
}

// The journal, written and synced before any day file grows: a mark, the staging file's and
// the held file's inodes and sizes (0 for none), then each day file the move appends to with
// its size before the move.
TEST_F(KvStore, JournalHandWrittenBytes) {
    write_file(day_path(kAid, kDay, 7), sample_bytes({{kT0 + 1, 1}}));
    const std::string path = stages_path(kAid, "unstage");
    write_file(path, stage_bytes({{kAid, kT0 + 9, 2, 9}, {kAid, kT0 + 2, 1, 7}}));
    RunResult r = run_forked([] {
        setenv(KV_CRASH_AT_ENV, "1", 1);
        exit(dbs_kv_move(kAid, "unstage"));
    });
    ASSERT_EQ(r.exit_code, KV_CRASH_STATUS) << r.err;
    const uint64_t ino = inode_of(path);
    const std::string want = hex("FF 4B 56 4A 52 4E 4C 31") +
                             std::string(reinterpret_cast<const char *>(&ino), 8) +
                             hex("40 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
                                 "00 00 00 00 00 00 00 00"
                                 "47 4D 00 00 07 00 00 00  10 00 00 00 00 00 00 00"
                                 "47 4D 00 00 09 00 00 00  00 00 00 00 00 00 00 00");
    EXPECT_EQ(read_file(stages_path(kAid, "journal")), want);
}

// What a power loss in the middle of a move can leave, each built by hand: the recovery
// stores every sample once and makes none up, keeps every intact sample, and what is
// appended afterwards is found after a further restart.
TEST_F(KvStore, RecoveryFromPowerLossStates) {
    const sample p7{kT0 + 100, 1}, m7a{kT0 + 200, 2}, m7b{kT0 + 300, 3}, m9{kT0 + 400, 4};
    // The move's staging file, 9's record first.
    const std::string staged = stage_bytes({{kAid, m9.time, m9.value, 9},
                                            {kAid, m7a.time, m7a.value, 7},
                                            {kAid, m7b.time, m7b.value, 7}});
    const std::vector<journal_entry> entries = {{kDay, 7, 16}, {kDay, 9, 0}};
    const struct {
        const char *name;
        std::string unstage; // "-": none
        std::string day7, day9;  // "-": no file
        bool marked;
        std::vector<sample> want7, want9;
    } cases[] = {
        {"journal beside an empty staging file, day files appended", "",
         sample_bytes({p7, m7a, m7b}), sample_bytes({m9}), true, {p7, m7a, m7b}, {m9}},
        {"staging file whole, one day file appended", staged, sample_bytes({p7, m7a, m7b}), "-",
         true, {p7, m7a, m7b}, {m9}},
        {"staging file whole, a sample and a half appended", staged,
         sample_bytes({p7, m7a}) + sample_bytes({m7b}).substr(0, 5), "-", true, {p7, m7a, m7b},
         {m9}},
        {"staging file short: its first record only", staged.substr(0, 32),
         sample_bytes({p7, m7a, m7b}), "-", true, {p7, m7a, m7b}, {m9}},
        {"staging file short: two records, the day file of one appended", staged.substr(0, 64),
         sample_bytes({p7, m7a, m7b}), "-", true, {p7, m7a, m7b}, {m9}},
        {"staging file and a day file with tails of zeros", staged.substr(0, 32) +
         std::string(64, '\0'), sample_bytes({p7}) + std::string(32, '\0'), "-", true, {p7},
         {m9}},
        {"staging file gone: the move was complete", "-", sample_bytes({p7, m7a, m7b}),
         sample_bytes({m9}), true, {p7, m7a, m7b}, {m9}},
        {"journal of an earlier version, staging file whole", staged,
         sample_bytes({p7, m7a}), "-", false, {p7, m7a, m7b}, {m9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sys_rmtree_ex((agent_dir(kAid) + "/kv").c_str(), 0), 0);
        ASSERT_EQ(mkdir((agent_dir(kAid) + "/kv/stages").c_str(), 0700), 0);
        const std::string unstage = stages_path(kAid, "unstage");
        // The staging file as the move took it, then as the disk kept it (same inode).
        write_file(unstage, staged);
        const uint64_t ino = inode_of(unstage);
        if (c.unstage == "-") {
            ASSERT_EQ(unlink(unstage.c_str()), 0);
        } else {
            write_file(unstage, c.unstage);
            ASSERT_EQ(inode_of(unstage), ino);
        }
        write_file(stages_path(kAid, "journal"),
                   journal_bytes(ino, staged.size(), entries, c.marked));
        write_file(day_path(kAid, kDay, 7), c.day7);
        if (c.day9 != "-")
            write_file(day_path(kAid, kDay, 9), c.day9);

        ASSERT_EQ(dbs_kv_recover(nullptr), 0);
        EXPECT_EQ(day_samples(kAid, kDay, 7), c.want7);
        EXPECT_EQ(day_samples(kAid, kDay, 9), c.want9);
        EXPECT_EQ(path_size(day_path(kAid, kDay, 7)), int64_t(c.want7.size() * 16));
        for (const char *name : {"unstage", "journal"})
            EXPECT_FALSE(path_exists(stages_path(kAid, name))) << name;

        // Appended afterwards, found after the next restart.
        save(7, kT0 + 500, 5);
        dbs_agent_kv_close(nullptr, &agent_);
        ASSERT_EQ(dbs_kv_recover(nullptr), 0);
        std::vector<sample> want7 = c.want7;
        want7.push_back({kT0 + 500, 5});
        EXPECT_EQ(day_samples(kAid, kDay, 7), want7);
        EXPECT_EQ(day_samples(kAid, kDay, 9), c.want9);
    }
}

// Tails of zeros (where data a power loss never wrote should be) and samples outside the day
// file's day are no samples: told once with the file, the offset and the bytes, cut or
// skipped, and every record appended after them is found, also after a further restart.
TEST_F(KvStore, TornTailsOfStagesAndDayFiles) {
    const sample a{kT0 + 1, 1}, b{kT0 + 2, 2}, c{kT0 + 3, 3};
    const std::string stage = stages_path(kAid, "stage"), day = day_path(kAid, kDay, 7);
    const std::string two = stage_bytes({{kAid, a.time, a.value, 7}, {kAid, b.time, b.value, 7}});
    const struct {
        const char *name;
        std::string stage, day; // "-": no file
        bool reopen;            // the worker appends c to the stage before the restart
        std::string told;
        std::vector<sample> want;
    } cases[] = {
        {"stage with zeros, appended to", two + std::string(64, '\0'), "-", true,
         "WARN   " + stage + ": 64 bytes from offset 64 hold no staged records (a torn tail",
         {a, b, c}},
        {"stage with zeros, moved at the restart", two + std::string(40, '\0'), "-", false,
         "WARN   Stage file " + stage + ": 32 bytes of zeros from offset 64 hold no records",
         {a, b}},
        {"day file with zeros", stage_bytes({{kAid, c.time, c.value, 7}}),
         sample_bytes({a, b}) + std::string(48, '\0'), false,
         "WARN   " + day + ": 48 bytes from offset 32 hold no samples of its day (a torn tail",
         {a, b, c}},
        {"day file ending in another day's sample", stage_bytes({{kAid, c.time, c.value, 7}}),
         sample_bytes({a, b, {kT0 + DAY_MS, 9}}), false,
         "WARN   " + day + ": 16 bytes from offset 32 hold no samples of its day", {a, b, c}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        unlink(day.c_str());
        write_file(stage, k.stage);
        if (k.day != "-")
            write_file(day, k.day);
        Logged l = run_logged([&] {
            if (k.reopen) {
                save(7, c.time, c.value);
                dbs_agent_kv_close(nullptr, &agent_);
            }
            printf("%d", dbs_kv_recover(nullptr));
        });
        EXPECT_EQ(l.out, "0");
        EXPECT_EQ(count_of(l.lines, k.told), 1u) << l.lines;
        EXPECT_EQ(day_samples(kAid, kDay, 7), k.want);
        // Appended afterwards, found after the next restart; nothing more to tell.
        const sample d{kT0 + 4, 4};
        l = run_logged([&] {
            save(7, d.time, d.value);
            dbs_agent_kv_close(nullptr, &agent_);
            printf("%d", dbs_kv_recover(nullptr));
        });
        EXPECT_EQ(l.lines, "");
        std::vector<sample> want = k.want;
        want.push_back(d);
        EXPECT_EQ(day_samples(kAid, kDay, 7), want);
    }
}

// A move forces the staging file, its journal (with its directory), the day files and the
// directory entries it made or removed to the disk before it lets the staging file go;
// staging a sample forces nothing.
TEST_F(KvStore, MovesSyncWhatTheyLetGoOfAndStagingSyncsNothing) {
    Logged l = run_logged([this] {
        setenv(SYS_SYNC_RECORD_ENV, "1", 1);
        for (uint64_t i = 0; i < 502; i++)
            save(7, kT0 + i, i);
        LOG_INFO("-- staged");
        pass();
    });
    const size_t staged = l.lines.find("INFO   -- staged\n");
    ASSERT_NE(staged, std::string::npos) << l.lines;
    EXPECT_GT(l.lines.find("Sync record"), staged) << "nothing synced while staging\n" << l.lines;
    const std::string kv = agent_dir(kAid) + "/kv";
    size_t at = staged;
    for (const std::string &rec :
         {"fdatasync " + kv + "/stages/unstage", "fdatasync " + kv + "/stages/journal",
          "fsync " + kv + "/stages", "fdatasync " + kv + "/19783.7", "fsync " + kv,
          "fsync " + kv + "/stages"}) {
        at = l.lines.find("INFO   Sync record: " + rec + " device ", at);
        EXPECT_NE(at, std::string::npos) << rec << "\n" << l.lines;
        at = at == std::string::npos ? staged : at + 1;
    }
    EXPECT_FALSE(path_exists(stages_path(kAid, "unstage")));
}

// A move forces up to KV_SYNC_EACH_MAX day files one by one; one that appends to more forces
// the store's volume once instead (which holds the entries of the day files it made), and
// every day file is on the disk before its staging file goes.
TEST_F(KvStore, MoveForcesFewDayFilesOneByOneAndManyThroughTheVolume) {
    const std::string kv = agent_dir(kAid) + "/kv";
    for (const uint32_t keys : {uint32_t{KV_SYNC_EACH_MAX}, uint32_t{KV_SYNC_EACH_MAX} + 1}) {
        SCOPED_TRACE(keys);
        const bool many = keys > KV_SYNC_EACH_MAX;
        unlink(stages_path(kAid, "stage").c_str()); // the last sample of the case before
        for (uint32_t key = 1; key <= keys; key++)
            unlink(day_path(kAid, kDay, key).c_str());
        Logged l = run_logged([&] {
            setenv(SYS_SYNC_RECORD_ENV, "1", 1);
            for (uint64_t i = 0; i < 502; i++)
                save(static_cast<uint32_t>(1 + i % keys), kT0 + i, i);
            pass();
        });
        const std::string rec = "INFO   Sync record: ";
        const size_t staging_gone = l.lines.rfind(rec + "fsync " + kv + "/stages device ");
        ASSERT_NE(staging_gone, std::string::npos) << l.lines;
        const size_t volume = l.lines.find(rec + "syncfs " + kv + " device ");
        EXPECT_EQ(volume != std::string::npos, many) << l.lines;
        if (many) {
            EXPECT_LT(volume, staging_gone) << l.lines;
        }
        EXPECT_EQ(l.lines.find(rec + "fsync " + kv + " device ") != std::string::npos, !many)
            << l.lines;
        for (uint32_t key = 1; key <= keys; key++) {
            const size_t day_file =
                l.lines.find(rec + "fdatasync " + kv + "/19783." + std::to_string(key) + " device ");
            EXPECT_EQ(day_file != std::string::npos, !many) << key << "\n" << l.lines;
            if (!many) {
                EXPECT_LT(day_file, staging_gone) << key;
            }
            EXPECT_EQ(day_samples(kAid, kDay, key).size(), 501 / keys + (key - 1 < 501 % keys))
                << key;
        }
    }
}

// Whether some process waits for a lock of the file with inode `ino` (/proc/locks).
bool lock_waited_for(ino_t ino) {
    const std::string locks = read_file("/proc/locks");
    const std::string tail = ":" + std::to_string(ino) + " ";
    for (size_t at = locks.find("-> FLOCK"); at != std::string::npos;
         at = locks.find("-> FLOCK", at + 1)) {
        const size_t eol = locks.find('\n', at);
        if (locks.substr(at, eol - at).find(tail) != std::string::npos)
            return true;
    }
    return false;
}

// An archive run removes a day file under its lock: a move waiting for the lock meanwhile
// appends to a new file, found at the day file's path, never to the removed one.
TEST_F(KvStore, MoveNeverAppendsToADayFileARunRemoved) {
    const std::string path = day_path(kAid, kDay, 7);
    write_file(path, sample_bytes({{kT0 + 1, 1}}));
    pending_unstage({{kAid, kT0 + 2, 2, 7}});
    fd_owner purged(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(sys_lock_wait(purged.get()), 0);
    int rc = -2;
    std::thread mover([&] { rc = dbs_kv_maintain_pass(&repo_); });
    EXPECT_TRUE(eventually([&] { return lock_waited_for(inode_of(path)); }, 30));
    ASSERT_EQ(unlink(path.c_str()), 0);
    purged.reset();
    mover.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(day_samples(kAid, kDay, 7), (std::vector<sample>{{kT0 + 2, 2}}));
}

// An archive run checks a settled day file under its lock: one a move appended to while the
// run waited is kept.
TEST_F(KvStore, RunKeepsADayFileAppendedWhileItWaited) {
    const std::string path = day_path(kAid, kDay, 7);
    write_file(path, sample_bytes({{kT0 + 1, 1}}));
    const time_t settled = time(nullptr) - ARCHIVE_SETTLE_SECONDS - 60;
    const timespec times[2] = {{settled, 0}, {settled, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    archive_ctx ctx{};
    ctx.entries.push_back({path, 16, 16, 1});
    fd_owner writer(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(sys_lock_wait(writer.get()), 0);
    uint64_t removed = 99;
    std::thread run([&] { removed = archive_purge(&ctx, time(nullptr), 0); });
    EXPECT_TRUE(eventually([&] { return lock_waited_for(inode_of(path)); }, 30));
    const std::string more = sample_bytes({{kT0 + 2, 2}});
    ASSERT_EQ(write(writer.get(), more.data(), more.size()), 16);
    writer.reset();
    run.join();
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(day_samples(kAid, kDay, 7), (std::vector<sample>{{kT0 + 1, 1}, {kT0 + 2, 2}}));
}

TEST_F(KvStore, RecoverySkipsEntriesThatAreNoAgentDirectories) {
    for (const char *name : {"00000000000000a1", "A1", "not-an-agent"}) {
        const std::string dir = std::string("storage.db/data/") + name + "/kv/stages";
        ASSERT_EQ(sys_mkdirs(dir.c_str()), 0);
        write_file(dir + "/stage", stage_bytes({{kAid, kT0, 1, 7}}));
    }
    ASSERT_EQ(dbs_kv_recover(nullptr), 0);
    EXPECT_FALSE(path_exists(day_path(kAid, kDay, 7)));
    EXPECT_TRUE(path_exists("storage.db/data/A1/kv/stages/stage"));
}

// ---- bulk reading and sizes -----------------------------------------------------------

struct bulk_calls {
    std::vector<int64_t> sizes;
    int stop_after = -1;
};

int record_bulk(void *ctx, const uint8_t *, int64_t n) {
    auto *c = static_cast<bulk_calls *>(ctx);
    c->sizes.push_back(n);
    return static_cast<int>(c->sizes.size()) == c->stop_after ? 1 : 0;
}

// Day file samples carry no check of their own: a flipped byte changes that one sample and
// costs nothing else. Ten samples are moved into a day file, one byte of the fifth is
// flipped, a later pass appends three more, and the recovery of a restart two more: every
// other sample is read back as stored, nothing is cut or told.
TEST_F(KvStore, DamagedDaySampleCostsNoOtherSample) {
    const struct {
        const char *name;
        size_t byte; // flipped, within the fifth sample
        uint8_t bits;
    } cases[] = {
        {"time", 5, 0x40},
        {"value", 15, 0x01},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = day_path(kAid, kDay, 7);
        unlink(path.c_str());
        std::vector<kv_stage_rec> first;
        std::vector<sample> expect;
        for (uint64_t i = 0; i < 10; i++) {
            first.push_back({kAid, kT0 + 1000 * i, 100 + i, 7});
            expect.push_back({kT0 + 1000 * i, 100 + i});
        }
        pending_unstage(first);
        pass();
        std::string bytes = read_file(path);
        ASSERT_EQ(bytes.size(), 160u);
        bytes[4 * sizeof(kv_sample) + c.byte] ^= static_cast<char>(c.bits);
        write_file(path, bytes);
        expect[4] = decode_samples(bytes.substr(4 * sizeof(kv_sample), sizeof(kv_sample)))[0];
        Logged l = run_logged([&] {
            pending_unstage(
                {{kAid, kT0 + 20000, 3, 7}, {kAid, kT0 + 10000, 1, 7}, {kAid, kT0 + 15000, 2, 7}});
            pass();
            write_file(stages_path(kAid, "stage"),
                       stage_bytes({{kAid, kT0 + 30000, 4, 7}, {kAid, kT0 + 31000, 5, 7}}));
            printf("%d", dbs_kv_recover(nullptr));
        });
        EXPECT_EQ(l.out, "0");
        EXPECT_EQ(l.lines, "");
        for (sample s : {sample{kT0 + 10000, 1},
                         {kT0 + 15000, 2},
                         {kT0 + 20000, 3},
                         {kT0 + 30000, 4},
                         {kT0 + 31000, 5}})
            expect.push_back(s);
        bulk_calls calls;
        ASSERT_EQ(dbs_kv_foreach_bulkday(kAid, kT0, kT0 + DAY_MS - 1, 7, &calls, record_bulk), 0);
        EXPECT_EQ(calls.sizes, (std::vector<int64_t>{int64_t(expect.size() * sizeof(kv_sample))}));
        EXPECT_EQ(day_samples(kAid, kDay, 7), expect);
        EXPECT_EQ(read_file(path).substr(0, bytes.size()), bytes);
    }
}

TEST_F(KvStore, BulkDaysSkipMissingFiles) {
    write_file(day_path(kAid, kDay, 7), std::string(32, 'a'));
    write_file(day_path(kAid, kDay + 2, 7), std::string(48, 'c'));
    write_file(day_path(kAid, kDay + 1, 8), std::string(16, 'b'));
    const struct {
        uint64_t from, to;
        std::vector<int64_t> sizes;
    } cases[] = {
        {kT0 + 5, kT0 + 2 * DAY_MS + 1, {32, 48}},
        {kT0 + DAY_MS, kT0 + 2 * DAY_MS - 1, {}},
        {kT0 + DAY_MS - 1, kT0 + DAY_MS - 1, {32}},
        {0, UINT64_MAX, {32, 48}}, // every day there is, found without visiting each
    };
    for (const auto &c : cases) {
        bulk_calls calls;
        EXPECT_EQ(dbs_kv_foreach_bulkday(kAid, c.from, c.to, 7, &calls, record_bulk), 0);
        EXPECT_EQ(calls.sizes, c.sizes) << c.from << ".." << c.to;
    }
}

// Only whole samples are handed out, at most one day's worth of them.
TEST_F(KvStore, BulkDayHandsOutWholeSamples) {
    const struct {
        size_t file;
        std::vector<int64_t> sizes;
    } cases[] = {
        {40, {32}},
        {16, {16}},
        {8, {}},
        {KV_BULK_BYTES + 40, {static_cast<int64_t>(KV_BULK_BYTES)}},
    };
    for (const auto &c : cases) {
        write_file(day_path(kAid, kDay, 7), std::string(c.file, 's'));
        bulk_calls calls;
        EXPECT_EQ(dbs_kv_foreach_bulkday(kAid, kT0, kT0, 7, &calls, record_bulk), 0);
        EXPECT_EQ(calls.sizes, c.sizes) << c.file;
    }
}

TEST_F(KvStore, BulkDayStopsAtNonZeroResult) {
    for (uint32_t d = 0; d < 3; d++)
        write_file(day_path(kAid, kDay + d, 7), std::string(16, 's'));
    bulk_calls calls;
    calls.stop_after = 2;
    EXPECT_EQ(dbs_kv_foreach_bulkday(kAid, kT0, kT0 + 3 * DAY_MS, 7, &calls, record_bulk), -1);
    EXPECT_EQ(calls.sizes.size(), 2u);
}

TEST_F(KvStore, BulkDayRefusesBadArguments) {
    Logged l = run_logged([] {
        bulk_calls calls;
        int a = dbs_kv_foreach_bulkday(kAid, kT0, kT0, 7, &calls, nullptr);
        int b = dbs_kv_foreach_bulkday(kAid, kT0 + 1, kT0, 7, &calls, record_bulk);
        exit(a == -1 && b == -1 && calls.sizes.empty() ? 0 : 1);
    });
    EXPECT_EQ(l.lines, "ERROR  Invalid arguments.\nERROR  Invalid time range.\n");
}

// ---- day files read into places the caller gives ---------------------------------------

// What a sink was asked and handed: per file the bytes placed and the bytes with the longer
// flag; it refuses to place more than `room` bytes.
struct day_sink {
    std::vector<uint8_t> area = std::vector<uint8_t>(KV_BULK_BYTES);
    uint64_t room = UINT64_MAX;
    std::vector<uint64_t> placed;
    std::vector<std::pair<std::string, bool>> got;
    int stop_after = -1;
};

uint8_t *sink_place(void *ctx, uint64_t n) {
    auto *s = static_cast<day_sink *>(ctx);
    s->placed.push_back(n);
    return n <= s->room ? s->area.data() : nullptr;
}

int sink_done(void *ctx, uint64_t n, bool longer) {
    auto *s = static_cast<day_sink *>(ctx);
    s->got.emplace_back(std::string(reinterpret_cast<const char *>(s->area.data()), n), longer);
    return static_cast<int>(s->got.size()) == s->stop_after ? 1 : 0;
}

constexpr dbs_kv_day_sink kSink = {sink_place, sink_done};

TEST_F(KvStore, DaysReadIntoPlacesKnownFromTheirSizes) {
    const std::string a(40, 'a'), c(48, 'c'), big(300000, 'z');
    write_file(day_path(kAid, kDay, 7), a);
    write_file(day_path(kAid, kDay + 2, 7), c);
    write_file(day_path(kAid, kDay + 3, 7), std::string(8, 'e'));
    write_file(day_path(kAid, kDay + 4, 7), big);
    write_file(day_path(kAid, kDay + 1, 8), std::string(16, 'b'));
    day_sink s;
    EXPECT_EQ(dbs_kv_read_days(kAid, kT0 + 5, kT0 + 4 * DAY_MS, 7, &s, &kSink), 0);
    // Whole samples only, at most one day's worth; an empty or too short file is not placed.
    EXPECT_EQ(s.placed, (std::vector<uint64_t>{32, 48, KV_BULK_BYTES}));
    ASSERT_EQ(s.got.size(), 3u);
    EXPECT_EQ(s.got[0], std::make_pair(a.substr(0, 32), false));
    EXPECT_EQ(s.got[1], std::make_pair(c, false));
    EXPECT_EQ(s.got[2], std::make_pair(big.substr(0, KV_BULK_BYTES), true));
    // Over a range walked through the listing, too.
    day_sink all;
    EXPECT_EQ(dbs_kv_read_days(kAid, 0, UINT64_MAX, 7, &all, &kSink), 0);
    EXPECT_EQ(all.placed, s.placed);
}

TEST_F(KvStore, DaysNotPlacedStayUnreadAndEndTheWalk) {
    write_file(day_path(kAid, kDay, 7), std::string(32, 'a'));
    // A directory in a day file's place cannot be read: it is never tried when not placed.
    ASSERT_EQ(mkdir(day_path(kAid, kDay + 1, 7).c_str(), 0700), 0);
    day_sink small;
    small.room = 16;
    EXPECT_EQ(dbs_kv_read_days(kAid, kT0, kT0 + DAY_MS, 7, &small, &kSink), 1);
    EXPECT_EQ(small.placed, std::vector<uint64_t>{32});
    EXPECT_TRUE(small.got.empty());

    day_sink stopping;
    stopping.stop_after = 1;
    EXPECT_EQ(dbs_kv_read_days(kAid, kT0, kT0 + DAY_MS, 7, &stopping, &kSink), 1);
    EXPECT_EQ(stopping.got.size(), 1u);
}

TEST_F(KvStore, DayFilesThatCannotBeReadFailTheWalk) {
    write_file(day_path(kAid, kDay, 7), std::string(32, 'a'));
    ASSERT_EQ(mkdir(day_path(kAid, kDay + 1, 7).c_str(), 0700), 0);
    Logged l = run_logged([] {
        day_sink s;
        const int unreadable = dbs_kv_read_days(kAid, kT0, kT0 + DAY_MS, 7, &s, &kSink);
        // Without a descriptor to open the first day with.
        rlimit saved, none{0, 0};
        getrlimit(RLIMIT_NOFILE, &saved);
        none.rlim_max = saved.rlim_max;
        setrlimit(RLIMIT_NOFILE, &none);
        const int no_descriptor = dbs_kv_read_days(kAid, kT0, kT0, 7, &s, &kSink);
        setrlimit(RLIMIT_NOFILE, &saved);
        const int bad_range = dbs_kv_read_days(kAid, kT0 + 1, kT0, 7, &s, &kSink);
        const dbs_kv_day_sink half = {sink_place, nullptr};
        const int no_sink = dbs_kv_read_days(kAid, kT0, kT0, 7, &s, &half);
        printf("%d %d %d %d %zu", unreadable, no_descriptor, bad_range, no_sink, s.got.size());
    });
    EXPECT_EQ(l.out, "-1 -1 -1 -1 1");
    EXPECT_NE(l.lines.find("read " + day_path(kAid, kDay + 1, 7) + " Is a directory"),
              std::string::npos)
        << l.lines;
    EXPECT_NE(l.lines.find("open " + day_path(kAid, kDay, 7) + " Too many open files"),
              std::string::npos)
        << l.lines;
    EXPECT_NE(l.lines.find("ERROR  Invalid time range.\nERROR  Invalid arguments.\n"),
              std::string::npos)
        << l.lines;
}

TEST_F(KvStore, StatsAddDayFileSizesOnly) {
    write_file(day_path(kAid, kDay, 7), std::string(32, 's'));
    write_file(day_path(kAid, kDay + 1, 9), std::string(48, 's'));
    write_file(stages_path(kAid, "stage"), std::string(64, 's'));
    for (const char *name : {"1.2.x", "12", "a.1", ".3.4"})
        write_file(agent_dir(kAid) + "/kv/" + name, std::string(1000, 's'));
    uint64_t total = 5;
    EXPECT_EQ(dbs_stats_kv(kAid, &total), 0);
    EXPECT_EQ(total, 85u);
    EXPECT_EQ(dbs_stats_kv(kOther, &total), 0);
    EXPECT_EQ(total, 85u);
}

} // namespace
