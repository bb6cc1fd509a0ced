// A running Database whose store files were damaged while it was stopped, as a bad disk, a
// crash or a power loss leaves them: after a restart the queries find every intact root call
// and symbol, what agents send then is stored behind the damage and found again after a
// further restart, and each damaged place is told once in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "database/agent_wire.h"
#include "database/db_server.h"
#include "database/peer_client.h"
#include "lib/agent_type.h"
#include "server/reply.h"

namespace {

constexpr uint64_t kStarted = utc_time(8, 0);
constexpr uint32_t kRoots = 10;
// Each root call holds one call besides its root: 144 bytes in the hour file.
constexpr uint64_t kStoredLength = 144;

class DamagedStoreTest : public DatabaseServer {
protected:
    static Bytes identity_of(const std::string &label) {
        return identity_bytes(AGENT_TYPE_JVM, label);
    }
    static uint64_t id_of(const std::string &label) {
        const Bytes identity = identity_of(label);
        return agent_id_of(as_bytes(identity));
    }

    // Connects as the agent, names its symbols (and `more`, records of its own) and sends
    // the root calls at the given seconds of 10:00 UTC, one call and the root each.
    void send(const std::string &label, const std::vector<uint32_t> &seconds,
              const AgentData &more = {}) const {
        PeerClient agent(port);
        ASSERT_TRUE(agent.send({agent_hello(be(kStarted, 8) + identity_of(label))}));
        ASSERT_EQ(agent.next(), kManagerAnswer);
        AgentData names = AgentData()
                              .sym(AREC_SYM_CLASS, 1, "com.example.Shop")
                              .sym(AREC_SYM_METHOD, 1, "checkout")
                              .sym(AREC_SYM_THREAD, 1, "http-1");
        names.recs += more.recs;
        ASSERT_TRUE(agent.send({names.message()}));
        for (uint32_t s : seconds) {
            const uint64_t start = utc_time(10, 0, s);
            const uint64_t key = uint64_t{s + 1} << 44 | start;
            ASSERT_TRUE(
                agent.send({AgentData()
                                .call(Call{0, key, 1, 1, 1, 1, start, 0, 1, ""})
                                .call(Call{CALL_F_ROOT, key, 1, 1, 0, 0, start, 0, 1, be(1, 4)})
                                .message()}));
        }
        ASSERT_TRUE(read_by_server(agent.fd()));
    }
    // What ROOT CALLS finds over 10:00 to 11:00 for the agent: each root call as the second
    // it started at and the number of its calls besides the root.
    std::map<uint32_t, uint16_t> found(uint64_t aid) const {
        PeerClient c(port);
        EXPECT_TRUE(c.send({ui_hello("damaged client")}));
        EXPECT_EQ(c.next(), kDatabaseAnswer);
        EXPECT_TRUE(c.send({root_calls_query(1, aid, utc_time(10, 0), utc_time(11, 0) - 1)}));
        const std::optional<Bytes> m = c.next();
        std::map<uint32_t, uint16_t> out;
        if (!m)
            return out;
        const RootCallsReply r = read_root_calls(*m);
        EXPECT_EQ(r.status, QRESP_OK);
        for (const RootCallRow &row : r.rows)
            out[static_cast<uint32_t>((row.time - 1 - utc_time(10, 0)) / 1000)] = row.calls;
        return out;
    }
    std::map<uint32_t, uint16_t> found_when(uint64_t aid, size_t n) const {
        std::map<uint32_t, uint16_t> out;
        eventually([&] { return (out = found(aid)).size() >= n; }, 10);
        return out;
    }
    std::string hour_file(uint64_t aid) const {
        char name[96];
        snprintf(name, sizeof name, "storage.db/data/%016lX/mc/%lu.10", aid, kMar1 / DAY_MS);
        return name;
    }
    // Starts the server again and waits until it serves.
    void restart() {
        const size_t servers = count_of(log(), "INFO   Server [");
        start();
        ASSERT_TRUE(eventually([&] { return count_of(log(), "INFO   Server [") > servers; }));
    }
};

// Every root call at the seconds `all` but those lost, each with its one call.
std::map<uint32_t, uint16_t> rows(const std::vector<uint32_t> &all, const std::set<uint32_t> &lost) {
    std::map<uint32_t, uint16_t> out;
    for (uint32_t s : all)
        if (lost.count(s) == 0)
            out[s] = 1;
    return out;
}

void put_be16(std::string &b, uint64_t at, uint16_t v) {
    b[at] = static_cast<char>(v >> 8);
    b[at + 1] = static_cast<char>(v);
}

// Each agent's hour file gets one kind of damage: a count that grew, damage before a torn
// record, zero bytes a power loss left. After a restart the intact root calls are found, a
// root call sent then is stored behind the damage, and after one more restart all are found.
TEST_F(DamagedStoreTest, IntactAndAppendedRootCallsAreFoundAfterEachRestart) {
    constexpr uint64_t kMagic = 68, kCount = 66;
    constexpr uint64_t kLast = (kRoots - 1) * kStoredLength;
    struct damage_case {
        const char *label;
        std::function<void(std::string &)> damage;
        std::set<uint32_t> lost;
        uint64_t kept;     // bytes of the damaged file that stay
        std::string told;  // the end of the line that tells the damage, once
    };
    const damage_case cases[] = {
        // The second to last count grows from 1 to 3: its end falls 48 bytes before the end
        // of the file.
        {"grown near the end", [](std::string &b) { put_be16(b, 8 * kStoredLength + kCount, 3); },
         {8}, kRoots * kStoredLength, ": 144 damaged bytes at offset 1152 skipped"},
        // From 1 to 4: the record would take in the next one whole.
        {"grown onto a later boundary",
         [](std::string &b) { put_be16(b, 3 * kStoredLength + kCount, 4); }, {3},
         kRoots * kStoredLength, ": 144 damaged bytes at offset 432 skipped"},
        // Damage, then the last root call torn by a crash: its header whole or in part.
        {"damage then a torn record",
         [](std::string &b) {
             b[kLast - kStoredLength + kMagic] ^= 0x01;
             b.resize(kLast + 120);
         },
         {8, 9}, kLast, " ends inside a root call: cut from 1416 to 1296 bytes."},
        {"damage then a torn header",
         [](std::string &b) {
             b[kLast - kStoredLength + kMagic] ^= 0x01;
             b.resize(kLast + 80);
         },
         {8, 9}, kLast, " ends inside a root call: cut from 1376 to 1296 bytes."},
        {"zero-filled tail", [](std::string &b) { b.append(2240, '\0'); }, {},
         kRoots * kStoredLength, ": 2240 zero bytes at offset 1440 left by an interrupted write"},
        // Zeros from the call of root call 6 to the end, the size kept: its header is whole,
        // but the root call is torn and neither answered nor kept.
        {"zero tail from inside a root call",
         [](std::string &b) {
             std::fill(b.begin() + 6 * kStoredLength + 96, b.end(), '\0');
         },
         {6, 7, 8, 9}, 6 * kStoredLength,
         ": 480 zero bytes at offset 960 left by an interrupted write cut short the root call at "
         "offset 864"},
    };
    std::vector<uint32_t> seconds;
    for (uint32_t s = 0; s < kRoots; s++)
        seconds.push_back(s);
    start();
    for (const damage_case &c : cases)
        send(c.label, seconds);
    for (const damage_case &c : cases)
        ASSERT_EQ(found_when(id_of(c.label), kRoots), rows(seconds, {})) << c.label;
    stop();

    std::map<std::string, std::string> damaged;
    for (const damage_case &c : cases) {
        const std::string path = env + "/" + hour_file(id_of(c.label));
        std::string bytes = read_file(path);
        ASSERT_EQ(bytes.size(), kRoots * kStoredLength);
        c.damage(bytes);
        write_file(path, bytes);
        damaged[c.label] = bytes;
    }
    restart();
    for (const damage_case &c : cases)
        EXPECT_EQ(found(id_of(c.label)), rows(seconds, c.lost)) << c.label;
    for (const damage_case &c : cases)
        send(c.label, {30});
    std::vector<uint32_t> with_30 = seconds;
    with_30.push_back(30);
    for (const damage_case &c : cases) {
        EXPECT_EQ(found_when(id_of(c.label), with_30.size() - c.lost.size()),
                  rows(with_30, c.lost))
            << c.label;
        EXPECT_EQ(count_of(log(), "Hour file " + hour_file(id_of(c.label)) + c.told), 1u)
            << c.label << "\n"
            << log();
    }
    stop();
    for (const damage_case &c : cases) {
        // Nothing but a torn record or zero bytes was taken away: the new root call follows
        // the rest.
        const std::string now = read_file(env + "/" + hour_file(id_of(c.label)));
        EXPECT_EQ(now.size(), c.kept + kStoredLength) << c.label;
        EXPECT_TRUE(now.compare(0, c.kept, damaged[c.label], 0, c.kept) == 0) << c.label;
    }
    restart();
    for (const damage_case &c : cases)
        EXPECT_EQ(found(id_of(c.label)), rows(with_30, c.lost)) << c.label;
}

// The symbol files damaged while the server was stopped: in the method file a record's marker
// and the next record's length, raised past the end of the file; the thread file left longer
// by a power loss. A class name an agent sent holds a zero byte and then bytes that look like
// a whole record. After a restart every readable symbol is there, only the damaged two are
// gone, the class name loads up to its zero byte and nothing is made up of its bytes; names
// sent then are found after a further restart.
TEST_F(DamagedStoreTest, SymbolsAroundDamageAndInsideNamesLoadAfterEachRestart) {
    const std::string look_alike =
        "AAAAAAAAAA" + std::string("\x00\x1E\x00\x1E\x00\x01", 6) + "B" + std::string(9, '\0');
    start();
    send("symbols", {0}, AgentData()
                             .sym(AREC_SYM_CLASS, 2, look_alike)
                             .sym(AREC_SYM_METHOD, 2, "pay")
                             .sym(AREC_SYM_METHOD, 3, "ship")
                             .sym(AREC_SYM_METHOD, 4, "deliver")
                             .sym(AREC_SYM_METHOD, 5, "refund"));
    ASSERT_EQ(found_when(id_of("symbols"), 1).size(), 1u);
    stop();
    const std::map<uint32_t, std::string> methods = symbols(SYM_METHOD);
    ASSERT_EQ(methods, (std::map<uint32_t, std::string>{
                           {1, "checkout"}, {2, "pay"}, {3, "ship"}, {4, "deliver"}, {5, "refund"}}));
    const std::string mth = env + "/storage.db/symbols/mth";
    std::string bytes = read_file(mth);
    bytes[33] = 'X';                          // the marker of "pay"
    bytes[52] = '\x07', bytes[53] = '\xFA'; // "ship" now claims 2042 bytes
    write_file(mth, bytes);
    const std::string thr = env + "/storage.db/symbols/thr";
    write_file(thr, read_file(thr) + std::string(32, '\0'));

    restart();
    EXPECT_EQ(symbols(SYM_METHOD), (std::map<uint32_t, std::string>{
                                       {1, "checkout"}, {4, "deliver"}, {5, "refund"}}));
    EXPECT_EQ(symbols(SYM_CLASS),
              (std::map<uint32_t, std::string>{{1, "com.example.Shop"}, {3, "AAAAAAAAAA"}}));
    send("symbols", {1}, AgentData()
                             .sym(AREC_SYM_METHOD, 6, "return")
                             .sym(AREC_SYM_THREAD, 2, "http-2"));
    ASSERT_EQ(found_when(id_of("symbols"), 2).size(), 2u);
    stop();
    EXPECT_EQ(count_of(log(), "ERROR  Corrupted symbol found at offset 32 of storage.db/symbols/mth: "
                              "32 bytes skipped.\n"),
              1u)
        << log();
    EXPECT_EQ(count_of(log(), "WARN   Zero bytes found at offset 32 of storage.db/symbols/thr, left "
                              "by an interrupted write: 32 bytes skipped, up to the end.\n"),
              1u)
        << log();
    EXPECT_EQ(count_of(log(), "symbols/cls"), 0u) << log();

    restart();
    // "return" and "http-2" went behind the damage and the zero bytes.
    EXPECT_EQ(symbols(SYM_METHOD),
              (std::map<uint32_t, std::string>{
                  {1, "checkout"}, {4, "deliver"}, {5, "refund"}, {6, "return"}}));
    EXPECT_EQ(symbols(SYM_THREAD), (std::map<uint32_t, std::string>{{1, "http-1"}, {4, "http-2"}}));
    EXPECT_EQ(found(id_of("symbols")).size(), 2u);
}

} // namespace
