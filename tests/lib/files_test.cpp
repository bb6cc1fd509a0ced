/*
 * Tests the file helpers of lib/files.h: directory creation, tree removal with and without the
 * top, scratch directories, the regular-file walk, the write trylock, the checked removal under
 * lock, and the volume space reading. Most tests build a small tree under a TempDir, call one
 * helper, then check the tree with plain system calls. Where the return value or the log output
 * matters, the call runs through run_logged or run_forked, so stdout carries the result and the
 * captured log lines are compared as text. Two helpers at the top build and clear trees too deep
 * for a full path to name, working through directory descriptors instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "lib/files.h"
#include "lib/log.h"
#include "log_capture.h"
#include "support/test_support.h"

namespace {

// lstat does not follow links, so a dangling symbolic link still counts as existing, and a link is
// judged by itself rather than by its target.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// stat follows links. Masking with 07777 drops the file-type bits and keeps the permission,
// setuid, setgid and sticky bits, so results compare directly with values like 0700. A failed stat
// is recorded as a test failure naming the path.
mode_t mode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A chain of directories with 200-character names under `top`, deep enough that the full
// path passes 4095 characters, with a file at the bottom. Built relative to descriptors
// because the full path is too long for the path-based calls.
void make_deep_tree(const std::string &top, int levels) {
    // Each level adds 201 characters, the name and its slash. With 21 levels, as the tests use,
    // that is 4221 characters below `top`, past the 4095 limit.
    const std::string name(200, 'd');
    int fd = open(top.c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; i++) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0700), 0);
        int next = openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
        // The parent descriptor is closed as soon as the child is open, so only one descriptor is
        // held at any depth.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int f = openat(fd, "bottom", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    close(f);
    close(fd);
}

// Removes the contents of the directory open as `fd`, whatever their depth.
void remove_contents_at(int fd) {
    // fdopendir takes over `fd`, and the closedir at the end closes it, so callers must not close
    // it themselves.
    DIR *d = fdopendir(fd);
    ASSERT_NE(d, nullptr);
    while (struct dirent *de = readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..")
            continue;
        // Descends by openat on this directory's own descriptor, so no full path is ever formed.
        // Contents go before the directory itself because AT_REMOVEDIR needs it empty.
        if (de->d_type == DT_DIR) {
            remove_contents_at(openat(dirfd(d), name.c_str(), O_DIRECTORY | O_RDONLY));
            unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(d), name.c_str(), 0);
        }
    }
    closedir(d);
}

// ---- sys_mkdirs -----------------------------------------------------------------------

TEST(Mkdirs, CreatesMissingParentsWithOwnerOnlyMode) {
    TempDir dir;
    // The existing parent is made with 0755 so the test can later show that sys_mkdirs leaves the
    // mode of an existing component untouched.
    ASSERT_EQ(mkdir(dir.sub("a").c_str(), 0755), 0);
    // umask is process-wide, so it is changed only in the forked child and the test process keeps
    // its own mask.
    RunResult r = run_forked([&] {
        umask(0);
        // The second path has doubled and trailing slashes; it must still give a/d/e, and both
        // calls must print 0.
        printf("%d %d", sys_mkdirs(dir.sub("a/b/c").c_str()),
               sys_mkdirs(dir.sub("a//d///e/").c_str()));
    });
    EXPECT_EQ(r.out, "0 0");
    // With umask 0 nothing is masked, so 0700 on every new component shows that sys_mkdirs itself
    // asks for owner-only access.
    EXPECT_EQ(mode_of(dir.sub("a/b")), 0700u);
    EXPECT_EQ(mode_of(dir.sub("a/b/c")), 0700u);
    EXPECT_EQ(mode_of(dir.sub("a/d/e")), 0700u);
    EXPECT_EQ(mode_of(dir.sub("a")), 0755u);
}

TEST(Mkdirs, ModeIsLessTheCreationMask) {
    TempDir dir;
    RunResult r = run_forked([&] {
        // Clearing owner write gives 0700 & ~0200 = 0500 on the new directory.
        umask(0200);
        printf("%d", sys_mkdirs(dir.sub("x").c_str()));
    });
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(mode_of(dir.sub("x")), 0500u);
}

TEST(Mkdirs, ExistingPathsAreSuccess) {
    TempDir dir;
    write_file(dir.sub("file"), "x");
    EXPECT_EQ(sys_mkdirs(dir.path().c_str()), 0);
    // An existing regular file at the path also counts as success, and its contents are left
    // alone.
    EXPECT_EQ(sys_mkdirs(dir.sub("file").c_str()), 0);
    EXPECT_EQ(read_file(dir.sub("file")), "x");
}

TEST(Mkdirs, FailuresGiveTheErrnoAndMakeNothing) {
    TempDir dir;
    write_file(dir.sub("file"), "x");
    // 4096 characters: one more than fits; a truncating copy would make "new/..." below.
    std::string too_long = dir.sub("new/");
    while (too_long.size() < 4096)
        too_long += "z/";
    too_long.resize(4096);
    const struct {
        std::string path;
        int result;
        std::string log;
    } cases[] = {
        {dir.sub("file/sub"), ENOTDIR, ""},
        {dir.sub("file/sub/deeper"), ENOTDIR, ""},
        {too_long, ENAMETOOLONG, "ERROR  " + too_long + ": File name too long.\n"},
    };
    for (const auto &c : cases) {
        // The result is printed as a number and compared with the errno value. The ENOTDIR cases
        // log nothing; only the overlong path logs a line.
        Logged r = run_logged([&] { printf("%d", sys_mkdirs(c.path.c_str())); });
        EXPECT_EQ(r.out, std::to_string(c.result)) << c.path;
        EXPECT_EQ(r.lines, c.log);
    }
    // No case leaves "new" behind, so the length check must come before any component is created.
    EXPECT_FALSE(exists(dir.sub("new")));
}

// ---- sys_rmtree -----------------------------------------------------------------------

// A small tree: files, a nested directory with a file, an empty directory.
void make_tree(const TempDir &dir, const std::string &top) {
    // The tree is built with sys_mkdirs itself. The files hold 3, 3 and 5 bytes, which are the
    // sizes the walk tests expect.
    ASSERT_EQ(sys_mkdirs(dir.sub(top + "/sub/deeper").c_str()), 0);
    ASSERT_EQ(sys_mkdirs(dir.sub(top + "/empty").c_str()), 0);
    write_file(dir.sub(top + "/f1"), "one");
    write_file(dir.sub(top + "/sub/f2"), "two");
    write_file(dir.sub(top + "/sub/deeper/f3"), "three");
}

TEST(Rmtree, RemovesTheWholeTree) {
    TempDir dir;
    make_tree(dir, "t");
    // Full success returns 0 and logs nothing.
    Logged r = run_logged([&] { printf("%d", sys_rmtree(dir.sub("t").c_str())); });
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.lines, "");
    EXPECT_FALSE(exists(dir.sub("t")));
}

TEST(Rmtree, KeepsTheTopWhenAsked) {
    TempDir dir;
    make_tree(dir, "t");
    // Passing 0 as the second argument keeps the top directory and removes only what is inside it.
    EXPECT_EQ(sys_rmtree_ex(dir.sub("t").c_str(), 0), 0);
    ASSERT_TRUE(exists(dir.sub("t")));
    DIR *d = opendir(dir.sub("t").c_str());
    int entries = 0;
    while (readdir(d) != nullptr)
        entries++;
    closedir(d);
    EXPECT_EQ(entries, 2); // "." and ".."
}

TEST(Rmtree, HiddenEntriesStayAndKeepTheirDirectories) {
    TempDir dir;
    make_tree(dir, "t");
    write_file(dir.sub("t/.hidden"), "h");
    write_file(dir.sub("t/sub/deeper/.keep"), "k");
    std::string top = dir.sub("t");
    Logged r = run_logged([&] { printf("%d", sys_rmtree(top.c_str())); });
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(read_file(dir.sub("t/.hidden")), "h");
    EXPECT_EQ(read_file(dir.sub("t/sub/deeper/.keep")), "k");
    EXPECT_FALSE(exists(dir.sub("t/f1")));
    EXPECT_FALSE(exists(dir.sub("t/sub/f2")));
    EXPECT_FALSE(exists(dir.sub("t/sub/deeper/f3")));
    // The empty directory holds no hidden entry, so it goes. Only the directories on the way to a
    // hidden entry stay.
    EXPECT_FALSE(exists(dir.sub("t/empty")));
    // Each directory that could not be removed says so once, innermost first.
    EXPECT_EQ(r.lines, "ERROR  " + top + "/sub/deeper: Directory not empty.\n" + "ERROR  " + top +
                           "/sub: Directory not empty.\n" + "ERROR  " + top +
                           ": Directory not empty.\n");
}

TEST(Rmtree, SymbolicLinksAreRemovedNotFollowed) {
    TempDir dir;
    make_tree(dir, "outside");
    ASSERT_EQ(sys_mkdirs(dir.sub("t").c_str()), 0);
    ASSERT_EQ(symlink(dir.sub("outside").c_str(), dir.sub("t/to_dir").c_str()), 0);
    ASSERT_EQ(symlink(dir.sub("outside/f1").c_str(), dir.sub("t/to_file").c_str()), 0);
    // Both links go; the assertions after this check that what they point to is untouched.
    EXPECT_EQ(sys_rmtree(dir.sub("t").c_str()), 0);
    EXPECT_FALSE(exists(dir.sub("t")));
    EXPECT_EQ(read_file(dir.sub("outside/f1")), "one");
    EXPECT_EQ(read_file(dir.sub("outside/sub/deeper/f3")), "three");
}

// A scratch directory is made under $TMPDIR, for the owner alone, and goes whole: hidden
// names too, links removed and not followed. Without a usable $TMPDIR nothing is made.
TEST(ScratchDir, MadeUnderTmpdirAndRemovedWhole) {
    TempDir dir;
    make_tree(dir, "outside");
    const char *old = getenv("TMPDIR");
    // TMPDIR is saved and restored after the two calls, since setenv changes the environment for
    // every later test in this process.
    const std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", dir.path().c_str(), 1);
    const std::string made = sys_make_scratch_dir("scratch");
    // TMPDIR now names a directory that does not exist, so the call makes nothing and returns an
    // empty string.
    setenv("TMPDIR", dir.sub("missing").c_str(), 1);
    const std::string refused = sys_make_scratch_dir("scratch");
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");

    EXPECT_EQ(refused, "");
    // rfind with position 0 is a prefix test: the result must start with "<TMPDIR>/scratch-".
    ASSERT_EQ(made.rfind(dir.sub("scratch-"), 0), 0u) << made;
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Hidden entries and a link to a directory outside are added to show that the scratch removal
    // takes them too, unlike sys_rmtree, and does not follow the link.
    ASSERT_EQ(sys_mkdirs((made + "/.hidden/sub").c_str()), 0);
    write_file(made + "/.hidden/sub/f", "f");
    ASSERT_EQ(symlink(dir.sub("outside").c_str(), (made + "/link").c_str()), 0);
    sys_remove_scratch_dir(made.c_str());
    EXPECT_FALSE(exists(made));
    EXPECT_EQ(read_file(dir.sub("outside/sub/deeper/f3")), "three");
}

TEST(Rmtree, ANonDirectoryIsRefused) {
    TempDir dir;
    write_file(dir.sub("file"), "x");
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir.sub("missing"), "No such file or directory"},
        {dir.sub("file"), "Not a directory"},
    };
    for (const auto &c : cases) {
        // A missing path or a regular file returns -1, logs the path with its strerror text, and
        // the file survives.
        Logged r = run_logged([&] { printf("%d", sys_rmtree(c.path.c_str())); });
        EXPECT_EQ(r.out, "-1");
        EXPECT_EQ(r.lines, "ERROR  " + c.path + ": " + c.error + ".\n");
    }
    EXPECT_EQ(read_file(dir.sub("file")), "x");
}

TEST(Rmtree, EntriesWithOverlongPathsAreLeftAndReported) {
    TempDir dir;
    ASSERT_EQ(sys_mkdirs(dir.sub("t").c_str()), 0);
    make_deep_tree(dir.sub("t"), 21);
    Logged r = run_logged([&] { printf("%d", sys_rmtree(dir.sub("t").c_str())); });
    // Entries too deep to name still leave a result of 0. The trouble is reported in the log, and
    // the top stays because it is not empty.
    EXPECT_EQ(r.out, "0");
    EXPECT_NE(r.lines.find(": File name too long. Remove it manually.\n"), std::string::npos);
    EXPECT_TRUE(exists(dir.sub("t")));
    int fd = open(dir.sub("t").c_str(), O_DIRECTORY | O_RDONLY);
    // Cleanup goes by descriptor because path-based removal cannot reach the bottom of the deep
    // chain.
    remove_contents_at(fd);
}

// ---- sys_foreach_file -----------------------------------------------------------------

using FileSeen = std::tuple<std::string, std::string, uint64_t>;

int collect(void *ctx, const char *name, const char *path, uint64_t size) {
    static_cast<std::vector<FileSeen> *>(ctx)->emplace_back(name, path, size);
    return -1; // ignored: the walk goes on
}

// The walk's order follows directory order, which is not fixed, so the entries are sorted before
// comparison.
std::vector<FileSeen> walk(const std::string &path) {
    std::vector<FileSeen> seen;
    sys_foreach_file(path.c_str(), &seen, collect);
    std::sort(seen.begin(), seen.end());
    return seen;
}

// Only regular files are reported. Hidden files and anything inside a hidden directory are
// skipped, links to files or directories are neither reported nor followed, and the fifo is
// skipped.
TEST(ForeachFile, ReportsRegularFilesOfTheWholeTree) {
    TempDir dir;
    make_tree(dir, "t");
    std::string t = dir.sub("t");
    write_file(t + "/.hidden", "h");
    ASSERT_EQ(sys_mkdirs((t + "/.hdir").c_str()), 0);
    write_file(t + "/.hdir/inside", "i");
    ASSERT_EQ(symlink((t + "/f1").c_str(), (t + "/link_file").c_str()), 0);
    ASSERT_EQ(symlink((t + "/sub").c_str(), (t + "/link_dir").c_str()), 0);
    ASSERT_EQ(mkfifo((t + "/pipe").c_str(), 0600), 0);
    std::vector<FileSeen> want = {
        {"f1", t + "/f1", 3},
        {"f2", t + "/sub/f2", 3},
        {"f3", t + "/sub/deeper/f3", 5},
    };
    EXPECT_EQ(walk(t), want);
}

TEST(ForeachFile, CallbackMayRemoveTheFileItIsGiven) {
    TempDir dir;
    make_tree(dir, "t");
    for (int i = 0; i < 50; i++)
        write_file(dir.sub("t/sub/n" + std::to_string(i)), "");
    int calls = 0;
    sys_foreach_file(dir.sub("t").c_str(), &calls,
                     [](void *ctx, const char *, const char *path, uint64_t) {
                         ++*static_cast<int *>(ctx);
                         return unlink(path);
                     });
    // The 3 files from make_tree plus the 50 added give 53. Unlinking during the walk must neither
    // skip nor repeat an entry.
    EXPECT_EQ(calls, 53);
    EXPECT_TRUE(walk(dir.sub("t")).empty());
}

TEST(ForeachFile, UnreadablePathsAreLoggedAndSkipped) {
    TempDir dir;
    ASSERT_EQ(sys_mkdirs(dir.sub("t").c_str()), 0);
    write_file(dir.sub("t/shallow"), "s");
    make_deep_tree(dir.sub("t"), 21);
    Logged r = run_logged([&] {
        auto seen = walk(dir.sub("t"));
        for (const auto &s : seen)
            printf("%s\n", std::get<0>(s).c_str());
        sys_foreach_file(dir.sub("missing").c_str(), nullptr, collect);
    });
    // The deep chain yields a single stat failure with the overlong path, and the walk skips that
    // branch. The missing root yields a single opendir failure. The regex allows any line number
    // after the function name.
    EXPECT_EQ(r.out, "shallow\n");
    std::regex want(R"(ERROR  \[sys_foreach_file:\d+\] stat )" + dir.sub("t/") +
                    R"((d{200}/)+d{200} File name too long
ERROR  \[sys_foreach_file:\d+\] opendir )" +
                    dir.sub("missing") + " No such file or directory\n");
    EXPECT_TRUE(std::regex_match(r.lines, want)) << r.lines;
    int fd = open(dir.sub("t").c_str(), O_DIRECTORY | O_RDONLY);
    remove_contents_at(fd);
}

// ---- sys_write_trylock ----------------------------------------------------------------

TEST(WriteTrylock, SecondOpenFileDescriptionIsRefused) {
    TempDir dir;
    std::string path = dir.sub("korvane.pid");
    int first = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    int second = open(path.c_str(), O_RDWR);
    // dup shares the open file description of `first`, so a lock held through `first` is the same
    // lock for `shared`.
    int shared = dup(first);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(sys_write_trylock(first), 0);
    // A second open creates its own description, so the flock is refused and the result is 1
    // rather than an error.
    EXPECT_EQ(sys_write_trylock(second), 1);
    EXPECT_EQ(sys_write_trylock(shared), 0); // same description: already its lock
    // The lock goes only when every descriptor of its description is closed.
    close(first);
    // Closing `first` alone does not release the lock, because `shared` still refers to the
    // description.
    EXPECT_EQ(sys_write_trylock(second), 1);
    close(shared);
    EXPECT_EQ(sys_write_trylock(second), 0);
    close(second);
}

TEST(WriteTrylock, OtherErrorsAreLogged) {
    // flock fails on this descriptor with EBADF, as the expected line shows; that gives -1 and
    // logs the function name, the call and the error text.
    Logged r = run_logged([] { printf("%d", sys_write_trylock(987)); });
    EXPECT_EQ(r.out, "-1");
    EXPECT_TRUE(std::regex_match(
        r.lines, std::regex(R"(ERROR  \[sys_write_trylock:\d+\] flock Bad file descriptor
)"))) << r.lines;
}

// ---- sys_unlink_locked ----------------------------------------------------------------

// The file is removed only when it is a regular file still at its path and `removable` says
// so, asked with the file's status; a missing path or a link is kept without a word.
TEST(UnlinkLocked, RemovesOnlyWhatTheCheckAllows) {
    TempDir dir;
    const std::string file = dir.sub("19784.5");
    const std::string link = dir.sub("link");
    struct asked {
        bool answer;
        off_t size = -1;
    };
    // The check records the size it was shown and returns the case's answer. A size still at -1
    // afterward proves the check was never called.
    auto check = [](void *ctx, const struct stat *st) {
        auto *a = static_cast<asked *>(ctx);
        a->size = st->st_size;
        return a->answer;
    };
    write_file(file, "root calls");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    asked no{false}, yes{true}, never{true};
    EXPECT_EQ(sys_unlink_locked(file.c_str(), check, &no), 0);
    // "root calls" is 10 bytes, so the check was given the file's own status, and it refused,
    // leaving the file in place.
    EXPECT_EQ(no.size, 10);
    // A link is kept without asking the check and without an error: the result is 0.
    EXPECT_EQ(sys_unlink_locked(link.c_str(), check, &never), 0);
    EXPECT_EQ(never.size, -1);
    // The result is 1 only when the file was actually removed.
    EXPECT_EQ(sys_unlink_locked(file.c_str(), check, &yes), 1);
    struct stat st;
    EXPECT_NE(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    // Once the file is gone, the path is missing: the result is 0 and the check is not asked.
    EXPECT_EQ(sys_unlink_locked(file.c_str(), check, &never), 0);
    EXPECT_EQ(never.size, -1);
}

// While a writer holds its shared lock, the removal waits: its check comes after the write.
TEST(UnlinkLocked, WaitsForAWriterThatHoldsTheFile) {
    TempDir dir;
    const std::string file = dir.sub("19784.5");
    write_file(file, "root calls");
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The writer's lock is held from here until sys_append_unlock, which is what keeps the removal
    // thread waiting.
    ASSERT_EQ(sys_append_lock(fd, file.c_str()), 0);
    off_t seen = -1;
    int rc = -2;
    std::thread run([&] {
        rc = sys_unlink_locked(
            file.c_str(),
            [](void *ctx, const struct stat *st) {
                *static_cast<off_t *>(ctx) = st->st_size;
                return true;
            },
            &seen);
    });
    // The write happens only after the removal thread is seen waiting on the lock, so the order
    // under test is real and not a race.
    EXPECT_TRUE(eventually([&] { return flock_waited_on(file); }, 10));
    EXPECT_EQ(write(fd, " and more", 9), 9);
    sys_append_unlock(fd);
    run.join();
    close(fd);
    EXPECT_EQ(rc, 1);
    // 10 original bytes plus the 9 appended give 19, showing that the check ran after the writer
    // let go.
    EXPECT_EQ(seen, 19);
}

// ---- sys_volume_space -----------------------------------------------------------------

TEST(VolumeSpace, FreeSpaceDependsOnWhoMayUseTheReserve) {
    TempDir dir;
    struct statvfs vs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &vs), 0);
    const uint64_t total = vs.f_frsize * vs.f_blocks;
    // Other processes write meanwhile: allow some drift between the two readings.
    const uint64_t drift = 256ull << 20;
    const struct {
        int as_root;
        uint64_t blocks;
    } cases[] = {{1, vs.f_bfree}, {0, vs.f_bavail}};
    for (const auto &c : cases) {
        // Starting from 1 rather than 0 shows that both outputs were actually written.
        uint64_t free_bytes = 1, used_bytes = 1;
        ASSERT_EQ(sys_volume_space_ex(dir.path().c_str(), &free_bytes, &used_bytes, c.as_root), 0);
        uint64_t want = vs.f_frsize * c.blocks;
        EXPECT_LE(std::max(free_bytes, want) - std::min(free_bytes, want), drift) << c.as_root;
        // Free and used always add up to the total, whichever figure is used for free.
        EXPECT_EQ(free_bytes + used_bytes, total);
    }
    uint64_t free_bytes = 0, used_bytes = 0;
    ASSERT_EQ(sys_volume_space(dir.path().c_str(), &free_bytes, &used_bytes), 0);
    // The plain form chooses between f_bfree and f_bavail by the effective user id.
    uint64_t want = vs.f_frsize * (geteuid() == 0 ? vs.f_bfree : vs.f_bavail);
    EXPECT_LE(std::max(free_bytes, want) - std::min(free_bytes, want), drift);
}

TEST(VolumeSpace, MissingPathCountsAsFull) {
    TempDir dir;
    std::string path = dir.sub("missing");
    Logged r = run_logged([&] {
        // Nonzero starting values, 1 GiB and 5, show that a failure resets both outputs to 0, so
        // the volume looks full.
        uint64_t free_bytes = 1073741824, used_bytes = 5;
        int rc = sys_volume_space(path.c_str(), &free_bytes, &used_bytes);
        printf("%d %lu %lu", rc, static_cast<unsigned long>(free_bytes),
               static_cast<unsigned long>(used_bytes));
    });
    EXPECT_EQ(r.out, "-1 0 0");
    EXPECT_EQ(r.lines, "ERROR  Cannot stat " + path + " volume: No such file or directory\n");
}

} // namespace
