// Fuzz target of the readers of the store's own files as a damaged disk leaves them. The first
// byte picks the file, the rest is its content:
//   - even: an hour file. A scan finds its root calls; then a writer appends one root call
//     (its check of the file cuts or pads what it must first) and a second scan must find
//     exactly the root calls of the first at the same offsets and the appended one, and the
//     calls index must count the root calls of the hour it finds.
//   - odd: the class symbol file (its 16-byte header is put before the bytes). The store
//     loads it and stores a new name; loaded again, every symbol of the first load has the
//     same id and name, and the new name its id.
// Beyond the sanitizers, a broken expectation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "database/store/agent_state.h"
#include "database/store/cindex.h"
#include "database/store/rcall.h"
#include "database/store/symbols.h"
#include "lib/files.h"

namespace {

constexpr uint64_t kAgent = 0x00000000000000F1;
constexpr uint32_t kDay = 19783;
constexpr uint32_t kHour = 10;
constexpr uint32_t kAppendedClass = 0xC0FFEE;

std::string g_dir;
char g_hour[RCALL_PATH_MAX];
char g_index[CINDEX_PATH_MAX];

void require(bool ok) {
    if (!ok)
        abort();
}

void remove_dir() {
    sys_remove_scratch_dir(g_dir.c_str());
}

void write_all(const char *path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path, "w");
    require(f != nullptr && (size == 0 || fwrite(data, 1, size, f) == size) && fclose(f) == 0);
}

struct seen_root {
    uint32_t cls;
    uint64_t time;
    bool operator==(const seen_root &o) const { return cls == o.cls && time == o.time; }
};
using seen_map = std::map<uint64_t, seen_root>; // by offset

int note(void *ctx, uint64_t offset, uint64_t, uint32_t, rcall *rc) {
    (*static_cast<seen_map *>(ctx))[offset] = {rc->root->CLASS, rc->root->TSTAMP};
    return 0;
}

seen_map scan_hour(std::vector<uint8_t> &buffer) {
    seen_map seen;
    int fd = open(g_hour, O_RDONLY);
    require(fd >= 0);
    const uint64_t range[2] = {0, UINT64_MAX};
    require(csp_scan_rcall_stack(fd, 0, kDay << 5 | kHour, range, CSP_SCAN_BUFFER_SIZE,
                                 buffer.data(), &seen, note, CSP_SCAN_ALL, true, g_hour) == 0);
    close(fd);
    return seen;
}

void hour_file(const uint8_t *data, size_t size) {
    write_all(g_hour, data, size);
    unlink(g_index);
    static std::vector<uint8_t> buffer(CSP_SCAN_BUFFER_SIZE);
    const seen_map before = scan_hour(buffer);

    // One root call of two calls at the last second of the hour, written by a fresh writer.
    const uint64_t t = uint64_t{kDay} * DAY_MS + kHour * HOUR_MS + HOUR_MS - 1;
    std::vector<call_record> calls(3);
    for (uint32_t i = 0; i < calls.size(); i++) {
        calls[i] = call_record{};
        calls[i].TSTAMP = t - 2 + i;
        calls[i].CLASS = kAppendedClass;
        calls[i].METHOD = i + 1;
        calls[i].flags = i == 2 ? CALL_F_ROOT : 0;
        call_record_swap(&calls[i]);
    }
    rcall rc{calls.data(), &calls.back(), nullptr, 0, 1, 0, 3};
    dbs_agent agent{};
    dbs_agent_init(&agent, kAgent);
    require(dbs_rcall_save(&agent, &rc) == 0);
    dbs_agent_mc_close(&agent);

    const seen_map after = scan_hour(buffer);
    require(after.size() == before.size() + 1);
    uint64_t in_hour = 0;
    for (const auto &[offset, root] : after) {
        const auto it = before.find(offset);
        require(it != before.end() ? it->second == root : root.cls == kAppendedClass);
        in_hour += root.time / HOUR_MS % 24 == kHour;
    }
    // The index counts the root calls of its hour that the writer's check found, and the
    // appended one: what a scan finds.
    uint64_t counted = 0;
    require(cindex_count(&counted, kAgent, kDay, kHour, 0, 3599) == 0);
    require(counted == in_hour);
}

using symbol_map = std::map<uint32_t, std::string>;

int note_symbol(void *ctx, uint32_t, uint32_t id, uint16_t len, uint64_t, const char *name) {
    (*static_cast<symbol_map *>(ctx))[id] = std::string(name, len);
    return 0;
}

void symbol_file(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(SYMBOLS_MAGIC), 16);
    bytes.append(reinterpret_cast<const char *>(data), size);
    write_all(symbols_path(SYM_CLASS), reinterpret_cast<const uint8_t *>(bytes.data()),
              bytes.size());
    symbol_map first;
    require(symbols_foreach(SYM_CLASS, &first, note_symbol) == 0);
    smap *m = symbols_open(SYM_CLASS);
    require(m != nullptr);
    const char fresh[] = "fuzz.Fresh";
    const uint32_t id = smap_store(m, sizeof fresh - 1, fresh);
    require(id != 0);
    require(smap_close(m) == 0);
    symbol_map second;
    require(symbols_foreach(SYM_CLASS, &second, note_symbol) == 0);
    for (const auto &[sid, name] : first) {
        const auto it = second.find(sid);
        require(it != second.end() && it->second == name);
    }
    const auto it = second.find(id);
    require(it != second.end() && it->second == fresh);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = sys_make_scratch_dir("korvane-fuzz");
    require(!g_dir.empty() && chdir(g_dir.c_str()) == 0);
    char mc[64];
    snprintf(mc, sizeof mc, "storage.db/data/%016lX/mc", static_cast<unsigned long>(kAgent));
    require(sys_mkdirs(mc) == 0 && sys_mkdirs("storage.db/symbols") == 0);
    rcall_path(g_hour, kAgent, kDay, kHour, "");
    cindex_path(g_index, kAgent, kDay);
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    if (data[0] % 2 == 0)
        hour_file(data + 1, size - 1);
    else
        symbol_file(data + 1, size - 1);
    return 0;
}
