// Storm load driver: runs `korvane init --mode=manager` and `korvane start` in a temporary
// directory (127.0.0.1, a free port) and dials 1,000 agents at the Manager all at once, each
// connect issued before any is answered: first as new agents (each registered in the
// storage), then the same agents again, known, as after a restart. It prints a markdown table:
// for each round the time until the last agent was answered, how many were answered, and
// the kernel's listen-queue overflows during the round, each as the median of the runs with
// their minimum and maximum (every run on a fresh server).
//
// storm [--korvane PATH] [--runs R] [--agents N]
//   PATH defaults to the korvane next to the build's bench directory; R (default 1) runs;
//   N (default 1000) agents.
// Exits with 1 when the server does not come up or an agent goes unanswered.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/load_driver.h"
#include "tests/support/dial_storm.h"

namespace {

constexpr int kLimitMs = 120000;

// The kernel's count of connections dropped for a full listen queue.
uint64_t listen_overflows() {
    std::istringstream in(driver_read_text("/proc/net/netstat"));
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        for (std::string name, value; n >> name && v >> value;)
            if (name == "ListenOverflows")
                return std::stoull(value);
    }
    return 0;
}

struct round_figures {
    double seconds = 0;
    double answered = 0;
    double overflows = 0;
};

// A Manager environment listening on 127.0.0.1:port.
bool make_manager_env(const std::string &binary, const std::string &env, unsigned port) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDOUT_FILENO);
        execl(binary.c_str(), binary.c_str(), "init", "--mode=manager", env.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    std::string config = driver_read_text(env + "/conf/config.json");
    config = std::regex_replace(config, std::regex(R"("host": "\*")"), "\"host\": \"127.0.0.1\"");
    config = std::regex_replace(config, std::regex(R"("port": 9000)"),
                                "\"port\": " + std::to_string(port));
    std::ofstream(env + "/conf/config.json") << config;
    return true;
}

// The hello of agent i at the Manager: its start time, identity, no configuration, no
// Database.
std::string agent_hello_frame(size_t i) {
    const std::string body = std::string(8, '\0') + driver_identity("storm-" + std::to_string(i)) +
                             std::string(24, '\0') + std::string(20, '\0');
    return storm_frame({wire_message(MSG_HELLO, std::string("\0\0\0AGENTER", 10) + body)});
}

} // namespace

int main(int argc, char **argv) {
    std::string binary = driver_default_korvane();
    int runs = 1;
    size_t agents = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--korvane")
            binary = argv[i + 1];
        else if (opt == "--runs")
            runs = std::max(1, atoi(argv[i + 1]));
        else if (opt == "--agents")
            agents = static_cast<size_t>(std::max(1, atoi(argv[i + 1])));
    }
    if (!storm_raise_files(2 * agents + 512)) {
        fprintf(stderr, "storm: the open files limit is too low for %zu connections\n", agents);
        return 1;
    }
    std::vector<std::string> hellos;
    for (size_t i = 0; i < agents; i++)
        hellos.push_back(agent_hello_frame(i));
    const std::string answer =
        storm_frame({wire_message(MSG_HELLO, std::string("\0MANAGER", 8))});
    std::vector<round_figures> fresh, known;
    bool ok = true;
    for (int run = 0; run < runs && ok; run++) {
        driver_server s;
        s.binary = binary;
        s.dir = sys_make_scratch_dir("korvane-storm");
        s.env = s.dir + "/env";
        s.port = driver_free_port();
        ok = !s.dir.empty() && make_manager_env(binary, s.env, s.port) &&
             driver_korvane(binary, "start", s.env) == 0;
        s.started = ok;
        for (auto *figures : {&fresh, &known}) {
            if (!ok)
                break;
            const uint64_t before = listen_overflows();
            const storm_result r = dial_storm(s.port, hellos, answer, kLimitMs);
            figures->push_back({r.seconds, static_cast<double>(r.answered),
                                static_cast<double>(listen_overflows() - before)});
            ok = r.answered == agents;
        }
        driver_stop(&s);
    }
    printf("| round | all answered after | answered | listen-queue overflows |\n");
    printf("|---|---:|---:|---:|\n");
    for (const auto &[name, figures] :
         {std::pair{"new agents", &fresh}, std::pair{"known agents", &known}}) {
        printf("| %zu %s at once | %s s | %s | %s |\n", agents, name,
               driver_spread(driver_each(*figures, [](const round_figures &f) { return f.seconds; }),
                             "%.2f")
                   .c_str(),
               driver_spread(driver_each(*figures, [](const round_figures &f) { return f.answered; }),
                             "%.0f")
                   .c_str(),
               driver_spread(driver_each(*figures, [](const round_figures &f) { return f.overflows; }),
                             "%.0f")
                   .c_str());
    }
    return ok ? 0 : 1;
}
