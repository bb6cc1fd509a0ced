// A thousand agents that dial a running Manager at once, new and then known (a reconnect after
// a restart): every one is answered, none left to TCP's retries, and none logged as an error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mgr_server.h"
#include "support/dial_storm.h"

namespace {

constexpr size_t kAgents = 1000;
// Generous: on a quiet machine the storm is answered in about a second (the storm driver
// of bench/ measures it); every core of this one may be busy.
constexpr int kLimitMs = 60000;

TEST(AgentStorm, ThousandAgentsDialingAtOnceAreAllAnswered) {
    // The agents' connections and the service's, with room for the rest.
    if (!storm_raise_files(2 * kAgents + 512))
        GTEST_SKIP() << "the open files limit is below " << 2 * kAgents + 512
                     << ": a thousand connections cannot be opened";
    ManagerServer srv("manager");
    srv.start({});
    std::vector<std::string> hellos;
    for (size_t i = 0; i < kAgents; i++) {
        MgrAgentHello h;
        h.label = "storm-" + std::to_string(i);
        hellos.push_back(storm_frame({h.message()}));
    }
    const std::string answer = storm_frame({wire_message(MSG_HELLO, manager_answer())});
    for (const char *round : {"new agents", "known agents"}) {
        const storm_result r = dial_storm(srv.port(), hellos, answer, kLimitMs);
        EXPECT_EQ(r.answered, kAgents) << round << ": " << r.wrong << " closed or answered wrongly";
    }
    EXPECT_EQ(srv.count("New agent [storm-"), kAgents);
    // At a Manager without the Database role an agent has no Database until one is assigned:
    // a normal state, which neither its hello nor a restart that loads it logs as an error.
    ASSERT_EQ(srv.stop(), 0);
    srv.start({});
    EXPECT_EQ(srv.count("ERROR"), 0u) << srv.log().substr(0, 4000);
}

} // namespace
