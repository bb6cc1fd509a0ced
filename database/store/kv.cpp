#include "database/store/kv.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/store/agent_state.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/format.h"
#include "lib/io.h"
#include "lib/log.h"
#include "lib/xalloc.h"

namespace {

constexpr const char *AGENTS_DIR = "storage.db/data";
constexpr const char *STAGES = "/stages";
constexpr const char *STAGE = "stage";
constexpr const char *UNSTAGE = "unstage";
constexpr const char *HELD = "held";
constexpr const char *HELD_TMP = "held.tmp";
constexpr const char *JOURNAL = "journal";

// A range of more days than this is walked over the listing of the agent's "kv" directory
// when it holds fewer entries than the range has days: a request for a long range costs what
// the agent stored, not one look-up per day.
constexpr uint64_t KV_DAY_LIST_MIN = 16;

// Records read at a time while a tail is examined from its end.
constexpr size_t KV_TAIL_CHUNK = 256;

// Times a day file is opened again when an archive run removed it under the writer.
constexpr int KV_PURGED_RETRIES = 3;

// "storage.db/data/<agent>/kv<suffix>"; every suffix used here fits.
struct kv_path {
    char text[96];
    kv_path(uint64_t aid, const char *suffix) {
        snprintf(text, sizeof text, "%s/%016lX/kv%s", AGENTS_DIR, aid, suffix);
    }
};

// "storage.db/data/<agent>/kv/stages/<name>".
struct kv_stages_path {
    char text[96];
    kv_stages_path(uint64_t aid, const char *name) {
        snprintf(text, sizeof text, "%s/%016lX/kv%s/%s", AGENTS_DIR, aid, STAGES, name);
    }
};

// "storage.db/data/<agent>/kv/<day>.<key>".
struct kv_day_path {
    char text[96];
    kv_day_path(uint64_t aid, uint32_t day, uint32_t key) {
        snprintf(text, sizeof text, "%s/%016lX/kv/%u.%u", AGENTS_DIR, aid, day, key);
    }
};

uint32_t kv_day_of(uint64_t time_ms) {
    return static_cast<uint32_t>(time_ms / DAY_MS);
}

// True when `name` is a day file name "<day>.<key>".
bool kv_parse_day_name(const char *name, uint32_t *day, uint32_t *key) {
    return parse_u32_prefix(&name, day) && *name++ == '.' && parse_u32_prefix(&name, key) &&
           *name == '\0';
}

template <typename T> bool all_zero(const T &rec) {
    const auto *p = reinterpret_cast<const uint8_t *>(&rec);
    return std::all_of(p, p + sizeof rec, [](uint8_t b) { return b == 0; });
}

// Cuts the file open as fd at `path` back from `size` over a partial record and over the
// records at its end for which bad(record) holds, reading them from the end. `what` names
// the records for the WARN line that tells a cut. The size kept, or -1 when the file cannot
// be read or cut (logged).
template <typename Rec, typename Bad>
int64_t cut_bad_tail(int fd, const char *path, uint64_t size, const char *what, Bad bad) {
    uint64_t keep = size - size % sizeof(Rec);
    Rec chunk[KV_TAIL_CHUNK];
    for (bool more = true; more && keep > 0;) {
        const uint64_t n = std::min<uint64_t>(keep / sizeof(Rec), KV_TAIL_CHUNK);
        const uint64_t at = keep - n * sizeof(Rec);
        if (io_pread_full(fd, chunk, n * sizeof(Rec), at) != static_cast<ssize_t>(n * sizeof(Rec))) {
            LOG_SYSERR_PATH("pread", path);
            return -1;
        }
        uint64_t i = n;
        while (i > 0 && bad(chunk[i - 1]))
            i--;
        more = i == 0;
        keep = at + i * sizeof(Rec);
    }
    if (keep == size)
        return static_cast<int64_t>(size);
    if (size - keep < sizeof(Rec))
        LOG_WARN("%s ends inside a record: cut from %" PRIu64 " to %" PRIu64 " bytes.", path,
                 size, keep);
    else
        LOG_WARN("%s: %" PRIu64 " bytes from offset %" PRIu64 " hold no %s (a torn tail, such as "
                 "the zeros a power loss leaves): cut.",
                 path, size - keep, keep, what);
    if (ftruncate(fd, static_cast<off_t>(keep)) != 0) {
        LOG_SYSERR_PATH("ftruncate", path);
        return -1;
    }
    return static_cast<int64_t>(keep);
}

// Cuts a day file of day `day` back over what no sample of it can be.
int64_t kv_day_cut_tail(int fd, const char *path, uint32_t day, uint64_t size) {
    return cut_bad_tail<kv_sample>(fd, path, size, "samples of its day", [day](const kv_sample &s) {
        return all_zero(s) || kv_day_of(be64toh(s.time)) != day;
    });
}

// Stops the process at a step of a move when a test asks for it.
void kv_crash_point([[maybe_unused]] uint32_t step) {
#ifdef KRV_TEST_HOOKS
    if (test_setting_ms(KV_CRASH_AT_ENV, 0) == step)
        _exit(KV_CRASH_STATUS);
#endif
}

// ---- staging ------------------------------------------------------------------------------

// Closes the open stage file. -1 when the close fails (logged).
int kv_stage_close(dbs_kv_state *kv) {
    int rc = 0;
    if (kv->stage_fd >= 0 && close(kv->stage_fd) != 0) {
        LOG_SYSERR("close");
        rc = -1;
    }
    kv->stage_fd = -1;
    kv->stage_size = 0;
    kv->staged = 0;
    return rc;
}

// Opens the agent's stage file for appending, cut back over a partial record and a tail of
// zeros, so that every record appended follows the last whole one. 0, or -1 with the failed
// call in *call (errno set).
int kv_stage_open(dbs_agent *a, const char **call) {
    kv_stages_path path(a->id, STAGE);
    fd_owner fd(open(path.text, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        *call = fd.valid() ? "fstat" : "open";
        return -1;
    }
    const int64_t size = cut_bad_tail<kv_stage_rec>(fd.get(), path.text,
                                                    static_cast<uint64_t>(st.st_size),
                                                    "staged records", all_zero<kv_stage_rec>);
    if (size < 0) {
        *call = "ftruncate";
        return -1;
    }
    a->kv.stage_fd = fd.release();
    a->kv.stage_size = static_cast<uint64_t>(size);
    a->kv.staged = 0;
    return 0;
}

// Hands the full stage to the maintainer as "unstage", unless the previous one is still
// there. 0 when it was handed over; -1 (logged) when it could not be, and the samples go on
// to whichever stage is open.
int kv_stage_rotate(dbs_agent *a) {
    kv_stages_path unstage(a->id, UNSTAGE);
    struct stat st;
    if (stat(unstage.text, &st) == 0) {
        LOG_WARN("Unstage file still exists!");
        return -1;
    }
    if (errno != ENOENT) {
        LOG_SYSERR("stat");
        return -1;
    }
    int rc = kv_stage_close(&a->kv);
    kv_stages_path stage(a->id, STAGE);
    if (rename(stage.text, unstage.text) != 0) {
        LOG_ERROR("Stage file rename error: %s", strerror(errno));
        rc = -1;
    }
    // The store is sequentially consistent: everything above is visible to the maintainer
    // once it sees the flag.
    a->kv.unstage_pending.store(1);
    return rc;
}

// ---- files a move reads -------------------------------------------------------------------

// A staging or held file as a move found it: whether it exists, its inode and size, and
// whether it held records of zeros.
struct kv_input {
    bool present = false;
    uint64_t ino = 0;
    uint64_t size = 0;
    bool zeros = false;
};

// Reads the file `name` under the agent's "kv/stages" into *f and appends its records of the
// agent to *recs, forcing it to the disk first when `sync` is set. Records of zeros (data a
// power loss never wrote) and records of other agents are left out, and told when `tell` is
// set. 0 (also for a missing file), or -1 when it exists but cannot be read or synced
// (logged).
int kv_input_read(uint64_t aid, const char *name, bool sync, bool tell, kv_input *f,
                  std::vector<kv_stage_rec> *recs) {
    kv_stages_path path(aid, name);
    *f = kv_input{};
    fd_owner fd(open(path.text, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid()) {
        if (errno == ENOENT)
            return 0;
        LOG_ERROR("Cannot open %s stage file : %s", path.text, strerror(errno));
        return -1;
    }
    if (fstat(fd.get(), &st) != 0) {
        LOG_ERROR("Cannot process %s stage file : %s", path.text, strerror(errno));
        return -1;
    }
    if (sync && sys_sync_fd(fd.get(), path.text, true) != 0)
        return -1;
    f->present = true;
    f->ino = static_cast<uint64_t>(st.st_ino);
    f->size = static_cast<uint64_t>(st.st_size);
    // Read behind the records already taken and kept in place: the file is held in memory
    // once.
    const size_t first = recs->size(), n = f->size / sizeof(kv_stage_rec);
    recs->resize(first + n);
    const size_t want = n * sizeof(kv_stage_rec);
    if (io_pread_full(fd.get(), recs->data() + first, want, 0) != static_cast<ssize_t>(want)) {
        LOG_ERROR("Cannot read %s stage file : %s", path.text, strerror(errno));
        recs->resize(first);
        return -1;
    }
    size_t zeros = 0, others = 0, first_zero = 0, kept = first;
    for (size_t i = 0; i < n; i++) {
        const kv_stage_rec &r = (*recs)[first + i];
        if (r.agent_id == aid) {
            (*recs)[kept++] = r;
        } else if (all_zero(r)) {
            first_zero = zeros++ == 0 ? i : first_zero;
        } else {
            others++;
        }
    }
    recs->resize(kept);
    f->zeros = zeros != 0;
    if (!tell)
        return 0;
    if (zeros != 0)
        LOG_WARN("Stage file %s: %zu bytes of zeros from offset %zu hold no records (the data "
                 "a power loss never wrote): skipped.",
                 path.text, zeros * sizeof(kv_stage_rec), first_zero * sizeof(kv_stage_rec));
    if (others != 0)
        LOG_WARN("Stage file %s: %zu records of other agents dropped.", path.text, others);
    return 0;
}

// ---- the journal of a move -----------------------------------------------------------------

// The journal's head: the staging and held files the move takes (inode 0: none) and, after
// it, the size of every day file the move appends to before it began. Host byte order.
// A journal without the mark (of an earlier version) names only a staging file.
constexpr uint64_t KV_JOURNAL_MARK = 0x314C4E524A564BFF;
struct kv_journal_head {
    uint64_t mark;
    uint64_t stage_ino;
    uint64_t stage_size;
    uint64_t held_ino;
    uint64_t held_size;
};
static_assert(sizeof(kv_journal_head) == 40);

struct kv_journal_entry {
    uint32_t day;
    uint32_t key;
    uint64_t size;
};
static_assert(sizeof(kv_journal_entry) == 16);

// The staging records that go to one day file: same key, same day.
struct kv_group {
    uint32_t day;
    uint32_t key;
    size_t begin;
    size_t end;
};

// Splits sorted records of one agent into their day files.
std::vector<kv_group> kv_groups(std::span<const kv_stage_rec> recs) {
    std::vector<kv_group> groups;
    for (size_t i = 0; i < recs.size(); i++) {
        const uint32_t day = kv_day_of(recs[i].time);
        const auto key = static_cast<uint32_t>(recs[i].key);
        if (groups.empty() || groups.back().day != day || groups.back().key != key)
            groups.push_back({day, key, i, i});
        groups.back().end = i + 1;
    }
    return groups;
}

// Cuts a day file back over a torn tail before a move records its size: the size it then
// has (0 when it is missing), or -1 when it cannot be opened (its append tells why) or cut
// (logged).
int64_t kv_day_prepare(uint64_t aid, uint32_t day, uint32_t key) {
    kv_day_path path(aid, day, key);
    fd_owner fd(open(path.text, O_RDWR | O_CLOEXEC));
    struct stat st;
    if (!fd.valid())
        return errno == ENOENT ? 0 : -1;
    if (fstat(fd.get(), &st) != 0) {
        LOG_SYSERR_PATH("fstat", path.text);
        return -1;
    }
    return kv_day_cut_tail(fd.get(), path.text, day, static_cast<uint64_t>(st.st_size));
}

// Writes the journal of a move: its files and the sizes the day files have before it, forced
// to the disk with its directory entry before any day file grows. -1 (logged) when it cannot
// be written; it is then removed, and the move waits for a later one.
int kv_journal_write(uint64_t aid, const kv_input &stage, const kv_input &held,
                     std::span<const kv_group> groups) {
    const kv_journal_head head{KV_JOURNAL_MARK, stage.ino, stage.size, held.ino, held.size};
    std::vector<uint8_t> bytes(sizeof head);
    memcpy(bytes.data(), &head, sizeof head);
    for (const kv_group &g : groups) {
        const int64_t size = kv_day_prepare(aid, g.day, g.key);
        if (size < 0)
            continue; // its append fails as well
        const kv_journal_entry e{g.day, g.key, static_cast<uint64_t>(size)};
        const auto *p = reinterpret_cast<const uint8_t *>(&e);
        bytes.insert(bytes.end(), p, p + sizeof e);
    }
    kv_stages_path path(aid, JOURNAL);
    fd_owner fd(open(path.text, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        LOG_SYSERR_PATH("open", path.text);
        return -1;
    }
    int rc = io_write_all(fd.get(), bytes.data(), bytes.size());
    if (rc != 0)
        LOG_SYSERR_PATH("write", path.text);
    kv_path stages(aid, STAGES);
    if (rc != 0 || sys_sync_fd(fd.get(), path.text, true) != 0 || sys_sync_dir(stages.text) != 0) {
        fd.reset();
        unlink(path.text);
        return -1;
    }
    return 0;
}

void kv_journal_remove(uint64_t aid) {
    kv_stages_path path(aid, JOURNAL);
    if (unlink(path.text) != 0 && errno != ENOENT)
        LOG_SYSERR_PATH("unlink", path.text);
}

// A journal as read: its head (that of an earlier version widened) and its entries. False
// when there is none or it has no whole head: no day file grew by its move.
bool kv_journal_read(uint64_t aid, kv_journal_head *head, std::vector<kv_journal_entry> *entries) {
    kv_stages_path path(aid, JOURNAL);
    const std::string bytes = [&] {
        std::string out;
        fd_owner fd(open(path.text, O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno != ENOENT)
                LOG_SYSERR_PATH("open", path.text);
            return out;
        }
        char chunk[4096];
        ssize_t n;
        while ((n = io_read_full(fd.get(), chunk, sizeof chunk)) > 0)
            out.append(chunk, static_cast<size_t>(n));
        if (n < 0) {
            LOG_SYSERR_PATH("read", path.text);
            out.clear();
        }
        return out;
    }();
    size_t at;
    *head = kv_journal_head{};
    if (bytes.size() >= sizeof *head && memcmp(bytes.data(), &KV_JOURNAL_MARK, 8) == 0) {
        memcpy(head, bytes.data(), sizeof *head);
        at = sizeof *head;
    } else if (bytes.size() >= 16) {
        memcpy(&head->stage_ino, bytes.data(), 8);
        memcpy(&head->stage_size, bytes.data() + 8, 8);
        at = 16;
    } else {
        return false;
    }
    for (; bytes.size() - at >= sizeof(kv_journal_entry); at += sizeof(kv_journal_entry)) {
        kv_journal_entry e;
        memcpy(&e, bytes.data() + at, sizeof e);
        entries->push_back(e);
    }
    return true;
}

// Where the staging file a journal names stands now: "unstage" or "stage" (whichever has its
// inode), or NULL when it is gone.
const char *kv_journal_stage(uint64_t aid, const kv_journal_head &head) {
    if (head.stage_ino == 0)
        return nullptr;
    for (const char *name : {UNSTAGE, STAGE}) {
        kv_stages_path path(aid, name);
        struct stat st;
        if (lstat(path.text, &st) == 0 && static_cast<uint64_t>(st.st_ino) == head.stage_ino)
            return name;
    }
    return nullptr;
}

// Whether the held file is no longer the one the journal names: the move replaced or removed
// it, which it does only once every day file has its samples.
bool kv_held_changed(uint64_t aid, const kv_journal_head &head) {
    kv_stages_path path(aid, HELD);
    struct stat st;
    if (lstat(path.text, &st) != 0)
        return head.held_ino != 0;
    return head.held_ino != static_cast<uint64_t>(st.st_ino) ||
           head.held_size != static_cast<uint64_t>(st.st_size);
}

// Group (day, key) pairs whose samples a recovery must not move again.
using kv_done_groups = std::vector<std::pair<uint32_t, uint32_t>>;

// Settles the move an agent's journal tells of, if any, and removes the journal:
// - its staging file gone, or its held file changed: the move was complete; a staging file
//   still there is removed;
// - its staging file whole on the disk (the size the journal gives, no records of zeros):
//   the day files are cut back to the journal's sizes, and the file is moved again;
// - its staging file empty or short (a power loss): the day files are kept, cut only over a
//   torn tail, and the groups of those that grew go to *done: their samples are not moved
//   again.
// 0, or -1 when a file could not be cut or removed (the journal then stays; logged).
int kv_journal_settle(uint64_t aid, kv_done_groups *done) {
    kv_journal_head head;
    std::vector<kv_journal_entry> entries;
    if (!kv_journal_read(aid, &head, &entries)) {
        kv_journal_remove(aid);
        return 0;
    }
    const char *stage = kv_journal_stage(aid, head);
    if ((head.stage_ino != 0 && stage == nullptr) || kv_held_changed(aid, head)) {
        if (stage != nullptr) {
            kv_stages_path path(aid, stage);
            kv_path stages(aid, STAGES);
            if (unlink(path.text) != 0 || sys_sync_dir(stages.text) != 0) {
                LOG_SYSERR_PATH("unlink", path.text);
                return -1;
            }
        }
        kv_journal_remove(aid);
        return 0;
    }
    bool whole = true;
    if (stage != nullptr) {
        kv_input f;
        std::vector<kv_stage_rec> recs;
        if (kv_input_read(aid, stage, false, false, &f, &recs) != 0)
            return -1;
        whole = f.size == head.stage_size && !f.zeros;
        if (!whole)
            LOG_WARN("Stage file %s/%016lX/kv%s/%s holds %" PRIu64 " of the %" PRIu64
                     " bytes its interrupted move took (a power loss): the day files keep what "
                     "that move appended.",
                     AGENTS_DIR, aid, STAGES, stage, f.size, head.stage_size);
    }
    for (const kv_journal_entry &e : entries) {
        kv_day_path day(aid, e.day, e.key);
        fd_owner fd(open(day.text, O_RDWR | O_CLOEXEC));
        struct stat st;
        if (!fd.valid() && errno != ENOENT && errno != EISDIR) {
            LOG_SYSERR_PATH("open", day.text);
            return -1;
        }
        // A missing file (or a directory in its place) took nothing of the move.
        if (!fd.valid())
            continue;
        if (fstat(fd.get(), &st) != 0) {
            LOG_SYSERR_PATH("fstat", day.text);
            return -1;
        }
        if (static_cast<uint64_t>(st.st_size) <= e.size)
            continue;
        if (!whole) {
            done->emplace_back(e.day, e.key);
            if (kv_day_cut_tail(fd.get(), day.text, e.day, static_cast<uint64_t>(st.st_size)) < 0)
                return -1;
            continue;
        }
        LOG_WARN("Day file %s cut back from %" PRIu64 " to %" PRIu64
                 " bytes: its staging file is moved again.",
                 day.text, static_cast<uint64_t>(st.st_size), e.size);
        if (ftruncate(fd.get(), static_cast<off_t>(e.size)) != 0) {
            LOG_SYSERR_PATH("ftruncate", day.text);
            return -1;
        }
    }
    kv_journal_remove(aid);
    return 0;
}

// ---- appending to day files ----------------------------------------------------------------

// The first failure of a move's appends, for its summary line.
struct kv_failure {
    const char *call = nullptr;
    char path[96] = "";
    int err = 0;
};

void kv_failure_note(kv_failure *f, const char *call, const char *path, int err) {
    if (f->call != nullptr)
        return;
    f->call = call;
    snprintf(f->path, sizeof f->path, "%s", path);
    f->err = err;
}

// Opens a day file for appending, created when missing (*created then set), and locked
// against an archive run's purge; one the purge removed meanwhile is opened again, so that
// nothing is appended to a file no longer in the store. The descriptor, or -1 (errno set).
int kv_day_open(const char *path, bool *created) {
    for (int attempt = 0;; attempt++) {
        int fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0)
                *created = true;
            else if (errno == EEXIST)
                continue; // made by someone else meanwhile
        }
        if (fd < 0)
            return -1;
        struct stat st;
        int rc = sys_lock_wait(fd);
        if (rc == 0)
            rc = fstat(fd, &st);
        if (rc == 0 && (st.st_nlink > 0 || attempt == KV_PURGED_RETRIES)) {
            if (st.st_nlink == 0) {
                close(fd);
                errno = ENOENT;
                return -1;
            }
            return fd;
        }
        const int e = errno;
        close(fd);
        if (rc != 0) {
            errno = e;
            return -1;
        }
    }
}

// How a move forces the day files it appends to onto the disk. A move of a few day files
// keeps each open (and locked against an archive run's purge) and forces them one by one; a
// move of more forces its whole volume once instead (syncfs): forcing files one by one costs
// a commit of the file system each, which made a move of 501 samples of 501 keys wait some
// 100 ms, and the maintainer serves every agent in turn. The volume is opened before the
// first append, so that a write-back error of the appended data reaches the move even when
// another sync has met it first.
struct kv_unsynced {
    fd_owner volume; // the agent's "kv" directory when the volume is forced
    std::vector<std::pair<fd_owner, std::string>> files; // otherwise the day files appended to
};

// Forces the day files a move appended to onto the disk. 0, or -1 when that failed (logged).
int kv_sync_appended(const char *dir, kv_unsynced *u) {
    if (u->volume.valid())
        return sys_sync_volume_fd(u->volume.get(), dir);
    int rc = 0;
    for (auto &[fd, path] : u->files)
        if (sys_sync_fd(fd.get(), path.c_str(), true) != 0)
            rc = -1;
    u->files.clear();
    return rc;
}

// Appends the records of one group to its day file, which joins *unsynced (forced to the disk
// once every group is appended). *done gets the number of its records the file holds
// afterwards. 0 when all did; 1 when some could not be appended (the failure goes to *fail; a
// partial sample is cut off, so readers never meet it); -1 when a partial sample could not be
// cut off (logged).
int kv_append_group(uint64_t aid, const kv_group &g, std::span<const kv_stage_rec> recs,
                    size_t *done, bool *created, kv_failure *fail, kv_unsynced *unsynced) {
    *done = 0;
    kv_day_path path(aid, g.day, g.key);
    fd_owner fd(kv_day_open(path.text, created));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        kv_failure_note(fail, fd.valid() ? "fstat" : "open", path.text, errno);
        return 1;
    }
    // The tail was cut when the journal was written: this finds nothing to cut unless the
    // file was replaced since.
    const int64_t size =
        kv_day_cut_tail(fd.get(), path.text, g.day, static_cast<uint64_t>(st.st_size));
    if (size < 0) {
        kv_failure_note(fail, "ftruncate", path.text, errno);
        return 1;
    }
    std::vector<kv_sample> buf;
    buf.reserve(g.end - g.begin);
    for (size_t i = g.begin; i < g.end; i++)
        buf.push_back({htobe64(recs[i].time), htobe64(recs[i].value)});
    const size_t want = buf.size() * sizeof(kv_sample);
    size_t written = 0;
    while (written < want) {
        const ssize_t n =
            write(fd.get(), reinterpret_cast<const uint8_t *>(buf.data()) + written, want - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            kv_failure_note(fail, "write", path.text, n < 0 ? errno : ENOSPC);
            break;
        }
        written += static_cast<size_t>(n);
    }
    *done = written / sizeof(kv_sample);
    const uint64_t keep = static_cast<uint64_t>(size) + *done * sizeof(kv_sample);
    if (written % sizeof(kv_sample) != 0 && ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) {
        LOG_SYSERR_PATH("ftruncate", path.text);
        return -1;
    }
    if (written > 0 && !unsynced->volume.valid())
        unsynced->files.emplace_back(std::move(fd), path.text);
    return written == want ? 0 : 1;
}

// ---- a move --------------------------------------------------------------------------------

// Settles the held file once the day files have what they took: the records that could not
// be appended replace it (at most KV_HELD_MAX; the rest are dropped and counted), or it is
// removed when there are none. *changed tells whether the file changed, which completes
// the move.
void kv_hold(uint64_t aid, const kv_input &held_before, std::span<const kv_stage_rec> held,
             bool *changed) {
    kv_stages_path path(aid, HELD), tmp(aid, HELD_TMP);
    *changed = false;
    size_t dropped = 0;
    if (held.size() > KV_HELD_MAX) {
        dropped = held.size() - KV_HELD_MAX;
        held = held.first(KV_HELD_MAX);
    }
    if (!held.empty()) {
        fd_owner fd(open(tmp.text, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        int rc = fd.valid() ? io_write_all(fd.get(), held.data(), held.size_bytes()) : -1;
        if (rc != 0)
            LOG_SYSERR_PATH(fd.valid() ? "write" : "open", tmp.text);
        if (rc == 0)
            rc = sys_sync_fd(fd.get(), tmp.text, true);
        if (rc == 0 && rename(tmp.text, path.text) != 0) {
            LOG_SYSERR_PATH("rename", path.text);
            rc = -1;
        }
        if (rc == 0) {
            *changed = true;
        } else {
            unlink(tmp.text);
            dropped += held.size();
        }
    }
    if (!*changed && held_before.present) {
        if (unlink(path.text) != 0)
            LOG_SYSERR_PATH("unlink", path.text);
        *changed = true;
    }
    if (dropped != 0)
        LOG_ERROR("Agent [%016lX]: %zu samples dropped: their day files could not be written "
                  "and no more than %zu are held for a later move.",
                  aid, dropped, KV_HELD_MAX);
}

// Leaves out the records of groups a recovery found already in their day files.
void kv_leave_out(std::vector<kv_stage_rec> *recs, const kv_done_groups &done) {
    if (done.empty())
        return;
    std::erase_if(*recs, [&](const kv_stage_rec &r) {
        const std::pair<uint32_t, uint32_t> g{kv_day_of(r.time), static_cast<uint32_t>(r.key)};
        return std::find(done.begin(), done.end(), g) != done.end();
    });
}

// Appends the groups to their day files; the records of groups that could not take them all
// go to *held. 0, or -1 when the day files could not be forced to the disk.
int kv_append_groups(uint64_t aid, std::span<const kv_stage_rec> recs,
                     std::span<const kv_group> groups, std::vector<kv_stage_rec> *held) {
    kv_failure fail;
    bool created = false;
    size_t failed_groups = 0;
    kv_path dir(aid, "");
    kv_unsynced unsynced;
    // A forced volume holds the directory entries of the day files made as well.
    const bool many = groups.size() > KV_SYNC_EACH_MAX;
    if (many) {
        unsynced.volume.reset(open(dir.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!unsynced.volume.valid()) {
            LOG_SYSERR_PATH("open", dir.text);
            return -1;
        }
    }
    for (const kv_group &g : groups) {
        size_t done = 0;
        const int rc = kv_append_group(aid, g, recs, &done, &created, &fail, &unsynced);
        if (rc < 0)
            return -1;
        if (rc > 0) {
            held->insert(held->end(), recs.begin() + static_cast<ptrdiff_t>(g.begin + done),
                         recs.begin() + static_cast<ptrdiff_t>(g.end));
            failed_groups++;
        }
    }
    if (kv_sync_appended(dir.text, &unsynced) != 0 ||
        (created && !many && sys_sync_dir(dir.text) != 0))
        return -1;
    if (failed_groups != 0)
        LOG_ERROR("Agent [%016lX]: %zu samples of %zu day files kept for a later move (%s %s: %s).",
                  aid, held->size(), failed_groups, fail.call, fail.path, strerror(fail.err));
    return 0;
}

} // namespace

int kv_stage_rec_cmp(const void *a, const void *b) {
    const auto *x = static_cast<const kv_stage_rec *>(a);
    const auto *y = static_cast<const kv_stage_rec *>(b);
    if (x->agent_id != y->agent_id)
        return x->agent_id < y->agent_id ? -1 : 1;
    if (x->key != y->key)
        return x->key < y->key ? -1 : 1;
    if (x->time != y->time)
        return x->time < y->time ? -1 : 1;
    return 0;
}

namespace {

// Opens the agent's stage unless it is open. False when it cannot be (the sample is lost,
// counted).
bool kv_stage_ready(dbs_agent *a) {
    const char *call = "write";
    if (a->kv.stage_fd >= 0 || kv_stage_open(a, &call) == 0)
        return true;
    kv_stages_path path(a->id, STAGE);
    dbs_agent_lost(a, 0, 1, call, path.text, errno);
    return false;
}

} // namespace

int dbs_kv_save(dbs_agent *a, uint32_t key, uint64_t time_ms, uint64_t value) {
    dbs_kv_state *kv = &a->kv;
    // Opened first, so that the size of a stage left on disk counts.
    if (!kv_stage_ready(a))
        return -1;
    // A stage that cannot be handed over yet takes the sample all the same, up to its bound;
    // one at its bound is handed over as soon as it can be, however it was opened.
    const uint64_t bound = KV_STAGE_MAX * sizeof(kv_stage_rec);
    if ((kv->staged > KV_STAGE_ROTATE || kv->stage_size >= bound) &&
        kv->unstage_pending.load() == 0) {
        (void)kv_stage_rotate(a);
        if (!kv_stage_ready(a))
            return -1;
    }
    if (kv->stage_size >= bound)
        return 1;
    const kv_stage_rec rec{a->id, time_ms, value, key};
    // One write(2) per sample: a sample handed to the store survives a crash of the process.
    if (io_write_all(kv->stage_fd, &rec, sizeof rec) == 0) {
        kv->stage_size += sizeof rec;
        kv->staged++;
        if (a->losses.samples != 0 || a->losses.rcalls != 0)
            dbs_agent_tell_losses(a, false);
        return 0;
    }
    const int e = errno;
    kv_stages_path path(a->id, STAGE);
    // A part of the record may have been written: the file goes back to whole records.
    if (ftruncate(kv->stage_fd, static_cast<off_t>(kv->stage_size)) != 0) {
        LOG_SYSERR_PATH("ftruncate", path.text);
        (void)kv_stage_close(kv);
    }
    dbs_agent_lost(a, 0, 1, "write", path.text, e);
    return -1;
}

int dbs_agent_kv_close(dbs *, dbs_agent *a) {
    return kv_stage_close(&a->kv);
}

int dbs_kv_move(uint64_t aid, const char *name) {
    kv_done_groups done;
    if (kv_journal_settle(aid, &done) != 0)
        return -1;
    kv_input stage, held;
    std::vector<kv_stage_rec> recs;
    if (kv_input_read(aid, name, true, true, &stage, &recs) != 0 ||
        kv_input_read(aid, HELD, false, true, &held, &recs) != 0)
        return -1;
    kv_leave_out(&recs, done);
    kv_stages_path path(aid, name), held_path(aid, HELD);
    if (recs.empty()) {
        // Nothing to append: the files hold no sample that is not in its day file already.
        for (const char *p : {path.text, held_path.text})
            if (unlink(p) != 0 && errno != ENOENT)
                LOG_SYSERR_PATH("unlink", p);
        return 0;
    }
    qsort(recs.data(), recs.size(), sizeof(kv_stage_rec), kv_stage_rec_cmp);
    const std::vector<kv_group> groups = kv_groups(recs);
    // Without a journal a move that stops half way could not be taken back before it is
    // repeated.
    if (kv_journal_write(aid, stage, held, groups) != 0)
        return -1;
    kv_crash_point(1);
    std::vector<kv_stage_rec> kept;
    if (kv_append_groups(aid, recs, groups, &kept) != 0)
        return -1; // the journal takes back what was appended at the next move
    kv_crash_point(2);
    bool held_changed = false;
    kv_hold(aid, held, kept, &held_changed);
    kv_path stages(aid, STAGES);
    if (held_changed && sys_sync_dir(stages.text) != 0)
        return -1;
    kv_crash_point(3);
    if (stage.present && (unlink(path.text) != 0 || sys_sync_dir(stages.text) != 0)) {
        LOG_SYSERR_PATH("unlink", path.text);
        return -1;
    }
    kv_crash_point(4);
    kv_journal_remove(aid);
    LOG_DEBUG("Stage file [%s] processed!", path.text);
    return 0;
}

namespace {

// The registry item of an agent, or NULL (also without a registry).
dbs_agent *kv_agent_of(dbs_agents *agents, uint64_t aid) {
    if (agents == nullptr)
        return nullptr;
    for (uint64_t i = 0; i < agents->count; i++)
        if (agents->items[i]->id == aid)
            return agents->items[i];
    return nullptr;
}

// Moves the agent's pending "unstage" file. One that could not be moved stays pending, so
// that the worker does not rotate over it, and is tried again after its pause.
int kv_unstage(dbs_agent *a, uint64_t now_ms) {
    kv_stages_path path(a->id, UNSTAGE);
    LOG_DEBUG("Stage file eligible to unstage: %s", path.text);
    dbs_kv_state *kv = &a->kv;
    if (dbs_kv_move(a->id, UNSTAGE) != 0) {
        const uint64_t pause =
            std::min(KV_RETRY_FIRST_MS << std::min<uint32_t>(kv->move_failures, 16), KV_RETRY_MAX_MS);
        kv->move_failures++;
        kv->move_retry_ms = now_ms + pause;
        LOG_ERROR("Stage file %s kept after %u failed moves: its samples are moved at the next "
                  "try, in %lu s.",
                  path.text, kv->move_failures, pause / 1000);
        return -1;
    }
    kv->move_failures = 0;
    kv->move_retry_ms = 0;
    // Sequentially consistent: the removal is done before the worker can see 0.
    kv->unstage_pending.store(0);
    return 0;
}

} // namespace

int dbs_kv_recover(dbs_agents *agents) {
    dir_ptr dir(opendir(AGENTS_DIR));
    if (!dir) {
        LOG_ERROR("opendir: %s %s.", AGENTS_DIR, strerror(errno));
        return -1;
    }
    int rc = 0;
    while (const dirent *e = sys_next_visible(dir.get())) {
        uint64_t aid;
        if (!parse_agent_id(e->d_name, &aid))
            continue;
        if (dbs_kv_move(aid, UNSTAGE) != 0) {
            rc = -1;
            // The maintainer tries again; until then the agent's stage does not rotate.
            if (dbs_agent *a = kv_agent_of(agents, aid))
                a->kv.unstage_pending.store(1);
        }
        if (dbs_kv_move(aid, STAGE) != 0) {
            rc = -1;
            // The agent's next samples are appended to this stage, which a journal left now
            // would no longer name whole: what the failed move appended is taken back now.
            kv_done_groups done;
            (void)kv_journal_settle(aid, &done);
            kv_stages_path path(aid, STAGE);
            LOG_ERROR("Stage file %s kept: its samples are moved with the agent's next ones.",
                      path.text);
        }
    }
    return rc;
}

int dbs_kv_maintain_pass(dbs_agents *repo) {
    return dbs_kv_maintain_pass_at(repo, monotonic_ms());
}

int dbs_kv_maintain_pass_at(dbs_agents *repo, uint64_t now_ms) {
    int rc = 0;
    for (uint64_t p = 0;; p++) {
        KRV_LOCKCALL(pthread_rwlock_rdlock(&repo->guard));
        dbs_agent *a = p < repo->count ? repo->items[p] : nullptr;
        KRV_LOCKCALL(pthread_rwlock_unlock(&repo->guard));
        if (a == nullptr)
            return rc;
        if (a->kv.unstage_pending.load() == 1 && now_ms >= a->kv.move_retry_ms &&
            kv_unstage(a, now_ms) != 0)
            rc = -1;
    }
}

struct kv_maintainer {
    dbs_agents *agents;
    void (*after_pass)(void *ctx);
    void *after_pass_ctx;
    uint32_t interval_ms;
    bool stop; // under lock
    pthread_mutex_t lock;
    pthread_cond_t wake; // on CLOCK_MONOTONIC
    pthread_t thread;
};

// Waits one interval. False once the maintainer is told to stop.
static bool kv_maintainer_wait(kv_maintainer *m) {
    const timespec deadline = monotonic_deadline(m->interval_ms);
    KRV_LOCKCALL(pthread_mutex_lock(&m->lock));
    int rc = 0;
    while (!m->stop && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&m->wake, &m->lock, &deadline);
    const bool go_on = !m->stop;
    KRV_LOCKCALL(pthread_mutex_unlock(&m->lock));
    return go_on;
}

static void *dbs_kv_maintainer(void *arg) {
    auto *m = static_cast<kv_maintainer *>(arg);
    LOG_DEBUG("Started KV maintainer.");
    // A failed move has been logged where it failed; the next pass goes on with the rest.
    while (kv_maintainer_wait(m)) {
        (void)dbs_kv_maintain_pass(m->agents);
        if (m->after_pass != nullptr)
            m->after_pass(m->after_pass_ctx);
    }
    return nullptr;
}

static void kv_maintainer_free(kv_maintainer *m) {
    pthread_cond_destroy(&m->wake);
    pthread_mutex_destroy(&m->lock);
    free(m);
}

kv_maintainer *dbs_kv_maintainer_start(dbs_agents *agents, uint32_t interval_ms,
                                       void (*after_pass)(void *ctx), void *ctx) {
    auto *m = static_cast<kv_maintainer *>(krv_calloc(1, sizeof(kv_maintainer)));
    m->agents = agents;
    m->after_pass = after_pass;
    m->after_pass_ctx = ctx;
    m->interval_ms = interval_ms;
    pthread_mutex_init(&m->lock, nullptr);
    cond_init_monotonic(&m->wake);
    const int rc = pthread_create(&m->thread, nullptr, dbs_kv_maintainer, m);
    if (rc != 0) {
        LOG_ERROR("Cannot start the KV maintainer: %s.", strerror(rc));
        kv_maintainer_free(m);
        return nullptr;
    }
    return m;
}

void dbs_kv_maintainer_stop(kv_maintainer *m) {
    KRV_LOCKCALL(pthread_mutex_lock(&m->lock));
    m->stop = true;
    pthread_cond_signal(&m->wake);
    KRV_LOCKCALL(pthread_mutex_unlock(&m->lock));
    const int rc = pthread_join(m->thread, nullptr);
    if (rc != 0)
        LOG_ERROR("Cannot join the KV maintainer: %s.", strerror(rc));
    kv_maintainer_free(m);
}

// ---- reading day files ----------------------------------------------------------------

namespace {

// Takes one look-up from the budget (none: unbounded). False when none is left.
bool kv_try(dbs_kv_budget *budget) {
    if (budget == nullptr)
        return true;
    if (budget->left == 0) {
        budget->spent = true;
        return false;
    }
    budget->left--;
    budget->tried++;
    return true;
}

// The days from `first` to `last` (clamped to day numbers that name files) whose day file
// of the key may exist, ascending: none when the agent has no "kv" directory. A range of
// more than KV_DAY_LIST_MIN days is taken from the directory's listing, unless it holds more
// entries than the range has days. 0, 1 when the budget was spent, or -1 when the directory
// exists but cannot be read (logged).
int kv_bulk_days(uint64_t aid, uint32_t key, uint64_t first, uint64_t last,
                 dbs_kv_budget *budget, std::vector<uint32_t> *days) {
    last = std::min<uint64_t>(last, UINT32_MAX);
    if (first > last)
        return 0;
    if (!kv_try(budget))
        return 1;
    kv_path path(aid, "");
    const uint64_t count = last - first + 1;
    if (count > KV_DAY_LIST_MIN) {
        dir_ptr dir(opendir(path.text));
        if (!dir) {
            if (errno == ENOENT)
                return 0;
            LOG_SYSERR_PATH("opendir", path.text);
            return -1;
        }
        uint64_t entries = 0;
        const dirent *e;
        while (entries <= count && (e = sys_next_visible(dir.get())) != nullptr) {
            if (!kv_try(budget))
                return 1;
            entries++;
            uint32_t day, k;
            if (kv_parse_day_name(e->d_name, &day, &k) && k == key && day >= first && day <= last)
                days->push_back(day);
        }
        if (entries <= count) {
            if (errno != 0) {
                LOG_SYSERR_PATH("readdir", path.text);
                return -1;
            }
            std::sort(days->begin(), days->end());
            return 0;
        }
        // More entries than days: looking each day up costs less.
        days->clear();
    } else {
        struct stat st;
        if (stat(path.text, &st) != 0) {
            if (errno == ENOENT)
                return 0;
            LOG_SYSERR_PATH("stat", path.text);
            return -1;
        }
    }
    for (uint64_t d = first; d <= last; d++)
        days->push_back(static_cast<uint32_t>(d));
    return 0;
}

// Reads the first bytes of a day file into buf, at most KV_BULK_BYTES: the number of
// bytes of whole samples read, or -1 when the file is missing or unreadable.
int64_t kv_read_day(const char *path, uint8_t *buf) {
    fd_owner fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT)
            LOG_DEBUG("No such file %s.", path);
        else
            LOG_SYSERR_PATH("open", path);
        return -1;
    }
    const ssize_t got = io_read_full(fd.get(), buf, KV_BULK_BYTES);
    if (got < 0) {
        LOG_SYSERR_PATH("read", path);
        return -1;
    }
    return got - got % static_cast<ssize_t>(sizeof(kv_sample));
}

// Hands one day file to the sink: 0 when it was delivered or is missing or empty, 1 when the
// sink ended the walk, -1 when the file exists but cannot be read (logged).
int kv_day_to_sink(const char *path, void *ctx, const dbs_kv_day_sink *sink) {
    fd_owner fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            LOG_DEBUG("No such file %s.", path);
            return 0;
        }
        LOG_SYSERR_PATH("open", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        LOG_SYSERR_PATH("fstat", path);
        return -1;
    }
    // Samples appended after the fstat are left for the next reader.
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t want =
        std::min<uint64_t>(size, KV_BULK_BYTES) / sizeof(kv_sample) * sizeof(kv_sample);
    if (want == 0)
        return 0;
    uint8_t *dst = sink->place(ctx, want);
    if (dst == nullptr)
        return 1;
    const ssize_t got = io_read_full(fd.get(), dst, want);
    if (got < 0) {
        LOG_SYSERR_PATH("read", path);
        return -1;
    }
    const uint64_t whole = static_cast<uint64_t>(got) / sizeof(kv_sample) * sizeof(kv_sample);
    return sink->done(ctx, whole, size > KV_BULK_BYTES) != 0 ? 1 : 0;
}

} // namespace

int dbs_kv_foreach_bulkday(uint64_t aid, uint64_t from_ms, uint64_t to_ms, uint32_t key, void *ctx,
                           dbs_kv_bulk_cb fn) {
    if (fn == nullptr) {
        LOG_PEER_ERROR("Invalid arguments.");
        return -1;
    }
    if (from_ms > to_ms) {
        LOG_PEER_ERROR("Invalid time range.");
        return -1;
    }
    std::vector<uint32_t> days;
    (void)kv_bulk_days(aid, key, from_ms / DAY_MS, to_ms / DAY_MS, nullptr, &days);
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(KV_BULK_BYTES);
    for (uint32_t day : days) {
        kv_day_path path(aid, day, key);
        const int64_t n = kv_read_day(path.text, buf.get());
        if (n > 0 && fn(ctx, buf.get(), n) != 0)
            return -1;
    }
    return 0;
}

int dbs_kv_read_days(uint64_t aid, uint64_t from_ms, uint64_t to_ms, uint32_t key, void *ctx,
                     const dbs_kv_day_sink *sink, dbs_kv_budget *budget) {
    if (sink == nullptr || sink->place == nullptr || sink->done == nullptr) {
        LOG_PEER_ERROR("Invalid arguments.");
        return -1;
    }
    if (from_ms > to_ms) {
        LOG_PEER_ERROR("Invalid time range.");
        return -1;
    }
    std::vector<uint32_t> days;
    const int listed = kv_bulk_days(aid, key, from_ms / DAY_MS, to_ms / DAY_MS, budget, &days);
    if (listed < 0)
        return -1;
    for (uint32_t day : days) {
        if (!kv_try(budget))
            return 1;
        kv_day_path path(aid, day, key);
        if (int rc = kv_day_to_sink(path.text, ctx, sink); rc != 0)
            return rc;
    }
    return listed;
}

int dbs_stats_kv(uint64_t aid, uint64_t *total) {
    kv_path path(aid, "");
    dir_ptr dir(opendir(path.text));
    if (!dir) {
        if (errno == ENOENT)
            return 0;
        LOG_SYSERR_PATH("opendir", path.text);
        return -1;
    }
    while (const dirent *e = sys_next_visible(dir.get())) {
        uint32_t day, key;
        char file[sizeof path.text + sizeof e->d_name + 1];
        struct stat st;
        if (kv_parse_day_name(e->d_name, &day, &key) &&
            snprintf(file, sizeof file, "%s/%s", path.text, e->d_name) > 0 && stat(file, &st) == 0)
            *total += static_cast<uint64_t>(st.st_size);
    }
    if (errno != 0)
        LOG_SYSERR_PATH("readdir", path.text);
    return 0;
}
