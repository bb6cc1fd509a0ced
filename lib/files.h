// File-system helpers: directory trees, file walks, locks and volume space.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "lib/format.h"

// Longest path, without its terminator, these helpers accept or build. A longer one is
// refused with ENAMETOOLONG rather than cut short.
constexpr unsigned long SYS_PATH_MAX = 4095;

// Closes a directory stream opened with opendir when its owner goes.
struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// The next entry of `dir` whose name does not begin with "." (so neither "." nor ".."); NULL
// at the end of the directory, with errno 0, or on a read error, with errno set.
struct dirent *sys_next_visible(DIR *dir);

// Creates `path` and its missing parents, each with mode 0700 (less the umask). 0 when done
// or when `path` already exists as anything; otherwise the errno value of the failure.
int sys_mkdirs(const char *path);

// sys_rmtree_ex(path, 1).
int sys_rmtree(const char *path);
// Removes everything below the directory `path` except entries whose name begins with "."
// (so a directory holding one stays), then, with `remove_top`, the directory itself.
// -1 when `path` cannot be opened as a directory, otherwise 0; failures are logged.
int sys_rmtree_ex(const char *path, int remove_top);

// Creates a new directory "<$TMPDIR, or /tmp>/<prefix>-XXXXXX" (mode 0700) for scratch work: its
// path, or an empty string on failure (errno set).
std::string sys_make_scratch_dir(const char *prefix);
// Removes `path` and everything below it, names beginning with "." included, never following a
// symbolic link; for a scratch directory, so failures are silent.
void sys_remove_scratch_dir(const char *path);

// Called for each regular file of a walk: its own name, "dir/name", and its size in bytes.
// The result is ignored.
using sys_file_cb = int (*)(void *ctx, const char *name, const char *path, uint64_t size);
// Calls `cb` for every regular file below `path`, depth-first in directory order. Names
// beginning with "." are skipped and symbolic links are never followed.
void sys_foreach_file(const char *path, void *ctx, sys_file_cb cb);

// Exclusive non-blocking lock of the whole file behind fd: 0 locked, 1 held through another
// open file description, -1 on any other error (logged).
int sys_write_trylock(int fd);

// Exclusive lock of the whole file behind fd, waiting while another open file description
// holds one. 0, or -1 with errno set (nothing is logged). Store writers append to a data file
// only under it (or the shared lock of sys_append_lock), and an archive run takes it before it
// checks and removes such a file, so that no append lands in a file the run removes.
int sys_lock_wait(int fd);

// Removes the file at `path` while holding an exclusive lock of it (flock), after asking
// `removable` with the file's status, taken under the lock, whether it may go. A writer that
// appends to the file under a lock of it (sys_lock_wait, sys_append_lock) and checks its link
// count there thus writes either wholly before the check, which then sees what it wrote, or
// after the removal, which it notices. The path must still name the file that was locked, a
// regular file, not a symbolic link. 1 removed, 0 kept (not removable, or gone or replaced
// meanwhile), -1 on a failure (logged with the call and the path).
using sys_removable_fn = bool (*)(void *ctx, const struct stat *st);
int sys_unlink_locked(const char *path, sys_removable_fn removable, void *ctx);

// A shared lock of the open file fd, for a writer that need not keep other writers out:
// waits while sys_unlink_locked holds the file. 0, or -1 (logged with `path`) when it cannot
// be taken.
int sys_append_lock(int fd, const char *path);
// Releases it.
void sys_append_unlock(int fd);

// Free and used bytes of the volume holding `path`, where free counts what this process may
// write. When the volume cannot be queried both are 0 and the result is -1.
int sys_volume_space(const char *path, uint64_t *free_bytes, uint64_t *used_bytes);
// The same for a caller that does (`as_root` non-zero) or does not run as the superuser:
// only the superuser may use the blocks the file system reserves for it.
int sys_volume_space_ex(const char *path, uint64_t *free_bytes, uint64_t *used_bytes, int as_root);

// ---- forcing files to the disk ----
//
// Each helper logs a failed call with its path and errno text. In a test build, while the
// setting SYS_SYNC_RECORD_ENV is set, every sync done through them is also told in one INFO
// line "Sync record: <call> <path> device <st_dev> at <seconds>.<nanoseconds>", the time read
// from the coarse real-time clock that stamps file modifications once the call has returned:
// a file whose modification time is not later was written before the sync.
constexpr const char *SYS_SYNC_RECORD_ENV = KRV_TEST_HOOK("SYNC_RECORD");

// fdatasync (data_only) or fsync of the file open as fd at `path`. 0, or -1 (logged).
int sys_sync_fd(int fd, const char *path, bool data_only);
// fsync of the directory `path`, so that entries made or removed in it are on the disk. 0 or -1.
int sys_sync_dir(const char *path);
// syncfs of the volume holding `path`: everything written to that file system so far is on
// the disk when it returns. 0 or -1.
int sys_sync_volume(const char *path);
// The same through fd, open on `path`. A write-back error of the volume is reported to every
// descriptor opened before it happened, even one another sync has reported already: a caller
// that must learn of an error in what it writes opens fd before it writes.
int sys_sync_volume_fd(int fd, const char *path);
// Writes `len` bytes into "<path>.tmp" (mode 0600), forces it to the disk, renames it to
// `path` and forces the directory, so that `path` holds either its old content or the whole
// new one after any crash. 0, or -1 (logged; no temporary file is left).
int sys_write_file_durable(const char *path, const void *data, size_t len);
