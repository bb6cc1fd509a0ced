// A root call that comes for an hour whose files a scheduled archive run removed while the
// agent stayed connected (its writer held them open) lands in a new file that queries find.
// The master ticks every 100 ms and runs its archive process every few hundred milliseconds
// through the scheduled minute (test-only settings); the purge policy writes no archive, so
// every run of the minute removes what has rested.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sys/stat.h>
#include <sys/time.h>

#include "database/agent_wire.h"
#include "database/db_server.h"
#include "database/peer_client.h"
#include "lib/agent_type.h"
#include "server/archive_launcher.h"
#include "server/reply.h"

namespace {

constexpr uint64_t kStarted = utc_time(8, 0);

class LateRootCall : public DatabaseServer {
protected:
    const Bytes identity = identity_bytes(AGENT_TYPE_JVM, "late");
    const uint64_t aid = agent_id_of(as_bytes(identity));

    void SetUp() override {
        DatabaseServer::SetUp();
        setenv("KRV_TEST_MASTER_TICK_MS", "100", 1);
        setenv(ARCHIVE_LINGER_ENV, "300", 1);
        // The scheduled minute: this one while at least 15 seconds of it are left, else the
        // next, which begins within 15 seconds.
        time_t now = time(nullptr);
        if (now % 60 > 45)
            now += 60;
        struct tm at;
        gmtime_r(&now, &at);
        write_file(env + "/conf/config.json",
                   "{\"manager\": {\"host\": \"127.0.0.1\", \"port\": 1},"
                   " \"server\": {\"host\": \"127.0.0.1\", \"port\": " +
                       std::to_string(port) +
                       "}, \"redirect\": {\"host\": \"127.0.0.1\", \"port\": 1},"
                       " \"archive\": {\"enable\": true, \"policy\": \"purge\", \"retention\": 24,"
                       " \"scheduled on\": {\"hour\": " +
                       std::to_string(at.tm_hour) + ", \"minute\": " + std::to_string(at.tm_min) +
                       "}}}");
    }
    void TearDown() override {
        DatabaseServer::TearDown();
        unsetenv("KRV_TEST_MASTER_TICK_MS");
        unsetenv(ARCHIVE_LINGER_ENV);
    }

    static std::string root_call_at(uint32_t second) {
        const uint64_t start = utc_time(10, 0, second);
        const uint64_t key = uint64_t{second + 1} << 44 | start;
        return AgentData()
            .call(Call{0, key, 1, 1, 1, 1, start, 0, 1, ""})
            .call(Call{CALL_F_ROOT, key, 1, 1, 0, 0, start, 0, 1, be(1, 4)})
            .message();
    }
    // The seconds of 10:00 at which the root calls ROOT CALLS finds over that hour started.
    std::map<uint32_t, uint16_t> found() const {
        PeerClient c(port);
        EXPECT_TRUE(c.send({ui_hello("late client")}));
        EXPECT_EQ(c.next(), kDatabaseAnswer);
        EXPECT_TRUE(c.send({root_calls_query(1, aid, utc_time(10, 0), utc_time(11, 0) - 1)}));
        const std::optional<Bytes> m = c.next();
        std::map<uint32_t, uint16_t> out;
        if (!m)
            return out;
        for (const RootCallRow &row : read_root_calls(*m).rows)
            out[static_cast<uint32_t>((row.time - 1 - utc_time(10, 0)) / 1000)] = row.calls;
        return out;
    }
    std::string hour_file(const char *suffix = "") const {
        char name[128];
        snprintf(name, sizeof name, "%s/storage.db/data/%016lX/mc/%lu.10%s", env.c_str(), aid,
                 kMar1 / DAY_MS, suffix);
        return name;
    }
};

TEST_F(LateRootCall, LandsInANewFileAfterARunRemovedTheHour) {
    start();
    PeerClient agent(port);
    ASSERT_TRUE(agent.send({agent_hello(be(kStarted, 8) + identity)}));
    ASSERT_EQ(agent.next(), kManagerAnswer);
    ASSERT_TRUE(agent.send({AgentData()
                                .sym(AREC_SYM_CLASS, 1, "com.example.Shop")
                                .sym(AREC_SYM_METHOD, 1, "checkout")
                                .sym(AREC_SYM_THREAD, 1, "http-1")
                                .message()}));
    for (uint32_t s = 0; s < 20; s++)
        ASSERT_TRUE(agent.send({root_call_at(s)}));
    ASSERT_TRUE(eventually([&] { return found().size() == 20; }, 10));

    // The hour's files rest long enough for a run to take them, while the agent stays
    // connected and its writer holds them open.
    const time_t rested = time(nullptr) - 6 * 3600;
    const struct timeval times[2] = {{rested, 0}, {rested, 0}};
    ASSERT_EQ(utimes(hour_file().c_str(), times), 0);
    ASSERT_EQ(utimes(hour_file(".x").c_str(), times), 0);
    struct stat st;
    ASSERT_TRUE(eventually([&] { return stat(hour_file().c_str(), &st) != 0; }, 90)) << log();

    ASSERT_TRUE(agent.send({root_call_at(40)}));
    std::map<uint32_t, uint16_t> late;
    EXPECT_TRUE(eventually([&] { return !(late = found()).empty(); }, 10)) << log();
    EXPECT_EQ(late, (std::map<uint32_t, uint16_t>{{40, 1}}));
    // A file at the hour's name holds it, for queries and later runs alike.
    EXPECT_EQ(stat(hour_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 144);
    EXPECT_NE(log().find(" of an open hour was removed by an archive run: made anew for the root "
                         "calls that come for it."),
              std::string::npos)
        << log();
}

} // namespace
