// IO loops: one thread per peer type owns the sockets of that type's authenticated peers. It
// reads their frames and hands the bodies to the role, writes the messages queued for them,
// and executes the commands (IOMessage) that other threads, and the role's own callbacks,
// queue to it through a mutex-guarded ring woken by an eventfd. No other thread ever reads
// or writes a peer's socket; other threads reach peers only through commands and through
// the peer-table operations below.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <vector>

#include "lib/format.h"
#include "lib/log.h"
#include "lib/mtp.h"
#include "lib/netaddr.h"
#include "lib/ring.h"
#include "server/msg.h"
#include "server/sock.h"

// Peer types; each names one loop.
enum : uint32_t {
    PT_DB_AG = 1, // agents at a Database
    PT_MG_AG = 2, // agents at the Manager
    PT_MG_DB = 3, // Databases at a Manager without the Database role
    PT_DB_UI = 4, // graphical clients at a Database
    PT_MG_UI = 5, // graphical clients at the Manager
};

// A peer's identity inside its loop, host byte order wherever it is copied.
struct __attribute__((packed)) PeerId {
    uint64_t uid; // the role's identity of the peer; never 0 for a live peer
    uint64_t cid; // connection id of the peer's sock
    uint64_t idx; // slot in the loop's table: a lookup hint
    uint32_t pt;  // peer type: which loop
};
static_assert(sizeof(PeerId) == 28);

// Command types.
enum : uint32_t {
    IOM_DROP = 1,      // drop the peer
    IOM_ACCEPT = 2,    // data: ioma; add the new peer
    IOM_AUTH = 3,      // data: auth_request; handed to on_auth
    IOM_SEND = 4,      // data: msg; queue it to the peer (see iol_send)
    IOM_BROADCAST = 5, // data: msg; queue a copy to every peer of the loop
    IOM_CALL = 6,      // data: iol_call; run it on the loop thread
    IOM_STOP = 7,      // end the loop thread
    IOM_REPLY = 8,     // data: msg; queued by iol_reply alone: as IOM_SEND, counted in the
                       // service budget while it waits
};

// A command to a loop. Once queued, its data belongs to the loop, which releases it.
struct __attribute__((packed)) IOMessage {
    void *data;
    uint32_t type;
    PeerId peer;
};
static_assert(sizeof(IOMessage) == 40);

struct loop;
struct iol_share;

// What all the peers of a service hold together (IOL_SERVICE_BUDGET): one record shared by
// every loop of the service, a Standalone server's four included. Each loop keeps it in step
// with its peers' holdings (iol_held_bytes), so its figures are exact between events and run
// ahead of what is held, never behind, while pool workers take waiting requests.
struct iol_budget {
    std::atomic<uint64_t> held{0}; // everything every peer holds
    uint64_t limit = UINT64_MAX;   // none until iol_budget_init
    uint64_t reserve = 0;          // the part kept for readers (iol_budget_admits)
    std::atomic<uint64_t> closed{0}; // peers closed to keep within the limit
    // Room set aside for the replies being made: each task on the pool of a loop that counts
    // its tasks (iol_serve_clients) takes that loop's room until it ends.
    std::atomic<uint64_t> making{0};
    // The loops (a bit per peer type) whose tasks wait for room: every loop then closes its
    // own peers that lag, since room anywhere serves them.
    std::atomic<uint32_t> short_loops{0};
    // The most held, as the loops' looks saw it, since it last fell far; and when freed memory
    // is next to be given back to the system (monotonic ms; 0: not before another fall).
    std::atomic<uint64_t> high{0};
    std::atomic<uint64_t> trim_at_ms{0};
};

// A connection accepted by the server thread that has not become a loop peer yet.
struct conn_peer {
    int32_t connfd;       // -1 for a free slot
    netaddr addr;         // the peer's address and its text
    uint64_t accepted_ms; // monotonic time of the accept, in milliseconds
};

// A slot of the server thread for a connection waiting for its hello: the connection, its
// receive state over the slot's own fixed buffer (a hello frame fits in 512 bytes), and a
// generation that tells the connections that used the slot apart.
struct conn {
    conn_peer peer;
    frame_rx rx;
    uint8_t buffer[512];
    uint32_t gen;
};

// The data of IOM_AUTH: a connection's hello body and the loop it is meant for. One heap
// block, released by the loop's on_auth.
struct auth_request {
    loop *target;
    conn_peer peer;
    uint32_t len;
    uint8_t body[]; // the hello data behind its kind (and target)
};

// The loop's part of every peer. A role peer starts with this record and adds its own fields
// behind it; the role allocates it zero-filled, the loop fills it on accept, and the role's
// on_close releases it.
//
// What a peer makes the loop hold is budgeted in bytes: its output (the messages queued for
// it, the frame being gathered or sent) and its input (a partial frame, the rest of a frame
// whose messages the role has not taken yet, the bytes of a read behind it, and its requests
// waiting for the pool). Above the loop's output soft limit its reading is paused until its
// output has drained to half of it; above the hard limit, input and output together, it is
// closed. While its reading is paused for any reason, the rest of its current frame waits
// too (iol_walk): a pause never drops a request.
struct iol_peer {
    uint64_t uid;
    uint64_t cid;
    uint64_t idx;
    uint32_t pt;
    sock s;
    ring queue;            // messages waiting to join the open frame; grows as needed
    msg *pending;          // taken from the queue, not yet accepted by the frame
    uint32_t pending_size; // msg_size of pending
    uint8_t writing;       // registered for writable events
    uint8_t paused;        // reading is paused at the role's wish
    uint8_t out_held;      // reading is paused because the peer's output is over the soft limit
    uint64_t queued_bytes; // sizes of the queued messages and the pending one, each with
                           // IOL_ITEM_COST
    uint64_t rx_seen_ms;   // monotonic time of the last read that brought bytes
    msg *last_push;        // the last message of the peer's last push while still queued or
                           // pending; NULL once it has joined the frame
    iol_share *share;      // its tasks' accounting and its log limiter; made on accept
    uint8_t tasks_held;    // reading is paused because enough of its requests wait for the pool
    uint8_t closing;       // over its budget: closed once the current read is done
    // The bytes of a read behind a frame that paused the peer's reading, kept unfed (one read
    // at most, SOCK_RECV_AREA). While any remain its socket is not read; once its reading
    // resumes they are fed first.
    uint8_t *backlog;
    uint32_t backlog_size; // bytes kept
    uint32_t backlog_at;   // bytes of them fed so far
    // The rest of a frame body whose messages wait for the role (iol_walk), a copy: walk_cb
    // takes them from walk_at on once the peer's reading is on again. Fed before the backlog.
    uint8_t *walk;
    uint32_t walk_len;
    uint32_t walk_at;
    msg_cb walk_cb;
    // What the service budget counts for the peer: all it holds.
    uint64_t charged;
    // How its output drains while some waits (drain_from_ms 0: none waits): bytes its side of
    // the connection has acknowledged since the wait began (the start moves up to keep the
    // last minute), the last count its kernel gave, and when that count last grew.
    uint64_t drain_from_ms;
    uint64_t drained;
    uint64_t acked;
    uint64_t out_moved_ms;
    // How its input comes: when its partial frame began, moved on by the time its reading was
    // off (0: no partial frame), the frames handed over so far, and when reading went off.
    uint64_t frame_from_ms;
    uint64_t frames_in;
    uint64_t read_off_ms;
    uint8_t reading;       // its socket is read: the interest last registered
    uint8_t push_in_frame; // its last push has joined the frame, which has not left yet
    uint8_t had_output;    // it has had output past its hello: whether it reads can be told
    uint8_t has_read;      // it has taken such output whole at least once
    uint64_t pushes_skipped;
    // Written by other threads under the table's lock, so kept apart from the loop's own
    // flags: a read of those may be widened to the neighbouring bytes.
    alignas(8) uint8_t want_paused; // what other threads asked for
    uint8_t want_close;             // another thread asked for the close
};

// The sending peer of a received frame, handed to on_frame; roles copy it into their tasks.
struct peer_ctx {
    loop *l;
    uint64_t uid;
    uint64_t cid;
    uint64_t idx;
    uint32_t pt;
};

// The data of IOM_ACCEPT.
struct ioma {
    msg *response;    // first message for the new peer (its hello answer), or NULL
    conn_peer client; // the accepted socket and its address
    iol_peer *peer;   // the new peer, made by on_auth
};

// The data of IOM_CALL: fn(loop, arg) runs on the loop thread.
struct iol_call {
    void *arg;
    void (*fn)(loop *l, void *arg);
};

struct iol_task;
typedef void (*msg_handler)(iol_task *t);

// A received message queued to the loop's pool; run by iol_task_run.
struct iol_task {
    peer_ctx ctx;
    msg_handler handler;
    uint32_t len;
    uint8_t data[];
};

// What one peer may have the loop's pool hold for it (iol_peer_submit): `running` tasks on
// the pool at once (queued there or running); the rest wait in the peer's line. Once
// `waiting` tasks or `waiting_bytes` bytes wait, the peer's reading, and the walk of its
// current frame, pause until half of them have started: its requests are taken as fast as
// the pool serves them, never dropped, and what they hold stays within the peer's budget.
struct iol_limits {
    uint32_t running;
    uint32_t waiting;
    uint64_t waiting_bytes;
};
// Until a role sets its own: no limit.
constexpr iol_limits IOL_NO_LIMITS{UINT32_MAX, UINT32_MAX, UINT64_MAX};

// A task of a peer, on the pool or waiting for room there.
struct iol_peer_task {
    void (*fn)(void *arg);
    void *arg;
    void (*release)(void *arg); // frees arg when fn will not run
    uint64_t bytes;             // what it holds: its bytes and IOL_ITEM_COST
    iol_share *share;
};

// What a peer shares with its tasks: their accounting and the peer's log limiter. The peer
// holds one reference and every task on the pool one more, so that a task that outlives its
// peer still finds it; the last to let go frees it. Tasks that wait hold none: the peer's
// close releases them unrun. The task fields are guarded by the loop's tasks_m.
struct iol_share {
    uint32_t running = 0;                // tasks on the pool
    std::deque<iol_peer_task *> waiting; // behind them, oldest first
    uint64_t waiting_bytes = 0;
    bool held = false;    // enough wait that the peer's reading is paused
    bool in_turn = false; // in the loop's turn: a task waits and the peer has room on the pool
    bool closed = false;  // the peer has gone
    // Output waiting for the peer, as the loop last counted it: whether its next task may start
    // while the service budget is nearly full.
    std::atomic<uint64_t> out_held{0};
    // The peer has taken all the replies it had waiting, and takes them still: a reader, whose
    // requests may use the budget's reserve (iol_note_reader).
    std::atomic<bool> reads{false};
    // The bytes of output its side of the connection has acknowledged, as the loop last saw.
    std::atomic<uint64_t> taken{0};
    std::atomic<uint32_t> refs{1};
    loop *l = nullptr;
    uint64_t uid = 0;
    log_limiter limiter; // the lines that report the peer's bad input go through it
};

// Role callbacks; all run on the loop thread.
// Owns req: accepts the connection (iol_accept_request), or refuses it by closing its socket.
typedef void (*iol_auth_cb)(auth_request *req);
// One received frame body (a run of messages), valid only during the call.
typedef void (*iol_frame_cb)(peer_ctx *ctx, const uint8_t *body, uint64_t len);
// The peer has been unlinked and its socket closed; release it. Runs with the peer table
// locked for writing: it must not call locking operations of the same loop.
typedef void (*iol_close_cb)(iol_peer *peer);
// The loop cannot go on; its thread ends right after.
typedef void (*iol_error_cb)();
// The loop thread runs and is about to wait for its first events.
typedef void (*iol_started_cb)(void *ctx);

constexpr uint32_t IOL_RING_SLOTS = 1001; // at most 1000 commands wait
constexpr uint32_t IOL_PEER_QUEUE = 100;  // message slots of a peer's queue, and its growth step
constexpr uint64_t IOL_TABLE_STEP = 32;   // the peer table grows by this many slots
// What the loop spends on one queued message or waiting request beside its bytes (allocator
// header, queue slot, task record), counted in the peer's budget: a flood of tiny items is
// held to it as surely as a few large ones.
constexpr uint64_t IOL_ITEM_COST = 48;
constexpr int IOL_MAX_EVENTS = 100;       // events taken per wait
// A peer's output (queued messages and its frame) above which its reading is paused.
constexpr uint64_t IOL_OUT_SOFT = 4ull << 20;
// Output and partial input frame together above which a peer is closed. Room for the largest
// frame a peer may send and the replies of the requests it has in flight.
constexpr uint64_t IOL_PEER_HARD = 64ull << 20;
// Messages of one peer's frames the loop hands to its role in one go (iol_walk) before it
// serves the other peers' events: one peer's large frame never holds the others back.
constexpr uint32_t IOL_WALK_TURN = 1024;
// A peer whose partial frame makes no progress for this long (while it is read) is closed.
constexpr uint32_t IOL_STALL_MS = 60000;
// Test-only: another stall time in milliseconds (1 to 65535), read from the environment by
// the server set-up. It is the time without progress for input and output alike.
constexpr const char *IOL_STALL_ENV = KRV_TEST_HOOK("FRAME_STALL_MS");

// What all the peers of a service may hold together: output waiting, partial and waiting
// input, pushes. Past it the peers that hold the most and do not keep up are closed.
constexpr uint64_t IOL_SERVICE_BUDGET = 512ull << 20;
// Test-only: another service budget in MiB (1 to 65535).
constexpr const char *IOL_BUDGET_ENV = KRV_TEST_HOOK("SERVICE_BUDGET_MB");
// The budget's last part (this fraction of it) is kept for the requests of peers with less
// than IOL_SMALL_PEER of output waiting: others start none past the rest, while those always
// may, so that a client that reads is never held up by others that do not.
constexpr uint64_t IOL_RESERVE_DIVISOR = 8;
constexpr uint64_t IOL_SMALL_PEER = 1ull << 20;
// A peer shows it reads once no output waits for it with us and less than this waits in the
// kernel: a peer that does not read leaves the kernel's buffer full.
constexpr uint64_t IOL_READER_QUEUED = 64 << 10;
// A peer keeps up while it takes its waiting output, and sends the bytes of its partial
// frame, at this rate or faster, averaged over IOL_RATE_WINDOW_MS with IOL_RATE_CREDIT_MS
// worth of allowance, and has moved within IOL_IDLE_MS.
constexpr uint64_t IOL_MIN_RATE = 64 << 10; // bytes a second
constexpr uint32_t IOL_RATE_WINDOW_MS = 60000;
constexpr uint32_t IOL_RATE_CREDIT_MS = 5000;
// The allowance of output for a peer that has never taken a reply whole.
constexpr uint32_t IOL_FIRST_CREDIT_MS = 1000;
constexpr uint32_t IOL_IDLE_MS = 10000;
// Once what the peers hold has come down this far (or by a quarter of the budget, when that
// is less) from its height, freed memory is given back to the system IOL_RETURN_PERIOD_MS
// after the last such fall.
constexpr uint64_t IOL_RETURN_STEP = 32ull << 20;
// So it is once a loop's peers have fallen by this many from their height.
constexpr uint64_t IOL_RETURN_PEERS = 32;
constexpr uint32_t IOL_RETURN_PERIOD_MS = 1000;
// The most graphical clients a client loop (at a Database, at the Manager) keeps at once;
// a further one is refused at its hello. Far above the tens a site runs.
constexpr uint64_t IOL_CLIENTS_MAX = 1024;
// Test-only: another such cap (1 to 65535), read by the roles.
constexpr const char *IOL_CLIENTS_ENV = KRV_TEST_HOOK("UI_CLIENTS");

struct iol_slot {
    uint64_t uid; // 0: free
    iol_peer *peer;
};

struct iol_peers {
    iol_slot *slots;
    pthread_rwlock_t guard;
    uint64_t size;  // slots
    uint64_t count; // peers
};

struct iol_ring {
    IOMessage items[IOL_RING_SLOTS];
    uint32_t head;
    uint32_t tail;
    uint32_t capacity;
    uint32_t count;
    pthread_mutex_t guard;
    pthread_cond_t room; // signalled when the loop takes commands out while someone waits
    uint32_t waiting;    // senders waiting in iol_send_wait; under guard
};

struct loop {
    iol_peers peers;
    mtp_pool *pool; // runs the role's request tasks; NULL for DB-AG and MG-DB
    void *ctx;      // the role's context, for its callbacks
    int32_t kq;
    int32_t evfd;
    uint32_t pt;
    iol_ring iomq;
    iol_auth_cb on_auth;
    iol_frame_cb on_frame;
    iol_close_cb on_close;
    iol_error_cb on_error;
    iol_started_cb on_started;
    void *started_ctx;
    pthread_t thread;
    const char *tag;
    uint8_t *area; // receive and compression areas, shared by every peer (SOCK_BLOCK_SIZE)
    // Set by iol_pause_reading / iol_resume_reading after they changed a peer's wish; the
    // loop then brings the registrations in line with the wishes.
    std::atomic<bool> flow_pending;
    // Peers unlinked during the current batch of events. Their on_close runs once the batch
    // is done, so a later event of the same batch still finds their memory and sees them
    // closed instead of touching a released block.
    std::vector<iol_peer *> buried;
    // Peers with a kept walk or backlog; the loop goes on with those whose reading is on at
    // the end of each batch.
    std::vector<iol_peer *> held_input;
    // A walk stopped at the end of its turn and may go on at once: the loop does not sleep.
    bool walk_ready;
    uint32_t walk_turn; // messages per turn (IOL_WALK_TURN unless changed before the start)
    // The peers' budget and the stall time (IOL_OUT_SOFT, IOL_PEER_HARD, IOL_STALL_MS unless
    // changed before the loop starts).
    uint64_t out_soft;
    uint64_t peer_hard;
    uint32_t stall_ms;
    uint64_t stall_scan_ms; // monotonic time of the last look for stalled frames
    // The peers' task limits (IOL_NO_LIMITS unless the role sets its own before the start).
    iol_limits limits;
    // Guards every share's task fields and the turn.
    std::mutex tasks_m;
    // The peers that have a task waiting and room on the pool, in the order they are served:
    // the first gets one task started, then goes to the back if it has more. So under a
    // saturated pool each waiting peer is served within as many tasks as peers wait.
    std::deque<iol_share *> turn;
    // Set when the pool refused a task: the turn is served again when a task of the loop, or
    // of another loop on the same pool, ends, and at the loop's periodic look.
    std::atomic<bool> starved;
    // The next loop on the same pool, a ring through all of them (iol_share_pool); NULL while
    // the loop has the pool to itself.
    loop *pool_next = nullptr;
    // The role's own tasks that belong to no peer yet (iol_submit_task): served in the turn
    // like a peer's, within the same limits. Never closed.
    iol_share *own = nullptr;
    // The loop thread has ended: senders waiting for room in its ring give up.
    std::atomic<bool> ended;
    // Messages dropped because the connection they were addressed to has gone.
    std::atomic<uint64_t> gone;
    // Lines each peer's limiter lets through, and its interval (LOG_LIMIT_FIRST and
    // LOG_LIMIT_INTERVAL_MS unless changed before the loop starts).
    uint32_t log_first;
    uint32_t log_interval_ms;
    // The limiter of the hellos the loop is handed (on_auth), which come before any peer: the
    // refusals of a churn of bad hellos are held back, never the loop's INFO lines.
    log_limiter auth_limiter;
    // The service budget the loop's peers count against: its own (without limit) until the
    // server set-up gives it the service's.
    iol_budget own_budget;
    iol_budget *budget;
    uint64_t budget_look_ms; // monotonic time of the last look for peers to close for it
    // Peers closed for the budget, dropped once the current batch of events is done.
    std::vector<iol_peer *> doomed;
    // Most peers the loop keeps (0: no cap); set before the start (iol_serve_clients).
    uint64_t peer_cap;
    // The most one task's reply may hold, set aside in the budget while the task runs (0: the
    // loop's tasks make small replies and are not counted); set with the cap.
    uint64_t task_room;
    // The most peers the loop had since freed memory was last to be given back.
    uint64_t peers_high;
};

// The tag of a peer type ("DB-AG", ...), or NULL outside 1 to 5.
const char *iol_tag(uint32_t pt);

// A loop of peer type pt (1 to 5) with its callbacks and the role's context they find in
// it (`ctx`), not started. NULL after a FATAL line.
loop *iol_create(uint32_t pt, mtp_pool *pool, iol_close_cb on_close, iol_auth_cb on_auth,
                 iol_frame_cb on_frame, void *ctx);
// Starts the loop thread (never joined), which calls on_started(started_ctx) once it runs;
// either callback may be NULL. 0, or -1 after a FATAL line.
int iol_start(loop *l, iol_error_cb on_error, iol_started_cb on_started, void *started_ctx);

// Queues m; any thread. 0, or -1 when the ring is full: the caller keeps m.data.
// IOM_SEND with a non-zero connection id reaches that very connection only; when it has gone
// the message is dropped, counted in `gone`. With connection id 0 the peer with the uid gets
// it (the Manager addresses agents by their id alone).
int iol_send(loop *l, IOMessage m);
// A wait for room in a loop's ring that lasts as long as the loop runs.
constexpr uint32_t IOL_WAIT_RUN = UINT32_MAX;
// As iol_send, but while the ring is full waits up to wait_ms (or IOL_WAIT_RUN) for the loop
// to make room. Never waits on the loop's own thread, which alone makes room. 0, or -1 when
// the ring is still full or the loop has ended: the caller keeps m.data.
int iol_send_wait(loop *l, IOMessage m, uint32_t wait_ms);
// Accepts the connection of an authentication request: the new peer (uid taken from it) joins
// the request's loop with its first message, `answer` (may be NULL). On the loop thread (a
// role's on_auth) that happens at once; another thread queues IOM_ACCEPT, waiting up to
// wait_ms for room in the ring (IOL_WAIT_RUN: as long as the loop runs). When the loop cannot
// take it, the peer and the answer are released and the connection is closed. The request is
// released in every case. 0 when accepted or queued, else -1.
int iol_accept_request(auth_request *req, iol_peer *peer, msg *answer,
                       uint32_t wait_ms = IOL_WAIT_RUN);
// Queues IOM_STOP.
int iol_stop(loop *l);
// Any thread: fn(arg) becomes a task of the loop itself (a hello's check, which belongs to no
// peer yet): it takes its place in the turn beside the peers' tasks and runs as soon as the
// pool takes it. A full pool never refuses it: it waits, as a peer's task does. 0, or -1 when
// the loop has no pool (the caller keeps arg). The caller bounds how many it has waiting.
int iol_submit_task(loop *l, void *arg, void (*fn)(void *));
// Pool function for an iol_task: calls its handler, then releases the task.
void iol_task_run(void *task);

// Tells l that it runs its tasks on the pool of `with` too; before either starts. A task that
// ends on that pool then serves any of them that the pool has refused, first, so that no loop
// waits for its periodic look while another keeps the pool busy.
void iol_share_pool(loop *l, loop *with);
// The limits of the loop's peers (IOL_NO_LIMITS by default); before iol_start.
void iol_set_limits(loop *l, const iol_limits &lim);
// A service budget of `limit` bytes, its reserve the limit's IOL_RESERVE_DIVISOR-th part.
void iol_budget_init(iol_budget *b, uint64_t limit);
// Makes the loop's peers count against b (shared by every loop of the service); before
// iol_start.
void iol_set_budget(loop *l, iol_budget *b);
// The loop serves graphical clients (at a Database, at the Manager); before iol_start. It keeps
// at most IOL_CLIENTS_MAX of them (or the test setting): a connection past it is refused at
// its accept (closed, with a WARN naming the figures), one that takes the place of its own
// uid's connection is not. Each of their tasks sets aside room for a whole message in the
// service budget while it runs, so that replies being made cannot take the service past it.
void iol_serve_clients(loop *l);
// Whether the loop has room for a peer with this uid (a peer with that uid would be
// replaced); any thread. *count is set to the number of peers.
bool iol_has_room(loop *l, uint64_t uid, uint64_t *count);
// Loop thread only (from on_frame, or another callback of this loop): fn(arg) becomes a task
// of the peer that ctx names, `bytes` long. At most `running` tasks of a peer are on the pool;
// the rest wait in arrival order and start as tasks end, the peers with waiting tasks served
// in turn (one task each, then the next peer). A task the pool refuses is not lost: its peer
// keeps its place in the turn, which is served again when a task of the loop ends and at the
// loop's periodic look. Once `waiting` tasks or `waiting_bytes` bytes wait, the peer's reading
// and the walk of its frame pause (iol_limits). `release` frees arg when fn will not run (its
// peer gone or closed; it may run under the peer table's lock, so it must not call into the
// loop). The task runs with the peer's log limiter in scope. 0: taken; -1: not taken (the
// peer has gone or is closing), arg already released.
int iol_peer_submit(const peer_ctx *ctx, void (*fn)(void *arg), void *arg,
                    void (*release)(void *arg), uint32_t bytes);
// Loop thread only, from on_frame: hands the messages of the frame body to cb(ctx, ...) in
// order, as msg_foreach does. While the sending peer may take no more (its requests wait for
// the pool, its output is over the soft limit, its reading is paused, or its turn of
// IOL_WALK_TURN messages is over), the rest of the body is kept, within the peer's budget,
// and handed over once it may: so a frame of any number of requests is served in full, in
// order, and nothing behind it is read meanwhile. Elsewhere it is msg_foreach.
void iol_walk(peer_ctx *ctx, const uint8_t *body, uint64_t len, msg_cb cb);
// Any thread: queues m to the connection `to` names, within that peer's output budget. On
// the loop thread it joins the peer's queue at once (iol_send_now); another thread waits for
// room in the ring as long as the loop runs, so a reply is never dropped because the ring is
// full. A peer whose output then passes its hard limit is closed (WARN). A reply for a
// connection that has gone is dropped and counted in `gone`. 0 queued, -1 not (m is freed).
int iol_reply(loop *l, const PeerId &to, msg *m);

// Calls fn(arg, address, peer) for each peer in slot order under the read lock; a non-zero
// result stops the walk.
void iol_foreach_peer(loop *l, void *arg, int (*fn)(void *arg, const netaddr *addr, iol_peer *p));
// The PeerId of the peer with that uid, or all zero when there is none.
PeerId *iol_get_peer_id(PeerId *out, loop *l, uint64_t uid);
// Calls fn(arg, peer) under the write lock when the peer named by id is connected with that
// very connection id. fn may change the role's data, never the socket or the queue.
void iol_with_peer(loop *l, void *arg, void (*fn)(void *arg, iol_peer *p), PeerId id);
// The number of peers.
uint64_t iol_peer_count(loop *l);

// What one fan-out did: peers that got the push, peers skipped because they had not taken
// their previous push yet or because it would take their output past the soft limit, and
// peers no longer connected.
struct iol_fanout_result {
    uint64_t sent;
    uint64_t skipped;
    uint64_t gone;
};

// Loop thread only (from an IOM_CALL): queues a copy of the push, the n messages parts[0, n),
// to each peer named in ids (uid and connection id must match), in order. A peer whose last
// push is still queued or pending, or whose waiting output would go past the soft limit with
// it, is skipped with a DEBUG line: a subscriber that stops reading holds at most one push,
// and a push never closes a peer. The parts stay the caller's.
iol_fanout_result iol_fan_out(loop *l, msg *const *parts, uint32_t n, const PeerId *ids,
                              size_t count);

// Loop thread only (an IOM_CALL, or a role callback): queues m to the peer `to` names at
// once, as IOM_SEND would, and tells whether it did. 0: m is in the peer's queue. -1: no such
// peer, or one being closed (or the message took it past its budget, and it is closed: at
// once, or, while its own input is being handled, right after); m is released.
int iol_send_now(loop *l, const PeerId &to, msg *m);

// Stop and restart reading from the peer named by id (uid and connection id must match);
// any thread. Sending to the peer goes on while its reading is paused. The change is made
// by the loop thread on its next wake-up and is never lost, whatever the command ring
// holds. 0, or -1 when no such connection exists.
int iol_pause_reading(loop *l, PeerId id);
int iol_resume_reading(loop *l, PeerId id);
// Closes the connection named by id (uid and connection id must match), with a WARN line;
// any thread. Used when a message the peer needed could not be queued, so that it does not
// run on without it. Made by the loop thread on its next wake-up, never lost whatever the
// command ring holds. 0, or -1 when no such connection exists.
int iol_close_peer(loop *l, PeerId id);
