#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/files.h"
#include "server/pidfile.h"
#include "support/test_support.h"

namespace {

const std::string kPid4242("4242\0", 5);

// Whether a fresh open file description of `path` can take the lock.
int lock_state(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    int r = sys_write_trylock(fd);
    close(fd);
    return r;
}

TEST(PidFile, HoldsThePidAndAZeroByteWithMode0600UnderLock) {
    TempDir dir;
    std::string path = dir.sub("korvane.pid");
    int fd = krv_write_pidfile(4242, dir.path().c_str(), "korvane.pid", 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_file(path), kPid4242);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(lock_state(path), 1);
    close(fd);
    EXPECT_EQ(lock_state(path), 0);
}

// The text a pid file holds for `pid`.
std::string pid_text(pid_t pid) {
    return std::to_string(pid) + '\0';
}

TEST(PidFile, SecondHolderIsRefusedAndLeavesTheContent) {
    TempDir dir;
    int fd = krv_write_pidfile(getpid(), dir.path().c_str(), "korvane.pid", 1);
    ASSERT_GE(fd, 0);
    RunResult r = run_forked(
        [&] { printf("[%d]", krv_write_pidfile(999, dir.path().c_str(), "korvane.pid", 1)); });
    EXPECT_EQ(r.out, "\033[91mAnother Korvane instance already running.\033[0m\n[-1]");
    EXPECT_EQ(read_file(dir.sub("korvane.pid")), pid_text(getpid()));
    close(fd);
}

TEST(PidFile, ReplacesLongerOldContent) {
    TempDir dir;
    write_file(dir.sub("korvane.pid"), std::string("1234567\0", 8));
    int fd = krv_write_pidfile(42, dir.path().c_str(), "korvane.pid", 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_file(dir.sub("korvane.pid")), std::string("42\0", 3));
    close(fd);
}

TEST(PidFile, WithoutLockLeavesTheFileFree) {
    TempDir dir;
    int fd = krv_write_pidfile(7, dir.path().c_str(), "korvane.pid", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_file(dir.sub("korvane.pid")), std::string("7\0", 2));
    EXPECT_EQ(lock_state(dir.sub("korvane.pid")), 0);
    close(fd);
}

TEST(PidFile, OpenFailureNamesThePath) {
    TempDir dir;
    std::string missing = dir.sub("var");
    RunResult r = run_forked(
        [&] { printf("[%d]", krv_write_pidfile(1, missing.c_str(), "korvane.pid", 1)); });
    EXPECT_EQ(r.out, "\033[91mError2! No such file or directory: " + missing +
                         "/korvane.pid\033[0m\n[-1]");
}

// The test the administration commands make of whether a server runs: only a lock held by
// another process counts as a running server.
TEST(PidFile, TakingTellsAHeldLockFromOtherFailures) {
    TempDir dir;
    const std::string path = dir.sub("korvane.pid");
    const int master = krv_write_pidfile(getpid(), dir.path().c_str(), "korvane.pid", 1);
    ASSERT_GE(master, 0);
    auto take_in_child = [&] {
        return run_forked([&] {
            int fd = -1;
            printf("[%d %d]", krv_take_pidfile(99, dir.path().c_str(), "korvane.pid", &fd), fd);
        });
    };
    RunResult held = take_in_child();
    EXPECT_EQ(held.out, "\033[91mAnother Korvane instance already running.\033[0m\n[1 -1]");
    EXPECT_EQ(read_file(path), pid_text(getpid()));
    // The master named in the file has ended, and another process of its (here: this one)
    // holds the lock.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    write_file(path, pid_text(gone));
    held = take_in_child();
    EXPECT_EQ(held.out, "\033[91mAnother Korvane instance already running: its master [" +
                            std::to_string(gone) +
                            "] has ended, but a process it left still holds the environment and "
                            "stops by itself; start again once it has.\033[0m\n[1 -1]");
    close(master);

    RunResult failed = run_forked([&] {
        int fd = -1;
        printf("[%d]", krv_take_pidfile(99, dir.sub("missing").c_str(), "korvane.pid", &fd));
    });
    EXPECT_EQ(failed.out, "\033[91mError2! No such file or directory: " + dir.sub("missing") +
                              "/korvane.pid\033[0m\n[-1]");

    int fd = -1;
    ASSERT_EQ(krv_take_pidfile(4242, dir.path().c_str(), "korvane.pid", &fd), KRV_PIDFILE_TAKEN);
    EXPECT_EQ(read_file(path), kPid4242);
    EXPECT_EQ(lock_state(path), 1);
    // Released: the file goes while still locked, then the lock.
    krv_release_pidfile(fd, dir.path().c_str(), "korvane.pid");
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// The last holder removes the file and lets go just after a taker opened it: the taker's lock
// of the removed file does not count, it takes the file that stands at the path, and a
// further taker finds that one held.
int racing_holder = -1;
std::string racing_dir;

TEST(PidFile, TakerOfAFileRemovedMeanwhileTakesTheOneAtThePath) {
    TempDir dir;
    racing_dir = dir.path();
    ASSERT_EQ(krv_take_pidfile(4242, racing_dir.c_str(), "korvane.pid", &racing_holder),
              KRV_PIDFILE_TAKEN);
    krv_pidfile_opened_hook = [] {
        if (racing_holder >= 0)
            krv_release_pidfile(racing_holder, racing_dir.c_str(), "korvane.pid");
        racing_holder = -1;
    };
    int fd = -1;
    const int taken = krv_take_pidfile(4343, racing_dir.c_str(), "korvane.pid", &fd);
    krv_pidfile_opened_hook = nullptr;
    ASSERT_EQ(taken, KRV_PIDFILE_TAKEN);
    struct stat open_st, path_st;
    ASSERT_EQ(fstat(fd, &open_st), 0);
    ASSERT_EQ(stat(dir.sub("korvane.pid").c_str(), &path_st), 0);
    EXPECT_EQ(open_st.st_ino, path_st.st_ino);
    EXPECT_EQ(open_st.st_nlink, 1u);
    EXPECT_EQ(read_file(dir.sub("korvane.pid")), std::string("4343\0", 5));
    int other = -1;
    EXPECT_EQ(krv_take_pidfile(4444, racing_dir.c_str(), "korvane.pid", &other),
              KRV_PIDFILE_HELD);
    krv_release_pidfile(fd, racing_dir.c_str(), "korvane.pid");
}

// Servers started and stopped over and over in several processes at once: one that takes the
// pid file just as the last holder removes it (opened before the removal, locked after the
// holder let go) must not count it as taken, or two would run.
TEST(PidFile, TakersRacingAReleaseNeverHoldItTogether) {
    TempDir dir;
    auto *shared = static_cast<std::atomic<int> *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<int> &holders = shared[0];
    std::atomic<int> &together = shared[1];
    std::atomic<int> &takes = shared[2];
    std::vector<pid_t> racers;
    for (int p = 0; p < 8; p++) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (freopen("/dev/null", "w", stdout) == nullptr)
                _exit(2);
            for (int mine = 0, tries = 0; mine < 2500 && tries < 50000; tries++) {
                int fd = -1;
                if (krv_take_pidfile(getpid(), dir.path().c_str(), "korvane.pid", &fd) !=
                    KRV_PIDFILE_TAKEN)
                    continue;
                mine++;
                takes++;
                if (holders++ != 0)
                    together++;
                holders--;
                krv_release_pidfile(fd, dir.path().c_str(), "korvane.pid");
            }
            _exit(0);
        }
        racers.push_back(pid);
    }
    for (pid_t pid : racers)
        waitpid(pid, nullptr, 0);
    EXPECT_GT(takes.load(), 0);
    EXPECT_EQ(together.load(), 0) << "of " << takes.load() << " takes";
    munmap(shared, 4096);
}

} // namespace
