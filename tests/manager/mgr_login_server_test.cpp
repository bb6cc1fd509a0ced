// Logins over the wire at a running Manager made by `korvane init`: users changed by the
// `auth` command while it runs, and authentication plugins installed in its environment.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "manager/mgr_queries.h"
#include "manager/users.h"
#include "mgr_server.h"
#include "query_wire.h"

namespace {

std::string test_plugin(const std::string &variant) {
    return std::string(KRV_TEST_PLUGIN_DIR) + "/" + variant + ".so";
}

// Whether a login is granted: the answer begins with "\0MANAGER"; a refused one is closed.
bool logs_in(unsigned port, const std::string &name, const std::string &password) {
    Peer c(port);
    c.send({login_hello(name, password)});
    const std::optional<Bytes> answer = c.next();
    return answer.has_value() && answer->size() >= 13 && answer->substr(0, 1) == be(MSG_HELLO, 1) &&
           answer->substr(5, 8) == manager_answer();
}

TEST(MgrLoginServer, UsersChangedByAuthTakeEffectAtOnce) {
    ManagerServer srv("manager");
    srv.start();
    EXPECT_FALSE(logs_in(srv.port(), "newcomer", "np-1"));

    RunResult r = run_korvane({"auth", "add", "--username=newcomer", "--password=np-1", srv.env()});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(logs_in(srv.port(), "newcomer", "np-1")) << srv.log();
    EXPECT_FALSE(logs_in(srv.port(), "newcomer", "other"));

    r = run_korvane_input({"auth", "rm", "--username=newcomer", srv.env()}, "y\n");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(logs_in(srv.port(), "newcomer", "np-1"));
    EXPECT_TRUE(srv.logged("INFO   Connection denied to user [newcomer]. Reason: No such user."))
        << srv.log();
    EXPECT_TRUE(logs_in(srv.port(), "admin", "vendrix"));
}

class MgrLoginServerPlugin : public testing::Test {
protected:
    static constexpr int kUsers = 40;
    ManagerServer srv{"manager"};
    void SetUp() override {
        srv.prepare([](mgr_storage *s) {
            for (int i = 0; i < kUsers; i++) {
                char name[128];
                snprintf(name, sizeof name, "user%d", i);
                ASSERT_EQ(users_add(s, name, "stored-pw", PERM_USER), 0);
            }
        });
    }
};

TEST_F(MgrLoginServerPlugin, InstalledPluginDecidesForStoredUsers) {
    RunResult r = run_korvane({"plugin", "add", "--name=accept", "--lib=" + test_plugin("accept"),
                               srv.env()});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    srv.start();
    EXPECT_TRUE(logs_in(srv.port(), "user0", "letmein")) << srv.log();
    EXPECT_FALSE(logs_in(srv.port(), "user1", "stored-pw"));
    EXPECT_FALSE(logs_in(srv.port(), "ghost", "letmein"));
    EXPECT_TRUE(srv.logged("INFO   Connection denied to user [ghost]. Reason: No such user."));

    // Many clients log in at once, more than are checked at a time: every hello is sent before
    // any answer is read, and each is granted.
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < kUsers; i++) {
        clients.push_back(std::make_unique<Peer>(srv.port()));
        clients.back()->send({login_hello("user" + std::to_string(i), "letmein")});
    }
    for (auto &c : clients) {
        const Bytes answer = c->expect_next();
        EXPECT_EQ(answer.substr(0, 1), be(MSG_HELLO, 1));
        EXPECT_EQ(answer.substr(5, 8), manager_answer());
    }
    EXPECT_EQ(srv.count("Connection granted to user"), 41u) << srv.log();
}

TEST_F(MgrLoginServerPlugin, PluginWhoseInitFailedLeavesTheStoredHashes) {
    // Installed by hand: the plugin command refuses a plugin whose init fails.
    const std::string dir = srv.env() + "/plugins/initfail";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    write_file(dir + "/plg-initfail.so", read_file(test_plugin("initfail")));
    srv.start();
    EXPECT_TRUE(srv.logged("ERROR  Plugin [initfail] init function failed.")) << srv.log();
    EXPECT_TRUE(srv.logged("INFO   No plugins loaded."));
    const pid_t service = srv.service_pid();
    EXPECT_FALSE(logs_in(srv.port(), "user0", "letmein"));
    EXPECT_TRUE(logs_in(srv.port(), "user0", "stored-pw")) << srv.log();
    EXPECT_FALSE(logs_in(srv.port(), "ghost", "stored-pw"));
    EXPECT_TRUE(logs_in(srv.port(), "user1", "stored-pw"));
    EXPECT_EQ(srv.service_pid(), service);
    EXPECT_EQ(kill(service, 0), 0);
}

// The faulty test plugin installed with its control directory: a name beginning with "block"
// waits in the plugin while the file "hold" stands there, "slow" takes 200 ms, "crash" crashes
// the service. Password checks are refused after limit_ms (a test-only setting).
class MgrLoginServerFaulty : public testing::Test {
protected:
    ManagerServer srv{"manager"};
    TempDir control;
    const std::string hold = control.sub("hold");

    void start(unsigned limit_ms) {
        srv.prepare([](mgr_storage *s) {
            for (const std::string name : {"block0", "block1", "block2", "block3", "block4",
                                           "block5", "block6", "block7", "slow", "crash"}) {
                char field[128] = {};
                snprintf(field, sizeof field, "%s", name.c_str());
                ASSERT_EQ(users_add(s, field, "stored-pw", PERM_USER), 0);
            }
        });
        write_file(control.sub("cfg"), control.path() + "\n");
        RunResult r = run_korvane({"plugin", "add", "--name=faulty", "--lib=" + test_plugin("faulty"),
                                   "--conf=" + control.sub("cfg"), srv.env()});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        write_file(hold, "");
        setenv("KRV_TEST_AUTH_LIMIT_MS", std::to_string(limit_ms).c_str(), 1);
        srv.start();
        unsetenv("KRV_TEST_AUTH_LIMIT_MS");
    }
    // Lets every held check return.
    void TearDown() override { unlink(hold.c_str()); }

    // A client whose login hello has been sent; its answer is not read.
    std::unique_ptr<Peer> hello(const std::string &name) {
        auto c = std::make_unique<Peer>(srv.port());
        c->send({login_hello(name, "letmein")});
        return c;
    }
    // Waits until `n` checks of `name` have reached the plugin.
    bool checking(const std::string &name, size_t n) {
        return srv.logged_times("DEBUG  Authentication message received from user [" + name + "].",
                                n);
    }
};

// Checks that hang in the plugin hold back no one else: a logged-in client is answered, the
// admin and a slow user log in; the hung logins (the one that waited for the name's two
// threads too) are refused at the limit, a further one at once while both threads stay
// stuck, and once the plugin returns their name logs in again.
TEST_F(MgrLoginServerFaulty, HangingChecksHoldBackNoOneElse) {
    start(5000);
    // The plugin decides for the admin too.
    std::unique_ptr<Peer> admin = hello("admin");
    ASSERT_EQ(admin->expect_next().substr(5, 8), manager_answer());
    std::vector<std::unique_ptr<Peer>> hung;
    for (size_t i = 1; i <= 3; i++) {
        hung.push_back(hello("block0"));
        ASSERT_TRUE(checking("block0", i)) << srv.log();
    }

    admin->send({mgr_query(1, MQ_AGENTS_LIST)});
    EXPECT_EQ(next_reply(*admin), mgr_reply(1, MQ_AGENTS_LIST, 1));
    EXPECT_TRUE(logs_in(srv.port(), "admin", "letmein"));
    EXPECT_TRUE(logs_in(srv.port(), "slow", "letmein"));
    // All of it came while the hung checks were still inside their limit.
    EXPECT_EQ(srv.count("did not answer the password check"), 0u) << srv.log();

    for (auto &c : hung)
        EXPECT_FALSE(c->next(20000).has_value());
    EXPECT_EQ(srv.count("ERROR  Plugin [faulty] did not answer the password check of user "
                        "[block0] within 5 seconds."),
              3u);
    EXPECT_EQ(srv.count("INFO   Connection denied to user [block0]. Reason: Plugin time-out."), 3u);
    // Both of the name's threads are stuck in the plugin: refused at once.
    EXPECT_FALSE(logs_in(srv.port(), "block0", "letmein"));
    EXPECT_TRUE(srv.logged("INFO   Connection denied to user [block0]. Reason: Password checks of "
                           "this user still pending."));

    unlink(hold.c_str());
    ASSERT_TRUE(srv.logged_times("INFO   Plugin [faulty] returned from the password check of user "
                                 "[block0] after ",
                                 2));
    EXPECT_TRUE(logs_in(srv.port(), "block0", "letmein")) << srv.log();
}

// With every check thread stuck past the limit, logins are refused at once, the admin's too,
// with an ERROR naming the plugin; when the plugin returns, logins work again.
TEST_F(MgrLoginServerFaulty, AllThreadsStuckRefuseLoginsAtOnce) {
    start(1000);
    // One after the other: the pool takes a few logins at a time.
    std::vector<std::unique_ptr<Peer>> hung;
    for (size_t i = 0; i < 16; i++) {
        const std::string name = "block" + std::to_string(i / 2);
        hung.push_back(hello(name));
        ASSERT_TRUE(checking(name, i % 2 + 1)) << srv.log();
    }
    ASSERT_TRUE(srv.logged_times("Reason: Plugin time-out.", 16, 30)) << srv.log();
    EXPECT_FALSE(logs_in(srv.port(), "admin", "letmein"));
    EXPECT_TRUE(srv.logged("ERROR  Plugin [faulty] is hung: all 16 password check threads are "
                           "inside it past the time limit."));
    EXPECT_TRUE(srv.logged("INFO   Connection denied to user [admin]. Reason: Plugin hung."));
    unlink(hold.c_str());
    EXPECT_TRUE(eventually([&] { return logs_in(srv.port(), "admin", "letmein"); }, 10))
        << srv.log();
}

// A check that crashes ends the service; the master spawns a new one, which serves logins.
TEST_F(MgrLoginServerFaulty, CrashingCheckCostsTheServiceWhichIsRespawned) {
    start(5000);
    const pid_t first = srv.service_pid();
    EXPECT_FALSE(logs_in(srv.port(), "crash", "letmein"));
    ASSERT_TRUE(srv.logged("ERROR  Process [" + std::to_string(first) + "] exited abnormally: killed by signal"))
        << srv.log();
    ASSERT_TRUE(srv.logged("INFO   Spawning a new process ..."));
    ASSERT_TRUE(eventually([&] { return srv.service_pid() != first; }));
    EXPECT_TRUE(srv.logged_times("INFO   ===== STARTED =====", 2));
    EXPECT_TRUE(eventually([&] { return logs_in(srv.port(), "admin", "letmein"); }, 10))
        << srv.log();
}

} // namespace
