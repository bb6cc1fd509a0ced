// The SYMBOLS and KV METRICS data queries: the names behind symbol ids, found by a pattern
// over one type's symbol file or listed by (type, id) pairs, and the stored day files of one
// metric key for several agents over a time range.
#pragma once

#include <cstdint>

#include "server/msg.h"

struct dbs;
struct dbs_kv_budget;

constexpr uint64_t DBQ_SYMBOLS = 2;
constexpr uint64_t DBQ_KV_METRICS = 5;

// The first byte of a SYMBOLS request.
enum : uint8_t {
    SYMQ_BY_PATTERN = 1, // u8 type, u16 L, an extended regular expression of L bytes
    SYMQ_BY_IDS = 2,     // u16 k >= 1, k x (u8 type, u32 id)
};

// A SYMBOLS reply item: u8 type, u32 id, u16 length, the name.
constexpr uint32_t SYMQ_ITEM_HEAD = 7;
// A KV METRICS reply item: u64 agent id, u64 n, the n bytes of a day file.
constexpr uint32_t KVQ_ITEM_HEAD = 16;

// Runs a SYMBOLS request (the bytes after the request and query ids) on the store `db`:
// status 1 with one item per symbol found, 4 when the reply was cut at its size limit or
// the search at the budget of its matching (pattern_budget), with the items found before. NULL
// when the request is refused (logged, but for an unknown type or an unreadable symbol file,
// which the store logs); the dispatcher answers it with status 2.
msg *dbq_symbols_run(dbs *db, uint64_t rid, uint64_t qid, const uint8_t *args, uint32_t len);

// Look-ups of day files one KV METRICS request may make in all (an agent's "kv" directory
// and each entry of a listing count as one): at least as many as the items of the fullest
// reply, one sample each. A request that reaches it answers with what it read.
constexpr uint64_t KVQ_FILES_MAX = uint64_t{1} << 19;
static_assert(KVQ_FILES_MAX * (KVQ_ITEM_HEAD + 16) >= MSG_MAX_DATA);

// Runs a KV METRICS request on the store `db`: status 1 with one item per day file read,
// agents in request order and days ascending (none when from is later than to); 3 without
// data for a key name the store does not hold, whatever the range; 4 when the reply was cut
// at its size limit, a day file held more than one item carries or the request made
// KVQ_FILES_MAX look-ups. NULL when the request is refused or a day file cannot be read.
msg *dbq_kv_metrics_run(dbs *db, uint64_t rid, uint64_t qid, const uint8_t *args, uint32_t len);

// The same within `budget` (its look-ups counted in it), for a caller that watches them.
msg *dbq_kv_metrics_within(dbs *db, uint64_t rid, uint64_t qid, const uint8_t *args,
                           uint32_t len, dbs_kv_budget *budget);
