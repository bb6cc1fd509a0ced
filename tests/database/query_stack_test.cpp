// ROOT CALL EXECUTION STACK and EXTENSIONS run in-process on root calls stored by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "database/agent_wire.h"
#include "database/query_reply.h"
#include "database/query_stack.h"
#include "database/store/rcall_support.h"
#include "database/store/stored_rcall.h"
#include "database/store/walk.h"
#include "lib/log.h"
#include "tests/lib/log_capture.h"

namespace {

constexpr uint64_t kAgentA = kAgent;
constexpr uint64_t kAgentB = kAgent + 0x100;
const uint64_t kHour = at_time(0, 10, 0, 0);

// A call as the walks hand it out, with its own entry.
struct seen_call {
    rcall_key key;
    uint16_t count;
    call_record call; // host order, locator absolute, file id set
    std::string entry;
};

// Walk callback: appends one seen_call to the vector behind `ctx`; a null `entry` is stored as an
// empty string. It returns 0 every time, and the fixture's fixed indices depend on the walk
// handing out every call.
int note_call(void *ctx, const rcall_ref *ref, const rcall *, const call_record *call,
              const uint8_t *entry, uint16_t length) {
    static_cast<std::vector<seen_call> *>(ctx)->push_back(
        {ref->key, ref->count, *call,
         entry ? std::string(reinterpret_cast<const char *>(entry), length) : ""});
    return 0;
}

// `c` is a copy, so call_record_swap turns the host-order record from the walk into the byte order
// the replies carry, and the caller's record is left as it was.
std::string record_bytes(call_record c) {
    call_record_swap(&c);
    return std::string(reinterpret_cast<const char *>(&c), sizeof c);
}

// Agents A and B with root calls of 3 and 1 calls besides the root in hour 10, and B one
// more in hour 11; several calls carry key/value entries.
class StackQuery : public StoreDir {
protected:
    // Both agents' "mc" directories must exist before store() saves anything into them.
    void SetUp() override {
        StoreDir::SetUp();
        ASSERT_EQ(storage_create_db(), 0);
        for (uint64_t id : {kAgentA, kAgentB})
            ASSERT_EQ(sys_mkdirs((agent_dir(id) + "/mc").c_str()), 0);
        // A's first root call holds 3 calls plus the root, with entries on calls 0 and 2. Its
        // second root call holds 1 call and no entries.
        store(a_, kHour + 1000, 3,
              {{0, kv_data("a0\x1e"
                           "x")},
               {2, kv_data("a2\x1e"
                           "yy")}});
        store(a_, kHour + 2000, 1, {});
        // B's first root call holds 1 call. Entry index 1 equals n, so the entry lands on the root
        // record itself.
        store(b_, kHour + 1500, 1,
              {{0, kv_data("b0\x1e"
                           "zzz")},
               {1, kv_data("broot\x1e"
                           "1")}});
        // This one is an hour and 10 ms past kHour, so it falls in hour 11 and in another file.
        store(b_, kHour + HOUR_MS + 10, 2,
              {{1, kv_data("b11\x1e"
                           "w")}});
        // The range 0..UINT64_MAX walks every stored root call of each agent into calls_[id]. A's
        // walk order is then: indices 0-2 the first root call's calls, 3 its root, 4 the second's
        // call, 5 its root.
        for (uint64_t id : {kAgentA, kAgentB}) {
            const uint64_t range[2] = {0, UINT64_MAX};
            dbs_rcall_foreach_call(id, range, &calls_[id], note_call);
        }
    }

    // A root call at `t` of n calls besides the root, with entries by call index (n is the
    // root).
    void store(test_agent &agent, uint64_t t, uint16_t n, const std::vector<test_entry> &entries) {
        // The n non-root records come first in call order and the root record is pushed last, so a
        // call index equal to n addresses the root.
        std::vector<call_record> calls;
        for (uint16_t i = 0; i < n; i++)
            calls.push_back(rec(t - n + i, i + 1u, static_cast<uint16_t>(i + 1), 0, 7, 8 + i, i));
        calls.push_back(rec(t, 0, 0, CALL_F_ROOT, 7, 3, 100));
        // Every call named in `entries` gets CALL_F_PARAMS; save_rcall then receives both the
        // flagged records and the entries.
        for (const test_entry &e : entries)
            calls[e.call_index].flags |= CALL_F_PARAMS;
        ASSERT_EQ(save_rcall(&agent.a, calls, entries), 0);
    }

    // The calls of an agent as walked: the root calls one after another, each root last.
    const seen_call &call(uint64_t agent, size_t i) { return calls_.at(agent).at(i); }

    QueryReply stack(const std::string &request) {
        return run_body(dbq_rcall_execution_stack_run, nullptr, DBQ_ROOT_CALL_EXECUTION_STACK,
                        request);
    }
    QueryReply extensions(const std::string &request) {
        return run_body(dbq_extensions_run, nullptr, DBQ_EXTENSIONS, request);
    }

    test_agent a_{kAgentA}, b_{kAgentB};
    std::map<uint64_t, std::vector<seen_call>> calls_;
};

// An execution stack request is 18 bytes: agent in 8, root call key in 8, call count in 2.
std::string stack_request(uint64_t agent, rcall_key key, uint16_t n) {
    return be(agent, 8) + be(key, 8) + be(n, 2);
}

// ---- EXECUTION STACK -------------------------------------------------------------------

TEST_F(StackQuery, ExecutionStackRequests) {
    // key3 is A's first root call (3 calls) and key1 is its second (1 call), taken at walk indices
    // 0 and 4.
    const rcall_key key3 = call(kAgentA, 0).key, key1 = call(kAgentA, 4).key;
    ASSERT_EQ(call(kAgentA, 0).count, 3u);
    ASSERT_EQ(call(kAgentA, 4).count, 1u);
    // The expected reply is the 2-byte count followed by the three non-root records. The root
    // record is not part of it.
    const std::string three = be(3, 2) + record_bytes(call(kAgentA, 0).call) +
                              record_bytes(call(kAgentA, 1).call) +
                              record_bytes(call(kAgentA, 2).call);
    const struct {
        const char *name;
        std::string request;
        // An empty `data` stands for "no reply"; r.present must then be false.
        std::string data; // empty: refused
        std::string log = "";
    } cases[] = {
        {"3 calls: the count, then the records", stack_request(kAgentA, key3, 3), three},
        {"bytes after 18 are ignored", stack_request(kAgentA, key3, 3) + "xyz", three},
        {"1 call", stack_request(kAgentA, key1, 1), be(1, 2) + record_bytes(call(kAgentA, 4).call)},
        {"17 bytes", stack_request(kAgentA, key3, 3).substr(0, 17), "",
         "ERROR  Invalid arguments!\n"},
        {"N = 0", stack_request(kAgentA, key3, 0), ""},
        {"N = 40001", stack_request(kAgentA, key3, 40001), "", "ERROR  Invalid number of calls.\n"},
        {"N other than stored", stack_request(kAgentA, key3, 2), "",
         "WARN   Invalid calls count: 2 != 3.\n"},
        {"an offset inside a record", stack_request(kAgentA, key3 + sizeof(RootCall), 3), "",
         "WARN   No RootCall record at offset 96.\n"},
        {"an offset past the file", stack_request(kAgentA, key1 + 100000, 1), ""},
        {"an agent without the file", stack_request(kAgentA + 7, key3, 3), ""},
        {"an hour without a file", stack_request(kAgentA, key3 + (uint64_t{1} << 43), 3), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QueryReply r = stack(c.request);
        // present is true exactly when a reply is expected; status and data are checked only then.
        EXPECT_EQ(r.present, !c.data.empty());
        if (r.present) {
            EXPECT_EQ(r.status, QRESP_OK);
            EXPECT_EQ(r.data, c.data);
        }
        // Logging is checked by running the same request again under capture, so the first run's
        // reply is untouched by it.
        if (!c.log.empty()) {
            Logged l = run_logged([&] { stack(c.request); });
            EXPECT_NE(l.lines.find(c.log), std::string::npos) << l.lines;
        }
    }
    // 2 + 3 records = 146 bytes, so each call_record is 48 bytes.
    EXPECT_EQ(three.size(), 146u);
}

TEST_F(StackQuery, ExecutionStackIsCutAtWholeRecords) {
    const seen_call &first = call(kAgentA, 0);
    // Room for two whole records and room one byte short of three both give exactly two records.
    // The count in front is rewritten to 2, and the status is PARTIAL.
    for (uint64_t room : {2 + 2 * sizeof(call_record), 2 + 3 * sizeof(call_record) - 1}) {
        MessageLimit limit(limit_for_data(room));
        const QueryReply r = stack(stack_request(kAgentA, first.key, 3));
        EXPECT_EQ(r.status, QRESP_PARTIAL);
        EXPECT_EQ(r.data,
                  be(2, 2) + record_bytes(first.call) + record_bytes(call(kAgentA, 1).call));
    }
    // With room for 1 byte even the 2-byte count does not fit, so the partial reply carries no
    // data at all.
    MessageLimit none(limit_for_data(1));
    const QueryReply r = stack(stack_request(kAgentA, first.key, 3));
    EXPECT_EQ(r.status, QRESP_PARTIAL);
    EXPECT_EQ(r.data, "");
}

// ---- EXTENSIONS ------------------------------------------------------------------------

std::string ref_bytes(uint64_t agent, uint64_t locator, uint32_t file_id) {
    // An extension reference is 20 bytes: agent in 8, locator (the call's ext field) in 8, file id
    // in 4.
    return be(agent, 8) + be(locator, 8) + be(file_id, 4);
}
std::string ref_of(uint64_t agent, const seen_call &c) {
    return ref_bytes(agent, c.call.ext, c.call.file_id);
}
// A reply item is the reference echoed back, then the entry's length in 2 bytes, then the entry's
// bytes.
std::string item_of(uint64_t agent, const seen_call &c) {
    return ref_of(agent, c) + be(c.entry.size(), 2) + c.entry;
}

TEST_F(StackQuery, ExtensionsRequests) {
    // A's entries: calls 0 and 2 of its first root call; B's: call 0 and the root of its
    // first, call 1 of its second (hour 11).
    const seen_call &a0 = call(kAgentA, 0), &a2 = call(kAgentA, 2);
    // B's walk indices: 0 the first root call's call, 1 its root, 2 and 3 the hour-11 calls, 4
    // that root. b11 is therefore call index 1 of the second root call.
    const seen_call &b0 = call(kAgentB, 0), &broot = call(kAgentB, 1), &b11 = call(kAgentB, 3);
    ASSERT_EQ(a2.entry, kv_data("a2\x1e"
                                "yy"));
    ASSERT_EQ(broot.entry, kv_data("broot\x1e"
                                   "1"));
    ASSERT_EQ(b11.entry, kv_data("b11\x1e"
                                 "w"));
    // All of hour 10's entries share this file id; hour10 + 1 names an hour with no .x file.
    const uint32_t hour10 = a0.call.file_id;
    const struct {
        const char *name;
        std::string request;
        std::string data;
        bool refused = false;
        // Unresolvable references only drop their own item; the reply stays OK. Only the last
        // three cases, whose lengths are not a whole number of 20-byte references (0 counts too),
        // are refused outright.
        std::string log = "";
    } cases[] = {
        {"agents B, A, B: A first, then B's in file order",
         ref_of(kAgentB, b11) + ref_of(kAgentA, a2) + ref_of(kAgentB, b0),
         item_of(kAgentA, a2) + item_of(kAgentB, b0) + item_of(kAgentB, b11)},
        {"within an agent by position, not by request order",
         ref_of(kAgentA, a2) + ref_of(kAgentB, broot) + ref_of(kAgentA, a0) + ref_of(kAgentB, b0),
         item_of(kAgentA, a0) + item_of(kAgentA, a2) + item_of(kAgentB, b0) +
             item_of(kAgentB, broot)},
        {"a reference named twice gives two items", ref_of(kAgentA, a2) + ref_of(kAgentA, a2),
         item_of(kAgentA, a2) + item_of(kAgentA, a2)},
        {"file id 5 (day 0) gives no item",
         ref_bytes(kAgentA, a0.call.ext, 5) + ref_of(kAgentA, a2), item_of(kAgentA, a2), false,
         "ERROR  Invalid extension decomposition!\n"},
        {"an hour without an .x file gives no item",
         ref_bytes(kAgentA, a0.call.ext, hour10 + 1) + ref_of(kAgentA, a0), item_of(kAgentA, a0)},
        {"another agent's entry is not found under this one",
         ref_bytes(kAgentA + 1, a0.call.ext, hour10), ""},
        {"an entry offset past its block gives no item",
         ref_bytes(kAgentA, a0.call.ext + (uint64_t{4000} << 44), hour10) + ref_of(kAgentB, b0),
         item_of(kAgentB, b0), false, "ERROR  Invalid extension local offset. Block size ["},
        {"0 bytes", "", "", true, "ERROR  Invalid arguments!\n"},
        {"19 bytes", ref_of(kAgentA, a0).substr(0, 19), "", true, "ERROR  Invalid arguments!\n"},
        {"30 bytes", ref_of(kAgentA, a0) + "0123456789", "", true, "ERROR  Invalid arguments!\n"},
    };
    // Same pattern as the stack cases: the reply is checked when present, and logging is checked
    // on a second, captured run.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QueryReply r = extensions(c.request);
        EXPECT_EQ(r.present, !c.refused);
        if (r.present) {
            EXPECT_EQ(r.status, QRESP_OK);
            EXPECT_EQ(r.data, c.data);
        }
        if (!c.log.empty()) {
            Logged l = run_logged([&] { extensions(c.request); });
            EXPECT_NE(l.lines.find(c.log), std::string::npos) << l.lines;
        }
    }
}

TEST_F(StackQuery, ExtensionsAreCutAtWholeItems) {
    const seen_call &a0 = call(kAgentA, 0), &a2 = call(kAgentA, 2), &b0 = call(kAgentB, 0);
    // The request names B first, but replies put agent A's items first. The items that fit are
    // therefore A's two, in file position order.
    const std::string request = ref_of(kAgentB, b0) + ref_of(kAgentA, a2) + ref_of(kAgentA, a0);
    const std::string two = item_of(kAgentA, a0) + item_of(kAgentA, a2);
    // Room for exactly A's two items and room one byte short of all three both stop after those
    // two, with status PARTIAL.
    for (uint64_t room : {two.size(), two.size() + item_of(kAgentB, b0).size() - 1}) {
        MessageLimit limit(limit_for_data(room));
        const QueryReply r = extensions(request);
        EXPECT_EQ(r.status, QRESP_PARTIAL);
        EXPECT_EQ(r.data, two);
    }
}

// ---- failed reads ----------------------------------------------------------------------

// Files that cannot be opened for want of descriptors fail the request (status 2) instead
// of passing for root calls or entries that are not there.
TEST_F(StackQuery, NoDescriptorsLeftFailsTheRequest) {
    const seen_call &a0 = call(kAgentA, 0);
    const std::string ext = ref_of(kAgentA, a0) + ref_of(kAgentB, call(kAgentB, 0));
    const std::string stk = stack_request(kAgentA, a0.key, 3);
    // Both requests are first shown to succeed normally, so the failures below come from the lack
    // of descriptors alone.
    ASSERT_TRUE(extensions(ext).present);
    ASSERT_TRUE(stack(stk).present);
    Logged l = run_logged([&] {
        NoFreeDescriptors none;
        // The presence flags are printed from inside the capture so they can be compared as output
        // after NoFreeDescriptors has gone out of scope.
        printf("%d %d", extensions(ext).present, stack(stk).present);
    });
    // Neither request gives a reply while no descriptors are free.
    EXPECT_EQ(l.out, "0 0");
    EXPECT_NE(l.lines.find(" Too many open files"), std::string::npos) << l.lines;
}

// An extension file that exists but cannot be read fails the request (status 2), where an
// entry it does not hold only leaves out its item: the answer must not pass a read failure
// off as entries that are not there.
TEST_F(StackQuery, ExtensionsThatCannotBeReadFailTheRequest) {
    const seen_call &a0 = call(kAgentA, 0), &b0 = call(kAgentB, 0);
    const std::string request = ref_of(kAgentA, a0) + ref_of(kAgentB, b0);
    char path[RCALL_PATH_MAX];
    // The file id is split into its high bits (>> 5) and low 5 bits (& 31) for rcall_path, giving
    // the path of the .x file holding a0's entry.
    rcall_path(path, kAgentA, a0.call.file_id >> 5, a0.call.file_id & 31, ".x");
    const std::string x = path;
    // The original contents are kept so that each case can restore the file after harming it.
    const std::string saved = read_file(x);
    const struct {
        const char *name;
        std::function<void()> harm;
        bool answered;
        std::string data;
        std::string log;
    } cases[] = {
        // A directory in its place opens, but every read of it fails.
        {"unreadable file",
         [&] {
             // The file is replaced by a directory of the same name.
             ASSERT_EQ(unlink(x.c_str()), 0);
             ASSERT_EQ(mkdir(x.c_str(), 0700), 0);
         },
         false, "", "pread Is a directory"},
        {"damaged block", [&] { write_file(x, std::string(12, '\xEE') + saved.substr(12)); }, true,
         item_of(kAgentB, b0),
         "ERROR  Extension data header corrupted: file " + x + ", offset 0, 12 bytes skipped.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.harm();
        Logged l = run_logged([&] {
            const QueryReply r = extensions(request);
            // Presence, status and whether the data matches are printed from inside the capture,
            // and compared as one line of output afterwards.
            printf("%d %u %s", r.present, r.status, r.data == c.data ? "same" : "other");
        });
        // An unreadable file gives no reply at all ("0 0"), and its data is then empty, matching
        // "". A damaged block gives a reply printed with status 1.
        EXPECT_EQ(l.out, c.answered ? "1 1 same" : "0 0 same");
        EXPECT_NE(l.lines.find(c.log), std::string::npos) << l.lines;
        // remove_all clears either a plain file or the directory put in its place; the saved bytes
        // then restore the original file for the next case.
        std::filesystem::remove_all(x);
        write_file(x, saved);
    }
}

} // namespace
