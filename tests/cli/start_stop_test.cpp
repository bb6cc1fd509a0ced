#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <ctime>
#include <functional>
#include <linux/capability.h>
#include <regex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/start_stop.h"
#include "lib/log.h"
#include "server/pidfile.h"
#include "server/runtime.h"
#include "server/service.h"
#include "support/test_support.h"

namespace {

const std::string kStartupFailure = "\033[91mKorvane startup failure.\033[0m\n";

int wait_status(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

// Environment directories of every kind under one temporary directory.
struct Envs {
    TempDir dir;
    std::string none = dir.sub("none"), mgr = dir.sub("mgr"), db = dir.sub("db"),
                both = dir.sub("both");
    Envs() {
        for (const auto &d : {none, mgr, db, both})
            mkdir(d.c_str(), 0700);
        mkdir((mgr + "/storage.mgr").c_str(), 0700);
        mkdir((db + "/storage.db").c_str(), 0700);
        mkdir((both + "/storage.mgr").c_str(), 0700);
        mkdir((both + "/storage.db").c_str(), 0700);
        for (const auto &d : {none, mgr, db, both})
            mkdir((d + "/var").c_str(), 0700);
    }
};

TEST(Start, FillsTheRuntimeRecordAndTheLogLevel) {
    Envs env;
    const struct {
        std::vector<std::string> opts;
        std::string dir;
        uint32_t level;
        uint32_t mode;
    } cases[] = {
        {{}, env.db, 1, MODE_DATABASE},
        {{"--debug"}, env.mgr, 2, MODE_MANAGER},
        {{"--trace"}, env.both, 3, MODE_STANDALONE},
        {{"--debug", "--trace"}, env.db, 3, MODE_DATABASE},
        {{"--trace", "--debug"}, env.db, 3, MODE_DATABASE},
        {{"--deb"}, env.db, 2, MODE_DATABASE},
    };
    // The command fills the record it is handed; the process's own stays untouched.
    const uint32_t level = log_level.load();
    for (const auto &c : cases) {
        std::vector<std::string> words{"korvane", "start"};
        words.insert(words.end(), c.opts.begin(), c.opts.end());
        words.push_back(c.dir + "//");
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        struct runtime rt {};
        EXPECT_EQ(cmd_start(static_cast<int>(words.size()), argv.data(), &rt), 0);
        EXPECT_EQ(log_level.load(), c.level) << c.opts.size();
        EXPECT_EQ(rt.mode, c.mode) << c.opts.size();
        EXPECT_STREQ(rt.home, c.dir.c_str());
        EXPECT_STREQ(rt.service.name, "korvane");
        EXPECT_EQ(rt.service.entry, service_main);
        free(rt.home);
    }
    log_level.store(level);
    EXPECT_EQ(runtime.home, nullptr);
    EXPECT_EQ(runtime.mode, 0u);
}

TEST(Start, ArgumentErrorsThroughTheExecutable) {
    Envs env;
    const std::string missing = env.dir.sub("missing");
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{"start", "--bogus", env.db}, kStartupFailure, "start: unrecognized option '--bogus'\n"},
        {{"start", "-d", env.db}, kStartupFailure, "start: invalid option -- 'd'\n"},
        {{"start"}, kStartupFailure, ""},
        {{"start", missing},
         "\033[91mError! No such file or directory : " + missing + ".\033[0m\n" + kStartupFailure,
         ""},
        {{"start", env.none},
         "\033[91mNo Korvane environment found at " + env.none + ".\033[0m\n",
         ""},
        {{"start", "--debug", env.none + "/"},
         "\033[91mNo Korvane environment found at " + env.none + ".\033[0m\n",
         ""},
    };
    for (const auto &c : cases) {
        RunResult r = run_korvane(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args.size();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A process that holds no lock and blocks SIGINT; when told to finish it exits 0 if no
// SIGINT is pending for it, 3 if one is.
struct Bystander {
    pid_t pid = -1;
    int go = -1;
    Bystander() {
        int p[2];
        if (pipe(p) != 0)
            return;
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigset_t old;
        sigprocmask(SIG_BLOCK, &s, &old);
        pid = fork();
        if (pid == 0) {
            close(p[1]);
            char c;
            while (read(p[0], &c, 1) < 0 && errno == EINTR) {
            }
            sigset_t pending;
            sigpending(&pending);
            _exit(sigismember(&pending, SIGINT) ? 3 : 0);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(p[0]);
        go = p[1];
    }
    int finish() {
        close(go);
        int st = wait_status(pid);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

TEST(Stop, StalePidFileSignalsNobody) {
    Envs env;
    Bystander live;
    ASSERT_GT(live.pid, 0);
    write_file(env.db + "/var/korvane.pid", std::to_string(live.pid) + '\0');
    RunResult r = run_korvane({"stop", env.db});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Korvane is not running.\n");
    EXPECT_EQ(live.finish(), 0);
}

TEST(Stop, CommandLineErrorsAndNoPidFile) {
    Envs env;
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"stop", env.db}, 0, "Korvane is not running.\n", ""},
        {{"stop", env.db + "/"}, 0, "Korvane is not running.\n", ""},
        {{"stop", "--now", env.db}, 1, "", "stop: unrecognized option '--now'\n"},
        {{"stop"}, 1, "", ""},
    };
    for (const auto &c : cases) {
        RunResult r = run_korvane(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.size();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Runs the stop work in a child of its own process group, so that a stray kill(0, ...)
// could hit nothing but that child.
RunResult stop_in(const std::string &env, unsigned limit_ms = 10000) {
    return run_forked([&] {
        setpgid(0, 0);
        exit(stop_env(env.c_str(), 20, limit_ms));
    });
}

// Holds the lock of a pid file through this test process, as a running master would.
struct HeldLock {
    int fd;
    explicit HeldLock(const std::string &path) : fd(open(path.c_str(), O_RDONLY)) {
        if (fd >= 0)
            flock(fd, LOCK_EX);
    }
    ~HeldLock() { close(fd); }
};

TEST(Stop, InvalidPidUnderLockSignalsNobody) {
    const std::string contents[] = {
        std::string(),
        std::string("0\0", 2),
        std::string("-1\0", 3),
        std::string("abc\0", 4),
        std::string("12abc\0", 6),
        std::string(" 42\0", 4),
        std::string("2147483648\0", 11),
        std::string("99999999999999\0", 15),
    };
    for (const auto &content : contents) {
        Envs env;
        write_file(env.db + "/var/korvane.pid", content);
        HeldLock held(env.db + "/var/korvane.pid");
        ASSERT_GE(held.fd, 0);
        RunResult r = stop_in(env.db);
        EXPECT_EQ(r.signal, 0) << content;
        EXPECT_EQ(r.exit_code, 1) << content;
        EXPECT_EQ(r.out, "\033[91mThe pid file var/korvane.pid holds no valid pid.\033[0m\n")
            << content;
    }
}

TEST(Stop, PidFileThatCannotBeReadOrOpened) {
    Envs env;
    mkdir((env.db + "/var/korvane.pid").c_str(), 0700);
    {
        HeldLock held(env.db + "/var/korvane.pid");
        RunResult r = stop_in(env.db);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "\033[91mread: Is a directory\033[0m\n");
    }
    rmdir((env.mgr + "/var").c_str());
    write_file(env.mgr + "/var", "");
    RunResult r = stop_in(env.mgr);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\033[91mopen: Not a directory\033[0m\n");
}

// The master named in the pid file has ended while another process still holds the lock (a
// service whose master was killed): stop signals nobody, says so and waits for that process to
// let go, and gives up at its limit like any stop.
TEST(Stop, PidOfAnEndedMasterWaitsForWhatStillHoldsTheLock) {
    Envs env;
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    wait_status(gone);
    const std::string pidfile = env.db + "/var/korvane.pid";
    write_file(pidfile, std::to_string(gone) + '\0');
    const std::string note = "The master [" + std::to_string(gone) +
                             "] has ended; a process it left still holds the environment and "
                             "stops by itself.\n";
    {
        // A leftover process that lets go after a moment.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t leftover = fork();
        if (leftover == 0) {
            HeldLock held(pidfile);
            (void)!write(ready[1], "1", 1);
            usleep(300000);
            _exit(0);
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        RunResult r = stop_in(env.db);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.substr(0, note.size()), note);
        EXPECT_NE(r.out.find("Korvane [" + std::to_string(gone) + "] stopped."), std::string::npos)
            << r.out;
        wait_status(leftover);
    }
    HeldLock held(pidfile);
    RunResult r = stop_in(env.db, 300);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.substr(0, note.size()), note);
    EXPECT_NE(r.out.find("did not stop within 0.3 seconds."), std::string::npos) << r.out;
}

// A stand-in master: writes and locks the pid file with the server's own writer, waits for
// SIGINT, keeps the lock `linger_ms` longer and exits 0 (2 when no SIGINT came).
pid_t start_fake_master(const std::string &var, int ready, unsigned linger_ms = 250) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigprocmask(SIG_BLOCK, &s, nullptr);
    if (krv_write_pidfile(getpid(), var.c_str(), "korvane.pid", 1) < 0)
        _exit(4);
    (void)!write(ready, "r", 1);
    struct timespec limit = {5, 0};
    if (sigtimedwait(&s, nullptr, &limit) != SIGINT)
        _exit(2);
    usleep(linger_ms * 1000);
    _exit(0);
}

TEST(Stop, SignalsTheMasterAndSpinsUntilItsLockIsFree) {
    Envs env;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t master = start_fake_master(env.db + "/var", ready[1]);
    ASSERT_GT(master, 0);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);

    RunResult r = stop_in(env.db);
    int st = wait_status(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(r.exit_code, 0);

    const std::string pre = "\033[95m\rPlease wait, Korvane shutdown in progress... [";
    const std::string post = "]\033[0m";
    const char spinner[] = "-\\|/";
    size_t pos = 0, turns = 0;
    for (; r.out.compare(pos, pre.size(), pre) == 0; turns++) {
        pos += pre.size();
        ASSERT_EQ(r.out[pos], spinner[turns % 4]) << r.out;
        ASSERT_EQ(r.out.compare(pos + 1, post.size(), post), 0) << r.out;
        pos += 1 + post.size();
    }
    EXPECT_GE(turns, 1u);
    EXPECT_EQ(r.out.substr(pos),
              "\033[92m\nKorvane [" + std::to_string(master) + "] stopped.\033[0m\n");
}

// A master that does not end: stop gives up after its bound with a red line and status 1,
// leaving the master alone.
TEST(Stop, GivesUpOnAMasterThatDoesNotEnd) {
    Envs env;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t master = start_fake_master(env.db + "/var", ready[1], 3000);
    ASSERT_GT(master, 0);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);

    RunResult r = stop_in(env.db, 200);
    EXPECT_EQ(r.exit_code, 1);
    const std::string tail =
        "\033[91m\nKorvane [" + std::to_string(master) + "] did not stop within 0.2 seconds.\033[0m\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(kill(master, 0), 0);
    int st = wait_status(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// ---- a Manager storage that start cannot use ----

// Takes from this process and its future programs the superuser's power to write files whose
// mode forbids it, so that a read-only file reads as one. False when that cannot be done.
bool drop_file_override() {
    return prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
           prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

// The start refuses a storage it cannot use and says which file and why, on the console and
// in the log.
TEST(Start, NamesTheStorageItCannotUseAndWhy) {
    if (geteuid() == 0 && run_forked([] { _exit(drop_file_override() ? 0 : 1); }).exit_code != 0)
        GTEST_SKIP() << "the superuser here cannot give up overriding file modes";
    const std::string cannot_open = "FATAL  Cannot open the manager storage storage.mgr/storage: ";
    const struct {
        const char *what;
        std::function<void(const std::string &file)> damage;
        std::string line; // a prefix of the reason's line
    } cases[] = {
        {"emptied", [](const std::string &f) { write_file(f, ""); },
         cannot_open + "not a Manager storage (its tables are missing)\n"},
        {"cut in half",
         [](const std::string &f) {
             ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(read_file(f).size() / 2)), 0);
         },
         cannot_open},
        {"a page smashed",
         [](const std::string &f) {
             std::string bytes = read_file(f);
             ASSERT_GE(bytes.size(), 3u * 4096);
             for (size_t i = 2 * 4096; i < 3 * 4096; i++)
                 bytes[i] = static_cast<char>(i * 7 + 13);
             write_file(f, bytes);
         },
         cannot_open + "damaged ("},
        {"garbage", [](const std::string &f) { write_file(f, std::string(16384, 'g')); },
         cannot_open + "file is not a database\n"},
        {"read-only", [](const std::string &f) { ASSERT_EQ(chmod(f.c_str(), 0400), 0); },
         "FATAL  The manager storage storage.mgr/storage cannot be written: the file is "
         "read-only\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string env = dir.sub("env");
        ASSERT_TRUE(init_manager_env(env, free_tcp_port()));
        c.damage(env + "/storage.mgr/storage");
        RunResult r = run_korvane({"start", env}, "", [] {
            if (geteuid() == 0 && !drop_file_override())
                _exit(126);
        });
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        // The reason is never the last word: "Unable to start Korvane." follows it.
        EXPECT_NE(r.out.find("FATAL  Unable to start Korvane."), std::string::npos) << r.out;
        EXPECT_NE(read_file(env + "/logs/korvane.log").find(c.line), std::string::npos);
        EXPECT_EQ(processes_in(env), std::vector<int>{});
    }
}

// ---- start and stop while an archive run holds the environment ----

// A Database environment whose archive run starts within seconds and then waits while the
// file `hold` stands (a test-only setting): the master ticks every 100 ms, the run lingers
// 300 ms after its work.
class DuringArchiveRun : public testing::Test {
protected:
    TempDir dir;
    std::string env = dir.sub("env");
    std::string hold = dir.sub("hold");
    std::vector<int> seen; // processes of the server, killed at the end

    void SetUp() override {
        lay_out_database_env(env, free_tcp_port());
        std::string config = read_file(env + "/conf/config.json");
        // The minute a few seconds from now: the first ticks fall into it, or it begins
        // shortly after the server started.
        const time_t soon = time(nullptr) + 8;
        struct tm at;
        localtime_r(&soon, &at);
        const std::string archive = "\"archive\": {\"enable\": true, \"policy\": \"archive\", "
                                    "\"retention\": 24, \"scheduled on\": {\"hour\": " +
                                    std::to_string(at.tm_hour) +
                                    ", \"minute\": " + std::to_string(at.tm_min) + "}}";
        config.replace(config.find("\"archive\""), std::string::npos, archive + "}");
        write_file(env + "/conf/config.json", config);
        write_file(hold, "");
        setenv("KRV_TEST_MASTER_TICK_MS", "100", 1);
        setenv("KRV_TEST_ARCHIVE_LINGER_MS", "300", 1);
        setenv("KRV_TEST_ARCHIVE_HOLD", hold.c_str(), 1);
        RunResult r = run_korvane({"start", env});
        unsetenv("KRV_TEST_MASTER_TICK_MS");
        unsetenv("KRV_TEST_ARCHIVE_LINGER_MS");
        unsetenv("KRV_TEST_ARCHIVE_HOLD");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        seen = processes_in(env);
        ASSERT_TRUE(eventually([&] { return has("INFO   Archive run held while "); }, 30)) << log();
        seen = processes_in(env);
    }
    void TearDown() override {
        unlink(hold.c_str());
        for (int pid : seen)
            kill(pid, SIGKILL);
    }

    std::string log() { return read_file(env + "/logs/korvane.log"); }
    bool has(const std::string &text) { return log().find(text) != std::string::npos; }
    pid_t master() { return atoi(read_file(env + "/var/korvane.pid").c_str()); }
    pid_t archiver() {
        static const std::regex re(R"(Process \[=(\d+)\] created successfully\.)");
        const std::vector<uint64_t> pids = captured_numbers(log(), re);
        return pids.empty() ? 0 : static_cast<pid_t>(pids.back());
    }
    std::string holds_line() {
        return "An archive run [" + std::to_string(archiver()) + "] holds the environment since ";
    }
    // Lets the run finish, then a start works again.
    void finish_run_and_start_again() {
        unlink(hold.c_str());
        EXPECT_TRUE(eventually([&] { return access((env + "/var/korvane.pid").c_str(), F_OK) != 0; },
                               30))
            << log();
        RunResult r = run_korvane({"start", env});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        for (int pid : processes_in(env))
            seen.push_back(pid);
        EXPECT_EQ(run_korvane({"stop", env}).exit_code, 0);
    }
};

// The server stops at once: stop says that the run keeps the environment, and a start is
// refused with the run's pid until the run is over.
TEST_F(DuringArchiveRun, StopEndsTheServerAndSaysTheRunHoldsOn) {
    const pid_t m = master();
    RunResult stop = run_korvane({"stop", env});
    EXPECT_EQ(stop.exit_code, 0) << stop.out;
    EXPECT_NE(stop.out.find("Korvane [" + std::to_string(m) + "] stopped."), std::string::npos)
        << stop.out;
    EXPECT_NE(stop.out.find(holds_line()), std::string::npos) << stop.out;
    EXPECT_FALSE(krv_process_running(m));

    RunResult start = run_korvane({"start", env});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_NE(start.out.find(holds_line()), std::string::npos) << start.out;
    EXPECT_EQ(start.out.find("Another Korvane instance"), std::string::npos) << start.out;
    finish_run_and_start_again();
}

// Master and service crash during a run: start names the run that holds the environment,
// stop says nothing runs but the run.
TEST_F(DuringArchiveRun, AfterACrashStartAndStopNameTheRun) {
    const pid_t a = archiver();
    for (int pid : processes_in(env))
        if (pid != a)
            kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return processes_in(env) == std::vector<int>{a}; }, 10));

    RunResult start = run_korvane({"start", env});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_NE(start.out.find(holds_line()), std::string::npos) << start.out;
    RunResult stop = run_korvane({"stop", env});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_NE(stop.out.find("Korvane is not running.\n"), std::string::npos) << stop.out;
    EXPECT_NE(stop.out.find(holds_line()), std::string::npos) << stop.out;
    finish_run_and_start_again();
}

} // namespace
