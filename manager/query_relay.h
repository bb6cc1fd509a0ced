// The agent queries the Manager has forwarded and whose answers it still waits for. A client's
// agent query is remembered (the client's connection, its request and query ids, the agent's
// connection) before it goes to the agent; an agent's answer is relayed only when it comes
// from that agent connection for a query remembered for the client it names, and only once.
// Anything else an agent sends as an answer matches nothing and is dropped.
//
// A record lives until its answer comes, until it expires (a client stops waiting for an
// answer after a while, and an agent may leave a query unanswered), or until the client's or
// the agent's connection goes. What a client may have waiting is bounded per agent, so that an
// agent that never answers costs the client only its queries to that agent, and only until
// they expire; and in all, so that a client's records stay within a fixed memory. The table
// is shared by the pool workers and the loop threads' close callbacks under its own mutex,
// which is never held while a loop is called.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/format.h"

// Agent queries one client connection may have forwarded to one agent and not yet answered
// nor expired. A further one is answered at once with status 2.
inline constexpr uint32_t RELAY_PER_AGENT = 64;
// The same over all agents: about 40 bytes each, so at most 160 KiB per client connection.
inline constexpr uint32_t RELAY_PER_CLIENT = 4096;
// How long a forwarded query waits for its answer. Past it the record is freed; an answer
// that comes later is dropped and counted as one that matches nothing.
inline constexpr uint32_t RELAY_EXPIRY_MS = 60000;
// Test-only: another expiry in milliseconds (1 to 65535), read when the client loop is made.
inline constexpr const char *RELAY_EXPIRY_ENV = KRV_TEST_HOOK("RELAY_EXPIRY_MS");

// One connection: the peer's uid (user id or agent id) and its connection id.
struct relay_conn {
    uint64_t uid;
    uint64_t cid;
    auto operator<=>(const relay_conn &) const = default;
};

// One forwarded query: the agent connection it went to and the ids the answer must carry.
struct relay_query {
    relay_conn agent;
    uint64_t rid;
    uint64_t qid;
    bool operator==(const relay_query &) const = default;
};

// A remembered query and the monotonic time at which it expires.
struct relay_record {
    relay_query q;
    uint64_t expires_ms;
};

struct query_relay {
    std::mutex m;
    std::map<relay_conn, std::vector<relay_record>> by_client; // under m, oldest first
    uint32_t expiry_ms = RELAY_EXPIRY_MS;                      // set before the loops run
};

// What relay_add did.
enum relay_added {
    RELAY_ADDED = 0,
    RELAY_AGENT_FULL,  // the client has RELAY_PER_AGENT queries waiting for that agent
    RELAY_CLIENT_FULL, // the client has RELAY_PER_CLIENT queries waiting in all
};

// Remembers q for the client at monotonic time now_ms, after freeing the client's expired
// records.
relay_added relay_add(query_relay *r, relay_conn client, const relay_query &q, uint64_t now_ms);
// Forgets one record equal to q (a query that was not sent after all).
void relay_remove(query_relay *r, relay_conn client, const relay_query &q);
// Takes the record that an answer of q.agent with these ids for this client matches: true
// when there was one that had not expired at now_ms (it is gone now), false when the answer
// matches nothing.
bool relay_take(query_relay *r, relay_conn client, const relay_query &q, uint64_t now_ms);
// The client's or the agent's connection has gone: its records go with it.
void relay_client_gone(query_relay *r, relay_conn client);
void relay_agent_gone(query_relay *r, relay_conn agent);
// The number of records held for the client, expired ones included until they are freed.
size_t relay_waiting(query_relay *r, relay_conn client);
