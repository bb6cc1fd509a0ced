// Many connections dialled at once: every connect is issued before any is answered, each
// sends its own first frame as soon as it is connected, and each waits for its answer. Free of
// the test framework, so that the load drivers share it.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server/frame.h"
#include "tests/support/wire.h"

// One frame holding the messages (each as wire_message makes it), its body stored as it is.
inline std::string storm_frame(const std::vector<std::string> &messages) {
    std::string body;
    for (const std::string &m : messages)
        body += m;
    std::vector<uint8_t> buf(body.size() + FRAME_TRAILER_LEN);
    memcpy(buf.data(), body.data(), body.size());
    frame_hdr h{};
    const uint64_t size = frame_pack(&h, buf.data(), body.size(), {});
    std::string frame(reinterpret_cast<const char *>(&h), sizeof h);
    frame.append(reinterpret_cast<const char *>(buf.data()), size - sizeof h);
    return frame;
}

// Raises this process's soft limit of open files to at least `n` (within the hard limit).
// False when the hard limit is lower.
inline bool storm_raise_files(rlim_t n) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < n)
        return false;
    if (lim.rlim_cur >= n)
        return true;
    lim.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

struct storm_result {
    size_t answered = 0; // connections whose first bytes were `answer`
    size_t wrong = 0;    // connections that got other bytes, or were closed first
    double seconds = 0;  // from the first connect to the last answer
};

// Dials 127.0.0.1:port once per frame of `first`, all at once, and waits up to limit_ms for
// every connection's answer: the bytes `answer` at the start of what it receives.
inline storm_result dial_storm(unsigned port, const std::vector<std::string> &first,
                               const std::string &answer, int limit_ms) {
    using clock = std::chrono::steady_clock;
    struct dial {
        int fd = -1;
        bool sent = false;
        bool done = false;
        std::string got;
    };
    std::vector<dial> dials(first.size());
    std::vector<pollfd> polls(first.size());
    storm_result out;
    const auto start = clock::now();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < dials.size(); i++) {
        dials[i].fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (dials[i].fd < 0 || (connect(dials[i].fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
                                errno != EINPROGRESS)) {
            dials[i].done = true;
            out.wrong++;
        }
    }
    const auto deadline = start + std::chrono::milliseconds(limit_ms);
    size_t open = dials.size() - out.wrong;
    while (open > 0 && clock::now() < deadline) {
        for (size_t i = 0; i < dials.size(); i++)
            polls[i] = {dials[i].done ? -1 : dials[i].fd,
                        static_cast<short>(dials[i].sent ? POLLIN : POLLOUT), 0};
        const int n = poll(polls.data(), polls.size(), 100);
        if (n < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < dials.size() && n > 0; i++) {
            dial &d = dials[i];
            if (d.done || polls[i].revents == 0)
                continue;
            if (!d.sent) {
                // A frame of a hello fits the socket's buffer whole.
                d.sent = send(d.fd, first[i].data(), first[i].size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(first[i].size());
                if (!d.sent) {
                    d.done = true;
                    out.wrong++;
                    open--;
                }
                continue;
            }
            char buf[4096];
            const ssize_t got = recv(d.fd, buf, sizeof buf, 0);
            if (got > 0)
                d.got.append(buf, static_cast<size_t>(got));
            if (d.got.size() >= answer.size() || got == 0 || (got < 0 && errno != EAGAIN)) {
                d.done = true;
                open--;
                if (d.got.compare(0, answer.size(), answer) == 0) {
                    out.answered++;
                    out.seconds = std::chrono::duration<double>(clock::now() - start).count();
                } else {
                    out.wrong++;
                }
            }
        }
    }
    for (dial &d : dials)
        if (d.fd >= 0)
            close(d.fd);
    return out;
}
