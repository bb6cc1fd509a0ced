// A test authentication plugin, built once per variant (KRV_PLUGIN_<VARIANT> defined):
//   ACCEPT     registers a check that accepts the password "letmein" for any user name
//   SECOND     the same with the password "second": a second plugin that registers
//   INITFAIL   registers the ACCEPT check, then fails its init
//   SILENT     succeeds without registering
//   NOINIT     has no plugin_init
//   UNDEFINED  needs a symbol nobody defines, so the loader refuses it
//   FAULTY     registers a check that misbehaves for chosen user names: a name beginning
//              with "block" waits while the file "hold" stands in the directory named by
//              the first line of the plugin's configuration file, "slow" takes 200 ms, and
//              "crash" crashes the process; then each accepts "letmein" as ACCEPT does
//   INITCRASH  crashes the process in its init
//   INITHANG   never returns from its init
// Each plugin_init writes one line naming its record and configuration path on standard
// error, which a service has on its log file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "server/plugins.h"

namespace {

#if defined(KRV_PLUGIN_SECOND)
constexpr const char PASSWORD[] = "second";
#else
constexpr const char PASSWORD[] = "letmein";
#endif

#if defined(KRV_PLUGIN_FAULTY)
// The directory of the "hold" file, from the configuration file.
std::string control_dir;

bool begins(const char *name, const char *prefix) {
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

void misbehave(const char *username) {
    if (begins(username, "crash"))
        __builtin_trap();
    if (begins(username, "slow"))
        usleep(200000);
    if (begins(username, "block")) {
        const std::string hold = control_dir + "/hold";
        while (access(hold.c_str(), F_OK) == 0)
            usleep(5000);
    }
}
#endif

[[maybe_unused]] int check_password(const char *username, const char *password) {
#if defined(KRV_PLUGIN_FAULTY)
    misbehave(username);
#endif
    (void)username;
    return strcmp(password, PASSWORD) == 0 ? 0 : 1;
}

} // namespace

#if defined(KRV_PLUGIN_UNDEFINED)
extern "C" int krv_plugin_missing();
#endif

#if defined(KRV_PLUGIN_NOINIT)
extern "C" int plugin_start(plugin_rec *self) {
    plugin_register_auth(self, check_password);
    return 0;
}
#else
extern "C" int plugin_init(plugin_rec *self, const char *conf_path) {
    fprintf(stderr, "test plugin [%s] conf [%s]\n", self->name,
            conf_path != nullptr ? conf_path : "none");
#if defined(KRV_PLUGIN_UNDEFINED)
    return krv_plugin_missing();
#elif defined(KRV_PLUGIN_SILENT)
    return 0;
#elif defined(KRV_PLUGIN_INITCRASH)
    __builtin_trap();
#elif defined(KRV_PLUGIN_INITHANG)
    for (;;)
        sleep(1000);
#else
#if defined(KRV_PLUGIN_FAULTY)
    if (conf_path != nullptr) {
        std::ifstream conf(conf_path);
        std::getline(conf, control_dir);
    }
#endif
    plugin_register_auth(self, check_password);
#if defined(KRV_PLUGIN_INITFAIL)
    return -1;
#else
    return 0;
#endif
#endif
}
#endif
