#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/log.h"
#include "server/loop_harness.h"
#include "server/plugins.h"
#include "support/test_support.h"

namespace {

std::string plugin_lib(const std::string &variant) {
    return std::string(KRV_TEST_PLUGIN_DIR) + "/" + variant + ".so";
}

// Copies the test plugin `variant` to `dir`/`file`, making `dir` first.
void put_lib(const std::string &dir, const std::string &file, const std::string &variant) {
    mkdir(dir.c_str(), 0700);
    write_file(dir + "/" + file, read_file(plugin_lib(variant)));
}

// A plugin directory "plugins/<name>" holding the variant as "plg-<variant>.so".
void put_plugin(const std::string &env, const std::string &name, const std::string &variant) {
    put_lib(env + "/plugins/" + name, "plg-" + variant + ".so", variant);
}

// The log lines of a run without their time stamps; lines of another form stay whole.
std::vector<std::string> log_lines(const std::string &text) {
    static const char *const words[] = {"DEBUG  ", "INFO   ", "WARN   ", "ERROR  ", "FATAL  "};
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        size_t from = std::string::npos;
        for (const char *w : words)
            from = std::min(from, line.find(w));
        lines.push_back(from == std::string::npos ? line : line.substr(from));
    }
    return lines;
}

// The visible names of a directory in the order readdir returns them.
std::vector<std::string> dir_order(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *de = readdir(d))
            if (de->d_name[0] != '.')
                names.emplace_back(de->d_name);
        closedir(d);
    }
    return names;
}

// Replaces "{1}", "{2}" ... by the names given, each without a leading "plg-".
std::string fill_order(std::string text, const std::vector<std::string> &names) {
    for (size_t i = 0; i < names.size(); i++) {
        std::string name = names[i].rfind("plg-", 0) == 0 ? names[i].substr(4) : names[i];
        const std::string mark = "{" + std::to_string(i + 1) + "}";
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), name);
    }
    return text;
}

// Which of the test passwords the registered check accepts.
const char *hook_password() {
    const auth_fn check = auth_hook.load();
    if (check == nullptr)
        return "none";
    for (const char *pw : {"letmein", "second"})
        if (check("anyone", pw) == 0)
            return pw;
    return "?";
}

// Runs the plugins' start in a child inside `env` with INFO lines on; standard output holds
// "rc=<result> list=<names> hook=<password the check accepts>".
RunResult start_plugins(const std::string &env) {
    return run_forked([&] {
        if (chdir(env.c_str()) != 0)
            _exit(2);
        log_level.store(1);
        const int rc = plugins_init();
        std::string names;
        for (const plugin_rec *p = plugin_list_head; p != nullptr; p = p->next)
            names += std::string(names.empty() ? "" : ",") + p->name;
        printf("rc=%d list=%s hook=%s", rc, names.c_str(), hook_password());
    });
}

struct DiscoveryCase {
    const char *what;
    std::function<void(const std::string &env)> layout; // inside an empty "plugins"
    std::vector<std::string> log;                       // after the two opening lines
    std::string result;
    const char *order_dir = nullptr; // fills {1}, {2} of log and result, below env
};

const std::string kInit = "INFO   Initializing plugins subsystem...";
const std::string kSearch = "INFO   Searching for plugins ...";
const std::string kNone = "INFO   No plugins loaded.";
const std::string kLoaded = "INFO   Plugins subsystem initialized.";

TEST(PluginsDiscovery, LogLinesAndOutcomeOfEachLayout) {
    const DiscoveryCase cases[] = {
        {"empty directory", [](const std::string &) {}, {kNone}, "rc=0 list= hook=none"},
        {"a file entry",
         [](const std::string &env) { write_file(env + "/plugins/readme", "x"); },
         {"ERROR  Incorrect entry found in the plugins directory: readme", kNone},
         "rc=0 list= hook=none"},
        {"a link to nothing",
         [](const std::string &env) {
             ASSERT_EQ(symlink("nowhere", (env + "/plugins/gone").c_str()), 0);
         },
         {"ERROR  Cannot read plugin file plugins/gone: No such file or directory", kNone},
         "rc=0 list= hook=none"},
        {"hidden entries are passed over",
         [](const std::string &env) {
             put_lib(env + "/plugins/.hidden", "plg-accept.so", "accept");
             put_lib(env + "/plugins/p", ".plg-accept.so", "accept");
         },
         {"INFO   Plugin [p] discovered.", "ERROR  Plugin p is missing the library file!", kNone},
         "rc=0 list= hook=none"},
        {"a plugin without library",
         [](const std::string &env) {
             mkdir((env + "/plugins/p").c_str(), 0700);
             write_file(env + "/plugins/p/cfg-auth.conf", "x");
             write_file(env + "/plugins/p/accept.so", read_file(plugin_lib("accept")));
         },
         {"INFO   Plugin [p] discovered.", "ERROR  Plugin p is missing the library file!", kNone},
         "rc=0 list= hook=none"},
        {"the accepting plugin with its configuration",
         [](const std::string &env) {
             put_plugin(env, "p", "accept");
             write_file(env + "/plugins/p/cfg-auth.conf", "x");
         },
         {"INFO   Plugin [p] discovered.", "INFO   Plugin [p] opened successfully.",
          "test plugin [p] conf [plugins/p/cfg-auth.conf]",
          "INFO   Plugin [p] registered successfully.", "INFO   Plugin [p] initiated successfully.",
          kLoaded},
         "rc=0 list=p hook=letmein"},
        {"the accepting plugin without configuration",
         [](const std::string &env) { put_plugin(env, "p", "accept"); },
         {"INFO   Plugin [p] discovered.", "INFO   Plugin [p] opened successfully.",
          "test plugin [p] conf [none]", "INFO   Plugin [p] registered successfully.",
          "INFO   Plugin [p] initiated successfully.", kLoaded},
         "rc=0 list=p hook=letmein"},
        {"two plg- files: the first listed is loaded",
         [](const std::string &env) {
             put_lib(env + "/plugins/p", "plg-letmein", "accept");
             put_lib(env + "/plugins/p", "plg-second", "second");
         },
         {"INFO   Plugin [p] discovered.", "INFO   Plugin [p] opened successfully.",
          "test plugin [p] conf [none]", "INFO   Plugin [p] registered successfully.",
          "INFO   Plugin [p] initiated successfully.", kLoaded},
         "rc=0 list=p hook={1}",
         "plugins/p"},
        // Registered, then unloaded: its check must not stay behind as the login's hook.
        {"init fails after registering",
         [](const std::string &env) { put_plugin(env, "p", "initfail"); },
         {"INFO   Plugin [p] discovered.", "INFO   Plugin [p] opened successfully.",
          "test plugin [p] conf [none]", "INFO   Plugin [p] registered successfully.",
          "ERROR  Plugin [p] init function failed.", kNone},
         "rc=0 list= hook=none"},
        {"init succeeds without registering",
         [](const std::string &env) { put_plugin(env, "p", "silent"); },
         {"INFO   Plugin [p] discovered.", "INFO   Plugin [p] opened successfully.",
          "test plugin [p] conf [none]", "ERROR  Plugin [p] not registered.", kNone},
         "rc=0 list= hook=none"},
        {"no plugin_init",
         [](const std::string &env) { put_plugin(env, "p", "noinit"); },
         {"INFO   Plugin [p] discovered.", "INFO   Plugin [p] opened successfully.",
          "ERROR  Unable to initialize plugin p: plugins/p/plg-noinit.so: undefined symbol: "
          "plugin_init",
          kNone},
         "rc=0 list= hook=none"},
        {"a library the loader refuses",
         [](const std::string &env) { put_plugin(env, "p", "undefined"); },
         {"INFO   Plugin [p] discovered.",
          "ERROR  Unable to open a plugin p: plugins/p/plg-undefined.so: undefined symbol: "
          "krv_plugin_missing",
          kNone},
         "rc=0 list= hook=none"},
        {"two registering plugins: the first listed wins",
         [](const std::string &env) {
             put_lib(env + "/plugins/letmein", "plg-a.so", "accept");
             put_lib(env + "/plugins/second", "plg-b.so", "second");
         },
         {"INFO   Plugin [{1}] discovered.", "INFO   Plugin [{1}] opened successfully.",
          "test plugin [{1}] conf [none]", "INFO   Plugin [{1}] registered successfully.",
          "INFO   Plugin [{1}] initiated successfully.", "INFO   Plugin [{2}] discovered.",
          "INFO   Plugin [{2}] opened successfully.", "test plugin [{2}] conf [none]",
          "ERROR  Plugin [{2}] already registered.", "ERROR  Plugin [{2}] not registered.",
          kLoaded},
         "rc=0 list={1} hook={1}",
         "plugins"},
        {"plugins is a file",
         [](const std::string &env) {
             rmdir((env + "/plugins").c_str());
             write_file(env + "/plugins", "x");
         },
         {"ERROR  Cannot read plugins: Not a directory.", "FATAL  Plugins discovery failed."},
         "rc=-1 list= hook=none"},
        {"no plugins directory",
         [](const std::string &env) { rmdir((env + "/plugins").c_str()); },
         {"ERROR  Cannot read plugins: No such file or directory.",
          "FATAL  Plugins discovery failed."},
         "rc=-1 list= hook=none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir env;
        ASSERT_EQ(mkdir(env.sub("plugins").c_str(), 0700), 0);
        c.layout(env.path());
        const std::vector<std::string> order =
            c.order_dir ? dir_order(env.sub(c.order_dir)) : std::vector<std::string>{};
        std::vector<std::string> want{kInit, kSearch};
        for (const std::string &line : c.log)
            want.push_back(fill_order(line, order));

        RunResult r = start_plugins(env.path());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, fill_order(c.result, order));
        EXPECT_EQ(log_lines(r.err), want) << r.err;
    }
}

TEST(PluginsDiscovery, NothingIsLoggedBelowInfo) {
    TempDir env;
    mkdir(env.sub("plugins").c_str(), 0700);
    put_plugin(env.path(), "p", "accept");
    RunResult r = run_forked([&] {
        if (chdir(env.path().c_str()) != 0)
            _exit(2);
        log_level.store(0);
        printf("%d", plugins_init());
    });
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "test plugin [p] conf [none]\n");
}

// The registered check is called from many threads at once, as pool workers do.
TEST(PluginsDiscovery, RegisteredCheckServesThreadsAtOnce) {
    TempDir env;
    mkdir(env.sub("plugins").c_str(), 0700);
    put_plugin(env.path(), "p", "accept");
    RunResult r = run_forked([&] {
        if (chdir(env.path().c_str()) != 0 || plugins_init() != 0)
            _exit(2);
        const auth_fn check = auth_hook.load();
        if (check == nullptr)
            _exit(3);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 2000; i++) {
                    const bool good = (i + t) % 2 == 0;
                    if ((check("user", good ? "letmein" : "letmeout") == 0) != good)
                        wrong++;
                }
            });
        for (auto &th : threads)
            th.join();
        printf("wrong=%d", wrong.load());
    });
    EXPECT_EQ(r.out, "wrong=0");
}

int accept_all(const char *, const char *) {
    return 0;
}

TEST(PluginRegister, ArgumentsAndTheOneRegisteredPlugin) {
    struct RegisterCase {
        const char *what;
        bool with_record;
        bool with_fn;
        uint32_t listed_type; // type of a plugin already in the list; 0xFF: empty list
        std::string line;
        uint32_t type_after;
    } cases[] = {
        {"no record", false, true, 0xFF, "ERROR  Plugin register: invalid arguments.", 0},
        {"no function", true, false, 0xFF, "ERROR  Plugin register: invalid arguments.", 0},
        {"first to register", true, true, 0xFF, "INFO   Plugin [mine] registered successfully.",
         PLUGIN_AUTH},
        {"a listed plugin that never registered", true, true, 0,
         "INFO   Plugin [mine] registered successfully.", PLUGIN_AUTH},
        {"another plugin registered already", true, true, PLUGIN_AUTH,
         "ERROR  Plugin [mine] already registered.", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_forked([&] {
            log_level.store(1);
            char other_name[] = "other";
            plugin_rec other{nullptr, accept_all, c.listed_type, other_name};
            plugin_list_head = c.listed_type == 0xFF ? nullptr : &other;
            char mine_name[] = "mine";
            plugin_rec mine{nullptr, nullptr, 0, mine_name};
            plugin_register_auth(c.with_record ? &mine : nullptr, c.with_fn ? accept_all : nullptr);
            // Registration alone never sets the login's hook: the loader does, when it keeps
            // the plugin.
            printf("type=%u fn=%d hook=%d", mine.type, mine.auth_fn != nullptr,
                   auth_hook.load() != nullptr);
        });
        EXPECT_EQ(log_lines(r.err), std::vector<std::string>{c.line});
        const bool set = c.type_after == PLUGIN_AUTH;
        EXPECT_EQ(r.out,
                  "type=" + std::to_string(c.type_after) + " fn=" + (set ? "1" : "0") + " hook=0");
    }
}

// ---- password checks on threads of their own ----

// A check the test steers: a name beginning with "hang" waits until the gate opens; every
// check accepts the password "ok".
struct Steering {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    uint32_t inside = 0;
    std::map<std::string, uint32_t> now;  // checks of each name in the plugin
    std::map<std::string, uint32_t> peak; // the most there were at once
};
Steering *steering; // one per child

int steered_check(const char *name, const char *password) {
    {
        std::lock_guard<std::mutex> lk(steering->m);
        uint32_t &n = ++steering->now[name];
        steering->peak[name] = std::max(steering->peak[name], n);
    }
    if (strncmp(name, "hang", 4) == 0) {
        std::unique_lock<std::mutex> lk(steering->m);
        steering->inside++;
        steering->cv.notify_all();
        steering->cv.wait(lk, [] { return steering->open; });
        steering->inside--;
    }
    std::lock_guard<std::mutex> lk(steering->m);
    steering->now[name]--;
    return strcmp(password, "ok") == 0 ? 0 : 1;
}

// The outcomes the runner gave, by the number each check was submitted with.
struct Outcomes {
    std::mutex m;
    std::map<int, int> got;
    int of(int n) {
        std::lock_guard<std::mutex> lk(m);
        auto it = got.find(n);
        return it == got.end() ? -1 : it->second;
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(m);
        return got.size();
    }
};
Outcomes *outcomes;

void record_outcome(void *ctx, int outcome) {
    std::lock_guard<std::mutex> lk(outcomes->m);
    const int n = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
    EXPECT_EQ(outcomes->got.count(n), 0u) << "check " << n << " answered twice";
    outcomes->got[n] = outcome;
}

// A runner of the steered check in a child; `submit` numbers the checks.
struct Checks {
    auth_runner *r;
    int next = 0;
    explicit Checks(uint32_t limit_ms) : r(auth_runner_create(steered_check, "steered", limit_ms)) {
        steering = new Steering;
        outcomes = new Outcomes;
    }
    // The check's number, or -rc when the runner refused it at once.
    int submit(const std::string &name, const char *password = "ok") {
        const int n = ++next;
        const int rc = auth_runner_submit(r, name.c_str(), password, record_outcome,
                                          reinterpret_cast<void *>(static_cast<intptr_t>(n)));
        return rc == 0 ? n : -rc;
    }
    bool answered(int n, int outcome, double seconds = 10) {
        return eventually([&] { return outcomes->of(n) == outcome; }, seconds);
    }
    bool inside(uint32_t n) {
        return eventually([&] {
            std::lock_guard<std::mutex> lk(steering->m);
            return steering->inside == n;
        });
    }
    void release() {
        std::lock_guard<std::mutex> lk(steering->m);
        steering->open = true;
        steering->cv.notify_all();
    }
    // The most checks of `name` that were in the plugin at once.
    uint32_t peak(const std::string &name) {
        std::lock_guard<std::mutex> lk(steering->m);
        return steering->peak[name];
    }
};

TEST(AuthChecks, PluginVerdictsReachTheirLogins) {
    RunResult r = in_child([] {
        Checks c(AUTH_CHECK_LIMIT_MS);
        const struct {
            const char *name;
            const char *password;
            int outcome;
        } cases[] = {{"alice", "ok", AUTH_ACCEPTED}, {"bob", "wrong", AUTH_REFUSED},
                     {"", "ok", AUTH_ACCEPTED}, {"carol", "", AUTH_REFUSED}};
        for (const auto &k : cases) {
            const int n = c.submit(k.name, k.password);
            ASSERT_GT(n, 0) << k.name;
            EXPECT_TRUE(c.answered(n, k.outcome)) << k.name;
        }
    });
    EXPECT_CHILD_OK(r);
}

// A hanging check is refused at the limit while other names are answered at once. A further
// check of its name waits for the name's threads instead of taking a third, and is refused at
// its own limit; once both threads are stuck past the limit, the name's checks are refused at
// once. The threads and the name's places come back when the plugin returns.
TEST(AuthChecks, HungCheckTimesOutAndItsPlaceComesBack) {
    RunResult r = in_child([] {
        Checks c(300);
        const auto start = std::chrono::steady_clock::now();
        std::vector<int> hung;
        for (int i = 0; i < 3; i++)
            hung.push_back(c.submit("hang-1"));
        for (int n : hung)
            ASSERT_GT(n, 0);
        ASSERT_TRUE(c.inside(2));
        const int quick = c.submit("dave");
        EXPECT_TRUE(c.answered(quick, AUTH_ACCEPTED));
        for (int n : hung)
            EXPECT_TRUE(c.answered(n, AUTH_TIMED_OUT)) << n;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_TRUE(logged("ERROR  Plugin [steered] did not answer the password check of user "
                           "[hang-1] within 0.3 seconds.\n"));
        // Answered, but both still inside the plugin: the name's checks are refused at once.
        EXPECT_EQ(c.submit("hang-1"), -AUTH_NAME_BUSY);
        EXPECT_EQ(c.peak("hang-1"), AUTH_NAME_CHECKS);
        c.release();
        ASSERT_TRUE(c.inside(0));
        EXPECT_TRUE(logged("INFO   Plugin [steered] returned from the password check of user "
                           "[hang-1] after "));
        EXPECT_TRUE(eventually([&] {
            const int again = c.submit("hang-1");
            return again > 0 && c.answered(again, AUTH_ACCEPTED);
        }));
    });
    EXPECT_CHILD_OK(r);
    EXPECT_EQ(count_of(r.err, "did not answer the password check"), 3u);
}

// Many checks of one name at once (a shared account, many clients after a restart): at most
// AUTH_NAME_CHECKS of them are in the plugin at a time and the others wait behind them, up to
// the name's cap; none of those is refused, and other names pass meanwhile.
TEST(AuthChecks, OneNameWaitsForItsThreadsUpToItsCap) {
    RunResult r = in_child([] {
        Checks c(AUTH_CHECK_LIMIT_MS);
        std::vector<int> shared;
        // All at once, before any thread has taken one: the two that the name's threads take
        // next do not count as waiting.
        for (uint32_t i = 0; i < AUTH_NAME_CHECKS + AUTH_NAME_WAITING; i++)
            shared.push_back(c.submit("hang-shared"));
        for (int n : shared)
            ASSERT_GT(n, 0);
        ASSERT_TRUE(c.inside(AUTH_NAME_CHECKS));
        EXPECT_EQ(c.submit("hang-shared"), -AUTH_NAME_BUSY);
        const int other = c.submit("erin");
        EXPECT_TRUE(c.answered(other, AUTH_ACCEPTED));
        c.release();
        for (int n : shared)
            EXPECT_TRUE(c.answered(n, AUTH_ACCEPTED)) << n;
        EXPECT_EQ(c.peak("hang-shared"), AUTH_NAME_CHECKS);
    });
    EXPECT_CHILD_OK(r);
    EXPECT_EQ(count_of(r.err, "did not answer the password check"), 0u);
}

// A burst of one name's checks while every thread is busy with other names: none is taken
// yet, and the two that the name's places take first do not count against its waiting cap.
TEST(AuthChecks, BurstOfOneNameWhileEveryThreadIsBusyIsNotCutShort) {
    RunResult r = in_child([] {
        Checks c(AUTH_CHECK_LIMIT_MS);
        std::vector<int> others, shared;
        for (uint32_t i = 0; i < AUTH_THREADS_MAX; i++)
            others.push_back(c.submit("hang-other-" + std::to_string(i)));
        ASSERT_TRUE(c.inside(AUTH_THREADS_MAX));
        for (uint32_t i = 0; i < AUTH_NAME_CHECKS + AUTH_NAME_WAITING; i++)
            shared.push_back(c.submit("hang-shared"));
        for (int n : shared)
            ASSERT_GT(n, 0);
        EXPECT_EQ(c.submit("hang-shared"), -AUTH_NAME_BUSY);
        c.release();
        for (int n : others)
            EXPECT_TRUE(c.answered(n, AUTH_ACCEPTED)) << n;
        for (int n : shared)
            EXPECT_TRUE(c.answered(n, AUTH_ACCEPTED)) << n;
        EXPECT_LE(c.peak("hang-shared"), AUTH_NAME_CHECKS);
    });
    EXPECT_CHILD_OK(r);
}

// While every thread is busy, checks wait for one (up to their cap); once every thread is stuck
// past the limit, checks are refused at once; a returning plugin ends that.
TEST(AuthChecks, BusyThreadsQueueAndStuckOnesRefuse) {
    RunResult r = in_child([] {
        Checks c(800);
        std::vector<int> hung;
        for (uint32_t i = 0; i < AUTH_THREADS_MAX; i++)
            hung.push_back(c.submit("hang-" + std::to_string(i / AUTH_NAME_CHECKS)));
        for (int n : hung)
            ASSERT_GT(n, 0);
        ASSERT_TRUE(c.inside(AUTH_THREADS_MAX));
        // Every thread is inside, none past the limit yet: further checks wait.
        std::vector<int> waiting;
        for (uint32_t i = 0; i < AUTH_WAITING_MAX; i++)
            waiting.push_back(c.submit("user-" + std::to_string(i)));
        for (int n : waiting)
            ASSERT_GT(n, 0);
        EXPECT_EQ(c.submit("one-too-many"), -AUTH_BUSY);
        // The waiting checks reach no thread before the limit: each is refused at its limit.
        for (int n : waiting)
            EXPECT_TRUE(c.answered(n, AUTH_TIMED_OUT)) << n;
        for (int n : hung)
            EXPECT_TRUE(c.answered(n, AUTH_TIMED_OUT)) << n;
        EXPECT_EQ(c.submit("erin"), -AUTH_HUNG);
        c.release();
        ASSERT_TRUE(c.inside(0));
        EXPECT_TRUE(eventually([&] {
            const int n = c.submit("erin");
            return n > 0 && c.answered(n, AUTH_ACCEPTED);
        }));
    });
    EXPECT_CHILD_OK(r);
}

} // namespace
