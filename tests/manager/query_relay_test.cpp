// The table of forwarded agent queries: what an answer matches, the bounds per client and
// agent, the expiry, and the records that go with a client's or an agent's connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "manager/agent_peer.h"
#include "manager/client_peer.h"
#include "manager/query_relay.h"

namespace {

const relay_conn kClient{0xC1, 1};
const relay_conn kAgent{0xA1, 7};
constexpr uint64_t kNow = 1000000;

TEST(QueryRelay, AnAnswerMatchesItsQueryOnce) {
    query_relay r;
    ASSERT_EQ(relay_add(&r, kClient, relay_query{kAgent, 41, 9}, kNow), RELAY_ADDED);
    struct Row {
        const char *name;
        relay_conn client;
        relay_query answer;
    };
    const Row misses[] = {
        {"another connection of the user", relay_conn{0xC1, 2}, relay_query{kAgent, 41, 9}},
        {"another user", relay_conn{0xC2, 1}, relay_query{kAgent, 41, 9}},
        {"another connection of the agent", kClient, relay_query{relay_conn{0xA1, 8}, 41, 9}},
        {"another agent", kClient, relay_query{relay_conn{0xA2, 7}, 41, 9}},
        {"another request id", kClient, relay_query{kAgent, 42, 9}},
        {"another query id", kClient, relay_query{kAgent, 41, 6}},
    };
    for (const Row &row : misses)
        EXPECT_FALSE(relay_take(&r, row.client, row.answer, kNow)) << row.name;
    EXPECT_TRUE(relay_take(&r, kClient, relay_query{kAgent, 41, 9}, kNow));
    EXPECT_FALSE(relay_take(&r, kClient, relay_query{kAgent, 41, 9}, kNow));
    EXPECT_TRUE(r.by_client.empty());
}

TEST(QueryRelay, EachOfTwoEqualQueriesTakesOneAnswer) {
    query_relay r;
    const relay_query q{kAgent, 5, 9};
    ASSERT_EQ(relay_add(&r, kClient, q, kNow), RELAY_ADDED);
    ASSERT_EQ(relay_add(&r, kClient, q, kNow), RELAY_ADDED);
    relay_remove(&r, kClient, q);
    EXPECT_EQ(relay_waiting(&r, kClient), 1u);
    EXPECT_TRUE(relay_take(&r, kClient, q, kNow));
    EXPECT_FALSE(relay_take(&r, kClient, q, kNow));
}

// An agent that answers nothing holds at most its own share of a client's records: the
// client's queries to other agents, and other clients' queries, are still taken.
TEST(QueryRelay, BoundedPerAgentAndPerClient) {
    query_relay r;
    const relay_conn other_agent{0xA2, 3};
    const relay_conn other_client{0xC2, 4};
    for (uint64_t rid = 0; rid < RELAY_PER_AGENT; rid++)
        ASSERT_EQ(relay_add(&r, kClient, relay_query{kAgent, rid, 9}, kNow), RELAY_ADDED);
    EXPECT_EQ(relay_add(&r, kClient, relay_query{kAgent, 1000, 9}, kNow), RELAY_AGENT_FULL);
    // The same agent on a new connection is the same agent.
    EXPECT_EQ(relay_add(&r, kClient, relay_query{relay_conn{0xA1, 8}, 1000, 9}, kNow),
              RELAY_AGENT_FULL);
    EXPECT_EQ(relay_add(&r, kClient, relay_query{other_agent, 1000, 9}, kNow), RELAY_ADDED);
    EXPECT_EQ(relay_add(&r, other_client, relay_query{kAgent, 1000, 9}, kNow), RELAY_ADDED);
    EXPECT_EQ(relay_waiting(&r, kClient), RELAY_PER_AGENT + 1u);

    // In all, a client holds at most RELAY_PER_CLIENT, however many agents it asks.
    query_relay all;
    uint64_t agent = 1;
    for (uint32_t i = 0; i < RELAY_PER_CLIENT; i++) {
        if (i % RELAY_PER_AGENT == 0)
            agent++;
        ASSERT_EQ(relay_add(&all, kClient, relay_query{relay_conn{agent, 1}, i, 9}, kNow),
                  RELAY_ADDED);
    }
    EXPECT_EQ(relay_add(&all, kClient, relay_query{relay_conn{agent + 1, 1}, 0, 9}, kNow),
              RELAY_CLIENT_FULL);
    EXPECT_EQ(relay_waiting(&all, kClient), size_t{RELAY_PER_CLIENT});
}

// A record lives for the expiry: an answer within it is relayed, one after it matches
// nothing; expired records free their places for the client's next queries.
TEST(QueryRelay, RecordsExpire) {
    query_relay r;
    r.expiry_ms = 1000;
    for (uint64_t rid = 0; rid < RELAY_PER_AGENT; rid++)
        ASSERT_EQ(relay_add(&r, kClient, relay_query{kAgent, rid, 9}, kNow + rid), RELAY_ADDED);
    EXPECT_TRUE(relay_take(&r, kClient, relay_query{kAgent, 0, 9}, kNow + 999));
    EXPECT_FALSE(relay_take(&r, kClient, relay_query{kAgent, 1, 9}, kNow + 1001));
    // Taken or not, neither holds a place any more; the rest are still waiting.
    EXPECT_EQ(relay_waiting(&r, kClient), RELAY_PER_AGENT - 2u);
    EXPECT_EQ(relay_add(&r, kClient, relay_query{kAgent, 100, 9}, kNow + 1001), RELAY_ADDED);
    EXPECT_EQ(relay_add(&r, kClient, relay_query{kAgent, 101, 9}, kNow + 1001), RELAY_ADDED);
    EXPECT_EQ(relay_add(&r, kClient, relay_query{kAgent, 102, 9}, kNow + 1001), RELAY_AGENT_FULL);
    // Once all the early ones have expired, only the late ones are left.
    EXPECT_EQ(relay_add(&r, kClient, relay_query{kAgent, 103, 9}, kNow + 2000), RELAY_ADDED);
    EXPECT_EQ(relay_waiting(&r, kClient), 3u);
    EXPECT_TRUE(relay_take(&r, kClient, relay_query{kAgent, 100, 9}, kNow + 2000));
    EXPECT_FALSE(relay_take(&r, kClient, relay_query{kAgent, 63, 9}, kNow + 2000));
}

TEST(QueryRelay, FreedWithEitherConnection) {
    query_relay r;
    const relay_conn other_agent{0xA2, 3};
    const relay_conn other_client{0xC2, 4};
    for (uint64_t rid = 0; rid < 10; rid++)
        ASSERT_EQ(relay_add(&r, kClient, relay_query{rid % 2 ? kAgent : other_agent, rid, 9}, kNow),
                  RELAY_ADDED);
    ASSERT_EQ(relay_add(&r, other_client, relay_query{kAgent, 1, 9}, kNow), RELAY_ADDED);

    relay_agent_gone(&r, kAgent);
    EXPECT_EQ(relay_waiting(&r, kClient), 5u);
    EXPECT_EQ(relay_waiting(&r, other_client), 0u);
    EXPECT_EQ(r.by_client.count(other_client), 0u);
    EXPECT_TRUE(relay_take(&r, kClient, relay_query{other_agent, 0, 9}, kNow));

    relay_client_gone(&r, kClient);
    EXPECT_EQ(relay_waiting(&r, kClient), 0u);
    EXPECT_TRUE(r.by_client.empty());
}

// The loops' close callbacks free the records of the connection that closed: a client's
// records go with its connection, an agent's with its own.
TEST(QueryRelay, ClosedPeersFreeTheirRecords) {
    query_relay r;
    const relay_conn client2{0xC2, 2};
    ASSERT_EQ(relay_add(&r, kClient, relay_query{kAgent, 1, 9}, kNow), RELAY_ADDED);
    ASSERT_EQ(relay_add(&r, kClient, relay_query{relay_conn{0xA2, 1}, 2, 9}, kNow), RELAY_ADDED);
    ASSERT_EQ(relay_add(&r, client2, relay_query{kAgent, 3, 9}, kNow), RELAY_ADDED);
    ASSERT_EQ(relay_add(&r, client2, relay_query{relay_conn{0xA2, 1}, 4, 9}, kNow), RELAY_ADDED);

    auto *client = static_cast<mgui_peer *>(calloc(1, sizeof(mgui_peer)));
    client->base.uid = kClient.uid;
    client->base.cid = kClient.cid;
    client->relay = &r;
    mgui_on_close(&client->base);
    EXPECT_EQ(relay_waiting(&r, kClient), 0u);
    EXPECT_EQ(relay_waiting(&r, client2), 2u);

    auto *agent = static_cast<mgagent_peer *>(calloc(1, sizeof(mgagent_peer)));
    agent->base.uid = kAgent.uid;
    agent->base.cid = kAgent.cid;
    agent->relay = &r;
    mgagent_on_close(&agent->base);
    EXPECT_EQ(relay_waiting(&r, client2), 1u);
    EXPECT_TRUE(relay_take(&r, client2, relay_query{relay_conn{0xA2, 1}, 4, 9}, kNow));
}

// Workers add and take while the loops' close callbacks free: every answer of a live query is
// taken exactly once (TSan checks the locking).
TEST(QueryRelay, ConcurrentUse) {
    query_relay r;
    constexpr int kThreads = 4;
    constexpr uint64_t kRounds = 2000;
    std::vector<std::thread> threads;
    std::vector<uint64_t> taken(kThreads);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&r, &taken, t] {
            const relay_conn client{0xC0 + static_cast<uint64_t>(t), 1};
            for (uint64_t rid = 0; rid < kRounds; rid++) {
                const relay_query q{kAgent, rid, 9};
                if (relay_add(&r, client, q, kNow) == RELAY_ADDED &&
                    relay_take(&r, client, q, kNow))
                    taken[static_cast<size_t>(t)]++;
            }
        });
    }
    std::thread closer([&r] {
        for (uint64_t i = 0; i < kRounds; i++)
            relay_agent_gone(&r, relay_conn{0xA9, i});
    });
    for (std::thread &t : threads)
        t.join();
    closer.join();
    for (uint64_t n : taken)
        EXPECT_EQ(n, kRounds);
    EXPECT_TRUE(r.by_client.empty());
}

} // namespace
