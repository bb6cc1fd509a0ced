// The collector: worker threads that turn what agents send into stored data.
//
// Every agent is served by one worker, chosen by agent id modulo the number of workers, so
// one agent's data is handled in arrival order on one thread. The agents' IO loop queues
// each frame payload (and a notice when the agent goes away) to that worker's named queue
// "CQ-<n>". A worker keeps one slot per agent it serves, holding the agent's collector state
// (agent_collector.h), walks the messages of each payload and hands their records to that
// state, which stores through the three operations of `collector_callbacks`. The root calls
// a payload completes reach their files together once the payload has been walked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <queue>
#include <unordered_map>
#include <vector>

#include "lib/bbuf.h"
#include "lib/format.h"
#include "lib/log.h"
#include "lib/queue.h"

struct agent_collector;
struct collector;
struct dbs;
struct dbs_agent;
struct rcall;

// Agent data record types (the first byte of each record of a type-4 message).
enum : uint8_t {
    AREC_SYM_KEY = 2,    // u32 local id, u16 length, name
    AREC_SYM_CLASS = 3,  // the same for a class name
    AREC_SYM_METHOD = 4, // the same for a method name
    AREC_SYM_THREAD = 5, // the same for a thread name
    AREC_KV = 6,         // u32 local key id, u64 time ms, u64 value
    AREC_CALL = 7,       // u16 length, call body
};

// One key/value sample: the key id is the agent's own while parsed, the store's when saved.
struct __attribute__((packed)) kv_record {
    uint32_t key;
    uint64_t time; // ms since the epoch
    uint64_t value;
};
static_assert(sizeof(kv_record) == 20);

// The store the collector writes into and its storage operations. The operations run on the
// worker thread of the agent concerned. kv_save gives 1 when the store refuses the sample for
// a bound (the collector counts it), its failures and those of rcall_save are the store's to
// tell; symbol_save gives the store's id of the name, 0 on failure, or SYMBOL_REFUSED when
// the store refuses a new name (its symbol file is at its bound). clock_ms is the server's
// clock in ms since the epoch (NULL: the wall clock). The agents' write state, and whether a
// name is new, are looked up in `db` (NULL: no agent has any state, nothing of theirs is
// saved, and every name counts as new).
struct collector_callbacks {
    dbs *db;
    int (*kv_save)(dbs_agent *agent, const kv_record *rec);
    int (*rcall_save)(dbs_agent *agent, rcall *rc);
    uint32_t (*symbol_save)(dbs *db, uint32_t type, uint16_t len, const char *name);
    uint64_t (*clock_ms)() = nullptr;
};

// symbol_save's answer for a new name the store refuses. No symbol id reaches it: ids are
// file offsets divided by 16, and no symbol file grows near 64 GiB.
constexpr uint32_t SYMBOL_REFUSED = UINT32_MAX;

// Work run on an agent's worker in the order of the agent's data: fn(arg, false), or, when
// the worker has stopped before reaching it, fn(arg, true), which only releases arg.
using collector_call_fn = void (*)(void *arg, bool cancelled);

// A queued item: one frame payload of an agent, its disconnect notice (size 0, no fn), or a
// call (fn set). The payload follows the header in the same block.
struct collector_msg {
    uint64_t agent_id;
    uint64_t size;
    collector_call_fn fn;
    void *arg;
};

// What the collector may hold for agents. The root calls of a worker's agents (in progress,
// dropped and remembered, waiting to be written, and the cells holding them) count against
// the worker's budget; all an agent makes it hold (those, its state and its symbol maps)
// against the agent's own. When the worker's budget is full, an agent within its fair share
// (the worker's budget divided by the agents it serves, or the floor below when that is
// more) still gets room: the oldest root calls of the agents that hold more than it will,
// and more than the even share, are dropped to make it. An agent above its share, or at its
// own budget, has the root call that needs more dropped instead. Symbol maps take from
// the agent's own budget only, so no agent's names are refused for what others hold.
//
// The agent's budget holds the heaviest legal agents whole with room to spare: 10,000 root
// calls of 100 calls in progress at once (about 56 MB with their slots), or 20 root calls of
// 40,000 calls (about 38 MB). The worker's holds two such agents.
constexpr uint64_t COLLECTOR_AGENT_MEMORY = 96ull << 20;
constexpr uint64_t COLLECTOR_WORKER_MEMORY = 192ull << 20;
// The fair share is never less than this part of the worker's budget (768 KiB of 192 MiB).
// Agents are not authenticated: one peer could connect thousands of identities that hold
// nothing and so make the even share of every agent too small for a well-behaved one. Since
// at most this many agents can each hold the floor, an agent within it still gets room by
// taking it from the agents that hold more than it asks for (most above first), never
// taking anyone below the even share.
constexpr uint64_t COLLECTOR_SHARE_FLOOR_PARTS = 256;
// Test-only: the worker's budget in KiB; each agent's is half of it.
constexpr const char *COLLECTOR_MEMORY_ENV = KRV_TEST_HOOK("COLLECTOR_MEMORY_KB");

// New names (not in the store yet) an agent may give the store, of each symbol kind: on one
// connection, and over all its connections of one UTC day. A large monitored application
// names some 10,000 classes and methods each, a few hundred threads and metric keys.
constexpr uint32_t AGENT_NEW_NAMES_MAX = 100000;
constexpr uint32_t AGENT_NEW_NAMES_PER_DAY = 200000;

struct agent_collector;

// A worker's budgets and caps, with what its agents hold; used on the worker thread only.
struct collector_budget {
    uint64_t used;          // root-call memory of all agents of the worker
    uint64_t limit;         // of the worker
    uint64_t agent_limit;   // of each agent
    uint32_t agents;        // agents served: the divisor of the fair share
    uint32_t new_names;     // of each kind, per connection
    uint32_t new_names_day; // of each kind, per agent and UTC day
    // Frees root calls of agents above their share until `bytes` more fit in the worker's
    // budget, for `asking`, which is within its share (NULL: nothing can be freed).
    void (*make_room)(void *ctx, const agent_collector *asking, uint64_t bytes);
    void *room_ctx;
};

// A budget of its own for one agent: the agent's figure, no worker to share.
constexpr collector_budget collector_budget_alone() {
    collector_budget b{};
    b.limit = UINT64_MAX;
    b.agent_limit = COLLECTOR_AGENT_MEMORY;
    b.agents = 1;
    b.new_names = AGENT_NEW_NAMES_MAX;
    b.new_names_day = AGENT_NEW_NAMES_PER_DAY;
    return b;
}

// A worker's budget, serving no agent yet.
constexpr collector_budget collector_budget_worker() {
    collector_budget b = collector_budget_alone();
    b.limit = COLLECTOR_WORKER_MEMORY;
    b.agents = 0;
    return b;
}

// Keys of cut root calls a worker remembers over all its agents' reconnects.
constexpr uint64_t COLLECTOR_REMEMBERED_KEYS = 1u << 20;

// The bytes a worker lends to the extension builder of its agents for block compression.
constexpr uint32_t COLLECTOR_SCRATCH_SIZE = 65824;

// One agent served by a worker. Slots are made in batches, reused and freed only with the
// collector, so a pointer to one stays valid while the collector lives.
struct agent_slot {
    agent_collector *ac; // NULL when the slot is free
    pthread_mutex_t lock;
    uint64_t agent_id; // 0 when free
    // What the agent's records make the worker log goes through it; the worker's alone.
    log_limiter limiter;
};

struct agent_memo;

// A worker's slot table. Only the worker writes it; it takes `lock` to grow the table and to
// change `active`, which is all the status dump reads under that lock.
struct agent_table {
    std::vector<agent_slot *> items; // table order; 64 at start, grown by 16
    std::vector<std::unique_ptr<agent_slot[]>> batches;
    pthread_mutex_t lock;
    uint32_t active = 0; // slots holding an agent
    // The worker's own lookups, used without the lock: the slot of each agent served, and
    // the free slots, lowest index first (a new agent takes the first free slot).
    std::unordered_map<uint64_t, uint32_t> by_agent;
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> free_slots;
    agent_slot *last = nullptr; // the slot of the last payload's agent, NULL after it left
};

struct collector_worker {
    agent_table collectors;
    queue q; // of collector_msg pointers
    collector_callbacks cb;
    collector_budget budget = collector_budget_worker();
    // What the worker keeps of each agent it has served, between its connections, and how
    // many keys of cut root calls those hold.
    std::unordered_map<uint64_t, std::unique_ptr<agent_memo>> memos;
    uint64_t remembered = 0;
    // Monotonic times of the next look at the agents' drop lines and of the next sweep.
    uint64_t next_tell_ms = 0;
    uint64_t next_sweep_ms = 0;
    std::unique_ptr<uint8_t[]> scratch; // COLLECTOR_SCRATCH_SIZE bytes
    // How long one pop waits before the run flag is looked at again; tests shorten it.
    std::atomic<uint32_t> wait_ms{QUEUE_WAIT_MS};
    pthread_t thread{};
    bool started = false;
    collector *owner = nullptr;
    // Back-pressure: payload bytes queued and not yet handled, and the agents held because
    // the worker was over its budget when their data arrived. `held` is guarded by
    // `flow_lock`, which is also held while an agent is held or released, so that a release
    // never overtakes the hold it answers.
    std::atomic<uint64_t> queued{0};
    pthread_mutex_t flow_lock;
    std::vector<uint64_t> held;
};

// Payload bytes a worker may hold before the agents it serves are asked to wait.
constexpr uint64_t COLLECTOR_QUEUE_BUDGET = 16ull << 20;
// Test-only: a smaller budget in KiB, so that a test's agent is made to wait after a frame
// or two whatever the machine's load.
constexpr const char *COLLECTOR_BUDGET_ENV = KRV_TEST_HOOK("COLLECTOR_BUDGET_KB");

// Called on a worker thread, under the worker's flow lock, for each agent held by
// collector_hold once its worker has drained to half its budget.
using collector_release_cb = void (*)(void *ctx, uint64_t agent_id);

struct collector {
    uint16_t n;
    collector_worker *workers; // n of them
    std::atomic<bool> running; // the workers serve their queues while it is set
    uint64_t budget;           // COLLECTOR_QUEUE_BUDGET unless a test sets another
    collector_release_cb release;
    void *release_ctx;
};

// The per-message context of a payload walk.
struct collector_msg_ctx {
    agent_slot *slot;
    uint8_t *scratch;
};

// Starts n workers with their queues "CQ-<k>" (k counted over the whole process). NULL after
// a FATAL line when n is 0 or a thread cannot be started.
collector *collector_init(uint16_t n, const collector_callbacks *cb);

// Copies the payload and queues it for the agent's worker. 0, or -1 when the queue cannot
// take it (nothing is queued).
int collector_enqueue(collector *c, uint64_t agent_id, uint64_t size, const uint8_t *data);

// Sets what releases a held agent (see collector_hold); before any agent is held.
void collector_set_release(collector *c, collector_release_cb release, void *ctx);

// Asks, after its data was queued, whether the agent must wait for its worker: when the
// worker holds more than the budget, the agent is recorded as held, hold(arg) runs under the
// worker's flow lock (it stops the agent's data from coming in) and the result is 1; the
// release callback then runs for the agent once the worker has drained to half the budget.
// 0 when the worker is within its budget, or when no release callback is set (nothing could
// let the agent go again).
int collector_hold(collector *c, uint64_t agent_id, void (*hold)(void *arg), void *arg);

// Queues fn(arg, false) to run on the agent's worker after what is queued for the agent so
// far; a worker stopped before it runs fn(arg, true) when the collector closes its agents or
// is freed. 0, or -1 when the queue cannot take it (fn is not called).
int collector_call(collector *c, uint64_t agent_id, collector_call_fn fn, void *arg);

// Queues the agent's disconnect notice to its worker. 0, or -1 when the queue cannot take it
// (logged by the queue): the agent's state then stays until its next connection.
int collector_notify_disconnect(collector *c, uint64_t agent_id);

// Body of a worker thread: serves the queue while the collector's run flag is set and until
// collector_stop.
void collector_worker_main(collector_worker *w);

// Clears the collector's run flag: each worker ends at its next look at the flag (within one
// pop wait), leaving what is still queued.
void collector_request_stop(collector *c);

// Callback of msg_foreach for one message of an agent's payload; ctx is a collector_msg_ctx.
// 0, or -1 when the message is abandoned (the rest of the payload is then dropped).
int collector_process_message(void *ctx, uint8_t type, uint32_t len, const uint8_t *data);

// Ends the workers once everything queued before this call has been handled (a stop marker
// goes behind each queue), and waits for them.
void collector_stop(collector *c);

// After collector_stop: what was queued behind the stop is let go (calls cancelled, agent
// data dropped and counted in a WARN line), then every agent's collector state is
// destroyed, which closes (and syncs) its store files. The collector itself stays, so that
// late enqueues from threads still running are taken (and never served).
void collector_close_agents(collector *c);

// Releases a stopped collector: every agent's collector state (closing its store files),
// the messages still queued, the queues and the slots.
void collector_free(collector *c);
