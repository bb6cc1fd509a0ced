// Name patterns: compiled filters for symbol and agent names, of three kinds.
//
// Clients send the kind numbers below with their queries; the commands build patterns from
// their selection options. A pattern is not changed by matching; one thread uses it at a time.
//
// Expressions come from peers and users, so they are compiled and matched by RE2, whose cost
// is bounded by the expression's length: at most PATTERN_MAX_MEM bytes per expression, and
// matching in time linear in the name. The expression's own syntax is POSIX extended (with
// the GNU escapes \w \W \s \S \b \B \` \'), translated into RE2's before it is compiled.
#pragma once

#include <cstdint>

namespace re2 {
class RE2;
}

enum pattern_kind {
    PATTERN_SUBSTRING = 1, // the text occurs anywhere in the name
    PATTERN_EXACT = 2,     // the name equals the text, case-sensitive
    PATTERN_REGEX = 3,     // POSIX extended expression found in the name, at most one group
};

// Longest expression text accepted, and the budget RE2 gets for one compiled expression (its
// program and matching automata).
constexpr uint32_t PATTERN_MAX_TEXT = 2048;
constexpr int64_t PATTERN_MAX_MEM = 256 << 10;
// The most copies the intervals of one expression ask for together ("a{1000}" asks for 1000,
// "a{2,5}" for 5). RE2 writes out every copy before it weighs the compiled form against its
// budget, at over 100 bytes each, and its compiler's time grows with the square of a chain of
// copies (a quarter of a second for 10000): this bound keeps compiling within about 1.5 MiB
// and 50 ms. A name filter needs far fewer; names are at most a few kB long.
constexpr long PATTERN_MAX_COPIES = 4000;

struct pattern;

// 0 when `name` matches; any other value when it does not.
using pattern_match_fn = int (*)(const pattern *p, const char *name);

struct pattern {
    pattern_match_fn match;
    re2::RE2 *re; // compiled expression, kind 3 only
    char *text;   // private copy of the text, kinds 1 and 2 only
};

// A new pattern of `kind` from `text`, or NULL after an ERROR line: an unknown kind, or an
// expression that does not compile: bad syntax, a back-reference or a word-start or word-end
// anchor (\< \>), two or more groups, more than PATTERN_MAX_TEXT bytes, a repetition count
// above 1000 (nested ones multiplied), intervals asking for more than PATTERN_MAX_COPIES
// copies together, or a compiled form beyond PATTERN_MAX_MEM.
pattern *pattern_create(const char *text, int kind);

// 0 when `name` matches. Otherwise: substring and exact give 1; an expression without a
// group gives 1, one with a group -1. With one group, a match in which the group takes no
// part counts as no match.
int pattern_match(const pattern *p, const char *name);

// Releases the pattern; NULL is allowed.
void pattern_free(pattern *p);

// ---- What matching may cost one request ----
//
// Matching is linear in the name, but its rate depends on the expression. RE2 runs most from
// its cached automaton at a few nanoseconds per byte; for one whose automaton outgrows its
// memory ("(.*[a-z]){200}") it simulates the program instead, at several nanoseconds per
// byte for each instruction the program has, a microsecond per byte and more. So a request
// that matches peer-given expressions against many names (a symbol file, the key/value
// lists of many root calls) does so within a budget of the CPU time of its thread:
// - a base of PATTERN_BASE_NS, plus PATTERN_NS_PER_BYTE for every byte matched, each match
//   counting PATTERN_CALL_BYTES more for its own overhead. Expressions RE2 runs from its
//   automaton take a fifth of that rate or less, even with every core of the machine busy,
//   and are never stopped, however many names they see. (So does one with a group that
//   every match goes through. For a group that a match may leave out, RE2 must also find
//   where it lies in each name that matches, over all the name matched, at about a
//   nanosecond per byte for each instruction of the program; but no more names match than
//   one reply holds.) One that runs several times slower is stopped soon after it has used
//   up the base, and none costs more than the base and the rate;
// - PATTERN_MAX_NS in all, whatever the names: the rate alone would let a search over a
//   whole symbol file (10^6 names of 100 bytes) take 4 s; the cap is five times what the
//   slowest ordinary expression seen takes there (0.46 s with every core busy);
// - no single match of more than PATTERN_MAX_STEPS steps, the name's length (and one)
//   times the size of the expression's program: a match cannot be interrupted, and this
//   bounds what the last one costs (about 75 ms at 9 ns a step, the slowest seen). A symbol
//   name (2 KiB at most) passes with any expression of up to 4096 instructions, far more
//   than an ordinary one has; a key/value text of 64 KiB with one of up to 128.
// Once any of these is reached, the budget is cut: nothing more is matched and the request
// answers with what it found.
constexpr uint64_t PATTERN_BASE_NS = 100'000'000;
constexpr uint64_t PATTERN_NS_PER_BYTE = 30;
constexpr uint64_t PATTERN_CALL_BYTES = 32;
constexpr uint64_t PATTERN_MAX_NS = 2'500'000'000;
constexpr uint64_t PATTERN_MAX_STEPS = uint64_t{1} << 23;
// The thread's CPU clock is read after this many bytes have been matched since it was last
// read: often enough to stop a slow expression within a few milliseconds of its budget,
// seldom enough to cost an ordinary one nothing measurable.
constexpr uint64_t PATTERN_CHECK_BYTES = 16 << 10;
// It is also read once the matches since the last reading may have taken this many steps
// (each the name's length and one, times the program's size): with a large program and long
// names, 16 KiB of names is eight matches of up to 75 ms each, and the budget would be
// overrun by half a second before it was weighed. This keeps the overrun within about 40 ms
// and the last match; the expressions it makes read the clock more often are those whose
// programs have thousands of instructions.
constexpr uint64_t PATTERN_CHECK_STEPS = uint64_t{1} << 22;

// The budget of one request, used by the one thread that runs it. Matching time is known
// from the thread's CPU clock, read every PATTERN_CHECK_BYTES or PATTERN_CHECK_STEPS: of
// the CPU time between two readings, what was spent inside matching counts (measured on
// the monotonic clock, around each match or around a stretch of work that is all matching;
// never more than the CPU time itself, so waiting for a core counts nothing).
struct pattern_budget {
    pattern_budget();

    uint64_t names = 0;    // matches made
    uint64_t bytes = 0;    // bytes of the names matched
    uint64_t weight = 0;   // the bytes, and PATTERN_CALL_BYTES per match
    uint64_t spent_ns = 0; // CPU time of matching up to the last reading
    uint64_t next_check = PATTERN_CHECK_BYTES;
    uint64_t steps = 0; // the most steps the matches made may have taken
    uint64_t next_check_steps = PATTERN_CHECK_STEPS;
    uint64_t cpu_mark;           // the thread's CPU clock at the last reading
    uint64_t inside_ns = 0;      // time inside matching since the last reading
    uint64_t stretch_mark = 0;   // monotonic time of the open stretch's start or last reading
    bool in_stretch = false;     // a pattern_stretch is open
    bool cut = false;            // the budget is used up: nothing more is matched
    uint64_t refused_length = 0; // the name whose match would have taken too many steps
    uint64_t refused_steps = 0;
};

// While this lives, everything the thread does counts as matching for `b` (a walk over
// names that does little but match them), and the matches within it are not timed one by
// one.
class pattern_stretch {
public:
    explicit pattern_stretch(pattern_budget *b);
    ~pattern_stretch();
    pattern_stretch(const pattern_stretch &) = delete;
    pattern_stretch &operator=(const pattern_stretch &) = delete;

private:
    pattern_budget *b_;
};

// pattern_match within the budget: its result, or 1 without matching once the budget is
// cut. A match that would take more than PATTERN_MAX_STEPS steps is not made: it cuts the
// budget. The caller tests `b->cut` to stop.
int pattern_match_within(const pattern *p, const char *name, pattern_budget *b);

// Whether the budget was cut; when it was, WARN that `query` answers with what it found,
// and why.
bool pattern_budget_report_cut(const pattern_budget *b, const char *query);
