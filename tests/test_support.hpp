// Helpers the test programs share: a scratch directory, fixture files, the
// bytes a descriptor holds, a byte comparison that stays legible for large
// outputs and, for tests that define TARNIVEL_BIN, a runner for the program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

// ---------------------------------------------------------------------------
// Files

// A fresh directory for one test, removed with everything in it afterwards.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnivel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
        path = pattern;
    }
    ~temp_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

// False when the bytes could not all be written and closed.
inline bool try_write_file(const std::string& path, std::string_view bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    return !f.fail();
}

// For fixtures a test cannot do without.
inline void write_file(const std::string& path, std::string_view bytes)
{
    if (!try_write_file(path, bytes))
        throw std::runtime_error("cannot write fixture " + path);
}

// nullopt when the file does not exist.
inline std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// For comparisons: a missing file reads as a note no output can equal.
inline std::string file_text(const std::string& path)
{
    std::optional<std::string> bytes = read_file(path);
    return bytes ? *bytes : "<" + path + " does not exist>";
}

// Everything the descriptor holds, from the start, whatever its offset.
inline std::string read_fd(int fd)
{
    std::string bytes;
    char chunk[1 << 16];
    for (off_t at = 0;;) {
        ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
        if (got <= 0)
            return bytes;
        bytes.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
}

// An in-memory file holding `bytes`, read from the start; -1 on failure.
inline int memfd_holding(std::string_view bytes, const char* name = "tarnivel-test")
{
    int fd = ::memfd_create(name, 0);
    if (fd < 0)
        return -1;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t put = ::write(fd, p, left);
        if (put <= 0) {
            ::close(fd);
            return -1;
        }
        p += put;
        left -= static_cast<std::size_t>(put);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------------------
// Comparing bytes

inline std::size_t first_difference(std::string_view a, std::string_view b)
{
    return static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin())
            .first -
        a.begin());
}

// A readable excerpt of bytes for failure messages.
inline std::string excerpt(std::string_view s, std::size_t from, std::size_t n = 48)
{
    std::string e;
    for (std::size_t i = from; i < s.size() && i < from + n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            e += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            e += esc;
        }
    }
    return e;
}

// Exact comparison that stays legible for outputs of megabytes.
inline testing::AssertionResult same_bytes(std::string_view got, std::string_view want)
{
    if (got == want)
        return testing::AssertionSuccess();
    std::size_t at = first_difference(got, want);
    std::size_t from = at > 16 ? at - 16 : 0;
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << at << "\n  got:  \""
                                       << excerpt(got, from) << "\"\n  want: \"" << excerpt(want, from) << "\"";
}

// ---------------------------------------------------------------------------
// Running the program (for tests built with TARNIVEL_BIN)

#ifdef TARNIVEL_BIN

inline const std::string program = TARNIVEL_BIN;

// TARNIVEL_TEST_WRAPPER, e.g. "valgrind -q --error-exitcode=99", runs every
// run of the program under that command: a clean memcheck run prints
// nothing, so the same expectations hold, and an error shows as the wrong
// exit status.
inline std::vector<std::string> wrapper_words()
{
    std::vector<std::string> words;
    const char* wrapper = std::getenv("TARNIVEL_TEST_WRAPPER");
    std::istringstream split(wrapper ? wrapper : "");
    for (std::string word; split >> word;)
        words.push_back(word);
    return words;
}

inline const std::vector<std::string> wrapper = wrapper_words();

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#else
inline constexpr bool under_address_sanitizer = false;
#endif

// Why an LD_PRELOAD library cannot be preloaded into the program here, or
// nullptr.
inline const char* preload_unusable()
{
    if (under_address_sanitizer)
        return "AddressSanitizer aborts when a preloaded library comes before its runtime";
    if (!wrapper.empty())
        return "the test wrapper would run under the preloaded library too";
    return nullptr;
}

inline constexpr auto run_deadline = std::chrono::seconds(60);

struct run_options {
    std::string cwd = {};                     // empty: the test's own
    int umask_value = -1;                     // -1: inherited
    rlim_t address_space = 0;                 // RLIMIT_AS in bytes; 0: no limit
    bool stdin_pipe = false;                  // otherwise stdin is /dev/null
    bool stdout_unread = false;               // stdout is a pipe whose read end is already closed
    rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE; SIGXFSZ is then ignored
    std::string preload = {};                 // LD_PRELOAD for the child; empty: inherited
    std::vector<std::string> env = {};        // NAME=VALUE entries set in the child, replacing inherited ones
};

struct child_process {
    pid_t pid = -1;
    int stdin_fd = -1;   // write end, when stdin_pipe
    int stdout_fd = -1;  // read ends
    int stderr_fd = -1;
};

struct run_result {
    std::string out;
    std::string err;
    std::string ended;  // "exit N", "signal N" or "timed out": compared as text so failures read well
};

inline void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Starts args[0] (found on PATH), under the test wrapper when it is the
// program. stdout and stderr are pipes, so a file size limit of 0 cannot fail
// the messages themselves.
inline child_process spawn(const std::vector<std::string>& args, const run_options& opt = {})
{
    // Writes into a child that has already gone must come back as EPIPE, not
    // kill the test; the child gets the default action back before exec.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<char*> argv;
    bool wrapped = !wrapper.empty() && !args.empty() && args[0] == program;
    if (wrapped)
        for (const std::string& w : wrapper)
            argv.push_back(const_cast<char*>(w.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> settings = opt.env;
    if (!opt.preload.empty())
        settings.push_back("LD_PRELOAD=" + opt.preload);
    // An inherited variable that a setting names is dropped, so the setting
    // is the only value the child sees.
    auto set_here = [&settings](const char* entry) {
        for (const std::string& s : settings) {
            std::size_t name = s.find('=');
            if (name != std::string::npos && std::strncmp(entry, s.c_str(), name + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        if (!set_here(*e))
            envp.push_back(*e);
    for (std::string& s : settings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    child_process c;
    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    int stdin_source;
    if (opt.stdin_pipe) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0)
            return c;
        stdin_source = in_pipe[0];
    } else {
        stdin_source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        return c;
    if (opt.stdout_unread)
        close_fd(out_pipe[0]);

    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec. An ignored SIGXFSZ
        // stays ignored across exec, so a write past the limit fails with
        // EFBIG instead of killing the program.
        if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0)
            ::_exit(126);
        if (opt.umask_value >= 0)
            ::umask(static_cast<mode_t>(opt.umask_value));
        if (opt.address_space != 0) {
            struct rlimit limit = {opt.address_space, opt.address_space};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(126);
        }
        if (opt.file_size_limit != RLIM_INFINITY) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {opt.file_size_limit, opt.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        ::signal(SIGPIPE, SIG_DFL);
        if (::dup2(stdin_source, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0)
            ::_exit(126);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(stdin_source);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    c.pid = pid;
    c.stdout_fd = out_pipe[0];
    c.stderr_fd = err_pipe[0];
    if (opt.stdin_pipe) {
        c.stdin_fd = in_pipe[1];
        ::fcntl(c.stdin_fd, F_SETFL, ::fcntl(c.stdin_fd, F_GETFL) | O_NONBLOCK);
    }
    if (pid < 0) {
        close_fd(c.stdin_fd);
        close_fd(c.stdout_fd);
        close_fd(c.stderr_fd);
    }
    return c;
}

inline std::string describe_wait_status(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Feeds stdin_data (if the child has a stdin pipe), drains stdout and stderr
// together so neither pipe can fill up and stall the child, and reaps it.
inline run_result finish(child_process& c, std::string_view stdin_data = {})
{
    run_result r;
    if (c.pid < 0) {
        r.ended = "could not start";
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + run_deadline;
    std::size_t fed = 0;
    if (c.stdin_fd >= 0 && stdin_data.empty())
        close_fd(c.stdin_fd);
    bool timed_out = false;
    std::vector<char> chunk(64 * 1024);
    while (c.stdout_fd >= 0 || c.stderr_fd >= 0 || c.stdin_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            ::kill(c.pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        int* owner[3];
        for (int* fd : {&c.stdout_fd, &c.stderr_fd}) {
            if (*fd >= 0) {
                fds[n] = {*fd, POLLIN, 0};
                owner[n++] = fd;
            }
        }
        if (c.stdin_fd >= 0) {
            fds[n] = {c.stdin_fd, POLLOUT, 0};
            owner[n++] = &c.stdin_fd;
        }
        int ready = ::poll(fds, n, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        for (nfds_t k = 0; k < n && ready > 0; ++k) {
            if (fds[k].revents == 0)
                continue;
            int* fd = owner[k];
            if (fd == &c.stdin_fd) {
                ssize_t put = ::write(*fd, stdin_data.data() + fed, stdin_data.size() - fed);
                if (put > 0)
                    fed += static_cast<std::size_t>(put);
                if ((put < 0 && errno != EAGAIN && errno != EINTR) || fed == stdin_data.size())
                    close_fd(*fd);
                continue;
            }
            ssize_t got = ::read(*fd, chunk.data(), chunk.size());
            if (got > 0)
                (fd == &c.stdout_fd ? r.out : r.err).append(chunk.data(), static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(*fd);
        }
    }
    close_fd(c.stdin_fd);
    close_fd(c.stdout_fd);
    close_fd(c.stderr_fd);
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    r.ended = timed_out ? "timed out" : describe_wait_status(status);
    return r;
}

inline run_result run(const std::vector<std::string>& args, const run_options& opt = {},
                      std::string_view stdin_data = {})
{
    child_process c = spawn(args, opt);
    return finish(c, stdin_data);
}

// The program as a shell script may start it: the program itself, or with
// a test wrapper a script that execs the wrapper on it, so that runs started
// through a shell are wrapped too. The shell's redirections reach the
// program unchanged through exec.
inline const std::string& shell_program()
{
    struct wrapped_script {
        std::string path;
        wrapped_script()
        {
            if (wrapper.empty())
                return;
            std::string pattern = (std::filesystem::temp_directory_path() / "tarnivel-wrapped-XXXXXX").string();
            int fd = ::mkstemp(pattern.data());
            if (fd < 0)
                throw std::runtime_error(std::string("mkstemp failed: ") + std::strerror(errno));
            std::string text = "#!/bin/sh\nexec";
            for (const std::string& w : wrapper)
                text += " '" + w + "'";
            text += " '" + program + "' \"$@\"\n";
            bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::fchmod(fd, 0755);
            ::close(fd);
            if (!ok)
                throw std::runtime_error("cannot write " + pattern);
            path = pattern;
        }
        ~wrapped_script()
        {
            if (!path.empty())
                ::unlink(path.c_str());
        }
    };
    static const wrapped_script script;
    return script.path.empty() ? program : script.path;
}

// A shell command line in which "$1" is the program (under the test
// wrapper, if any), for redirections.
inline run_result run_shell(const std::string& script, const run_options& opt = {})
{
    return run({"/bin/sh", "-c", script, "sh", shell_program()}, opt);
}

// Opens the FIFO for writing once the child has opened its reading end, and
// makes the descriptor blocking. A non-blocking open fails until then; a
// blocking one would hang for good if the child never did. On failure the
// child is killed and reaped, and `why` says what happened; -1.
inline int open_fifo_writer(const std::string& fifo, child_process& child, std::chrono::seconds wait,
                            std::string& why)
{
    int writer = -1;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline)
        ::poll(nullptr, 0, 2);
    if (writer < 0) {
        std::string error = std::strerror(errno);
        ::kill(child.pid, SIGKILL);
        run_result r = finish(child);
        why = "the program did not open the FIFO: " + error + "; " + r.ended + " " + r.err;
        return -1;
    }
    ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) & ~O_NONBLOCK);
    return writer;
}

// The program with its arguments.
inline run_result run_tarnivel(std::vector<std::string> args, const run_options& opt = {},
                               std::string_view stdin_data = {})
{
    args.insert(args.begin(), program);
    return run(args, opt, stdin_data);
}

// A file and what it holds before a run.
struct file_state {
    std::string name;
    std::string bytes;
};

// One shell line run on the program ("$1") in a fresh directory, which also
// holds in.bim: its exact status and standard error, the files it must
// leave and those it must not make.
struct shell_case {
    std::string fault;
    std::string script;                         // "$1" is the program
    std::vector<file_state> before;             // besides in.bim
    int status;
    std::string message;                        // all of standard error
    std::map<std::string, std::string> after;   // every file named here must hold exactly this
    std::vector<std::string> absent = {};       // files that must not exist
};

// Runs the case on one thread and on four, with `input` as in.bim, which
// must stay as it is; standard output of the shell must stay empty, as
// every case sends the table to a file.
inline void check_shell_case(const shell_case& c, const std::string& input)
{
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(c.fault + " on " + threads + " thread(s)");
        temp_dir dir;
        write_file(dir / "in.bim", input);
        for (const file_state& f : c.before)
            write_file(dir / f.name, f.bytes);
        run_result r = run_shell(c.script, {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + threads}});
        EXPECT_EQ(r.ended, "exit " + std::to_string(c.status));
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(same_bytes(file_text(dir / "in.bim"), input)) << "the input changed";
        for (const auto& [name, bytes] : c.after)
            EXPECT_TRUE(same_bytes(file_text(dir / name), bytes)) << name;
        for (const std::string& name : c.absent)
            EXPECT_FALSE(read_file(dir / name).has_value()) << name << " was created";
    }
}

// Rows of varied shape, tab- and space-separated, about 26 bytes each: a
// few thousand of them span several 64 KiB chunks of the threaded loop.
inline std::string varied_rows(std::size_t rows)
{
    static const char* const alleles[] = {"A", "C", "G", "T", "AT", "GTT"};
    std::string text;
    for (std::size_t i = 0; i < rows; ++i) {
        const char* sep = i % 3 == 0 ? " " : "\t";
        text += std::to_string(i % 22 + 1) + sep + "rs" + std::to_string(i) + sep + "0" + sep +
                std::to_string(1000 + i * 7) + sep + alleles[i % 6] + sep + alleles[(i / 6 + 1 + i) % 6] + "\n";
    }
    return text;
}

// What a shell command writes on its standard output, given `plain` as the
// file `plain` in its directory; the test stops if the command fails.
inline std::string made_by(const std::string& command, std::string_view plain)
{
    temp_dir dir;
    write_file(dir / "plain", plain);
    run_result r = run({"/bin/sh", "-c", command}, {.cwd = dir.path});
    if (r.ended != "exit 0")
        throw std::runtime_error("'" + command + "' ended with " + r.ended + ": " + r.err);
    return r.out;
}

// Reads from fd into got until it holds `size` bytes, the pipe ends or the
// deadline passes.
inline void read_until(int fd, std::string& got, std::size_t size, std::chrono::steady_clock::time_point deadline)
{
    char chunk[4096];
    while (got.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd p = {fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

// For runs that appended `keyed` to one file at once: the rows of `all`
// that are not the next row of one of the runs, so 0 when every run's rows
// are whole and in order, whatever the interleaving.
inline std::size_t rows_split_between_runs(const std::string& keyed, const std::string& all, std::size_t runs)
{
    std::vector<std::string_view> rows;
    for (std::size_t at = 0; at < keyed.size();) {
        std::size_t end = keyed.find('\n', at) + 1;
        rows.emplace_back(keyed.data() + at, end - at);
        at = end;
    }
    std::vector<std::size_t> next(runs, 0);
    std::size_t broken = 0;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        if (end == std::string::npos)
            return broken + 1;
        std::string_view row(all.data() + at, end + 1 - at);
        at = end + 1;
        bool placed = false;
        for (std::size_t& k : next) {
            if (k < rows.size() && rows[k] == row) {
                ++k;
                placed = true;
                break;
            }
        }
        broken += placed ? 0 : 1;
    }
    return broken;
}

#endif  // TARNIVEL_BIN

}  // namespace test_support
