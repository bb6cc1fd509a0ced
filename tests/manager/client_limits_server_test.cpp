// What one graphical client, or a crowd of connections that have not logged in, may make a
// Standalone server hold: a client's requests are all answered however it packs them, and a
// storm of logins never holds back the requests of a client that has logged in, nor is turned
// away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "manager/mgr_queries.h"
#include "server/ioloop.h"
#include "mgr_server.h"
#include "query_wire.h"

namespace {

struct Pipelined {
    const char *name;
    size_t per_frame; // queries packed into each frame
};

// The service's peak size (VmHWM) in bytes.
uint64_t peak_bytes(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) << 10;
    return 0;
}

// A logged-in client's burst of 1,000 AGENTS LIST requests, in one frame (as its socket layer
// joins what it queued meanwhile) or a frame each, is answered in full: a reply to every
// request, exactly once, on a connection that stays open, the service's memory within the
// client's budget.
TEST(MgrClientLimitsServer, PipelinedQueriesAreAllAnswered) {
    constexpr uint64_t kQueries = 1000;
    const Pipelined rows[] = {{"in one frame", kQueries}, {"a frame each", 1}};
    ManagerServer srv("standalone");
    srv.start({});
    for (const Pipelined &row : rows) {
        auto client = srv.admin();
        const uint64_t before = peak_bytes(srv.service_pid());
        std::vector<Bytes> batch;
        for (uint64_t rid = 1; rid <= kQueries; rid++) {
            batch.push_back(mgr_query(rid, MQ_AGENTS_LIST));
            if (batch.size() == row.per_frame || rid == kQueries) {
                client->send(batch);
                batch.clear();
            }
        }
        std::set<uint64_t> answered;
        while (answered.size() < kQueries) {
            std::optional<Bytes> m = client->next(20000);
            ASSERT_TRUE(m.has_value()) << row.name << ": " << answered.size() << " answered";
            if ((*m)[0] == static_cast<char>(MSG_AGENT_DATA))
                continue;
            ASSERT_EQ(m->size(), 5u + 18) << row.name;
            const uint64_t rid = from_be(*m, 5, 8);
            EXPECT_EQ(*m, mgr_reply(rid, MQ_AGENTS_LIST, 1)) << row.name;
            EXPECT_TRUE(answered.insert(rid).second) << row.name << ": answered twice " << rid;
        }
        EXPECT_EQ(*answered.rbegin(), kQueries) << row.name;
        client->send({mgr_query(kQueries + 1, MQ_AGENTS_LIST)});
        EXPECT_EQ(next_reply(*client), mgr_reply(kQueries + 1, MQ_AGENTS_LIST, 1)) << row.name;
        EXPECT_LT(peak_bytes(srv.service_pid()) - before, IOL_PEER_HARD) << row.name;
    }
    for (const char *line : {"over its limit of", "queue full", "sent more requests than may wait"})
        EXPECT_EQ(srv.count(line), 0u) << line;
}

TEST(MgrClientLimitsServer, LoginStormLeavesALoggedInClientAnswered) {
    constexpr int kStorm = 600;
    constexpr uint64_t kQueries = 20;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_max, rlim_t{3 * kStorm}) << "the descriptor limit is too low";
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 3 * kStorm);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

    ManagerServer srv("standalone");
    srv.start({});
    auto admin = srv.admin();
    std::vector<std::unique_ptr<FrameClient>> storm;
    for (int i = 0; i < kStorm; i++) {
        storm.push_back(std::make_unique<FrameClient>(srv.port(), 1 << 16));
        ASSERT_TRUE(storm.back()->connected()) << i;
    }
    const Bytes wrong = storm[0]->pack({login_hello("admin", "wrong")});
    for (auto &c : storm)
        ASSERT_TRUE(c->send_raw(wrong));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (uint64_t rid = 1; rid <= kQueries; rid++)
        admin->send({mgr_query(rid, MQ_AGENTS_LIST)});
    std::set<uint64_t> answered;
    while (answered.size() < kQueries) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::optional<Bytes> m = admin->next(static_cast<int>(std::max<int64_t>(left.count(), 0)));
        ASSERT_TRUE(m.has_value())
            << answered.size() << " of " << kQueries << " answered within 5 s";
        if ((*m)[0] == static_cast<char>(MSG_AGENT_DATA))
            continue;
        const uint64_t rid = from_be(*m, 5, 8);
        EXPECT_EQ(*m, mgr_reply(rid, MQ_AGENTS_LIST, 1));
        answered.insert(rid);
    }
    // Every login of the storm ends with its connection closed, answered or not.
    for (size_t i = 0; i < storm.size(); i++)
        EXPECT_TRUE(storm[i]->closed_by_server(10000)) << i;
    EXPECT_EQ(srv.count("Connection granted"), 1u);
    // The storm waited for the pool rather than being turned away: each login was checked.
    EXPECT_TRUE(srv.logged_times("Connection denied to user [admin]. Reason: Invalid password.",
                                 kStorm))
        << srv.count("Connection denied");
    EXPECT_EQ(srv.count("wait to be checked"), 0u);
}

} // namespace
