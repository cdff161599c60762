// End-to-end tests of how a regular output is replaced: the new table is
// written as a new file beside the old one and renamed over its name only
// when the run has succeeded. A killed, interrupted or failed run leaves
// the name as it was (the old bytes, or no file) and no temporary file;
// the new file keeps the old one's mode, owner and group; the files that
// cannot be replaced (a second name, a mount point, extended attributes, a
// directory that takes no new file, another user's file in a sticky
// directory) are written in place as before.
//
// tmpfile_fails, an LD_PRELOAD library, makes O_TMPFILE fail, so that the
// same cases run again with a named temporary file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef TARNIVEL_BIN
#error "TARNIVEL_BIN must name the built program"
#endif
#ifndef TARNIVEL_TMPFILE_FAILS
#error "TARNIVEL_TMPFILE_FAILS must name the LD_PRELOAD library that fails O_TMPFILE"
#endif
#ifndef TARNIVEL_CLOSE_FAILS
#error "TARNIVEL_CLOSE_FAILS must name the LD_PRELOAD library that fails or signals at close"
#endif

#include "reference.hpp"
#include "test_support.hpp"

#if defined(__SANITIZE_THREAD__)
#define REPLACE_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REPLACE_UNDER_TSAN 1
#endif
#endif
#ifndef REPLACE_UNDER_TSAN
#define REPLACE_UNDER_TSAN 0
#endif

namespace {

using namespace test_support;
namespace fs = std::filesystem;

std::string table(std::size_t rows, std::size_t from = 0)
{
    static const char* const alleles[] = {"A", "C", "G", "T", "AT", "GTT"};
    std::string text;
    for (std::size_t i = from; i < from + rows; ++i)
        text += std::to_string(i % 22 + 1) + (i % 3 == 0 ? " rs" : "\trs") + std::to_string(i) + "\t0\t" +
                std::to_string(1000 + i * 7) + "\t" + alleles[i % 6] + "\t" + alleles[(i / 6 + 1 + i) % 6] + "\n";
    return text;
}

const std::string old_table = "precious\n";

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string all;
    for (const std::string& n : names)
        all += (all.empty() ? "" : " ") + n;
    return all;
}

ino_t inode_of(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The bytes the child has written to a file in `dir` other than its input:
// the offset of such a descriptor, as /proc/PID/fdinfo tells. Descriptors
// come and go while it looks, so one that is gone is passed over.
long long written_into(pid_t pid, const std::string& dir)
{
    long long most = 0;
    std::string proc = "/proc/" + std::to_string(pid);
    DIR* fds = ::opendir((proc + "/fd").c_str());
    if (fds == nullptr)
        return 0;
    while (dirent* e = ::readdir(fds)) {
        std::string name = e->d_name;
        char target[4096];
        ssize_t n = ::readlink((proc + "/fd/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string path(target, static_cast<std::size_t>(n));
        if (path.rfind(dir + "/", 0) != 0 || path == dir + "/in")
            continue;
        int info = ::open((proc + "/fdinfo/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (info < 0)
            continue;
        char text[512] = {};
        ssize_t got = ::read(info, text, sizeof text - 1);
        ::close(info);
        const char* pos = got > 0 ? std::strstr(text, "pos:") : nullptr;
        if (pos != nullptr)
            most = std::max(most, std::atoll(pos + 4));
    }
    ::closedir(fds);
    return most;
}

// Waits until the child has written into its output; false after `wait`.
bool wait_for_output(pid_t pid, const std::string& dir, std::chrono::seconds wait)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (written_into(pid, dir) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 2);
    }
    return true;
}

// Whether the child has ended (and waits to be reaped) within `wait`.
bool ended_within(pid_t pid, std::chrono::seconds wait)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        char text[512] = {};
        int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0)
            ::close(fd);
        std::string stat(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        std::size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' || stat[end + 2] == 'X')
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 2);
    }
}

// A run reading the FIFO `in`, fed part of a table and held open: the
// child has written some rows into its new file when this returns true.
struct held_run {
    child_process child;
    int writer = -1;
};

bool start_held(held_run& h, const temp_dir& dir, const std::vector<std::string>& args, const run_options& opt,
                std::string& why)
{
    std::string fifo = dir / "in";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        why = "mkfifo failed";
        return false;
    }
    h.child = spawn(args, opt);
    if (h.child.pid < 0) {
        why = "spawn failed";
        return false;
    }
    h.writer = open_fifo_writer(fifo, h.child, std::chrono::seconds(20), why);
    if (h.writer < 0)
        return false;
    std::string first = table(4000);
    if (::write(h.writer, first.data(), first.size()) != static_cast<ssize_t>(first.size())) {
        why = "the first rows could not be written into the FIFO";
        return false;
    }
    if (!wait_for_output(h.child.pid, dir.path, std::chrono::seconds(20))) {
        why = "the program wrote nothing";
        ::kill(h.child.pid, SIGKILL);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Killed and interrupted runs

struct kill_case {
    int sig;
    const char* name;
};

const kill_case kills[] = {{SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},
                           {SIGHUP, "SIGHUP"},   {SIGUSR1, "SIGUSR1"}, {SIGALRM, "SIGALRM"}};

void check_kills(bool named_temporary)
{
    for (const kill_case& k : kills) {
        for (const char* threads : {"1", "4"}) {
            for (const char* out : {"out", "out.gz", "out.zst"}) {
                for (bool existed : {true, false}) {
                    SCOPED_TRACE(std::string(k.name) + " into " + (existed ? "an existing " : "a new ") + out + " on " +
                                 threads + " thread(s)");
                    temp_dir dir;
                    if (existed)
                        write_file(dir / out, old_table);
                    run_options opt{.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + threads}};
                    if (named_temporary)
                        opt.preload = TARNIVEL_TMPFILE_FAILS;
                    held_run h;
                    std::string why;
                    if (!start_held(h, dir, {program, "in", out}, opt, why)) {
                        ADD_FAILURE() << why;
                        continue;
                    }
                    ::kill(h.child.pid, k.sig);
                    // ThreadSanitizer holds a signal back until a blocking
                    // read returns: the end of the input lets it land.
                    if (!ended_within(h.child.pid, std::chrono::seconds(2)))
                        close_fd(h.writer);
                    run_result r = finish(h.child);
                    close_fd(h.writer);
                    EXPECT_EQ(r.ended, "signal " + std::to_string(k.sig)) << r.err;
                    if (existed) {
                        EXPECT_EQ(read_file(dir / out).value_or("<none>"), old_table) << "the old table was lost";
                    } else {
                        EXPECT_FALSE(fs::exists(dir / out)) << "a killed run left an output";
                    }
                    std::vector<std::string> names = names_in(dir.path);
                    std::vector<std::string> want = existed ? std::vector<std::string>{"in", out}
                                                            : std::vector<std::string>{"in"};
                    std::sort(want.begin(), want.end());
                    // kill -9 leaves a temporary name where there is one.
                    if (named_temporary && k.sig == SIGKILL) {
                        std::string prefix = std::string(".") + out + ".";
                        names.erase(std::remove_if(names.begin(), names.end(),
                                                   [&](const std::string& n) {
                                                       return n.rfind(prefix, 0) == 0 &&
                                                              n.size() == prefix.size() + 6;
                                                   }),
                                    names.end());
                    }
                    EXPECT_EQ(joined(names), joined(want)) << "a temporary file was left";
                }
            }
        }
    }
}

TEST(e2e_replace_killed, name_left_as_it_was)
{
    check_kills(false);
}

TEST(e2e_replace_killed, name_left_as_it_was_with_a_named_temporary_file)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    check_kills(true);
}

// A signal ignored when the run starts (nohup) stays ignored: the run goes
// on and puts the whole table in place.
TEST(e2e_replace_killed, ignored_signal_stays_ignored)
{
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        temp_dir dir;
        write_file(dir / "out", old_table);
        std::string trap = "trap '' " + std::to_string(sig) + " && exec \"$1\" in out";
        held_run h;
        std::string why;
        if (!start_held(h, dir, {"/bin/sh", "-c", trap, "sh", shell_program()}, {.cwd = dir.path}, why)) {
            ADD_FAILURE() << why;
            continue;
        }
        ::kill(h.child.pid, sig);
        std::string rest = table(3000, 4000);
        ASSERT_EQ(::write(h.writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        close_fd(h.writer);
        run_result r = finish(h.child);
        EXPECT_EQ(r.ended, "exit 0") << r.err;
        EXPECT_TRUE(same_bytes(file_text(dir / "out"), reference_transform(table(7000))));
        EXPECT_EQ(joined(names_in(dir.path)), "in out");
    }
}

// A signal that comes once the new table is linked and closed, before the
// rename (sent by the close-failing library as the new file is closed),
// ends the run by that signal with the name as it was and nothing left.
TEST(e2e_replace_killed, signal_while_the_table_is_put_in_place)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    for (bool named_temporary : {false, true}) {
        for (bool existed : {true, false}) {
            for (int sig : {SIGTERM, SIGINT}) {
                SCOPED_TRACE(std::string(existed ? "old output" : "new output") + ", signal " + std::to_string(sig) +
                             (named_temporary ? ", named temporary file" : ""));
                temp_dir dir;
                write_file(dir / "in", table(3000));
                if (existed)
                    write_file(dir / "close-fails.out", old_table);
                std::string preload = TARNIVEL_CLOSE_FAILS;
                if (named_temporary)
                    preload += std::string(":") + TARNIVEL_TMPFILE_FAILS;
                run_result r = run_tarnivel({"in", "close-fails.out"},
                                            {.cwd = dir.path,
                                             .preload = preload,
                                             .env = {"CLOSE_FAILS_SIGNAL=" + std::to_string(sig)}});
                EXPECT_EQ(r.ended, "signal " + std::to_string(sig)) << r.err;
                EXPECT_EQ(read_file(dir / "close-fails.out").value_or("<none>"), existed ? old_table : "<none>");
                EXPECT_EQ(joined(names_in(dir.path)), existed ? "close-fails.out in" : "in")
                    << "a temporary file was left";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Runs that succeed, and the shapes of what they replace

struct shape_case {
    const char* name;
    std::string setup;      // shell commands run in the directory first
    std::string run;        // "$1" is the program; in the directory
    bool in_place;          // the output keeps its inode
    std::string checks;     // shell commands that must print nothing
    std::string output = "out";  // where the table ends up
};

// 1234:5678 stands for another user and group, which only root can give.
const shape_case shapes[] = {
    {"a new output, with the umask", "", "umask 027 && \"$1\" in out", false,
     "[ \"$(stat -c %a out)\" = 640 ] || stat -c %a out"},
    {"an old output's mode, owner and group", "printf 'precious\\n' > out && chmod 0604 out && chown 1234:5678 out",
     "\"$1\" in out", false, "[ \"$(stat -c '%a %u %g' out)\" = '604 1234 5678' ] || stat -c '%a %u %g' out"},
    {"an old output's set-group-ID bit", "printf 'precious\\n' > out && chown 1234:5678 out && chmod 2640 out",
     "\"$1\" in out", false, "[ \"$(stat -c '%a %u %g' out)\" = '2640 1234 5678' ] || stat -c '%a %u %g' out"},
    {"a symlink stays a link", "mkdir d && printf 'precious\\n' > d/target && ln -s d/target out", "\"$1\" in out", false,
     "[ -L out ] || echo out is no longer a link; [ \"$(readlink out)\" = d/target ] || readlink out; "
     "[ \"$(ls -A d)\" = target ] || ls -A d",
     "d/target"},
    {"a second name", "printf 'precious\\n' > out && ln out twin", "\"$1\" in out", true,
     "cmp -s out twin || echo the second name differs"},
    {"another user's file in a sticky directory",
     "mkdir -m 1777 s && printf 'precious\\n' > s/out && chown 1234 s/out", "\"$1\" in s/out", true, "", "s/out"},
    {"a file in a directory that takes no new file",
     "mkdir -m 0755 d && printf 'precious\\n' > d/out && chown 1234 d/out && chmod 0755 . && chmod 0644 in",
     "setpriv --reuid=1234 --regid=1234 --clear-groups \"$1\" in d/out", true, "", "d/out"},
    {"an append-only directory", "mkdir a && printf 'precious\\n' > a/out && chattr +a a", "\"$1\" in a/out", true,
     "chattr -a a; [ \"$(ls -A a)\" = out ] || ls -A a", "a/out"},
    {"a new output in an append-only directory", "mkdir a && chattr +a a", "\"$1\" in a/out", true,
     "chattr -a a; [ \"$(ls -A a)\" = out ] || ls -A a", "a/out"},
    {"a file flag kept", "printf 'precious\\n' > out && chattr +d out", "\"$1\" in out", false,
     "lsattr out | cut -d' ' -f1 | grep -q d || lsattr out"},
    {"a user's own set-user-ID file",
     "mkdir -m 0755 u && printf 'precious\\n' > u/out && chown -R 1234:1234 u && chmod 4755 u/out && chmod 0755 . && "
     "chmod 0644 in",
     "setpriv --reuid=1234 --regid=1234 --clear-groups \"$1\" in u/out", false,
     "[ \"$(stat -c %a u/out)\" = 4755 ] || stat -c %a u/out", "u/out"},
    {"a name given through .. and a symlinked directory",
     "mkdir -p a/b && ln -s a/b lb && printf 'precious\\n' > a/b/out", "\"$1\" in lb/../b/out", false,
     "[ \"$(ls -A a/b)\" = out ] || ls -A a/b", "a/b/out"},
};

TEST(e2e_replace_shapes, mode_owner_links_and_in_place)
{
    const std::string in = table(3000);
    const std::string keyed = reference_transform(in);
    // A copy of the library that another user (setpriv) can load, wherever
    // the build lies.
    temp_dir libs;
    const std::string tmpfile_fails = libs / "libtmpfile_fails.so";
    ASSERT_TRUE(fs::copy_file(TARNIVEL_TMPFILE_FAILS, tmpfile_fails));
    ASSERT_EQ(::chmod(libs.path.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmpfile_fails.c_str(), 0755), 0);
    // The cases run as another user need the program where that user can
    // read it: not so in a build below a directory of mode 0700.
    const bool other_user_reaches = run({"setpriv", "--reuid=1234", "--regid=1234", "--clear-groups", "test", "-r",
                                         program})
                                        .ended == "exit 0";
    if (!other_user_reaches)
        std::cerr << "note: the cases run as another user are left out: it cannot read " << program << "\n";
    for (const shape_case& c : shapes) {
        if (!other_user_reaches && c.run.find("setpriv") != std::string::npos)
            continue;
        for (bool named_temporary : {false, true}) {
            if (named_temporary && preload_unusable() != nullptr)
                continue;
            SCOPED_TRACE(std::string(c.name) + (named_temporary ? ", named temporary file" : ""));
            temp_dir dir;
            write_file(dir / "in", in);
            run_result setup = run({"/bin/sh", "-c", c.setup}, {.cwd = dir.path});
            ASSERT_EQ(setup.ended, "exit 0") << setup.err;
            ino_t before = inode_of(dir / c.output);
            std::vector<std::string> names = names_in(dir.path);
            run_options opt{.cwd = dir.path, .env = {"TARNIVEL_THREADS=2"}};
            if (named_temporary)
                opt.preload = tmpfile_fails;
            run_result r = run({"/bin/sh", "-c", c.run, "sh", shell_program()}, opt);
            EXPECT_EQ(r.ended, "exit 0") << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_bytes(read_file(dir / c.output).value_or(""), keyed));
            if (before != 0) {
                EXPECT_EQ(inode_of(dir / c.output) == before, c.in_place)
                    << (c.in_place ? "replaced, not written in place" : "written in place, not replaced");
            }
            if (before == 0 && std::string(c.output) == "out")
                names.push_back("out");
            std::sort(names.begin(), names.end());
            EXPECT_EQ(joined(names_in(dir.path)), joined(names)) << "a temporary file was left";
            run_result checked = run({"/bin/sh", "-c", c.checks}, {.cwd = dir.path});
            EXPECT_EQ(checked.out + checked.err, "");
        }
    }
}

// A file with an extended attribute (an ACL is one too) is written in
// place, so that it keeps what a new file would not have.
TEST(e2e_replace_shapes, extended_attributes_written_in_place)
{
    temp_dir dir;
    write_file(dir / "in", table(100));
    write_file(dir / "out", old_table);
    if (::setxattr((dir / "out").c_str(), "user.origin", "lab", 3, 0) != 0)
        GTEST_SKIP() << "this file system takes no user attributes: " << std::strerror(errno);
    ino_t before = inode_of(dir / "out");
    run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path});
    EXPECT_EQ(r.ended, "exit 0") << r.err;
    EXPECT_TRUE(same_bytes(file_text(dir / "out"), reference_transform(table(100))));
    EXPECT_EQ(inode_of(dir / "out"), before);
    char value[8] = {};
    EXPECT_EQ(::getxattr((dir / "out").c_str(), "user.origin", value, sizeof value), 3);
}

// A directory's default ACL is not given to the new file that replaces a
// file without one: the table keeps who may read it.
TEST(e2e_replace_shapes, default_acl_of_the_directory_not_taken)
{
    temp_dir dir;
    write_file(dir / "in", table(100));
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    write_file(dir / "d/out", old_table);
    ASSERT_EQ(::chmod((dir / "d/out").c_str(), 0640), 0);
    // user::rwx, user:1234:rw-, group::r-x, mask::rwx, other::---
    const unsigned char acl[] = {2, 0, 0, 0,                          //
                                 1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,  //
                                 2, 0, 6, 0, 0xd2, 0x04, 0, 0,        //
                                 4, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,  //
                                 0x10, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,
                                 0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    if (::setxattr((dir / "d").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "this file system takes no ACLs: " << std::strerror(errno);
    ino_t before = inode_of(dir / "d/out");
    run_result r = run_tarnivel({"in", "d/out"}, {.cwd = dir.path});
    EXPECT_EQ(r.ended, "exit 0") << r.err;
    EXPECT_TRUE(same_bytes(file_text(dir / "d/out"), reference_transform(table(100))));
    EXPECT_NE(inode_of(dir / "d/out"), before);
    char value[64];
    EXPECT_EQ(::getxattr((dir / "d/out").c_str(), "system.posix_acl_access", value, sizeof value), -1)
        << "the new file took the directory's default ACL";
    struct stat st;
    ASSERT_EQ(::stat((dir / "d/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Cases that need a private mount namespace: a bind-mounted file (as
// docker -v file:file makes) is written in place, and a full disk leaves
// the old table.
TEST(e2e_replace_shapes, mounts)
{
    if (!wrapper.empty())
        GTEST_SKIP() << "the test wrapper writes files of its own into the small file system";
    if (run({"unshare", "-m", "true"}).ended != "exit 0")
        GTEST_SKIP() << "no private mount namespace can be made here";
    const std::string in = table(3000);
    const std::string keyed = reference_transform(in);
    // Rows that fill a 1 MiB file system twice over.
    const std::string big = table(80000);
    struct mount_case {
        const char* name;
        std::string script;  // in the namespace; "$1" is the program
        const char* ended;
        std::string err;
        std::vector<std::pair<std::string, std::string>> after;  // name and bytes, outside the namespace
    };
    const mount_case cases[] = {
        {"a bind-mounted file",
         "printf 'precious\\n' > out && printf 'mounted\\n' > src && mount --bind src out && exec \"$1\" in out",
         "exit 0", "", {{"out", old_table}, {"src", keyed}}},
        {"a full disk with an old output",
         "mkdir d && mount -t tmpfs -o size=1m t d && printf 'precious\\n' > d/out && \"$1\" big d/out; s=$?; "
         "cp d/out kept && ls -A d > names; exit $s",
         "exit 1", "Tarnivel: cannot write output 'd/out': No space left on device\n",
         {{"kept", old_table}, {"names", "out\n"}}},
        {"a full disk with a new output",
         "mkdir d && mount -t tmpfs -o size=1m t d && \"$1\" big d/out; s=$?; ls -A d > names; exit $s", "exit 1",
         "Tarnivel: cannot write output 'd/out': No space left on device\n", {{"names", ""}}},
    };
    for (const mount_case& c : cases) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + " on " + threads + " thread(s)");
            temp_dir dir;
            write_file(dir / "in", in);
            write_file(dir / "big", big);
            run_result r = run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", c.script, "sh",
                                shell_program()},
                               {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + threads}});
            EXPECT_EQ(r.ended, c.ended) << r.err;
            EXPECT_EQ(r.err, c.err);
            for (const auto& [name, bytes] : c.after)
                EXPECT_TRUE(same_bytes(read_file(dir / name).value_or("<none>"), bytes)) << name;
        }
    }
}

// Without /proc (a chroot, a sandbox) the new file goes in the directory of
// the path as given, and a failed run still leaves the old table.
TEST(e2e_replace_shapes, without_proc)
{
    if (under_address_sanitizer || REPLACE_UNDER_TSAN || !wrapper.empty())
        GTEST_SKIP() << "the sanitizers and valgrind need /proc for themselves";
    if (run({"unshare", "-m", "true"}).ended != "exit 0")
        GTEST_SKIP() << "no private mount namespace can be made here";
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string(threads) + " thread(s)");
        temp_dir dir;
        write_file(dir / "big", table(80000));
        write_file(dir / "out", old_table);
        run_result r = run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                            "gzip -c big | head -c 300000 > cut.gz && mount -t tmpfs none /proc && \"$1\" cut.gz out; "
                            "s=$?; ls -A > names; exit $s",
                            "sh", shell_program()},
                           {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + threads}});
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot read input 'cut.gz': truncated gzip data; the output was left as it was\n");
        EXPECT_EQ(file_text(dir / "out"), old_table);
        EXPECT_EQ(file_text(dir / "names"), "big\ncut.gz\nnames\nout\n");
    }
}

// ---------------------------------------------------------------------------
// Failures at the end, and runs that race

// Another file put under the name during the run is not replaced: that
// file stays, and the run fails and leaves no temporary file. Put there by
// a rename, by removing the old file and writing a new one (which may well
// get the old inode number), or under a name that had no file.
TEST(e2e_replace_failures, file_put_in_place_during_the_run_is_kept)
{
    const struct {
        const char* name;
        bool existed;
        const char* script;
    } ways[] = {
        {"renamed over the old table", true, "mv other out"},
        {"the old table removed and written again", true, "rm out && cat other > out && rm other"},
        {"a new name taken", false, "mv other out"},
    };
    for (const auto& w : ways) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(w.name) + " on " + threads + " thread(s)");
            temp_dir dir;
            if (w.existed)
                write_file(dir / "out", old_table);
            write_file(dir / "other", "saved by the user meanwhile\n");
            held_run h;
            std::string why;
            if (!start_held(h, dir, {program, "in", "out"},
                            {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + threads}}, why)) {
                ADD_FAILURE() << why;
                continue;
            }
            ASSERT_EQ(run({"/bin/sh", "-c", w.script}, {.cwd = dir.path}).ended, "exit 0");
            close_fd(h.writer);
            run_result r = finish(h.child);
            EXPECT_EQ(r.ended, "exit 1");
            EXPECT_EQ(r.err, "Tarnivel: cannot replace output 'out': another file took its place during the run; "
                             "that file was left as it is\n");
            EXPECT_EQ(read_file(dir / "out").value_or("<none>"), "saved by the user meanwhile\n");
            EXPECT_EQ(joined(names_in(dir.path)), "in out");
        }
    }
}

// With no descriptor left for the new file or its directory, the run
// fails before any row, rather than write the old table in place.
TEST(e2e_replace_failures, no_descriptor_for_the_new_file)
{
    if (!wrapper.empty())
        GTEST_SKIP() << "the test wrapper needs descriptors of its own";
    for (const char* limit : {"5", "6"}) {
        SCOPED_TRACE(std::string("ulimit -n ") + limit);
        temp_dir dir;
        write_file(dir / "in", table(100));
        write_file(dir / "out", old_table);
        run_result r = run_shell(std::string("ulimit -n ") + limit + " && exec \"$1\" in out", {.cwd = dir.path});
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot open output 'out': Too many open files\n");
        EXPECT_EQ(file_text(dir / "out"), old_table);
        EXPECT_EQ(joined(names_in(dir.path)), "in out");
    }
}

// The truncated download of a BGZF table, on every thread count: the old
// table stays, and no new output is made.
TEST(e2e_replace_failures, truncated_download_keeps_the_old_table)
{
    const std::string in = table(100);
    temp_dir fixtures;
    write_file(fixtures / "t.bim", in);
    ASSERT_EQ(run({"/bin/sh", "-c", "bgzip -c t.bim | head -c 300 > cut.gz"}, {.cwd = fixtures.path}).ended,
              "exit 0");
    const std::string cut = file_text(fixtures / "cut.gz");
    for (const char* threads : {"1", "2", "4", "64"}) {
        for (bool piped : {false, true}) {
            for (bool existed : {true, false}) {
                SCOPED_TRACE(std::string(threads) + " thread(s)" + (piped ? " through a pipe" : "") +
                             (existed ? ", old output" : ", new output"));
                temp_dir dir;
                write_file(dir / "cut.gz", cut);
                if (existed)
                    write_file(dir / "out.bim", old_table);
                std::string script =
                    piped ? "cat cut.gz | \"$1\" /dev/stdin out.bim" : "exec \"$1\" cut.gz out.bim";
                run_result r = run_shell(script, {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + threads}});
                EXPECT_EQ(r.ended, "exit 1");
                EXPECT_NE(r.err.find("truncated gzip data"), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("emptied"), std::string::npos) << r.err;
                if (existed) {
                    EXPECT_EQ(file_text(dir / "out.bim"), old_table);
                }
                EXPECT_EQ(joined(names_in(dir.path)), existed ? "cut.gz out.bim" : "cut.gz");
            }
        }
    }
}

// Two runs into one name at once: the name ends up holding one whole
// table. A run whose old file was replaced by the other's says so.
TEST(e2e_replace_failures, racing_runs_leave_a_whole_table)
{
    const std::string a = table(20000);
    const std::string b = table(20000, 50000);
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "old output" : "new output");
        for (int round = 0; round < 5; ++round) {
            temp_dir dir;
            write_file(dir / "a", a);
            write_file(dir / "b", b);
            if (existed)
                write_file(dir / "out", old_table);
            run_result r = run_shell("\"$1\" a out 2> err_a & \"$1\" b out 2> err_b; s=$?; wait $!; t=$?; "
                                     "echo $s $t",
                                     {.cwd = dir.path});
            std::string got = read_file(dir / "out").value_or("");
            EXPECT_TRUE(got == reference_transform(a) || got == reference_transform(b)) << "not one whole table";
            for (const char* err : {"err_a", "err_b"}) {
                std::string said = file_text(dir / err);
                EXPECT_TRUE(said.empty() || said == "Tarnivel: cannot replace output 'out': another file took its "
                                                    "place during the run; that file was left as it is\n")
                    << said;
            }
            EXPECT_EQ(joined(names_in(dir.path)), "a b err_a err_b out");
        }
    }
}

}  // namespace
