/*
 * Drives the korvane auth subcommand end to end on environments that init builds in a temporary
 * directory, checking its exact colored output, its exit status and what it leaves in the Manager
 * storage. Commands run either with a pipe as standard input (run_with_input) or under a
 * pseudo-terminal (PtyRun) when prompts, echo or signals matter. Between runs the fixture reopens
 * the storage through the same library calls, to set up users, agents and bans or to read them
 * back. Several table-driven tests run their rows in order, each row starting from the state the
 * earlier rows left.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/pty_run.h"
#include "manager/acache.h"
#include "manager/mgr_storage.h"
#include "manager/mgr_support.h"
#include "manager/users.h"
#include "support/test_support.h"

namespace {

// ANSI color sequences that wrap the command's lines: bright red for errors, bright green for
// success, bright cyan and bright magenta for headings and items, and E resets. Expected strings
// are built from them byte for byte.
const std::string R = "\033[91m", G = "\033[92m", C = "\033[96m", M = "\033[95m", E = "\033[0m";

// Runs korvane with `args` in `cwd`, its standard input a pipe holding `input`.
RunResult run_with_input(const std::vector<std::string> &args, const std::string &input,
                         const std::string &cwd) {
    // The lambda runs in the forked child. Exit status 126 marks a pipe that could not be filled
    // and 127 a failed chdir or exec, so a setup failure shows in the result rather than as
    // korvane output.
    return run_forked([&] {
        int p[2];
        // All of input is written before the exec, while nothing reads the pipe yet, so it has to
        // fit in the pipe's buffer or the write blocks.
        if (pipe(p) != 0 || write(p[1], input.data(), input.size()) != ssize_t(input.size()))
            _exit(126);
        // Once the write end is closed, korvane reads end of file after the input instead of
        // waiting for more. An empty input gives an immediate end of file, as in the
        // DeleteOnlyOnYes row with no answer.
        close(p[1]);
        // The read end becomes descriptor 0, and its first number is closed so only one reference
        // remains.
        dup2(p[0], STDIN_FILENO);
        close(p[0]);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        // argv[0] is the binary path itself. The strings stay valid because the child either
        // becomes korvane or exits.
        std::vector<char *> argv{const_cast<char *>(KRV_BINARY)};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(KRV_BINARY, argv.data());
        // Reached only when execv fails.
        _exit(127);
    });
}

// What a generated password looks like in the output: 11 characters of the alphabet.
std::string generated_in(const std::string &out) {
    // The password follows this cyan lead and ends at the first reset sequence after it. When
    // there is no match the result is empty, which callers treat as a failure.
    const std::string lead = C + "\tGenerated password: ";
    size_t at = out.find(lead);
    if (at == std::string::npos)
        return "";
    // The length runs from the end of the lead to the reset. If no reset follows, the huge
    // unsigned length makes substr take the rest of the output.
    std::string pw = out.substr(at + lead.size(), out.find(E, at) - at - lead.size());
    EXPECT_EQ(pw.size(), 11u) << pw;
    EXPECT_EQ(
        pw.find_first_not_of("/!;-*+=023456789ABCDEFGHJKLMNOPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"),
        std::string::npos)
        << pw;
    // EXPECT failures do not stop the function, so the password is still returned and the caller
    // can go on checking it.
    return pw;
}

// A fresh environment made by init in a temporary directory; commands run from that
// directory with the environment as their last word.
class AuthBase : public testing::Test {
protected:
    // Declared before env, so it is built first and env's initializer can ask it for the sub path.
    TempDir tmp;
    // This path exists only after make_env has run with the default name.
    const std::string env = tmp.sub("env");

    // Runs init with the given mode from inside tmp. A failing ASSERT here ends only this helper,
    // and the test records it as a failure.
    void make_env(const std::string &mode, const std::string &name = "env") {
        RunResult r = run_korvane({"init", "--mode=" + mode, name}, tmp.path());
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }

    // args is taken by value so that auth can be put in front. Commands run from tmp, so the word
    // env names the fixture's environment.
    RunResult auth(std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), "auth");
        return run_with_input(args, input, tmp.path());
    }

    // Runs `fn` on the environment's storage, opened from inside it as the command does.
    void with_storage(const std::function<void(mgr_storage *)> &fn) {
        // The working directory belongs to the whole process. It is saved, switched to the
        // environment for mgr_storage_open, and put back after fn.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(env.c_str()), 0);
        mgr_storage *s = mgr_storage_open();
        // A failed open is recorded and fn is skipped; close is called in both cases.
        EXPECT_NE(s, nullptr);
        if (s != nullptr)
            fn(s);
        mgr_storage_close(s);
        ASSERT_EQ(chdir(cwd), 0);
    }

    void add_user(const std::string &name, const std::string &password, uint64_t perms) {
        with_storage([&](mgr_storage *s) {
            // The field is zeroed so that the copied name stays terminated; users_add receives
            // this field rather than the raw string.
            char field[128] = {};
            ASSERT_EQ(users_copy_name(name.c_str(), field), 0);
            ASSERT_EQ(users_add(s, field, password.c_str(), perms), 0);
        });
    }

    // Replaces the user's stored bans with ids, in order. DeleteOnlyOnYes relies on this: it sets
    // one ban per row and expects exactly one. u.banned only borrows the vector's buffer, which
    // lives for the whole call because it is the parameter.
    void set_bans(const std::string &name, std::vector<uint64_t> ids) {
        with_storage([&](mgr_storage *s) {
            mgr_user u{};
            ASSERT_EQ(users_copy_name(name.c_str(), u.username), 0);
            u.banned = ids.data();
            u.nbanned = ids.size();
            ASSERT_EQ(users_set_banned(s, &u), 0);
        });
    }

    // Builds the record with agent_rec and adds it through the agent cache. The id the cache
    // returns must equal the record's own, and the record is returned so tests can use its aid.
    mgr_agent add_agent(uint8_t type, const std::string &label) {
        mgr_agent a = agent_rec(type, label);
        with_storage([&](mgr_storage *s) { EXPECT_EQ(acache_add(s, &a).aid, a.aid) << label; });
        return a;
    }

    // The permissions of a stored user; 0 when there is no such user.
    uint64_t perms_of(const std::string &name) {
        // 0 also means "no such user". DeleteOnlyOnYes and the prompt tests read perms_of(...) ==
        // 0 as "absent", relying on a stored user's permissions never being 0 even when added with
        // 0.
        uint64_t perms = 0;
        with_storage([&](mgr_storage *s) {
            mgr_user u{};
            if (users_get(s, name.c_str(), &u) == 0)
                perms = u.permissions;
            // u starts zeroed, so banned is null unless users_get filled it, and freeing null does
            // nothing.
            free(u.banned);
        });
        return perms;
    }

    // users_check_password: 0 matches, 1 does not (or no such user).
    int check(const std::string &name, const std::string &password) {
        // -2 remains when the storage could not be opened, kept apart from the 0 and 1 that
        // users_check_password gives.
        int rc = -2;
        with_storage(
            [&](mgr_storage *s) { rc = users_check_password(s, name.c_str(), password.c_str()); });
        return rc;
    }

    std::vector<std::string> user_names() {
        std::vector<std::string> names;
        with_storage([&](mgr_storage *s) {
            // Names come back sorted, which is the order ErrorLinesAndStatus compares against.
            names = sql_rows(s->db, "SELECT username FROM USERS ORDER BY username;");
        });
        return names;
    }

    // The user's BANNED rows in the order they were written.
    std::vector<uint64_t> bans_of(const std::string &name) {
        std::vector<uint64_t> ids;
        with_storage([&](mgr_storage *s) {
            // Agent ids are read as signed 64-bit values, as SQLite stores them, and cast back. A
            // negative stored value, like the one ListingAndOneUser inserts, therefore becomes a
            // large unsigned id.
            for (const std::string &row : sql_rows(s->db, "SELECT agent FROM BANNED WHERE user='" +
                                                              name + "' ORDER BY rowid;"))
                ids.push_back(static_cast<uint64_t>(std::stoll(row)));
        });
        return ids;
    }
};

// Every check is made on both kinds of environment that hold a Manager storage.
class AuthCommand : public AuthBase, public testing::WithParamInterface<const char *> {
protected:
    // Each test starts with init run in the parameter's mode, so env holds a Manager storage in
    // both instances.
    void SetUp() override { make_env(GetParam()); }
};

// Every TEST_P of AuthCommand runs once for manager and once for standalone.
INSTANTIATE_TEST_SUITE_P(Modes, AuthCommand, testing::Values("manager", "standalone"));

// One command line: the arguments after auth, the text piped to stdin, the exact expected output
// and the exit code.
struct LineCase {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    int exit_code;
};

TEST_P(AuthCommand, ErrorLinesAndStatus) {
    // A second environment, with no Manager storage, beside env in tmp. It serves the rows that
    // must fail to open that storage.
    make_env("database", "dbenv");
    // 128 bytes of name are refused; 127, used by the last row, is the longest accepted.
    const std::string n128(128, 'n'), n127(127, 'n');
    // rm prints its question before it looks up the user, so a missing user still sees it and the
    // piped y is consumed before the error.
    const std::string del = R + "\tDelete user [ghost]? [y/n] (n): " + E;
    // Rows that fail include --perms with no sign (cq), with a repeated letter (+cpoqc) and with
    // unknown letters (+zz). A bare --ban takes env as its value, leaving no directory word. The
    // too-long name message of info, rm and mod has an extra newline that add's lacks, so each is
    // checked separately.
    const LineCase cases[] = {
        {{}, "", R + "Missing arguments" + E + "\n", 1},
        {{"Add", "env"}, "", R + "Unknown auth option: Add" + E + "\n", 1},
        {{"add", "--username=u", "--password=p"},
         "",
         R + "Error! Korvane directory must be specified." + E + "\n",
         1},
        {{"info", "nowhere"}, "", R + "Error! No such file or directory: nowhere" + E + "\n", 1},
        {{"add", "--password=p", "env"},
         "",
         R + "Error! --username option required." + E + "\n",
         1},
        {{"mod", "env"}, "", R + "Error! --username option required." + E + "\n", 1},
        {{"rm", "env"}, "", R + "Error! --name option required." + E + "\n", 1},
        {{"add", "--username=" + n128, "--password=p", "env"},
         "",
         R + "Username too long: " + n128 + "!" + E + "\n",
         1},
        {{"info", "--username=" + n128, "env"},
         "",
         R + "Username too long: " + n128 + "!\n" + E + "\n",
         1},
        {{"rm", "--username=" + n128, "env"},
         "",
         R + "Username too long: " + n128 + "!\n" + E + "\n",
         1},
        {{"mod", "--username=" + n128, "env"},
         "",
         R + "Username too long: " + n128 + "!\n" + E + "\n",
         1},
        {{"add", "--username=u", "--password=" + std::string(64, 'p'), "env"},
         "",
         R + "Password too long." + E + "\n",
         1},
        {{"add", "--username=u", "--password=p", "--perms=cq", "env"},
         "",
         R + "Invalid permissions value!" + E + "\n",
         1},
        {{"add", "--username=u", "--password=p", "--perms=+cpoqc", "env"},
         "",
         R + "Invalid permissions value!" + E + "\n",
         1},
        {{"add", "--username=u", "--password=p", "--perms=+zz", "env"},
         "",
         R + "Invalid permissions value!" + E + "\n",
         1},
        {{"mod", "--username=admin", "--perms=c", "env"},
         "",
         G + "User admin" + E + "\n" + R + "Invalid permissions value!" + E + "\n",
         1},
        {{"add", "--username=admin", "--password=other", "env"},
         "",
         R + "User [admin] already exists." + E + "\n",
         1},
        {{"info", "--username=ghost", "env"}, "", R + "No such user [ghost]" + E + "\n", 1},
        {{"mod", "--username=ghost", "--perms=+c", "env"},
         "",
         R + "No such user [ghost]" + E + "\n",
         1},
        {{"rm", "--username=ghost", "env"}, "y\n", del + R + "No such user [ghost]" + E + "\n", 1},
        {{"mod", "--username=admin", "--ban=(", "env"},
         "",
         G + "User admin" + E + "\n" + R + "Invalid agent label expression: (" + E + "\n",
         1},
        {{"mod", "--username=admin", "--ban=^web", "env"},
         "",
         G + "User admin" + E + "\n" + R + "No agents found!" + E + "\n",
         1},
        {{"add", "--bogus", "env"}, "", "", 1},
        {{"mod", "--username=admin", "--ban", "env"},
         "",
         R + "Error! Korvane directory must be specified." + E + "\n",
         1},
        // An environment without a Manager storage.
        {{"add", "--username=u", "--password=p", "dbenv"},
         "",
         R + "Cannot open the manager storage!" + E + "\n",
         1},
        {{"info", "dbenv"}, "", R + "Cannot open the storage." + E + "\n", 1},
        {{"mod", "--username=admin", "--perms=+c", "dbenv"},
         "",
         R + "Cannot open the manager storage!" + E + "\n",
         1},
        {{"rm", "--username=admin", "dbenv"},
         "y\n",
         R + "\tDelete user [admin]? [y/n] (n): " + E + R + "Cannot open the manager storage!" + E +
             "\n",
         1},
        // Limits: 127 bytes of name and 63 of password are taken.
        {{"add", "--username=" + n127, "--password=" + std::string(63, 'p'), "env"},
         "",
         G + "User [" + n127 + "] added successfully." + E + "\n",
         0},
    };
    for (const auto &c : cases) {
        RunResult r = auth(c.args, c.input);
        std::string line;
        for (const auto &a : c.args)
            line += a.substr(0, 20) + " ";
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.exit_code, c.exit_code) << line;
    }
    // Nothing but the one good line changed the storage.
    EXPECT_EQ(user_names(), (std::vector<std::string>{"admin", n127}));
    EXPECT_EQ(perms_of("admin"), PERM_ALL);
    EXPECT_EQ(check("admin", "vendrix"), 0);
    // The 63-byte password given on the command line was stored whole.
    EXPECT_EQ(check(n127, std::string(63, 'p')), 0);
}

TEST_P(AuthCommand, StoredPermissionsAndPasswords) {
    // Rows run in order and build on one another: u1 is added before it is changed. The stored
    // values have one bit per letter, shown by admin going from 31 to 0x1D on -c and u1 from 0x01
    // to 0x09 on +o: user 0x01, c 0x02, p 0x04, o 0x08, q 0x10. On add, -cq gives the same 0x13 as
    // +cq. The u3 row puts options after the directory word and their values as separate words.
    const struct {
        std::vector<std::string> args;
        std::string input;
        const char *user;
        uint64_t perms;
        const char *password; // "" for the generated one the output shows
        std::string out;      // the lines around the question, if any
    } cases[] = {
        {{"add", "--username=u1", "--password=p1", "env"},
         "",
         "u1",
         0x01,
         "p1",
         G + "User [u1] added successfully." + E + "\n"},
        {{"add", "--username=u2", "--password=p2", "--perms=-cq", "env"},
         "",
         "u2",
         0x13,
         "p2",
         G + "User [u2] added successfully." + E + "\n"},
        {{"add", "--username=u3", "env", "--perms", "+cq", "--password", "p3"},
         "",
         "u3",
         0x13,
         "p3",
         G + "User [u3] added successfully." + E + "\n"},
        // Enter takes the default: a generated password.
        {{"add", "--username=u4", "env"},
         "\n",
         "u4",
         0x01,
         "",
         E + "\tAutogenerate the password? [y/n] (y): " + E},
        {{"mod", "--username=admin", "--perms=-c", "env"},
         "",
         "admin",
         0x1D,
         "vendrix",
         G + "User admin" + E + "\n" + G + "Permissions changed successfully." + E + "\n"},
        {{"mod", "--username=u1", "--perms=+o", "env"},
         "",
         "u1",
         0x09,
         "p1",
         G + "User u1" + E + "\n" + G + "Permissions changed successfully." + E + "\n"},
        // Taking away what is not there keeps the user bit.
        {{"mod", "--username=u1", "--perms=-cpoq", "env"},
         "",
         "u1",
         0x01,
         "p1",
         G + "User u1" + E + "\n" + G + "Permissions changed successfully." + E + "\n"},
        // The password flag wins over the permissions.
        {{"mod", "--username=u2", "--password", "--perms", "+c", "env"},
         "y\n",
         "u2",
         0x13,
         "",
         G + "User u2" + E + "\n" + E + "\tAutogenerate a new password? [y/n] (y): " + E},
        // No change asked for: nothing changes.
        {{"mod", "--username=u3", "env"}, "", "u3", 0x13, "p3", G + "User u3" + E + "\n"},
    };
    for (const auto &c : cases) {
        RunResult r = auth(c.args, c.input);
        EXPECT_EQ(r.exit_code, 0) << c.user << ": " << r.out;
        // Only a substring is matched, because a generated password adds a line whose text differs
        // on every run.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.user << ": " << r.out;
        EXPECT_EQ(perms_of(c.user), c.perms) << c.user;
        // An empty expected password stands for the one the command printed; generated_in extracts
        // it and checks its length and alphabet.
        std::string password = *c.password ? c.password : generated_in(r.out);
        ASSERT_FALSE(password.empty()) << r.out;
        EXPECT_EQ(check(c.user, password), 0) << c.user;
        // One extra character must give 1, so the check really tells passwords apart.
        EXPECT_EQ(check(c.user, password + "x"), 1) << c.user;
    }
    // The generated change replaced u2's password.
    EXPECT_EQ(check("u2", "p2"), 1);
}

TEST_P(AuthCommand, VerboseLogsTheFailedChange) {
    // With --verbose, log lines go to out.log, which lands in tmp because the command runs from
    // there. The screen output matches the run without the flag.
    RunResult r = auth({"mod", "--verbose", "--username=admin", "--perms=cq", "env"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, G + "User admin" + E + "\n" + R + "Invalid permissions value!" + E + "\n");
    EXPECT_NE(read_file(tmp.sub("out.log")).find("ERROR  Permissions change failed.\n"),
              std::string::npos);
    // The refused change left admin's permissions as init set them.
    EXPECT_EQ(perms_of("admin"), PERM_ALL);
}

class AuthManager : public AuthBase {
protected:
    // These tests use a manager environment only.
    void SetUp() override { make_env("manager"); }

    // A full 63-byte label without terminator, holding an escape byte.
    const std::string long_label = "long-\033-" + std::string(56, 'L');
    // long_label is 5 + 1 + 1 + 56 = 63 bytes. The command prints its escape byte as '?', which
    // gives long_shown the same length.
    const std::string long_shown = "long-?-" + std::string(56, 'L');
};

TEST_F(AuthManager, ListingAndOneUser) {
    const mgr_agent web1 = add_agent(AGENT_TYPE_JVM, "web1");
    const mgr_agent db1 = add_agent(AGENT_TYPE_JVM, "db1");
    const mgr_agent lng = add_agent(AGENT_TYPE_JVM, long_label);
    // zoë is 4 bytes but 3 characters, and the listing's padding counts it as 3.
    add_user("zo\xc3\xab", "pz", 0);
    add_user("bob", "pb", 0x12);
    // 80 characters, longer than the 77-character user column.
    add_user(std::string(80, 'n'), "pn", 0);
    // info for bob lists these bans in exactly this order.
    set_bans("bob", {web1.aid, lng.aid, db1.aid});

    // A line of 100 dashes framed by resets, drawn above and below the rows.
    const std::string rule = E + std::string(100, '-') + E + "\n";
    const std::string legend =
        M + "\tc: Can configure agents" + E + "\n" + M + "\tp: Can view parameters" + E + "\n" + M +
        "\to: Can view online data" + E + "\n" + M + "\tq: Can query agents" + E + "\n";
    RunResult r = auth({"info", "env"});
    EXPECT_EQ(r.exit_code, 0);
    // The user column is 77 characters wide, with padding counted in characters: admin is 5 + 72,
    // bob 3 + 74, zoë 3 characters (4 bytes) + 74, and the 80-character name is cut to 77. Bob's
    // 0x12 shows as c..q, with a dot for each letter not held. The BANNED column counts the user's
    // rows.
    EXPECT_EQ(r.out, C + "\n PERMS      BANNED   USER\n" + E + rule + E +
                         " cpoq     |      0 | admin" + std::string(72, ' ') + " |" + E + "\n" + E +
                         " c..q     |      3 | bob" + std::string(74, ' ') + " |" + E + "\n" + E +
                         " ....     |      0 | " + std::string(77, 'n') + " |" + E + "\n" + E +
                         " ....     |      0 | zo\xc3\xab" + std::string(74, ' ') + " |" + E +
                         "\n" + rule + legend);

    // The cache no longer knows this one: a row written while foreign keys were off.
    with_storage([](mgr_storage *s) {
        // With foreign keys off, a ban can name an aid that has no AGENTS row. They are turned
        // back on for the rest of this connection.
        sql_exec(s->db, "PRAGMA foreign_keys = off;");
        // The value is negative as a signed 64-bit integer; read as unsigned it is
        // FEDCBA9876543210 in hex. That is how info prints an agent it has no label for.
        sql_exec(s->db, "INSERT INTO BANNED VALUES ('bob', -81985529216486896);");
        sql_exec(s->db, "PRAGMA foreign_keys = on;");
    });
    r = auth({"info", "--username=bob", "env"});
    EXPECT_EQ(r.exit_code, 0);
    // Bans come in stored order, each shown by its label, except the unknown one, whose id is
    // printed. Only held permissions are listed, each with its text.
    EXPECT_EQ(r.out, C + "User:" + E + "\n" + M + "\tbob" + E + "\n" + C + "Permissions:" + E +
                         "\n" + M + "\tc: Can configure agents" + E + "\n" + M +
                         "\tq: Can query agents" + E + "\n" + C + "Banned agents:" + E + "\n" + M +
                         "\tweb1" + E + "\n" + M + "\t" + long_shown + E + "\n" + M + "\tdb1" + E +
                         "\n" + M + "\tFEDCBA9876543210" + E + "\n");

    // A user with no permission letters and no bans gets None under both headings.
    r = auth({"info", "--username=zo\xc3\xab", "env"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, C + "User:" + E + "\n" + M + "\tzo\xc3\xab" + E + "\n" + C +
                         "Permissions:" + E + "\n" + M + "\tNone" + E + "\n" + C +
                         "Banned agents:" + E + "\n" + M + "\tNone" + E + "\n");
}

TEST_F(AuthManager, NoUsersAndUnreadableUsers) {
    // With no user rows at all, info succeeds and says so.
    with_storage([](mgr_storage *s) { sql_exec(s->db, "DELETE FROM USERS;"); });
    RunResult r = auth({"info", "env"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, C + "No users found." + E + "\n");

    // A name too long for the record (written behind the command's back) cannot be read.
    with_storage([](mgr_storage *s) {
        // The inserted name is 130 bytes, longer than any name the command accepts. Reading it
        // fails, and the whole listing ends in a bare Error! with status 1.
        sql_exec(s->db, "INSERT INTO USERS VALUES ('" + std::string(130, 'x') + "', 'h', 1);");
    });
    r = auth({"info", "env"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, R + "Error!" + E + "\n");
}

TEST_F(AuthManager, BanAndUnban) {
    const mgr_agent web1 = add_agent(AGENT_TYPE_JVM, "web1");
    // The one FCA agent. Its label matches ^web but it is never listed, and ^web2 alone finds no
    // agents.
    add_agent(AGENT_TYPE_FCA, "web2");
    const mgr_agent db1 = add_agent(AGENT_TYPE_JVM, "db1");
    const mgr_agent lng = add_agent(AGENT_TYPE_JVM, long_label);
    add_user("alice", "pa", 0);
    // Maps stored ids to the labels the listing prints. web2 is left out because it is never
    // banned.
    const std::map<uint64_t, std::string> shown = {
        {web1.aid, "web1"}, {db1.aid, "db1"}, {lng.aid, long_shown}};

    // Steps run in order against alice, each starting from the bans the previous one left. For
    // example, with bans {lng, web1}, --ban=1$ chooses db1 and web1, lists them in label order,
    // stores them first with web1 only once, and keeps lng after them.
    const struct {
        std::vector<std::string> opts;
        std::string input;
        const char *verb;                // nullptr: the question is not reached
        std::vector<std::string> listed; // as printed
        std::vector<uint64_t> after;     // the user's bans afterwards, in order
        int exit_code;
    } steps[] = {
        {{"--ban=^web"}, "\n", "banned", {"web1"}, {web1.aid}, 0},
        // Banning again keeps one row.
        {{"--ban", "^web"}, "y\n", "banned", {"web1"}, {web1.aid}, 0},
        {{"--ban=^long"}, "\n", "banned", {long_shown}, {lng.aid, web1.aid}, 0},
        // The chosen come first in label order, the others follow in their order.
        {{"--ban=1$"}, "\n", "banned", {"db1", "web1"}, {db1.aid, web1.aid, lng.aid}, 0},
        {{"--unban=^db"}, "\n", "unbanned", {"db1"}, {web1.aid, lng.aid}, 0},
        // Declined: nothing changes.
        {{"--ban=^db"}, "n\n", "banned", {"db1"}, {web1.aid, lng.aid}, 0},
        {{"--ban=^db"}, "Y\n", "banned", {"db1"}, {web1.aid, lng.aid}, 0},
        // Both given: the ban counts.
        {{"--unban=^web", "--ban=^db1"}, "\n", "banned", {"db1"}, {db1.aid, web1.aid, lng.aid}, 0},
        {{"--unban=."}, "\n", "unbanned", {"db1", long_shown, "web1"}, {}, 0},
        {{"--unban=^web2"}, "\n", nullptr, {}, {}, 1},
    };
    for (const auto &st : steps) {
        std::vector<std::string> args = {"mod", "--username=alice"};
        args.insert(args.end(), st.opts.begin(), st.opts.end());
        args.push_back("env");
        RunResult r = auth(args, st.input);
        std::string expect = G + "User alice" + E + "\n";
        // An expression that matches no agent stops before the question, with status 1 and the
        // bans unchanged.
        if (st.verb == nullptr) {
            expect += R + "No agents found!" + E + "\n";
        } else {
            expect +=
                G + "\tThe following agents will be " + st.verb + " for user [alice]:" + E + "\n";
            for (const auto &l : st.listed)
                expect += C + "\t\tJVM " + l + E + "\n";
            expect += E + "\tProceed? [y/n] (y): " + E;
            // At this question only an empty line or y proceeds. n and Y both decline, and nothing
            // more is printed.
            if (st.input == "\n" || st.input == "y\n")
                expect += G + "User agents ban modified successfully." + E + "\n";
        }
        EXPECT_EQ(r.out, expect) << st.opts[0];
        EXPECT_EQ(r.exit_code, st.exit_code) << st.opts[0];
        std::vector<std::string> got;
        for (uint64_t id : bans_of("alice"))
            got.push_back(shown.count(id) ? shown.at(id) : "?");
        std::vector<std::string> want;
        for (uint64_t id : st.after)
            want.push_back(shown.at(id));
        EXPECT_EQ(got, want) << st.opts[0];
    }
}

// While one command waits for its answer, another (a second operator, a client's login
// meanwhile) changes the user's bans: the answered change applies to the bans stored then,
// and the other change is kept.
TEST_F(AuthManager, BansChangedWhileTheQuestionWaitsAreKept) {
    const mgr_agent web1 = add_agent(AGENT_TYPE_JVM, "web1");
    const mgr_agent db1 = add_agent(AGENT_TYPE_JVM, "db1");
    const mgr_agent lng = add_agent(AGENT_TYPE_JVM, long_label);
    add_user("alice", "pa", 0);
    // Each row sets the stored bans, holds the command at its question while set_bans replaces
    // them, then answers y. The result is the meanwhile list with the one change applied, a banned
    // agent put first, as in {db1} becoming {web1, db1}.
    const struct {
        const char *opt;
        std::vector<uint64_t> before;    // stored when the command starts
        std::vector<uint64_t> meanwhile; // stored by another command before the answer
        std::vector<uint64_t> after;
    } cases[] = {
        {"--ban=^web1$", {}, {db1.aid}, {web1.aid, db1.aid}},
        {"--ban=^web1$", {lng.aid}, {db1.aid, lng.aid}, {web1.aid, db1.aid, lng.aid}},
        {"--unban=^web1$", {web1.aid}, {web1.aid, db1.aid, lng.aid}, {db1.aid, lng.aid}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opt);
        set_bans("alice", c.before);
        // Under a pseudo-terminal the command stops at its question until something is typed.
        PtyRun run({"auth", "mod", "--username=alice", c.opt, "env"}, tmp.path());
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for("Proceed? [y/n] (y): "));
        // The answered change must start from this list, not from the one stored when the command
        // began.
        set_bans("alice", c.meanwhile);
        run.type("y\n");
        const RunResult r = run.finish();
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(bans_of("alice"), c.after);
    }
}

TEST_F(AuthManager, DeleteOnlyOnYes) {
    const mgr_agent web1 = add_agent(AGENT_TYPE_JVM, "web1");
    const struct {
        const char *input;
        bool deleted;
    } cases[] = {
        {"\n", false}, {"n\n", false},  {"N\n", false}, {"x\n", false},
        {"", false},   {"yes\n", true}, {"y\n", true},  {"Y\n", true},
    };
    const std::string question = R + "\tDelete user [victim]? [y/n] (n): " + E;
    for (const auto &c : cases) {
        // After a row that deletes, the user is put back; here perms_of gives 0 only for a missing
        // user.
        if (perms_of("victim") == 0)
            add_user("victim", "pv", 0);
        // Each row starts with exactly one ban, replacing any ban left by a row that declined.
        set_bans("victim", {web1.aid});
        RunResult r = auth({"rm", "--username=victim", "env"}, c.input);
        EXPECT_EQ(r.exit_code, 0) << c.input;
        EXPECT_EQ(r.out, c.deleted
                             ? question + G + "User [victim] deleted successfully.\n" + E + "\n"
                             : question)
            << c.input;
        EXPECT_EQ(perms_of("victim") == 0, c.deleted) << c.input;
        // Deleting the user also drops its BANNED row, through the ON DELETE CASCADE in the schema
        // init creates.
        EXPECT_EQ(bans_of("victim").size(), c.deleted ? 0u : 1u) << c.input;
    }
}

// The password prompts, typed at a terminal.
class AuthPrompt : public AuthManager {
protected:
    // The two questions are wrapped in resets rather than colored, and so are the two password
    // prompts.
    const std::string ask_add = E + "\tAutogenerate the password? [y/n] (y): " + E;
    const std::string ask_mod = E + "\tAutogenerate a new password? [y/n] (y): " + E;
    const std::string first = E + "\tSpecify a password (will not echo): " + E;
    const std::string second = E + "\tRe-enter the password (will not echo): " + E;

    // Runs the command up to the first password prompt, answering the question with n.
    void to_first_prompt(PtyRun &run, const std::string &question) {
        // ASSERT failures end only this helper; they are still recorded against the test.
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for(question));
        run.type("n\n");
        ASSERT_TRUE(run.wait_for(first));
        // Echo must already be off when the first prompt shows, before any password key is typed.
        EXPECT_FALSE(run.echoes());
    }
};

TEST_F(AuthPrompt, TypedPasswordNeverShows) {
    PtyRun run({"auth", "add", "--username=carol", "--perms=+p", "env"}, tmp.path());
    to_first_prompt(run, ask_add);
    run.type("Tr0ub4dor&3\n");
    ASSERT_TRUE(run.wait_for(second));
    EXPECT_FALSE(run.echoes());
    run.type("Tr0ub4dor&3\n");
    RunResult r = run.finish();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The answer echoes, the passwords do not: only the line ends show.
    EXPECT_EQ(r.out, ask_add + "n\n" + first + "\n" + second + "\n" + G +
                         "User [carol] added successfully." + E + "\n");
    // The terminal's echo is on again once the command has ended.
    EXPECT_TRUE(run.echoes());
    EXPECT_EQ(check("carol", "Tr0ub4dor&3"), 0);
    // +p on add gives the user bit plus p: 0x01 + 0x04.
    EXPECT_EQ(perms_of("carol"), 0x05u);

    // Nothing is typed; the run ends by itself after the user line.
    PtyRun mod({"auth", "mod", "--username=carol", "env"}, tmp.path());
    // Without a change option mod asks nothing.
    RunResult m = mod.finish();
    EXPECT_EQ(m.out, G + "User carol" + E + "\n");

    PtyRun change({"auth", "mod", "--username=carol", "--password", "env"}, tmp.path());
    to_first_prompt(change, ask_mod);
    change.type("c0rrect horse\n");
    ASSERT_TRUE(change.wait_for(second));
    change.type("c0rrect horse\n");
    r = change.finish();
    EXPECT_EQ(r.exit_code, 0);
    // The answer n echoes, while each typed password leaves only its newline.
    EXPECT_EQ(r.out, G + "User carol" + E + "\n" + ask_mod + "n\n" + first + "\n" + second + "\n" +
                         G + "Password changed successfully." + E + "\n");
    EXPECT_TRUE(change.echoes());
    EXPECT_EQ(check("carol", "c0rrect horse"), 0);
}

TEST_F(AuthPrompt, FailedEntriesStoreNothing) {
    const struct {
        const char *name;
        std::string first_entry;
        std::string second_entry; // empty: not reached
        std::string tail;
    } cases[] = {
        {"mismatch", "abc\n", "abd\n", "\n" + R + "\tPasswords do not match." + E + "\n"},
        // ^D at the start of a line is the end of input.
        {"eof", "abc\n", "\x04", ""},
        {"eof-first", "\x04", "", ""},
        {"too-long", std::string(63, 'a') + "\n", "", "\n" + R + "Password too long." + E + "\n"},
    };
    for (const auto &c : cases) {
        // Each row tries to add dave again. None succeeds, so the name stays free for the next
        // row.
        PtyRun run({"auth", "add", "--username=dave", "env"}, tmp.path());
        to_first_prompt(run, ask_add);
        // Even 63 characters plus Enter are too long at the prompt, and they are refused before
        // the second prompt.
        run.type(c.first_entry);
        if (!c.second_entry.empty()) {
            ASSERT_TRUE(run.wait_for(second)) << c.name;
            run.type(c.second_entry);
        }
        RunResult r = run.finish();
        // Every failure exits 1. When input ends, add prints nothing more.
        EXPECT_EQ(r.exit_code, 1) << c.name;
        std::string expect = ask_add + "n\n" + first;
        if (!c.second_entry.empty())
            expect += "\n" + second;
        EXPECT_EQ(r.out, expect + c.tail) << c.name;
        // Echo is given back even when the entry fails.
        EXPECT_TRUE(run.echoes()) << c.name;
        EXPECT_EQ(perms_of("dave"), 0u) << c.name;
    }

    // mod tells a failure that would otherwise be silent.
    PtyRun run({"auth", "mod", "--username=admin", "--password", "env"}, tmp.path());
    to_first_prompt(run, ask_mod);
    run.type("\x04");
    RunResult r = run.finish();
    EXPECT_EQ(r.exit_code, 1);
    // Unlike add, mod prints Password change failed. right after the prompt when input ends.
    EXPECT_EQ(r.out, G + "User admin" + E + "\n" + ask_mod + "n\n" + first + R +
                         "Password change failed." + E + "\n");
    // admin keeps the password init gave it.
    EXPECT_EQ(check("admin", "vendrix"), 0);
}

TEST_F(AuthPrompt, SignalAtThePromptGivesTheEchoBack) {
    const struct {
        int sig;
        const char *typed; // the key that raises it, or nullptr to send it with kill
    } cases[] = {{SIGINT, "\x03"}, {SIGINT, nullptr}, {SIGTERM, nullptr}, {SIGHUP, nullptr}};
    // Four ways to end the command at a password prompt. ^C typed raises SIGINT through the
    // terminal; SIGINT, SIGTERM and SIGHUP are sent with kill once the second prompt is up.
    for (const auto &c : cases) {
        PtyRun run({"auth", "add", "--username=erin", "env"}, tmp.path());
        to_first_prompt(run, ask_add);
        if (c.typed != nullptr) {
            // The terminal takes keys in order: "half" is read with the echo off, then the
            // key raises the signal mid-entry.
            run.type("half");
            run.type(c.typed);
        } else {
            // The terminal takes typed keys some time after they are written; the second
            // prompt shows that the first entry was taken with the echo off before the
            // signal gives the echo back.
            run.type("half\n");
            ASSERT_TRUE(run.wait_for(second));
            kill(run.pid(), c.sig);
        }
        RunResult r = run.finish();
        // The command must end by that very signal rather than exit, after turning the echo back
        // on.
        EXPECT_EQ(r.signal, c.sig) << strsignal(c.sig);
        EXPECT_TRUE(run.echoes()) << strsignal(c.sig);
        // half never appears, so it was read with echo off in every case.
        EXPECT_EQ(r.out.find("half"), std::string::npos) << r.out;
    }
    // No attempt stored erin.
    EXPECT_EQ(perms_of("erin"), 0u);
}

} // namespace
