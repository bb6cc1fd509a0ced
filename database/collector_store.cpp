#include "database/collector_store.h"

#include <atomic>

#include "database/store/dbs.h"
#include "database/store/kv.h"
#include "database/store/rcall.h"
#include "database/store/symbols.h"
#include "lib/clock.h"
#include "lib/log.h"

namespace {

// Monotonic time of the last line about each full symbol file; 0 before the first.
std::atomic<uint64_t> full_told_ms[4];
constexpr uint64_t FULL_LINE_MS = 60000;

// Tells, at most once a minute per type, that new names of a type are refused. The line is
// the server's own: no agent's log limiter holds it back.
void symbol_file_full(uint32_t type) {
    std::atomic<uint64_t> &told = full_told_ms[type - 1];
    const uint64_t now = monotonic_ms();
    uint64_t last = told.load();
    if ((last != 0 && now - last < FULL_LINE_MS) || !told.compare_exchange_strong(last, now))
        return;
    log_scope unlimited(nullptr);
    LOG_WARN("Symbol file %s has reached its bound of %lu bytes: new %s names are refused.",
             symbols_path(type), SYMBOL_FILE_BOUND[type - 1], symbol_type_name(type));
}

} // namespace

int collector_kv_cb(dbs_agent *agent, const kv_record *rec) {
    return dbs_kv_save(agent, rec->key, rec->time, rec->value);
}

int collector_rcall_cb(dbs_agent *agent, rcall *rc) {
    return dbs_rcall_stage(agent, rc);
}

uint32_t collector_symbol_cb(dbs *db, uint32_t type, uint16_t len, const char *name) {
    if (db == nullptr || type < SYM_THREAD || type > SYM_KEY)
        return 0;
    const uint32_t id = dbs_symbol_store_bounded(db, type, len, name, SYMBOL_FILE_BOUND[type - 1]);
    if (id != DBS_SYMBOL_FULL)
        return id;
    symbol_file_full(type);
    return SYMBOL_REFUSED;
}
