// pattern_match over 1,000,000 generated method names, one pass per iteration, for each kind
// of pattern. The baseline over the same names runs first and leaves its throughput behind: a
// plain strstr or strcmp loop for substrings and exact names, RE2 itself on the pattern's own
// compiled expression for regular expressions. Each pattern run reports its own throughput
// divided by the baseline's as "ratio".
//
// BM_compile: what compiling an expression costs, for shapes that cost the system's POSIX
// compiler up to gigabytes: each iteration creates the pattern, matches it against a few
// names (RE2 builds its matching automata then) and frees it. "peak_KiB" is the most memory
// the process held at once above what it held before, "held_KiB" what the compiled pattern
// holds after the matches, "refused" 1 when pattern_create refused the expression. Memory is
// counted through this program's operator new and delete, which RE2 allocates with.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <new>
#include <re2/re2.h>
#include <string>
#include <time.h>
#include <vector>

#include "lib/pattern.h"

namespace {

constexpr size_t kNames = 1000000;

struct NameSet {
    std::vector<std::string> names;
    int64_t bytes = 0;
};

// Names shaped like the methods of a Java application: package, class and method parts.
const NameSet &bench_names() {
    static const NameSet set = [] {
        static const char *const packages[] = {"org.app", "com.shop.cart", "net.example.io",
                                               "org.apache.http.impl"};
        static const char *const verbs[] = {"get", "set", "handle", "process", "toString"};
        NameSet s;
        s.names.reserve(kNames);
        char buf[128];
        for (size_t i = 0; i < kNames; ++i) {
            snprintf(buf, sizeof buf, "%s.Service%zu.%s%zu", packages[i % 4], i % 997, verbs[i % 5],
                     i % 101);
            s.names.emplace_back(buf);
            s.bytes += static_cast<int64_t>(s.names.back().size());
        }
        return s;
    }();
    return set;
}

std::map<std::string, double> baseline_bytes_per_second;

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `match` over every name once per iteration; returns the bytes per second achieved.
template <typename Fn> double bench_pass(benchmark::State &state, Fn match) {
    const NameSet &set = bench_names();
    const double start = thread_cpu_seconds();
    for (auto _ : state) {
        size_t hits = 0;
        for (const std::string &n : set.names)
            hits += match(n.c_str()) == 0;
        benchmark::DoNotOptimize(hits);
    }
    const double elapsed = thread_cpu_seconds() - start;
    const int64_t bytes = state.iterations() * set.bytes;
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kNames));
    return static_cast<double>(bytes) / elapsed;
}

struct PatternBench {
    const char *label;
    int kind;
    const char *text;
    bool exact_baseline; // strcmp rather than strstr as the baseline
};

const PatternBench kBenches[] = {
    {"substring", PATTERN_SUBSTRING, "Service42.", false},
    {"exact", PATTERN_EXACT, "org.app.Service42.get42", true},
    {"regex", PATTERN_REGEX, "^org\\.app\\..*\\.get[0-9]+$", false},
    {"regex_group", PATTERN_REGEX, "Service(4[0-9])\\.", false},
};

void BM_baseline(benchmark::State &state, const PatternBench &b) {
    if (b.kind != PATTERN_REGEX) {
        baseline_bytes_per_second[b.label] =
            b.exact_baseline ? bench_pass(state, [&](const char *n) { return strcmp(n, b.text); })
                             : bench_pass(state, [&](const char *n) { return !strstr(n, b.text); });
        return;
    }
    // RE2 on the very expression the pattern compiled, asking for the group's bounds when it
    // has one, as the pattern must.
    pattern *p = pattern_create(b.text, b.kind);
    if (p == nullptr) {
        state.SkipWithError("pattern refused");
        return;
    }
    const int groups = p->re->NumberOfCapturingGroups() == 0 ? 0 : 2;
    re2::StringPiece m[2];
    baseline_bytes_per_second[b.label] = bench_pass(state, [&](const char *n) {
        const re2::StringPiece text(n, strlen(n));
        return p->re->Match(text, 0, text.size(), RE2::UNANCHORED, m, groups) ? 0 : 1;
    });
    pattern_free(p);
}

void BM_pattern_match(benchmark::State &state, const PatternBench &b) {
    pattern *p = pattern_create(b.text, b.kind);
    if (p == nullptr) {
        state.SkipWithError("pattern refused");
        return;
    }
    const double own = bench_pass(state, [&](const char *n) { return pattern_match(p, n); });
    pattern_free(p);
    const auto base = baseline_bytes_per_second.find(b.label);
    if (base != baseline_bytes_per_second.end())
        state.counters["ratio"] = own / base->second;
}

// Bytes this program holds through operator new, and the most it held since the last reset.
std::atomic<int64_t> held_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void count_allocation(void *p) {
    const int64_t now = held_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                        static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

struct CompileShape {
    const char *label;
    std::string text;
};

std::string repeated(const std::string &piece, size_t n) {
    std::string out;
    while (n-- > 0)
        out += piece;
    return out;
}

// Alternatives of two letters each, "aa|ab|...", up to `bytes` bytes.
std::string alternatives(size_t bytes) {
    std::string out;
    for (size_t i = 0; out.size() + 3 <= bytes; i++) {
        if (!out.empty())
            out += '|';
        out += static_cast<char>('a' + i / 26 % 26);
        out += static_cast<char>('a' + i % 26);
    }
    return out;
}

const CompileShape kShapes[] = {
    {"fuzz_input", "(l)\xFF\xFF\xFF\xFF\xFF" + std::string(110, '+')},
    {"group_19_plus", "(l)a" + std::string(19, '+')},
    {"alternation_17_plus", "(ab|cd)" + std::string(17, '+')},
    {"nested_groups_16", repeated("(", 16) + "a" + repeated(")+", 16)},
    {"nested_repeats", "(a*b?)+" + std::string(20, '*')},
    {"nested_intervals", "(a{10}){10}{10}"},
    {"intervals_256_bytes", repeated("[^a]{1000}", 25)},
    {"interval_1000", "[[:alpha:]]{1,1000}"},
    {"intervals_2048_bytes", repeated("[a-z]{999}", 204)},
    {"optional_intervals_256_bytes", repeated("a{0,1000}", 28)},
    {"optional_intervals_2048_bytes", repeated(".{1,1000}", 227)},
    {"optional_intervals_4000_copies", repeated("a{1,1000}", 4)},
    {"alternatives_256_bytes", alternatives(256)},
    {"dfa_blowup", "[ab]*a[ab]{20}b"},
};

void BM_compile(benchmark::State &state, const CompileShape &shape) {
    static const char *const names[] = {"org.app.Service42.getName", "aaaaaaaaaaaaaaaaaaaaaaaab",
                                        "llllllllll\xFF\xFF", "abababababababababababababab"};
    int64_t peak = 0, held = 0, refused = 0;
    for (auto _ : state) {
        const int64_t before = held_bytes.load();
        peak_bytes.store(before);
        pattern *p = pattern_create(shape.text.c_str(), PATTERN_REGEX);
        if (p != nullptr) {
            for (const char *n : names)
                benchmark::DoNotOptimize(pattern_match(p, n));
        }
        held = held_bytes.load() - before;
        refused = p == nullptr;
        pattern_free(p);
        peak = std::max(peak, peak_bytes.load() - before);
    }
    state.counters["peak_KiB"] = static_cast<double>(peak) / 1024;
    state.counters["held_KiB"] = static_cast<double>(held) / 1024;
    state.counters["refused"] = static_cast<double>(refused);
}

} // namespace

// The replacements below pair malloc with free themselves; the compiler, seeing free called in
// an operator delete, takes it for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t size) {
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    count_allocation(p);
    return p;
}

void *operator new[](size_t size) {
    return operator new(size);
}

void operator delete(void *p) noexcept {
    if (p == nullptr)
        return;
    held_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    free(p);
}

void operator delete[](void *p) noexcept {
    operator delete(p);
}

void operator delete(void *p, size_t) noexcept {
    operator delete(p);
}

void operator delete[](void *p, size_t) noexcept {
    operator delete(p);
}

BENCHMARK_CAPTURE(BM_baseline, substring, kBenches[0]);
BENCHMARK_CAPTURE(BM_pattern_match, substring, kBenches[0]);
BENCHMARK_CAPTURE(BM_baseline, exact, kBenches[1]);
BENCHMARK_CAPTURE(BM_pattern_match, exact, kBenches[1]);
BENCHMARK_CAPTURE(BM_baseline, regex, kBenches[2]);
BENCHMARK_CAPTURE(BM_pattern_match, regex, kBenches[2]);
BENCHMARK_CAPTURE(BM_baseline, regex_group, kBenches[3]);
BENCHMARK_CAPTURE(BM_pattern_match, regex_group, kBenches[3]);

BENCHMARK_CAPTURE(BM_compile, fuzz_input, kShapes[0]);
BENCHMARK_CAPTURE(BM_compile, group_19_plus, kShapes[1]);
BENCHMARK_CAPTURE(BM_compile, alternation_17_plus, kShapes[2]);
BENCHMARK_CAPTURE(BM_compile, nested_groups_16, kShapes[3]);
BENCHMARK_CAPTURE(BM_compile, nested_repeats, kShapes[4]);
BENCHMARK_CAPTURE(BM_compile, nested_intervals, kShapes[5]);
BENCHMARK_CAPTURE(BM_compile, intervals_256_bytes, kShapes[6]);
BENCHMARK_CAPTURE(BM_compile, interval_1000, kShapes[7]);
BENCHMARK_CAPTURE(BM_compile, intervals_2048_bytes, kShapes[8]);
BENCHMARK_CAPTURE(BM_compile, optional_intervals_256_bytes, kShapes[9]);
BENCHMARK_CAPTURE(BM_compile, optional_intervals_2048_bytes, kShapes[10]);
BENCHMARK_CAPTURE(BM_compile, optional_intervals_4000_copies, kShapes[11]);
BENCHMARK_CAPTURE(BM_compile, alternatives_256_bytes, kShapes[12]);
BENCHMARK_CAPTURE(BM_compile, dfa_blowup, kShapes[13]);

BENCHMARK_MAIN();
