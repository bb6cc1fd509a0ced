#include "server/master.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/files.h"
#include "lib/format.h"
#include "lib/io.h"
#include "lib/log.h"
#include "lib/netaddr.h"
#include "lib/sysreport.h"
#include "server/archive_launcher.h"
#include "server/config.h"
#include "server/pidfile.h"
#include "server/proc.h"
#include "server/runtime.h"
#include "server/service.h"
#include "server/sighandler.h"

// How much longer than the master's own limit the starting shell waits for word from it.
static constexpr uint32_t MASTER_SHELL_MARGIN_MS = 15000;
// Test-only: another limit for the first service's report, in milliseconds (1 to 65535).
static constexpr const char *MASTER_READY_ENV = KRV_TEST_HOOK("READY_MS");
// Milliseconds between two rounds of the free-space guard and the archive schedule.
static constexpr unsigned MASTER_TICK_MS = 20000;
// Test-only: another tick in milliseconds (1 to 65535), read from the environment.
static constexpr const char *MASTER_TICK_ENV = KRV_TEST_HOOK("MASTER_TICK_MS");
// Test-only: another stop grace in milliseconds (1 to 65535), read from the environment.
static constexpr const char *MASTER_GRACE_ENV = KRV_TEST_HOOK("STOP_GRACE_MS");

// The master's state. Every signal is dispatched on the main thread (the signal thread only
// notes it), so the main thread alone reads and writes these, and it alone forks.
static std::atomic<int32_t> master_running{1};
static std::atomic<int32_t> children{0};
static int pidfile_fd = -1;
static sighandler master_signals{};
// The first service reports that it runs through a pipe of its own: `ready_fd` is its write
// end (in the service), `ready_rd` the master's read end. The master then tells the shell that
// started it, through `shell_fd`, and lets go of that shell's standard input and output.
static int ready_fd = -1;
static int ready_rd = -1;
static int shell_fd = -1;
// From the first spawn until the first service reported that it runs or ended: the start
// is undecided, and `start_deadline` (monotonic ms) bounds it.
static bool start_waiting = false;
static uint64_t start_deadline = 0;
// What the shell is told when the start failed; sent once the master has stopped.
static std::string start_failure;
// The services' last log lines, in a mapping shared with them.
static log_tail *service_tail = nullptr;
static respawn_history respawns{};
static bool respawn_pending = false;

double respawn_delay(const respawn_history *h, double now) {
    if (h->count < 5)
        return 0;
    double oldest = h->times[0];
    double newest = h->times[4];
    if (now - oldest >= 60)
        return 0;
    double wait = newest + 10 - now;
    return wait > 0 ? wait : 0;
}

void respawn_record(respawn_history *h, double now) {
    if (h->count == 5) {
        memmove(h->times, h->times + 1, 4 * sizeof h->times[0]);
        h->count = 4;
    }
    h->times[h->count++] = now;
}

bool master_low_inodes(uint64_t free_inodes, uint64_t total_inodes) {
    return total_inodes > 0 && free_inodes < MASTER_MIN_FREE_INODES &&
           free_inodes < total_inodes / 100;
}

void master_status_text(int status, char *out, size_t len) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char *name = strsignal(sig);
        snprintf(out, len, "killed by signal %d (%s)", sig, name != nullptr ? name : "?");
    } else {
        snprintf(out, len, "exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
}

log_tail *master_service_tail() {
    return service_tail;
}

void master_remove_pidfiles() {
    if (unlink("var/korvane.pid") != 0 && errno != ENOENT)
        LOG_SYSERR_PATH("unlink", "var/korvane.pid");
}

void release_pidfile_copy() {
    if (pidfile_fd < 0)
        return;
    krv_let_go_pidfile(pidfile_fd, "var", "korvane.pid");
    pidfile_fd = -1;
}

static void close_fd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void close_start_fds() {
    close_fd(&ready_rd);
    close_fd(&shell_fd);
    if (master_signals.running.load()) {
        close_fd(&master_signals.wake[0]);
        close_fd(&master_signals.wake[1]);
    }
}

void master_report_started() {
    if (ready_fd < 0)
        return;
    const char ok = 1;
    // A master that no longer waits has nothing to learn from a failed report.
    (void)io_write_all(ready_fd, &ok, 1);
    close_fd(&ready_fd);
}

// Standard input and output that are a pipe or a socket lead to whoever started the
// server, who may be waiting for their end (`out=$(korvane start env)`): they are pointed at
// /dev/null. A terminal or a regular file stays, so later console lines still reach it.
static void master_release_stdio() {
    int null_fd = -1;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            continue;
        if (fd == STDOUT_FILENO)
            fflush(stdout);
        if (null_fd < 0 && (null_fd = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) {
            LOG_SYSERR_PATH("open", "/dev/null");
            return;
        }
        if (dup2(null_fd, fd) < 0)
            LOG_SYSERR("dup2");
    }
    close_fd(&null_fd);
}

// The shell that started the server learns how its start went: one byte 1 when the first
// service runs, else the text that says why it does not (possibly empty). The master then
// lets go of the shell's descriptors.
static void master_tell_shell(bool ok, const std::string &why) {
    if (shell_fd >= 0) {
        const char c = 1;
        if (ok)
            (void)io_write_all(shell_fd, &c, 1);
        else if (!why.empty())
            (void)io_write_all(shell_fd, why.data(), why.size());
        close_fd(&shell_fd);
    }
    close_fd(&ready_rd);
    master_release_stdio();
}

// The message for the shell of a failed start: what happened, then the last lines the service
// logged, which say how far it came.
static std::string master_failure_text(const std::string &what) {
    std::string text = "\033[91m" + what + "\033[0m\n";
    const std::string tail = service_tail != nullptr ? log_tail_text(service_tail) : "";
    if (tail.empty())
        return text + "\033[91mIt logged nothing.\033[0m\n";
    text += "\033[91mIts last log lines:\033[0m\n";
    for (size_t at = 0; at < tail.size();) {
        size_t end = tail.find('\n', at);
        if (end == std::string::npos)
            end = tail.size();
        text += "  " + tail.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return text;
}

static void master_start_succeeded() {
    start_waiting = false;
    master_tell_shell(true, "");
}

// The first service ended, or hung, before it started: the start fails. The master stops
// without a respawn; the shell hears why once the master has stopped.
static void master_start_failed(const std::string &what) {
    start_waiting = false;
    LOG_ERROR("%s", what.c_str());
    start_failure = master_failure_text(what);
    master_running.store(0);
}

// The first service's report arrived, or its end of the pipe closed without one: then the
// service has ended, and reaping it tells how.
static void master_on_ready() {
    char ok = 0;
    ssize_t n;
    do
        n = read(ready_rd, &ok, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1 && ok == 1)
        master_start_succeeded();
    else
        close_fd(&ready_rd);
}

// Sends `sig` to the service process, if one runs.
static void master_signal_service(int sig) {
    pid_t pid = runtime.service.pid;
    if (pid > 0 && kill(pid, sig) != 0)
        LOG_ERROR("Cannot stop Korvane: %s", strerror(errno));
}

static void master_stop_service() {
    master_signal_service(SIGTERM);
}

void master_on_term() {
    master_running.store(0);
    master_stop_service();
}

// Spawns a new service process now, or leaves it pending when crashes come too fast.
static void master_respawn() {
    double now = monotonic_seconds();
    double wait = respawn_delay(&respawns, now);
    if (wait > 0) {
        if (!respawn_pending)
            LOG_WARN("Service restarts too often: next spawn in %.0f seconds.", wait);
        respawn_pending = true;
        return;
    }
    respawn_pending = false;
    respawn_record(&respawns, now);
    if (service_tail != nullptr)
        *service_tail = log_tail{};
    if (proc_spawn(&runtime.service, &runtime, 0, nullptr) == 0) {
        children.fetch_add(1);
    } else {
        runtime.service.pid = 0;
        respawn_pending = true;
        LOG_FATAL("Cannot start a new process.");
    }
}

static void master_archive_ended() {
    archive_proc_unlock();
    LOG_INFO("Archive process ended.");
    runtime.archiver.pid = 0;
}

// A report the first service wrote before it ended is still in the pipe.
static void master_take_late_report() {
    if (ready_rd < 0)
        return;
    pollfd p{ready_rd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1)
        master_on_ready();
}

static void master_reap(pid_t pid, int status) {
    bool is_service = pid == runtime.service.pid;
    bool is_archiver = pid == runtime.archiver.pid && pid > 0;
    if (!is_service && !is_archiver)
        return;
    char how[96];
    master_status_text(status, how, sizeof how);
    const bool abnormal = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (abnormal)
        LOG_ERROR("Process [%d] exited abnormally: %s.", pid, how);
    if (is_archiver) {
        master_archive_ended();
        return;
    }
    children.fetch_sub(1);
    runtime.service.pid = 0;
    if (start_waiting)
        master_take_late_report();
    if (start_waiting) {
        master_start_failed("Korvane service [" + std::to_string(pid) +
                            "] ended before it started: " + how + ".");
        return;
    }
    // A service that failed or crashed is replaced; one that ended by itself (told to stop)
    // ends the server.
    if (abnormal) {
        if (master_running.load() == 1) {
            LOG_INFO("Spawning a new process ...");
            master_respawn();
        }
        return;
    }
    LOG_INFO("Process [%d] exited.", pid);
    if (master_running.load() == 1) {
        LOG_INFO("Korvane is being shut down...");
        master_running.store(0);
    }
}

void master_on_child() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        master_reap(pid, status);
}

static void log_row(const char *key, const char *value) {
    LOG_INFO(": %-25s : %s", key, value);
}

static void log_address_row(const char *key, const sockaddr_storage *sa) {
    char text[NET_TEXT_SIZE];
    if (sockaddr_to_str(reinterpret_cast<const sockaddr *>(sa), text) == 0)
        log_row(key, text);
}

static void master_report_config() {
    LOG_INFO("\n\n  ===== STARTING KORVANE =====");
    log_row("Product version", KRV_VERSION_TEXT);
    log_row("Product build", KRV_VERSION_TEXT);
    log_row("Product rev", krv_build_rev);
    log_row("Mode", runtime.mode_name);
    log_row("Korvane directory", runtime.home);
    LOG_INFO("--- Loaded configuration ---");
    log_row("Server address", runtime.server.addr.text);
    if (config.manager != nullptr)
        log_address_row("Manager address", config.manager);
    if (config.redirect != nullptr)
        log_address_row("GUI reported server address", config.redirect);
    const archive_cfg *a = config.archive;
    if (a == nullptr)
        return;
    log_row("Archive", a->enable ? "enabled" : "disabled");
    log_row("Archive retention policy", a->policy == ARCHIVE_POLICY_PURGE ? "purge" : "archive");
    LOG_INFO(": %-25s : %u hours", "Archive retention", a->retention);
    char at[16];
    if (strftime(at, sizeof at, "%R", &a->schedule) > 0)
        log_row("Archive scheduled at", at);
}

// The starting shell's side of the daemon's start: it waits for word from the master and
// exits 0 once the first service runs. Otherwise it prints what the master said (nothing
// when the master printed its own failure), waits for the master to have ended, so that no
// part of a failed server outlives the command, and exits 1.
[[noreturn]] static void master_shell_wait(int rd, pid_t master, uint32_t limit_ms) {
    std::string said;
    const uint64_t deadline = monotonic_ms() + limit_ms;
    bool ended = false;
    for (uint64_t now; !ended && (now = monotonic_ms()) < deadline;) {
        struct pollfd p = {rd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 1000)));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        char buf[1024];
        const ssize_t got = read(rd, buf, sizeof buf);
        if (got > 0)
            said.append(buf, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            ended = true;
        if (!said.empty() && said[0] == 1)
            _exit(0);
    }
    if (!ended) {
        printf("\033[91mKorvane did not report its start-up in time; see "
               "logs/korvane.log.\033[0m\n");
    } else if (!said.empty()) {
        // The master tells the failure as the last thing before it exits.
        const uint64_t until = monotonic_ms() + MASTER_SHELL_MARGIN_MS;
        int st;
        while (waitpid(master, &st, WNOHANG) == 0 && monotonic_ms() < until)
            usleep(10000);
        fputs(said.c_str(), stdout);
        printf("\033[91mKorvane startup failure.\n\033[0m\n");
    }
    fflush(stdout);
    _exit(1);
}

// Turns the process into a daemon. The shell's process waits until the first service reports
// that it runs, so its exit status tells whether the server really started: 0 when it did,
// 1 when the daemon ended (or gave up) before that.
static void master_daemonize(uint32_t ready_ms) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        printf("\033[91m%s\033[0m\n", strerror(errno));
        exit(1);
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        printf("\033[91m%s\033[0m\n", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        close(fds[1]);
        master_shell_wait(fds[0], pid, ready_ms + MASTER_SHELL_MARGIN_MS);
    }
    close(fds[0]);
    shell_fd = fds[1];
    if (setsid() < 0) {
        printf("\033[91m%s\033[0m\n", strerror(errno));
        exit(1);
    }
}

static void master_fail_startup() {
    master_remove_pidfiles();
    printf("\033[91mKorvane startup failure.\n\033[0m\n");
    exit(1);
}

// The free-space guard and the archive schedule, every MASTER_TICK_SECONDS.
static void master_tick() {
    if (config.archive == nullptr)
        return;
    uint64_t free_bytes = MASTER_MIN_FREE, used = 0;
    sys_volume_space("storage.db", &free_bytes, &used);
    fmt_size fs;
    fmt_bytes(&fs, free_bytes);
    if (free_bytes < MASTER_MIN_FREE) {
        LOG_FATAL("Not enough space available. Left %0.2f %s.", fs.value, fs.unit);
        master_running.store(0);
        master_stop_service();
        return;
    }
    // Every root-call hour, day file and agent takes an inode: a volume out of them fails
    // writes however many bytes it has left.
    struct statvfs vs;
    if (statvfs("storage.db", &vs) == 0) {
        const uint64_t left = geteuid() == 0 ? vs.f_ffree : vs.f_favail;
        if (master_low_inodes(left, vs.f_files)) {
            LOG_FATAL("Not enough inodes available. Left %lu of %lu.", left,
                      static_cast<uint64_t>(vs.f_files));
            master_running.store(0);
            master_stop_service();
            return;
        }
    }
    LOG_DEBUG("Free space available: %0.2f %s", fs.value, fs.unit);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const archive_cfg *a = config.archive;
    if (a->enable && local.tm_hour == a->schedule.tm_hour && local.tm_min == a->schedule.tm_min)
        archive_proc_spawn("storage.db", &runtime, now);
}

static void master_retry_respawn() {
    if (respawn_pending && master_running.load() == 1 && runtime.service.pid <= 0 &&
        respawn_delay(&respawns, monotonic_seconds()) <= 0) {
        LOG_INFO("Spawning a new process ...");
        master_respawn();
    }
}

// Waits up to timeout_ms for a signal or for the first service's report, and acts on what
// came: the signals' callbacks run here, on the main thread.
static void master_wait(uint32_t timeout_ms) {
    pollfd p[2] = {{sighandler_fd(&master_signals), POLLIN, 0}, {ready_rd, POLLIN, 0}};
    const nfds_t n = ready_rd >= 0 ? 2 : 1;
    int rc;
    do
        rc = poll(p, n, static_cast<int>(timeout_ms));
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        LOG_SYSERR("poll");
    if (n == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)))
        master_on_ready();
    sighandler_dispatch(&master_signals);
}

// The first service has not reported in time: whatever holds it (a plugin's init that never
// returns) will not let go, so it is killed, and the start fails with its last lines.
static void master_start_hung() {
    const double limit = test_setting_ms(MASTER_READY_ENV, MASTER_READY_TIMEOUT_MS) / 1000.0;
    char secs[32];
    snprintf(secs, sizeof secs, "%g", limit);
    master_start_failed("Korvane service [" + std::to_string(runtime.service.pid) +
                        "] did not report its start within " + secs + " seconds: stopped.");
    master_signal_service(SIGKILL);
}

// Waits for the children to end. The service gets a grace period to stop on its own after
// the SIGTERM it was sent; then it is killed.
static void master_wait_children() {
    const uint32_t grace_ms = test_setting_ms(MASTER_GRACE_ENV, MASTER_STOP_GRACE_MS);
    LOG_INFO("Waiting %g seconds at most for the service process to stop.", grace_ms / 1000.0);
    const uint64_t deadline = monotonic_ms() + grace_ms;
    bool killed = false;
    int n;
    while ((n = children.load()) > 0) {
        LOG_DEBUG("Waiting for %d children to stop...", n);
        const uint64_t now = monotonic_ms();
        if (!killed && now >= deadline) {
            LOG_WARN("The service process [%d] did not stop within %g seconds: killing it.",
                     runtime.service.pid, grace_ms / 1000.0);
            master_signal_service(SIGKILL);
            killed = true;
        }
        const uint64_t left = killed ? 1000 : std::min<uint64_t>(deadline - now, 1000);
        master_wait(static_cast<uint32_t>(left));
    }
}

[[noreturn]] static void master_shutdown() {
    printf("\033[92mShutting down Korvane...\033[0m\n");
    fflush(stdout);
    master_wait_children();
    // An archive run that still holds the pid file keeps it, and removes it when it lets go.
    release_pidfile_copy();
    LOG_INFO("Korvane: master stopped.");
    if (!start_failure.empty())
        master_tell_shell(false, start_failure);
    exit(0);
}

// The supervision loop: steps of at most a second, cut short by any signal, so a stop or a
// pending respawn is acted on at once; the free-space guard and the archive schedule run
// every tick.
[[noreturn]] static void master_loop() {
    const unsigned tick_ms = test_setting_ms(MASTER_TICK_ENV, MASTER_TICK_MS);
    uint64_t next_tick = monotonic_ms() + tick_ms;
    while (master_running.load() == 1) {
        const uint64_t now = monotonic_ms();
        if (start_waiting && now >= start_deadline)
            master_start_hung();
        master_wait(static_cast<uint32_t>(std::min<uint64_t>(
            next_tick > now ? next_tick - now : 0, 1000)));
        master_retry_respawn();
        if (monotonic_ms() >= next_tick && master_running.load() == 1) {
            next_tick = monotonic_ms() + tick_ms;
            master_tick();
        }
    }
    master_shutdown();
}

int master_main(int argc, char **argv) {
    uint32_t mode = runtime.mode;
    runtime.mode_name = mode == MODE_MANAGER    ? "Manager"
                        : mode == MODE_DATABASE ? "Database"
                                                : "Standalone";
    running.store(1);
    runtime.start_time = time(nullptr);

    if (chdir(runtime.home) != 0) {
        printf("\033[91m%s: %s\033[0m\n", strerror(errno), runtime.home);
        exit(1);
    }
    print_banner();
    print_version(stdout);
    if (config_load("conf/config.json", mode) != 0) {
        printf("\033[91mConfiguration load failure.\033[0m\n");
        exit(1);
    }
    runtime.server.addr = netaddr_from_sockaddr(reinterpret_cast<sockaddr *>(&config.server));

    const uint32_t ready_ms = test_setting_ms(MASTER_READY_ENV, MASTER_READY_TIMEOUT_MS);
    master_daemonize(ready_ms);
    runtime.master_pid = getpid();
    pidfile_fd = krv_write_pidfile(runtime.master_pid, "var", "korvane.pid", 1);
    if (pidfile_fd < 0)
        exit(1);
    if (log_open("logs/korvane.log") != 0) {
        printf("\033[91mUnable to initialize logging system.\033[0m\n");
        master_fail_startup();
    }
    master_report_config();
    sys_report_resources();

    sigfillset(&master_signals.set);
    master_signals.on_term = master_on_term;
    master_signals.on_chld = master_on_child;
    if (sighandler_start(&master_signals) != 0)
        return -1;

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        LOG_SYSERR("pipe2");
        master_fail_startup();
    }
    ready_rd = ready[0];
    ready_fd = ready[1];
    void *tail = mmap(nullptr, sizeof(log_tail), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                      -1, 0);
    if (tail == MAP_FAILED)
        LOG_SYSERR("mmap");
    else
        service_tail = static_cast<log_tail *>(tail);
    int rc = proc_spawn(&runtime.service, &runtime, argc, argv);
    if (rc == 0) {
        children.fetch_add(1);
        start_waiting = true;
        start_deadline = monotonic_ms() + ready_ms;
    }
    // Only the first service reports; later ones never hold the write end.
    close_fd(&ready_fd);
    if (rc != 0)
        master_fail_startup();
    master_loop();
}
