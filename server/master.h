// The master process: it daemonises, holds the pid file, supervises the service process and
// watches the data store's free space.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs the master on the runtime record filled by the start command; never returns but
// when the signal thread cannot start (-1).
int master_main(int argc, char **argv);

// Signal callbacks of the master (SIGINT/SIGTERM/SIGSEGV, and SIGCHLD).
void master_on_term();
void master_on_child();

// Removes var/korvane.pid.
void master_remove_pidfiles();

// A child (the service or the archive process) closes its copies of the master's start-up
// descriptors: the pipes to the starting shell and the master's signal pipe, which a caller
// waiting for the end of the start's output must not find held by a child. It keeps its copy
// of the pid file, and with it the lock: the environment counts as taken while any process
// of the server works in it, also when the master has been killed before its service ended.
void close_start_fds();

// Closes this process's copy of the pid-file descriptor and, when no other process holds the
// file's lock any more, removes the file: for the service and the archive process at their
// end and the master at its stop, whichever lets go last.
void release_pidfile_copy();

// Called by the first service process once it runs: tells the master, which tells the shell
// that started the server that start-up succeeded.
void master_report_started();

struct log_tail;
// Where the service processes keep their last log lines: a record shared with the master,
// which tells them to the shell when the first service ends, or hangs, before it started.
// NULL outside a master's children.
log_tail *master_service_tail();

// How long the first service may take to report that it runs. Past it the master kills it,
// tells the shell why and stops.
constexpr uint32_t MASTER_READY_TIMEOUT_MS = 120000;

// The exit status of a child as text: "exit status N" or "killed by signal N (name)".
void master_status_text(int status, char *out, size_t len);

// Respawn pacing of a crashing service: immediate, until 5 respawns fall within 60
// seconds; then at most one every 10 seconds. `times` holds the monotonic seconds of the
// recent respawns, newest last. Returns how many seconds to wait before the next respawn.
struct respawn_history {
    double times[5];
    int count;
};
double respawn_delay(const respawn_history *h, double now);
void respawn_record(respawn_history *h, double now);

// How long a stopping master lets the service run after its SIGTERM before it kills it.
constexpr uint32_t MASTER_STOP_GRACE_MS = 30000;

// Whether the free-space guard stops the server: below 1 GiB free.
constexpr uint64_t MASTER_MIN_FREE = 1073741824ull;
// ... or fewer free inodes than the smaller of this count and 1 % of the volume's inodes.
constexpr uint64_t MASTER_MIN_FREE_INODES = 10000;
// Whether `free_inodes` of `total_inodes` is below that floor; a volume that reports no
// inode count (its file system has no fixed number) never is.
bool master_low_inodes(uint64_t free_inodes, uint64_t total_inodes);
