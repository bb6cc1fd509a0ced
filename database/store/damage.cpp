#include "database/store/damage.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace {

// The damaged places told so far, by a hash of their file and offset (two places that share
// a hash only cost a line at DEBUG instead of WARN), oldest first in a ring.
struct damage_registry {
    std::mutex guard;
    std::unordered_set<uint64_t> told;
    uint64_t ring[STORE_DAMAGE_PLACES] = {};
    uint32_t next = 0;
};

// The one registry of the process.
damage_registry &registry() {
    static damage_registry r;
    return r;
}

uint64_t place_key(const char *path, uint64_t offset) {
    const uint64_t h = std::hash<std::string_view>{}(path);
    // Offsets of one file differ in their low bits: spread them over the whole key.
    return h ^ (offset * 0x9E3779B97F4A7C15ull);
}

} // namespace

bool store_damage_first(const char *path, uint64_t offset) {
    if (path == nullptr || log_level.load(std::memory_order_relaxed) < 1)
        return false;
    const uint64_t key = place_key(path, offset);
    damage_registry &r = registry();
    std::lock_guard<std::mutex> lock(r.guard);
    if (!r.told.insert(key).second)
        return false;
    if (r.told.size() > STORE_DAMAGE_PLACES)
        r.told.erase(r.ring[r.next]);
    r.ring[r.next] = key;
    r.next = (r.next + 1) % STORE_DAMAGE_PLACES;
    return true;
}
