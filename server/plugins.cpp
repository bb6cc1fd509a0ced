#include "server/plugins.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/clock.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/term.h"
#include "lib/thread.h"
#include "lib/xalloc.h"

plugin_rec *plugin_list_head = nullptr;
std::atomic<auth_fn> auth_hook{nullptr};
std::atomic<auth_runner *> auth_checks{nullptr};

namespace {

// One submitted check. It belongs to the runner until the plugin has returned from it (or,
// for one that never reached the plugin, until it is answered).
struct auth_job {
    std::string name;
    std::string password;
    auth_done_fn done;
    void *ctx;
    uint64_t submitted; // monotonic ms
    uint64_t deadline;
    bool answered = false; // done has been called, or is being called
};

// The checks of one user name: inside the plugin (running, or stuck there past the limit) and
// waiting for a thread.
struct auth_name {
    uint32_t inside = 0;
    uint32_t waiting = 0;
};

} // namespace

struct auth_runner {
    auth_fn fn;
    std::string plugin;
    uint32_t limit_ms;
    std::mutex m;
    std::condition_variable work;  // a waiting check may have become takeable
    std::condition_variable clock; // the earliest deadline may have changed
    // Waiting checks in arrival order, which is also the order of their deadlines.
    std::deque<auth_job *> waiting;
    std::vector<auth_job *> inside; // checks a thread runs in the plugin
    std::map<std::string, auth_name> names; // names with checks inside or waiting
    // Waiting checks a thread may take now: those whose name has room inside the plugin.
    uint32_t takeable = 0;
    uint32_t threads = 0;
    uint32_t idle = 0;
    bool timer = false;
    uint64_t timer_at = UINT64_MAX; // the deadline the timer waits for
};

namespace {

// The waiting checks of a name that a thread may take.
uint32_t auth_takeable(const auth_name &n) {
    return std::min(n.waiting, AUTH_NAME_CHECKS - std::min(n.inside, AUTH_NAME_CHECKS));
}

// Changes the counts of `name` by the deltas, keeping `takeable` in step and forgetting a name
// with nothing left.
void auth_name_change(auth_runner *r, const std::string &name, int inside, int waiting) {
    auth_name &n = r->names[name];
    r->takeable -= auth_takeable(n);
    n.inside = static_cast<uint32_t>(static_cast<int64_t>(n.inside) + inside);
    n.waiting = static_cast<uint32_t>(static_cast<int64_t>(n.waiting) + waiting);
    r->takeable += auth_takeable(n);
    if (n.inside == 0 && n.waiting == 0)
        r->names.erase(name);
}

// Whether a check inside the plugin is past its limit.
bool auth_job_stuck(const auth_job *job, uint64_t now) {
    return job->answered || job->deadline <= now;
}

// Checks inside the plugin past their limit: all of them, or those of one name.
uint32_t auth_stuck(const auth_runner *r, uint64_t now, const std::string *name = nullptr) {
    uint32_t n = 0;
    for (const auth_job *job : r->inside)
        n += (name == nullptr || job->name == *name) && auth_job_stuck(job, now);
    return n;
}

// Takes the oldest waiting check whose name has room inside the plugin; NULL when none has.
auth_job *auth_take(auth_runner *r) {
    if (r->takeable == 0)
        return nullptr;
    for (auto it = r->waiting.begin(); it != r->waiting.end(); ++it) {
        auth_job *job = *it;
        if (r->names[job->name].inside < AUTH_NAME_CHECKS) {
            r->waiting.erase(it);
            auth_name_change(r, job->name, 1, -1);
            r->inside.push_back(job);
            return job;
        }
    }
    return nullptr;
}

void auth_log_timeout(const auth_runner *r, const auth_job *job) {
    LOG_ERROR("Plugin [%s] did not answer the password check of user [%s] within %g seconds.",
              r->plugin.c_str(), fmt_log_text(job->name.data(), job->name.size()).c_str(),
              r->limit_ms / 1000.0);
}

// A thread of the runner: takes the waiting checks one by one and runs them in the plugin.
// A check answered meanwhile (timed out) only frees its name's place when it returns.
void *auth_worker(void *arg) {
    auto *r = static_cast<auth_runner *>(arg);
    std::unique_lock<std::mutex> lk(r->m);
    for (;;) {
        auth_job *job;
        r->idle++;
        while ((job = auth_take(r)) == nullptr)
            r->work.wait(lk);
        r->idle--;
        lk.unlock();
        const int rc = r->fn(job->name.c_str(), job->password.c_str());
        lk.lock();
        r->inside.erase(std::find(r->inside.begin(), r->inside.end(), job));
        auth_name_change(r, job->name, -1, 0);
        // The name's next waiting check may be taken now.
        r->work.notify_all();
        const bool late = job->answered;
        job->answered = true;
        lk.unlock();
        if (late)
            LOG_INFO("Plugin [%s] returned from the password check of user [%s] after %.1f "
                     "seconds; its login had been refused at the time limit.",
                     r->plugin.c_str(), fmt_log_text(job->name.data(), job->name.size()).c_str(),
                     (monotonic_ms() - job->submitted) / 1000.0);
        else
            job->done(job->ctx, rc == 0 ? AUTH_ACCEPTED : AUTH_REFUSED);
        delete job;
        lk.lock();
    }
    return nullptr;
}

// The runner's clock: answers every check that passes its deadline unanswered, waiting or
// inside the plugin.
void *auth_timer(void *arg) {
    auto *r = static_cast<auth_runner *>(arg);
    std::unique_lock<std::mutex> lk(r->m);
    for (;;) {
        const uint64_t now = monotonic_ms();
        // The checks answered now: `own` is set for one that waited, which is the timer's to
        // free; one still inside the plugin stays its thread's.
        struct expiry {
            auth_done_fn done;
            void *ctx;
            auth_job *own;
        };
        std::vector<expiry> expired;
        while (!r->waiting.empty() && r->waiting.front()->deadline <= now) {
            auth_job *job = r->waiting.front();
            r->waiting.pop_front();
            auth_log_timeout(r, job);
            auth_name_change(r, job->name, 0, -1);
            expired.push_back({job->done, job->ctx, job});
        }
        uint64_t next = r->waiting.empty() ? UINT64_MAX : r->waiting.front()->deadline;
        for (auth_job *job : r->inside) {
            if (job->answered)
                continue;
            if (job->deadline <= now) {
                auth_log_timeout(r, job);
                job->answered = true;
                expired.push_back({job->done, job->ctx, nullptr});
            } else {
                next = std::min(next, job->deadline);
            }
        }
        if (!expired.empty()) {
            lk.unlock();
            for (const expiry &e : expired) {
                e.done(e.ctx, AUTH_TIMED_OUT);
                delete e.own;
            }
            lk.lock();
            continue;
        }
        r->timer_at = next;
        if (next == UINT64_MAX)
            r->clock.wait(lk);
        else
            r->clock.wait_for(lk, std::chrono::milliseconds(next - now));
    }
    return nullptr;
}

// Starts one more thread of the runner (worker or timer); the caller holds the lock. False
// when the system refused it (logged).
bool auth_start_thread(auth_runner *r, void *(*fn)(void *)) {
    pthread_t t;
    const int rc = start_detached(&t, fn, r);
    if (rc != 0)
        LOG_ERROR("Cannot start a password check thread: %s", strerror(rc));
    return rc == 0;
}

// Why a check of `name` is refused at once, 0 when it may wait for a thread. The name's
// checks that its free places in the plugin take next do not count against its waiting cap:
// a burst of checks that comes before the threads have taken the first ones is not cut short.
int auth_refusal(const auth_runner *r, const std::string &name, uint64_t now) {
    auto named = r->names.find(name);
    if (named != r->names.end() &&
        ((named->second.inside >= AUTH_NAME_CHECKS &&
          auth_stuck(r, now, &name) >= AUTH_NAME_CHECKS) ||
         named->second.waiting - auth_takeable(named->second) >= AUTH_NAME_WAITING))
        return AUTH_NAME_BUSY;
    if (r->threads >= AUTH_THREADS_MAX && auth_stuck(r, now) >= r->threads)
        return AUTH_HUNG;
    if (r->waiting.size() >= AUTH_WAITING_MAX)
        return AUTH_BUSY;
    return 0;
}

} // namespace

auth_runner *auth_runner_create(auth_fn fn, const char *plugin, uint32_t limit_ms) {
    auto *r = new auth_runner{};
    r->fn = fn;
    r->plugin = plugin;
    r->limit_ms = limit_ms;
    return r;
}

const char *auth_runner_plugin(const auth_runner *r) {
    return r->plugin.c_str();
}

int auth_runner_submit(auth_runner *r, const char *name, const char *password, auth_done_fn done,
                       void *ctx) {
    std::lock_guard<std::mutex> lk(r->m);
    const uint64_t now = monotonic_ms();
    if (const int refusal = auth_refusal(r, name, now))
        return refusal;
    if (!r->timer)
        r->timer = auth_start_thread(r, auth_timer);
    auto *job = new auth_job{name, password, done, ctx, now, now + r->limit_ms};
    r->waiting.push_back(job);
    auth_name_change(r, job->name, 0, 1);
    // Takeable checks that the idle threads cannot all take get threads of their own.
    if (r->takeable > r->idle && r->threads < AUTH_THREADS_MAX &&
        auth_start_thread(r, auth_worker))
        r->threads++;
    r->work.notify_all();
    if (job->deadline < r->timer_at)
        r->clock.notify_one();
    return 0;
}

namespace {

constexpr const char PLUGINS_DIR[] = "plugins";
constexpr const char LIB_PREFIX[] = "plg-";
constexpr const char CONF_PREFIX[] = "cfg-";
constexpr size_t PLUGIN_NAME_MAX = 64;

bool has_prefix(const char *name, const char *prefix) {
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

// The library and the configuration file of one plugin directory: the first entries, in
// directory order, whose names begin with "plg-" and "cfg-". Empty when there is none.
struct plugin_files {
    std::string lib;
    std::string conf;
};

plugin_files find_plugin_files(DIR *dir, const std::string &dir_path) {
    plugin_files f;
    while (struct dirent *de = sys_next_visible(dir)) {
        if (f.lib.empty() && has_prefix(de->d_name, LIB_PREFIX))
            f.lib = dir_path + "/" + de->d_name;
        else if (f.conf.empty() && has_prefix(de->d_name, CONF_PREFIX))
            f.conf = dir_path + "/" + de->d_name;
    }
    return f;
}

void plugin_free(plugin_rec *rec) {
    free(rec->name);
    free(rec);
}

void list_append(plugin_rec **list, plugin_rec *rec) {
    while (*list != nullptr)
        list = &(*list)->next;
    *list = rec;
}

// Runs the plugin's entry point and decides whether it stays loaded. Only a plugin that
// succeeded after registering is kept, and only then does its check become auth_hook: a
// check set by a plugin that is unloaded afterwards would point into unmapped code.
void plugin_start(plugin_rec **list, void *handle, plugin_init_fn init, const char *name,
                  const plugin_files &files) {
    auto *rec = static_cast<plugin_rec *>(krv_calloc(1, sizeof(plugin_rec)));
    rec->name = krv_strdup(name);
    if (init(rec, files.conf.empty() ? nullptr : files.conf.c_str()) != 0) {
        LOG_ERROR("Plugin [%s] init function failed.", name);
    } else if (rec->type == PLUGIN_AUTH && rec->auth_fn != nullptr) {
        LOG_INFO("Plugin [%s] initiated successfully.", name);
        list_append(list, rec);
        auth_hook.store(rec->auth_fn);
        auth_checks.store(auth_runner_create(rec->auth_fn, name,
                                             test_setting_ms(AUTH_LIMIT_ENV, AUTH_CHECK_LIMIT_MS)));
        return; // the library stays loaded for the life of the process
    } else {
        LOG_ERROR("Plugin [%s] not registered.", name);
    }
    dlclose(handle);
    plugin_free(rec);
}

// Loads the plugin directory "plugins/<name>"; every failure is logged and skips it.
void plugin_load(plugin_rec **list, const char *name) {
    const std::string path = std::string(PLUGINS_DIR) + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        LOG_ERROR("Cannot read plugin file %s: %s", path.c_str(), strerror(errno));
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        LOG_ERROR("Incorrect entry found in the plugins directory: %s", name);
        return;
    }
    LOG_INFO("Plugin [%s] discovered.", name);
    dir_ptr dir(opendir(path.c_str()));
    if (!dir) {
        LOG_ERROR("Cannot read plugins: %s.", strerror(errno));
        return;
    }
    const plugin_files files = find_plugin_files(dir.get(), path);
    dir.reset();
    if (files.lib.empty()) {
        LOG_ERROR("Plugin %s is missing the library file!", name);
        return;
    }
    // The path holds a "/", so the loader opens exactly that file and searches nowhere.
    void *handle = dlopen(files.lib.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        LOG_ERROR("Unable to open a plugin %s: %s", name, dlerror());
        return;
    }
    LOG_INFO("Plugin [%s] opened successfully.", name);
    dlerror();
    auto init = reinterpret_cast<plugin_init_fn>(dlsym(handle, "plugin_init"));
    if (init == nullptr) {
        const char *why = dlerror();
        LOG_ERROR("Unable to initialize plugin %s: %s", name, why ? why : "no plugin_init");
        dlclose(handle);
        return;
    }
    plugin_start(list, handle, init, name, files);
}

// The plugin name rule: 1 to 64 characters, letters and digits only, so a name always
// stays one entry inside the plugins directory. 0, or -1 after a red line.
int check_plugin_name(const char *name) {
    if (name[0] == '\0') {
        printf("\033[91mMissing --name option!\033[0m\n");
        return -1;
    }
    if (strlen(name) > PLUGIN_NAME_MAX) {
        printf("\033[91mPlugin name too long!\033[0m\n");
        return -1;
    }
    for (const char *p = name; *p != '\0'; p++) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            printf("\033[91mInvalid char [%c] in the plugin name: %s\033[0m\n", c, name);
            return -1;
        }
    }
    return 0;
}

// The last component of a path.
const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Checks that `lib` is an absolute path to a regular file (a link is not one) that the
// loader accepts and that has an entry point. 0, or -1 after a red line.
int check_plugin_library(const char *lib) {
    if (lib[0] != '/') {
        printf("\033[91mLibrary must be specified with its absolute path.\033[0m\n");
        return -1;
    }
    struct stat st;
    if (lstat(lib, &st) != 0) {
        printf("\033[91mCannot open the plugin library \"%s\": %s\033[0m\n", lib, strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        printf("\033[91mPlugin library must be a regular file.\033[0m\n");
        return -1;
    }
    return 0;
}

int validate_plugin_library(const char *lib) {
    void *handle = dlopen(lib, RTLD_NOW);
    if (handle == nullptr) {
        printf("\033[91mUnable to validate the plugin: %s\033[0m\n", dlerror());
        return -1;
    }
    dlerror();
    int rc = 0;
    if (dlsym(handle, "plugin_init") == nullptr) {
        const char *why = dlerror();
        printf("\033[91mNot a valid plugin library: %s\033[0m\n", why ? why : lib);
        rc = -1;
    }
    dlclose(handle);
    return rc;
}

// Copies `src` into the plugin directory as <prefix><last component of src>. 0, or -1
// after a red line (the reason is logged).
int copy_into(const std::string &dir, const char *prefix, const char *src) {
    const std::string dst = dir + "/" + prefix + last_component(src);
    if (fd_copy(src, dst.c_str()) != 0) {
        printf("\033[91mCannot copy \"%s\" into the plugin directory.\033[0m\n", src);
        return -1;
    }
    return 0;
}

// Removes the plugin entry at `path`. A directory goes with its contents; anything else (a
// link among them) is removed itself and never followed. 0 once nothing is left at `path`,
// -1 with errno telling why something is.
int remove_plugin_entry(const std::string &path, const struct stat &st) {
    if (!S_ISDIR(st.st_mode))
        return unlink(path.c_str());
    // The tree removal only logs what it cannot remove and keeps hidden entries; a last
    // removal of the directory tells whether it is gone, and why not.
    sys_rmtree(path.c_str());
    if (rmdir(path.c_str()) == 0 || errno == ENOENT)
        return 0;
    return -1;
}

} // namespace

void plugin_register(plugin_rec *self, auth_fn fn) {
    if (self == nullptr || fn == nullptr) {
        LOG_ERROR("Plugin register: invalid arguments.");
        return;
    }
    for (const plugin_rec *p = plugin_list_head; p != nullptr; p = p->next) {
        if (p->type == PLUGIN_AUTH) {
            LOG_ERROR("Plugin [%s] already registered.", self->name);
            return;
        }
    }
    self->type = PLUGIN_AUTH;
    self->auth_fn = fn;
    LOG_INFO("Plugin [%s] registered successfully.", self->name);
}

extern "C" void plugin_register_auth(plugin_rec *self, auth_fn fn) {
    plugin_register(self, fn);
}

int plugins_discover(plugin_rec **list) {
    LOG_INFO("Searching for plugins ...");
    dir_ptr dir(opendir(PLUGINS_DIR));
    if (!dir) {
        LOG_ERROR("Cannot read plugins: %s.", strerror(errno));
        return -1;
    }
    while (struct dirent *de = sys_next_visible(dir.get()))
        plugin_load(list, de->d_name);
    return 0;
}

int plugins_init() {
    LOG_INFO("Initializing plugins subsystem...");
    plugin_list_head = nullptr;
    if (plugins_discover(&plugin_list_head) != 0) {
        LOG_FATAL("Plugins discovery failed.");
        return -1;
    }
    if (plugin_list_head != nullptr)
        LOG_INFO("Plugins subsystem initialized.");
    else
        LOG_INFO("No plugins loaded.");
    return 0;
}

int plugin_add(const char *env, const char *lib, const char *name, const char *conf) {
    if (check_plugin_name(name) != 0 || check_plugin_library(lib) != 0)
        return -1;
    const std::string dir = std::string(env) + "/" + PLUGINS_DIR + "/" + name;
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
        printf("\033[91mPlugin %s already exists!\033[0m\n", name);
        return -1;
    }
    if (errno != ENOENT) {
        printf("\033[91mError: %s\033[0m\n", strerror(errno));
        return -1;
    }
    if (validate_plugin_library(lib) != 0)
        return -1;
    if (mkdir(dir.c_str(), 0700) != 0) {
        printf("\033[91mCannot create a plugin directory: %s\033[0m\n", strerror(errno));
        return -1;
    }
    if (copy_into(dir, LIB_PREFIX, lib) != 0 ||
        (conf != nullptr && copy_into(dir, CONF_PREFIX, conf) != 0)) {
        sys_rmtree(dir.c_str());
        return -1;
    }
    return 0;
}

int plugin_delete(const char *env, const char *name) {
    if (check_plugin_name(name) != 0)
        return -1;
    const std::string path = std::string(env) + "/" + PLUGINS_DIR + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            printf("\033[91mNo such plugin \"%s\"\033[0m\n", name);
        else
            printf("\033[91mError: %s\033[0m\n", strerror(errno));
        return -1;
    }
    fprintf(stderr, "\033[91m Do you want to delete plugin \"%s\"? [y/n] (n): \033[0m", name);
    if (term_read_key() != 'y')
        exit(0);
    if (remove_plugin_entry(path, st) != 0) {
        printf("\033[91mError: %s\033[0m\n", strerror(errno));
        return -1;
    }
    return 0;
}

int plugin_list(const char *env) {
    const std::string path = std::string(env) + "/" + PLUGINS_DIR;
    dir_ptr dir(opendir(path.c_str()));
    if (!dir) {
        const int e = errno;
        LOG_ERROR("Cannot access plugins repository: %s", strerror(e));
        printf("\033[91mError: %s\033[0m\n", strerror(e));
        return -1;
    }
    while (struct dirent *de = sys_next_visible(dir.get()))
        printf("\033[92mPlugin: %s\033[0m\n", de->d_name);
    if (errno != 0) {
        printf("\033[91mError: %s\033[0m\n", strerror(errno));
        return -1;
    }
    return 0;
}
