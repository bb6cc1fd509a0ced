// What one peer can make a running Database (`korvane start`) hold or do is bounded: a
// client that never reads its replies, a client with many costly queries in flight, frames of
// thousands of requests, a storm of subscriptions, and a peer that stops in the middle of a
// frame. Other peers are served meanwhile, and a well-behaved burst is answered in full.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>

#include "database/client_peer.h"
#include "database/db_server.h"
#include "database/peer_client.h"
#include "database/query_symbols.h"
#include "database/store/symbols.h"
#include "lib/agent_type.h"
#include "server/ioloop.h"
#include "server/reply.h"
#include "server/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// ThreadSanitizer slows the service several times over and keeps shadow memory beside what it
// uses: the time and memory bounds below stretch by this factor under it, still far short of
// what a peer that starved the others or an unbounded backlog would cost.
#if defined(__SANITIZE_THREAD__)
constexpr int kTsanFactor = 5;
#else
constexpr int kTsanFactor = 1;
#endif
// How long another client's small query may take while one peer does its worst.
constexpr double kServedWithin = 2.0 * kTsanFactor;

constexpr uint64_t kRootTime = utc_time(10, 0);

Bytes agent_symbols() {
    return AgentData()
        .sym(AREC_SYM_CLASS, 1, "com.example.Shop")
        .sym(AREC_SYM_METHOD, 1, "checkout")
        .sym(AREC_SYM_THREAD, 1, "http-1")
        .message();
}

// `n` root calls without inner calls, tagged from `first` on.
Bytes roots(uint64_t first, uint32_t n) {
    AgentData d;
    for (uint64_t tag = first; tag < first + n; tag++)
        d.call(Call{CALL_F_ROOT, tag << 44 | kRootTime, 1, 1, 0, 0, kRootTime, 0, 100, be(1, 4)});
    return d.message();
}

// A ROOT CALLS request naming `agents` agents that have no data, each over 72 hours.
Bytes costly_query(uint64_t rid, uint32_t agents) {
    Bytes body = be(rid, 8) + be(DBQ_ROOT_CALLS, 8) + std::string(16, '\0') + be(agents, 2);
    for (uint64_t aid = 1; aid <= agents; aid++)
        body += be(aid, 8) + be(kMar1, 8) + be(kMar1 + 72 * HOUR_MS - 1, 8);
    return wire_message(MSG_DB_QUERY, body);
}

class PeerBudgetTest : public DatabaseServer {
protected:
    const Bytes identity = identity_bytes(AGENT_TYPE_JVM, "budget");
    const uint64_t aid = agent_id_of(as_bytes(identity));

    // Under the address sanitizer freed blocks wait in a quarantine before their memory is
    // used again; a small one lets the service's peak show what it holds.
    void start_small_quarantine(const std::vector<std::string> &options = {"--debug"}) {
        const char *old = getenv("ASAN_OPTIONS");
        const std::string asan = old != nullptr ? old : "";
        setenv("ASAN_OPTIONS",
               (asan + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64").c_str(), 1);
        start(options);
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }

    std::unique_ptr<PeerClient> client(const Bytes &name) {
        auto c = std::make_unique<PeerClient>(port);
        EXPECT_TRUE(c->send({ui_hello(name)}));
        EXPECT_EQ(c->next(), kDatabaseAnswer);
        return c;
    }

    // Starts the server with these settings in its environment; the test's process then goes
    // back to its own.
    void start_with(const std::vector<std::pair<const char *, std::string>> &settings,
                    const std::vector<std::string> &options = {}) {
        std::vector<std::optional<std::string>> old;
        for (const auto &[name, value] : settings) {
            const char *was = getenv(name);
            old.push_back(was != nullptr ? std::optional<std::string>(was) : std::nullopt);
            setenv(name, value.c_str(), 1);
        }
        start(options);
        for (size_t i = 0; i < settings.size(); i++) {
            if (old[i])
                setenv(settings[i].first, old[i]->c_str(), 1);
            else
                unsetenv(settings[i].first);
        }
    }

    // The address sanitizer's options with a small quarantine (see start_small_quarantine).
    static std::string small_quarantine() {
        const char *old = getenv("ASAN_OPTIONS");
        return std::string(old != nullptr ? old : "") +
               ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
    }

    // The agent names kNames classes of random text, so that a SYMBOLS search for them all
    // gets a reply of about 820 KB that compression hardly shrinks; once stored.
    static constexpr uint32_t kNames = 4000;
    void store_names() {
        PeerClient agent(port);
        ASSERT_TRUE(agent.send({agent_hello(be(kRootTime, 8) + identity)}));
        ASSERT_EQ(agent.next(), kManagerAnswer);
        uint64_t seed = 0x9E3779B97F4A7C15ull;
        for (uint32_t at = 0; at < kNames; at += 500) {
            AgentData d;
            for (uint32_t id = at + 1; id <= at + 500; id++) {
                std::string name = "x";
                while (name.size() < 200) {
                    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                    name += static_cast<char>('a' + (seed >> 59));
                }
                d.sym(AREC_SYM_CLASS, id, name);
            }
            ASSERT_TRUE(agent.send({d.message()}));
        }
        auto c = client("names check");
        ASSERT_TRUE(eventually([&] {
            return c->send({names_query(1)}) && names_in(c->next()) == kNames;
        }, 20));
    }

    // A SYMBOLS search for every class named by store_names.
    static Bytes names_query(uint64_t rid) {
        return wire_message(MSG_DB_QUERY, be(rid, 8) + be(DBQ_SYMBOLS, 8) +
                                              be(SYMQ_BY_PATTERN, 1) + be(SYM_CLASS, 1) +
                                              be(2, 2) + "^x");
    }

    // The names an answer to names_query carries; 0 for anything else.
    static size_t names_in(const std::optional<Bytes> &m) {
        if (!m || m->size() < 23 || from_be(*m, 21, 2) != QRESP_OK)
            return 0;
        size_t n = 0;
        for (size_t at = 23; at + SYMQ_ITEM_HEAD <= m->size(); n++)
            at += SYMQ_ITEM_HEAD + from_be(*m, at + 5, 2);
        return n;
    }

    // A client's search answered in full; how long it took.
    double names_answered_in(PeerClient &c, uint64_t rid) {
        const auto before = Clock::now();
        EXPECT_TRUE(c.send({names_query(rid)}));
        const std::optional<Bytes> m = c.next(10000 * kTsanFactor);
        EXPECT_TRUE(m.has_value() && from_be(*m, 5, 8) == rid) << rid;
        EXPECT_EQ(names_in(m), kNames) << rid;
        return std::chrono::duration<double>(Clock::now() - before).count();
    }

    // A client that asks `queries` searches in one frame and reads nothing: its socket takes
    // a few KB of the replies, the server holds the rest.
    std::unique_ptr<PeerClient> deaf_client(const Bytes &name, uint64_t queries) {
        auto c = client(name);
        const int small = 4096;
        setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::vector<Bytes> batch;
        for (uint64_t rid = 1; rid <= queries; rid++)
            batch.push_back(names_query(rid));
        EXPECT_TRUE(c->send(batch));
        return c;
    }

    // `clients` clients each send one frame of `queries` tiny malformed queries.
    void flood_of_tiny_queries(int clients, size_t queries);

    // A client's ROOT CALLS query of the agent's stored roots, answered; how long it took.
    double answered_in(PeerClient &c, uint64_t rid, size_t rows) {
        const auto before = Clock::now();
        EXPECT_TRUE(c.send({root_calls_query(rid, aid, kMar1, kMar1 + DAY_MS - 1)}));
        const std::optional<Bytes> m = c.next(10000 * kTsanFactor);
        const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
        EXPECT_TRUE(m.has_value()) << rid;
        if (m) {
            const RootCallsReply r = read_root_calls(*m);
            EXPECT_EQ(r.rid, rid);
            EXPECT_EQ(r.status, QRESP_OK);
            EXPECT_EQ(r.rows.size(), rows);
        }
        return seconds;
    }
};

// A client that sends as many queries as it may have in flight and does not read their
// replies: once its replies pile up its reading is paused, and should they pass its budget it
// is closed with a WARN (the queries read before the pause ran on). The service's memory
// stays bounded and another client is answered meanwhile. No reply is dropped silently: when
// the client reads at last, it gets a reply to every query, or as many as were sent before
// its connection was closed with that WARN.
TEST_F(PeerBudgetTest, ClientThatDoesNotReadIsPausedWhileOthersAreAnswered) {
    start_small_quarantine();
    PeerClient agent(port);
    ASSERT_TRUE(agent.send({agent_hello(be(kRootTime, 8) + identity)}));
    ASSERT_EQ(agent.next(), kManagerAnswer);
    ASSERT_TRUE(agent.send({agent_symbols()}));
    constexpr uint32_t kRoots = 5000; // a reply of about 380 KB
    for (uint32_t at = 0; at < kRoots; at += 1000)
        ASSERT_TRUE(agent.send({roots(at + 1, 1000)}));
    ASSERT_EQ(stored_eventually(aid, kRoots).size(), kRoots);
    auto other = client("other");
    answered_in(*other, 1, kRoots);

    const uint64_t before_kib = service_kib("VmRSS");
    auto deaf = client("does not read");
    // Replies of 380 KB to the queries running and waiting: far more than the soft limit.
    constexpr uint64_t kQueries = DBUI_CLIENT_TASKS + DBUI_CLIENT_WAITING;
    std::vector<Bytes> batch;
    for (uint64_t rid = 1; rid <= kQueries; rid++) {
        batch.push_back(root_calls_query(rid, aid, kMar1, kMar1 + DAY_MS - 1));
        if (batch.size() == kQueries / 2) {
            ASSERT_TRUE(deaf->send(batch));
            batch.clear();
        }
    }
    ASSERT_TRUE(logged("has ", 10));
    EXPECT_TRUE(logged(" bytes to take: reading paused.\n", 10));
    double slowest = 0;
    for (uint64_t rid = 2; rid <= 20; rid++)
        slowest = std::max(slowest, answered_in(*other, rid, kRoots));
    EXPECT_LT(slowest, kServedWithin);
    const uint64_t growth_mib = (service_kib("VmHWM") - before_kib) >> 10;
    // The soft limit, the replies of the queries read before the pause and of those running,
    // and the allocator's slack.
    EXPECT_LT(growth_mib, 128u);

    std::set<uint64_t> rids;
    while (rids.size() < kQueries) {
        const std::optional<Bytes> m = deaf->next(20000);
        if (!m)
            break;
        const RootCallsReply r = read_root_calls(*m);
        EXPECT_EQ(r.status, QRESP_OK);
        EXPECT_EQ(r.rows.size(), kRoots);
        EXPECT_TRUE(rids.insert(r.rid).second) << r.rid;
    }
    if (rids.size() < kQueries) {
        EXPECT_TRUE(deaf->closed_by_server(1000)) << rids.size() << " replies, then silence";
        EXPECT_TRUE(logged(" bytes, over its limit of " + std::to_string(IOL_PEER_HARD) +
                           ": closed.\n"));
    }
    EXPECT_EQ(log().find("queue full"), std::string::npos);
    answered_in(*other, 100, kRoots);
}

// One client with 40 costly queries in flight holds no more than its share of the pool:
// another client's queries are answered while they run. The costly client sends from a thread
// of its own, since the server stops reading it while its queries wait; the small queries
// start once six of its requests have left (four run, the others wait).
TEST_F(PeerBudgetTest, CostlyQueriesOfOneClientLeaveRoomForAnother) {
    start();
    auto busy = client("busy");
    constexpr uint64_t kCostly = 40;
    std::vector<Bytes> frames;
    for (uint64_t rid = 1; rid <= kCostly; rid++)
        frames.push_back(busy->pack({costly_query(rid, 65535)}, false));
    std::atomic<unsigned> sent{0};
    std::thread sender([&] {
        for (const Bytes &f : frames) {
            if (!busy->send_raw(f))
                return;
            sent++;
        }
    });
    EXPECT_TRUE(eventually([&] { return sent >= 6; }, 20));
    auto other = client("other");
    double slowest = 0;
    for (uint64_t rid = 1; rid <= 5; rid++)
        slowest = std::max(slowest, answered_in(*other, rid, 0));
    EXPECT_LT(slowest, kServedWithin);
    shutdown(busy->fd(), SHUT_RDWR);
    sender.join();
}

// A peer that stops in the middle of a frame is closed once it has sent nothing for the
// stall time (shortened for the test), whatever its kind.
TEST_F(PeerBudgetTest, StalledHalfFrameIsClosed) {
    setenv(IOL_STALL_ENV, "300", 1);
    start();
    unsetenv(IOL_STALL_ENV);
    // A header announcing 16 MiB, then a part of its payload.
    const Bytes half = Bytes("KR\x30\x06", 4) + be(16u << 20, 4) + be(0, 4) + Bytes(100000, 'x');
    const struct {
        const char *name;
        Bytes hello;
        Bytes answer;
    } cases[] = {
        {"agent", agent_hello(be(kRootTime, 8) + identity), kManagerAnswer},
        {"client", ui_hello("stalling"), kDatabaseAnswer},
    };
    for (const auto &c : cases) {
        PeerClient peer(port);
        ASSERT_TRUE(peer.send({c.hello})) << c.name;
        ASSERT_EQ(peer.next(), c.answer) << c.name;
        const auto before = Clock::now();
        ASSERT_TRUE(peer.send_raw(half)) << c.name;
        EXPECT_TRUE(peer.closed_by_server(10000)) << c.name;
        EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(300)) << c.name;
    }
    EXPECT_EQ(count_of(log(), "sent no byte of its frame for 0.3 seconds: closed.\n"), 2u);
}


// A SYMBOLS request whose 5 argument bytes the query refuses ("Invalid request!").
Bytes tiny_query(uint64_t rid) {
    return wire_message(MSG_DB_QUERY, be(rid, 8) + be(DBQ_SYMBOLS, 8) + Bytes(5, '\0'));
}

// The status-2 reply of a SYMBOLS request.
Bytes refused_reply(uint64_t rid) {
    return wire_message(MSG_RESPONSE, be(rid, 8) + be(DBQ_SYMBOLS, 8) + be(QRESP_ERROR, 2));
}

// A SYMBOLS search for classes whose names begin with "none", and its answer at a store that
// has no class: status 1 without items.
Bytes symbols_search(uint64_t rid) {
    return wire_message(MSG_DB_QUERY, be(rid, 8) + be(DBQ_SYMBOLS, 8) + be(SYMQ_BY_PATTERN, 1) +
                                          be(SYM_CLASS, 1) + be(5, 2) + "^none");
}
Bytes search_answer(uint64_t rid) {
    return wire_message(MSG_RESPONSE, be(rid, 8) + be(DBQ_SYMBOLS, 8) + be(QRESP_OK, 2));
}

// The lines of a client closed for what it sent or made the server hold.
const char *const kCloseLines[] = {"over its limit of", "queue full", "could not be queued",
                                   "sent more requests than may wait"};

// One frame of 1,000 searches, as a client's socket layer joins a burst of them, is answered
// in full: a reply to every request, exactly once, on a connection that stays open, the
// service's memory within the client's budget.
TEST_F(PeerBudgetTest, FrameOfAThousandSearchesIsAnsweredInFull) {
    start();
    auto c = client("searcher");
    const uint64_t before_kib = service_kib("VmRSS");
    constexpr uint64_t kSearches = 1000;
    std::vector<Bytes> burst;
    for (uint64_t rid = 1; rid <= kSearches; rid++)
        burst.push_back(symbols_search(rid));
    ASSERT_TRUE(c->send(burst));
    std::set<uint64_t> answered;
    while (answered.size() < kSearches) {
        const std::optional<Bytes> m = c->next(20000 * kTsanFactor);
        ASSERT_TRUE(m.has_value()) << answered.size() << " answered";
        const uint64_t rid = from_be(*m, 5, 8);
        EXPECT_EQ(*m, search_answer(rid));
        EXPECT_TRUE(answered.insert(rid).second) << rid;
    }
    EXPECT_EQ(*answered.rbegin(), kSearches);
    ASSERT_TRUE(c->send({symbols_search(kSearches + 1)}));
    EXPECT_EQ(c->next(), search_answer(kSearches + 1));
    EXPECT_LT((service_kib("VmHWM") - before_kib) << 10, IOL_PEER_HARD * kTsanFactor);
    const std::string text = log();
    for (const char *line : kCloseLines)
        EXPECT_EQ(text.find(line), std::string::npos) << line;
}

// Clients' frames of many tiny malformed queries, each of which inflates to megabytes: every
// query is taken as the pool serves it, the clients in turn, so another client is answered
// at once meanwhile; what each flood makes the service hold stays within its budget, the
// log stays small, and no client is closed.
void PeerBudgetTest::flood_of_tiny_queries(int clients, size_t queries) {
    // At the service's usual log level: the log's growth is what a flood costs in use.
    start_small_quarantine({});
    auto other = client("other");
    ASSERT_TRUE(other->send({tiny_query(1)}));
    ASSERT_TRUE(other->next().has_value());
    const uint64_t before_kib = service_kib("VmRSS");
    const size_t before_log = log().size();

    const std::vector<Bytes> flood(queries, tiny_query(7));
    std::vector<std::unique_ptr<PeerClient>> floods;
    for (int i = 0; i < clients; i++)
        floods.push_back(client("flood " + std::to_string(i)));
    const Bytes frame = floods[0]->pack(flood);
    EXPECT_LT(frame.size(), 128u << 10);
    for (auto &f : floods)
        ASSERT_TRUE(f->send_raw(frame));
    double slowest = 0;
    for (uint64_t rid = 2; rid <= 10; rid++) {
        const auto at = Clock::now();
        ASSERT_TRUE(other->send({tiny_query(rid)}));
        const std::optional<Bytes> m = other->next(10000 * kTsanFactor);
        ASSERT_TRUE(m.has_value()) << rid;
        EXPECT_EQ(*m, refused_reply(rid));
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - at).count());
    }
    EXPECT_LT(slowest, kServedWithin);
    EXPECT_LT((service_kib("VmHWM") - before_kib) >> 10, 64u * kTsanFactor);
    // The floods are answered as they read, their connections open.
    for (auto &f : floods) {
        for (int i = 0; i < 1000; i++) {
            const std::optional<Bytes> m = f->next(20000 * kTsanFactor);
            ASSERT_TRUE(m.has_value()) << i;
            ASSERT_EQ(*m, refused_reply(7)) << i;
        }
    }
    const std::string text = log();
    for (const char *line : kCloseLines)
        EXPECT_EQ(text.find(line, before_log), std::string::npos) << line;
    EXPECT_LT(text.size() - before_log, 1u << 20);
    if (HasFailure())
        ADD_FAILURE() << text.substr(before_log, 20000);
}

// Three clients, each with 150,000 queries of 21 bytes: 3.9 MB in a frame that LZ4 packs into
// a few KB.
TEST_F(PeerBudgetTest, FrameOfManyTinyQueriesIsBounded) {
    flood_of_tiny_queries(3, 150000);
}

// One client with the largest frame there is: 640,000 such queries, 16.6 MB.
TEST_F(PeerBudgetTest, LargestFrameOfTinyQueriesIsBounded) {
    flood_of_tiny_queries(1, 640000);
}

// A storm of subscriptions: one client's LZ4 frame of about 66 KB that inflates to 671,084
// ONLINE DATA messages (16 MiB), subscribe and unsubscribe in turn. Its replies count against
// its own budget: the rest of its frame waits while they do, and it gets every one of them,
// in order, once it reads. Beside it a client searching symbols is answered throughout, and
// no client is closed.
TEST_F(PeerBudgetTest, SubscriptionStormCostsNoOtherClientItsConnection) {
    start_small_quarantine({});
    PeerClient searcher(port);
    ASSERT_TRUE(searcher.send({ui_hello("searcher")}));
    ASSERT_EQ(searcher.next(), kDatabaseAnswer);
    PeerClient storm(port);
    ASSERT_TRUE(storm.send({ui_hello("storm")}));
    ASSERT_EQ(storm.next(), kDatabaseAnswer);
    const uint64_t before_kib = service_kib("VmRSS");
    const size_t before_log = log().size();

    // Request id 1 subscribes, 2 unsubscribes.
    auto online = [](uint64_t rid) {
        return wire_message(MSG_DB_QUERY, be(rid, 8) + be(QID_ONLINE_DATA, 8) + be(rid & 1, 4));
    };
    constexpr size_t kStorm = 671084;
    std::vector<Bytes> messages;
    messages.reserve(kStorm);
    for (size_t i = 0; i < kStorm; i++)
        messages.push_back(online(i % 2 + 1));
    const Bytes frame = storm.pack(messages);
    EXPECT_LT(frame.size(), 80u << 10);
    ASSERT_TRUE(storm.send_raw(frame));

    for (uint64_t rid = 1; rid <= 20; rid++) {
        ASSERT_TRUE(searcher.send({symbols_search(rid)}));
        EXPECT_EQ(searcher.next(20000 * kTsanFactor), search_answer(rid)) << rid;
    }
    // Every reply of the storm, in order; pushes to it while it was subscribed come between.
    size_t replies = 0;
    while (replies < kStorm) {
        const std::optional<Bytes> m = storm.next(20000 * kTsanFactor);
        ASSERT_TRUE(m.has_value()) << replies << " replies";
        if ((*m)[0] == static_cast<char>(MSG_PUSH))
            continue;
        const uint64_t rid = replies % 2 + 1;
        ASSERT_EQ(*m, wire_message(MSG_RESPONSE,
                                   be(rid, 8) + be(QID_ONLINE_DATA, 8) + be(1, 2) + be(rid, 8)))
            << replies;
        replies++;
    }
    // Both connections are still served.
    for (PeerClient *c : {&searcher, &storm}) {
        ASSERT_TRUE(c->send({online(2)}));
        std::optional<Bytes> m;
        while ((m = c->next(20000 * kTsanFactor)).has_value() &&
               (*m)[0] == static_cast<char>(MSG_PUSH)) {
        }
        EXPECT_EQ(m, wire_message(MSG_RESPONSE,
                                  be(2, 8) + be(QID_ONLINE_DATA, 8) + be(1, 2) + be(2, 8)));
    }
    // The storm's frame, its replies held for it and the allocator's slack.
    EXPECT_LT((service_kib("VmHWM") - before_kib) << 10, IOL_PEER_HARD * kTsanFactor);
    const std::string text = log();
    for (const char *line : kCloseLines)
        EXPECT_EQ(text.find(line, before_log), std::string::npos) << line;
    EXPECT_EQ(text.find("destroyed", before_log), std::string::npos);
    EXPECT_LT(text.size() - before_log, 1u << 20);
}

// SYMBOLS searches with expressions that cost the system's POSIX compiler hundreds of
// megabytes or more: each is answered, or refused as a pattern that does not compile, at
// once, and the service's memory hardly grows.
TEST_F(PeerBudgetTest, HostilePatternsAreAnsweredAtOnceWithinBoundedMemory) {
    start_small_quarantine({});
    PeerClient agent(port);
    ASSERT_TRUE(agent.send({agent_hello(be(kRootTime, 8) + identity)}));
    ASSERT_EQ(agent.next(), kManagerAnswer);
    ASSERT_TRUE(agent.send(
        {agent_symbols(), AgentData().sym(AREC_SYM_CLASS, 2, "org.lazy.Pool").message()}));
    ASSERT_TRUE(eventually([&] { return symbol_id(SYM_CLASS, "org.lazy.Pool") != 0; }));
    const uint32_t lazy = symbol_id(SYM_CLASS, "org.lazy.Pool");
    auto ui = client("patterns");
    const uint64_t before_kib = service_kib("VmRSS");

    auto times = [](const std::string &piece, size_t n) {
        std::string out;
        while (n-- > 0)
            out += piece;
        return out;
    };
    const Bytes lazy_item = be(SYM_CLASS, 1) + be(lazy, 4) + be(13, 2) + "org.lazy.Pool";
    const struct {
        std::string pattern;
        uint16_t status;
        Bytes items;
    } cases[] = {
        {"(l)a" + std::string(19, '+'), QRESP_OK, lazy_item},
        {"(ab|cd)" + std::string(17, '+'), QRESP_OK, ""},
        {times("(", 16) + "a" + times(")+", 16), QRESP_ERROR, ""},
        {times("[^a]{1000}", 25), QRESP_ERROR, ""},
    };
    uint64_t rid = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40));
        const auto at = Clock::now();
        ASSERT_TRUE(ui->send({wire_message(
            MSG_DB_QUERY, be(rid, 8) + be(DBQ_SYMBOLS, 8) + be(1, 1) + be(SYM_CLASS, 1) +
                              be(c.pattern.size(), 2) + c.pattern)}));
        EXPECT_EQ(ui->next(), wire_message(MSG_RESPONSE, be(rid, 8) + be(DBQ_SYMBOLS, 8) +
                                                             be(c.status, 2) + c.items));
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - at).count(), 2.0);
        rid++;
    }
    EXPECT_LT((service_kib("VmHWM") - before_kib) >> 10, 64u);
}

// A reply to a connection that has gone is dropped, never handed to the client's next
// connection (the same first 16 hello bytes give the same uid), whose own request may carry
// the same request id.
TEST_F(PeerBudgetTest, ReplyForAClosedConnectionIsNotDeliveredToTheNextOne) {
    start({"--debug"});
    auto first = client("same user");
    ASSERT_TRUE(first->send({costly_query(1, 65535)}));
    ASSERT_TRUE(first->send({costly_query(2, 65535)}));
    // Frames are read in order: the answer to a quick request sent behind them says that both
    // costly queries are taken, and the second connection comes at once.
    ASSERT_TRUE(first->send({tiny_query(3)}));
    size_t early = 0; // the costly replies that reached the first connection
    for (;;) {
        const std::optional<Bytes> m = first->next();
        ASSERT_TRUE(m.has_value());
        if (m->substr(5, 8) == be(3, 8))
            break;
        early++;
    }
    auto second = client("same user");
    // The replies that reached the first connection before it was replaced, then its end.
    while (first->next(60000).has_value())
        early++;
    EXPECT_TRUE(first->closed_by_server(1000));
    EXPECT_LT(early, 2u) << "both costly queries ended before the second connection came";
    // The others are dropped as their connection has gone...
    EXPECT_TRUE(eventually(
        [&] { return count_of(log(), " gone: message dropped.\n") + early == 2; }, 120));
    // ...and the second connection gets the reply to its own request 1, and nothing else.
    ASSERT_TRUE(second->send({tiny_query(1)}));
    EXPECT_EQ(second->next(), wire_message(MSG_RESPONSE, be(1, 8) + be(DBQ_SYMBOLS, 8) +
                                                             be(QRESP_ERROR, 2)));
}

// An agent whose every frame holds a record of no known type: the collector logs its first
// lines, then counts the rest, told when the agent goes.
TEST_F(PeerBudgetTest, AgentGarbageCostsTheLogItsFirstLines) {
    start();
    {
        PeerClient agent(port);
        ASSERT_TRUE(agent.send({agent_hello(be(kRootTime, 8) + identity)}));
        ASSERT_EQ(agent.next(), kManagerAnswer);
        for (int i = 0; i < 300; i++)
            ASSERT_TRUE(agent.send({wire_message(MSG_AGENT_DATA, Bytes("\x55\x00", 2))}));
        ASSERT_TRUE(read_by_server(agent.fd()));
    }
    char who[64];
    snprintf(who, sizeof who, "WARN   Collector: Agent [%016lX]: ", aid);
    ASSERT_TRUE(logged(std::string(who) + std::to_string(300 - LOG_LIMIT_FIRST) +
                       " log lines suppressed in the last "));
    EXPECT_EQ(count_of(log(), "ERROR  Unsupported agent data type: 55\n"), LOG_LIMIT_FIRST);
}

// The lines of a peer closed for the service budget.
const char *const kNotReading = " does not read its output (";

// The figures of one such line.
struct BudgetClose {
    uint64_t held;    // what the peer held
    uint64_t moved;   // what it took in the time
    double seconds;   // since its output began to wait (the last minute at most)
    uint64_t service; // what the service held
    bool over;        // more than the budget (else too much to make the waiting replies)
    uint64_t budget;
};

std::vector<BudgetClose> budget_closes(const std::string &text) {
    static const std::regex line(
        R"(WARN   IOL\[DB-UI\]: Client \[UID=[0-9A-F]{16}\] closed: it holds (\d+) bytes and )"
        R"(does not read its output \((\d+) bytes in ([0-9.]+) seconds\); the service holds )"
        R"((\d+) bytes, (over|too near for the replies waiting to be made in) its budget of )"
        R"((\d+)\.\n)");
    std::vector<BudgetClose> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it)
        out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), std::stod((*it)[3]),
                       std::stoull((*it)[4]), (*it)[5] == "over", std::stoull((*it)[6])});
    return out;
}

// Many clients that ask for replies and never read them, each running its 4 tasks at once as
// soon as it says hello: together with the replies the pool is making they hold no more than
// the service budget (shortened here to 32 MiB); the largest of them are closed, each with a
// WARN giving its figures, and a client that reads is answered in full and at once beside
// them. Without the budget they would make the service hold about 1.2 GB; counting only what
// waits, and not the replies being made, about 4 MB a client. Once they are gone, the memory
// comes back.
TEST_F(PeerBudgetTest, NonReadingClientsStayWithinTheServiceBudget) {
    start_with({{IOL_BUDGET_ENV, "32"}, {"ASAN_OPTIONS", small_quarantine()}});
    store_names();
    auto reader = client("reader");
    names_answered_in(*reader, 1);
    const uint64_t before_kib = service_kib("VmRSS");

    constexpr int kDeaf = 60;
    std::vector<std::unique_ptr<PeerClient>> deaf;
    for (int i = 0; i < kDeaf; i++)
        deaf.push_back(deaf_client("deaf " + std::to_string(i), 24));
    ASSERT_TRUE(logged(kNotReading, 20 * kTsanFactor));
    double slowest = 0;
    for (uint64_t rid = 2; rid <= 11; rid++)
        slowest = std::max(slowest, names_answered_in(*reader, rid));
    EXPECT_LT(slowest, kServedWithin);
    // The budget, and the pool's and the allocator's slack.
    EXPECT_LT((service_kib("VmHWM") - before_kib) >> 10, (32u + 96u) * kTsanFactor);

    const std::vector<BudgetClose> closes = budget_closes(log());
    ASSERT_FALSE(closes.empty());
    for (const BudgetClose &c : closes) {
        EXPECT_GT(c.held, 1u << 20);       // a peer that holds much
        EXPECT_LT(c.moved, 64u << 10);     // and takes almost none of it
        EXPECT_EQ(c.budget, 32u << 20);    // while the service is over, or near it
        if (c.over)
            EXPECT_GT(c.service, c.budget);
        else
            EXPECT_GT(c.service + (16u << 20), c.budget / 2);
    }
    // Those closed see their connection end at once (reset: their unsent bytes are dropped);
    // the reader's stays.
    // More may be closed meanwhile, each after its line.
    size_t ended = 0;
    for (auto &d : deaf) {
        while (d->next(200).has_value()) {
        }
        ended += d->closed_by_server(200) ? 1 : 0;
    }
    EXPECT_GE(ended, closes.size());
    EXPECT_LE(ended, budget_closes(log()).size());
    names_answered_in(*reader, 100);

    // Once the flood has gone, the service gives the memory back: within 64 MiB of its size
    // before, 10 seconds later. The address sanitizer's allocator keeps what it took.
    deaf.clear();
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(eventually([&] { return service_kib("VmRSS") < before_kib + (64u << 10); },
                           10 * kTsanFactor))
        << service_kib("VmRSS") << " KiB now, " << before_kib << " KiB before";
#endif
}

// A client that reads its replies, but slower than the minimum rate, counts as not reading:
// once the service is over its budget (shortened to 2 MiB) it is closed with the WARN, its
// figures showing the bytes it did take.
TEST_F(PeerBudgetTest, TricklingReaderCountsAsNotReading) {
    start_with({{IOL_BUDGET_ENV, "2"}});
    store_names();
    auto slow = deaf_client("trickles", 8);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> taken{0};
    // About 20 KB a second, far below the 64 KiB a second a reader must keep up.
    std::thread trickle([&] {
        char buf[2048];
        while (!stop) {
            pollfd pfd{slow->fd(), POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0) {
                const ssize_t n = recv(slow->fd(), buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                taken += static_cast<uint64_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the reader's pace
        }
    });
    const bool closed = logged(kNotReading, 30 * kTsanFactor);
    stop = true;
    trickle.join();
    ASSERT_TRUE(closed);
    const std::vector<BudgetClose> closes = budget_closes(log());
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_GT(closes[0].moved, 0u);
    EXPECT_LT(closes[0].moved * 1000, (64u << 10) * closes[0].seconds * 1000 + (64u << 10));
    EXPECT_GT(taken.load(), 0u);
}

// The stall time (shortened here) bounds how long a peer may keep the server holding bytes
// without progress: output it does not take at all, and a frame it sends so slowly that no
// silence reaches the stall time (one byte at a time) is closed once the frame is overdue.
TEST_F(PeerBudgetTest, PeerWithoutProgressIsClosedAfterTheStallTime) {
    start_with({{IOL_STALL_ENV, "300"}});
    store_names();

    auto deaf = deaf_client("does not read", 8);
    EXPECT_TRUE(logged(" bytes of output for 0.3 seconds: closed.\n", 20 * kTsanFactor));
    EXPECT_TRUE(deaf->closed_by_server(5000 * kTsanFactor));

    PeerClient trickler(port);
    ASSERT_TRUE(trickler.send({ui_hello("trickles a frame")}));
    ASSERT_EQ(trickler.next(), kDatabaseAnswer);
    const Bytes header = Bytes("KR\x30\x06", 4) + be(16u << 20, 4) + be(0, 4);
    ASSERT_TRUE(trickler.send_raw(header));
    const auto until = Clock::now() + std::chrono::seconds(20 * kTsanFactor);
    bool closed = false;
    size_t sent = 0;
    while (!closed && Clock::now() < until) {
        // A byte every 50 ms: the peer is never silent for the stall time.
        closed = !trickler.send_raw("x") || trickler.closed_by_server(50);
        sent += closed ? 0 : 1;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(logged(" bytes a second: closed.\n"));
    EXPECT_EQ(log().find("sent no byte of its frame"), std::string::npos);
    EXPECT_GT(sent, 3u);
}

// The caps on connections (shortened here): those waiting for their hello are refused at
// accept past theirs, and a client past the loop's cap at its hello, each with its line; a
// client that takes the place of its own earlier connection is let in.
TEST_F(PeerBudgetTest, ConnectionCapsRefuseWithTheirLines) {
    start_with({{SERVER_WAITING_ENV, "3"}, {IOL_CLIENTS_ENV, "2"}});
    std::vector<std::unique_ptr<PeerClient>> silent;
    for (int i = 0; i < 3; i++)
        silent.push_back(std::make_unique<PeerClient>(port));
    ASSERT_TRUE(logged("New connection attempt", 5));
    ASSERT_TRUE(eventually([&] { return count_of(log(), "New connection attempt") >= 3; }));
    PeerClient refused(port);
    EXPECT_TRUE(refused.closed_by_server(5000 * kTsanFactor));
    EXPECT_TRUE(logged(" refused: 3 connections are waiting for their hello, as many as may "
                       "(3).\n"));
    // The server sees the silent ones go as it reads their ends: until then a new connection
    // may still be refused, so the first client tries until it is let in.
    silent.clear();
    std::unique_ptr<PeerClient> first;
    ASSERT_TRUE(eventually([&] {
        first = std::make_unique<PeerClient>(port);
        return first->send({ui_hello("first")}) && first->next() == kDatabaseAnswer;
    }, 10 * kTsanFactor));
    auto second = client("second");
    PeerClient third(port);
    ASSERT_TRUE(third.send({ui_hello("third")}));
    EXPECT_TRUE(third.closed_by_server(5000 * kTsanFactor));
    EXPECT_TRUE(logged(" refused: 2 clients are connected, as many as the loop keeps (2).\n"));
    // The same client again replaces its connection; the other one is still served.
    auto again = client("second");
    EXPECT_TRUE(again->send({names_query(1)}));
    EXPECT_TRUE(again->next().has_value());
    EXPECT_TRUE(first->send({names_query(2)}));
    EXPECT_TRUE(first->next().has_value());
}
} // namespace
