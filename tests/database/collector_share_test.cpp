// Every agent gets its share of the collector and no more: neighbours that hold what they can,
// heavy legal agents, a reconnect in the middle of a root call, sample times and new names,
// each a case of one table run through a collector with one worker.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "database/collector_support.h"
#include "database/store/kv.h"

namespace {

constexpr uint64_t kT = utc_time(10, 0);
constexpr uint64_t kClock = utc_time(11, 0);

uint64_t key(uint64_t tag, uint64_t time = kT) {
    return tag << 44 | time;
}

// A call of class `cls` and method 6 in root call `tag`; its root, on thread `thread`.
Call inner(uint64_t tag, uint32_t cls = 5, const std::string &params = "") {
    return Call{
        params.empty() ? uint16_t{0} : CALL_F_PARAMS, key(tag), cls, 6, 1, 1, kT, 0, 1, params};
}
Call root(uint64_t tag, uint32_t cls = 5, uint32_t thread = 1) {
    return Call{CALL_F_ROOT, key(tag), cls, 6, 0, 0, kT, 0, 9, be(thread, 4)};
}

// Class 5, method 6, thread 1.
std::string symbols() {
    return AgentData()
        .sym(AREC_SYM_CLASS, 5, "C")
        .sym(AREC_SYM_METHOD, 6, "m")
        .sym(AREC_SYM_THREAD, 1, "t")
        .message();
}

// Root calls `first` .. `first + n - 1`, each of one call and its root.
std::string whole_roots(uint64_t first, uint64_t n) {
    AgentData d;
    for (uint64_t r = first; r < first + n; r++)
        d.call(inner(r)).call(root(r));
    return d.message();
}

// One thing that happens in a case: an agent's payload, or its disconnect (no payload).
struct Step {
    size_t agent;
    std::string payload;
};

constexpr int64_t SOME = -1;

// What an agent stored and what its drop lines counted; reasons not listed count 0.
struct Expect {
    size_t agent;
    uint64_t roots;
    uint64_t calls; // besides the roots
    uint64_t samples;
    std::vector<std::pair<drop_reason, int64_t>> drops;
};

struct ShareCase {
    const char *name;
    size_t agents;
    void (*tune)(collector_budget *b); // NULL: the default budgets and caps
    std::vector<Step> (*steps)();
    std::vector<Expect> expect;
};

// ---- the cases' steps ----

// Six agents open root calls with parameter entries that never complete and stay; a seventh
// sends whole root calls, then more once the six have gone.
std::vector<Step> hostile_neighbours() {
    std::vector<Step> steps;
    for (size_t a = 0; a < 6; a++) {
        steps.push_back({a, symbols()});
        for (uint64_t n = 0; n < 20000; n += 10000) {
            AgentData d;
            for (uint64_t r = n + 1; r <= n + 10000; r++)
                d.call(inner(r, 5, "abc"));
            steps.push_back({a, d.message()});
        }
    }
    steps.push_back({6, symbols()});
    steps.push_back({6, whole_roots(1, 200)});
    for (size_t a = 0; a < 6; a++)
        steps.push_back({a, ""});
    steps.push_back({6, whole_roots(1001, 200)});
    return steps;
}

// A worker that serves 1,100 agents besides these three, all holding nothing (one peer may
// take as many identities), which takes the even share below what an agent's state alone
// holds. Two agents fill the worker with root calls that never complete; a last agent then has
// 14 root calls of 40 calls in progress at once, within the floor of the share.
void crowd_budgets(collector_budget *b) {
    b->limit = 32u << 20;
    b->agent_limit = 24u << 20;
    b->agents += 1100;
}
std::vector<Step> idle_crowd() {
    std::vector<Step> steps;
    for (size_t a = 0; a < 2; a++) {
        steps.push_back({a, symbols()});
        for (uint64_t n = 0; n < 100000; n += 25000) {
            AgentData d;
            for (uint64_t r = n + 1; r <= n + 25000; r++)
                d.call(inner(r, 5, std::string(200, 'p')));
            steps.push_back({a, d.message()});
        }
    }
    AgentData calls, roots;
    for (uint64_t r = 1; r <= 14; r++) {
        for (int i = 0; i < 40; i++)
            calls.call(inner(r));
        roots.call(root(r));
    }
    steps.push_back({2, symbols()});
    steps.push_back({2, calls.message()});
    steps.push_back({2, roots.message()});
    return steps;
}

// 10,000 threads with a root call of 100 calls each in progress: the calls interleaved, then
// the roots.
std::vector<Step> many_threads() {
    AgentData names;
    for (uint32_t t = 1; t <= 10000; t++)
        names.sym(AREC_SYM_THREAD, t, "worker-" + std::to_string(t));
    std::vector<Step> steps{{0, symbols()}, {0, names.message()}};
    for (uint32_t i = 0; i < 100; i++) {
        AgentData d;
        for (uint64_t r = 1; r <= 10000; r++)
            d.call(inner(r));
        steps.push_back({0, d.message()});
    }
    AgentData roots;
    for (uint64_t r = 1; r <= 10000; r++)
        roots.call(root(r, 5, static_cast<uint32_t>(r)));
    steps.push_back({0, roots.message()});
    return steps;
}

// 20 root calls of 40,000 calls each, interleaved, then their roots.
std::vector<Step> huge_roots() {
    std::vector<Step> steps{{0, symbols()}};
    for (uint32_t i = 0; i < 40000; i += 1000) {
        AgentData d;
        for (uint32_t j = 0; j < 1000; j++)
            for (uint64_t r = 1; r <= 20; r++)
                d.call(inner(r));
        steps.push_back({0, d.message()});
    }
    AgentData roots;
    for (uint64_t r = 1; r <= 20; r++)
        roots.call(root(r));
    steps.push_back({0, roots.message()});
    return steps;
}

// A root call of which 10 calls came before the connection ended and 5, with the root,
// after it; a whole root call on either side.
std::vector<Step> reconnect() {
    AgentData before;
    before.call(inner(1)).call(root(1));
    for (int i = 0; i < 10; i++)
        before.call(inner(2));
    AgentData after;
    for (int i = 0; i < 5; i++)
        after.call(inner(2));
    after.call(root(2)).call(inner(3)).call(root(3));
    return {{0, symbols()}, {0, before.message()}, {0, ""}, {0, symbols()}, {0, after.message()}};
}

// Samples at the bounds of the server's clock and one past each.
std::vector<Step> sample_times() {
    return {{0, AgentData()
                    .sym(AREC_SYM_KEY, 1, "heap")
                    .kv(1, kClock, 1)
                    .kv(1, kClock + ROOT_TIME_SLACK_MS, 2)
                    .kv(1, kClock + ROOT_TIME_SLACK_MS + 1, 3)
                    .kv(1, kClock - KV_SAMPLE_MAX_AGE_MS, 4)
                    .kv(1, kClock - KV_SAMPLE_MAX_AGE_MS - 1, 5)
                    .message()}};
}

// Caps of 3 new names a connection and 5 a day: the first connection names five new classes
// and one the store holds; the second names three more new ones and three it gave before.
// Root calls of each class follow.
void small_name_caps(collector_budget *b) {
    b->new_names = 3;
    b->new_names_day = 5;
}
std::vector<Step> name_caps() {
    AgentData first = AgentData().sym(AREC_SYM_METHOD, 6, "m").sym(AREC_SYM_THREAD, 1, "t");
    for (uint32_t c = 1; c <= 5; c++)
        first.sym(AREC_SYM_CLASS, c, "New" + std::to_string(c));
    first.sym(AREC_SYM_CLASS, 6, "Known");
    first.call(root(1, 1)).call(root(2, 4)).call(root(3, 6));
    AgentData second = AgentData().sym(AREC_SYM_METHOD, 6, "m").sym(AREC_SYM_THREAD, 1, "t");
    for (uint32_t c = 1; c <= 3; c++)
        second.sym(AREC_SYM_CLASS, c, "New" + std::to_string(c));
    for (uint32_t c = 7; c <= 9; c++)
        second.sym(AREC_SYM_CLASS, c, "More" + std::to_string(c));
    second.call(root(4, 1)).call(root(5, 7)).call(root(6, 9));
    return {{0, first.message()}, {0, ""}, {0, second.message()}};
}

// A store whose class file may grow by 32 bytes: one 16-byte record more fits, then another,
// and no third.
uint64_t g_class_file_bound;
uint32_t bounded_symbol_save(dbs *db, uint32_t type, uint16_t len, const char *name) {
    const uint64_t bound = type == SYM_CLASS ? g_class_file_bound : UINT64_MAX;
    const uint32_t id = dbs_symbol_store_bounded(db, type, len, name, bound);
    return id == DBS_SYMBOL_FULL ? SYMBOL_REFUSED : id;
}
std::vector<Step> full_symbol_file() {
    AgentData d = AgentData().sym(AREC_SYM_METHOD, 6, "m").sym(AREC_SYM_THREAD, 1, "t");
    d.sym(AREC_SYM_CLASS, 1, "Known").sym(AREC_SYM_CLASS, 2, "P2");
    d.sym(AREC_SYM_CLASS, 3, "P3").sym(AREC_SYM_CLASS, 4, "P4");
    d.call(root(1, 1)).call(root(2, 2)).call(root(3, 4));
    return {{0, d.message()}};
}

// The small budgets of the neighbours' case: 4 MiB for the worker, 2 MiB for each agent.
void small_budgets(collector_budget *b) {
    b->limit = 4u << 20;
    b->agent_limit = 2u << 20;
}

// ---- reading the results ----

// The counts of an agent's drop summaries, summed over its lines.
std::array<uint64_t, DROP_REASONS> dropped(const std::string &lines, uint64_t aid) {
    static const char *const words[DROP_REASONS] = {
        "budget",       "too late",       "ahead",         "partial root",
        "refused name", "refused sample", "open too long", "invalid"};
    char head[48];
    snprintf(head, sizeof head, "Agent [%016lX", static_cast<unsigned long>(aid));
    std::array<uint64_t, DROP_REASONS> n{};
    for (size_t at = lines.find(head); at != std::string::npos; at = lines.find(head, at + 1)) {
        const std::string line = lines.substr(at, lines.find('\n', at) - at);
        if (line.find(kDropLine) == std::string::npos)
            continue;
        for (uint32_t r = 0; r < DROP_REASONS; r++) {
            const size_t end =
                line.find(std::string(" ") + words[r] + (r + 1 < DROP_REASONS ? "," : " ("));
            const size_t start = line.rfind(' ', end - 1);
            n[r] += std::stoull(line.substr(start + 1, end - start - 1));
        }
    }
    return n;
}

uint64_t staged_samples(uint64_t aid) {
    return read_file(agent_dir(aid) + "/kv/stages/stage").size() / sizeof(kv_stage_rec);
}

class CollectorShareTest : public CollectorTest {};

TEST_F(CollectorShareTest, EveryAgentGetsItsShareAndNoPartOfARootCallIsStoredAsWhole) {
    const ShareCase cases[] = {
        {"hostile neighbours",
         7,
         small_budgets,
         hostile_neighbours,
         {{0, 0, 0, 0, {{DROP_BUDGET, SOME}, {DROP_PARTIAL_ROOT, SOME}}},
          {1, 0, 0, 0, {{DROP_BUDGET, SOME}, {DROP_PARTIAL_ROOT, SOME}}},
          {5, 0, 0, 0, {{DROP_BUDGET, SOME}, {DROP_PARTIAL_ROOT, SOME}}},
          {6, 400, 400, 0, {}}}},
        {"a crowd of idle identities beside two full agents",
         3,
         crowd_budgets,
         idle_crowd,
         {{0, 0, 0, 0, {{DROP_BUDGET, SOME}, {DROP_PARTIAL_ROOT, SOME}}},
          {1, 0, 0, 0, {{DROP_BUDGET, SOME}, {DROP_PARTIAL_ROOT, SOME}}},
          {2, 14, 560, 0, {}}}},
        {"10,000 threads with a root call of 100 calls each",
         1,
         nullptr,
         many_threads,
         {{0, 10000, 1000000, 0, {}}}},
        {"20 root calls of 40,000 calls each", 1, nullptr, huge_roots, {{0, 20, 800000, 0, {}}}},
        {"a reconnect in the middle of a root call",
         1,
         nullptr,
         reconnect,
         {{0, 2, 2, 0, {{DROP_PARTIAL_ROOT, 1}}}}},
        {"samples ahead and behind",
         1,
         nullptr,
         sample_times,
         {{0, 0, 0, 3, {{DROP_REFUSED_SAMPLE, 2}}}}},
        {"new names past the caps of a connection and a day",
         1,
         small_name_caps,
         name_caps,
         {{0, 4, 0, 0, {{DROP_REFUSED_NAME, 3}, {DROP_INVALID, 2}}}}},
        {"new names past the bound of the store's symbol file",
         1,
         nullptr,
         full_symbol_file,
         {{0, 2, 0, 0, {{DROP_REFUSED_NAME, 1}, {DROP_INVALID, 1}}}}},
    };
    // The store holds "Known" before any case.
    ASSERT_NE(collector_symbol_cb(db_, SYM_CLASS, 5, "Known"), 0u);
    g_collector_clock.store(kClock);
    for (const ShareCase &sc : cases) {
        SCOPED_TRACE(sc.name);
        log_.clear();
        std::vector<uint64_t> aids;
        for (size_t a = 0; a < sc.agents; a++)
            aids.push_back(add_agent(std::string(sc.name) + " " + std::to_string(a)));
        collector_callbacks cb = store_callbacks(db_);
        if (sc.steps == full_symbol_file) {
            cb.symbol_save = bounded_symbol_save;
            g_class_file_bound = dbs_smap(db_, SYM_CLASS)->offset + 32;
        }
        start(1, cb);
        collector_budget *b = &col_->workers[0].budget;
        if (sc.tune != nullptr)
            sc.tune(b);
        for (const Step &s : sc.steps()) {
            if (s.payload.empty())
                collector_notify_disconnect(col_, aids[s.agent]);
            else
                send(aids[s.agent], s.payload);
        }
        drain();
        // What the agents hold stays within their budgets and their worker's.
        EXPECT_LE(b->used, b->limit + b->limit / 8);
        for (uint64_t aid : aids) {
            const agent_collector *ac = state(aid);
            if (ac != nullptr) {
                EXPECT_LE(ac->mem_used, b->agent_limit);
            }
        }
        collector_close_agents(col_);
        const std::string lines = log_.lines();
        for (const Expect &e : sc.expect) {
            SCOPED_TRACE("agent " + std::to_string(e.agent));
            const uint64_t aid = aids[e.agent];
            const std::vector<seen_rcall> seen = stored(aid);
            uint64_t calls = 0;
            for (const seen_rcall &s : seen)
                calls += s.calls.size();
            EXPECT_EQ(seen.size(), e.roots);
            EXPECT_EQ(calls, e.calls);
            EXPECT_EQ(staged_samples(aid), e.samples);
            std::array<int64_t, DROP_REASONS> want{};
            for (auto [reason, n] : e.drops)
                want[reason] = n;
            const std::array<uint64_t, DROP_REASONS> got = dropped(lines, aid);
            for (uint32_t r = 0; r < DROP_REASONS; r++) {
                if (want[r] == SOME)
                    EXPECT_GT(got[r], 0u) << "reason " << r;
                else
                    EXPECT_EQ(got[r], static_cast<uint64_t>(want[r])) << "reason " << r;
            }
        }
        collector_free(col_);
        col_ = nullptr;
    }
}

} // namespace

namespace {

// Root calls of an agent above its share are dropped oldest window first: those of a later
// window, and the root calls of the agent within its share, are all stored. Every root call
// stored is whole.
TEST_F(CollectorShareTest, AgentsAboveTheirShareLoseTheirOldestRootCallsFirst) {
    g_collector_clock.store(kClock);
    const uint64_t heavy = add_agent("heavy"), light = add_agent("light");
    const uint64_t later = kT + 30 * 60000;
    start();
    collector_budget *b = &col_->workers[0].budget;
    b->limit = 700u << 10;
    b->agent_limit = 1u << 20;
    // The heavy agent: 1,000 root calls in progress at 10:00 and 100 at 10:30, two calls each.
    AgentData open_heavy;
    for (uint64_t r = 1; r <= 1100; r++) {
        const uint64_t time = r <= 1000 ? kT : later;
        for (int i = 0; i < 2; i++)
            open_heavy.call(Call{CALL_F_PARAMS, key(r, time), 5, 6, 1, 1, time, 0, 1, "abc"});
    }
    send(heavy, symbols());
    send(heavy, open_heavy.message());
    // The light agent opens 600 root calls, which takes its worker past its budget (but not
    // the agent past its share), then completes them.
    AgentData open_light, close_light;
    for (uint64_t r = 1; r <= 600; r++) {
        open_light.call(inner(r, 5, "abc"));
        close_light.call(root(r));
    }
    send(light, symbols());
    send(light, open_light.message());
    send(light, close_light.message());
    AgentData close_heavy;
    for (uint64_t r = 1; r <= 1100; r++)
        close_heavy.call(
            Call{CALL_F_ROOT, r <= 1000 ? key(r) : key(r, later), 5, 6, 0, 0, kT, 0, 9, be(1, 4)});
    send(heavy, close_heavy.message());
    drain();

    EXPECT_EQ(stored(light).size(), 600u);
    const std::vector<seen_rcall> seen = stored(heavy);
    uint64_t early = 0, late = 0;
    for (const seen_rcall &s : seen) {
        EXPECT_EQ(s.calls.size(), 2u) << "whole";
        (s.calls[0].TSTAMP >= later ? late : early)++;
    }
    EXPECT_EQ(late, 100u);
    EXPECT_LT(early, 1000u);
    EXPECT_GT(early, 0u) << "only as many as made room";
    EXPECT_EQ(state(heavy)->drops.total[DROP_BUDGET], 1000 - early);
    EXPECT_EQ(state(light)->drops.total[DROP_BUDGET], 0u);
}

} // namespace
