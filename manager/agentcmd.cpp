#include "manager/agentcmd.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "lib/be_load.h"
#include "lib/format.h"
#include "lib/log.h"
#include "lib/xalloc.h"
#include "manager/configs.h"
#include "manager/manager_ctx.h"
#include "server/server.h"

uint32_t agentcmd_wait_ms() {
    return test_setting_ms(AGENTCMD_WAIT_ENV, AGENTCMD_WAIT_MS);
}

int agentcmd_send_wait(manager_ctx *ctx, PeerId to, msg *m, uint32_t wait_ms) {
    if (m == nullptr)
        return -1;
    if (server_send_wait(ctx->srv, IOMessage{m, IOM_SEND, to}, wait_ms) != 0) {
        free(m);
        LOG_ERROR("Message for peer [PT=%u, UID=%016lX] dropped: its loop took none for %u ms.",
                  to.pt, to.uid, wait_ms);
        return -1;
    }
    return 0;
}

msg *agentcmd_upload_msg(const mgr_config *config) {
    uint8_t head[16];
    store_be64(head, AGENT_CMD_CONFIG_UPLOAD);
    store_be64(head + 8, config->hash);
    const msg_part parts[] = {{head, 8}, {head + 8, 8}, {config->blob, config->size}};
    return msg_new_iov(MSG_AGENT_COMMAND, 3, parts);
}

msg *agentcmd_database_msg(const nurl *address) {
    uint8_t data[AGENT_CMD_ID_LEN + NURL_SIZE];
    store_be64(data, AGENT_CMD_SET_DATABASE);
    nurl_to_wire(address, std::span<uint8_t, NURL_SIZE>(data + AGENT_CMD_ID_LEN, NURL_SIZE));
    return msg_new(MSG_AGENT_COMMAND, data, sizeof data);
}

msg *agentcmd_detach_msg(uint64_t id1, uint64_t id2) {
    uint8_t data[AGENT_CMD_ID_LEN + 16];
    store_be64(data, AGENT_CMD_CONFIG_DETACH);
    store_be64(data + 8, id1);
    store_be64(data + 16, id2);
    return msg_new(MSG_AGENT_COMMAND, data, sizeof data);
}

namespace {

// One group of commands, shared by the sender and the call the loop thread runs; the last of
// the two to let go frees it (the sender may stop waiting before the loop gets to it).
struct agentcmd_group {
    std::mutex m;
    std::condition_variable ran_cv;
    bool ran = false; // under m
    std::atomic<int> refs{2};
    std::vector<uint64_t> aids;
    std::vector<msg *> msgs;     // owned until the call hands them to the loop
    std::vector<bool> delivered; // written by the call before `ran`
};

void group_unref(agentcmd_group *g) {
    if (g->refs.fetch_sub(1) != 1)
        return;
    for (msg *m : g->msgs)
        free(m);
    delete g;
}

// On the loop thread: each command to its agent's current connection, now.
void group_run(loop *l, void *arg) {
    auto *g = static_cast<agentcmd_group *>(arg);
    for (size_t i = 0; i < g->aids.size(); i++) {
        msg *m = g->msgs[i];
        g->msgs[i] = nullptr;
        g->delivered[i] = m != nullptr && iol_send_now(l, agentcmd_peer(g->aids[i]), m) == 0;
    }
    {
        std::lock_guard<std::mutex> lk(g->m);
        g->ran = true;
    }
    g->ran_cv.notify_all();
    group_unref(g);
}

// Queues the group's call and waits for it to run: true when it ran within wait_ms of each.
bool group_hand_over(loop *agents, agentcmd_group *g, uint32_t wait_ms) {
    auto *call = static_cast<iol_call *>(krv_malloc(sizeof(iol_call)));
    *call = iol_call{g, group_run};
    if (iol_send_wait(agents, IOMessage{call, IOM_CALL, PeerId{0, 0, 0, PT_MG_AG}}, wait_ms) != 0) {
        free(call);
        group_unref(g); // the call's reference: it will never run
        return false;
    }
    std::unique_lock<std::mutex> lk(g->m);
    return g->ran_cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [g] { return g->ran; });
}

void log_missed(uint64_t aid, const char *why) {
    LOG_ERROR("Command for agent [%016lX] not delivered: %s.", aid, why);
}

} // namespace

std::vector<bool> agentcmd_deliver(loop *agents, const std::vector<uint64_t> &aids,
                                   msg *(*build)(void *arg, uint64_t aid), void *arg,
                                   uint32_t wait_ms) {
    std::vector<bool> delivered(aids.size(), false);
    bool stuck = false;
    for (size_t at = 0; at < aids.size(); at += AGENTCMD_GROUP) {
        const size_t n = std::min(AGENTCMD_GROUP, aids.size() - at);
        if (stuck) {
            for (size_t i = at; i < at + n; i++)
                log_missed(aids[i], "the agents' loop is stuck");
            continue;
        }
        auto *g = new agentcmd_group;
        g->aids.assign(aids.begin() + static_cast<ptrdiff_t>(at),
                       aids.begin() + static_cast<ptrdiff_t>(at + n));
        g->delivered.assign(n, false);
        for (uint64_t aid : g->aids)
            g->msgs.push_back(build(arg, aid));
        if (!group_hand_over(agents, g, wait_ms)) {
            stuck = true;
            LOG_ERROR("The agents' loop took no commands for %u ms.", wait_ms);
            for (uint64_t aid : g->aids)
                log_missed(aid, "the agents' loop is stuck");
            group_unref(g);
            continue;
        }
        for (size_t i = 0; i < n; i++) {
            delivered[at + i] = g->delivered[i];
            if (!g->delivered[i])
                log_missed(g->aids[i], "no connection of the agent took it");
        }
        group_unref(g);
    }
    return delivered;
}

std::vector<uint64_t> agentcmd_connected(loop *agents, const std::vector<uint64_t> &aids) {
    std::vector<uint64_t> connected;
    iol_foreach_peer(agents, &connected, [](void *arg, const netaddr *, iol_peer *p) {
        static_cast<std::vector<uint64_t> *>(arg)->push_back(p->uid);
        return 0;
    });
    std::sort(connected.begin(), connected.end());
    std::vector<uint64_t> found;
    for (uint64_t aid : aids) {
        if (std::binary_search(connected.begin(), connected.end(), aid))
            found.push_back(aid);
    }
    return found;
}

int agentcmd_prepare_config_upload(manager_ctx *ctx, uint64_t aid, uint64_t id1, uint64_t id2) {
    LOG_INFO("Preparing configuration [%016lX.%016lX] upload to agent [%016lX]...", id1, id2, aid);
    mgr_config config{};
    int rc = 0;
    if (cfg_read(ctx->mgrdb, id1, id2, CFG_DATA, &config) == 0) {
        LOG_INFO("Uploading configuration [%016lX.%016lX] to agent [%016lX]...", id1, id2, aid);
        rc = agentcmd_send_wait(ctx, agentcmd_peer(aid), agentcmd_upload_msg(&config),
                                agentcmd_wait_ms());
        if (rc == 0)
            LOG_INFO("Configuration submitted to agent [%016lX].", aid);
    }
    free(config.blob);
    return rc;
}

int agentcmd_set_database(manager_ctx *ctx, uint64_t aid, const nurl *address) {
    return agentcmd_send_wait(ctx, agentcmd_peer(aid), agentcmd_database_msg(address),
                              agentcmd_wait_ms());
}
