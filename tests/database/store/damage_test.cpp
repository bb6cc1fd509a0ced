// Damaged places are told once per process: the registry remembers the places it has told,
// up to its bound, and forgets the oldest past it.
#include <gtest/gtest.h>

#include <string>

#include "database/store/damage.h"
#include "tests/lib/log_capture.h"

namespace {

TEST(StoreDamage, EachPlaceIsFirstOnceUntilItIsForgotten) {
    Logged r = run_logged([] {
        std::string out;
        auto first = [&](const char *path, uint64_t offset) {
            out += store_damage_first(path, offset) ? "1" : "0";
        };
        const char *hour = "storage.db/data/00C0FFEE12345678/mc/19783.10";
        const char *x = "storage.db/data/00C0FFEE12345678/mc/19783.10.x";
        // The same file at another offset, or another file at the same offset, is a new place;
        // a reader without a path never tells at WARN.
        first(hour, 144);
        first(hour, 144);
        first(hour, 288);
        first(x, 144);
        first(nullptr, 0);
        out += "|";
        // Past the bound the oldest places are forgotten (the first two here); telling one of
        // them again forgets the next oldest. The newest are still known.
        for (uint64_t i = 1; i < STORE_DAMAGE_PLACES; i++)
            store_damage_first("other", i);
        first(hour, 288);
        first(x, 144);
        first("other", STORE_DAMAGE_PLACES - 1);
        out += "|";
        // A process that logs nothing remembers nothing.
        log_level.store(0);
        first("quiet", 1);
        first("quiet", 1);
        printf("%s", out.c_str());
    });
    EXPECT_EQ(r.out, "10110|110|00");
}

} // namespace
