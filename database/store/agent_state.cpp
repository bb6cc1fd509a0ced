/*
 * Sets up each agent's write state and rate-limits the log lines about its lost root calls and
 * samples: dbs_agent_lost adds to the counts and records the last failure, and
 * dbs_agent_tell_losses logs them in one line, at most once per LOSS_LINE_MS unless forced.
 */
#include "database/store/agent_state.h"

#include <cstdio>
#include <cstring>

#include "lib/clock.h"
#include "lib/log.h"

namespace {

// At most one loss line per agent per this period.
constexpr uint64_t LOSS_LINE_MS = 1000;

void losses_tell(dbs_agent *a, uint64_t now) {
    dbs_losses *l = &a->losses;
    if (l->err != 0)
        LOG_ERROR("Agent [%016lX]: %lu root calls and %lu samples lost (%s: %s).", a->id, l->rcalls,
                  l->samples, l->why, strerror(l->err));
    else
        LOG_ERROR("Agent [%016lX]: %lu root calls and %lu samples lost (%s).", a->id, l->rcalls,
                  l->samples, l->why);
    // Zeroing the counts makes the next line report only new losses; why and err stay.
    l->rcalls = 0;
    l->samples = 0;
    l->last_told_ms = now;
}

} // namespace

void dbs_agent_init(dbs_agent *a, uint64_t aid) {
    a->id = aid;
    a->mc = {};
    a->kv.stage_fd = -1;
    a->kv.stage_size = 0;
    a->kv.staged = 0;
    a->kv.unstage_pending.store(0);
    a->kv.move_failures = 0;
    a->kv.move_retry_ms = 0;
    a->losses = {};
}

void dbs_agent_lost(dbs_agent *a, uint64_t rcalls, uint64_t samples, const char *why,
                    const char *path, int err) {
    dbs_losses *l = &a->losses;
    l->rcalls += rcalls;
    l->samples += samples;
    // snprintf cuts a long reason to the size of why, and each call replaces the last reason.
    if (path != nullptr)
        snprintf(l->why, sizeof l->why, "%s %s", why, path);
    else
        snprintf(l->why, sizeof l->why, "%s", why);
    l->err = err;
    dbs_agent_tell_losses(a, false);
}

void dbs_agent_tell_losses(dbs_agent *a, bool now) {
    const dbs_losses *l = &a->losses;
    if (l->rcalls == 0 && l->samples == 0)
        return;
    const uint64_t t = monotonic_ms();
    // last_told_ms 0 means no line yet, so the first loss is logged at once; after a line at 5000
    // ms, losses wait for a call at 6000 ms or later.
    if (now || l->last_told_ms == 0 || t - l->last_told_ms >= LOSS_LINE_MS)
        losses_tell(a, t);
}
