// The collector's storage operations in the service process: each hands its record to the
// data store named in the collector's callbacks.
#pragma once

#include <cstdint>

#include "database/collector.h"

// The most each symbol file may grow to by new names from agents, by symbol type (thread,
// class, method, key). Agents are not authenticated and one peer may take many identities,
// so the caps of each agent do not bound the files: these do, and with them the memory the
// symbol maps take at every start (a few times the file). A large store holds some 10 MB of
// each kind; a name already stored is found whatever the size.
constexpr uint64_t SYMBOL_FILE_BOUND[4] = {128ull << 20, 128ull << 20, 128ull << 20, 32ull << 20};

int collector_kv_cb(dbs_agent *agent, const kv_record *rec);
int collector_rcall_cb(dbs_agent *agent, rcall *rc);
// The store's id of the name; 0 on failure or without a store; SYMBOL_REFUSED for a new name
// past its file's bound (a WARN line a minute per symbol type tells it).
uint32_t collector_symbol_cb(dbs *db, uint32_t type, uint16_t len, const char *name);
