#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <re2/re2.h>
#include <string>

#include "lib/log.h"
#include "lib/pattern.h"
#include "log_capture.h"

namespace {

struct PatternCase {
    int kind;
    const char *text;
    const char *name;
    int result;        // pattern_match's result when the pattern is created
    const char *error; // the logged line when pattern_create refuses the text, else nullptr
};

// Runs one case in a child at log level 1: stdout is "NULL" or the match result.
Logged run_case(const PatternCase &c) {
    return run_logged([&] {
        pattern *p = pattern_create(c.text, c.kind);
        if (p == nullptr) {
            printf("NULL");
        } else {
            printf("%d", pattern_match(p, c.name));
            pattern_free(p);
        }
        fflush(stdout);
    });
}

TEST(Pattern, CreateAndMatchTable) {
    const PatternCase cases[] = {
        {PATTERN_SUBSTRING, "abc", "xabcx", 0, nullptr},
        {PATTERN_SUBSTRING, "abc", "ab", 1, nullptr},
        {PATTERN_SUBSTRING, "ABC", "xabcx", 1, nullptr},
        {PATTERN_SUBSTRING, "", "anything", 0, nullptr},
        {PATTERN_EXACT, "abc", "abc", 0, nullptr},
        {PATTERN_EXACT, "abc", "ABC", 1, nullptr},
        {PATTERN_EXACT, "abc", "abcd", 1, nullptr},
        {PATTERN_EXACT, "abc", "ab", 1, nullptr},
        // Expressions are unanchored unless anchored, case-sensitive, without a group 0 / 1.
        {PATTERN_REGEX, "^org\\.", "org.app.Main", 0, nullptr},
        {PATTERN_REGEX, "^org\\.", "orgXapp.Main", 1, nullptr},
        {PATTERN_REGEX, "^org\\.", "com.org.Main", 1, nullptr},
        {PATTERN_REGEX, "Ma+in", "org.app.Maaain.run", 0, nullptr},
        {PATTERN_REGEX, "main", "org.app.Main", 1, nullptr},
        // One group: a match counts only when the group takes part; no match is -1.
        {PATTERN_REGEX, "a|(b)", "b", 0, nullptr},
        {PATTERN_REGEX, "a|(b)", "a", -1, nullptr},
        {PATTERN_REGEX, "a|(b)", "c", -1, nullptr},
        {PATTERN_REGEX, "^get(Name)?$", "getName", 0, nullptr},
        {PATTERN_REGEX, "^get(Name)?$", "get", -1, nullptr},
        // A group every match goes through takes part whenever the expression matches (even
        // matching nothing); one that a repetition allowing none follows, or that stands in
        // one of several alternatives of the whole, may not.
        {PATTERN_REGEX, "^(.*)Special$", "org.Special", 0, nullptr},
        {PATTERN_REGEX, "^(.*)Special$", "org.Specials", -1, nullptr},
        {PATTERN_REGEX, "(a|b)c", "xbc", 0, nullptr},
        {PATTERN_REGEX, "(a|b)c", "xc", -1, nullptr},
        {PATTERN_REGEX, "(a)+b", "aab", 0, nullptr},
        {PATTERN_REGEX, "(a){1,2}b", "b", -1, nullptr},
        {PATTERN_REGEX, "()", "", 0, nullptr},
        {PATTERN_REGEX, "x(a*)", "x", 0, nullptr},
        {PATTERN_REGEX, "(a)\\|b", "a|b", 0, nullptr},
        {PATTERN_REGEX, "(a)\\|b", "b", -1, nullptr},
        {PATTERN_REGEX, "[|](a)", "|a", 0, nullptr},
        {PATTERN_REGEX, "(a)*b", "b", -1, nullptr},
        {PATTERN_REGEX, "(a)*b", "ab", 0, nullptr},
        {PATTERN_REGEX, "(a)+?b", "b", -1, nullptr},
        {PATTERN_REGEX, "(a){0,2}b", "b", -1, nullptr},
        {PATTERN_REGEX, "(a){,2}b", "b", -1, nullptr},
        {PATTERN_REGEX, "(a){0}b", "ab", -1, nullptr},
        {PATTERN_REGEX, "b|(a)c", "b", -1, nullptr},
        // Two or more groups, nested ones included, are refused.
        {PATTERN_REGEX, "(a)(b)", "ab", 0, "ERROR  Too many subexpressions. Only 1 is allowed.\n"},
        {PATTERN_REGEX, "((a))", "a", 0, "ERROR  Too many subexpressions. Only 1 is allowed.\n"},
        {PATTERN_REGEX, "(a", "a", 0, "ERROR  Pattern failure: (a : Unmatched ( or \\(.\n"},
        {PATTERN_REGEX, "[a", "a", 0,
         "ERROR  Pattern failure: [a : Unmatched [, [^, [:, [., or [=.\n"},
        // Back-references are refused before compiling; a backslash and digit inside
        // brackets, or after an escaped backslash, are ordinary characters.
        {PATTERN_REGEX, "(a)\\1", "aa", 0,
         "ERROR  Pattern failure: (a)\\1 : back-references are not supported.\n"},
        {PATTERN_REGEX, "^(a|b*)*\\9$", "ab", 0,
         "ERROR  Pattern failure: ^(a|b*)*\\9$ : back-references are not supported.\n"},
        {PATTERN_REGEX, "[[:alpha:]](x)\\2", "ax", 0,
         "ERROR  Pattern failure: [[:alpha:]](x)\\2 : back-references are not supported.\n"},
        {PATTERN_REGEX, "[\\1]", "1", 0, nullptr},
        {PATTERN_REGEX, "[]\\1]", "\\", 0, nullptr},
        {PATTERN_REGEX, "[[:digit:]\\1]x", "\\x", 0, nullptr},
        {PATTERN_REGEX, "a\\\\1", "a\\1", 0, nullptr},
        {PATTERN_REGEX, "a\\0", "a0", 0, nullptr},
        {0, "abc", "abc", 0, "ERROR  Invalid pattern type!\n"},
        {4, "abc", "abc", 0, "ERROR  Invalid pattern type!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " [" + c.text + "] on [" + c.name + "]");
        Logged got = run_case(c);
        if (c.error != nullptr) {
            EXPECT_EQ(got.out, "NULL");
            EXPECT_EQ(got.lines, c.error);
        } else {
            EXPECT_EQ(got.out, std::to_string(c.result));
            EXPECT_EQ(got.lines, "");
        }
    }
}

// The POSIX extended syntax as users have written it, with the escapes and bracket items of
// the system's compiler: each case is translated for RE2 with the same meaning, or refused
// with the system compiler's words.
TEST(Pattern, PosixSyntaxKeepsItsMeaning) {
    auto refused = [](const std::string &text, const std::string &reason) {
        return "ERROR  Pattern failure: " + text + " : " + reason + ".\n";
    };
    const struct {
        std::string text;
        std::string name;
        int result;        // when created
        std::string error; // the logged line when refused, else empty
    } cases[] = {
        // GNU escapes: word and space classes, word boundaries, the ends of the name.
        {"^\\w+$", "get_Name1", 0, ""},
        {"\\w", ".-", 1, ""},
        {"^\\W\\s\\S$", "- x", 0, ""},
        {"\\bName", "getName", 1, ""},
        {"\\Bame", "getName", 0, ""},
        {"\\`get", "xget", 1, ""},
        {"run\\'", "run1", 1, ""},
        {"\\<get", "get", 0,
         refused("\\<get", "word-start and word-end anchors (\\< \\>) are not supported")},
        // Any other escaped character stands for itself.
        {"^\\d\\n\\x41$", "dnx41", 0, ""},
        {"a\\.b\\(c\\)", "a.b(c)", 0, ""},
        {"a\\", "a", 0, refused("a\\", "Trailing backslash")},
        // Brackets: a backslash is ordinary, ']' first is literal, classes, collating
        // symbols and equivalence classes of one character.
        {"^[]a]+$", "]a]", 0, ""},
        {"[^]a]", "]]a", 1, ""},
        {"^[[:upper:]][[:digit:][:punct:]]$", "A.", 0, ""},
        {"[[.-.]][[=x=]]", "a-x", 0, ""},
        {"^[--/]$", ".", 0, ""},
        {"^[a-]$", "-", 0, ""},
        {"[\\w]", "w", 0, ""},
        {"[[:ALPHA:]]", "a", 0, refused("[[:ALPHA:]]", "Invalid character class name")},
        {"[[.ab.]]", "a", 0, refused("[[.ab.]]", "Invalid collation character")},
        {"[z-a]", "a", 0, refused("[z-a]", "Invalid range end")},
        {"[a-c-e]", "b", 0, refused("[a-c-e]", "Invalid range end")},
        {"[[:alpha:]-z]", "b", 0, refused("[[:alpha:]-z]", "Invalid range end")},
        {"[a-[=z=]]", "b", 0, refused("[a-[=z=]]", "Invalid range end")},
        {"[[:alpha:]", "a", 0, refused("[[:alpha:]", "Unmatched [, [^, [:, [., or [=")},
        {"[]", "]", 0, refused("[]", "Unmatched [, [^, [:, [., or [=")},
        // Malformed brackets get the system compiler's words, in the order it finds them:
        // nothing after the opening, a '-' that can start no range, an empty or overlong
        // name, a collating symbol that ends the text.
        {"x[", "x", 0, refused("x[", "Invalid regular expression")},
        {"[^", "x", 0, refused("[^", "Invalid regular expression")},
        {"[[:alpha:]-", "a", 0, refused("[[:alpha:]-", "Invalid range end")},
        {"[a-c-", "a", 0, refused("[a-c-", "Invalid range end")},
        {"[a-", "a", 0, refused("[a-", "Unmatched [, [^, [:, [., or [=")},
        {"[[::]]", ":", 0, refused("[[::]]", "Invalid character class name")},
        {"[[..]]", ".", 0, refused("[[..]]", "Invalid collation character")},
        {"[[.ab.]", "a", 0, refused("[[.ab.]", "Unmatched [, [^, [:, [., or [=")},
        {"[[:" + std::string(32, 'a') + ":]]", "a", 0,
         refused("[[:" + std::string(32, 'a') + ":]]", "Unmatched [, [^, [:, [., or [=")},
        {"^[[.].][.-.]]+$", "]-]", 0, ""},
        // Groups and alternatives: a ')' that closes nothing is ordinary, empty alternatives
        // and an empty group match, and the longest match decides whether the group takes part.
        {"a)", "xa)", 0, ""},
        {"a|", "z", 0, ""},
        {"(|a)b", "b", 0, ""},
        {"x()", "x", 0, ""},
        {"a|(ab)", "ab", 0, ""},
        {"(a)?a", "a", -1, ""},
        {"(a)(b", "ab", 0, refused("(a)(b", "Unmatched ( or \\(")},
        // Repetition: stacked operators, intervals with an empty lower bound, and operators
        // with nothing to repeat.
        {"^a**b+?$", "aab", 0, ""},
        {"^x{,2}y$", "xxy", 0, ""},
        {"^x{,2}y$", "xxxy", 1, ""},
        {"^x{2,}$", "xxx", 0, ""},
        {"^x{,}$", "", 0, ""},
        {"*a", "a", 0, refused("*a", "Invalid preceding regular expression")},
        {"(+a)", "a", 0, refused("(+a)", "Invalid preceding regular expression")},
        {"^*", "a", 0, refused("^*", "Invalid preceding regular expression")},
        {"a|{1}", "a", 0, refused("a|{1}", "Invalid preceding regular expression")},
        {"a{", "a{", 0, refused("a{", "Unmatched \\{")},
        {"a{x}", "a", 0, refused("a{x}", "Invalid content of \\{\\}")},
        {"a{3,2}", "a", 0, refused("a{3,2}", "Invalid content of \\{\\}")},
        // An interval is read to its ',' or '}' whatever it holds, so a malformed one that the
        // text ends in is unmatched; an escaped ',' separates and an escaped '0' is a digit.
        {"a{1x", "a", 0, refused("a{1x", "Unmatched \\{")},
        {"a{1,2", "a", 0, refused("a{1,2", "Unmatched \\{")},
        {"a{}", "a", 0, refused("a{}", "Invalid content of \\{\\}")},
        {"a{1,2,3}", "a", 0, refused("a{1,2,3}", "Invalid content of \\{\\}")},
        {"a{x,", "a", 0, refused("a{x,", "Invalid content of \\{\\}")},
        {"^xa{1\\,2}$", "xaa", 0, ""},
        {"^xa{\\0}$", "x", 0, ""},
        // Names are bytes: '.' is one byte whatever the encoding, and matches a newline;
        // '^' and '$' hold only at the ends of the name.
        {"^..$", "\xC3\xA9", 0, ""},
        {"^\xE9+$", "\xE9\xE9", 0, ""},
        {"a.b", "a\nb", 0, ""},
        {"^b", "a\nb", 1, ""},
        {"a$", "a\nb", 1, ""},
        {"[^x]b", "\nb", 0, ""},
        // Alternatives that begin with the same byte of 0x80 or above.
        {"\xE9x|\xE9y", "\xE9y", 0, ""},
        {"[\xE9]|[\xE9]", "\xE9", 0, ""},
        {"\xE9|\xE9", "\xE9", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("[" + c.text + "] on [" + c.name + "]");
        Logged got = run_case({PATTERN_REGEX, c.text.c_str(), c.name.c_str(), 0, nullptr});
        EXPECT_EQ(got.out, c.error.empty() ? std::to_string(c.result) : "NULL");
        EXPECT_EQ(got.lines, c.error);
    }
}

// The growth of this process's peak resident size, in KiB, since the last call.
long peak_growth_kib() {
    static long last = 0;
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long now = 0;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "VmHWM:", 6) == 0)
            now = atol(line + 6);
    if (f != nullptr)
        fclose(f);
    const long growth = now - last;
    last = now;
    return growth;
}

// What creating and matching one expression may add to a process's peak: a few MiB at most
// (under 3 for the costliest accepted below), with a margin; RE2 alone took 30 MiB and more
// for the refused ones. The thread sanitizer keeps shadow memory beside every byte; the address
// sanitizer keeps every freed block in its quarantine, so the peak there counts all that was
// ever allocated and says nothing of what was held at once.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakGrowthKib = -1;
#elif defined(__SANITIZE_THREAD__)
constexpr long kPeakGrowthKib = 5 * (16 << 10);
#else
constexpr long kPeakGrowthKib = 16 << 10;
#endif

// Shapes that cost the system's compiler up to gigabytes, or RE2 itself tens of megabytes, are
// compiled within a small memory, or refused as a compile failure with the reason; none is
// compiled at any cost. What each costs is shown by bench/pattern_bench.cpp.
TEST(Pattern, HostileShapesAreCompiledOrRefused) {
    auto times = [](const std::string &piece, size_t n) {
        std::string out;
        while (n-- > 0)
            out += piece;
        return out;
    };
    std::string alternatives; // "aa|ab|...", 256 bytes
    for (size_t i = 0; alternatives.size() + 3 <= 256; i++)
        alternatives += std::string(i == 0 ? "" : "|") + static_cast<char>('a' + i / 26) +
                        static_cast<char>('a' + i % 26);
    alternatives += "|z";
    const std::string longest(PATTERN_MAX_TEXT, 'a'), too_long(PATTERN_MAX_TEXT + 1, 'a');
    const std::string wide = times("[^a]{1000}", 25);
    const std::string many_groups = times("(", 16) + "a" + times(")+", 16);
    // Optional copies: RE2 writes each out (over 100 bytes) before it weighs the result.
    const std::string optional_256 = times("a{0,1000}", 28),
                      optional_2048 = times(".{1,1000}", 227);
    auto too_many_copies = [](const std::string &text) {
        return "ERROR  Pattern failure: " + text + " : repetition counts add up to more than " +
               std::to_string(PATTERN_MAX_COPIES) + ".\n";
    };
    const struct {
        std::string text;
        std::string name;
        int result;        // when created
        std::string error; // the logged line when refused, else empty
    } cases[] = {
        // Chains of '+' after a group: the fuzzer's input and the issue's request.
        {"(l)\xFF\xFF\xFF\xFF\xFF" + std::string(110, '+'), "xl\xFF\xFF\xFF\xFF\xFF\xFF", 0, ""},
        {"(l)a" + std::string(19, '+'), "laaa", 0, ""},
        {"(ab|cd)" + std::string(17, '+'), "xcdab", 0, ""},
        {"(ab|cd)" + std::string(17, '+'), "ac", -1, ""},
        // Nested repeats: of one group, and of sixteen (refused for their number).
        {"(a*b?)+" + std::string(20, '*'), "bab", 0, ""},
        {many_groups, "a", 0, "ERROR  Too many subexpressions. Only 1 is allowed.\n"},
        // Intervals: up to 1000, nested ones multiplied.
        {"^a{1000}$", std::string(1000, 'a'), 0, ""},
        {"^a{1000}$", std::string(999, 'a'), 1, ""},
        {"a{1001}", "a", 0, "ERROR  Pattern failure: a{1001} : repetition count above 1000.\n"},
        {"a{1,40000}", "a", 0,
         "ERROR  Pattern failure: a{1,40000} : repetition count above 1000.\n"},
        {"^(a{10}){10}{10}$", std::string(1000, 'a'), 0, ""},
        {"(a{10}){10}{11}", "a", 0,
         "ERROR  Pattern failure: (a{10}){10}{11} : nested repetitions multiply above 1000.\n"},
        // A group whose copies outgrow the budget, in 36 bytes.
        {"(abcdefghijklmnopqrstuvwxyz){1000}", "a", 0,
         "ERROR  Pattern failure: (abcdefghijklmnopqrstuvwxyz){1000} : compiled form larger "
         "than 256 KiB.\n"},
        // Intervals asking for more than PATTERN_MAX_COPIES copies together: refused before
        // RE2 writes them out. Up to the bound they are compiled.
        {wide, "a", 0, too_many_copies(wide)},
        {optional_256, "a", 0, too_many_copies(optional_256)},
        {optional_2048, "a", 0, too_many_copies(optional_2048)},
        {times("a{1000}", 4) + "b?", std::string(4000, 'a'), 0, ""},
        {times("a{1000}", 4) + "b{1}", "b", 0, too_many_copies(times("a{1000}", 4) + "b{1}")},
        {times("a{1,1000}", 4), "baaaa", 0, ""},
        // 256 bytes of alternatives, and a shape whose matching automaton grows exponentially.
        {alternatives, "xyz", 0, ""},
        {"[ab]*a[ab]{20}b$", times("ab", 500), 0, ""},
        // The length of the text.
        {longest, longest, 0, ""},
        {too_long, "a", 0,
         "ERROR  Pattern failure: " + std::string(64, 'a') + "... : expression of " +
             std::to_string(PATTERN_MAX_TEXT + 1) + " bytes, at most " +
             std::to_string(PATTERN_MAX_TEXT) + " are allowed.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Logged got = run_logged([&] {
            peak_growth_kib();
            pattern *p = pattern_create(c.text.c_str(), PATTERN_REGEX);
            const int result = p == nullptr ? 0 : pattern_match(p, c.name.c_str());
            const long growth = peak_growth_kib();
            printf("%s %ld", p == nullptr ? "NULL" : std::to_string(result).c_str(), growth);
            pattern_free(p);
            fflush(stdout);
        });
        const size_t space = got.out.find(' ');
        EXPECT_EQ(got.out.substr(0, space), c.error.empty() ? std::to_string(c.result) : "NULL");
        EXPECT_EQ(got.lines, c.error);
        if (kPeakGrowthKib >= 0) {
            EXPECT_LT(atol(got.out.c_str() + space), kPeakGrowthKib);
        }
    }
    // Substring and exact texts are not compiled: their length is not bounded here.
    const std::string text(3000, 'x');
    EXPECT_EQ(run_case({PATTERN_SUBSTRING, text.c_str(), text.c_str(), 0, nullptr}).out, "0");
}

// Within a budget a match gives pattern_match's result, timed alone or inside a stretch, and
// counts what it matched. A match whose steps (the name's length and one, times the program's
// size) pass the bound is not made: the budget is cut, and from then on nothing matches.
TEST(Pattern, MatchWithinABudget) {
    const struct {
        int kind;
        const char *text;
        const char *name;
        int result;
    } cases[] = {
        {PATTERN_SUBSTRING, "abc", "xabcx", 0},   {PATTERN_EXACT, "abc", "abcd", 1},
        {PATTERN_REGEX, "^org\\.", "org.app", 0}, {PATTERN_REGEX, "main", "Main", 1},
        {PATTERN_REGEX, "a|(b)", "b", 0},         {PATTERN_REGEX, "a|(b)", "a", -1},
    };
    for (bool stretch : {false, true}) {
        pattern_budget b;
        uint64_t bytes = 0;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.text);
            pattern *p = pattern_create(c.text, c.kind);
            ASSERT_NE(p, nullptr);
            std::optional<pattern_stretch> matching;
            if (stretch)
                matching.emplace(&b);
            EXPECT_EQ(pattern_match_within(p, c.name, &b), c.result);
            pattern_free(p);
            bytes += strlen(c.name);
        }
        EXPECT_FALSE(b.cut);
        EXPECT_EQ(b.names, std::size(cases));
        EXPECT_EQ(b.bytes, bytes);
        EXPECT_EQ(b.weight, bytes + std::size(cases) * PATTERN_CALL_BYTES);
    }

    // At a reading of the clock, the time spent is weighed against the base and the rate of
    // the bytes matched, and against the cap, however many bytes were matched.
    constexpr uint64_t ms = 1'000'000;
    const struct {
        uint64_t spent_ns;
        uint64_t weight;
        bool cut;
    } readings[] = {
        {PATTERN_BASE_NS - ms, 0, false},
        {PATTERN_BASE_NS + ms, 0, true},
        {PATTERN_BASE_NS + ms, 100 * ms / PATTERN_NS_PER_BYTE, false},
        {PATTERN_MAX_NS - 100 * ms, uint64_t{1} << 30, false},
        {PATTERN_MAX_NS + ms, uint64_t{1} << 30, true},
    };
    pattern *text = pattern_create("abc", PATTERN_SUBSTRING);
    ASSERT_NE(text, nullptr);
    for (const auto &r : readings) {
        SCOPED_TRACE(r.spent_ns);
        pattern_budget b;
        b.spent_ns = r.spent_ns;
        b.weight = r.weight;
        b.next_check = r.weight; // the next match reads the clock
        EXPECT_EQ(pattern_match_within(text, "xabc", &b), 0);
        EXPECT_EQ(b.cut, r.cut);
    }
    pattern_free(text);

    pattern *p = pattern_create("(xyz)|x{1000}", PATTERN_REGEX);
    ASSERT_NE(p, nullptr);
    const uint64_t size = static_cast<uint64_t>(p->re->ProgramSize());
    const std::string longest = "xyz" + std::string(PATTERN_MAX_STEPS / size - 4, 'a');
    pattern_budget b;
    EXPECT_EQ(pattern_match_within(p, longest.c_str(), &b), 0) << "at the bound";
    EXPECT_FALSE(b.cut);
    const std::string longer = longest + "a";
    EXPECT_NE(pattern_match_within(p, longer.c_str(), &b), 0) << "past the bound";
    EXPECT_TRUE(b.cut);
    EXPECT_EQ(b.refused_length, longer.size());
    EXPECT_EQ(b.refused_steps, (longer.size() + 1) * size);
    EXPECT_EQ(b.names, 1u) << "the match past the bound was not made";
    EXPECT_NE(pattern_match_within(p, "xyz", &b), 0) << "nothing matches once cut";
    EXPECT_EQ(b.names, 1u);

    // A large program reads the clock by the steps its matches may take, long before 16 KiB
    // of names: a slow one is weighed after a few long names, not after eight of them.
    pattern_budget steps;
    const std::string name(PATTERN_CHECK_STEPS / size, 'a');
    ASSERT_LT(name.size() + PATTERN_CALL_BYTES, PATTERN_CHECK_BYTES);
    EXPECT_NE(pattern_match_within(p, name.c_str(), &steps), 0);
    EXPECT_EQ(steps.steps, (name.size() + 1) * size);
    EXPECT_EQ(steps.next_check, steps.weight + PATTERN_CHECK_BYTES) << "the clock was read";
    EXPECT_EQ(steps.next_check_steps, steps.steps + PATTERN_CHECK_STEPS);

    pattern_budget fresh;
    EXPECT_FALSE(pattern_budget_report_cut(&fresh, "QUERY"));
    const std::string lines = run_logged([&] { pattern_budget_report_cut(&b, "QUERY"); }).lines;
    EXPECT_EQ(lines, "WARN   QUERY: matching its pattern against a name of " +
                         std::to_string(longer.size()) + " bytes would take up to " +
                         std::to_string(b.refused_steps) +
                         " steps, more than one match may: the reply holds what was found.\n");
    pattern_free(p);
}

TEST(Pattern, CreationIsLoggedAtDebugLevel) {
    const struct {
        int kind;
        const char *text;
        const char *line;
    } cases[] = {
        {PATTERN_SUBSTRING, "abc", "DEBUG  Regular expression created for exact match: [abc]\n"},
        {PATTERN_EXACT, "x.y", "DEBUG  Regular expression created for exact match: [x.y]\n"},
        {PATTERN_REGEX, "^a.*",
         "DEBUG  Regular expression created for expression: [^a.*]. 0 subgroups detected.\n"},
        {PATTERN_REGEX, "a(b)",
         "DEBUG  Regular expression created for expression: [a(b)]. 1 subgroups detected.\n"},
    };
    for (const auto &c : cases) {
        RunResult r = run_forked([&] {
            log_level.store(2);
            pattern_free(pattern_create(c.text, c.kind));
            pattern_free(nullptr);
        });
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(strip_log_stamps(r.err), c.line);
    }
}

} // namespace
