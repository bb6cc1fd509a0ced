// Key/value metric samples. Each agent's collector worker appends its samples, in arrival
// order, to the staging file "storage.db/data/<agent>/kv/stages/stage"; after 501 records
// the file is renamed to "unstage" and handed to the maintainer thread through the agent's
// `unstage_pending` flag. The maintainer sorts the file and appends its samples to the day
// files "storage.db/data/<agent>/kv/<day>.<key>", which the KV METRICS query reads whole.
//
// A move is exact whatever stops it, a killed process or a power loss:
// - the staging file is forced to the disk, then a journal "kv/stages/journal" naming it
//   (and the held file below) with the sizes of the day files it touches;
// - every group of samples is appended to its day file and the day files are forced to the
//   disk; the samples of a day file that cannot be written go to "kv/stages/held", which
//   the next move takes up with its own staging file (at most KV_HELD_MAX records: the rest
//   are dropped and counted), so one broken day file holds back no other sample;
// - only then are the held file replaced and the staging file removed, each step forced to
//   the disk, and the journal removed last.
// A move that finds a journal settles it first: when its staging file is gone or its held
// file has changed, the move was complete; otherwise, when the staging file is whole on the
// disk, the day files are cut back to the journal's sizes and the file is moved again; when
// a power loss has left it empty or short, the day files are kept and only the groups whose
// day files did not grow are moved again. No sample is stored twice, and none whose only copy
// is in a day file is cut.
//
// A tail of zeros, which a power loss leaves where written data never reached the disk, holds
// no samples: records of zeros in staging files are skipped, and a day file is cut back over
// a partial record, records of zeros and records whose time lies outside its day before the
// next append (and by a recovery), each told once with the file, the offset and the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/format.h"

struct dbs;
struct dbs_agent;
struct dbs_agents;

// One staged sample: host byte order.
struct kv_stage_rec {
    uint64_t agent_id;
    uint64_t time; // ms since the epoch, UTC
    uint64_t value;
    uint64_t key; // KEY symbol id
};
static_assert(sizeof(kv_stage_rec) == 32);

// One sample of a day file: big-endian.
struct kv_sample {
    uint64_t time;
    uint64_t value;
};
static_assert(sizeof(kv_sample) == 16);

// The stage is rotated at the first sample after it holds more than this many records
// appended since it was opened.
constexpr uint64_t KV_STAGE_ROTATE = 500;

// The maintainer of an open store passes over all agents at most once per this interval.
constexpr uint32_t KV_MAINTAIN_INTERVAL_MS = 1000;

// Most bytes of one day file handed out by dbs_kv_foreach_bulkday: one sample every five
// seconds of a day.
constexpr size_t KV_BULK_BYTES = 17280 * sizeof(kv_sample);

// Records a stage file may hold. The stage grows past the rotation only while the previous
// one waits for its move (a slow move, a full disk); a move holds its files in memory and
// appends each group to its day file, so the bound keeps what one move costs within reach
// (32 MiB), while a well-behaved agent sending 1,000 samples a second fills it only if its
// moves stop for more than a quarter of an hour.
constexpr uint64_t KV_STAGE_MAX = 1u << 20;

// Stages one sample of the agent with one write(2), so that a sample handed to the store
// survives a crash of the process. Runs on the agent's collector worker only. 0; 1 when the
// stage holds KV_STAGE_MAX records (the previous one still waits for its move): the sample is
// refused, for the caller to count; or -1 when the stage file cannot be opened or written:
// the sample is dropped, counted and told in the agent's loss line.
int dbs_kv_save(dbs_agent *a, uint32_t key, uint64_t time_ms, uint64_t value);

// Closes the agent's stage file, if open, when its collector goes away. The file stays on
// disk and is reopened by the next sample. -1 when the close fails (logged).
int dbs_agent_kv_close(dbs *db, dbs_agent *a);

// Day files a move forces to the disk one by one, at most; a move of more forces the volume
// of the store once.
constexpr size_t KV_SYNC_EACH_MAX = 8;

// Records the held file of an agent keeps at most for a later move: past it the records of
// day files that cannot be written are dropped and counted.
constexpr size_t KV_HELD_MAX = 65536;

// Orders staging records by agent id, key id and time, all ascending (qsort form).
int kv_stage_rec_cmp(const void *a, const void *b);

// Settles an interrupted move of agent `aid` (see above), then moves its staging file
// `name` ("stage" or "unstage", under "kv/stages") together with its held file into the day
// files and removes both. Records of other agents and records of zeros are left out. 0 when
// the files are consumed (samples of day files that failed are held, or dropped and counted;
// a missing staging file moves the held file alone), or -1 when they stay for a later move
// (logged).
int dbs_kv_move(uint64_t aid, const char *name);

// Moves every staging file left in the agent directories into the day files and removes
// it ("unstage" before "stage"). Runs at open, before any agent can send. A file that cannot
// be moved stays: an "unstage" file is left to the maintainer (its agent's flag in `agents`,
// which may be NULL, is set), a "stage" file to the agent's next rotation. 0, or -1 when
// "storage.db/data" cannot be opened or some files could not be moved (logged).
int dbs_kv_recover(dbs_agents *agents);

// One pass of the maintainer over the registry: moves and removes the pending "unstage"
// file of every agent whose flag is set, then clears the flag. A file that cannot be moved
// keeps its flag and is tried again after a pause that doubles with each failure in a row,
// from KV_RETRY_FIRST_MS up to KV_RETRY_MAX_MS, so that a store that cannot take a move (a
// full or failing disk) costs a few log lines per agent and minute, not two every second.
// 0, or -1 when some file could not be moved (logged). `now_ms` is the monotonic clock.
constexpr uint64_t KV_RETRY_FIRST_MS = 1000;
constexpr uint64_t KV_RETRY_MAX_MS = 60000;
int dbs_kv_maintain_pass(dbs_agents *agents);
int dbs_kv_maintain_pass_at(dbs_agents *agents, uint64_t now_ms);

#ifdef KRV_TEST_HOOKS
// Test-only: a move stops the process with status KV_CRASH_STATUS at the step this setting
// names: 1 once its journal is written, 2 once its day files are appended and synced, 3 once
// its held file is settled, 4 once its staging file is removed.
constexpr const char *KV_CRASH_AT_ENV = KRV_TEST_HOOK("KV_CRASH_AT");
constexpr int KV_CRASH_STATUS = 86;
#endif

struct kv_maintainer;

// Starts the maintainer thread on the registry: one pass every `interval_ms` milliseconds,
// each followed by after_pass(ctx) when it is given. NULL when the thread cannot be started
// (logged).
kv_maintainer *dbs_kv_maintainer_start(dbs_agents *agents, uint32_t interval_ms,
                                       void (*after_pass)(void *ctx) = nullptr,
                                       void *ctx = nullptr);

// Stops the maintainer thread, waits for it and frees it.
void dbs_kv_maintainer_stop(kv_maintainer *m);

// Called with the bytes of one day file: whole big-endian kv_sample records.
using dbs_kv_bulk_cb = int (*)(void *ctx, const uint8_t *data, int64_t n);

// For every day from from_ms / DAY_MS to to_ms / DAY_MS, hands the first KV_BULK_BYTES of
// the key's day file of the agent to fn (missing files are skipped). A non-zero result of
// fn ends the walk with -1. -1 as well without fn or when from_ms > to_ms; otherwise 0.
int dbs_kv_foreach_bulkday(uint64_t aid, uint64_t from_ms, uint64_t to_ms, uint32_t key, void *ctx,
                           dbs_kv_bulk_cb fn);

// Where a bulk read of day files puts each file's bytes: the sink places them and is told
// what arrived.
struct dbs_kv_day_sink {
    // Called before a day file is read, with the n bytes that will be read of it (whole
    // samples, at most KV_BULK_BYTES, known from its size): room for n bytes, or NULL to
    // leave the file unread and end the walk.
    uint8_t *(*place)(void *ctx, uint64_t n);
    // The n bytes of whole samples now at the place, and whether the file held more than
    // KV_BULK_BYTES. A non-zero result ends the walk.
    int (*done)(void *ctx, uint64_t n, bool longer);
};

// Look-ups of day files (and of an agent's "kv" directory, and entries read from its
// listing) that a bulk read may still make: each costs one; a read that would pass it stops.
struct dbs_kv_budget {
    uint64_t left;
    uint64_t tried = 0;
    bool spent = false; // a look-up was refused
};

// Reads the agent's day files of the key for every day from from_ms / DAY_MS to
// to_ms / DAY_MS into the places the sink gives (missing and empty files are skipped). An
// agent without a "kv" directory costs one look-up; a range of more than 4096 days is walked
// over the directory's listing rather than day by day. 0 after the last day, 1 when the sink
// ended the walk or the budget (NULL: none) was spent, -1 without a complete sink, when
// from_ms > to_ms, or when a day file (or the agent's "kv" directory) exists but cannot be
// read; every failure is logged.
int dbs_kv_read_days(uint64_t aid, uint64_t from_ms, uint64_t to_ms, uint32_t key, void *ctx,
                     const dbs_kv_day_sink *sink, dbs_kv_budget *budget = nullptr);

// Adds the sizes of the agent's day files to *total. 0, or -1 when its "kv" directory
// exists but cannot be read.
int dbs_stats_kv(uint64_t aid, uint64_t *total);
