/*
 * Filesystem helpers: directory listing, recursive creation and removal, scratch directories,
 * advisory flock locks, volume space, syncs and durable whole-file writes. Directory walks share
 * sys_next_visible, which clears errno before each readdir so a caller can tell the end of a
 * listing from a failed read once its loop stops. Joined paths pass through join_path, which
 * refuses results longer than SYS_PATH_MAX. Most failures are logged here and reported as -1,
 * while sys_mkdirs returns an errno value instead.
 */
#include "lib/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "lib/io.h"
#include "lib/log.h"

// Sets `out` to "dir/name". False, with errno ENAMETOOLONG, when it is longer than
// SYS_PATH_MAX: the path may then be printed but not acted on.
static bool join_path(std::string &out, const char *dir, const char *name) {
    out.assign(dir).append("/").append(name);
    if (out.size() > SYS_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Skips every name beginning with '.', so ".", ".." and hidden entries alike. A null return with
// errno still 0 is the end of the directory; a non-zero errno is a failed read.
struct dirent *sys_next_visible(DIR *dir) {
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(dir);
        if (de == nullptr || de->d_name[0] != '.')
            return de;
    }
}

// An existing entry counts as success even if it is not a directory; new directories get mode
// 0700.
static int make_dir(const char *path) {
    if (mkdir(path, 0700) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

// Returns 0 or an errno value rather than -1, and returns at once when the path already exists.
int sys_mkdirs(const char *path) {
    size_t len = strlen(path);
    if (len > SYS_PATH_MAX) {
        LOG_ERROR("%s: %s.", path, strerror(ENAMETOOLONG));
        return ENAMETOOLONG;
    }
    struct stat st;
    if (stat(path, &st) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;
    // Each prefix ending before a "/" is made in turn; starting at the second character
    // keeps a leading "/" from producing an empty name.
    std::string prefix(path);
    for (size_t i = 1; i < len; i++) {
        if (prefix[i] != '/')
            continue;
        prefix[i] = '\0';
        int rc = make_dir(prefix.c_str());
        prefix[i] = '/';
        if (rc != 0)
            return rc;
    }
    // With a trailing slash, as in "a/b/", the loop has already made "a" and "a/b", so this mkdir
    // meets EEXIST and returns 0.
    return make_dir(path);
}

int sys_rmtree(const char *path) {
    return sys_rmtree_ex(path, 1);
}

// Removes one entry of `dir`: a directory with its contents, anything else by unlinking it.
static void rmtree_entry(const char *dir, const char *name) {
    std::string path;
    struct stat st;
    if (!join_path(path, dir, name) || lstat(path.c_str(), &st) != 0) {
        // An entry that vanished meanwhile needs no removal and no message.
        if (errno != ENOENT)
            LOG_ERROR("%s: %s. Remove it manually.", path.c_str(), strerror(errno));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        sys_rmtree_ex(path.c_str(), 1);
        return;
    }
    if (unlink(path.c_str()) != 0)
        LOG_ERROR("%s: %s. Remove the file manually.", path.c_str(), strerror(errno));
}

// Failures on single entries are logged but not returned, so the result is -1 only when `path`
// itself cannot be opened. With remove_top 0 the directory is emptied but kept.
int sys_rmtree_ex(const char *path, int remove_top) {
    dir_ptr dir(opendir(path));
    if (dir == nullptr) {
        LOG_ERROR("%s: %s.", path, strerror(errno));
        return -1;
    }
    while (struct dirent *de = sys_next_visible(dir.get()))
        rmtree_entry(path, de->d_name);
    if (errno != 0)
        LOG_ERROR("%s: %s. Remove it manually.", path, strerror(errno));
    // release() hands the handle over so dir_ptr does not close it a second time.
    if (closedir(dir.release()) != 0)
        LOG_ERROR("%s: %s.", path, strerror(errno));
    if (remove_top && rmdir(path) != 0)
        LOG_ERROR("%s: %s.", path, strerror(errno));
    return 0;
}

// mkdtemp replaces the six X characters in place. An unset or empty TMPDIR falls back to /tmp, and
// an empty result means failure, which callers must check.
std::string sys_make_scratch_dir(const char *prefix) {
    const char *base = getenv("TMPDIR");
    std::string path =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr)
        path.clear();
    return path;
}

// FTW_DEPTH visits a directory's contents before the directory itself, so remove() finds it empty.
// FTW_PHYS removes symbolic links rather than following them. Any error is ignored.
void sys_remove_scratch_dir(const char *path) {
    auto remove_entry = [](const char *entry, const struct stat *, int, struct FTW *) {
        remove(entry);
        return 0;
    };
    nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Recurses into subdirectories and hands the callback only regular files, with the bare name, the
// full path and the size. Because lstat is used, symbolic links are neither followed nor reported.
void sys_foreach_file(const char *path, void *ctx, sys_file_cb cb) {
    dir_ptr dir(opendir(path));
    if (!dir) {
        LOG_SYSERR_PATH("opendir", path);
        return;
    }
    std::string full;
    while (struct dirent *de = sys_next_visible(dir.get())) {
        struct stat st;
        if (!join_path(full, path, de->d_name) || lstat(full.c_str(), &st) != 0) {
            LOG_SYSERR_PATH("stat", full.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode))
            sys_foreach_file(full.c_str(), ctx, cb);
        else if (S_ISREG(st.st_mode))
            cb(ctx, de->d_name, full.c_str(), static_cast<uint64_t>(st.st_size));
    }
}

// Returns 0 when the exclusive lock is taken, 1 when another open file description holds it, and
// -1 on any other error; a signal only causes a retry.
int sys_write_trylock(int fd) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return 1;
        LOG_SYSERR("flock");
        return -1;
    }
}

// flock, repeated when a signal interrupts the wait.
static int flock_wait(int fd, int op) {
    int rc;
    while ((rc = flock(fd, op)) != 0 && errno == EINTR) {
    }
    return rc;
}

int sys_lock_wait(int fd) {
    return flock_wait(fd, LOCK_EX);
}

// Whether `path` still names the regular file `held`. -1 when it cannot be looked at.
static int names_file(const char *path, const struct stat &held) {
    struct stat named;
    if (lstat(path, &named) != 0)
        return errno == ENOENT ? 0 : -1;
    // Compares device and inode with the locked descriptor; a non-regular file is never reported
    // as the same.
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino && S_ISREG(held.st_mode);
}

// Returns 1 when the file was removed, and 0 when there was nothing to remove: the path is
// missing, is a symbolic link (ELOOP from O_NOFOLLOW), was replaced, or removable declined.
// Returns -1 on error. The identity check runs after the lock is held, because while waiting
// another process may unlink and recreate the path; unlinking at that point would remove the
// newcomer.
int sys_unlink_locked(const char *path, sys_removable_fn removable, void *ctx) {
    // Not blocking: whatever stands at the path now (a FIFO put there) must not hold the caller.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP)
            return 0;
        LOG_SYSERR_PATH("open", path);
        return -1;
    }
    int rc = -1;
    struct stat held;
    int same = -1;
    if (flock_wait(fd, LOCK_EX) != 0)
        LOG_SYSERR_PATH("flock", path);
    else if (fstat(fd, &held) != 0)
        LOG_SYSERR_PATH("fstat", path);
    else if ((same = names_file(path, held)) < 0)
        LOG_SYSERR_PATH("lstat", path);
    else if (same == 0 || !removable(ctx, &held))
        rc = 0;
    else if (unlink(path) != 0)
        LOG_SYSERR_PATH("unlink", path);
    else
        rc = 1;
    close(fd); // releases the lock
    return rc;
}

// A shared lock: any number of appenders may hold it together, while an exclusive lock from
// sys_lock_wait or sys_unlink_locked waits until they all release.
int sys_append_lock(int fd, const char *path) {
    if (flock_wait(fd, LOCK_SH) == 0)
        return 0;
    LOG_SYSERR_PATH("flock", path);
    return -1;
}

void sys_append_unlock(int fd) {
    if (flock(fd, LOCK_UN) != 0)
        LOG_SYSERR("flock");
}

// As root, free space includes the reserved blocks (f_bfree); otherwise only f_bavail counts, so
// reserved blocks appear as used. Example: frsize 4096, 1000 blocks, 100 available gives 409600
// free and 3686400 used.
int sys_volume_space_ex(const char *path, uint64_t *free_bytes, uint64_t *used_bytes, int as_root) {
    struct statvfs vs;
    if (statvfs(path, &vs) != 0) {
        *free_bytes = 0;
        *used_bytes = 0;
        LOG_ERROR("Cannot stat %s volume: %s", path, strerror(errno));
        return -1;
    }
    uint64_t blocks_free = as_root ? vs.f_bfree : vs.f_bavail;
    *free_bytes = static_cast<uint64_t>(vs.f_frsize) * blocks_free;
    *used_bytes = static_cast<uint64_t>(vs.f_frsize) * vs.f_blocks - *free_bytes;
    return 0;
}

int sys_volume_space(const char *path, uint64_t *free_bytes, uint64_t *used_bytes) {
    return sys_volume_space_ex(path, free_bytes, used_bytes, geteuid() == 0);
}

// Tells a sync done on fd in a test build that asks for it (see SYS_SYNC_RECORD_ENV).
static void sync_record(int fd, const char *call, const char *path) {
    // Logs nothing unless the test setting is non-zero.
    if (test_setting_ms(SYS_SYNC_RECORD_ENV, 0) == 0)
        return;
    struct stat st;
    timespec now;
    if (fstat(fd, &st) != 0 || clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return;
    LOG_INFO("Sync record: %s %s device %lu at %ld.%09ld", call, path,
             static_cast<unsigned long>(st.st_dev), static_cast<long>(now.tv_sec), now.tv_nsec);
}

int sys_sync_fd(int fd, const char *path, bool data_only) {
    const char *call = data_only ? "fdatasync" : "fsync";
    if ((data_only ? fdatasync(fd) : fsync(fd)) != 0) {
        LOG_SYSERR_PATH(call, path);
        return -1;
    }
    sync_record(fd, call, path);
    return 0;
}

// Opens `path` read-only with `flags` added and runs `sync` on it. 0 or -1 (logged).
template <typename Sync> static int sync_opened(const char *path, int flags, Sync sync) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        LOG_SYSERR_PATH("open", path);
        return -1;
    }
    const int rc = sync(fd);
    close(fd);
    return rc;
}

int sys_sync_dir(const char *path) {
    return sync_opened(path, O_DIRECTORY, [path](int fd) { return sys_sync_fd(fd, path, false); });
}

int sys_sync_volume_fd(int fd, const char *path) {
    if (syncfs(fd) != 0) {
        LOG_SYSERR_PATH("syncfs", path);
        return -1;
    }
    sync_record(fd, "syncfs", path);
    return 0;
}

int sys_sync_volume(const char *path) {
    return sync_opened(path, 0, [path](int fd) { return sys_sync_volume_fd(fd, path); });
}

// Writes to "<path>.tmp", syncs it, closes it and renames it over `path`. Any failure unlinks the
// temporary file and leaves the old file as it was. The final directory sync makes the rename
// itself durable.
int sys_write_file_durable(const char *path, const void *data, size_t len) {
    const std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_SYSERR_PATH("open", tmp.c_str());
        return -1;
    }
    int rc = 0;
    if (io_write_all(fd, data, len) != 0) {
        LOG_SYSERR_PATH("write", tmp.c_str());
        rc = -1;
    }
    if (rc == 0)
        rc = sys_sync_fd(fd, tmp.c_str(), false);
    if (close(fd) != 0 && rc == 0) {
        LOG_SYSERR_PATH("close", tmp.c_str());
        rc = -1;
    }
    if (rc == 0 && rename(tmp.c_str(), path) != 0) {
        LOG_SYSERR_PATH("rename", path);
        rc = -1;
    }
    if (rc != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    // The directory of `path`: what precedes its last '/', or the working directory.
    const char *slash = strrchr(path, '/');
    // For example, "/x" gives "/", "a/b/c" gives "a/b", and "c" gives ".".
    const std::string dir = slash == nullptr ? "." : std::string(path, slash == path ? 1 : slash - path);
    return sys_sync_dir(dir.c_str());
}
