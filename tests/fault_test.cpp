// Failures that come from outside the program: a disk that fills up (a file
// size limit), a write-back failure that only close reports, and an input
// file that shrinks while it is read. Each case checks the exact message, the
// exit status, and that nothing was lost: the input is unchanged and what
// reached the output is a prefix of what should have.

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
#include <sys/wait.h>
#include <unistd.h>

#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"
#include "reference.hpp"

#ifndef TARNIVEL_BIN
#error "TARNIVEL_BIN must name the built program"
#endif
#ifndef TARNIVEL_CLOSE_FAILS
#error "TARNIVEL_CLOSE_FAILS must name the close-failing LD_PRELOAD library"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define FAULT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULT_UNDER_ASAN 1
#endif
#endif
#ifndef FAULT_UNDER_ASAN
#define FAULT_UNDER_ASAN 0
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string program = TARNIVEL_BIN;

// TARNIVEL_TEST_WRAPPER (e.g. valgrind) runs the program under that command,
// as in the end-to-end tests.
std::vector<std::string> wrapper_words()
{
    std::vector<std::string> words;
    const char* wrapper = std::getenv("TARNIVEL_TEST_WRAPPER");
    std::istringstream split(wrapper ? wrapper : "");
    for (std::string word; split >> word;)
        words.push_back(word);
    return words;
}

const std::vector<std::string> wrapper = wrapper_words();

// ---------------------------------------------------------------------------
// Running the program

struct child_setup {
    std::string cwd;
    rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE; SIGXFSZ is then ignored
    std::string preload;                     // LD_PRELOAD for the child; empty: inherited
};

struct outcome {
    std::string out;
    std::string err;
    std::string ended;  // "exit N", "signal N", "timed out": text, so failures read well
};

outcome run_tarnivel(const std::vector<std::string>& args, const child_setup& setup)
{
    std::vector<std::string> words = wrapper;
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    std::string preload = "LD_PRELOAD=" + setup.preload;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        if (setup.preload.empty() || std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            envp.push_back(*e);
    if (!setup.preload.empty())
        envp.push_back(preload.data());
    envp.push_back(nullptr);

    // Pipes, not files: a file size limit of 0 would fail the message itself.
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec. An ignored SIGXFSZ
        // stays ignored across exec, so a write past the limit fails with
        // EFBIG instead of killing the program.
        if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0)
            ::_exit(126);
        if (setup.file_size_limit != RLIM_INFINITY) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {setup.file_size_limit, setup.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0)
            ::_exit(126);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    outcome r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sink[2] = {&r.out, &r.err};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timed_out = false;
    while (pid > 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            char chunk[4096];
            ssize_t got = ::read(fds[k].fd, chunk, sizeof chunk);
            if (got > 0) {
                sink[k]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    if (pid < 0) {
        r.ended = "could not start";
        return r;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out)
        r.ended = "timed out";
    else if (WIFEXITED(status))
        r.ended = "exit " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        r.ended = "signal " + std::to_string(WTERMSIG(status));
    return r;
}

// ---------------------------------------------------------------------------
// Files

struct temp_dir {
    std::string path;
    temp_dir()
    {
        std::string pattern = (fs::temp_directory_path() / "tarnivel-fault-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~temp_dir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

void write_file(const std::string& path, std::string_view bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write fixture " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return "<" + path + " does not exist>";
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string read_fd(int fd)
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

// Compares without printing megabytes.
testing::AssertionResult same_bytes(std::string_view got, std::string_view want)
{
    if (got == want)
        return testing::AssertionSuccess();
    std::size_t at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first -
                     got.begin();
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << at;
}

testing::AssertionResult prefix_of(std::string_view got, std::string_view whole)
{
    if (got.size() <= whole.size() && whole.substr(0, got.size()) == got)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the " << got.size() << " bytes written are not a prefix of the "
                                       << whole.size() << " expected: "
                                       << same_bytes(got, whole.substr(0, got.size())).message();
}

// Rows of varied chromosomes, positions and allele orders, about 27 bytes each.
std::string table(std::size_t rows)
{
    static const char* const alleles[] = {"A", "C", "G", "T", "AT", "GTT"};
    std::string text;
    for (std::size_t i = 0; i < rows; ++i) {
        text += std::to_string(i % 22 + 1) + " rs" + std::to_string(i) + " 0 " + std::to_string(1000 + i * 7) + " " +
                alleles[i % 6] + " " + alleles[(i / 6 + 1 + i) % 6] + "\n";
    }
    return text;
}

// ---------------------------------------------------------------------------
// A full disk: a write past RLIMIT_FSIZE fails with EFBIG, partway through a
// block if the block crosses the limit.

struct disk_case {
    const char* fault;
    bool from_output_size;  // the limit is `bytes` short of the whole output
    std::size_t bytes;
    bool succeeds;
};

const std::string disk_input = table(40000);
const std::string disk_output = reference_transform(disk_input);

const disk_case disk_cases[] = {
    {"failure_after_some_rows_not_reported", false, 100000, false},
    {"failure_at_first_byte_not_reported", false, 0, false},
    {"failure_at_last_byte_not_reported", true, 1, false},
    {"output_filling_the_limit_exactly_taken_as_failure", true, 0, true},
};

void PrintTo(const disk_case& c, std::ostream* os)
{
    *os << c.fault;
}

class disk_full : public testing::TestWithParam<disk_case> {};

TEST_P(disk_full, reported_and_written_rows_kept)
{
    const disk_case& c = GetParam();
    ASSERT_GT(disk_output.size(), 1000000u);
    std::size_t limit = c.from_output_size ? disk_output.size() - c.bytes : c.bytes;
    if (!wrapper.empty() && limit < 64 * 1024)
        GTEST_SKIP() << "the test wrapper writes small files of its own, which this limit fails";
    temp_dir dir;
    write_file(dir / "in", disk_input);
    outcome r = run_tarnivel({"in", "out"}, {.cwd = dir.path, .file_size_limit = limit, .preload = {}});
    EXPECT_EQ(r.out, "");
    if (c.succeeds) {
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(read_file(dir / "out"), disk_output));
    } else {
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot write output 'out': File too large\n");
        ASSERT_TRUE(fs::exists(dir / "out")) << "the rows written before the failure were removed";
        std::string kept = read_file(dir / "out");
        EXPECT_LE(kept.size(), limit);
        EXPECT_TRUE(prefix_of(kept, disk_output));
    }
    EXPECT_TRUE(same_bytes(read_file(dir / "in"), disk_input)) << "the input changed";
}

INSTANTIATE_TEST_SUITE_P(fault, disk_full, testing::ValuesIn(disk_cases),
                         [](const testing::TestParamInfo<disk_case>& info) { return std::string(info.param.fault); });

// ---------------------------------------------------------------------------
// A failure only close reports: the LD_PRELOAD library fails close(2) for
// any file whose name ends in "close-fails.out", after really closing it.

// Why the library cannot be preloaded here, or nullptr.
const char* preload_unusable()
{
    if (FAULT_UNDER_ASAN)
        return "AddressSanitizer aborts when a preloaded library comes before its runtime";
    if (!wrapper.empty())
        return "the test wrapper would run under the preloaded library too";
    return nullptr;
}

const std::string close_input = table(50);

TEST(close_failure, failure_only_close_reports_ignored)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    temp_dir dir;
    write_file(dir / "in", close_input);
    outcome r = run_tarnivel({"in", "close-fails.out"}, {.cwd = dir.path, .preload = TARNIVEL_CLOSE_FAILS});
    EXPECT_EQ(r.ended, "exit 1");
    EXPECT_EQ(r.err, "Tarnivel: cannot write output 'close-fails.out': Input/output error\n");
    EXPECT_EQ(r.out, "");
    // The rows were written; only the close failed.
    EXPECT_TRUE(same_bytes(read_file(dir / "close-fails.out"), reference_transform(close_input)));
    EXPECT_TRUE(same_bytes(read_file(dir / "in"), close_input)) << "the input changed";
}

// The control: under the same library, any other output closes cleanly, so
// the failure above comes from that one close and not from the library.
TEST(close_failure, clean_close_reported_as_failure)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    temp_dir dir;
    write_file(dir / "in", close_input);
    outcome r = run_tarnivel({"in", "other.out"}, {.cwd = dir.path, .preload = TARNIVEL_CLOSE_FAILS});
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(read_file(dir / "other.out"), reference_transform(close_input)));
}

// ---------------------------------------------------------------------------
// An input file truncated while it is read. The engine reads the first
// chunks itself through refill, the file is then cut, and filter_rows goes on
// from what is buffered: it must neither crash (as a mapped file would, with
// SIGBUS) nor invent or drop rows. Whatever was read before the cut counts.

enum class cut_from { start, half_of_what_was_read, half_of_the_file };

struct truncation_case {
    const char* fault;
    cut_from from;
    std::size_t past_line_feed;  // for half_of_the_file: the cut is this far past the next line feed
};

const truncation_case truncation_cases[] = {
    {"cut_to_nothing_crashes_or_drops_buffered_rows", cut_from::start, 0},
    {"cut_below_what_was_read_crashes_or_drops_buffered_rows", cut_from::half_of_what_was_read, 0},
    {"cut_at_a_line_end_loses_or_invents_rows", cut_from::half_of_the_file, 0},
    {"cut_inside_a_line_loses_the_unterminated_rest", cut_from::half_of_the_file, 9},
};

void PrintTo(const truncation_case& c, std::ostream* os)
{
    *os << c.fault;
}

class input_truncated : public testing::TestWithParam<truncation_case> {};

TEST_P(input_truncated, rows_of_the_bytes_read)
{
    const truncation_case& c = GetParam();
    const std::string input = table(2000);
    temp_dir dir;
    write_file(dir / "in", input);
    int in_fd = ::open((dir / "in").c_str(), O_RDWR);
    int out_fd = ::memfd_create("fault-output", 0);
    ASSERT_GE(in_fd, 0);
    ASSERT_GE(out_fd, 0);
    input_stream in;
    output_stream out;
    ASSERT_TRUE(input_open(in, in_fd, 16 * 1024));
    ASSERT_TRUE(output_open(out, out_fd, 4096));
    // Odd sizes, so the reads end inside lines.
    const std::size_t plan[] = {1021, 4093, 777};
    in.read_plan = plan;
    in.read_plan_size = std::size(plan);

    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(refill(in), refill_status::ok);
    std::size_t read_before = in.end;
    ASSERT_EQ(read_before, 1021u + 4093u + 777u);
    std::size_t cut = 0;
    if (c.from == cut_from::half_of_what_was_read) {
        cut = read_before / 2;
    } else if (c.from == cut_from::half_of_the_file) {
        std::size_t line_start = input.find('\n', input.size() / 2) + 1;
        cut = line_start + c.past_line_feed;
        ASSERT_GT(cut, read_before) << "the cut must lie in what is still to be read";
        ASSERT_GE(input.find('\n', line_start), cut) << "the cut must lie inside the line";
    }
    ASSERT_EQ(::ftruncate(in_fd, static_cast<off_t>(cut)), 0);

    EXPECT_EQ(filter_rows(in, out), filter_status::ok);
    EXPECT_TRUE(in.at_end);
    EXPECT_TRUE(same_bytes(read_fd(out_fd), reference_transform(input.substr(0, std::max(read_before, cut)))));

    input_release(in);
    output_release(out);
    ::close(in_fd);
    ::close(out_fd);
}

INSTANTIATE_TEST_SUITE_P(fault, input_truncated, testing::ValuesIn(truncation_cases),
                         [](const testing::TestParamInfo<truncation_case>& info) {
                             return std::string(info.param.fault);
                         });

}  // namespace
