// Damage found in the store's own files is told once per process. The first reader that
// meets a damaged place (the writer's check of an hour file, a query's scan, an index
// rebuild, an extension read, the loading of a symbol file) logs it at WARN or ERROR with
// the file, the offset and the byte count; later meetings of the same place log at DEBUG,
// so that a damaged file that every query reads costs one line, not one per query.
#pragma once

#include <cstdint>

#include "lib/log.h"

// Damaged places remembered at once. Past it the place met longest ago is forgotten: should
// it be met again, it is told again. 4096 places hold 64 KiB.
constexpr uint32_t STORE_DAMAGE_PLACES = 4096;

// Whether the damage at `offset` of `path` is met for the first time in this process; it is
// then remembered. A NULL path (a reader that does not know its file) is never first. Only
// a process whose log admits WARN lines remembers: one that logs nothing tells nothing.
bool store_damage_first(const char *path, uint64_t offset);

// Logs a damaged place with LOG_WARN or LOG_ERROR (`LEVEL`) when it is met for the first
// time, else at DEBUG.
#define STORE_DAMAGE_LOG(LEVEL, path, offset, ...)                                                 \
    do {                                                                                           \
        if (store_damage_first((path), (offset)))                                                  \
            LEVEL(__VA_ARGS__);                                                                    \
        else                                                                                       \
            LOG_DEBUG(__VA_ARGS__);                                                                \
    } while (0)
