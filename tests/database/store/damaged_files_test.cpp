// One damaged record in the middle of a stored file costs that record at most: the records
// around it stay readable, what is stored after the damage is found too, and the damaged
// bytes are told once with the file, their offset and their length.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "database/store/rcall_support.h"
#include "database/store/stored_rcall.h"
#include "database/store/walk.h"
#include "lib/crc32.h"
#include "lib/log.h"
#include "tests/lib/log_capture.h"

namespace {

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class DamagedHourFile : public StoreTest {};

constexpr uint64_t kLen = 144; // a root call of one call
constexpr uint32_t kRoots = 50;
// The root calls a later writer appends: six calls each.
constexpr uint16_t kAppendedCalls = 6;
constexpr uint64_t kAppendedLen = 96 + kAppendedCalls * 48;

// Every root call a walk hands out, as "seq:n" with its number of calls, and "!" when a call
// is not the one stored for it (each call of root call `seq` has class seq and method i).
std::string calls_of(const std::vector<seen_rcall> &seen) {
    std::string out;
    for (const seen_rcall &s : seen) {
        bool same = true;
        for (uint32_t i = 0; i < s.calls.size(); i++)
            same = same && s.calls[i].CLASS == s.root.CLASS && s.calls[i].METHOD == i;
        out += std::to_string(s.root.CLASS) + ":" + std::to_string(s.calls.size()) +
               (same ? " " : "! ");
    }
    return out;
}

void put_be16_at(std::string &b, uint64_t at, uint16_t v) {
    b[at] = static_cast<char>(v >> 8);
    b[at + 1] = static_cast<char>(v);
}

// The count of root call `seq` (each before the last is 144 bytes long) set to n.
std::function<void(std::string &)> count_set(uint32_t seq, uint16_t n) {
    return [=](std::string &b) { put_be16_at(b, seq * kLen + offsetof(RootCall, n), n); };
}

// Fifty root calls at the seconds 0 to 49 of an hour, each of one call but the last, which has
// `last_calls`; the file is damaged. Readers alone, then a writer of a later process that
// appends root call 50 and one of yet another process (a restart) that appends 51, find every
// intact root call with its own calls, and the appended ones; the writer keeps every byte
// that is not a torn record or zeros at the end.
TEST_F(DamagedHourFile, IntactRootCallsAroundTheDamageStayReadable) {
    struct damage_case {
        const char *name;
        uint16_t last_calls;
        std::function<void(std::string &)> damage;
        std::vector<uint32_t> lost;              // root calls no reader finds any more
        std::map<uint32_t, std::string> changed; // root calls found otherwise: "seq:n"
        uint64_t kept;                           // bytes of the damaged file the writer keeps
        std::vector<std::string> told;           // ends of the lines the writer logs once
        std::vector<std::string> again;          // and those the next process logs
        uint64_t padded = 0; // bytes of 0xFF the writer puts behind damage at the end
    };
    const std::string kept_behind = "; the root calls behind them are kept.";
    auto flip = [](uint64_t at, uint8_t bits) {
        return [=](std::string &b) { b[at] = static_cast<char>(b[at] ^ bits); };
    };
    // A power loss zeroed the file from `at` on, keeping its size, and left `more` zero bytes
    // past its end.
    auto zero_from = [](uint64_t at, uint64_t more = 0) {
        return [=](std::string &b) {
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.end(), '\0');
            b.append(more, '\0');
        };
    };
    // Root calls `first` to the last one.
    auto from_on = [](uint32_t first) {
        std::vector<uint32_t> seqs;
        for (uint32_t i = first; i < kRoots; i++)
            seqs.push_back(i);
        return seqs;
    };
    const std::string cut_short =
        " left by an interrupted write cut short the root call at offset ";
    const uint64_t last_at = (kRoots - 1) * kLen; // 7056
    const uint64_t all = kRoots * kLen;           // with one call in the last root call
    const uint64_t with_ten = last_at + 96 + 10 * 48;
    const damage_case cases[] = {
        {"bad magic", 1, flip(kLen + offsetof(RootCall, magic), 0x01), {1}, {}, all,
         {": 144 damaged bytes at offset 144 skipped" + kept_behind},
         {": 144 damaged bytes at offset 144 skipped" + kept_behind}},
        // 1 becomes 3: the record would swallow the next one.
        {"count too large", 1, count_set(1, 3), {1}, {}, all,
         {": 144 damaged bytes at offset 144 skipped" + kept_behind},
         {": 144 damaged bytes at offset 144 skipped" + kept_behind}},
        // 1 becomes 0: the root reads as a record of its own, its one call is skipped.
        {"count too small", 1, count_set(1, 0), {}, {{1, "1:0"}}, all,
         {": 48 damaged bytes at offset 240 skipped" + kept_behind},
         {": 48 damaged bytes at offset 240 skipped" + kept_behind}},
        // 1 becomes 257: the record would run past the end of the file.
        {"count past the end", 1, count_set(1, 257), {1}, {}, all,
         {": 144 damaged bytes at offset 144 skipped" + kept_behind},
         {": 144 damaged bytes at offset 144 skipped" + kept_behind}},
        // 1 becomes 2: the next header starts 48 bytes before the declared end.
        {"count grown by one call", 1, count_set(20, 2), {20}, {}, all,
         {": 144 damaged bytes at offset 2880 skipped" + kept_behind},
         {": 144 damaged bytes at offset 2880 skipped" + kept_behind}},
        // 1 becomes 4: the declared end falls on the boundary after the next root call.
        {"count grown onto a later boundary", 1, count_set(10, 4), {10}, {}, all,
         {": 144 damaged bytes at offset 1440 skipped" + kept_behind},
         {": 144 damaged bytes at offset 1440 skipped" + kept_behind}},
        // The second to last root call's 1 becomes 3: its declared end falls 48 bytes before
        // the end of the file, inside the last root call.
        {"count grown near the end", 1, count_set(kRoots - 2, 3), {kRoots - 2}, {}, all,
         {": 144 damaged bytes at offset 6912 skipped" + kept_behind},
         {": 144 damaged bytes at offset 6912 skipped" + kept_behind}},
        {"last record's magic", 1, flip(last_at + offsetof(RootCall, magic) + 3, 0x80),
         {kRoots - 1}, {}, all, {": 144 damaged bytes at offset 7056 skipped, up to its end."},
         {": 144 damaged bytes at offset 7056 skipped" + kept_behind}},
        // A call's class: no reader can tell, nothing is skipped.
        {"call contents", 1, flip(kLen + 96 + offsetof(call_record, CLASS), 0x10), {},
         {{1, "1:1!"}}, all, {}, {}},
        // A crash tore the last root call after 150 of its 576 bytes, and the one before is
        // damaged: the torn one is cut, the damaged bytes stay.
        {"damage then a torn record",
         10,
         [&](std::string &b) {
             b[last_at - kLen + offsetof(RootCall, magic)] ^= 0x01;
             b.resize(last_at + 150);
         },
         {kRoots - 2, kRoots - 1},
         {},
         last_at,
         {": 144 damaged bytes at offset 6912 skipped, up to its end.",
          " ends inside a root call: cut from 7206 to 7056 bytes."},
         {": 144 damaged bytes at offset 6912 skipped" + kept_behind}},
        // The same with 80 bytes of the header left: zero bytes padded after them would have
        // completed it.
        {"damage then a torn header",
         10,
         [&](std::string &b) {
             b[last_at - kLen + offsetof(RootCall, magic)] ^= 0x01;
             b.resize(last_at + 80);
         },
         {kRoots - 2, kRoots - 1},
         {},
         last_at,
         {": 144 damaged bytes at offset 6912 skipped, up to its end.",
          " ends inside a root call: cut from 7136 to 7056 bytes."},
         {": 144 damaged bytes at offset 6912 skipped" + kept_behind}},
        // Too little of the torn header is left to tell it from damage: it stays with the
        // damaged bytes, padded with bytes no header holds.
        {"damage then too little of a header to tell",
         10,
         [&](std::string &b) {
             b[last_at - kLen + offsetof(RootCall, magic)] ^= 0x01;
             b.resize(last_at + 40);
         },
         {kRoots - 2, kRoots - 1},
         {},
         last_at + 40,
         {": 184 damaged bytes at offset 6912 skipped, up to its end."},
         {": 192 damaged bytes at offset 6912 skipped" + kept_behind},
         8},
        // The file ends 8 bytes short of the last header, a stray byte in its padding: a torn
        // record still, cut rather than padded into a header that would then pass.
        {"torn header with a stray byte in its padding",
         1,
         [&](std::string &b) {
             b.resize(last_at + 88);
             b[last_at + 86] = 1;
         },
         {kRoots - 1},
         {},
         last_at,
         {" ends inside a root call: cut from 7144 to 7056 bytes."},
         {}},
        // A power loss left the file longer than its data: zero bytes at the end.
        {"zero-filled tail", 10, [](std::string &b) { b.append(2240, '\0'); }, {}, {}, with_ten,
         {": 2240 zero bytes at offset 7632 left by an interrupted write cut."}, {}},
        {"damage then a zero-filled tail",
         1,
         [&](std::string &b) {
             b[last_at + offsetof(RootCall, magic)] ^= 0x01;
             b.append(2240, '\0');
         },
         {kRoots - 1},
         {},
         all,
         {": 144 damaged bytes at offset 7056 skipped, up to its end.",
          ": 2240 zero bytes at offset 7200 left by an interrupted write cut."},
         {": 144 damaged bytes at offset 7056 skipped" + kept_behind}},
        // The calls of root call 20 and all behind it zeroed, the size kept: its header is
        // whole and its count fits, but its call is all zero, which no stored call is. It is
        // a torn record, neither answered nor kept.
        {"zero tail from a record's first call", 1, zero_from(20 * kLen + 96), from_on(20), {},
         20 * kLen,
         {": 4224 zero bytes at offset 2976" + cut_short + "2880: cut from 7200 to 2880 bytes."},
         {}},
        // From inside the first call of the last root call (10 calls), and a tail of zeros
        // longer than any first read of the file past its end.
        {"zero tail from inside a record's calls", 10, zero_from(last_at + 96 + 16, 1536 * 1024),
         from_on(kRoots - 1), {}, last_at,
         {": 1573336 zero bytes at offset 7160" + cut_short +
          "7056: cut from 1580496 to 7056 bytes."},
         {}},
        // From 16 bytes into the last call of the last root call, as a page boundary falls:
        // the call keeps its time stamp, but its class and method ids are zero.
        {"zero tail from inside a record's last call", 10, zero_from(last_at + 96 + 9 * 48 + 16),
         from_on(kRoots - 1), {}, last_at,
         {": 40 zero bytes at offset 7592" + cut_short + "7056: cut from 7632 to 7056 bytes."},
         {}},
        // From inside the header of root call 28, before its count and magic.
        {"zero tail from inside a record's header", 1, zero_from(4096), from_on(28), {}, 28 * kLen,
         {": 3104 zero bytes at offset 4096" + cut_short + "4032: cut from 7200 to 4032 bytes."},
         {}},
        // Zeros with root calls behind them are damage, not a tail: root call 20 keeps its
        // zeroed call, and the zeros after it (longer than a first read) are skipped.
        {"zeros inside a record's calls and after it",
         1,
         [](std::string &b) {
             std::fill_n(b.begin() + 20 * kLen + 96, 48, '\0');
             b.insert(21 * kLen, 2731 * 48, '\0');
         },
         {},
         {{20, "20:1!"}},
         all + 2731 * 48,
         {": 131088 zero bytes at offset 3024 skipped" + kept_behind},
         {": 131088 zero bytes at offset 3024 skipped" + kept_behind}},
    };
    const uint64_t t = at_time(0, 10, 0, 0);
    const std::string hour = hour_path(t);
    const uint64_t whole_hour[2] = {t, t + HOUR_MS - 1};
    // From second 30 on: the walk starts at the index's offset.
    const uint64_t second_half[2] = {t + 30000, t + HOUR_MS - 1};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(hour.c_str());
        unlink(index_path(t).c_str());
        {
            test_agent a;
            for (uint32_t i = 0; i < kRoots; i++)
                ASSERT_EQ(a.save(t + i * 1000, i, i + 1 == kRoots ? c.last_calls : 1), 0);
        }
        std::string damaged = read_file(hour);
        c.damage(damaged);
        write_file(hour, damaged);
        // What the walks find from the first root call on (and from second 30 on), up to `last`.
        auto expected = [&](uint32_t from, uint32_t last) {
            std::string out;
            for (uint32_t i = from; i <= last; i++) {
                if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end())
                    continue;
                const auto it = c.changed.find(i);
                const uint32_t n = i >= kRoots ? kAppendedCalls : i + 1 == kRoots ? c.last_calls : 1;
                out += it != c.changed.end() ? it->second + " "
                                             : std::to_string(i) + ":" + std::to_string(n) + " ";
            }
            return out;
        };
        EXPECT_EQ(calls_of(walk(whole_hour)), expected(0, kRoots - 1));
        for (uint32_t process = 0; process < 2; process++) {
            const uint32_t seq = kRoots + process;
            Logged w = run_logged([&] {
                test_agent b;
                printf("%d|", b.save(t + (55 + process) * 1000, seq, kAppendedCalls));
                printf("%s|%s|", calls_of(walk(whole_hour)).c_str(),
                       calls_of(walk(second_half)).c_str());
                uint64_t indexed = 0;
                cindex_count(&indexed, kAgent, static_cast<uint32_t>(t / DAY_MS), 10, 0, 3599);
                printf("%lu", indexed);
            });
            const uint32_t found = kRoots + process + 1 - static_cast<uint32_t>(c.lost.size());
            EXPECT_EQ(w.out, "0|" + expected(0, seq) + "|" + expected(30, seq) + "|" +
                                 std::to_string(found))
                << "process " << process << "\n"
                << w.lines;
            // Each damaged place is told once in each process, by the writer's check that
            // meets it (the walks after it tell it at DEBUG).
            const std::vector<std::string> &told = process == 0 ? c.told : c.again;
            for (const std::string &line : told)
                EXPECT_EQ(count_of(w.lines, "Hour file " + hour + line), 1u) << w.lines;
            EXPECT_EQ(count_of(w.lines, "Hour file"), told.size()) << w.lines;
        }
        // Nothing of the file was taken away but a torn record or zero bytes at its end: the
        // new root calls follow the rest.
        const std::string now = read_file(hour);
        EXPECT_EQ(now.size(), c.kept + c.padded + 2 * kAppendedLen);
        EXPECT_TRUE(now.compare(0, c.kept, damaged, 0, c.kept) == 0);
        EXPECT_EQ(now.substr(c.kept, c.padded), std::string(c.padded, '\xFF'));
    }
}

void put_be32(std::string &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The header CRC of the block at `at` made to match its (changed) fields again.
void fix_block_crc(std::string &b, size_t at) {
    put_be32(b, at + 8, 0);
    put_be32(b, at + 8, crc32_calc(b.data() + at, 12));
}

// Every call of every root call a walk per call hands out: "class:entry" with the root call's
// class, and the entry's text when the call has one.
int note_entry(void *ctx, const rcall_ref *, const rcall *rc, const call_record *call,
               const uint8_t *entry, uint16_t length) {
    auto *out = static_cast<std::string *>(ctx);
    *out += std::to_string(rc->root->CLASS) + ":";
    if (entry != nullptr)
        *out += std::string(reinterpret_cast<const char *>(entry) + 2, length - 2u);
    *out += call == rc->root ? " | " : " ";
    return 0;
}

int note_ref(void *ctx, uint64_t, uint32_t, const uint8_t *data, uint16_t length) {
    *static_cast<std::string *>(ctx) +=
        std::string(reinterpret_cast<const char *>(data) + 2, length - 2u) + " ";
    return 0;
}

class DamagedExtensionFile : public StoreTest {
protected:
    // Root call `seq` at second `seq` of hour 10: one call and the root, each with an entry.
    static void store(test_agent &a, uint32_t seq) {
        const uint64_t t = at_time(0, 10, 0, seq);
        std::vector<call_record> calls = {rec(t - 1, 1, 1, CALL_F_PARAMS, seq),
                                          rec(t, 0, 0, CALL_F_ROOT | CALL_F_PARAMS, seq)};
        const std::string n = std::to_string(seq);
        ASSERT_EQ(save_rcall(&a.a, calls, {{0, kv_data("c" + n)}, {1, kv_data("r" + n)}}), 0);
    }
};

// Ten root calls with one block of entries each; one byte of the fourth one's block is
// flipped. A writer of a later process appends root call 10; the entries of every other
// root call are still found, by the walk per call and by reference, in that process and in
// the next. Extension files are never cut or rewritten: each blob is reached by its own
// offset, so the damaged block costs its own entries only (told where they are read).
TEST_F(DamagedExtensionFile, EntriesOfTheOtherBlocksStayReadable) {
    constexpr uint32_t kRoots = 10;
    constexpr uint32_t kDamaged = 3;
    const struct {
        const char *name;
        uint32_t byte;  // within the block (12-byte header, then its payload)
        bool fix_crc;   // the header CRC made to match again
        uint32_t value; // with fix_crc: the new raw and stored size instead
        const char *told;  // what the first reader says about the block
        bool to_file_end;  // it skips the bytes up to the end of the file, not of the blob
    } cases[] = {
        {"header byte", 2, false, 0, "header corrupted", false},
        {"sizes above the block limit, CRC fixed", 0, true, 65810, "header corrupted", false},
        {"sizes past the end of the file, CRC fixed", 0, true, 60000, "block incomplete", true},
    };
    const uint64_t t = at_time(0, 10, 0, 0);
    const std::string x = hour_path(t, ".x");
    const uint64_t hour[2] = {t, t + HOUR_MS - 1};
    std::string all_calls, all_refs;
    for (uint32_t i = 0; i <= kRoots; i++) {
        const std::string n = std::to_string(i);
        all_calls += n + ":c" + n + " " + n + ":r" + n + " | ";
        all_refs += "c" + n + " r" + n + " ";
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(mc_dir());
        ASSERT_EQ(sys_mkdirs(mc_dir().c_str()), 0);
        {
            test_agent a;
            for (uint32_t i = 0; i < kRoots; i++)
                store(a, i);
        }
        const std::vector<seen_rcall> stored = walk(hour);
        ASSERT_EQ(stored.size(), kRoots);
        std::string bytes = read_file(x);
        const size_t at = stored[kDamaged].ext_offset;
        if (c.fix_crc) {
            put_be32(bytes, at, c.value);
            put_be32(bytes, at + 4, c.value);
            fix_block_crc(bytes, at);
        } else {
            bytes[at + c.byte] = static_cast<char>(bytes[at + c.byte] ^ 0x01);
        }
        write_file(x, bytes);
        std::string lost = std::to_string(kDamaged);
        std::string expect_calls = all_calls, expect_refs = all_refs;
        const std::string whole = lost + ":c" + lost + " " + lost + ":r" + lost + " | ";
        expect_calls.replace(expect_calls.find(whole), whole.size(), lost + ": " + lost + ": | ");
        expect_refs.replace(expect_refs.find("c" + lost), 6, "");

        // The references of every call of every root call, the new one included.
        auto refs_of = [&] {
            std::vector<ext_ref> refs;
            for (const seen_rcall &s : walk(hour)) {
                for (const call_record &call : s.calls)
                    refs.push_back({call.ext, call.file_id});
                refs.push_back({s.root.ext, s.root.file_id});
            }
            return refs;
        };
        // Told once in each process, by the walk that meets it first, with the file, the
        // block's offset and the bytes it skips (the file has grown by the new root call's
        // blob by then).
        auto told = [&] {
            return "ERROR  Extension data " + std::string(c.told) + ": file " + x + ", offset " +
                   std::to_string(at) + ", " +
                   std::to_string(c.to_file_end ? read_file(x).size() - at
                                                : stored[kDamaged].ext_length) +
                   " bytes skipped.\n";
        };
        for (int process = 0; process < 2; process++) {
            Logged r = run_logged([&] {
                if (process == 0) {
                    test_agent b;
                    store(b, kRoots);
                }
                std::string calls, found;
                const uint64_t range[2] = {t, t + HOUR_MS - 1};
                dbs_rcall_foreach_call(kAgent, range, &calls, note_entry);
                std::vector<ext_ref> refs = refs_of();
                std::vector<uint8_t> buffer(EXT_READER_BUFFER_SIZE);
                const int rc = dbs_get_calls_ext(buffer.data(), kAgent, refs.size(), refs.data(),
                                                 &found, note_ref);
                printf("%s#%s#%d", calls.c_str(), found.c_str(), rc);
            });
            EXPECT_EQ(r.out, expect_calls + "#" + expect_refs + "#0") << "process " << process;
            EXPECT_EQ(r.lines, told());
        }
        // The damaged bytes are where they were.
        EXPECT_EQ(read_file(x).substr(0, bytes.size()), bytes);
    }
}

// A power loss left the extension file longer than its blobs: zero bytes no root call names.
// The writer that opens the hour again tells them once and appends behind them; every entry,
// old and new, is found, and the zero bytes stay (blobs are reached by their offsets).
TEST_F(DamagedExtensionFile, ZeroFilledTailIsToldAndPassedOver) {
    constexpr uint32_t kStored = 4;
    const uint64_t t = at_time(0, 10, 0, 0);
    const std::string x = hour_path(t, ".x");
    {
        test_agent a;
        for (uint32_t i = 0; i < kStored; i++)
            store(a, i);
    }
    const std::string before = read_file(x) + std::string(4096, '\0');
    write_file(x, before);
    std::string expect;
    for (uint32_t i = 0; i <= kStored + 1; i++) {
        const std::string n = std::to_string(i);
        expect += n + ":c" + n + " " + n + ":r" + n + " | ";
    }
    const std::string told = "WARN   Extension file " + x + ": 4096 zero bytes at offset " +
                             std::to_string(before.size() - 4096) +
                             " left by an interrupted write skipped.\n";
    for (uint32_t process = 0; process < 2; process++) {
        Logged r = run_logged([&] {
            test_agent b;
            store(b, kStored + process);
            std::string calls;
            const uint64_t range[2] = {t, t + HOUR_MS - 1};
            dbs_rcall_foreach_call(kAgent, range, &calls, note_entry);
            printf("%s", calls.c_str());
        });
        EXPECT_EQ(r.out, expect.substr(0, expect.find(std::to_string(kStored + process + 1) + ":c")))
            << "process " << process;
        EXPECT_EQ(r.lines, process == 0 ? told : "");
    }
    EXPECT_TRUE(read_file(x).compare(0, before.size(), before) == 0);
}

} // namespace
