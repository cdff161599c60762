// End-to-end tests: the built program run on fixtures in a fresh temporary
// directory, comparing stdout, stderr, the exit status and the files left
// behind byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TARNIVEL_BIN
#error "TARNIVEL_BIN must name the built program"
#endif

#include "row_cases.hpp"
#include "test_support.hpp"

// ASan and TSan reserve terabytes of address space at start-up, so a run
// under a virtual-memory limit cannot even begin in a sanitized build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define E2E_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define E2E_UNDER_SANITIZER 1
#endif
#endif
#ifndef E2E_UNDER_SANITIZER
#define E2E_UNDER_SANITIZER 0
#endif

using namespace std::literals;
namespace fs = std::filesystem;

namespace {

using namespace test_support;

constexpr std::size_t KiB = 1024;

// ---------------------------------------------------------------------------
// Files

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// Reference transform, written the obvious way to compare large outputs with

bool is_white(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Byte order of unsigned values, a proper prefix first.
bool unsigned_less(std::string_view a, std::string_view b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

std::string expected_row(std::string_view line)
{
    std::string_view col[6];
    std::size_t n = 0, i = 0;
    while (n < 6) {
        while (i < line.size() && is_white(static_cast<unsigned char>(line[i])))
            ++i;
        if (i == line.size())
            break;
        std::size_t start = i;
        while (i < line.size() && !is_white(static_cast<unsigned char>(line[i])))
            ++i;
        col[n++] = line.substr(start, i - start);
    }
    std::string_view lo = col[4], hi = col[5];
    if (unsigned_less(hi, lo))
        std::swap(lo, hi);
    std::string row;
    row.append(col[0]).append("\t");
    row.append(col[0]).append(":").append(col[3]).append(":").append(lo).append(":").append(hi).append("\t");
    for (std::size_t k = 2; k < 6; ++k)
        row.append(col[k]).append("\t");
    row.append("\n");
    return row;
}

std::string expected_output(std::string_view input)
{
    std::string out;
    while (!input.empty()) {
        std::size_t lf = input.find('\n');
        std::string_view line = input.substr(0, lf);
        out += expected_row(line);
        input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
    }
    return out;
}

testing::AssertionResult file_holds(const std::string& path, std::string_view want)
{
    std::optional<std::string> got = read_file(path);
    if (!got)
        return testing::AssertionFailure() << path << " does not exist";
    return same_bytes(*got, want);
}

constexpr std::string_view sample_input = "1 rs42 0 752 G A\n2 rs7 0 9 C T\n";
constexpr std::string_view sample_output = "1\t1:752:A:G\t0\t752\tG\tA\t\n2\t2:9:C:T\t0\t9\tC\tT\t\n";

// ---------------------------------------------------------------------------
// Rows: input bytes to output bytes

// The two row loops a regular input file can take, set explicitly, never
// left to the processors of the machine the tests run on: one thread reads
// into a 256 KiB buffer (input_default_capacity), several threads read 64
// KiB chunks (parallel_chunk_size). Lines at buffer boundaries are sized to
// the buffer of the loop they run on.
struct row_loop {
    const char* name;
    const char* threads;  // the TARNIVEL_THREADS setting
    std::size_t read_buffer;
};

const row_loop row_loops[] = {
    {"one_thread", "TARNIVEL_THREADS=1", 256 * KiB},
    {"four_threads", "TARNIVEL_THREADS=4", 64 * KiB},
};

void PrintTo(const row_loop& loop, std::ostream* os)
{
    *os << loop.name;
}

// Every case of row_cases.hpp, from a file on each row loop.
class rows : public testing::TestWithParam<row_table::row_case> {};

TEST_P(rows, output_bytes)
{
    const row_table::row_case& c = GetParam();
    for (const row_loop& loop : row_loops) {
        SCOPED_TRACE(loop.name);
        temp_dir dir;
        write_file(dir / "in", c.input);
        run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path, .env = {loop.threads}});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(file_holds(dir / "out", c.output));
    }
}

INSTANTIATE_TEST_SUITE_P(e2e, rows, testing::ValuesIn(row_table::row_cases()),
                         [](const testing::TestParamInfo<row_table::row_case>& info) { return info.param.what; });

// The table the README runs, byte for byte: mixed separators, a CR LF line,
// tab rows and indels. The expected copy was made once by hand.
TEST(e2e_example, bundled_table_gives_its_keyed_copy)
{
    const std::string examples = TARNIVEL_EXAMPLES;
    std::optional<std::string> want = read_file(examples + "/example.keyed.bim");
    ASSERT_TRUE(want) << "missing " << examples << "/example.keyed.bim";
    for (const row_loop& loop : row_loops) {
        SCOPED_TRACE(loop.name);
        temp_dir dir;
        run_result r = run_tarnivel({examples + "/example.bim", dir / "out"}, {.env = {loop.threads}});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(file_holds(dir / "out", *want));
    }
}

// ---------------------------------------------------------------------------
// Buffer boundaries: lines that end just before, at and just past the end of
// the first read, and lines that outgrow the read buffer, for each row loop
// with its own buffer. The output buffer holds 256 KiB.

// A six-column line of exactly n bytes (n >= 13), line feed not included.
std::string line_of_length(std::size_t n)
{
    return "7 rs 0 123 " + std::string(n - 13, 'G') + " A";
}

struct boundary_case {
    const char* fault;
    std::string input;
};

std::vector<boundary_case> boundary_cases(std::size_t read_buffer)
{
    const std::string before = "1 rs1 0 5 G A\n";
    const std::string after = "2 rs2 0 6 T C\n";
    const std::string huge = std::string(600 * KiB, 'a') + " id 0 9 " + std::string(600 * KiB, 'B') + " C";
    std::vector<boundary_case> cases = {
        {"line_longer_than_both_buffers_broken", before + huge + "\n" + after},
        {"last_line_longer_than_both_buffers_lost", before + huge},
        {"white_space_run_across_refill_misread",
         std::string(300 * KiB, ' ') + "1 rs 0 2 A C" + std::string(300 * KiB, '\t') + "\n" + after},
        {"line_feed_in_last_byte_of_buffer_missed", line_of_length(read_buffer - 1) + "\n" + after},
        {"line_filling_buffer_exactly_broken", line_of_length(read_buffer) + "\n" + after},
        {"line_one_past_buffer_broken", line_of_length(read_buffer + 1) + "\n" + after},
        {"line_of_twice_the_buffer_broken", line_of_length(2 * read_buffer) + "\n" + after},
        {"unterminated_line_one_short_of_buffer_lost", line_of_length(read_buffer - 1)},
        {"unterminated_line_filling_buffer_lost", line_of_length(read_buffer)},
        {"unterminated_line_one_past_buffer_lost", line_of_length(read_buffer + 1)},
        {"crlf_split_by_refill_misread", line_of_length(read_buffer - 1) + "\r\n" + after},
        {"line_straddling_first_refill_broken", before + line_of_length(read_buffer) + "\n" + after},
        // The first read ends ten bytes into a tab row.
        {"tab_row_split_by_refill_misread",
         line_of_length(read_buffer - 11) + "\n" + "1\trs\t0\t5\tG\tA\n" + "3\trs3\t0\t30\tT\tG\r\n"},
    };
    return cases;
}

// Many rows of varied shape whose lines fall across refills at every offset:
// 0 to 8 tokens, all white-space bytes, CR LF, NUL and high bytes, now and
// then a long token; and a third of them six columns split by single tabs,
// short or past the scanner's 64-byte block.
std::string many_rows(std::size_t count)
{
    std::uint64_t seed = 0x9e3779b97f4a7c15u;
    auto next = [&seed](std::uint64_t bound) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return (seed >> 33) % bound;
    };
    const std::string_view separators = " \t\v\f\r";
    const std::string_view alphabet = "ACGT:rs0123456789\x80\xff\0"sv;
    std::string text;
    for (std::size_t row = 0; row < count; ++row) {
        if (next(3) == 0) {
            bool long_row = next(4) == 0;
            for (std::size_t t = 0; t < 6; ++t) {
                if (t > 0)
                    text += '\t';
                std::size_t length = long_row ? 1 + next(30) : 1 + next(6);
                for (std::size_t b = 0; b < length; ++b)
                    text += alphabet[next(alphabet.size())];
            }
        } else {
            std::size_t tokens = next(9);
            if (next(2) == 0)
                text += separators[next(separators.size())];
            for (std::size_t t = 0; t < tokens; ++t) {
                if (t > 0)
                    for (std::size_t s = 1 + next(3); s > 0; --s)
                        text += separators[next(separators.size())];
                std::size_t length = next(500) == 0 ? 1000 + next(4000) : 1 + next(12);
                for (std::size_t b = 0; b < length; ++b)
                    text += alphabet[next(alphabet.size())];
            }
        }
        if (next(4) == 0)
            text += '\r';
        text += '\n';
    }
    return text;
}

class boundaries : public testing::TestWithParam<row_loop> {};

TEST_P(boundaries, long_lines_match_reference)
{
    const row_loop& loop = GetParam();
    for (const boundary_case& c : boundary_cases(loop.read_buffer)) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        write_file(dir / "in", c.input);
        run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path, .env = {loop.threads}});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(file_holds(dir / "out", expected_output(c.input)));
    }
}

TEST_P(boundaries, many_rows_across_refills_match_reference)
{
    const std::string input = many_rows(100000);
    temp_dir dir;
    write_file(dir / "in", input);
    run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path, .env = {GetParam().threads}});
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file_holds(dir / "out", expected_output(input)));
}

INSTANTIATE_TEST_SUITE_P(e2e, boundaries, testing::ValuesIn(row_loops),
                         [](const testing::TestParamInfo<row_loop>& info) { return std::string(info.param.name); });

// Rows longer than a thread's 256 KiB output buffer between runs of short
// rows, read from a regular file on several threads. A thread whose seam
// row (the line cut by its chunk's start) outgrows its buffer waits for its
// write turn while it holds the read lock, and the threads whose ready rows
// go out before it wait for that lock to take their next chunk: unless the
// waiting thread or another writes those rows for them, no thread moves
// again. Whether the two meet is a matter of timing, so each count of
// threads runs several times.
TEST(e2e_boundaries, rows_past_the_output_buffer_on_threads_finish)
{
    std::string input;
    const std::size_t short_runs[] = {30000, 65536, 100000, 150000};
    const std::size_t long_lines[] = {270000, 300000, 400000};
    for (std::size_t k = 0; k < 12; ++k) {
        const std::size_t end = input.size() + short_runs[k % 4];
        for (std::size_t row = 0; input.size() < end; ++row)
            input += std::to_string(1 + row % 22) + "\trs" + std::to_string(k * 100000 + row) + "\t0\t" +
                     std::to_string(row * 7919) + "\tA\tC\n";
        input += "1\trs_long" + std::to_string(k) + "\t0\t1\t" + std::string(long_lines[k % 3], 'G') + "\tT\n";
    }
    const std::string want = expected_output(input);
    temp_dir dir;
    write_file(dir / "in", input);
    // 2 is the default; 8 and 16 run as 4, the most a plain table takes.
    for (const char* threads : {"2", "3", "4", "8", "16"}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string("TARNIVEL_THREADS=") + threads + ", run " + std::to_string(round));
            run_result r =
                run_tarnivel({"in", "out"}, {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + threads}});
            EXPECT_EQ(r.ended, "exit 0");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(file_holds(dir / "out", want));
            if (r.ended != "exit 0")
                break;  // a hung run takes the whole deadline; one is enough
        }
    }
}

// Short tab rows, most of them two single bases (the row loop's fastest
// path), whose rows fill one thread's output buffer many times over: they go
// on whenever it is nearly full, into each kind of output.
TEST(e2e_boundaries, one_thread_fills_its_output_buffer_many_times)
{
    const std::string_view bases = "ACGT\x80\xff"sv;
    std::string input;
    for (std::size_t row = 0; input.size() < 3000000; ++row) {
        input += std::to_string(1 + row % 22) + "\trs" + std::to_string(row) + "\t0\t";
        input += std::to_string(row * 7919) + "\t";
        input += bases[row % bases.size()];
        if (row % 13 == 0)
            input += "TG";
        input += '\t';
        input += bases[row / bases.size() % bases.size()];
        input += '\n';
    }
    const std::string want = expected_output(input);
    const struct {
        const char* output;
        const char* script;
        const char* before;
    } cases[] = {
        {"a new file", "exec \"$1\" in out", ""},
        {"a pipe", "\"$1\" in /dev/stdout | cat > out", ""},
        {"a file appended to", "exec \"$1\" in /dev/stdout >> out", "old\n"},
        {"BGZF", "\"$1\" in out.gz && gzip -dc out.gz > out", ""},
        {"zstd", "\"$1\" in out.zst && zstd -qdc out.zst > out", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        temp_dir dir;
        write_file(dir / "in", input);
        if (*c.before != '\0')
            write_file(dir / "out", c.before);
        run_result r = run_shell(c.script, {.cwd = dir.path, .env = {"TARNIVEL_THREADS=1"}});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(file_holds(dir / "out", std::string(c.before) + want));
    }
}

// A pipe hands the program reads of at most 64 KiB that end anywhere in a
// line, which the threads take in turn as they take a file's chunks.
TEST(e2e_boundaries, pipeline_from_dev_stdin_to_dev_stdout)
{
    const std::string input = many_rows(100000);
    run_options piped;
    piped.stdin_pipe = true;
    run_result r = run_tarnivel({"/dev/stdin", "/dev/stdout"}, piped, input);
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(r.out, expected_output(input)));
}

// ---------------------------------------------------------------------------
// Failures: one message, exit status 1, and nothing the user had is lost

struct input_failure_case {
    const char* fault;
    const char* input;
    void (*setup)(const temp_dir&);
    const char* message;
};

const input_failure_case input_failure_cases[] = {
    {"missing_input_not_reported", "in", [](const temp_dir&) {},
     "Tarnivel: cannot open input 'in': No such file or directory\n"},
    {"missing_input_directory_not_reported", "nodir/in", [](const temp_dir&) {},
     "Tarnivel: cannot open input 'nodir/in': No such file or directory\n"},
    {"input_below_a_file_not_reported", "file/in", [](const temp_dir& d) { write_file(d / "file", "x\n"); },
     "Tarnivel: cannot open input 'file/in': Not a directory\n"},
    {"input_directory_read_as_empty", "sub", [](const temp_dir& d) { fs::create_directory(d / "sub"); },
     "Tarnivel: cannot read input 'sub': Is a directory\n"},
    // Opens like any file but fails its first read (EIO at offset 0).
    {"input_failing_its_first_read_empties_output", "/proc/self/mem", [](const temp_dir&) {},
     "Tarnivel: cannot read input '/proc/self/mem': Input/output error\n"},
    {"control_bytes_in_path_not_escaped", "in\x01\n\x7f", [](const temp_dir&) {},
     "Tarnivel: cannot open input 'in\\x01\\x0a\\x7f': No such file or directory\n"},
    {"option_name_before_a_second_argument_taken_as_option", "--help", [](const temp_dir&) {},
     "Tarnivel: cannot open input '--help': No such file or directory\n"},
    {"short_option_before_a_second_argument_taken_as_option", "-h", [](const temp_dir&) {},
     "Tarnivel: cannot open input '-h': No such file or directory\n"},
    {"version_before_a_second_argument_taken_as_option", "--version", [](const temp_dir&) {},
     "Tarnivel: cannot open input '--version': No such file or directory\n"},
};

// Failures name the case, not its bytes.
void PrintTo(const input_failure_case& c, std::ostream* os)
{
    *os << c.fault;
}

class input_failures : public testing::TestWithParam<input_failure_case> {};

// Both with an output that exists (it keeps its bytes) and one that does not
// (it is not created).
TEST_P(input_failures, output_left_alone)
{
    const input_failure_case& c = GetParam();
    for (bool output_exists : {true, false}) {
        SCOPED_TRACE(output_exists ? "existing output" : "no output yet");
        temp_dir dir;
        c.setup(dir);
        if (output_exists)
            write_file(dir / "out", "precious\n");
        run_result r = run_tarnivel({c.input, "out"}, {.cwd = dir.path});
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        if (output_exists)
            EXPECT_TRUE(file_holds(dir / "out", "precious\n"));
        else
            EXPECT_FALSE(exists(dir / "out"));
    }
}

INSTANTIATE_TEST_SUITE_P(e2e, input_failures, testing::ValuesIn(input_failure_cases),
                         [](const testing::TestParamInfo<input_failure_case>& info) {
                             return std::string(info.param.fault);
                         });

struct output_failure_case {
    const char* fault;
    const char* output;
    void (*setup)(const temp_dir&);
    const char* message;
};

const output_failure_case output_failure_cases[] = {
    {"output_in_missing_directory_not_reported", "nodir/out", [](const temp_dir&) {},
     "Tarnivel: cannot open output 'nodir/out': No such file or directory\n"},
    {"output_below_a_file_not_reported", "in/out", [](const temp_dir&) {},
     "Tarnivel: cannot open output 'in/out': Not a directory\n"},
    {"output_directory_not_reported", "sub", [](const temp_dir& d) { fs::create_directory(d / "sub"); },
     "Tarnivel: cannot open output 'sub': Is a directory\n"},
    {"full_device_not_reported", "/dev/full", [](const temp_dir&) {},
     "Tarnivel: cannot write output '/dev/full': No space left on device\n"},
};

// Failures name the case, not its bytes.
void PrintTo(const output_failure_case& c, std::ostream* os)
{
    *os << c.fault;
}

class output_failures : public testing::TestWithParam<output_failure_case> {};

TEST_P(output_failures, reported_and_input_kept)
{
    const output_failure_case& c = GetParam();
    temp_dir dir;
    write_file(dir / "in", sample_input);
    c.setup(dir);
    run_result r = run_tarnivel({"in", c.output}, {.cwd = dir.path});
    EXPECT_EQ(r.ended, "exit 1");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(file_holds(dir / "in", sample_input));
    EXPECT_FALSE(exists(dir / "nodir"));
    if (exists(dir / "sub")) {
        EXPECT_TRUE(fs::is_empty(dir / "sub"));
    }
}

INSTANTIATE_TEST_SUITE_P(e2e, output_failures, testing::ValuesIn(output_failure_cases),
                         [](const testing::TestParamInfo<output_failure_case>& info) {
                             return std::string(info.param.fault);
                         });

struct same_file_case {
    const char* fault;
    const char* script;  // "$1" is the program
    void (*setup)(const temp_dir&);
    const char* message;
};

const same_file_case same_file_cases[] = {
    {"output_same_path_as_input_overwritten", "exec \"$1\" in in", [](const temp_dir&) {},
     "Tarnivel: output 'in' is the input file 'in'; refusing to overwrite it\n"},
    {"hard_link_to_input_overwritten", "exec \"$1\" in link",
     [](const temp_dir& d) { fs::create_hard_link(d / "in", d / "link"); },
     "Tarnivel: output 'link' is the input file 'in'; refusing to overwrite it\n"},
    {"symlink_to_input_overwritten", "exec \"$1\" in sym", [](const temp_dir& d) { fs::create_symlink("in", d / "sym"); },
     "Tarnivel: output 'sym' is the input file 'in'; refusing to overwrite it\n"},
    {"input_reached_through_symlink_overwritten", "exec \"$1\" sym in",
     [](const temp_dir& d) { fs::create_symlink("in", d / "sym"); },
     "Tarnivel: output 'in' is the input file 'sym'; refusing to overwrite it\n"},
    {"dev_stdout_appending_to_input_grows_it", "exec \"$1\" in /dev/stdout >> in", [](const temp_dir&) {},
     "Tarnivel: output '/dev/stdout' is the input file 'in'; refusing to overwrite it\n"},
};

TEST(e2e_failures, output_that_is_the_input_refused)
{
    for (const same_file_case& c : same_file_cases) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        write_file(dir / "in", sample_input);
        c.setup(dir);
        run_result r = run_shell(c.script, {.cwd = dir.path});
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(file_holds(dir / "in", sample_input));
    }
}

TEST(e2e_failures, line_beyond_memory_limit_reported)
{
    if (E2E_UNDER_SANITIZER)
        GTEST_SKIP() << "a sanitizer cannot start under an address-space limit";
    if (!wrapper.empty())
        GTEST_SKIP() << "the test wrapper cannot start under an address-space limit";
    temp_dir dir;
    // One line of 256 MiB of NUL bytes that takes no disk space: the program
    // starts in 64 MiB but cannot grow its buffer to hold the line.
    {
        int fd = ::open((dir / "in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 256 * KiB * KiB), 0);
        ::close(fd);
    }
    run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path, .address_space = 64 * KiB * KiB});
    EXPECT_EQ(r.ended, "exit 1");
    EXPECT_EQ(r.err, "Tarnivel: cannot read input 'in': a line is too long for the memory available: "
                     "Cannot allocate memory\n");
    EXPECT_EQ(r.out, "");
}

// Dying by SIGPIPE is what a filter does when its reader has gone.
TEST(e2e_failures, closed_pipe_ends_by_sigpipe)
{
    temp_dir dir;
    write_file(dir / "in", sample_input);
    run_result r = run_tarnivel({"in", "/dev/stdout"}, {.cwd = dir.path, .stdout_unread = true});
    EXPECT_EQ(r.ended, "signal " + std::to_string(SIGPIPE));
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Usage

struct usage_case {
    const char* fault;
    std::vector<std::string> args;
    bool usage_on_stdout;  // otherwise on stderr
    const char* ended;
};

TEST(e2e_usage, usage_help_and_version)
{
    const usage_case cases[] = {
        {"three_paths_accepted", {"in", "out", "third"}, false, "exit 2"},
        {"long_help_not_on_stdout", {"--help"}, true, "exit 0"},
        {"short_help_not_on_stdout", {"-h"}, true, "exit 0"},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        run_result r = run_tarnivel(c.args, {.cwd = dir.path});
        EXPECT_EQ(r.ended, c.ended);
        const std::string& usage = c.usage_on_stdout ? r.out : r.err;
        const std::string& other = c.usage_on_stdout ? r.err : r.out;
        EXPECT_TRUE(usage.starts_with("Usage: Tarnivel")) << excerpt(usage, 0);
        EXPECT_TRUE(usage.ends_with("\n"));
        EXPECT_EQ(other, "");
        EXPECT_TRUE(fs::is_empty(dir.path)) << "a file was created";
    }
    run_result r = run_tarnivel({"--version"});
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.out, "Tarnivel 0.1.0\n");
    EXPECT_EQ(r.err, "");
}

// A help or version text that could not be written is a failure like any
// other, not a silent success.
TEST(e2e_usage, help_and_version_into_full_device_reported)
{
    for (const char* option : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(option);
        run_result r = run_shell(std::string("exec \"$1\" ") + option + " > /dev/full");
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot write standard output: No space left on device\n");
        EXPECT_EQ(r.out, "");
    }
}

// TARNIVEL_THREADS sets how many threads rewrite a regular file: any count
// gives the same bytes, and a value that is not a count is refused before
// any file is touched.
TEST(e2e_usage, thread_count_from_environment)
{
    struct threads_case {
        const char* fault;
        const char* value;
        bool accepted;
    };
    const threads_case cases[] = {
        {"one_thread_differs", "1", true},
        {"three_threads_differ", "3", true},
        {"most_threads_differ", "64", true},
        {"zero_accepted", "0", false},
        {"past_most_accepted", "65", false},
        {"empty_not_taken_as_unset", "", true},
        {"trailing_letters_accepted", "4x", false},
        {"sign_accepted", "+4", false},
        {"wrapping_number_accepted", "18446744073709551620", false},
    };
    const std::string input = many_rows(30000);
    for (const threads_case& c : cases) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        write_file(dir / "in", input);
        run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + c.value}});
        if (c.accepted) {
            EXPECT_EQ(r.ended, "exit 0");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(file_holds(dir / "out", expected_output(input)));
        } else {
            EXPECT_EQ(r.ended, "exit 2");
            EXPECT_EQ(r.err, std::string("Tarnivel: TARNIVEL_THREADS must be a whole number from 1 to 64, not '") +
                                 c.value + "'\n");
            EXPECT_FALSE(fs::exists(dir / "out")) << "the output was created";
        }
    }
}

// Whether /proc/cpuinfo lists every flag the avx2 scanner needs: told
// apart from the program's own check, which asks the processor (CPUID).
bool cpuinfo_has_avx2()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) != 0)
            continue;
        std::string flags = line.substr(line.find(':') + 1) + " ";
        for (const char* flag : {" avx2 ", " bmi1 ", " bmi2 ", " popcnt "})
            if (flags.find(flag) == std::string::npos)
                return false;
        return true;
    }
    return false;
}

#if defined(TARNIVEL_PORTABLE_ONLY) || !defined(__x86_64__)
constexpr bool vector_scanners = false;
#else
constexpr bool vector_scanners = true;
#endif

// The refusal of a TARNIVEL_SCANNER path that this build or this processor
// lacks.
std::string lacking_scanner(const std::string& path, bool processor_has_avx2)
{
    std::string setting = "Tarnivel: TARNIVEL_SCANNER=" + path + ": ";
    if (!vector_scanners)
        return setting + "this build has only the portable scanner\n";
    return processor_has_avx2 ? "" : setting + "this processor has no AVX2\n";
}

// A run with TARNIVEL_SCANNER set: the table when the path is taken (an
// empty refusal), otherwise the refusal, status 2 and no output.
struct scanner_case {
    const char* fault;
    std::string setting;  // NAME=VALUE
    std::string refusal;  // empty: accepted
};

void expect_scanner_run(const scanner_case& c, const run_result& r, const temp_dir& dir, const std::string& input)
{
    if (c.refusal.empty()) {
        EXPECT_EQ(r.ended, "exit 0") << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(file_holds(dir / "out", expected_output(input)));
    } else {
        EXPECT_EQ(r.ended, "exit 2");
        EXPECT_EQ(r.err, c.refusal);
        EXPECT_FALSE(fs::exists(dir / "out")) << "the output was created";
    }
}

// TARNIVEL_SCANNER forces one of the scanner's paths: each one this build
// and processor have gives the same table, unset or empty the best one; an
// unknown name, or a path the build or processor lacks, is refused before
// any file is touched.
TEST(e2e_usage, scanner_from_environment)
{
    const bool avx2 = vector_scanners && cpuinfo_has_avx2();
    const std::string unknown = "Tarnivel: TARNIVEL_SCANNER must be portable, sse2 or avx2, not ";
    const scanner_case cases[] = {
        {"best_path_differs", "TARNIVEL_SCANNER=", ""},
        {"portable_path_differs", "TARNIVEL_SCANNER=portable", ""},
        {"sse2_path_differs_or_wrongly_refused", "TARNIVEL_SCANNER=sse2",
         vector_scanners ? "" : lacking_scanner("sse2", false)},
        {"avx2_path_differs_or_wrongly_refused", "TARNIVEL_SCANNER=avx2", avx2 ? "" : lacking_scanner("avx2", false)},
        {"unknown_name_accepted", "TARNIVEL_SCANNER=x", unknown + "'x'\n"},
        {"upper_case_accepted", "TARNIVEL_SCANNER=AVX2", unknown + "'AVX2'\n"},
        {"trailing_space_accepted", "TARNIVEL_SCANNER=sse2 ", unknown + "'sse2 '\n"},
        {"terminal_control_not_escaped", "TARNIVEL_SCANNER=\x1b[2J", unknown + "'\\x1b[2J'\n"},
    };
    const std::string input = many_rows(30000) + std::string(100, 'L') + " 2 3 4 5 6\n1\t2\t3\t4\t5";
    for (const scanner_case& c : cases) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        write_file(dir / "in", input);
        expect_scanner_run(c, run_tarnivel({"in", "out"}, {.cwd = dir.path, .env = {c.setting}}), dir, input);
    }
}

// The program is found on PATH, as execvp would. (Unused where the qemu
// test below is compiled out.)
[[maybe_unused]] bool on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// On a processor without AVX2 the program must run, not die of an illegal
// instruction: the default build is for any x86-64 and takes AVX2 only
// where the processor says it has it. qemu's qemu64 model (SSE2 and SSE3;
// no SSSE3, POPCNT or AVX) stands for such a processor, and qemu stops the
// program with SIGILL at an instruction the model lacks. There the best
// path is SSE2, and TARNIVEL_SCANNER=avx2 is refused.
TEST(e2e_usage, processor_without_avx2)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "for x86-64 builds";
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "qemu cannot reserve the sanitizers' shadow memory";
#else
    if (!on_path("qemu-x86_64"))
        GTEST_SKIP() << "qemu-x86_64 (Debian: qemu-user) is not installed";
    const std::string input = many_rows(3000) + std::string(70, 'x') + " 2 3 4 5 6\r\n1\t2\t3\t4\t5\t6";
    const scanner_case cases[] = {
        {"default_path_needs_more_than_sse2", "TARNIVEL_SCANNER=", ""},
        {"sse2_path_needs_more_than_sse2", "TARNIVEL_SCANNER=sse2", vector_scanners ? "" : lacking_scanner("sse2", false)},
        {"avx2_taken_without_avx2", "TARNIVEL_SCANNER=avx2", lacking_scanner("avx2", false)},
        {"portable_path_needs_more_than_sse2", "TARNIVEL_SCANNER=portable", ""},
    };
    for (const scanner_case& c : cases) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        write_file(dir / "in", input);
        run_result r = run({"qemu-x86_64", "-cpu", "qemu64", program, "in", "out"},
                           {.cwd = dir.path, .env = {c.setting, "TARNIVEL_THREADS=2"}});
        expect_scanner_run(c, r, dir, input);
    }
#endif
}

// ---------------------------------------------------------------------------
// Arguments and output files

// '-' as the input is a file called '-', and standard input is left alone;
// when there is no such file, the message points to standard input. '-' as
// the output is refused before anything is opened or made, so that no
// stray file called '-' is written while nothing reaches the pipe.
TEST(e2e_arguments, dash_is_a_file_name)
{
    const std::string stdin_rows = "9 rs9 0 9 T A\n";
    {
        SCOPED_TRACE("dash_input_read_from_stdin");
        temp_dir dir;
        write_file(dir / "-", sample_input);
        run_result r = run_tarnivel({"-", "out"}, {.cwd = dir.path, .stdin_pipe = true}, stdin_rows);
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(file_holds(dir / "out", sample_output));
    }
    {
        SCOPED_TRACE("missing_dash_input_without_hint");
        temp_dir dir;
        run_result r = run_tarnivel({"-", "out"}, {.cwd = dir.path, .stdin_pipe = true}, stdin_rows);
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot open input '-': No such file or directory (to read standard input, give no "
                         "input path, or /dev/stdin)\n");
        EXPECT_TRUE(fs::is_empty(dir.path)) << "a file was created";
    }
    const std::string refusal = "Tarnivel: output '-' is refused: to write standard output, leave the output path "
                                "out; for a file called '-', write ./-\n";
    for (const char* input : {"in", "-"}) {
        SCOPED_TRACE(std::string("dash_output_written, input ") + input);
        temp_dir dir;
        write_file(dir / input, sample_input);
        run_result r = run_tarnivel({input, "-"}, {.cwd = dir.path, .stdin_pipe = true}, stdin_rows);
        EXPECT_EQ(r.ended, "exit 2");
        EXPECT_EQ(r.err, refusal);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(file_holds(dir / input, sample_input));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << "a file was made";
    }
    SCOPED_TRACE("dot_slash_dash_not_a_file");
    temp_dir dir;
    write_file(dir / "in", sample_input);
    run_result r = run_tarnivel({"in", "./-"}, {.cwd = dir.path});
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_TRUE(file_holds(dir / "-", sample_output));
}

// A third path is a usage error, not a file to ignore: 'Tarnivel d/*.bim'
// with three tables would otherwise replace the second with the keyed first.
TEST(e2e_arguments, more_than_two_paths_refused)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"in", "out", "third"},
                                                 std::vector<std::string>{"in", "out", "third", "--help"}}) {
        SCOPED_TRACE(args.size() == 3 ? "third_path_ignored" : "fourth_argument_ignored");
        temp_dir dir;
        write_file(dir / "in", sample_input);
        write_file(dir / "out", "keep\n");
        write_file(dir / "third", "also kept\n");
        run_result r = run_tarnivel(args, {.cwd = dir.path});
        EXPECT_EQ(r.ended, "exit 2");
        EXPECT_TRUE(r.err.starts_with("Usage: Tarnivel [INPUT [OUTPUT]]\n")) << excerpt(r.err, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(file_holds(dir / "in", sample_input));
        EXPECT_TRUE(file_holds(dir / "out", "keep\n"));
        EXPECT_TRUE(file_holds(dir / "third", "also kept\n"));
    }
}

TEST(e2e_output, new_file_mode_follows_umask)
{
    const struct {
        const char* fault;
        int umask_value;
        mode_t mode;
    } cases[] = {
        {"umask_ignored_or_mode_too_narrow", 027, 0640},
        {"mode_not_0666_before_umask", 0, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        write_file(dir / "in", sample_input);
        run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path, .umask_value = c.umask_value});
        EXPECT_EQ(r.ended, "exit 0");
        struct stat st;
        ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

TEST(e2e_output, longer_existing_output_fully_replaced)
{
    temp_dir dir;
    write_file(dir / "in", sample_input);
    write_file(dir / "out", std::string(10000, 'x'));
    run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path});
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file_holds(dir / "out", sample_output));
}

// The shell's redirection has already decided whether the file was emptied;
// descriptor paths append to it.
TEST(e2e_output, descriptor_paths_keep_what_the_shell_decided)
{
    const struct {
        const char* fault;
        const char* script;
        std::string_view out;
    } cases[] = {
        {"dev_stdout_truncated_after_shell_append", "exec \"$1\" in /dev/stdout >> out", "old\n"},
        {"dev_stdout_after_shell_truncate_keeps_old", "exec \"$1\" in /dev/stdout > out", ""},
        {"dev_fd_truncated_after_shell_append", "exec \"$1\" in /dev/fd/1 >> out", "old\n"},
        {"dev_fd_other_than_standard_truncated", "exec \"$1\" in /dev/fd/3 3>> out", "old\n"},
        {"proc_self_fd_truncated_after_shell_append", "exec \"$1\" in /proc/self/fd/1 >> out", "old\n"},
        {"dev_stderr_truncated_after_shell_append", "exec \"$1\" in /dev/stderr 2>> out", "old\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        write_file(dir / "in", sample_input);
        write_file(dir / "out", "old\n");
        run_result r = run_shell(c.script, {.cwd = dir.path});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(file_holds(dir / "out", std::string(c.out) + std::string(sample_output)));
    }
}

// A device cannot be truncated and must not be tried.
TEST(e2e_output, device_output_not_truncated)
{
    temp_dir dir;
    write_file(dir / "in", sample_input);
    run_result r = run_tarnivel({"in", "/dev/null"}, {.cwd = dir.path});
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Streaming: each row reaches the output before the next line is read

TEST(e2e_streaming, fifo_input_row_flushed_before_next_read)
{
    temp_dir dir;
    const std::string fifo = dir / "in";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string lines[] = {"1 rs1 0 100 G A\n", "2 rs2 0 200 C T\n", "3 rs3 0 300 T G\n"};

    child_process c = spawn({program, "in", "/dev/stdout"}, {.cwd = dir.path});
    ASSERT_GE(c.pid, 0);
    auto wait_for = std::chrono::seconds(10);

    std::string why;
    int writer = open_fifo_writer(fifo, c, wait_for, why);
    if (writer < 0)
        FAIL() << why;

    std::string got, want;
    for (const std::string& line : lines) {
        ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        want += expected_row(line.substr(0, line.size() - 1));
        read_until(c.stdout_fd, got, want.size(), std::chrono::steady_clock::now() + wait_for);
        if (got != want) {
            ::close(writer);
            ::kill(c.pid, SIGKILL);
            finish(c);
            FAIL() << "row not flushed while the program waits for the next line; output so far: \""
                   << excerpt(got, 0, 200) << "\"";
        }
    }
    ::close(writer);
    run_result r = finish(c);
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(got + r.out, want));
}

}  // namespace
