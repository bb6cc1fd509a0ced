#include "manager/query_relay.h"

#include <algorithm>

namespace {

// Frees the client's records that expired at now_ms. Records are kept in the order they were
// made, so the expired ones lead (up to clocks read a moment apart on two workers).
void relay_expire(std::vector<relay_record> &v, uint64_t now_ms) {
    auto live = std::find_if(v.begin(), v.end(),
                             [now_ms](const relay_record &rec) { return rec.expires_ms > now_ms; });
    v.erase(v.begin(), live);
}

// The client's entry goes with its last record.
void relay_drop_if_empty(query_relay *r,
                         std::map<relay_conn, std::vector<relay_record>>::iterator it) {
    if (it->second.empty())
        r->by_client.erase(it);
}

// Erases the first record equal to q; true with its expiry in *expires_ms when there was one.
bool relay_erase(query_relay *r, relay_conn client, const relay_query &q, uint64_t *expires_ms) {
    auto it = r->by_client.find(client);
    if (it == r->by_client.end())
        return false;
    std::vector<relay_record> &v = it->second;
    auto at =
        std::find_if(v.begin(), v.end(), [&q](const relay_record &rec) { return rec.q == q; });
    if (at == v.end())
        return false;
    *expires_ms = at->expires_ms;
    v.erase(at);
    relay_drop_if_empty(r, it);
    return true;
}

} // namespace

relay_added relay_add(query_relay *r, relay_conn client, const relay_query &q, uint64_t now_ms) {
    std::lock_guard<std::mutex> g(r->m);
    std::vector<relay_record> &v = r->by_client[client];
    relay_expire(v, now_ms);
    const size_t same_agent =
        static_cast<size_t>(std::count_if(v.begin(), v.end(), [&q](const relay_record &rec) {
            return rec.q.agent.uid == q.agent.uid;
        }));
    relay_added rc = RELAY_ADDED;
    if (same_agent >= RELAY_PER_AGENT)
        rc = RELAY_AGENT_FULL;
    else if (v.size() >= RELAY_PER_CLIENT)
        rc = RELAY_CLIENT_FULL;
    else
        v.push_back(relay_record{q, now_ms + r->expiry_ms});
    relay_drop_if_empty(r, r->by_client.find(client));
    return rc;
}

void relay_remove(query_relay *r, relay_conn client, const relay_query &q) {
    std::lock_guard<std::mutex> g(r->m);
    uint64_t expires_ms;
    relay_erase(r, client, q, &expires_ms);
}

bool relay_take(query_relay *r, relay_conn client, const relay_query &q, uint64_t now_ms) {
    std::lock_guard<std::mutex> g(r->m);
    uint64_t expires_ms;
    return relay_erase(r, client, q, &expires_ms) && expires_ms > now_ms;
}

void relay_client_gone(query_relay *r, relay_conn client) {
    std::lock_guard<std::mutex> g(r->m);
    r->by_client.erase(client);
}

void relay_agent_gone(query_relay *r, relay_conn agent) {
    std::lock_guard<std::mutex> g(r->m);
    for (auto it = r->by_client.begin(); it != r->by_client.end();) {
        std::erase_if(it->second,
                      [agent](const relay_record &rec) { return rec.q.agent == agent; });
        it = it->second.empty() ? r->by_client.erase(it) : std::next(it);
    }
}

size_t relay_waiting(query_relay *r, relay_conn client) {
    std::lock_guard<std::mutex> g(r->m);
    auto it = r->by_client.find(client);
    return it == r->by_client.end() ? 0 : it->second.size();
}
