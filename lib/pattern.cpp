#include "lib/pattern.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <re2/re2.h>
#include <string>
#include <string_view>

#include "lib/clock.h"
#include "lib/log.h"
#include "lib/xalloc.h"

namespace {

// An expression may capture at most this many groups.
constexpr size_t PATTERN_MAX_GROUPS = 1;
// RE2 refuses larger repetition counts; they are refused here first, with our reason.
constexpr long PATTERN_MAX_REPEAT = 1000;

// Reasons for refusing an expression. Those of errors the system's POSIX compiler also
// reports use its words, which users have seen in the log for years.
constexpr const char *BAD_PATTERN = "Invalid regular expression";
constexpr const char *BAD_BRACKET = "Unmatched [, [^, [:, [., or [=";
constexpr const char *BAD_PAREN = "Unmatched ( or \\(";
constexpr const char *BAD_BRACE = "Unmatched \\{";
constexpr const char *BAD_INTERVAL = "Invalid content of \\{\\}";
constexpr const char *BAD_PRECEDING = "Invalid preceding regular expression";
constexpr const char *BAD_RANGE = "Invalid range end";
constexpr const char *BAD_CLASS = "Invalid character class name";
constexpr const char *BAD_COLLATION = "Invalid collation character";
constexpr const char *TRAILING_BACKSLASH = "Trailing backslash";
constexpr const char *BACK_REFERENCE = "back-references are not supported";
constexpr const char *WORD_ANCHOR = "word-start and word-end anchors (\\< \\>) are not supported";
constexpr const char *TOO_MANY_REPEATS = "repetition count above 1000";

// One character as RE2 reads it literally inside brackets.
void emit_char(std::string &out, unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        out += static_cast<char>(c);
        return;
    }
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
}

// RE2 (as packaged) forgets that the expression is Latin-1 when it factors a literal prefix
// out of alternatives ("\xE9x|\xE9y"), and then looks for the character's UTF-8 bytes. A
// byte of 0x80 and above is therefore written as a repetition of one, which matches the same
// but is never taken for such a prefix.
constexpr const char *HIGH_BYTE_GUARD = "{1}";

// One character as RE2 reads it literally outside brackets.
void emit_literal(std::string &out, unsigned char c) {
    emit_char(out, c);
    if (c >= 0x80)
        out += HIGH_BYTE_GUARD;
}

// Longest name of a class, collating symbol or equivalence class that is read whole.
constexpr ptrdiff_t BRACKET_NAME_MAX = 32;

bool class_name_known(std::string_view name) {
    static const char *const names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                        "lower", "print", "punct", "space", "upper", "xdigit"};
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

// One element of a bracket expression: a character (also "[.c.]" and "[=c=]", which name
// one character in the C locale) or a class "[:name:]". Classes and "[=c=]" end no range.
struct bracket_item {
    const char *error; // the reason when the element is malformed
    bool no_range;
    bool is_class;
    unsigned char ch;
    std::string_view name;
};

// Reads the element at t[i] (not the end of the text); i moves past it.
bracket_item read_bracket_item(const char *t, size_t &i) {
    const char d = t[i + 1];
    if (t[i] != '[' || (d != ':' && d != '.' && d != '=')) {
        return {nullptr, false, false, static_cast<unsigned char>(t[i++]), {}};
    }
    // The content runs to the first ":]", ".]" or "=]"; a longer one than the system's
    // compiler reads counts as unmatched, as it does there.
    const char closer[3] = {d, ']', '\0'};
    const char *start = t + i + 2;
    const char *end = strstr(start, closer);
    if (end == nullptr || end - start >= BRACKET_NAME_MAX)
        return {BAD_BRACKET, false, false, 0, {}};
    const std::string_view content(start, static_cast<size_t>(end - start));
    i = static_cast<size_t>(end - t) + 2;
    if (d == ':')
        return {class_name_known(content) ? nullptr : BAD_CLASS, true, true, 0, content};
    // A collating symbol is looked up only when the bracket goes on after it.
    if (content.size() != 1)
        return {d == '.' && t[i] == '\0' ? BAD_BRACKET : BAD_COLLATION, false, false, 0, {}};
    return {nullptr, d == '=', false, static_cast<unsigned char>(content[0]), {}};
}

// A range operator follows: a '-' that neither ends the expression nor comes last.
bool range_follows(const char *t, size_t i) {
    return t[i] == '-' && t[i + 1] != ']' && t[i + 1] != '\0';
}

// Where no range may start (after a class, an equivalence class or a range), a '-' is an
// ordinary character only when it comes last.
bool misplaced_hyphen(const char *t, size_t i) {
    return t[i] == '-' && t[i + 1] != ']';
}

// Translates the bracket expression that opens at t[i]; i moves past it. A backslash is an
// ordinary character inside it, a ']' right after the opening (or its '^') too.
// A bracket that may stand for a single byte of 0x80 and above (RE2 makes a literal of it)
// gets the guard of such literals.
const char *translate_bracket(const char *t, size_t &i, std::string &out) {
    out += '[';
    ++i;
    bool high = t[i] == '^';
    if (high) {
        out += '^';
        ++i;
    }
    if (t[i] == '\0')
        return BAD_PATTERN;
    for (bool first = true;; first = false) {
        if (t[i] == '\0')
            return BAD_BRACKET;
        if (t[i] == ']' && !first) {
            out += ']';
            if (high)
                out += HIGH_BYTE_GUARD;
            ++i;
            return nullptr;
        }
        const bracket_item a = read_bracket_item(t, i);
        if (a.error != nullptr)
            return a.error;
        if (a.no_range && misplaced_hyphen(t, i))
            return BAD_RANGE;
        if (a.is_class) {
            out.append("[:").append(a.name).append(":]");
            continue;
        }
        emit_char(out, a.ch);
        high = high || a.ch >= 0x80;
        if (!range_follows(t, i))
            continue;
        ++i;
        const bracket_item b = read_bracket_item(t, i);
        if (b.error != nullptr)
            return b.error;
        if (b.no_range || b.ch < a.ch || misplaced_hyphen(t, i))
            return BAD_RANGE;
        out += '-';
        emit_char(out, b.ch);
        high = high || b.ch >= 0x80;
    }
}

// Reads one count of an interval from t[j] as the system's compiler reads it: up to the ','
// or '}' that ends it (an escaped ',' ends it too, an escaped '0' is a digit); any other
// character makes the count invalid without ending it. *v is -1 without digits, and capped so
// that no count overflows. Returns what ended the count ('\0': the end of the text), j past
// it.
char read_count(const char *t, size_t &j, long *v, bool *valid) {
    *v = -1;
    *valid = true;
    for (;;) {
        const char c = t[j];
        if (c == '\0')
            return c;
        if (c == '}' || c == ',') {
            ++j;
            return c;
        }
        if (c == '\\' && t[j + 1] == ',') {
            j += 2;
            return ',';
        }
        if (c >= '0' && c <= '9')
            *v = std::min((*v < 0 ? 0 : *v * 10) + (c - '0'), PATTERN_MAX_REPEAT + 1);
        else if (c == '\\' && t[j + 1] == '0')
            *v = std::min(*v < 0 ? 0 : *v * 10, PATTERN_MAX_REPEAT + 1);
        else
            *valid = false;
        j += c == '\\' && t[j + 1] != '\0' ? 2 : 1;
    }
}

// Translates the interval "{m}", "{m,}", "{m,n}", "{,n}" or "{,}" at t[i] (an empty lower
// bound is 0); i moves past it. The copies it asks for (its larger count) are added to
// `copies`; *lowest is its lower bound.
const char *translate_interval(const char *t, size_t &i, std::string &out, long *copies,
                               long *lowest) {
    size_t j = i + 1;
    long low, high;
    bool valid;
    char end = read_count(t, j, &low, &valid);
    if (end == '\0')
        return BAD_BRACE;
    if (!valid || (low < 0 && end != ','))
        return BAD_INTERVAL;
    low = std::max(low, 0L);
    high = low;
    if (end == ',') {
        end = read_count(t, j, &high, &valid);
        if (end == '\0')
            return BAD_BRACE;
        if (!valid || end != '}' || (high >= 0 && low > high))
            return BAD_INTERVAL;
    }
    if (low > PATTERN_MAX_REPEAT || high > PATTERN_MAX_REPEAT)
        return TOO_MANY_REPEATS;
    out += '{' + std::to_string(low) + ',' + (high >= 0 ? std::to_string(high) : "") + '}';
    *copies += std::max(low, high);
    *lowest = low;
    i = j;
    return nullptr;
}

// Translates the escape at t[i]; i moves past it. `repeatable` tells whether what it stands
// for may take a repetition operator (anchors may not).
const char *translate_escape(const char *t, size_t &i, std::string &out, bool *repeatable) {
    const unsigned char c = static_cast<unsigned char>(t[i + 1]);
    if (c == '\0')
        return TRAILING_BACKSLASH;
    i += 2;
    if (c >= '1' && c <= '9')
        return BACK_REFERENCE; // never compiled: it would take matching out of linear time
    static const struct {
        char c;
        const char *re2;
        bool repeatable;
    } escapes[] = {
        {'w', "[_[:alnum:]]", true}, {'W', "[^_[:alnum:]]", true}, {'s', "[[:space:]]", true},
        {'S', "[^[:space:]]", true}, {'b', "\\b", false},          {'B', "\\B", false},
        {'`', "^", false},           {'\'', "$", false},
    };
    for (const auto &e : escapes) {
        if (e.c == static_cast<char>(c)) {
            out += e.re2;
            *repeatable = e.repeatable;
            return nullptr;
        }
    }
    if (c == '<' || c == '>')
        return WORD_ANCHOR;
    emit_literal(out, c); // any other escaped character stands for itself
    *repeatable = true;
    return nullptr;
}

// An expression in RE2's syntax and what translating it counted.
struct translation {
    std::string re2;
    size_t groups = 0;
    long copies = 0; // the copies its intervals ask for, added up
    // A group may be left out of a match: it stands in one of several alternatives of the
    // whole expression, or a repetition that allows none follows it.
    bool group_optional = false;
};

// Translates a POSIX extended expression into RE2's syntax with the same meaning. Every error
// the system's compiler reports is found here, with its words; what is left to RE2 is the
// cost. nullptr, or the reason the expression is refused.
const char *pattern_translate(const char *t, translation *tr) {
    std::string &out = tr->re2;
    size_t i = 0, depth = 0;
    bool repeatable = false;  // an atom precedes that a repetition operator may follow
    bool after_group = false; // what precedes is the group, repeated or not
    while (t[i] != '\0') {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        const char *error = nullptr;
        long lowest = 1;
        const bool was_after_group = after_group;
        after_group = false;
        switch (c) {
        case '[':
            error = translate_bracket(t, i, out);
            repeatable = true;
            break;
        case '\\':
            error = translate_escape(t, i, out, &repeatable);
            break;
        case '(':
            ++depth;
            ++tr->groups;
            out += '(';
            ++i;
            repeatable = false;
            break;
        case ')':
            if (depth == 0) {
                emit_literal(out, c); // a ')' that closes nothing is an ordinary character
            } else {
                --depth;
                out += ')';
                after_group = true;
            }
            ++i;
            repeatable = true;
            break;
        case '|':
            tr->group_optional = tr->group_optional || depth == 0;
            [[fallthrough]];
        case '^':
        case '$':
            out += static_cast<char>(c);
            ++i;
            repeatable = false;
            break;
        case '*':
        case '+':
        case '?':
            if (!repeatable)
                return BAD_PRECEDING;
            out += static_cast<char>(c);
            ++i;
            lowest = c == '+' ? 1 : 0;
            after_group = was_after_group;
            break;
        case '{':
            error =
                repeatable ? translate_interval(t, i, out, &tr->copies, &lowest) : BAD_PRECEDING;
            after_group = was_after_group;
            break;
        case '.':
            out += '.';
            ++i;
            repeatable = true;
            break;
        default:
            emit_literal(out, c);
            ++i;
            repeatable = true;
            break;
        }
        if (error != nullptr)
            return error;
        tr->group_optional = tr->group_optional || (after_group && lowest == 0);
    }
    return depth == 0 ? nullptr : BAD_PAREN;
}

// Whole-byte (Latin-1) matching, so that any name is text; leftmost-longest, case-sensitive;
// '.' and bracket negations match a newline and '^' and '$' only the ends of the name, as in
// the POSIX semantics without REG_NEWLINE; no logging of RE2's own.
RE2::Options pattern_options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_posix_syntax(true);
    o.set_longest_match(true);
    o.set_case_sensitive(true);
    o.set_dot_nl(true);
    o.set_one_line(true);
    o.set_word_boundary(true);
    o.set_max_mem(PATTERN_MAX_MEM);
    o.set_log_errors(false);
    return o;
}

// Why RE2 refused a translated expression: the translation leaves it only the cost to judge.
std::string pattern_compile_error(const RE2 &re) {
    switch (re.error_code()) {
    case RE2::ErrorRepeatSize:
        return "nested repetitions multiply above 1000";
    case RE2::ErrorPatternTooLarge:
        return "compiled form larger than " + std::to_string(PATTERN_MAX_MEM >> 10) + " KiB";
    default:
        return re.error();
    }
}

int pattern_match_substring(const pattern *p, const char *name) {
    return strstr(name, p->text) != nullptr ? 0 : 1;
}

int pattern_match_exact(const pattern *p, const char *name) {
    return strcmp(name, p->text) == 0 ? 0 : 1;
}

int pattern_match_regex(const pattern *p, const char *name) {
    const re2::StringPiece text(name, strlen(name));
    return p->re->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0) ? 0 : 1;
}

// With one group the name matches only when the group took part in the match: a group that
// took no part has no position, while one that matched nothing has the position it did so.
// Asked for the group, RE2 runs its slower engines over short names without trying its
// automaton first; so the automaton tells first whether the name matches at all, and only
// the names that do are searched for the group.
int pattern_match_regex_group(const pattern *p, const char *name) {
    const re2::StringPiece text(name, strlen(name));
    re2::StringPiece sub[2];
    if (!p->re->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0) ||
        !p->re->Match(text, 0, text.size(), RE2::UNANCHORED, sub, 2))
        return -1;
    return sub[1].data() != nullptr ? 0 : -1;
}

// With a group that every match goes through, a match is one in which the group takes part:
// RE2 need not find where the group lies, which would cost a pass of its slower engine over
// the part of the name matched.
int pattern_match_regex_through_group(const pattern *p, const char *name) {
    return pattern_match_regex(p, name) == 0 ? 0 : -1;
}

pattern_match_fn pattern_regex_match_fn(const translation &tr) {
    if (tr.groups == 0)
        return pattern_match_regex;
    return tr.group_optional ? pattern_match_regex_group : pattern_match_regex_through_group;
}

pattern *pattern_create_text(const char *text, pattern_match_fn match) {
    pattern *p = static_cast<pattern *>(krv_calloc(1, sizeof(pattern)));
    p->match = match;
    p->text = krv_strdup(text);
    LOG_DEBUG("Regular expression created for exact match: [%s]", text);
    return p;
}

pattern *pattern_create_regex(const char *text) {
    const size_t length = strlen(text);
    if (length > PATTERN_MAX_TEXT) {
        LOG_PEER_ERROR(
            "Pattern failure: %.64s... : expression of %zu bytes, at most %u are allowed.", text,
            length, PATTERN_MAX_TEXT);
        return nullptr;
    }
    translation tr;
    if (const char *reason = pattern_translate(text, &tr)) {
        LOG_PEER_ERROR("Pattern failure: %s : %s.", text, reason);
        return nullptr;
    }
    if (tr.groups > PATTERN_MAX_GROUPS) {
        LOG_PEER_ERROR("Too many subexpressions. Only %d is allowed.",
                       static_cast<int>(PATTERN_MAX_GROUPS));
        return nullptr;
    }
    // Refused before RE2 writes the copies out (see PATTERN_MAX_COPIES).
    if (tr.copies > PATTERN_MAX_COPIES) {
        LOG_PEER_ERROR("Pattern failure: %s : repetition counts add up to more than %ld.", text,
                       PATTERN_MAX_COPIES);
        return nullptr;
    }
    auto *re = new RE2(tr.re2, pattern_options());
    if (!re->ok()) {
        LOG_PEER_ERROR("Pattern failure: %s : %s.", text, pattern_compile_error(*re).c_str());
        delete re;
        return nullptr;
    }
    LOG_DEBUG("Regular expression created for expression: [%s]. %ld subgroups detected.", text,
              static_cast<long>(tr.groups));
    pattern *p = static_cast<pattern *>(krv_calloc(1, sizeof(pattern)));
    p->re = re;
    p->match = pattern_regex_match_fn(tr);
    return p;
}

} // namespace

pattern *pattern_create(const char *text, int kind) {
    switch (kind) {
    case PATTERN_SUBSTRING:
        return pattern_create_text(text, pattern_match_substring);
    case PATTERN_EXACT:
        return pattern_create_text(text, pattern_match_exact);
    case PATTERN_REGEX:
        return pattern_create_regex(text);
    default:
        LOG_PEER_ERROR("Invalid pattern type!");
        return nullptr;
    }
}

int pattern_match(const pattern *p, const char *name) {
    return p->match(p, name);
}

void pattern_free(pattern *p) {
    if (p == nullptr)
        return;
    free(p->text);
    delete p->re;
    free(p);
}

pattern_budget::pattern_budget() : cpu_mark(thread_cpu_ns()) {}

namespace {

// Steps a match takes per byte of name at worst: the program's size for an expression, one
// for a text, whose search is linear.
uint64_t pattern_steps_per_byte(const pattern *p) {
    return p->re != nullptr ? static_cast<uint64_t>(p->re->ProgramSize()) : 1;
}

// Reads the thread's CPU clock: the time spent inside matching since the last reading counts,
// up to the CPU time the thread used meanwhile; then weighs what has been spent against what
// the bytes matched allow, and against the most any request may spend.
void pattern_budget_check(pattern_budget *b) {
    const uint64_t cpu = thread_cpu_ns();
    if (b->in_stretch) {
        const uint64_t now = monotonic_ns();
        b->inside_ns += now - b->stretch_mark;
        b->stretch_mark = now;
    }
    b->spent_ns += std::min(b->inside_ns, cpu - b->cpu_mark);
    b->inside_ns = 0;
    b->cpu_mark = cpu;
    b->next_check = b->weight + PATTERN_CHECK_BYTES;
    b->next_check_steps = b->steps + PATTERN_CHECK_STEPS;
    if (b->spent_ns > std::min(PATTERN_BASE_NS + b->weight * PATTERN_NS_PER_BYTE, PATTERN_MAX_NS))
        b->cut = true;
}

} // namespace

pattern_stretch::pattern_stretch(pattern_budget *b) : b_(b) {
    b_->in_stretch = true;
    b_->stretch_mark = monotonic_ns();
}

pattern_stretch::~pattern_stretch() {
    b_->inside_ns += monotonic_ns() - b_->stretch_mark;
    b_->in_stretch = false;
}

int pattern_match_within(const pattern *p, const char *name, pattern_budget *b) {
    if (b->cut)
        return 1;
    const uint64_t length = strlen(name);
    const uint64_t steps = (length + 1) * pattern_steps_per_byte(p);
    if (steps > PATTERN_MAX_STEPS) {
        b->refused_length = length;
        b->refused_steps = steps;
        b->cut = true;
        return 1;
    }
    const bool timed = !b->in_stretch;
    const uint64_t start = timed ? monotonic_ns() : 0;
    const int matched = p->match(p, name);
    if (timed)
        b->inside_ns += monotonic_ns() - start;
    b->names++;
    b->bytes += length;
    b->weight += length + PATTERN_CALL_BYTES;
    b->steps += steps;
    if (b->weight >= b->next_check || b->steps >= b->next_check_steps)
        pattern_budget_check(b);
    return matched;
}

bool pattern_budget_report_cut(const pattern_budget *b, const char *query) {
    if (!b->cut)
        return false;
    if (b->refused_steps != 0)
        LOG_PEER_WARN("%s: matching its pattern against a name of %" PRIu64 " bytes would take up "
                      "to %" PRIu64 " steps, more than one match may: the reply holds what was "
                      "found.",
                      query, b->refused_length, b->refused_steps);
    else
        LOG_PEER_WARN("%s: matching its pattern took %" PRIu64 " ms of CPU time over %" PRIu64
                      " names of %" PRIu64 " bytes, as much as one request may: the reply holds "
                      "what was found.",
                      query, b->spent_ns / 1000000, b->names, b->bytes);
    return true;
}
