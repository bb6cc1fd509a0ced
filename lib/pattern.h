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
