// An archive run removes the hour files and extension files it archived once they have
// rested, while the agent's writer may still hold them open. A root call that comes for such
// an hour afterwards lands in a new file that every reader finds, whatever the writer had
// gathered for the hour, and a run that checks a file while the writer waits removes nothing
// the writer then writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "database/store/rcall_support.h"
#include "lib/files.h"
#include "tests/lib/log_capture.h"

namespace {

class PurgedHour : public StoreTest {
protected:
    const uint64_t t = at_time(0, 10, 0, 0);

    // Removes a file the way a run does, when `removable` lets it.
    static int run_removes(const std::string &path) {
        return sys_unlink_locked(
            path.c_str(), [](void *, const struct stat *) { return true; }, nullptr);
    }
    // Root call `seq` at second `seq` of the hour, two calls and a blob of 40 bytes of `seq`,
    // gathered (dbs_rcall_stage) or written at once.
    int store(test_agent &a, uint32_t seq, bool gathered) const {
        test_rcall r(t + seq * 1000, seq, 2, 40);
        return gathered ? dbs_rcall_stage(&a.a, &r.rc) : dbs_rcall_save(&a.a, &r.rc);
    }
    // "seq " per root call a walk of the whole hour (or from `second` on) finds whose blob in
    // the extension file is its own.
    std::string found(uint32_t second = 0) const {
        const uint64_t range[2] = {t + second * 1000, t + HOUR_MS - 1};
        const std::string ext = read_file(hour_path(t, ".x"));
        std::string out;
        for (const seen_rcall &s : walk(range)) {
            const bool own = s.ext_offset + s.ext_length <= ext.size() &&
                             ext.substr(s.ext_offset, s.ext_length) ==
                                 std::string(s.ext_length, static_cast<char>(s.root.CLASS));
            out += std::to_string(s.root.CLASS) + (own && s.calls.size() == 2 ? " " : "! ");
        }
        return out;
    }
};

// Three root calls are written, two more gathered; then a run removes some of the hour's
// files. The gathered ones are written once the writer notices, into new files, and so is a
// root call written at once.
TEST_F(PurgedHour, LateRootCallsLandInNewFiles) {
    const struct {
        const char *name;
        bool hour_file;
        bool ext_file;
        const char *found; // by a walk of the hour and by one that starts at second 4
        const char *from4;
    } cases[] = {
        {"both files", true, true, "4 5 6 ", "4 5 6 "},
        {"the hour file", true, false, "4 5 6 ", "4 5 6 "},
        // The root calls left in the hour file lost their blobs with the removed file; the
        // new file does not reuse their offsets.
        {"the extension file", false, true, "1! 2! 3! 4 5 6 ", "4 5 6 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(mc_dir());
        ASSERT_EQ(sys_mkdirs(mc_dir().c_str()), 0);
        Logged r = run_logged([&] {
            test_agent a;
            for (uint32_t seq = 1; seq <= 3; seq++)
                if (store(a, seq, true) != 0)
                    printf("stage %u failed;", seq);
            printf("%d ", dbs_agent_mc_flush(&a.a));
            for (uint32_t seq = 4; seq <= 5; seq++)
                if (store(a, seq, true) != 0)
                    printf("stage %u failed;", seq);
            if (c.hour_file)
                printf("%d ", run_removes(hour_path(t)));
            if (c.ext_file)
                printf("%d ", run_removes(hour_path(t, ".x")));
            printf("%d ", dbs_agent_mc_flush(&a.a));
            printf("%d", store(a, 6, false));
        });
        EXPECT_EQ(r.out, std::string("0 ") + (c.hour_file ? "1 " : "") + (c.ext_file ? "1 " : "") +
                             "0 0");
        const std::string removed = c.hour_file ? hour_path(t) : hour_path(t, ".x");
        EXPECT_EQ(r.lines, "WARN   " + removed +
                               " of an open hour was removed by an archive run: made anew for "
                               "the root calls that come for it.\n");
        EXPECT_EQ(found(), c.found);
        EXPECT_EQ(found(4), c.from4);
    }
}

// A run checks the hour file while the writer is about to write to it: the writer waits for
// the run, sees the file removed and writes a new one; nothing is written into the removed
// file.
TEST_F(PurgedHour, WriterThatMeetsARunMidwayWritesANewFile) {
    test_agent a;
    ASSERT_EQ(store(a, 1, false), 0);
    // The file has rested long enough for a run to take it.
    const std::string hour = hour_path(t);
    const time_t rested = time(nullptr) - 6 * 3600;
    const struct timeval times[2] = {{rested, 0}, {rested, 0}};
    ASSERT_EQ(utimes(hour.c_str(), times), 0);

    std::promise<void> checking, go;
    std::shared_future<void> go_on = go.get_future().share();
    struct run_state {
        std::promise<void> *checking;
        std::shared_future<void> go;
    } state{&checking, go_on};
    int removed = -1;
    std::thread run([&] {
        removed = sys_unlink_locked(
            hour.c_str(),
            [](void *ctx, const struct stat *) {
                auto *s = static_cast<run_state *>(ctx);
                s->checking->set_value();
                s->go.wait();
                return true;
            },
            &state);
    });
    checking.get_future().wait();
    int saved = -1;
    std::thread writer([&] { saved = store(a, 2, false); });
    // The writer waits for the run's lock before it writes.
    EXPECT_TRUE(eventually([&] { return flock_waited_on(hour); }, 10));
    go.set_value();
    run.join();
    writer.join();
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(saved, 0);
    dbs_agent_mc_close(&a.a);
    EXPECT_EQ(found(), "2 ");
}

} // namespace
