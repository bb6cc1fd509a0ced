#include "database/agent_collector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "database/store/dbs.h"
#include "database/store/ext.h"
#include "database/store/kv.h"
#include "database/store/symbols.h"
#include "lib/be_load.h"
#include "lib/clock.h"
#include "lib/log.h"
#include "lib/xalloc.h"

namespace {

constexpr uint32_t SYMMAP_START = 2048;
constexpr uint32_t SYMMAP_PAGE = 1u << SYMMAP_PAGE_BITS;
constexpr uint32_t SYMMAP_MID = 1u << SYMMAP_MID_BITS;
// The metric key whose samples carry the JVM's thread count: three parts joined by 0x1F.
constexpr char THREAD_COUNT_KEY[] = "JVM\x1F"
                                    "threads\x1F"
                                    "count";
constexpr uint16_t THREAD_COUNT_KEY_LEN = sizeof THREAD_COUNT_KEY - 1;

constexpr uint64_t ROOT_TIME_MASK = (uint64_t{1} << 44) - 1;
constexpr uint64_t TIME_BASE_INVALID = 0xFFFFFFFFFFFF;
constexpr uint32_t CELL_SLOTS_STEP = 8;
constexpr uint32_t SLOT_FIRST_CALLS = 2;
constexpr uint64_t AGE_LIMIT_S = OPEN_AGE_BUCKETS - 1;

// Call body offsets.
constexpr uint32_t BODY_FLAGS = 0;
constexpr uint32_t BODY_ROOT_KEY = 2;
constexpr uint32_t BODY_CLASS = 10;
constexpr uint32_t BODY_METHOD = 14;
constexpr uint32_t BODY_CORDER = 18;
constexpr uint32_t BODY_SDEPTH = 22;
constexpr uint32_t BODY_TIME_BASE = 24;
constexpr uint32_t BODY_AUX = 30;
constexpr uint32_t BODY_DUR = 33;

// What the budgets count for the collector's memory: each allocation with the allocator's
// bookkeeping, a slot of a cell's array, an entry of a cell's lookup tables.
constexpr uint64_t MEM_ALLOC = 16;
constexpr uint64_t MEM_SLOT = sizeof(rcall_slot);
constexpr uint64_t MEM_KEY = 64;
constexpr uint64_t MEM_PAGE = SYMMAP_PAGE * sizeof(uint32_t) + MEM_ALLOC;
constexpr uint64_t MEM_MID = SYMMAP_MID * sizeof(uint32_t *) + MEM_ALLOC;

// ---- budgets ----

void slots_release_kept(agent_collector *ac);

// Whether `bytes` more of root-call memory fit the agent's budget and its worker's. What the
// agent's free slots keep for reuse goes first; a full worker then makes room for an agent
// within its fair share.
bool mem_fits(agent_collector *ac, uint64_t bytes) {
    collector_budget *b = ac->budget;
    if (ac->mem_used + bytes <= b->agent_limit && b->used + bytes <= b->limit)
        return true;
    slots_release_kept(ac);
    if (ac->mem_used + bytes > b->agent_limit)
        return false;
    if (b->used + bytes <= b->limit)
        return true;
    if (ac->mem_used + bytes > agent_collector_share(b) || b->make_room == nullptr)
        return false;
    b->make_room(b->room_ctx, ac, bytes);
    return b->used + bytes <= b->limit;
}

// Whether `bytes` more fit the agent's own budget, once its free slots have let go of what
// they keep.
bool mem_fits_own(agent_collector *ac, uint64_t bytes) {
    if (ac->mem_used + bytes <= ac->budget->agent_limit)
        return true;
    slots_release_kept(ac);
    return ac->mem_used + bytes <= ac->budget->agent_limit;
}

// Whether `bytes` more of root-call memory fit without making room: within the agent's
// budget, and within its worker's or its own share of it.
bool mem_fits_here(const agent_collector *ac, uint64_t bytes) {
    const collector_budget *b = ac->budget;
    return ac->mem_used + bytes <= b->agent_limit &&
           (b->used + bytes <= b->limit || ac->mem_used + bytes <= agent_collector_share(b));
}

// Past the budgets: the agent past its own, or, above its share, in a worker past its own.
// A worker a little past its budget (a closed extension block, a waiting root call) costs
// an agent within its share nothing.
bool mem_over(const agent_collector *ac) {
    const collector_budget *b = ac->budget;
    return ac->mem_used > b->agent_limit ||
           (b->used > b->limit && ac->mem_used > agent_collector_share(b));
}

// Counts a change of the agent's root-call memory: bytes more (or, negative, fewer).
void mem_change(agent_collector *ac, int64_t bytes) {
    ac->mem_used += static_cast<uint64_t>(bytes);
    ac->rcall_mem += static_cast<uint64_t>(bytes);
    ac->budget->used += static_cast<uint64_t>(bytes);
}

// Counts a change of what the agent holds outside its root calls (state, symbol maps).
void own_mem_change(agent_collector *ac, int64_t bytes) {
    ac->mem_used += static_cast<uint64_t>(bytes);
}

// Moves what *charged counts to `now`.
void mem_recount(agent_collector *ac, uint64_t *charged, uint64_t now) {
    mem_change(ac, static_cast<int64_t>(now) - static_cast<int64_t>(*charged));
    *charged = now;
}

// Counts what the store's buffers of the agent's waiting root calls hold now.
void batch_recount(agent_collector *ac) {
    if (ac->agent != nullptr)
        mem_recount(ac, &ac->batch_mem, dbs_agent_mc_batch_bytes(ac->agent));
}

uint64_t slot_bytes(const rcall_slot *s) {
    return (s->reserved != 0 ? uint64_t{s->reserved} * sizeof(call_record) + MEM_ALLOC : 0) +
           (s->ext != nullptr ? ext_buf_bytes(s->ext) + 2 * MEM_ALLOC : 0);
}

uint64_t cell_bytes(const time_cell *c) {
    return c->slots.capacity() * MEM_SLOT + (c->by_key.size() + c->dropped.size()) * MEM_KEY;
}

// ---- drops ----

// Counts without telling.
void drops_count(agent_collector *ac, drop_reason reason, uint64_t n) {
    drop_counts *d = &ac->drops;
    d->untold[reason] += n;
    d->total[reason] += n;
    d->pending = true;
}

// The summary line of the drops not told yet. It is one of the server's own lines: it goes
// out whatever the agent's log limiter has let through.
void drops_write(agent_collector *ac, uint64_t now) {
    drop_counts *d = &ac->drops;
    uint64_t all = 0;
    for (uint64_t n : d->total)
        all += n;
    const collector_budget *b = ac->budget;
    const uint64_t *u = d->untold;
    {
        log_scope unlimited(nullptr);
        LOG_WARN("Agent [%016lX] data dropped in the last %lu s: %lu budget, %lu too late, %lu "
                 "ahead, %lu partial root, %lu refused name, %lu refused sample, %lu open too "
                 "long, %lu invalid (%lu in all on this connection); it holds %lu of %lu bytes, "
                 "its worker %lu of %lu for %u agents.",
                 ac->agent_id, std::max<uint64_t>((now - d->since_ms) / 1000, 1), u[DROP_BUDGET],
                 u[DROP_TOO_LATE], u[DROP_AHEAD], u[DROP_PARTIAL_ROOT], u[DROP_REFUSED_NAME],
                 u[DROP_REFUSED_SAMPLE], u[DROP_OPEN_TOO_LONG], u[DROP_INVALID], all, ac->mem_used,
                 b->agent_limit, b->used, b->limit, b->agents);
    }
    std::fill(std::begin(d->untold), std::end(d->untold), 0);
    d->pending = false;
    d->told_ms = now;
    d->since_ms = now;
}

// ---- symbol maps ----

uint32_t *symmap_page(const agent_symbol_map *m, uint32_t id) {
    uint32_t **mid = m->top[id >> (SYMMAP_PAGE_BITS + SYMMAP_MID_BITS)];
    return mid != nullptr ? mid[(id >> SYMMAP_PAGE_BITS) & (SYMMAP_MID - 1)] : nullptr;
}

uint32_t *symmap_page_make(agent_symbol_map *m, uint32_t id) {
    uint32_t **&mid = m->top[id >> (SYMMAP_PAGE_BITS + SYMMAP_MID_BITS)];
    if (mid == nullptr)
        mid = static_cast<uint32_t **>(krv_calloc(SYMMAP_MID, sizeof(uint32_t *)));
    uint32_t *&page = mid[(id >> SYMMAP_PAGE_BITS) & (SYMMAP_MID - 1)];
    if (page == nullptr)
        page = static_cast<uint32_t *>(krv_calloc(SYMMAP_PAGE, sizeof(uint32_t)));
    return page;
}

void symmap_init(agent_symbol_map *m, uint32_t type) {
    *m = {};
    m->capacity = SYMMAP_START;
    m->type = type;
}

void symmap_free(agent_symbol_map *m) {
    for (uint32_t **mid : m->top) {
        if (mid == nullptr)
            continue;
        for (uint32_t i = 0; i < SYMMAP_MID; i++)
            free(mid[i]);
        free(mid);
    }
}

// The store's id of a name, which counts against the agent's caps when the store does not
// hold it yet. 0 when refused (counted) or not saved (logged and counted).
uint32_t symbol_global(agent_collector *ac, uint32_t type, uint16_t len, const char *name) {
    const collector_callbacks &cb = ac->cb;
    if (cb.db != nullptr) {
        const uint32_t id = dbs_symbol_find(cb.db, type, name, len);
        if (id != 0)
            return id;
    }
    agent_memo *memo = ac->memo;
    const uint64_t day = agent_collector_clock(ac) / DAY_MS;
    if (memo->names_day != day) {
        memo->names_day = day;
        std::fill(std::begin(memo->names), std::end(memo->names), 0);
    }
    const uint32_t t = type - 1;
    if (ac->new_names[t] >= ac->budget->new_names || memo->names[t] >= ac->budget->new_names_day) {
        drops_count(ac, DROP_REFUSED_NAME, 1);
        return 0;
    }
    const uint32_t id = cb.symbol_save(cb.db, type, len, name);
    if (id == SYMBOL_REFUSED) {
        drops_count(ac, DROP_REFUSED_NAME, 1);
        return 0;
    }
    if (id == 0) {
        LOG_ERROR("Symbol [%.*s] save failed.", static_cast<int>(len), name);
        drops_count(ac, DROP_REFUSED_NAME, 1);
        return 0;
    }
    ac->new_names[t]++;
    memo->names[t]++;
    return id;
}

// ---- time ----

// The server's clock: the one read at the start of the payload while one is walked.
uint64_t agent_clock_ms(const agent_collector *ac) {
    return ac->in_payload ? ac->payload_clock_ms : agent_collector_clock(ac);
}

// The cell of a window: its UTC window number modulo the ring's size. A clock change of the
// local time zone never puts two windows into one cell.
uint32_t time_cell_index(uint64_t window) {
    return static_cast<uint32_t>(window / TIME_CELL_MS % TIME_CELLS);
}

uint64_t window_of(uint64_t root_time) {
    return root_time - root_time % TIME_CELL_MS;
}

// ---- cells and slots ----

// Empties a slot for reuse and counts what it still holds.
void slot_reset(agent_collector *ac, rcall_slot *s) {
    uint64_t charged = s->mem;
    rcall_slot_reset(s);
    mem_recount(ac, &charged, slot_bytes(s));
    s->mem = charged;
    ac->kept = ac->kept || charged != 0;
}

// Empties a free slot and releases all it kept for reuse.
void slot_clear(agent_collector *ac, rcall_slot *s) {
    uint64_t charged = s->mem;
    rcall_slot_free(s);
    mem_recount(ac, &charged, 0);
}

void cell_recount(agent_collector *ac, time_cell *cell, uint64_t *charged) {
    mem_recount(ac, charged, cell_bytes(cell));
}

// Gives the cell n slots, counting the change.
void cell_set_capacity(agent_collector *ac, time_cell *cell, uint32_t n) {
    uint64_t charged = cell_bytes(cell);
    for (uint32_t i = n; i < cell->slots.size(); i++)
        mem_change(ac, -static_cast<int64_t>(cell->slots[i].mem));
    time_cell_set_capacity(cell, n);
    cell_recount(ac, cell, &charged);
}

// Forgets the keys of the cell's dropped root calls.
void cell_forget_dropped(agent_collector *ac, time_cell *cell) {
    uint64_t charged = cell_bytes(cell);
    ac->dropped_keys -= static_cast<uint32_t>(cell->dropped.size());
    std::unordered_set<uint64_t>().swap(cell->dropped);
    cell->closed = false;
    cell->closed_by = 0;
    cell_recount(ac, cell, &charged);
}

// Releases what the free slots of the agent's cells keep for reuse. The cells keep their
// slots: a slot in use, wherever the caller holds it, stays where it is.
void slots_release_kept(agent_collector *ac) {
    if (!ac->kept)
        return;
    for (time_cell &cell : ac->cells) {
        for (uint32_t i = cell.open; i < cell.slots.size(); i++)
            slot_clear(ac, &cell.slots[i]);
    }
    ac->kept = false;
}

// Releases what the cell's free slots keep and the slots beyond the ones in use.
void cell_trim(agent_collector *ac, time_cell *cell) {
    for (uint32_t i = cell->open; i < cell->slots.size(); i++)
        slot_clear(ac, &cell->slots[i]);
    const uint32_t keep = (cell->open + CELL_SLOTS_STEP - 1) / CELL_SLOTS_STEP * CELL_SLOTS_STEP;
    if (keep < cell->slots.size())
        cell_set_capacity(ac, cell, keep);
    if (cell->open == 0) {
        uint64_t charged = cell_bytes(cell);
        std::unordered_map<uint64_t, uint32_t>().swap(cell->by_key);
        cell_recount(ac, cell, &charged);
    }
}

// Remembers the key of a root call dropped while open, so that its later calls, up to its
// root, are dropped too. With as many keys remembered as the agent may have, or no room in
// its budgets for one more, the cell is closed instead (false).
bool remember_key(agent_collector *ac, time_cell *cell, uint64_t key) {
    if (ac->dropped_keys >= AGENT_DROPPED_KEYS_MAX || !mem_fits_here(ac, MEM_KEY)) {
        cell->closed = true;
        return false;
    }
    uint64_t charged = cell_bytes(cell);
    if (cell->dropped.insert(key).second)
        ac->dropped_keys++;
    cell_recount(ac, cell, &charged);
    return true;
}

// Remembers the key of a root call dropped while open and counts the drop. The root call
// whose drop closes its cell instead is counted now, and its root, when it comes, is not
// counted again; one dropped in a cell closed already is counted when its root comes.
void remember_drop(agent_collector *ac, time_cell *cell, uint64_t key, drop_reason reason) {
    const bool was_closed = cell->closed;
    if (remember_key(ac, cell, key)) {
        drops_count(ac, reason, 1);
    } else if (!was_closed) {
        cell->closed_by = key;
        drops_count(ac, reason, 1);
    }
}

// Takes the cell over for a later window: the root calls in progress in it can no longer
// complete and are dropped (counted).
void time_cell_reset(agent_collector *ac, time_cell *cell, uint64_t window) {
    if (cell->open > 0)
        drops_count(ac, DROP_OPEN_TOO_LONG, cell->open);
    for (uint32_t i = 0; i < cell->open; i++)
        slot_reset(ac, &cell->slots[i]);
    ac->open_roots -= cell->open;
    uint64_t charged = cell_bytes(cell);
    cell->open = 0;
    cell->by_key.clear();
    cell_recount(ac, cell, &charged);
    cell_forget_dropped(ac, cell);
    cell->start = window;
    cell_set_capacity(ac, cell, CELL_SLOTS_STEP);
}

// The cell of the root time's window. A cell holding an older window is taken over (its
// root calls in progress are lost); a call for a window older than the cell holds is
// dropped, so a late call never wipes newer root calls in progress. NULL when dropped.
time_cell *agent_time_cell(agent_collector *ac, uint64_t root_time) {
    const uint64_t window = window_of(root_time);
    time_cell *cell = &ac->cells[time_cell_index(window)];
    if (cell->start == window)
        return cell;
    if (cell->start > window) {
        LOG_PEER_WARN("Root call dropped. Arrived too late.");
        drops_count(ac, DROP_TOO_LATE, 1);
        return nullptr;
    }
    if (cell->open > 0)
        LOG_PEER_WARN("Invalidating collector time cell. Incomplete calls will be discarded.");
    else if (cell->start != 0)
        LOG_PEER_WARN("Call [T=%lu] invalidates the collector time cell.", window);
    time_cell_reset(ac, cell, window);
    return cell;
}

// The slot of the root key's call in progress in the cell: the last call's when it is the
// same root call's, else the one the cell's table names. False when there is none.
bool time_cell_find(agent_collector *ac, time_cell *cell, uint64_t root_key, uint32_t *index) {
    if (ac->last_cell == cell && ac->last_index < cell->open &&
        cell->slots[ac->last_index].root_key == root_key) {
        *index = ac->last_index;
        return true;
    }
    if (cell->by_key.empty())
        return false;
    auto it = cell->by_key.find(root_key);
    if (it == cell->by_key.end())
        return false;
    *index = it->second;
    return true;
}

// Opens a slot for a new root key in the cell. False (counted, the key remembered) when the
// agent has as many root calls in progress as it may, or no room in its budgets for one more.
bool time_cell_open(agent_collector *ac, time_cell *cell, uint64_t root_key, uint32_t *index) {
    const bool grow = cell->open == cell->slots.size();
    if (ac->open_roots >= AGENT_OPEN_ROOTS_MAX ||
        !mem_fits(ac, MEM_KEY + (grow ? CELL_SLOTS_STEP * MEM_SLOT : 0))) {
        remember_drop(ac, cell, root_key, DROP_BUDGET);
        return false;
    }
    if (grow)
        cell_set_capacity(ac, cell, cell->open + CELL_SLOTS_STEP);
    uint64_t charged = cell_bytes(cell);
    *index = cell->open++;
    ac->open_roots++;
    rcall_slot *s = &cell->slots[*index];
    s->root_key = root_key;
    s->opened_ms = agent_clock_ms(ac);
    cell->by_key.emplace(root_key, *index);
    cell_recount(ac, cell, &charged);
    return true;
}

// Ends the root call of a slot: the slot is emptied and moved behind the ones in use.
void time_cell_release(agent_collector *ac, time_cell *cell, uint32_t index) {
    rcall_slot *s = &cell->slots[index];
    uint64_t charged = cell_bytes(cell);
    cell->by_key.erase(s->root_key);
    slot_reset(ac, s);
    const uint32_t last = --cell->open;
    ac->open_roots--;
    if (index != last) {
        std::swap(*s, cell->slots[last]);
        cell->by_key[s->root_key] = index;
    }
    cell_recount(ac, cell, &charged);
}

// Drops the root call of a slot as a whole, counted for `reason`. With `remember` (its root
// is still to come and may), its key is remembered, so that the calls still to come, up to the
// root, are dropped too.
void time_cell_drop(agent_collector *ac, time_cell *cell, uint32_t index, bool remember,
                    drop_reason reason) {
    const uint64_t key = cell->slots[index].root_key;
    time_cell_release(ac, cell, index);
    // A root call dropped for the budgets lets go of what its slot would keep for reuse at
    // once: the agent then holds no more than it may, and its key finds room.
    if (reason == DROP_BUDGET)
        slots_release_kept(ac);
    if (remember)
        remember_drop(ac, cell, key, reason);
    else
        drops_count(ac, reason, 1);
}

// The cell with the oldest window among those with root calls in progress, or NULL.
time_cell *oldest_open_cell(agent_collector *ac) {
    time_cell *oldest = nullptr;
    for (time_cell &cell : ac->cells) {
        if (cell.open > 0 && (oldest == nullptr || cell.start < oldest->start))
            oldest = &cell;
    }
    return oldest;
}

// The cell of a window for a fresh state's memo: NULL when the cell holds a later window.
time_cell *memo_cell(agent_collector *ac, uint64_t window) {
    time_cell *cell = &ac->cells[time_cell_index(window)];
    if (cell->start > window)
        return nullptr;
    if (cell->start < window) {
        cell_forget_dropped(ac, cell);
        cell->start = window;
    }
    return cell;
}

// Hands the keys of the root calls the agent's last disconnect cut to the cells of their
// windows, unless they are too old to matter: their later calls are dropped up to the root.
// The windows whose keys were not kept are closed to new root calls.
void memo_take_partial(agent_collector *ac) {
    agent_memo *memo = ac->memo;
    if (agent_clock_ms(ac) < memo->partial_until_ms) {
        for (uint64_t key : memo->partial) {
            // Counted as cut when the last state ended.
            if (time_cell *cell = memo_cell(ac, window_of(key & ROOT_TIME_MASK)))
                (void)remember_key(ac, cell, key);
        }
        for (uint64_t window : memo->closed) {
            if (time_cell *cell = memo_cell(ac, window))
                cell->closed = true;
        }
    }
    std::vector<uint64_t>().swap(memo->partial);
    std::vector<uint64_t>().swap(memo->closed);
}

// Leaves the keys of the root calls in progress and of those dropped while open in the memo,
// at most `keep` of them, for the agent's next state, with the windows of the keys not kept
// and of the closed cells.
void memo_keep_partial(agent_collector *ac, uint64_t keep) {
    agent_memo *memo = ac->memo;
    memo->partial.clear();
    memo->closed.clear();
    for (const time_cell &cell : ac->cells) {
        bool lost = cell.closed;
        for (uint32_t i = 0; i < cell.open; i++) {
            if (memo->partial.size() < keep)
                memo->partial.push_back(cell.slots[i].root_key);
            else
                lost = true;
        }
        for (uint64_t key : cell.dropped) {
            if (memo->partial.size() < keep)
                memo->partial.push_back(key);
            else
                lost = true;
        }
        if (lost)
            memo->closed.push_back(cell.start);
    }
    memo->partial.shrink_to_fit();
    memo->partial_until_ms = agent_collector_clock(ac) + ROOT_TIME_SLACK_MS;
}

// ---- calls ----

// The optional parts of a call body, found before any of them takes effect.
struct call_parts {
    uint32_t thread;
    uint32_t exception;
    const uint8_t *ext;
    uint16_t ext_len;
};

// False when a part the flags announce does not fit in the body.
bool call_parts_find(uint16_t flags, const uint8_t *body, uint16_t len, call_parts *p) {
    *p = {};
    uint32_t pos = CALL_BODY_MIN;
    if (flags & CALL_F_ROOT) {
        if (len < pos + 4)
            return false;
        p->thread = load_be32(body + pos);
        pos += 4;
    }
    if (flags & (CALL_F_EXC_TEXT | CALL_F_EXC)) {
        if (len < pos + 4)
            return false;
        p->exception = load_be32(body + pos);
        pos += 4;
    }
    if (flags & (CALL_F_PARAMS | CALL_F_EXC_TEXT)) {
        if (len <= pos)
            return false;
        p->ext = body + pos;
        p->ext_len = static_cast<uint16_t>(len - pos);
    }
    return true;
}

uint64_t rcall_slot_add_ext(rcall_slot *s, uint8_t *scratch, uint16_t flags, const uint8_t *data,
                            uint16_t len) {
    if (s->ext == nullptr)
        s->ext = ext_buf_new();
    uint32_t grown;
    return ext_buf_add(&s->ext, &grown, scratch, flags, static_cast<uint16_t>(s->count), data, len);
}

// Makes the record of a call and appends it to the slot. False (logged and counted) when the
// call is dropped; a dropped call changes nothing in the slot. *over_budget is set when it
// was dropped because its root call's memory would pass the budgets. A root, which completes
// its root call and so frees what the root call holds at once, needs room in the agent's own
// budget only: a full worker never costs an agent a root call it has all but received.
bool call_append(agent_collector *ac, rcall_slot *s, uint8_t *scratch, const uint8_t *body,
                 uint16_t len, bool *over_budget) {
    *over_budget = false;
    call_record c{};
    c.flags = load_be16(body + BODY_FLAGS);
    c.CLASS = load_be32(body + BODY_CLASS);
    c.METHOD = load_be32(body + BODY_METHOD);
    c.CORDER = load_be32(body + BODY_CORDER);
    c.SDEPTH = load_be16(body + BODY_SDEPTH);
    c.AUX = load_be24(body + BODY_AUX);
    c.DUR = load_be24(body + BODY_DUR);
    const uint64_t time_base = load_be48(body + BODY_TIME_BASE);
    call_parts parts;
    if (time_base == TIME_BASE_INVALID) {
        LOG_PEER_ERROR("Call dropped. Incorrect data.");
    } else if (c.CLASS == 0 || c.METHOD == 0) {
        LOG_PEER_WARN("Symbol id empty: %lX", uint64_t{c.CLASS} << 32 | c.METHOD);
        LOG_PEER_ERROR("Call dropped. Incorrect data.");
    } else if (!call_parts_find(c.flags, body, len, &parts)) {
        LOG_PEER_ERROR("Call dropped. Corrupted data.");
    } else {
        c.TSTAMP = time_base + c.DUR;
        // The most the call can add: a step of the calls array and, with an entry, the entry
        // and a block header, or a whole block once the builder's open block is full.
        const uint64_t more =
            (s->count == s->reserved ? uint64_t{rcall_slot_calls_step(s->reserved)} : 0) *
                sizeof(call_record) +
            (parts.ext != nullptr ? 2 * (EXT_ENTRY_HEAD + parts.ext_len) + EXT_HEADER_SIZE : 0);
        const bool completes = c.flags & CALL_F_ROOT;
        if (!(completes ? mem_fits_own(ac, more) : mem_fits(ac, more))) {
            *over_budget = true;
            return false;
        }
        if (c.flags & CALL_F_ROOT)
            s->thread_id = parts.thread;
        if (c.flags & (CALL_F_EXC_TEXT | CALL_F_EXC)) {
            s->exception_calls++;
            c.EXCEPTION = parts.exception;
        }
        if (parts.ext != nullptr)
            c.ext = rcall_slot_add_ext(s, scratch, c.flags, parts.ext, parts.ext_len);
        uint64_t grown;
        rcall_slot_add_call(s, &c, &grown);
        mem_recount(ac, &s->mem, slot_bytes(s));
        // A closed block of the builder may be the one that passes the budgets.
        if (completes ? ac->mem_used > ac->budget->agent_limit : mem_over(ac))
            *over_budget = true;
        return true;
    }
    drops_count(ac, DROP_INVALID, 1);
    return false;
}

void call_log(const call_record *c) {
    LOG_DEBUG("Call CLASS[%u] METHOD[%u] EXCEPTION[%u] TSTAMP[%lu] DUR[%u] CORDER[%u] SDEPTH[%u]",
              c->CLASS, c->METHOD, c->EXCEPTION, c->TSTAMP, c->DUR, c->CORDER, c->SDEPTH);
}

// Gives a record the store's symbol ids and the file byte order. False (logged) when its
// class or method has no mapping, which drops the whole root call.
bool call_translate(const agent_collector *ac, call_record *c) {
    const uint32_t cls = agent_symbol_map_get(&ac->maps[SYM_CLASS - 1], c->CLASS);
    if (cls == 0) {
        LOG_PEER_WARN("Class symbol [%u] not found.", c->CLASS);
        call_log(c);
        return false;
    }
    const uint32_t method = agent_symbol_map_get(&ac->maps[SYM_METHOD - 1], c->METHOD);
    if (method == 0) {
        LOG_PEER_WARN("Method symbol [%u] not found.", c->METHOD);
        call_log(c);
        return false;
    }
    uint32_t exception = 0;
    if (c->EXCEPTION != 0) {
        exception = agent_symbol_map_get(&ac->maps[SYM_CLASS - 1], c->EXCEPTION);
        if (exception == 0) {
            LOG_PEER_WARN("Exception symbol [%u] not found.", c->EXCEPTION);
            call_log(c);
        }
    }
    c->CLASS = cls;
    c->METHOD = method;
    c->EXCEPTION = exception;
    call_record_swap(c);
    return true;
}

// Whether the agent may write a root call whose root has the time stamp `stamp` (see
// ROOT_STAMP_AHEAD_MS and AGENT_ROOT_DAYS_PER_DAY); its day is then counted for the agent.
// False when it is dropped (logged and counted).
bool root_stamp_allowed(agent_collector *ac, uint64_t stamp) {
    const uint64_t now = agent_clock_ms(ac);
    if (stamp > now + ROOT_STAMP_AHEAD_MS) {
        LOG_PEER_WARN("Root call dropped. Its time %lu lies ahead of the server clock.", stamp);
        drops_count(ac, DROP_AHEAD, 1);
        return false;
    }
    agent_memo *memo = ac->memo;
    if (memo->root_days_day != now / DAY_MS) {
        memo->root_days_day = now / DAY_MS;
        memo->root_days.clear();
    }
    const auto day = static_cast<uint32_t>(stamp / DAY_MS);
    if (std::find(memo->root_days.begin(), memo->root_days.end(), day) != memo->root_days.end())
        return true;
    if (memo->root_days.size() >= AGENT_ROOT_DAYS_PER_DAY) {
        LOG_PEER_WARN("Root call dropped. Its day %u would be one more than the %u days of root "
                      "calls an agent may write in a day.",
                      day, AGENT_ROOT_DAYS_PER_DAY);
        drops_count(ac, DROP_BUDGET, 1);
        return false;
    }
    memo->root_days.push_back(day);
    return true;
}

// Hands the completed root call of a slot to the store. -1 when it was not stored: a call
// without its symbols or a time stamp the agent may not write (logged and counted here) or a
// failed save (logged by the store).
int rcall_slot_store(agent_collector *ac, rcall_slot *s, uint8_t *scratch) {
    if (!root_stamp_allowed(ac, s->calls[s->count - 1].TSTAMP))
        return -1;
    rcall rc;
    rcall_slot_export(s, scratch, &rc);
    mem_recount(ac, &s->mem, slot_bytes(s));
    for (uint32_t i = 0; i < rc.count; i++) {
        if (!call_translate(ac, &rc.calls[i])) {
            drops_count(ac, DROP_INVALID, 1);
            return -1;
        }
    }
    const uint32_t thread = agent_symbol_map_get(&ac->maps[SYM_THREAD - 1], rc.thread);
    if (thread == 0)
        LOG_PEER_WARN("Thread symbol not found: %u", rc.thread);
    rc.thread = thread;
    const int saved = ac->cb.rcall_save(ac->agent, &rc);
    if (ac->agent == nullptr)
        return saved;
    batch_recount(ac);
    // Within a payload the root calls wait for its end, unless what waits takes the agent
    // or its worker past the budgets.
    if (ac->in_payload && !mem_over(ac))
        return saved;
    const int flushed =
        ac->in_payload ? dbs_agent_mc_batch_release(ac->agent) : dbs_agent_mc_flush(ac->agent);
    batch_recount(ac);
    return flushed == 0 ? saved : -1;
}

// A root that completes a root call of its own: assembled in the agent's lone slot and
// stored, with no slot of its cell opened for it.
int lone_root_process(agent_collector *ac, uint8_t *scratch, uint64_t root_key, const uint8_t *body,
                      uint16_t len) {
    rcall_slot *s = &ac->lone;
    s->root_key = root_key;
    bool over_budget;
    const bool accepted = call_append(ac, s, scratch, body, len, &over_budget);
    ac->completed_roots++;
    int rc = -1;
    if (over_budget) {
        drops_count(ac, DROP_BUDGET, 1);
    } else if (accepted) {
        if (s->exception_calls > 0)
            ac->exception_roots++;
        rc = rcall_slot_store(ac, s, scratch);
    }
    slot_reset(ac, s);
    return rc;
}

bool agent_has_store(const agent_collector *ac) {
    if (ac->agent != nullptr)
        return true;
    LOG_ERROR("Agent %016lX has no store state. Data dropped.", ac->agent_id);
    return false;
}

} // namespace

uint32_t collector_log_missing_symbol(uint32_t id) {
    LOG_PEER_ERROR("Missing symbol %u.", id);
    return 0;
}

uint64_t agent_collector_clock(const agent_collector *ac) {
    return ac->cb.clock_ms != nullptr ? ac->cb.clock_ms() : wall_clock_ms();
}

uint64_t agent_collector_even_share(const collector_budget *b) {
    return b->limit / std::max<uint32_t>(b->agents, 1);
}

uint64_t agent_collector_share(const collector_budget *b) {
    return std::max(agent_collector_even_share(b), b->limit / COLLECTOR_SHARE_FLOOR_PARTS);
}

agent_collector *agent_collector_create(const collector_callbacks *cb, uint64_t agent_id,
                                        collector_budget *budget, agent_memo *memo) {
    auto *ac = new agent_collector{};
    ac->cb = *cb;
    ac->agent_id = agent_id;
    ac->own_budget = collector_budget_alone();
    ac->budget = budget != nullptr ? budget : &ac->own_budget;
    ac->memo = memo != nullptr ? memo : &ac->own_memo;
    // The state itself is counted, not refused: an agent is always served.
    own_mem_change(ac, sizeof(agent_collector) + MEM_ALLOC);
    for (uint32_t type = SYM_THREAD; type <= SYM_KEY; type++)
        symmap_init(&ac->maps[type - 1], type);
    ac->agent = cb->db != nullptr ? dbs_agent_find(cb->db, agent_id) : nullptr;
    ac->drops.since_ms = monotonic_ms();
    memo_take_partial(ac);
    return ac;
}

void agent_collector_destroy(agent_collector *ac, uint64_t keep_keys) {
    LOG_DEBUG("Agent collector destroyed for %016lX", ac->agent_id);
    // The root calls in progress are cut: their calls so far go with this state.
    if (ac->open_roots > 0)
        drops_count(ac, DROP_PARTIAL_ROOT, ac->open_roots);
    memo_keep_partial(ac, keep_keys);
    // The agent is gone: a failed close has been logged and there is nothing to retry.
    if (ac->agent != nullptr) {
        (void)dbs_agent_kv_close(ac->cb.db, ac->agent);
        (void)dbs_agent_mc_close(ac->agent);
        batch_recount(ac);
        // No later root call or sample of the agent tells what was lost in its last second,
        // a failed last write among it: told now.
        dbs_agent_tell_losses(ac->agent, true);
    }
    for (agent_symbol_map &m : ac->maps)
        symmap_free(&m);
    for (time_cell &cell : ac->cells) {
        for (rcall_slot &s : cell.slots)
            rcall_slot_free(&s);
    }
    rcall_slot_free(&ac->lone);
    agent_collector_tell(ac, true);
    ac->budget->used -= ac->rcall_mem;
    delete ac;
}

void agent_collector_drop(agent_collector *ac, drop_reason reason, uint64_t n) {
    drops_count(ac, reason, n);
    agent_collector_tell(ac, false);
}

void agent_collector_tell(agent_collector *ac, bool now) {
    drop_counts *d = &ac->drops;
    if (!d->pending)
        return;
    const uint64_t t = monotonic_ms();
    if (now || d->told_ms == 0 || t - d->told_ms >= DROP_LINE_MS)
        drops_write(ac, t);
}

uint64_t agent_collector_trim(agent_collector *ac) {
    const uint64_t before = ac->rcall_mem;
    for (time_cell &cell : ac->cells)
        cell_trim(ac, &cell);
    slot_clear(ac, &ac->lone);
    return before > ac->rcall_mem ? before - ac->rcall_mem : 0;
}

uint64_t agent_collector_evict(agent_collector *ac, uint64_t want, uint64_t share) {
    const uint64_t before = ac->rcall_mem;
    const auto freed = [&] { return before > ac->rcall_mem ? before - ac->rcall_mem : 0; };
    (void)agent_collector_trim(ac);
    time_cell *cell;
    while (freed() < want && ac->mem_used > share && (cell = oldest_open_cell(ac)) != nullptr) {
        while (cell->open > 0 && freed() < want && ac->mem_used > share) {
            time_cell_drop(ac, cell, cell->open - 1, true, DROP_BUDGET);
            slot_clear(ac, &cell->slots[cell->open]);
        }
        cell_trim(ac, cell);
    }
    agent_collector_tell(ac, false);
    return freed();
}

void agent_collector_sweep(agent_collector *ac, uint64_t now_ms) {
    for (time_cell &cell : ac->cells) {
        if (cell.start == 0)
            continue;
        // No call of the cell's window can come any more: it would be too late.
        const bool dead = ac->newest_root_time >= cell.start + TIME_CELL_MS + ROOT_TIME_SLACK_MS;
        bool changed = false;
        for (uint32_t i = cell.open; i-- > 0;) {
            if (dead || cell.slots[i].opened_ms + TIME_CELLS_SPAN_MS <= now_ms) {
                time_cell_drop(ac, &cell, i, !dead, DROP_OPEN_TOO_LONG);
                changed = true;
            }
        }
        if (dead && (!cell.dropped.empty() || cell.closed)) {
            cell_forget_dropped(ac, &cell);
            changed = true;
        }
        if (changed)
            cell_trim(ac, &cell);
    }
    agent_collector_tell(ac, false);
}

agent_symbol_map *agent_symbol_map_of(agent_collector *ac, uint8_t record_type) {
    static constexpr uint32_t type_of[] = {0, 0, SYM_KEY, SYM_CLASS, SYM_METHOD, SYM_THREAD};
    return &ac->maps[type_of[record_type] - 1];
}

uint32_t agent_symbol_map_get(const agent_symbol_map *map, uint32_t id) {
    if (id >= map->capacity)
        return collector_log_missing_symbol(id);
    const uint32_t *page = symmap_page(map, id);
    return page != nullptr ? page[id & (SYMMAP_PAGE - 1)] : 0;
}

int agent_symbol_map_put(agent_collector *ac, agent_symbol_map *map, uint32_t id, uint16_t len,
                         const char *name) {
    if (id > AGENT_SYMBOL_ID_MAX) {
        LOG_PEER_ERROR("Invalid symbol ID: %u", id);
        drops_count(ac, DROP_INVALID, 1);
        return -1;
    }
    if (id < map->capacity && agent_symbol_map_get(map, id) != 0)
        return 0;
    const bool mid_missing = map->top[id >> (SYMMAP_PAGE_BITS + SYMMAP_MID_BITS)] == nullptr;
    const uint64_t pages =
        (mid_missing ? MEM_MID : 0) + (symmap_page(map, id) == nullptr ? MEM_PAGE : 0);
    // The map takes from the agent's own budget only.
    if (pages != 0 && ac->mem_used + pages > ac->budget->agent_limit) {
        drops_count(ac, DROP_BUDGET, 1);
        return -1;
    }
    if (id >= map->capacity)
        map->capacity = id / SYMMAP_PAGE * SYMMAP_PAGE + SYMMAP_PAGE;
    const uint32_t global = symbol_global(ac, map->type, len, name);
    if (global == 0)
        return -1;
    symmap_page_make(map, id)[id & (SYMMAP_PAGE - 1)] = global;
    own_mem_change(ac, static_cast<int64_t>(pages));
    if (map->type == SYM_KEY && map->special_id == 0 && len == THREAD_COUNT_KEY_LEN &&
        memcmp(name, THREAD_COUNT_KEY, len) == 0)
        map->special_id = global;
    return 0;
}

int agent_kv_process(agent_collector *ac, kv_record *rec) {
    agent_symbol_map *key_map = &ac->maps[SYM_KEY - 1];
    const uint32_t key = agent_symbol_map_get(key_map, rec->key);
    if (key == 0) {
        LOG_PEER_ERROR("KV symbol [%u] not found.", rec->key);
        drops_count(ac, DROP_INVALID, 1);
        return -1;
    }
    // A sample time far from the server's clock would make a day file of its own.
    const uint64_t now = agent_clock_ms(ac);
    if (rec->time > now + ROOT_TIME_SLACK_MS || rec->time + KV_SAMPLE_MAX_AGE_MS < now) {
        drops_count(ac, DROP_REFUSED_SAMPLE, 1);
        return -1;
    }
    rec->key = key;
    if (key == key_map->special_id) {
        const uint64_t value = rec->value;
        ac->thread_count_time = rec->time;
        ac->thread_count = static_cast<uint32_t>(value);
        LOG_DEBUG("Threads count: %lu", value);
    }
    if (!agent_has_store(ac))
        return -1;
    const int rc = ac->cb.kv_save(ac->agent, rec);
    // A stage at its bound while the previous one waits for its move refuses the sample.
    if (rc > 0) {
        drops_count(ac, DROP_BUDGET, 1);
        return -1;
    }
    return rc;
}

int agent_call_process(agent_collector *ac, uint8_t *scratch, const uint8_t *body, uint16_t len) {
    if (static_cast<uint16_t>(len - CALL_BODY_MIN) > CALL_BODY_MAX - CALL_BODY_MIN) {
        LOG_PEER_ERROR("Invalid call size: %u", len);
        drops_count(ac, DROP_INVALID, 1);
        return -1;
    }
    if (!agent_has_store(ac))
        return -1;
    const uint64_t root_key = load_be64(body + BODY_ROOT_KEY);
    const uint64_t root_time = root_key & ROOT_TIME_MASK;
    // Only a time past the newest one seen can lie beyond the bound: the newest one was
    // checked against an earlier clock.
    if (root_time > ac->newest_root_time && root_time > agent_clock_ms(ac) + ROOT_TIME_SLACK_MS) {
        LOG_PEER_WARN("Root call dropped. Root time %lu lies ahead of the server clock.",
                      root_time);
        drops_count(ac, DROP_AHEAD, 1);
        return -1;
    }
    if (root_time + ROOT_TIME_SLACK_MS < ac->newest_root_time) {
        LOG_PEER_WARN("Root call dropped. Arrived too late.");
        drops_count(ac, DROP_TOO_LATE, 1);
        return -1;
    }
    ac->newest_root_time = std::max(ac->newest_root_time, root_time);
    time_cell *cell = agent_time_cell(ac, root_time);
    if (cell == nullptr)
        return -1;
    const bool is_root = load_be16(body + BODY_FLAGS) & CALL_F_ROOT;
    // A call of a root call dropped while open: dropped too (counted with its root call), the
    // root ending the drop.
    if (!cell->dropped.empty()) {
        if (auto it = cell->dropped.find(root_key); it != cell->dropped.end()) {
            if (is_root) {
                uint64_t charged = cell_bytes(cell);
                cell->dropped.erase(it);
                ac->dropped_keys--;
                cell_recount(ac, cell, &charged);
                ac->completed_roots++;
            }
            return -1;
        }
    }
    uint32_t index;
    if (!time_cell_find(ac, cell, root_key, &index)) {
        // A closed cell may have dropped earlier calls of this root call without its key;
        // the root call is counted when its root comes, unless it closed the cell.
        if (cell->closed) {
            if (is_root && root_key == cell->closed_by)
                cell->closed_by = 0;
            else if (is_root)
                drops_count(ac, DROP_BUDGET, 1);
            return -1;
        }
        if (is_root)
            return lone_root_process(ac, scratch, root_key, body, len);
        if (!time_cell_open(ac, cell, root_key, &index))
            return -1;
    }
    ac->last_cell = cell;
    ac->last_index = index;
    rcall_slot *s = &cell->slots[index];
    if (s->count == RCALL_SLOT_CALLS_MAX) {
        LOG_PEER_WARN("Root call dropped. Calls count overflow.");
        ac->overflow_roots++;
        time_cell_drop(ac, cell, index, !is_root, DROP_BUDGET);
        return -1;
    }
    bool over_budget;
    const bool accepted = call_append(ac, s, scratch, body, len, &over_budget);
    if (over_budget) {
        // The whole root call goes: a part of it is worth nothing.
        if (is_root)
            ac->completed_roots++;
        time_cell_drop(ac, cell, index, !is_root, DROP_BUDGET);
        return -1;
    }
    if (!is_root)
        return accepted ? 0 : -1;
    ac->completed_roots++;
    if (s->exception_calls > 0)
        ac->exception_roots++;
    const int rc = accepted ? rcall_slot_store(ac, s, scratch) : -1;
    time_cell_release(ac, cell, index);
    return rc;
}

void agent_payload_begin(agent_collector *ac) {
    ac->in_payload = true;
    ac->payload_clock_ms = agent_collector_clock(ac);
}

int agent_payload_end(agent_collector *ac) {
    ac->in_payload = false;
    agent_collector_tell(ac, false);
    if (ac->agent == nullptr)
        return 0;
    const int rc = dbs_agent_mc_flush(ac->agent);
    batch_recount(ac);
    return rc;
}

void agent_collector_cell_stats(uint64_t now_ms, const agent_collector *ac, open_age_table *t) {
    uint64_t out_of_sync = 0;
    for (const time_cell &cell : ac->cells) {
        for (uint32_t i = 0; i < cell.open; i++) {
            const rcall_slot &s = cell.slots[i];
            const uint64_t root_time = s.root_key & ROOT_TIME_MASK;
            if (root_time > now_ms) {
                out_of_sync++;
                continue;
            }
            const uint64_t age = (now_ms - root_time) / 1000;
            if (age >= AGE_LIMIT_S)
                continue;
            t->buckets[age + 1].open_roots++;
            if (s.exception_calls > 0)
                t->buckets[age + 1].exception_roots++;
        }
    }
    if (out_of_sync > 0)
        LOG_WARN("%lu calls times out of sync!", out_of_sync);
}

void rcall_slot_init(rcall_slot *s) {
    *s = {};
}

void rcall_slot_reset(rcall_slot *s) {
    call_record *calls = s->calls;
    uint32_t reserved = s->reserved;
    if (reserved > RCALL_SLOT_KEEP_CALLS) {
        free(calls);
        calls = nullptr;
        reserved = 0;
    }
    ext_buf *ext = s->ext;
    const uint64_t mem = s->mem;
    *s = {};
    s->mem = mem;
    s->calls = calls;
    s->reserved = reserved;
    if (ext != nullptr) {
        uint32_t held;
        s->ext = ext_buf_reset(ext, &held);
    }
}

void rcall_slot_free(rcall_slot *s) {
    free(s->calls);
    ext_buf_free(s->ext);
    *s = {};
}

uint32_t rcall_slot_calls_step(uint32_t reserved) {
    if (reserved == 0)
        return SLOT_FIRST_CALLS;
    const uint32_t step = std::max(RCALL_SLOT_CALLS_STEP, reserved / 8);
    return std::min(step, RCALL_SLOT_CALLS_MAX - std::min(reserved, RCALL_SLOT_CALLS_MAX));
}

void rcall_slot_add_call(rcall_slot *s, const call_record *c, uint64_t *grown) {
    *grown = 0;
    if (s->count == s->reserved) {
        const uint32_t old = s->reserved;
        s->reserved = old + rcall_slot_calls_step(old);
        s->calls = static_cast<call_record *>(
            krv_realloc(s->calls, size_t{s->reserved} * sizeof(call_record)));
        *grown = uint64_t{s->reserved - old} * sizeof(call_record);
    }
    s->calls[s->count++] = *c;
}

void rcall_slot_export(rcall_slot *s, uint8_t *scratch, rcall *rc) {
    uint32_t blob_len = 0;
    const uint8_t *blob = nullptr;
    if (s->ext != nullptr) {
        uint32_t grown;
        blob = ext_buf_finish(&s->ext, &blob_len, &grown, scratch);
    }
    *rc = {s->calls,
           &s->calls[s->count - 1],
           blob,
           blob != nullptr ? blob_len : 0,
           s->thread_id,
           static_cast<uint16_t>(s->exception_calls),
           static_cast<uint16_t>(s->count)};
}

void time_cell_set_capacity(time_cell *cell, uint32_t n) {
    const auto old = static_cast<uint32_t>(cell->slots.size());
    if (n == old)
        return;
    if (n < old) {
        for (uint32_t i = n; i < old; i++)
            rcall_slot_free(&cell->slots[i]);
        cell->slots.resize(n);
        cell->slots.shrink_to_fit();
    } else {
        cell->slots.resize(n);
        for (uint32_t i = old; i < n; i++)
            rcall_slot_init(&cell->slots[i]);
    }
    LOG_DEBUG("Time cell capacity %s from %u to %u.", n > old ? "increased" : "decreased", old, n);
}
