// Authentication plugins: shared libraries installed under "plugins/<name>/" that a Manager
// service loads at start, and the operations of the plugin command that install, remove and
// list them.
//
// The contract with a plugin is this header's first half. A plugin exports
//     extern "C" int plugin_init(plugin_rec *self, const char *conf_path);
// which returns 0 on success; conf_path is "plugins/<name>/cfg-..." relative to the
// environment directory, or NULL when the plugin has no configuration file. From it the
// plugin may register one password check by calling plugin_register_auth(self, fn), the only
// symbol the executable exports to the dynamic loader.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/format.h"

// The password check of a plugin: 0 accepts the user, anything else refuses. Called from
// several of the check threads (below) at once.
typedef int (*auth_fn)(const char *username, const char *password);

// What a plugin has registered.
constexpr uint32_t PLUGIN_AUTH = 1;

// One loaded plugin; made by the loader and kept for the life of the process.
struct plugin_rec {
    plugin_rec *next;
    ::auth_fn auth_fn; // NULL until the plugin registers
    uint32_t type;     // 0 until the plugin registers, then PLUGIN_AUTH
    char *name;        // the plugin's directory name, owned
};

// The plugin's entry point, looked up by name.
using plugin_init_fn = int (*)(plugin_rec *self, const char *conf_path);

extern "C" {
// Registers `fn` as the password check of the plugin `self` (plugin_register).
void plugin_register_auth(plugin_rec *self, auth_fn fn);
}

// The loaded plugins, first record first; NULL when none is loaded.
extern plugin_rec *plugin_list_head;
// The password check of the one plugin in the list that registered, NULL when none did.
// Set before the service accepts connections, only read afterwards.
extern std::atomic<auth_fn> auth_hook;

// Password checks by the plugin. They run on threads of the checks' own, never on the pool
// that serves the Manager's other work, so a slow or hanging plugin holds nothing but its own
// threads. A check that has not returned within the limit is answered as refused (the
// plugin's time-out); its thread stays inside the plugin until the plugin returns and is used
// again then. At most AUTH_THREADS_MAX threads run checks, at most AUTH_NAME_CHECKS of them
// for one user name, so no name can take them all. Further checks wait in arrival order until
// a thread may take them, each no longer than its limit: at most AUTH_NAME_WAITING of one name
// besides those its free places take next, and AUTH_WAITING_MAX in all. A name whose threads are all stuck past the limit is refused at
// once, and so is every check while all threads are.
constexpr uint32_t AUTH_CHECK_LIMIT_MS = 10000;
constexpr uint32_t AUTH_THREADS_MAX = 16;
constexpr uint32_t AUTH_NAME_CHECKS = 2;
constexpr uint32_t AUTH_NAME_WAITING = 256;
constexpr uint32_t AUTH_WAITING_MAX = 4096;
// Test-only: another check limit in milliseconds (1 to 65535), read from the environment.
constexpr const char *AUTH_LIMIT_ENV = KRV_TEST_HOOK("AUTH_LIMIT_MS");

// How a check submitted to the runner ended.
enum : int {
    AUTH_ACCEPTED = 0,  // the plugin returned 0
    AUTH_REFUSED = 1,   // the plugin returned anything else
    AUTH_TIMED_OUT = 2, // the plugin did not return within the limit
};
// Why the runner refuses a check at once.
enum : int {
    AUTH_NAME_BUSY = 1, // the name's threads are all stuck, or AUTH_NAME_WAITING of its checks wait
    AUTH_HUNG = 2,      // every thread is inside the plugin past the limit
    AUTH_BUSY = 3,      // AUTH_WAITING_MAX checks wait
};

// Called once per submitted check, on one of the runner's threads, with the outcome.
using auth_done_fn = void (*)(void *ctx, int outcome);

struct auth_runner;

// A runner of `fn`, the check of the plugin `plugin` (its name is copied), with a limit of
// limit_ms per check. Its threads are made when needed and never end: the runner lives as long
// as the process.
auth_runner *auth_runner_create(auth_fn fn, const char *plugin, uint32_t limit_ms);
// Checks `name` and `password` (both copied): 0, and done(ctx, outcome) follows exactly once;
// or AUTH_NAME_BUSY, AUTH_HUNG or AUTH_BUSY, and done is never called.
int auth_runner_submit(auth_runner *r, const char *name, const char *password, auth_done_fn done,
                       void *ctx);
// The name of the runner's plugin.
const char *auth_runner_plugin(const auth_runner *r);

// The runner of the registered check (auth_hook), made by plugins_init; NULL when none.
extern std::atomic<auth_runner *> auth_checks;

// Loading, in a service with the Manager role (the working directory is the environment).

// Logs the start, loads every plugin into plugin_list_head and logs the outcome. 0, or -1
// after a FATAL line when the plugins directory cannot be read.
int plugins_init();
// Loads each plugin directory below "plugins" and appends to *list every plugin whose
// plugin_init succeeded after it registered; the others are logged, unloaded and freed.
// 0, or -1 when "plugins" cannot be read.
int plugins_discover(plugin_rec **list);
// Marks `self` as registered with `fn`. A NULL argument, or a list that holds a registered
// plugin already, is logged and changes nothing. The check becomes auth_hook only when the
// loader keeps the plugin.
void plugin_register(plugin_rec *self, auth_fn fn);

// The plugin command's operations on the environment directory `env`. Each prints its own
// red line on failure.

// Installs the library `lib` (an absolute path) and the optional configuration file `conf`
// as the plugin `name` (up to 64 letters and digits). 0 or -1; a failure leaves no new
// plugin directory behind.
int plugin_add(const char *env, const char *lib, const char *name, const char *conf);
// Asks on standard error whether to remove the plugin `name`; any answer but 'y' ends the
// process with status 0. 0 once the plugin is gone, -1 otherwise.
int plugin_delete(const char *env, const char *name);
// Prints a green line per entry of the plugins directory, in directory order. 0, or -1 after
// a red line when the directory cannot be read.
int plugin_list(const char *env);
