#include "server/pidfile.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/files.h"
#include "lib/format.h"
#include "lib/io.h"
#include "lib/log.h"
#include "server/archive_launcher.h"

// Opens (creating, never truncating) dir/name for writing; an interrupted open is repeated.
static int pidfile_open(const std::string &path) {
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// A failed call logged under the name of the operation callers know.
static void pidfile_syserr(const char *call, int line) {
    const int e = errno;
    LOG_ERROR("[krv_write_pidfile:%d] %s %s", line, call, strerror(e));
}

// The pid a pid file names, 0 when it names none.
static pid_t pidfile_named_pid(const std::string &path) {
    fd_owner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (!fd.valid() || io_read_full(fd.get(), text, sizeof text - 1) < 0)
        return 0;
    const long v = strtol(text, nullptr, 10);
    return v > 0 && v <= INT32_MAX ? static_cast<pid_t>(v) : 0;
}

// Tells why the pid file is held by another process: a server runs, an archive run whose
// master has ended still keeps the environment, or a service whose master was killed has not
// ended yet.
static void pidfile_held_message(const std::string &path, const char *dir) {
    pid_t archive = 0;
    time_t since = 0;
    const pid_t master = pidfile_named_pid(path);
    // A master that has just taken the lock may not have written its pid yet.
    if (master == 0 || krv_process_running(master)) {
        printf("\033[91mAnother Korvane instance already running.\033[0m\n");
        return;
    }
    if (krv_archive_run(dir, &archive, &since) == 0) {
        char at[32];
        fmt_time(at, since);
        printf("\033[91mAn archive run [%d] holds the environment since %s; start again once "
               "it has ended.\033[0m\n",
               static_cast<int>(archive), at);
        return;
    }
    printf("\033[91mAnother Korvane instance already running: its master [%d] has ended, but a "
           "process it left still holds the environment and stops by itself; start again once "
           "it has.\033[0m\n",
           static_cast<int>(master));
}

// Whether the open file `fd` is the one that stands at `path`.
static bool pidfile_still_at(int fd, const std::string &path) {
    struct stat open_st, path_st;
    if (fstat(fd, &open_st) != 0)
        return true; // nothing to compare: the lock is taken as it is
    return stat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
           open_st.st_ino == path_st.st_ino;
}

#ifdef KRV_TEST_HOOKS
void (*krv_pidfile_opened_hook)() = nullptr;
#endif

// The pid file opened and, with `lock`, locked and written: KRV_PIDFILE_* as
// krv_take_pidfile.
static int pidfile_take(pid_t pid, const char *dir, const char *name, int lock, int *out) {
    std::string path = std::string(dir) + "/" + name;
    char text[16];
    int len = snprintf(text, sizeof text, "%d", static_cast<int>(pid));

    int fd;
    for (;;) {
        fd = pidfile_open(path);
        if (fd < 0) {
            printf("\033[91mError2! %s: %s\033[0m\n", strerror(errno), path.c_str());
            return KRV_PIDFILE_FAILED;
        }
        if (!lock)
            break;
#ifdef KRV_TEST_HOOKS
        if (krv_pidfile_opened_hook != nullptr)
            krv_pidfile_opened_hook();
#endif
        int held = sys_write_trylock(fd);
        if (held != 0) {
            if (held < 0)
                printf("\033[91mCannot create a pid file.\033[0m\n");
            else
                pidfile_held_message(path, dir);
            close(fd);
            return held < 0 ? KRV_PIDFILE_FAILED : KRV_PIDFILE_HELD;
        }
        // The last holder removes the file under its lock and then lets go: a file opened
        // just before that removal is locked now, but nobody else will find it. Only a lock
        // on the file that still stands at the path counts; otherwise try again on that one.
        if (pidfile_still_at(fd, path))
            break;
        close(fd);
    }
    // Only the lock holder may change the content: a refused second start leaves the
    // running master's pid in place.
    if (ftruncate(fd, 0) != 0) {
        pidfile_syserr("ftruncate", __LINE__);
        close(fd);
        return KRV_PIDFILE_FAILED;
    }
    if (io_write_all(fd, text, static_cast<size_t>(len) + 1) != 0) {
        pidfile_syserr("write", __LINE__);
        close(fd);
        return KRV_PIDFILE_FAILED;
    }
    *out = fd;
    return KRV_PIDFILE_TAKEN;
}

int krv_write_pidfile(pid_t pid, const char *dir, const char *name, int lock) {
    int fd = -1;
    return pidfile_take(pid, dir, name, lock, &fd) == KRV_PIDFILE_TAKEN ? fd : -1;
}

int krv_take_pidfile(pid_t pid, const char *dir, const char *name, int *fd) {
    return pidfile_take(pid, dir, name, 1, fd);
}

void krv_release_pidfile(int fd, const char *dir, const char *name) {
    const std::string path = std::string(dir) + "/" + name;
    if (unlink(path.c_str()) != 0)
        LOG_SYSERR_PATH("unlink", path.c_str());
    close(fd);
}

void krv_let_go_pidfile(int fd, const char *dir, const char *name) {
    const std::string path = std::string(dir) + "/" + name;
    close(fd);
    // A lock this process can take again is nobody else's: no other holder is left.
    fd_owner again(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (again.valid() && sys_write_trylock(again.get()) == 0 && unlink(path.c_str()) != 0 &&
        errno != ENOENT)
        LOG_SYSERR_PATH("unlink", path.c_str());
}

bool krv_process_running(pid_t pid) {
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH))
        return false;
    // The state follows the name in parentheses, which may itself hold any character.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return true;
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

pid_t krv_lock_holder(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    char id[64];
    snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long>(st.st_ino));
    // Lines read "<n>: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<inode> <start> <end>"; a
    // waiter's line has "->" after the number and holds nothing.
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        char kind[16], mode[16], access[16], file[64];
        long pid = 0;
        if (line.find("->") != std::string::npos ||
            sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %63s", kind, mode, access, &pid, file) != 5)
            continue;
        if (strcmp(kind, "FLOCK") == 0 && strcmp(access, "WRITE") == 0 && strcmp(file, id) == 0 &&
            pid > 0)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

int krv_archive_run(const char *dir, pid_t *pid, time_t *since) {
    const std::string lock = std::string(dir) + "/../" + ARCHIVE_LOCK_FILE;
    struct stat st;
    if (stat(lock.c_str(), &st) != 0)
        return -1;
    const pid_t holder = krv_lock_holder(lock.c_str());
    if (!krv_process_running(holder))
        return -1;
    *pid = holder;
    *since = st.st_mtime;
    return 0;
}
