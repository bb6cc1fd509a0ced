#include "manager/login.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "lib/be_load.h"
#include "lib/format.h"
#include "lib/log.h"
#include "lib/version.h"
#include "lib/xalloc.h"
#include "manager/agentcmd.h"
#include "manager/client_peer.h"
#include "manager/manager_ctx.h"
#include "manager/users.h"
#include "server/ioloop.h"
#include "server/plugins.h"
#include "server/runtime.h"

namespace {

// Checked in place of a stored hash when the user does not exist, so that an unknown name
// costs the same hashing as a wrong password and timing tells no names apart.
constexpr const char *ABSENT_USER_HASH =
    "$6$Korvane0$0000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000";

// A text of the body for log lines: control bytes masked. The body fits a hello frame.
struct body_text {
    char text[512];
    explicit body_text(std::string_view s) {
        str_printable(text, s.data(), std::min(s.size(), sizeof text - 1));
    }
};

int login_invalid() {
    LOG_PEER_ERROR("Invalid authentication request.");
    return -1;
}

// The text at `at` that must end in a NUL inside [at, end) after exactly `len` bytes.
bool login_text(const uint8_t *at, const uint8_t *end, uint16_t len, std::string_view *out) {
    const auto *nul = static_cast<const uint8_t *>(memchr(at, 0, static_cast<size_t>(end - at)));
    if (nul == nullptr || nul - at != len)
        return false;
    *out = std::string_view(reinterpret_cast<const char *>(at), len);
    return true;
}

manager_ctx *login_ctx(const auth_request *req) {
    return static_cast<manager_ctx *>(req->target->ctx);
}

// Reads the user named in the body into *user: 0, else the reason the login is denied.
const char *login_user(manager_ctx *ctx, const login_body &body, const auth_runner *plugin,
                       mgr_user *user) {
    char name[128];
    // The body's texts end in NULs, so they can be used as C strings in place.
    if (users_copy_name(body.name.data(), name) != 0) {
        LOG_PEER_ERROR("Username too long: %s!\n", body_text(body.name).text);
        return "Unknown";
    }
    LOG_DEBUG("Authentication message received from user [%s].", body_text(body.name).text);
    if (users_get(ctx->mgrdb, name, user) != 0) {
        if (plugin == nullptr)
            (void)users_check_hash(body.password.data(), ABSENT_USER_HASH);
        return "No such user.";
    }
    return nullptr;
}

// The answer of an accepted user; counts are cut to what their fields hold.
msg *login_answer(manager_ctx *ctx, const mgr_user &user) {
    const uint64_t n = std::min(user.nbanned, LOGIN_MAX_BANNED);
    std::vector<uint8_t> dbs;
    uint32_t d = 0;
    if (ctx->mode == MODE_MANAGER) {
        dbs.resize(static_cast<size_t>(LOGIN_MAX_DATABASES) * NURL_SIZE);
        d = dbreg_copy(&ctx->dbreg, dbs.data(), LOGIN_MAX_DATABASES);
    }
    std::vector<uint8_t> a(LOGIN_ANSWER_HDR_LEN + 8 * n + NURL_SIZE * d);
    memcpy(a.data(), MGR_HELLO_ANSWER, sizeof MGR_HELLO_ANSWER);
    store_be64(a.data() + 8, user.permissions);
    store_be16(a.data() + 16, PROTOCOL_VERSION);
    store_be16(a.data() + 18, static_cast<uint16_t>(n));
    a[20] = static_cast<uint8_t>(ctx->mode);
    a[21] = static_cast<uint8_t>(d);
    a[22] = 0;
    for (uint64_t i = 0; i < n; i++)
        store_be64(a.data() + LOGIN_ANSWER_HDR_LEN + 8 * i, user.banned[i]);
    if (d > 0)
        memcpy(a.data() + LOGIN_ANSWER_HDR_LEN + 8 * n, dbs.data(), NURL_SIZE * d);
    return msg_new(MSG_HELLO, a.data(), a.size());
}

} // namespace

int uauth_parse(const uint8_t *body, uint32_t len, login_body *out) {
    const uint8_t *end = body + len;
    if (len < 2)
        return login_invalid();
    const uint16_t name_len = load_be16(body);
    if (!login_text(body + 2, end, name_len, &out->name)) {
        LOG_PEER_ERROR("Username error");
        return login_invalid();
    }
    if (len < static_cast<uint32_t>(name_len) + 5)
        return login_invalid();
    const uint16_t password_len = load_be16(body + 2 + name_len + 1);
    if (!login_text(body + name_len + 5, end, password_len, &out->password)) {
        LOG_PEER_ERROR("Password error");
        return login_invalid();
    }
    return 0;
}

// Ends a login that is not granted: the line, the connection, the request.
static void login_deny(auth_request *req, std::string_view name, const char *reason) {
    LOG_INFO("Connection denied to user [%s]. Reason: %s", body_text(name).text, reason);
    close(req->peer.connfd);
    free(req);
}

// Grants the login of `user`: the answer, and the connection handed to the loop as a peer.
// When the loop keeps as many clients as it may, the connection is closed instead (a login
// that takes the place of the user's own connection is let in).
static void login_grant(manager_ctx *ctx, auth_request *req, std::string_view name,
                        const mgr_user &user) {
    const uint64_t uid = users_id(&user);
    uint64_t clients = 0;
    if (!iol_has_room(req->target, uid, &clients)) {
        LOG_PEER_WARN("Login of user [%s] from %s refused: %lu clients are connected, as many "
                      "as the Manager keeps (%lu).",
                      body_text(name).text, req->peer.addr.text, clients,
                      req->target->peer_cap);
        close(req->peer.connfd);
        free(req);
        return;
    }
    msg *answer = login_answer(ctx, user);
    LOG_INFO("Connection granted to user [%016lX: %s].", uid, body_text(name).text);
    auto *peer = static_cast<mgui_peer *>(krv_calloc(1, sizeof(mgui_peer)));
    peer->base.uid = uid;
    peer->relay = &ctx->relay;
    // Off the loop thread (a pool worker or a check thread): a ring that a storm of hellos has
    // filled is waited for, so a granted login is not dropped.
    if (iol_accept_request(req, &peer->base, answer, agentcmd_wait_ms()) == 0)
        LOG_DEBUG("Message auth response submitted %p", static_cast<void *>(answer));
}

namespace {

// A login whose password the plugin checks: it waits for the check's outcome.
struct login_wait {
    auth_request *req;
    login_body body; // points into req's body
    mgr_user user;
};

} // namespace

// The outcome of a plugin check, on one of the check threads: the login goes on there. Its
// lines count against the loop's hello limiter, as they would on the pool.
static void login_checked(void *arg, int outcome) {
    auto *w = static_cast<login_wait *>(arg);
    auth_request *req = w->req;
    log_scope scope(&req->target->auth_limiter);
    if (outcome == AUTH_ACCEPTED)
        login_grant(login_ctx(req), req, w->body.name, w->user);
    else
        login_deny(req, w->body.name,
                   outcome == AUTH_TIMED_OUT ? "Plugin time-out." : "Invalid password.");
    free(w->user.banned);
    delete w;
}

// Hands the password check to the plugin's runner. The login goes on in login_checked, or is
// denied here when the runner refuses the check at once.
static void login_by_plugin(auth_runner *plugin, auth_request *req, const login_body &body,
                            const mgr_user &user) {
    auto *w = new login_wait{req, body, user};
    const int rc = auth_runner_submit(plugin, body.name.data(), body.password.data(),
                                      login_checked, w);
    if (rc == 0)
        return;
    const char *reason = "Plugin busy.";
    if (rc == AUTH_HUNG) {
        LOG_ERROR("Plugin [%s] is hung: all %u password check threads are inside it past the "
                  "time limit.",
                  auth_runner_plugin(plugin), AUTH_THREADS_MAX);
        reason = "Plugin hung.";
    } else if (rc == AUTH_NAME_BUSY) {
        reason = "Password checks of this user still pending.";
    }
    free(w->user.banned);
    delete w;
    login_deny(req, body.name, reason);
}

void uauth_authenticate(void *arg) {
    auto *req = static_cast<auth_request *>(arg);
    login_body body;
    if (uauth_parse(req->body, req->len, &body) != 0) {
        close(req->peer.connfd);
        free(req);
        return;
    }
    manager_ctx *ctx = login_ctx(req);
    auth_runner *plugin = auth_checks.load();
    mgr_user user{};
    if (const char *reason = login_user(ctx, body, plugin, &user)) {
        free(user.banned);
        login_deny(req, body.name, reason);
        return;
    }
    // No user is let past a registered plugin.
    if (plugin != nullptr) {
        login_by_plugin(plugin, req, body, user);
        return;
    }
    char name[128];
    users_copy_name(body.name.data(), name);
    if (users_check_password(ctx->mgrdb, name, body.password.data()) != 0) {
        free(user.banned);
        login_deny(req, body.name, "Invalid password.");
        return;
    }
    login_grant(ctx, req, body.name, user);
    free(user.banned);
}
