#include "database/store/dbs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <new>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

#include "database/store/agents.h"
#include "database/store/kv.h"
#include "database/store/symbols.h"
#include "lib/be_load.h"
#include "lib/files.h"
#include "lib/io.h"
#include "lib/log.h"
#include "lib/xalloc.h"

namespace {

constexpr const char *VERSION_FILE = "storage.db/.database";

// The store's directories, parents first: created by storage_create_db in this order and
// checked by dbs_open in this order.
constexpr const char *STORE_DIRS[] = {"storage.db", "storage.db/arch", "storage.db/data",
                                      "storage.db/symbols"};

constexpr uint32_t SYMBOL_TYPES[] = {SYM_THREAD, SYM_CLASS, SYM_METHOD, SYM_KEY};

} // namespace

int create_dbversion_file(uint16_t version, const char *path) {
    uint8_t word[2];
    store_be16(word, version);
    return sys_write_file_durable(path, word, sizeof word);
}

// Forces what a new store holds to the disk: the symbol files' headers and every directory
// entry down from the working directory, so that a store `init` reported as made opens after
// a power loss.
static int sync_new_store() {
    for (uint32_t type : SYMBOL_TYPES) {
        const char *path = symbols_path(type);
        fd_owner fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            LOG_SYSERR_PATH("open", path);
            return -1;
        }
        if (sys_sync_fd(fd.get(), path, false) != 0)
            return -1;
    }
    for (const char *dir : {"storage.db/symbols", "storage.db", "."})
        if (sys_sync_dir(dir) != 0)
            return -1;
    return 0;
}

int storage_create_db() {
    for (const char *dir : STORE_DIRS) {
        if (mkdir(dir, 0700) != 0) {
            LOG_SYSERR_PATH("mkdir", dir);
            return -1;
        }
    }
    if (create_dbversion_file(PROTOCOL_VERSION, VERSION_FILE) != 0)
        return -1;
    for (uint32_t type : SYMBOL_TYPES) {
        if (symbols_create(type) != 0)
            return -1;
    }
    return sync_new_store();
}

// Checks the version file. A file of no bytes is what a power loss leaves of a version file
// whose entry reached the disk before its bytes: it is written again with this server's
// version. A missing or unreadable file, another size or an incompatible word refuses the
// store, told with the path. 0 or -1.
static int check_dbversion_file() {
    int rc = -1;
    fd_owner fd(open(VERSION_FILE, O_RDONLY | O_CLOEXEC));
    struct stat st;
    uint8_t word[2];
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        LOG_FATAL("Cannot read the version file %s: %s.", VERSION_FILE, strerror(errno));
    } else if (st.st_size == 0) {
        LOG_WARN("The version file %s is empty (a power loss leaves it so): written again "
                 "with version 0x%04X.",
                 VERSION_FILE, PROTOCOL_VERSION);
        rc = create_dbversion_file(PROTOCOL_VERSION, VERSION_FILE);
    } else if (st.st_size != sizeof word) {
        LOG_FATAL("The version file %s holds %jd bytes instead of %zu.", VERSION_FILE,
                  static_cast<intmax_t>(st.st_size), sizeof word);
    } else if (io_read_full(fd.get(), word, sizeof word) != sizeof word) {
        LOG_FATAL("Cannot read the version file %s: %s.", VERSION_FILE, strerror(errno));
    } else if (!is_version_compatible(load_be16(word))) {
        LOG_FATAL("The version file %s holds version 0x%04X, which this server cannot open.",
                  VERSION_FILE, load_be16(word));
    } else {
        rc = 0;
    }
    if (rc != 0)
        printf("\033[91mIncompatible database version!\033[0m\n");
    return rc;
}

static dbs_agent *dbs_agent_new(uint64_t aid) {
    dbs_agent *a = new (krv_calloc(1, sizeof(dbs_agent))) dbs_agent{};
    dbs_agent_init(a, aid);
    return a;
}

// Appends an item; the caller holds the registry's write lock (or is alone at open).
static void dbs_agents_append(dbs_agents *agents, uint64_t aid) {
    agents->items = static_cast<dbs_agent **>(
        krv_realloc(agents->items, (agents->count + 1) * sizeof(dbs_agent *)));
    dbs_agent *a = dbs_agent_new(aid);
    a->names = agents->names.fn != nullptr ? &agents->names : nullptr;
    agents->items[agents->count++] = a;
    agents->by_id->emplace(aid, a);
}

// The symbol files grown since their last sync reach the disk. 0, or -1 (logged).
static int dbs_sync_names(void *ctx) {
    int rc = 0;
    for (smap *m : static_cast<dbs *>(ctx)->smaps)
        if (m != nullptr && smap_sync(m) != 0)
            rc = -1;
    return rc;
}

// After each pass of the key/value maintainer, the names stored meanwhile.
static void dbs_sync_symbols(void *ctx) {
    (void)dbs_sync_names(ctx); // logged; the next pass or root call tries again
}

// Registry item for an agent directory found at open.
static int dbs_agents_load_cb(void *ctx, agent_entry *entry) {
    dbs_agents_append(static_cast<dbs_agents *>(ctx), entry->id);
    return 0;
}

dbs *dbs_open() {
    if (check_dbversion_file() != 0)
        return nullptr;
    for (const char *dir : STORE_DIRS) {
        struct stat st;
        if (lstat(dir, &st) != 0) {
            LOG_FATAL("Storage check failed. Directory %s: %s", dir, strerror(errno));
            return nullptr;
        }
    }
    dbs *db = static_cast<dbs *>(krv_calloc(1, sizeof(dbs)));
    pthread_rwlock_init(&db->agents.guard, nullptr);
    db->agents.by_id = new std::unordered_map<uint64_t, dbs_agent *>();
    db->agents.names = {dbs_sync_names, db};
    for (uint32_t type : SYMBOL_TYPES) {
        db->smaps[type - 1] = symbols_open(type);
        if (db->smaps[type - 1] == nullptr) {
            (void)dbs_close(db);
            return nullptr;
        }
    }
    // No other thread exists yet: the registry is filled without its lock. The directory was
    // checked just above.
    (void)dbs_foreach_agent(&db->agents, dbs_agents_load_cb);
    // Staging files left by the last run reach the day files before any agent can send;
    // samples that cannot be moved have been logged where they failed, and the store opens
    // all the same.
    (void)dbs_kv_recover(&db->agents);
    db->kv_maint =
        dbs_kv_maintainer_start(&db->agents, KV_MAINTAIN_INTERVAL_MS, dbs_sync_symbols, db);
    if (db->kv_maint == nullptr) {
        (void)dbs_close(db);
        return nullptr;
    }
    return db;
}

int dbs_sync(dbs *) {
    int rc = 0;
    dev_t done[std::size(STORE_DIRS)];
    size_t n = 0;
    for (const char *dir : STORE_DIRS) {
        struct stat st;
        if (stat(dir, &st) != 0) {
            LOG_SYSERR_PATH("stat", dir);
            rc = -1;
            continue;
        }
        if (std::find(done, done + n, st.st_dev) != done + n)
            continue;
        done[n++] = st.st_dev;
        if (sys_sync_volume(dir) != 0)
            rc = -1;
    }
    return rc;
}

int dbs_quiesce(dbs *db) {
    if (db->kv_maint != nullptr)
        dbs_kv_maintainer_stop(db->kv_maint);
    db->kv_maint = nullptr;
    int rc = 0;
    for (smap *m : db->smaps)
        if (m != nullptr && smap_sync(m) != 0)
            rc = -1;
    return rc;
}

int dbs_close(dbs *db) {
    int rc = dbs_quiesce(db);
    for (smap *m : db->smaps) {
        if (m != nullptr && smap_close(m) != 0)
            rc = -1;
    }
    for (uint64_t i = 0; i < db->agents.count; i++) {
        db->agents.items[i]->~dbs_agent();
        free(db->agents.items[i]);
    }
    free(db->agents.items);
    delete db->agents.by_id;
    pthread_rwlock_destroy(&db->agents.guard);
    free(db);
    return rc;
}

smap *dbs_smap(dbs *db, uint32_t type) {
    return type >= SYM_THREAD && type <= SYM_KEY ? db->smaps[type - 1] : nullptr;
}

// The item of an agent, or NULL. The caller holds the registry's lock.
static dbs_agent *dbs_agents_lookup(dbs_agents *agents, uint64_t aid) {
    auto it = agents->by_id->find(aid);
    return it != agents->by_id->end() ? it->second : nullptr;
}

int dbs_agent_register(dbs *db, const uint8_t identity[64], uint64_t aid) {
    KRV_LOCKCALL(pthread_rwlock_wrlock(&db->agents.guard));
    int rc = EEXIST;
    if (dbs_agents_lookup(&db->agents, aid) == nullptr) {
        // An agent directory that was not loaded at open (its identity file was missing or
        // unreadable) is repaired by agent_save and still gets its item.
        rc = agent_save(identity, aid);
        if (rc == 0 || rc == EEXIST)
            dbs_agents_append(&db->agents, aid);
    }
    KRV_LOCKCALL(pthread_rwlock_unlock(&db->agents.guard));
    return rc;
}

dbs_agent *dbs_agent_find(dbs *db, uint64_t aid) {
    LOG_DEBUG("SEARCHING FOR AGENT %016lX", aid);
    KRV_LOCKCALL(pthread_rwlock_rdlock(&db->agents.guard));
    dbs_agent *a = dbs_agents_lookup(&db->agents, aid);
    KRV_LOCKCALL(pthread_rwlock_unlock(&db->agents.guard));
    return a;
}

uint32_t dbs_symbol_store(dbs *db, uint32_t type, uint16_t len, const char *name) {
    smap *m = dbs_smap(db, type);
    return m ? smap_store(m, len, name) : 0;
}

uint32_t dbs_symbol_store_bounded(dbs *db, uint32_t type, uint16_t len, const char *name,
                                  uint64_t file_max) {
    smap *m = dbs_smap(db, type);
    if (m == nullptr)
        return 0;
    const uint32_t id = smap_find_id(m, len, name);
    if (id != 0)
        return id;
    KRV_LOCKCALL(pthread_rwlock_rdlock(&m->guard));
    const uint64_t end = m->offset;
    KRV_LOCKCALL(pthread_rwlock_unlock(&m->guard));
    // The record: 6-byte head and name, filled up to a multiple of 16.
    const uint64_t record = (uint64_t{len} + 6 + 15) / 16 * 16;
    if (end + record > file_max)
        return DBS_SYMBOL_FULL;
    return smap_store(m, len, name);
}

uint32_t dbs_symbol_find(dbs *db, uint32_t type, const char *name, uint16_t len) {
    smap *m = dbs_smap(db, type);
    return m ? smap_find_id(m, len, name) : 0;
}

int dbs_symbols_resolve(dbs *db, uint32_t type, uint32_t n, const uint32_t *ids, void *ctx,
                        symbol_cb cb) {
    smap *m = dbs_smap(db, type);
    if (m == nullptr)
        return -1;
    for (uint32_t i = 0; i < n; i++) {
        const char *name = smap_get_name(m, ids[i]);
        if (name == nullptr) {
            LOG_PEER_WARN("Symbol [%u] not found!", ids[i]);
            continue;
        }
        if (cb(ctx, type, ids[i], static_cast<uint16_t>(strlen(name)), 0, name) != 0)
            break;
    }
    return 0;
}
