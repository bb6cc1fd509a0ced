// Per-agent collector state: the agent's own symbol ids mapped to the store's, key/value
// samples passed on, and calls assembled into root calls.
//
// An agent sends the calls of a root call one by one, each carrying the root call's key
// (whose low 44 bits are the root's start time), the root itself last. Calls in progress
// wait in a slot of one of 60 five-minute time cells, a ring indexed by the UTC window
// number, covering five hours; when the root arrives, the calls get the store's symbol ids
// and the file layout and are saved as one root call. All of it runs on the agent's worker
// thread.
//
// What an agent makes the collector hold is counted (collector_budget): root calls in
// progress with their calls and extension builders, the cells holding them, the keys of
// dropped root calls and the store's buffers of completed root calls waiting to be written
// against the agent's budget and its worker's; its state and symbol map pages against its
// own budget only. A root call that would need more than the budgets give is dropped whole,
// and its key is remembered so that its later calls, up to its root, are dropped too: no
// part of a root call is ever stored as a whole one. The same holds across a reconnect: the
// keys of the root calls cut by the disconnect are handed to the agent's next state.
//
// Every drop of the agent's data is counted by reason and told in one summary line per
// agent, at once when no line was written in the last minute, else within the minute.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/collector.h"
#include "database/store/agent_state.h"
#include "database/store/rcall.h"

struct ext_buf;

// Agent-local symbol ids go up to this; larger ones are refused.
constexpr uint32_t AGENT_SYMBOL_ID_MAX = 0xFFFFFF;
// Call bodies hold 36 to 16432 bytes.
constexpr uint16_t CALL_BODY_MIN = 36;
constexpr uint16_t CALL_BODY_MAX = 16432;
// A slot holding this many calls takes no more: its root call is dropped.
constexpr uint32_t RCALL_SLOT_CALLS_MAX = MAX_RCALL_CALLS + 1;
// A slot's calls array of up to this many records is kept for its next root call; a
// larger one is released with its root call.
constexpr uint32_t RCALL_SLOT_KEEP_CALLS = 256;
// A calls array grows by an eighth of its size, by this many records at least: a large
// root call never holds more than an eighth of its calls unused.
constexpr uint32_t RCALL_SLOT_CALLS_STEP = 16;
// Calls older than the newest root time by more than this are dropped, and no root time
// may lie further ahead of the server's clock; no sample either.
constexpr uint64_t ROOT_TIME_SLACK_MS = 0xFFFFFF;
// Samples older than this by the server's clock are refused.
constexpr uint64_t KV_SAMPLE_MAX_AGE_MS = 7 * DAY_MS;
// A root call is stored under the time stamp of its root, which names its hour file and the
// day of its calls index (an index takes some 1.4 MB of disk whatever it holds). That time
// may lie no further ahead of the server's clock than a root call begun within the slack and
// lasting the longest duration a call can give; and an agent may write root calls of at
// most this many UTC days per UTC day of the server's clock. A well-behaved agent writes two
// (today's, and yesterday's root calls that end late); root calls of a day past the cap are
// dropped and counted (budget).
constexpr uint64_t ROOT_STAMP_AHEAD_MS = 2 * ROOT_TIME_SLACK_MS;
constexpr uint32_t AGENT_ROOT_DAYS_PER_DAY = 32;
constexpr uint64_t TIME_CELL_MS = 300000;
constexpr uint32_t TIME_CELLS = 60;
// The span of the ring of cells: a root call open longer than this can no longer complete
// (its cell has been taken over, or will be at its window's next call) and is freed.
constexpr uint64_t TIME_CELLS_SPAN_MS = TIME_CELLS * TIME_CELL_MS;
// Root calls one agent may have in progress at once, and keys of dropped root calls it may
// have remembered. Each costs memory, so the caps bound what an agent that never completes
// its root calls makes the collector hold; they lie far above what a monitored process has
// in flight. A call that would open one more root call is dropped; a root call dropped
// while the keys are at their cap (or its agent's budgets have no room for one more) closes
// its cell to new root calls until the cell's window changes, so that none of its later
// calls is stored as a root call of its own.
constexpr uint32_t AGENT_OPEN_ROOTS_MAX = 100000;
constexpr uint32_t AGENT_DROPPED_KEYS_MAX = 100000;
// Age buckets of the status dump: bucket b counts root calls in progress for b - 1 seconds.
constexpr uint32_t OPEN_AGE_BUCKETS = 100;
// An agent's drop summary is written at most once per this, and at least once per this
// while it has drops not told.
constexpr uint64_t DROP_LINE_MS = 60000;

// Why an agent's data was dropped: the counts of its summary line.
enum drop_reason : uint32_t {
    DROP_BUDGET,         // root calls (and symbol map pages) past the memory budgets or caps
    DROP_TOO_LATE,       // calls older than the newest root time by more than the slack
    DROP_AHEAD,          // calls whose root time lies further ahead than the slack
    DROP_PARTIAL_ROOT,   // root calls cut by a disconnect or a stop
    DROP_REFUSED_NAME,   // new names past the agent's caps or the store's
    DROP_REFUSED_SAMPLE, // samples ahead of the server's clock or older than their bound
    DROP_OPEN_TOO_LONG,  // root calls open longer than the cells' span
    DROP_INVALID,        // records that do not parse or name ids the agent never named
    DROP_REASONS
};

// The agent's drops: those not told yet and all of them, and when the last line went out.
struct drop_counts {
    uint64_t untold[DROP_REASONS];
    uint64_t total[DROP_REASONS];
    uint64_t told_ms;  // monotonic; 0 before the first line
    uint64_t since_ms; // monotonic start of what `untold` counts
    bool pending;      // untold holds something
};

// What a worker keeps of an agent between its connections.
struct agent_memo {
    uint64_t names_day;            // UTC day (server clock) of `names`
    uint32_t names[4];             // new names given that day, by symbol type
    std::vector<uint64_t> partial; // keys of the root calls the last disconnect cut
    std::vector<uint64_t> closed;  // windows with such root calls whose keys were not kept
    uint64_t partial_until_ms;     // server clock: both are forgotten after it
    uint64_t root_days_day;        // UTC day (server clock) of `root_days`
    std::vector<uint32_t> root_days; // UTC days of the root calls written that day
};

// The agent's own ids of one symbol type mapped to the store's ids (0: not mapped). Pages
// of 1024 entries are made only for ids in use, under a fixed two-level directory, so any
// id up to AGENT_SYMBOL_ID_MAX costs the same. `capacity` is the reach the map has been
// grown to (2048 at start, then up to the next multiple of 1024 above the largest id put);
// a lookup beyond it is reported as a missing symbol.
constexpr uint32_t SYMMAP_PAGE_BITS = 10;
constexpr uint32_t SYMMAP_MID_BITS = 6;
constexpr uint32_t SYMMAP_TOP = (AGENT_SYMBOL_ID_MAX + 1) >> (SYMMAP_PAGE_BITS + SYMMAP_MID_BITS);

struct agent_symbol_map {
    uint32_t **top[SYMMAP_TOP]; // each NULL or 64 page pointers, each NULL or 1024 ids
    uint32_t capacity;
    uint32_t type;       // SYM_THREAD .. SYM_KEY
    uint32_t special_id; // SYM_KEY map only: the store's id of the JVM thread-count key
};

// One root call in progress.
struct rcall_slot {
    call_record *calls; // arrival order, host order, agent-local ids
    ext_buf *ext;       // made on the first extension entry, kept across reuse
    uint64_t root_key;
    uint64_t mem;       // bytes of calls and builder counted against the budgets
    uint64_t opened_ms; // server clock when its first call came
    uint32_t thread_id; // agent-local, from the root
    uint32_t exception_calls;
    uint32_t count;    // records in calls
    uint32_t reserved; // records allocated
};

// One five-minute window. The slots in use come first: slots[0, open) hold root calls in
// progress, the rest are free; `by_key` finds a root call's slot. `dropped` holds the keys of
// root calls dropped while they were open (or cut by the last disconnect): their later calls,
// up to the root, are dropped too, so that no tail of one is ever stored as a root call of
// its own. A `closed` cell opens no new root call until its window changes.
struct time_cell {
    std::vector<rcall_slot> slots; // its size is the cell's capacity
    std::unordered_map<uint64_t, uint32_t> by_key;
    std::unordered_set<uint64_t> dropped;
    uint64_t start; // window start, ms since the epoch; 0 while never used
    uint64_t closed_by; // key of the root call whose drop (counted) closed the cell; 0: none
    uint32_t open;
    bool closed;
};

struct agent_collector {
    time_cell cells[TIME_CELLS];
    agent_symbol_map maps[4]; // SYM_THREAD, SYM_CLASS, SYM_METHOD, SYM_KEY
    dbs_agent *agent;         // the agent's store state; NULL when the store has none
    collector_callbacks cb;
    collector_budget *budget; // the worker's, or `own_budget`
    collector_budget own_budget;
    agent_memo *memo; // the worker's record of the agent, or `own_memo`
    agent_memo own_memo;
    uint64_t mem_used;  // bytes this agent holds, counted against its own budget
    uint64_t rcall_mem; // of those, what counts against the worker's budget too
    uint64_t batch_mem; // of those, the store's buffers of its root calls waiting to be written
    uint64_t agent_id;
    uint64_t completed_roots;   // roots that arrived, stored or not
    uint64_t exception_roots;   // of those, roots with an exception call
    uint64_t newest_root_time;  // ms
    uint64_t thread_count_time; // ms of the last JVM thread-count sample
    uint32_t thread_count;      // its value, low 32 bits
    uint32_t open_roots;        // root calls in progress over all cells
    uint32_t dropped_keys;      // keys in the cells' dropped sets
    uint32_t new_names[4];      // new names given on this connection, by symbol type
    bool kept;                  // free slots of its cells may keep memory for reuse
    uint64_t overflow_roots;    // root calls dropped for having too many calls
    drop_counts drops;
    // Set between agent_payload_begin and agent_payload_end: the root calls completed are
    // written together at the end, and the server's clock is the one read at the start.
    bool in_payload;
    uint64_t payload_clock_ms;
    // The slot of the last call's root call, looked at before the cell's lookup table:
    // the calls of one root call mostly come one after another.
    time_cell *last_cell;
    uint32_t last_index;
    // A root that arrives with no call before it is assembled here, without opening a slot
    // in its cell.
    rcall_slot lone;
};

// Open root calls by age, for the status dump; bucket 0 is unused.
struct open_age_table {
    struct {
        uint32_t exception_roots;
        uint32_t open_roots;
    } buckets[OPEN_AGE_BUCKETS];
};

// A new state for an agent, with its store state looked up in the callbacks' store. It counts
// what it holds against `budget` (its worker's), or against a budget of its own of
// COLLECTOR_AGENT_MEMORY when that is NULL. `memo` is what the worker kept of the agent (NULL:
// nothing): the keys of root calls its last disconnect cut are taken from it, and its new
// names of the day are counted in it.
agent_collector *agent_collector_create(const collector_callbacks *cb, uint64_t agent_id,
                                        collector_budget *budget = nullptr,
                                        agent_memo *memo = nullptr);
// Closes the agent's store files and releases the state with everything in progress. The
// root calls in progress are counted as cut and their keys, with those of the root calls
// dropped while open, left in the memo (up to `keep_keys` of them; the windows of the others,
// and those of closed cells, to be closed) for the agent's next state; the summary of the
// drops not told yet is written.
void agent_collector_destroy(agent_collector *ac, uint64_t keep_keys = AGENT_OPEN_ROOTS_MAX);

// The map of a symbol record type (AREC_SYM_*).
agent_symbol_map *agent_symbol_map_of(agent_collector *ac, uint8_t record_type);
// Maps a local id to the store's id of its name; an id keeps its first mapping. A name the
// store does not hold yet counts against the agent's caps of new names (on this connection
// and on the day) and the store's bound of its symbol file; a name it holds is always
// mapped. 0, or -1 when the id is refused, its map page does not fit the agent's budget, the
// name is past a cap or could not be saved (counted; a failed save logged). `map` is one of
// ac's maps.
int agent_symbol_map_put(agent_collector *ac, agent_symbol_map *map, uint32_t id, uint16_t len,
                         const char *name);
// The store's id of a local id, 0 when not mapped.
uint32_t agent_symbol_map_get(const agent_symbol_map *map, uint32_t id);

// Passes a sample on with the store's key id; remembers the JVM thread count. A sample
// further ahead of the server's clock than ROOT_TIME_SLACK_MS, or older than
// KV_SAMPLE_MAX_AGE_MS, is refused. 0, or -1 when the sample was dropped (counted).
int agent_kv_process(agent_collector *ac, kv_record *rec);

// Takes one call body; the caller holds the agent's slot lock. `scratch` is the worker's
// COLLECTOR_SCRATCH_SIZE bytes. 0 when the call was taken in (and, for a root, its root call
// handed to the store, written at once outside a payload); -1 when the call, or the root
// call it completes, was dropped (counted, and logged where it failed).
int agent_call_process(agent_collector *ac, uint8_t *scratch, const uint8_t *body, uint16_t len);

// Brackets the calls of one payload of the agent: the clock is read once for them all,
// and the root calls they complete are written to their files together at the end (0, or
// -1 when that write failed: counted and told as lost by the store). Outside these, each
// root call is written as it completes.
void agent_payload_begin(agent_collector *ac);
int agent_payload_end(agent_collector *ac);

// Counts n of the agent's items dropped for `reason`; the summary line goes out at once
// when none did in the last minute.
void agent_collector_drop(agent_collector *ac, drop_reason reason, uint64_t n = 1);
// Writes the summary line when drops wait to be told and the last line is a minute old
// (with `now`, whenever drops wait). Never silenced by a log limiter.
void agent_collector_tell(agent_collector *ac, bool now);

// Releases what the agent's free slots keep for reuse, and the free slots its cells have
// beyond the next step; the bytes freed. Not while a slot of the agent is in use on the stack
// (the cells' arrays may move). The caller holds the agent's slot lock.
uint64_t agent_collector_trim(agent_collector *ac);
// The worker's budget divided by the agents it serves.
uint64_t agent_collector_even_share(const collector_budget *b);
// The agent's fair share of its worker's budget: the even share, and never less than a
// COLLECTOR_SHARE_FLOOR_PARTS-th of the budget (see there).
uint64_t agent_collector_share(const collector_budget *b);
// Makes room in the worker's budget for another agent: frees what the agent's free slots
// keep, then drops its oldest root calls in progress (counted, the oldest window first),
// until `want` bytes are freed or the agent holds no more than `share`. The caller holds the
// agent's slot lock. The bytes freed.
uint64_t agent_collector_evict(agent_collector *ac, uint64_t want, uint64_t share);
// Frees (counted) the root calls in progress for longer than the cells' span by the
// server's clock at now_ms, and those whose window can no longer take a call; forgets the
// dropped keys of such windows. The caller holds the agent's slot lock.
void agent_collector_sweep(agent_collector *ac, uint64_t now_ms);
// The server's clock of the agent's state: the callbacks' clock, else the wall clock.
uint64_t agent_collector_clock(const agent_collector *ac);

// Counts the root calls in progress by age at now_ms into t (cleared by the caller).
void agent_collector_cell_stats(uint64_t now_ms, const agent_collector *ac, open_age_table *t);

// ERROR "Missing symbol <id>."; 0.
uint32_t collector_log_missing_symbol(uint32_t id);

void rcall_slot_init(rcall_slot *s);
// Empties a slot for reuse, keeping its extension builder (shrunk back to its first size)
// and a calls array of up to RCALL_SLOT_KEEP_CALLS records. Its bytes left are in s->mem.
void rcall_slot_reset(rcall_slot *s);
void rcall_slot_free(rcall_slot *s);
// Appends a record, growing the calls array by a step when full (rcall_slot_calls_step);
// *grown gets the bytes it grew by.
void rcall_slot_add_call(rcall_slot *s, const call_record *c, uint64_t *grown);
// Records a full calls array of `reserved` grows by.
uint32_t rcall_slot_calls_step(uint32_t reserved);
// Fills rc from the slot; the extension blob may lie in `scratch`.
void rcall_slot_export(rcall_slot *s, uint8_t *scratch, rcall *rc);
// Gives the cell n slots: dropped ones are released, new ones are free.
void time_cell_set_capacity(time_cell *cell, uint32_t n);
