// The built program and the row engine against the naive reference transform
// on seeded random tables. The tables aim at what the fast paths get wrong:
// every white-space byte, CR before LF or alone, NUL and high bytes, tokens
// around the scanner's 64-byte blocks, alleles that differ only late or as a
// prefix, missing columns, a missing last line feed, six columns split by
// single tabs (short and long), and lines that straddle or overfill the read
// buffer of either row loop (256 KiB on one thread, 64 KiB chunks on several).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"
#include "engine_sizes.hpp"
#include "parallel.hpp"
#include "readers.hpp"
#include "reference.hpp"
#include "row_cases.hpp"
#include "scan.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using test_support::file_text;
using test_support::first_difference;
using test_support::memfd_holding;
using test_support::read_fd;
using test_support::try_write_file;

// Changing it changes every table; a failure report names the seed and the
// case so the same table can be made again.
constexpr std::uint64_t base_seed = 0x5eed7a2b1e5ULL;

// splitmix64: the same numbers on every platform and standard library,
// unlike the <random> distributions.
struct rng {
    std::uint64_t state;
};

std::uint64_t next(rng& r)
{
    std::uint64_t z = (r.state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::size_t below(rng& r, std::size_t n)
{
    return static_cast<std::size_t>(next(r) % n);
}

std::size_t between(rng& r, std::size_t lo, std::size_t hi)
{
    return lo + below(r, hi - lo + 1);
}

bool chance(rng& r, unsigned percent)
{
    return below(r, 100) < percent;
}

rng case_rng(std::uint64_t stream, std::size_t index)
{
    rng r{base_seed ^ (stream << 48) ^ (static_cast<std::uint64_t>(index) * 0x2545f4914f6cdd1dULL)};
    next(r);
    return r;
}

bool white(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Separators inside a line: every white-space byte except the line feed.
char separator(rng& r)
{
    static const char bytes[] = {' ', ' ', ' ', '\t', '\t', '\v', '\f', '\r'};
    return bytes[below(r, sizeof bytes)];
}

void add_white_run(rng& r, std::string& s, std::size_t min)
{
    std::size_t n = between(r, min, min + 3);
    for (std::size_t i = 0; i < n; ++i)
        s += separator(r);
}

char token_byte(rng& r, unsigned alphabet)
{
    switch (alphabet) {
    case 0:
        return "ACGT"[below(r, 4)];
    case 1:
        return static_cast<char>('0' + below(r, 10));
    case 2: {
        // Bytes a signed comparison or a locale-aware class would misjudge.
        static const unsigned char odd[] = {':', 'A', 0x00, 0x7f, 0x80, 0x85, 0xa0, 0xff, 0x01, 0x1f, 0x0e};
        return static_cast<char>(odd[below(r, sizeof odd)]);
    }
    default:
        for (;;) {
            unsigned char c = static_cast<unsigned char>(below(r, 256));
            if (!white(c))
                return static_cast<char>(c);
        }
    }
}

std::size_t token_length(rng& r)
{
    std::size_t roll = below(r, 100);
    if (roll < 70)
        return between(r, 1, 4);
    if (roll < 88)
        return between(r, 5, 40);
    if (roll < 98)
        return between(r, 41, 140);  // across the scanner's 64-byte blocks
    return between(r, 141, 1200);
}

std::string make_token(rng& r, std::size_t length)
{
    unsigned alphabet = static_cast<unsigned>(below(r, 4));
    std::string t;
    for (std::size_t i = 0; i < length; ++i)
        t += token_byte(r, alphabet);
    return t;
}

// Allele pairs that the key's ordering must get right, not just random ones.
void make_alleles(rng& r, std::string& a, std::string& b)
{
    switch (below(r, 7)) {
    case 0:  // equal
        b = a;
        break;
    case 1:  // b is a proper prefix of a
        if (a.size() > 1)
            b = a.substr(0, below(r, a.size() - 1) + 1);
        break;
    case 2:  // a is a proper prefix of b
        b = a + make_token(r, between(r, 1, 3));
        break;
    case 3: {  // equal up to one late byte, signed and unsigned order disagree
        b = a;
        std::size_t at = below(r, a.size());
        a[at] = static_cast<char>(0x7f);
        b[at] = static_cast<char>(0x80);
        if (chance(r, 50))
            std::swap(a, b);
        break;
    }
    default:  // independent
        break;
    }
}

// Six non-empty columns split by single tabs and nothing else, as PLINK
// writes them: short ones fit the scanner's 64-byte block and take the tab
// row path, long ones (columns of up to 40 bytes) do not. Some miss the
// shape by one detail (five or seven columns, an empty one, a tab at an
// end), which that path must hand to the general one.
void add_tab_row(rng& r, std::string& s)
{
    bool long_row = chance(r, 30);
    std::vector<std::string> col(6);
    for (std::string& c : col)
        c = make_token(r, long_row ? between(r, 1, 40) : between(r, 1, 6));
    make_alleles(r, col[4], col[5]);
    std::size_t near_miss = chance(r, 20) ? between(r, 1, 5) : 0;
    if (near_miss == 1)
        col.pop_back();
    else if (near_miss == 2)
        col.push_back(make_token(r, between(r, 1, 6)));
    else if (near_miss == 3)
        col[between(r, 0, 5)].clear();
    if (near_miss == 4)
        s += '\t';
    for (std::size_t k = 0; k < col.size(); ++k) {
        if (k > 0)
            s += '\t';
        s += col[k];
    }
    if (near_miss == 5)
        s += '\t';
}

void add_line(rng& r, std::string& s)
{
    if (chance(r, 35)) {
        add_tab_row(r, s);
        return;
    }
    if (chance(r, 30))
        add_white_run(r, s, 1);
    std::size_t count = below(r, 10);
    std::vector<std::string> tokens;
    for (std::size_t k = 0; k < count; ++k)
        tokens.push_back(make_token(r, token_length(r)));
    if (count >= 6)
        make_alleles(r, tokens[4], tokens[5]);
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0)
            add_white_run(r, s, 1);
        s += tokens[k];
    }
    if (chance(r, 30))
        add_white_run(r, s, 1);
}

void end_line(rng& r, std::string& s)
{
    std::size_t roll = below(r, 100);
    if (roll < 60)
        s += '\n';
    else if (roll < 85)
        s += "\r\n";
    else if (roll < 95)
        s += '\r';  // a CR alone ends no line: the next line joins this one
    else
        s += "\r\r\n";
}

std::string make_table(rng& r)
{
    std::string s;
    std::size_t lines = chance(r, 85) ? below(r, 13) : between(r, 13, 80);
    for (std::size_t i = 0; i < lines; ++i) {
        add_line(r, s);
        end_line(r, s);
    }
    if (lines > 0 && chance(r, 50)) {
        // No line feed at the end: drop it (and sometimes its CR too).
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        if (!s.empty() && s.back() == '\r' && chance(r, 50))
            s.pop_back();
    }
    return s;
}

// Ordinary rows up to a chosen start, then one line with a token long enough
// to straddle the read buffer (of the row loop the table is for) or to make
// it grow once or twice, then a few more rows, so both the long line and the
// rows behind it are checked.
std::string make_long_table(rng& r, std::size_t read_buffer)
{
    std::string s;
    std::size_t start;
    switch (below(r, 4)) {
    case 0:
        start = 0;
        break;
    case 1:
        start = read_buffer - between(r, 1, 300);
        break;
    default:
        start = below(r, read_buffer);
        break;
    }
    while (s.size() < start) {
        add_line(r, s);
        s += '\n';
    }

    std::size_t length;
    switch (below(r, 6)) {
    case 0:
        length = read_buffer - 1 + below(r, 3);  // a line that just fills the buffer
        break;
    case 1:
        length = 2 * read_buffer - 1 + below(r, 3);
        break;
    case 2:
        length = between(r, read_buffer / 256 * 70, read_buffer - 1);
        break;
    default:
        length = between(r, read_buffer + 1, read_buffer / 256 * 700);
        break;
    }
    std::size_t before = below(r, 7);
    for (std::size_t k = 0; k < before; ++k) {
        s += make_token(r, token_length(r));
        add_white_run(r, s, 1);
    }
    s += make_token(r, length);
    if (chance(r, 50)) {
        add_white_run(r, s, 1);
        s += make_token(r, between(r, 1, 300));
    }
    end_line(r, s);
    std::size_t after = below(r, 5);
    for (std::size_t i = 0; i < after; ++i) {
        add_line(r, s);
        end_line(r, s);
    }
    if (chance(r, 40) && !s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// The bytes as a C string literal; octal escapes have a fixed width, so the
// byte after one can never be read as part of it.
std::string c_string(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
    }
    return out + "\"";
}

// Reports a mismatch with what it takes to repeat it: the case, the first
// differing output offset, and the input saved to a file (and shown as a C
// string when it is short).
void report_mismatch(const char* what, std::size_t index, std::string_view input, std::string_view expected,
                     std::string_view actual)
{
    std::string saved = std::string("differential-") + what + "-" + std::to_string(index) + ".bim";
    bool kept = try_write_file(saved, input);
    char cwd[4096];
    std::string where = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + saved : saved;
    std::size_t at = first_difference(expected, actual);
    std::string message = std::string(what) + " case " + std::to_string(index) + " (seed " +
                          std::to_string(base_seed) + "): output differs at byte " + std::to_string(at) +
                          " (expected " + std::to_string(expected.size()) + " bytes, got " +
                          std::to_string(actual.size()) + ")\n  expected near there: " +
                          c_string(expected.substr(at < 40 ? 0 : at - 40, 80)) +
                          "\n  got near there:      " + c_string(actual.substr(at < 40 ? 0 : at - 40, 80)) +
                          "\n  input " + (kept ? "saved to " + where : "could not be saved");
    if (input.size() <= 2000)
        message += "\n  input: " + c_string(input);
    ADD_FAILURE() << message;
}

struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        // Prefer memory-backed /dev/shm: a few thousand runs each write and
        // read three small files, which a disk file system makes much slower.
        const char* tmp = std::getenv("TMPDIR");
        std::vector<std::string> bases;
        if (tmp != nullptr && *tmp != '\0')
            bases.push_back(tmp);
        bases.push_back("/dev/shm");
        bases.push_back("/tmp");
        for (const std::string& base : bases) {
            std::string pattern = base + "/tarnivel-diff-XXXXXX";
            std::vector<char> buf(pattern.begin(), pattern.end());
            buf.push_back('\0');
            if (::mkdtemp(buf.data()) != nullptr) {
                path = buf.data();
                return;
            }
        }
    }
    ~scratch_dir()
    {
        if (path.empty())
            return;
        for (const char* name : {"/in.bim", "/out.tsv", "/err.txt"})
            ::unlink((path + name).c_str());
        ::rmdir(path.c_str());
    }
};

#if defined(__SANITIZE_ADDRESS__)
#define TARNIVEL_DIFF_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNIVEL_DIFF_SANITIZED 1
#endif
#endif

#ifdef TARNIVEL_DIFF_SANITIZED
// The program is built like this test. Its leak check at exit costs more than
// the rest of a run and finds nothing the sanitized end-to-end tests miss, so
// it is off here unless ASAN_OPTIONS says otherwise; a sanitized run is still
// several times slower, so fewer tables go through the program.
constexpr std::size_t tables_per_shard = 350;
#else
constexpr std::size_t tables_per_shard = 1000;
#endif

// The environment of a program run: this one's, with TARNIVEL_THREADS set
// to `threads` so the row loop is the one asked for, not the one the
// machine's processor count would give.
std::vector<char*> child_environment(std::string& threads_setting, unsigned threads)
{
    static const std::vector<char*> inherited = [] {
        std::vector<char*> vars;
        [[maybe_unused]] bool has_asan_options = false;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TARNIVEL_THREADS=", 17) == 0)
                continue;
            vars.push_back(*e);
            has_asan_options |= std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0;
        }
#ifdef TARNIVEL_DIFF_SANITIZED
        static char no_leak_check[] = "ASAN_OPTIONS=detect_leaks=0";
        if (!has_asan_options)
            vars.push_back(no_leak_check);
#endif
        return vars;
    }();
    std::vector<char*> vars = inherited;
    threads_setting = "TARNIVEL_THREADS=" + std::to_string(threads);
    vars.push_back(threads_setting.data());
    vars.push_back(nullptr);
    return vars;
}

struct program_run {
    bool ran = false;
    int exit_code = -1;
    std::string output;
    std::string errors;
};

program_run run_program(const scratch_dir& dir, std::string_view input, unsigned threads)
{
    program_run result;
    std::string in = dir.path + "/in.bim";
    std::string out = dir.path + "/out.tsv";
    std::string err = dir.path + "/err.txt";
    ::unlink(out.c_str());  // a run that writes nothing must not pass on the last run's output
    if (!try_write_file(in, input))
        return result;
    // posix_spawn is fork+exec without copying this process's page tables;
    // under AddressSanitizer that halves the cost of a run.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Under the test wrapper, as every run of the program is.
    std::string program = TARNIVEL_BIN;
    std::vector<char*> argv;
    for (const std::string& w : test_support::wrapper)
        argv.push_back(const_cast<char*>(w.c_str()));
    for (std::string* a : {&program, &in, &out})
        argv.push_back(a->data());
    argv.push_back(nullptr);
    std::string threads_setting;
    std::vector<char*> env = child_environment(threads_setting, threads);
    pid_t pid;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.ran = true;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = file_text(out);
    result.errors = file_text(err);
    return result;
}

// Runs the program once per table and compares; stops after a few mismatches
// so one fault does not bury the report.
template <typename Make>
void check_program(const char* what, std::uint64_t stream, std::size_t first, std::size_t cases, unsigned threads,
                   Make make)
{
    scratch_dir dir;
    ASSERT_FALSE(dir.path.empty()) << "cannot make a scratch directory";
    SCOPED_TRACE("TARNIVEL_THREADS=" + std::to_string(threads));
    std::size_t failures = 0;
    for (std::size_t index = first; index < first + cases && failures < 5; ++index) {
        rng r = case_rng(stream, index);
        std::string input = make(r);
        program_run run = run_program(dir, input, threads);
        ASSERT_TRUE(run.ran) << what << " case " << index << ": could not run " << TARNIVEL_BIN;
        if (reference_refuses(input)) {
            // Another variant format: refused, and no output made.
            if (run.exit_code != 1 || run.errors.empty() || ::access((dir.path + "/out.tsv").c_str(), F_OK) == 0) {
                ADD_FAILURE() << what << " case " << index << ": a refused first line " << c_string(input.substr(0, 40))
                              << " gave exit " << run.exit_code << ", stderr " << c_string(run.errors);
                ++failures;
            }
            continue;
        }
        std::string expected = reference_program_output(input);
        if (run.exit_code != 0 || !run.errors.empty()) {
            ADD_FAILURE() << what << " case " << index << ": exit " << run.exit_code << ", stderr "
                          << c_string(run.errors);
            ++failures;
        } else if (run.output != expected) {
            report_mismatch(what, index, input, expected, run.output);
            ++failures;
        }
    }
}

struct engine_setup {
    std::vector<std::size_t> plan;
    std::size_t input_capacity;
    std::size_t output_capacity;
    unsigned threads;  // 0: filter_rows, otherwise filter_rows_parallel on this many
    bool pipe_output;  // a pipe (rows written whole) instead of a memfd (written in blocks)
    std::size_t write_block;
    std::size_t output_before;  // bytes already in a memfd output, which is appended to
    bool file_input;            // the input is taken as the file it is, whose reads never wait
};

std::string describe(const engine_setup& setup)
{
    std::string s = (setup.threads == 0 ? std::string("one thread")
                                        : "parallel on " + std::to_string(setup.threads) + " threads") +
                    (setup.pipe_output ? " into a pipe" : " into a memfd") + " holding " +
                    std::to_string(setup.output_before) + " bytes, " +
                    (setup.file_input ? "input read as a file" : "input read as a stream") + ", write block " +
                    std::to_string(setup.write_block) + ", input capacity " +
                    std::to_string(setup.input_capacity) + ", output capacity " + std::to_string(setup.output_capacity) +
                    ", read plan {";
    for (std::size_t k = 0; k < setup.plan.size(); ++k) {
        if (k > 0)
            s += ", ";
        s += std::to_string(setup.plan[k]);
    }
    s += "}";
    return s;
}

engine_setup random_setup(rng& r, bool small_buffers)
{
    engine_setup setup;
    // The program gives a plain table at most four threads; the loop itself
    // takes any number, and more threads meet at its turns in more ways.
    setup.threads = chance(r, 30) ? 0 : static_cast<unsigned>(chance(r, 10) ? 16 : between(r, 1, 6));
    setup.pipe_output = chance(r, 25);
    setup.write_block = chance(r, 20) ? 0 : chance(r, 20) ? parallel_write_block : between(r, 1, 700);
    setup.output_before = setup.pipe_output || chance(r, 70) ? 0 : between(r, 1, 900);
    setup.file_input = chance(r, 50);
    std::size_t entries = between(r, 1, 8);
    for (std::size_t k = 0; k < entries; ++k)
        setup.plan.push_back(chance(r, 15) ? 0 : between(r, 1, 300));
    if (small_buffers) {
        setup.input_capacity = chance(r, 30) ? between(r, 1, 8) : between(r, 9, 600);
        setup.output_capacity = chance(r, 30) ? between(r, 1, 8) : between(r, 9, 600);
    } else {
        setup.input_capacity = input_default_capacity;
        setup.output_capacity = output_default_capacity;
    }
    return setup;
}

// The row engine on a memfd, into a memfd or a pipe, with the given read
// plan, buffer sizes and threads.
bool run_engine(std::string_view input, const engine_setup& setup, std::string& output, std::string& problem)
{
    int in_fd = memfd_holding(input, "tarnivel-differential");
    int out_fds[2] = {-1, -1};
    if (setup.pipe_output) {
        if (::pipe(out_fds) != 0)
            out_fds[0] = out_fds[1] = -1;
    } else {
        // The bytes already there stand for an output opened to append to.
        out_fds[0] = out_fds[1] = memfd_holding(std::string(setup.output_before, 'x'), "tarnivel-differential-out");
        if (out_fds[1] >= 0 && setup.output_before > 0 &&
            (::lseek(out_fds[1], 0, SEEK_END) < 0 || ::fcntl(out_fds[1], F_SETFL, O_APPEND) != 0))
            out_fds[0] = out_fds[1] = -1;
    }
    if (in_fd < 0 || out_fds[1] < 0) {
        problem = std::string("cannot make the descriptors: ") + std::strerror(errno);
        for (int fd : {in_fd, out_fds[0], out_fds[1]})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    // A pipe is drained while the engine writes, so a full pipe never stops it.
    std::thread drain;
    if (setup.pipe_output)
        drain = std::thread([&output, fd = out_fds[0]] {
            char chunk[1 << 16];
            for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
                output.append(chunk, static_cast<std::size_t>(got));
        });
    input_stream in;
    output_stream out;
    bool opened = input_open(in, in_fd, setup.input_capacity) && output_open(out, out_fds[1], setup.output_capacity);
    bool ok = false;
    if (!opened) {
        problem = "cannot allocate the buffers";
    } else {
        planned_reads reads;
        reads.sizes = setup.plan.data();
        reads.count = setup.plan.size();
        use_read_plan(in, reads);
        in.never_waits = setup.file_input;
        filter_status status = setup.threads == 0 ? filter_rows(in, out) : filter_rows_parallel(in, out, {setup.threads, chunk_mode::read, setup.write_block});
        if (status != filter_status::ok)
            problem = "the row loop failed with status " + std::to_string(static_cast<int>(status));
        else if (!output_flush(out))
            problem = "output_flush failed";
        else
            ok = true;
    }
    input_release(in);
    output_release(out);
    ::close(in_fd);
    if (setup.pipe_output) {
        ::close(out_fds[1]);
        drain.join();
        ::close(out_fds[0]);
    } else {
        output = read_fd(out_fds[0]);
        ::close(out_fds[0]);
        if (output.compare(0, setup.output_before, std::string(setup.output_before, 'x')) != 0) {
            problem = "the bytes the output held were changed";
            return false;
        }
        output.erase(0, setup.output_before);
    }
    return ok;
}

// The scanner paths this build and processor have; each engine case runs on
// every one of them, so the paths are held to the same tables.
std::vector<scanner> available_paths()
{
    std::vector<scanner> paths;
    for (scanner path : all_scanners)
        if (scanner_available(path))
            paths.push_back(path);
    return paths;
}

// Makes a path the active one for a scope, and the best one again after.
struct path_in_use {
    explicit path_in_use(scanner path) { use_scanner(path); }
    ~path_in_use() { use_scanner(best_scanner()); }
    path_in_use(const path_in_use&) = delete;
    path_in_use& operator=(const path_in_use&) = delete;
};

template <typename Make>
void check_engine(const char* what, std::uint64_t stream, std::size_t cases, bool small_buffers, Make make)
{
    std::size_t failures = 0;
    const std::vector<scanner> paths = available_paths();
    for (std::size_t index = 0; index < cases && failures < 5; ++index) {
        rng r = case_rng(stream, index);
        std::string input = make(r);
        engine_setup setup = random_setup(r, small_buffers);
        std::string expected = reference_transform(input);
        for (scanner path : paths) {
            SCOPED_TRACE(std::string("scanner ") + scanner_name(path));
            path_in_use in_use(path);
            std::string output;
            std::string problem;
            if (!run_engine(input, setup, output, problem)) {
                ADD_FAILURE() << what << " case " << index << " (" << describe(setup) << "): " << problem;
                ++failures;
                continue;
            }
            if (output != expected) {
                SCOPED_TRACE(describe(setup));
                report_mismatch(what, index, input, expected, output);
                ++failures;
            }
        }
    }
}

// The reference is what everything else is judged by, so it is held to the
// rows of row_cases.hpp first.
TEST(ReferenceTransform, MatchesEveryRowCase)
{
    for (const row_table::row_case& c : row_table::row_cases())
        EXPECT_EQ(reference_transform(c.input), c.output) << c.what << ", input " << c_string(c.input.substr(0, 300));
}

// The row loops a regular input file can take, each with its read buffer.
struct program_loop {
    unsigned threads;
    std::size_t read_buffer;
};

const program_loop program_loops[] = {{1, input_default_capacity}, {4, parallel_chunk_size}};

std::string loop_name(const program_loop& loop)
{
    return loop.threads == 1 ? "OneThread" : std::to_string(loop.threads) + "Threads";
}

void PrintTo(const program_loop& loop, std::ostream* os)
{
    *os << loop_name(loop);
}

// One program run per table, each table on both row loops; the tables are
// split into shards that ctest can run side by side.
class DifferentialProgramShard : public ::testing::TestWithParam<std::tuple<std::size_t, program_loop>> {};

TEST_P(DifferentialProgramShard, RandomTables)
{
    const auto& [shard, loop] = GetParam();
    check_program("program-random", 1, shard * 1000, tables_per_shard, loop.threads, make_table);
}

INSTANTIATE_TEST_SUITE_P(Shards, DifferentialProgramShard,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 3), ::testing::ValuesIn(program_loops)),
                         [](const auto& info) {
                             return loop_name(std::get<1>(info.param)) + "Shard" +
                                    std::to_string(std::get<0>(info.param));
                         });

// Lines sized to the read buffer of the loop they run on.
class DifferentialProgramLongLines : public ::testing::TestWithParam<program_loop> {};

TEST_P(DifferentialProgramLongLines, LinesAcrossTheReadBuffer)
{
    const program_loop& loop = GetParam();
    check_program("program-long", 2, 0, 30, loop.threads,
                  [&loop](rng& r) { return make_long_table(r, loop.read_buffer); });
}

INSTANTIATE_TEST_SUITE_P(Loops, DifferentialProgramLongLines, ::testing::ValuesIn(program_loops),
                         [](const auto& info) { return loop_name(info.param); });

TEST(DifferentialEngine, RandomReadPlansAndSmallBuffers)
{
    check_engine("engine-random", 3, 3000, true, make_table);
}

// Tables built to put every line length from 0 to 200 bytes at every
// offset from a 64-byte block and from a read, in every shape the row loop
// tells apart: six single-tab-separated columns, white-space runs of every
// white-space byte, NUL and bytes of 0x80 and above, CR before the line
// feed, and a last line with no line feed.
std::string line_of_length(std::size_t length, unsigned shape)
{
    static const char white[] = {' ', '\t', '\v', '\f', '\r'};
    static const char odd[] = {'\0', '\x80', '\xff', '\x85', '\xa0', ':', 'A', 'c', '7', '\x1f', '\x7f', '\x0e'};
    std::string line;
    switch (shape) {
    case 0:  // six tab-separated columns while the length allows, then longer last columns
        for (std::size_t k = 0; line.size() < length; ++k) {
            bool tab = k % 3 == 2 && std::count(line.begin(), line.end(), '\t') < 5;
            line += tab ? '\t' : "ACGT"[k % 4];
        }
        break;
    case 1:  // tokens and runs of every white-space byte
        for (std::size_t k = 0; line.size() < length; ++k)
            line += k % 5 < 2 ? white[(k / 5) % 5] : odd[k % sizeof odd];
        break;
    case 2:  // long tokens, single spaces, CR last
        for (std::size_t k = 0; line.size() < length; ++k)
            line += k + 1 == length ? '\r' : k % 17 == 16 ? ' ' : odd[(k * 7) % sizeof odd];
        break;
    default:  // alleles that share a prefix, split by tabs and spaces
        for (std::size_t k = 0; line.size() < length; ++k)
            line += k % 4 == 3 ? (k % 8 == 7 ? ' ' : '\t') : "AAT"[k % 3];
        break;
    }
    line.resize(length);
    return line;
}

std::vector<std::pair<std::string, std::string>> boundary_tables()
{
    std::vector<std::pair<std::string, std::string>> tables;
    for (unsigned shape = 0; shape < 4; ++shape) {
        for (std::size_t lead : {0, 1, 31, 63}) {
            // A first line of `lead` bytes moves every line after it.
            std::string t = line_of_length(lead, shape) + "\n";
            for (std::size_t length = 0; length <= 200; ++length)
                t += line_of_length(length, (shape + length) % 4) + (length % 7 == 3 ? "\r\n" : "\n");
            tables.emplace_back("lines of 0 to 200 bytes, shape " + std::to_string(shape) + ", after a line of " +
                                    std::to_string(lead),
                                t);
        }
    }
    tables.emplace_back("every line length, no final line feed",
                        line_of_length(130, 1) + "\n" + line_of_length(64, 0) + "\n" + line_of_length(77, 2));
    tables.emplace_back("a last line of 63 bytes without a line feed", line_of_length(63, 0));
    tables.emplace_back("a last line of 64 bytes without a line feed", line_of_length(64, 0));
    tables.emplace_back("only line feeds", std::string(300, '\n'));
    tables.emplace_back("only white space", std::string(150, ' ') + "\n\r\n\t\v\f\n" + std::string(70, '\t'));
    tables.emplace_back("empty", "");
    std::string tab_rows;
    for (std::size_t k = 0; k < 400; ++k)
        tab_rows += std::to_string(k % 23) + "\trs" + std::to_string(k * 7919) + "\t0\t" + std::to_string(k * 104729) +
                    "\t" + "ACGT"[k % 4] + "\t" + (k % 5 == 0 ? "ACG" : std::string(1, "TGCA"[k % 4])) + "\n";
    tables.emplace_back("tab-separated rows of the usual shape", tab_rows);
    // Single-byte alleles, which tab rows order from the two bytes alone:
    // every pair in both orders, equal ones, and bytes a signed comparison
    // would put first.
    const char bases[] = {'A', 'C', 'G', 'T', 'a', '0', ':', '\0', '\x01', '\x7f', '\x80', '\xff'};
    std::string single_bases;
    for (char a : bases)
        for (char b : bases)
            single_bases += std::string("7\trs1\t0\t123\t") + a + '\t' + b + '\n';
    tables.emplace_back("single-byte alleles in every pair", single_bases);
    return tables;
}

// filter_rows's loop, with the rows that each call of rewrite_buffered_lines
// says it wrote added up.
bool count_rows(std::string_view input, std::size_t input_capacity, std::size_t read_limit,
                std::size_t output_capacity, std::string& output, std::size_t& rows)
{
    int in_fd = memfd_holding(input, "tarnivel-rows-in");
    int out_fd = memfd_holding("", "tarnivel-rows-out");
    input_stream in;
    output_stream out;
    bool ok = in_fd >= 0 && out_fd >= 0 && input_open(in, in_fd, input_capacity) &&
              output_open(out, out_fd, output_capacity);
    in.read_limit = read_limit;
    rows = 0;
    while (ok) {
        rows += rewrite_buffered_lines(in, out);
        if (in.at_end)
            break;
        refill_status status = refill(in);
        ok = status == refill_status::ok || status == refill_status::end_of_input;
    }
    ok = ok && output_flush(out);
    output = ok ? read_fd(out_fd) : std::string();
    input_release(in);
    output_release(out);
    for (int fd : {in_fd, out_fd})
        if (fd >= 0)
            ::close(fd);
    return ok;
}

TEST(DifferentialEngine, BoundaryTablesOnEveryPath)
{
    struct buffers {
        std::size_t input_capacity;
        std::size_t read_limit;  // 0: none
        std::size_t output_capacity;
    };
    // Reads that end at and around block edges, buffers that must grow for
    // one line, output buffers smaller than a row or than a block's rows.
    const buffers setups[] = {
        {input_default_capacity, 0, output_default_capacity},
        {1, 0, 64},
        {64, 0, 1},
        {100, 63, 4096},
        {4096, 64, 1500},
        {4096, 65, 129},
        {200, 1, output_default_capacity},
        {1024, 127, 1279},
    };
    const std::vector<scanner> paths = available_paths();
    int failures = 0;
    for (const auto& [name, table] : boundary_tables()) {
        SCOPED_TRACE(name);
        const std::string expected = reference_transform(table);
        const std::size_t lines = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')) +
                                  (table.empty() || table.back() == '\n' ? 0 : 1);
        for (scanner path : paths) {
            SCOPED_TRACE(std::string("scanner ") + scanner_name(path));
            path_in_use in_use(path);
            for (const buffers& b : setups) {
                SCOPED_TRACE("input capacity " + std::to_string(b.input_capacity) + ", reads of at most " +
                             std::to_string(b.read_limit) + ", output capacity " + std::to_string(b.output_capacity));
                std::string output;
                std::size_t rows = 0;
                ASSERT_TRUE(count_rows(table, b.input_capacity, b.read_limit, b.output_capacity, output, rows));
                EXPECT_EQ(rows, lines) << "rows counted";
                if (output != expected && failures++ < 3)
                    report_mismatch("boundary", 0, table, expected, output);
            }
            // The parallel loop, whose chunks and seams cut lines anywhere,
            // from a stream and from a file.
            for (bool file_input : {false, true}) {
                engine_setup setup{{}, 64, 300, 3, false, 0, 0, file_input};
                std::string output, problem;
                ASSERT_TRUE(run_engine(table, setup, output, problem)) << problem;
                if (output != expected && failures++ < 3)
                    report_mismatch(file_input ? "boundary-parallel-file" : "boundary-parallel", 0, table, expected,
                                    output);
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(DifferentialEngine, LongLinesWithRandomReadPlans)
{
    auto long_table = [](rng& r) { return make_long_table(r, input_default_capacity); };
    check_engine("engine-long-default", 4, 12, false, long_table);
    check_engine("engine-long-small", 5, 12, true, long_table);
}

}  // namespace
