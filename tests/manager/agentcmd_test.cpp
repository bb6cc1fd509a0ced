// Commands handed to agents through their loop in groups: addressed by agent id, so that an
// agent that reconnected since it was found gets its command on its new connection; and
// counted as delivered only when a connection took it.
#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>
#include <vector>

#include "manager/agentcmd.h"
#include "server/loop_harness.h"
#include "support/frame_client.h"

namespace {

void agents_on_close(iol_peer *p) {
    free(p);
}
void agents_on_auth(auth_request *req) {
    close(req->peer.connfd);
    free(req);
}
void agents_on_frame(peer_ctx *, const uint8_t *, uint64_t) {}

const Bytes kHi = wire_message(MSG_HELLO, "hi");

// A started agents' loop, a listener standing in for the server thread, and the connections
// it accepted into the loop.
struct AgentsLoop {
    loop *l = nullptr;
    int lfd = -1;
    uint16_t port = 0;

    AgentsLoop() {
        l = iol_create(PT_MG_AG, nullptr, agents_on_close, agents_on_auth, agents_on_frame,
                       nullptr);
        EXPECT_NE(l, nullptr);
        EXPECT_EQ(iol_start(l, nullptr, nullptr, nullptr), 0);
        lfd = listen_on_loopback(16, &port);
    }

    // A connection of agent `aid`, accepted into the loop (replacing any earlier one of the
    // agent) and greeted: the agent's end.
    std::unique_ptr<FrameClient> join(uint64_t aid) {
        auto agent = std::make_unique<FrameClient>(port);
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        const int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&a), &len, SOCK_NONBLOCK);
        auto *peer = static_cast<iol_peer *>(calloc(1, sizeof(iol_peer)));
        peer->uid = aid;
        auto *accept = static_cast<ioma *>(malloc(sizeof(ioma)));
        *accept =
            ioma{msg_new(MSG_HELLO, "hi", 2),
                 conn_peer{fd, netaddr_from_sockaddr(reinterpret_cast<sockaddr *>(&a)), 0}, peer};
        EXPECT_EQ(iol_send(l, IOMessage{accept, IOM_ACCEPT, PeerId{aid, 0, 0, 0}}), 0);
        EXPECT_EQ(agent->next(), kHi);
        return agent;
    }

    PeerId id_of(uint64_t aid) {
        PeerId id;
        return *iol_get_peer_id(&id, l, aid);
    }
};

msg *detach_build(void *, uint64_t) {
    return agentcmd_detach_msg(0xD1, 0xD2);
}

const Bytes kDetach = wire_message(MSG_AGENT_COMMAND, be(7, 8) + be(0xD1, 8) + be(0xD2, 8));

constexpr uint64_t kAgent = 0xA1;
constexpr uint64_t kOther = 0xA2;

// The agent was found on one connection and has another by the time its command goes: the
// new connection gets it, and it counts as delivered.
TEST(AgentCommands, ReachTheConnectionTheAgentHasWhenTheyGo) {
    RunResult r = in_child([] {
        AgentsLoop agents;
        auto first = agents.join(kAgent);
        auto other = agents.join(kOther);
        const PeerId found = agents.id_of(kAgent);
        ASSERT_NE(found.cid, 0u);
        auto second = agents.join(kAgent);
        ASSERT_NE(agents.id_of(kAgent).cid, found.cid);
        EXPECT_TRUE(first->closed_by_server());

        const std::vector<bool> delivered =
            agentcmd_deliver(agents.l, {kAgent, kOther}, detach_build, nullptr, 5000);
        EXPECT_EQ(delivered, (std::vector<bool>{true, true}));
        EXPECT_EQ(second->next(), kDetach);
        EXPECT_EQ(other->next(), kDetach);
    });
    EXPECT_CHILD_OK(r);
}

// More agents than one group holds: each gets its own command once, in one pass.
TEST(AgentCommands, EveryGroupIsHandedOver) {
    RunResult r = in_child([] {
        AgentsLoop agents;
        std::vector<std::unique_ptr<FrameClient>> conns;
        std::vector<uint64_t> aids;
        for (uint64_t i = 0; i < AGENTCMD_GROUP + 3; i++) {
            aids.push_back(0x100 + i);
            conns.push_back(agents.join(aids.back()));
        }
        const std::vector<bool> delivered =
            agentcmd_deliver(agents.l, aids, detach_build, nullptr, 5000);
        EXPECT_EQ(delivered, std::vector<bool>(aids.size(), true));
        for (auto &c : conns)
            EXPECT_EQ(c->next(), kDetach);
    });
    EXPECT_CHILD_OK(r);
}

// A command nobody took is never counted as delivered, and the log names its agent: an agent
// gone without a new connection, and every agent while the loop takes no commands.
TEST(AgentCommands, UndeliveredCommandsAreReportedWithTheirAgent) {
    RunResult r = in_child([] {
        AgentsLoop agents;
        auto gone = agents.join(kAgent);
        auto stays = agents.join(kOther);
        gone->close_now();
        ASSERT_TRUE(eventually([&] { return iol_peer_count(agents.l) == 1; }));
        EXPECT_EQ(agentcmd_deliver(agents.l, {kAgent, kOther}, detach_build, nullptr, 5000),
                  (std::vector<bool>{false, true}));
        EXPECT_TRUE(logged("ERROR  Command for agent [00000000000000A1] not delivered: no "
                           "connection of the agent took it."));
        EXPECT_EQ(stays->next(), kDetach);

        // The loop held inside a call, its ring full: nothing is reported delivered, and the
        // agents after the stuck group are not tried.
        Gate gate;
        gate.close_on(agents.l);
        while (iol_send(agents.l, IOMessage{nullptr, IOM_SEND, PeerId{}}) == 0) {
        }
        std::vector<uint64_t> many(AGENTCMD_GROUP + 1, kOther);
        EXPECT_EQ(agentcmd_deliver(agents.l, many, detach_build, nullptr, 50),
                  std::vector<bool>(many.size(), false));
        EXPECT_TRUE(logged("ERROR  The agents' loop took no commands for 50 ms."));
        EXPECT_TRUE(logged("ERROR  Command for agent [00000000000000A2] not delivered: the "
                           "agents' loop is stuck."));
        gate.release();
        // The loop goes on and the agent still reads: a command queued now reaches it.
        EXPECT_EQ(agentcmd_deliver(agents.l, {kOther}, detach_build, nullptr, 5000),
                  std::vector<bool>{true});
        EXPECT_EQ(stays->next(), kDetach);
    });
    EXPECT_CHILD_OK(r);
}

} // namespace
