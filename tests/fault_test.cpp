// Failures that come from outside the program: a disk that fills up (a file
// size limit), a write-back failure that only close reports, other writers
// appending to the same output, and an input file that shrinks while it is
// read. Each case checks the exact message, the exit status, and that
// nothing was lost: the input is unchanged and what reached the output is a
// prefix of what should have.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"
#include "readers.hpp"
#include "reference.hpp"
#include "test_support.hpp"

#ifndef TARNIVEL_BIN
#error "TARNIVEL_BIN must name the built program"
#endif
#ifndef TARNIVEL_CLOSE_FAILS
#error "TARNIVEL_CLOSE_FAILS must name the close-failing LD_PRELOAD library"
#endif
#ifndef TARNIVEL_APPEND_CHECK
#error "TARNIVEL_APPEND_CHECK must name the LD_PRELOAD library that checks appended writes"
#endif

namespace fs = std::filesystem;

namespace {

using namespace test_support;

testing::AssertionResult prefix_of(std::string_view got, std::string_view whole)
{
    if (got.size() <= whole.size() && whole.substr(0, got.size()) == got)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the " << got.size() << " bytes written are not a prefix of the "
                                       << whole.size() << " expected: "
                                       << same_bytes(got, whole.substr(0, got.size())).message();
}

// Disk space a file holds past its end, beyond what rounding its size up to
// 64 KiB explains: space taken ahead of the writes and never given back.
std::uint64_t held_past_end(const fs::path& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t rounded = (size + 65535) / 65536 * 65536;
    std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    return held > rounded ? held - rounded : 0;
}

// Rows of varied chromosomes, positions and allele orders in the shapes
// tables come in: mostly six columns split by single tabs, as PLINK writes
// them, short or (every eighth row) past the scanner's 64-byte block, some
// with CR before the line feed; every fourth split by spaces.
std::string table(std::size_t rows)
{
    static const char* const alleles[] = {"A", "C", "G", "T", "AT", "GTT"};
    const std::string long_tail(60, 'T');
    std::string text;
    for (std::size_t i = 0; i < rows; ++i) {
        const char* sep = i % 4 == 0 ? " " : "\t";
        std::string a1 = alleles[i % 6];
        if (i % 8 == 7)
            a1 += long_tail;
        text += std::to_string(i % 22 + 1) + sep + "rs" + std::to_string(i) + sep + "0" + sep +
                std::to_string(1000 + i * 7) + sep + a1 + sep + alleles[(i / 6 + 1 + i) % 6] +
                (i % 3 == 1 ? "\r\n" : "\n");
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
    // Both row loops, which write 64 KiB-aligned blocks from their own
    // buffers.
    for (const char* threads : {"TARNIVEL_THREADS=1", "TARNIVEL_THREADS=4"}) {
        SCOPED_TRACE(threads);
        // A new output, an old one that a whole table replaces, and an old
        // one with a second name, which is written in place.
        for (const char* before : {"new", "old", "second name"}) {
            SCOPED_TRACE(before);
            temp_dir dir;
            write_file(dir / "in", disk_input);
            std::string old_table = "precious\n";
            if (std::string(before) != "new")
                write_file(dir / "out", old_table);
            bool in_place = std::string(before) == "second name";
            if (in_place) {
                ASSERT_EQ(::link((dir / "out").c_str(), (dir / "twin").c_str()), 0);
            }
            run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path, .file_size_limit = limit, .env = {threads}});
            EXPECT_EQ(r.out, "");
            if (c.succeeds) {
                EXPECT_EQ(r.ended, "exit 0");
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(same_bytes(file_text(dir / "out"), disk_output));
            } else {
                EXPECT_EQ(r.ended, "exit 1");
                EXPECT_EQ(r.err, "Tarnivel: cannot write output 'out': File too large\n");
                if (std::string(before) == "new") {
                    EXPECT_FALSE(fs::exists(dir / "out")) << "a failed run left an output";
                } else if (!in_place) {
                    EXPECT_EQ(file_text(dir / "out"), old_table) << "the old table was not kept";
                } else {
                    ASSERT_TRUE(fs::exists(dir / "out")) << "the rows written before the failure were removed";
                    std::string kept = file_text(dir / "out");
                    EXPECT_LE(kept.size(), limit);
                    EXPECT_TRUE(prefix_of(kept, disk_output));
                    EXPECT_EQ(held_past_end(dir / "out"), 0u) << "space taken ahead was kept";
                }
                EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()),
                          in_place ? 3 : std::string(before) == "new" ? 1 : 2)
                    << "a temporary file was left";
            }
            EXPECT_TRUE(same_bytes(file_text(dir / "in"), disk_input)) << "the input changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(fault, disk_full, testing::ValuesIn(disk_cases),
                         [](const testing::TestParamInfo<disk_case>& info) { return std::string(info.param.fault); });

// ---------------------------------------------------------------------------
// Disk space taken ahead of the writes into an output file is given back:
// after a run, however it went, the file holds no space past its end. The
// input's rows either make output at a steady rate, or make much less per
// byte read in their last part (long identifiers), where the space taken for
// the rate of the first part is more than the output needs. A file size
// limit fails a run after space was taken.

struct space_case {
    const char* name;
    bool rate_falls;
    const char* threads;
    std::size_t limit;  // RLIMIT_FSIZE; 0: none
};

constexpr std::size_t space_limit = 4 << 20;

const space_case space_cases[] = {
    {"steady_rate_one_thread", false, "TARNIVEL_THREADS=1", 0},
    {"steady_rate_four_threads", false, "TARNIVEL_THREADS=4", 0},
    {"falling_rate_one_thread", true, "TARNIVEL_THREADS=1", 0},
    {"falling_rate_four_threads", true, "TARNIVEL_THREADS=4", 0},
    {"file_size_limit_one_thread", false, "TARNIVEL_THREADS=1", space_limit},
    {"file_size_limit_four_threads", false, "TARNIVEL_THREADS=4", space_limit},
};

void PrintTo(const space_case& c, std::ostream* os)
{
    *os << c.name;
}

// 300000 rows with "." for an identifier (8 MB of output), or 150000 of
// them and then 12000 whose identifiers take 400 bytes: the first make more
// bytes than they take, the second a seventh.
std::string space_table(bool rate_falls)
{
    std::string text;
    for (std::size_t i = 0; i < (rate_falls ? 150000u : 300000u); ++i)
        text += std::to_string(i % 22 + 1) + "\t.\t0\t" + std::to_string(1000 + i) + "\tA\tG\n";
    const std::string long_id(400, 'r');
    for (std::size_t i = 0; rate_falls && i < 12000; ++i)
        text += "7\t" + long_id + "\t0\t" + std::to_string(1000 + i) + "\tC\tT\n";
    return text;
}

class space_ahead : public testing::TestWithParam<space_case> {};

TEST_P(space_ahead, given_back_at_the_end)
{
    const space_case& c = GetParam();
    std::string input = space_table(c.rate_falls);
    std::string output = reference_transform(input);
    temp_dir dir;
    write_file(dir / "in", input);
    // A failed run keeps only the rows of an output written in place, which
    // a second name makes.
    if (c.limit != 0) {
        write_file(dir / "out", "");
        ASSERT_EQ(::link((dir / "out").c_str(), (dir / "twin").c_str()), 0);
    }
    run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path,
                                                .file_size_limit = c.limit != 0 ? c.limit : RLIM_INFINITY,
                                                .env = {c.threads}});
    if (c.limit == 0) {
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(file_text(dir / "out"), output));
    } else {
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot write output 'out': File too large\n");
        EXPECT_TRUE(prefix_of(file_text(dir / "out"), output));
    }
    EXPECT_EQ(held_past_end(dir / "out"), 0u);
}

INSTANTIATE_TEST_SUITE_P(fault, space_ahead, testing::ValuesIn(space_cases),
                         [](const testing::TestParamInfo<space_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A failure only close reports: the LD_PRELOAD library fails close(2) for
// any file whose name ends in "close-fails.out", after really closing it.

const std::string close_input = table(50);

TEST(close_failure, failure_only_close_reports_ignored)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    // A new output and an old one are replaced only by a table whose close
    // succeeded; one with a second name is written in place, where the rows
    // were written and only the close failed.
    for (const char* before : {"new", "old", "second name"}) {
        SCOPED_TRACE(before);
        temp_dir dir;
        write_file(dir / "in", close_input);
        if (std::string(before) != "new")
            write_file(dir / "close-fails.out", "precious\n");
        if (std::string(before) == "second name") {
            ASSERT_EQ(::link((dir / "close-fails.out").c_str(), (dir / "twin").c_str()), 0);
        }
        run_result r = run_tarnivel({"in", "close-fails.out"}, {.cwd = dir.path, .preload = TARNIVEL_CLOSE_FAILS});
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot write output 'close-fails.out': Input/output error\n");
        EXPECT_EQ(r.out, "");
        if (std::string(before) == "new") {
            EXPECT_FALSE(fs::exists(dir / "close-fails.out"));
        } else if (std::string(before) == "old") {
            EXPECT_EQ(file_text(dir / "close-fails.out"), "precious\n");
        } else {
            EXPECT_TRUE(same_bytes(file_text(dir / "close-fails.out"), reference_transform(close_input)));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()),
                  std::string(before) == "new" ? 1 : std::string(before) == "old" ? 2 : 3)
            << "a temporary file was left";
        EXPECT_TRUE(same_bytes(file_text(dir / "in"), close_input)) << "the input changed";
    }
}

// The control: under the same library, any other output closes cleanly, so
// the failure above comes from that one close and not from the library.
TEST(close_failure, clean_close_reported_as_failure)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    temp_dir dir;
    write_file(dir / "in", close_input);
    run_result r = run_tarnivel({"in", "other.out"}, {.cwd = dir.path, .preload = TARNIVEL_CLOSE_FAILS});
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(file_text(dir / "other.out"), reference_transform(close_input)));
}

// ---------------------------------------------------------------------------
// Appended output keeps whole rows in every write: append_check, an
// LD_PRELOAD library, records each write into a descriptor opened for
// appending that would cut a row in two (plain rows that do not end with a
// line feed; for a .gz name, bytes that are not whole BGZF members or
// whose last member does not end with a row). Two appenders at once break
// each other's rows only when their writes happen to meet at a split; the
// library sees every split write of a single run. It is preloaded into the
// program alone, not the shell and tools around it.

// What the library recorded in `log`, shortened: none is a success.
testing::AssertionResult nothing_recorded(const std::string& log)
{
    std::string lines = read_file(log).value_or("");
    if (lines.empty())
        return testing::AssertionSuccess();
    // Each line ends with a line feed.
    std::size_t count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    std::size_t shown = 0;
    for (int k = 0; k < 3 && shown < lines.size(); ++k)
        shown = lines.find('\n', shown) + 1;
    return testing::AssertionFailure() << count << " split write(s), the first:\n" << lines.substr(0, shown);
}

// Rows of a thousand bytes and, every fortieth, a line of some 100 KiB,
// which runs over the threads' chunk edges; `huge`: two lines of 1.5 MiB
// too, whose rows are larger than any output buffer and go out in writes
// of their own.
std::string long_line_table(bool huge)
{
    std::string text;
    for (std::size_t i = 0; i < 1500; ++i) {
        std::size_t allele = i % 40 == 5 ? 40000 + i * 7 % 20000 : 300 + i * 13 % 400;
        if (huge && (i == 700 || i == 701))
            allele = 3 << 19;
        text += std::to_string(i % 22 + 1) + (i % 3 == 0 ? " rs" : "\trs") + std::to_string(i) + "\t0\t" +
                std::to_string(1000 + i) + "\t" + std::string(allele, 'A') + "\t" + std::string(allele + i % 3, 'C') +
                "\n";
    }
    return text;
}

TEST(append_check, appended_write_splits_a_row)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    // Each several MB of rows: the buffers of one thread and of several
    // fill many times over, and a row larger than the output buffer must
    // still go out in one write, as BGZF members held until the row ends.
    const struct {
        std::string rows;
        const char* name;
    } tables[] = {
        {table(200000), "short rows"},
        {long_line_table(false), "long lines"},
        {long_line_table(true), "long lines and rows past the buffers"},
    };
    const std::string kept = "1\tkept:1:A:C\t0\t1\tA\tC\t\n";
    // "$1" is the program, which writes to `all`, or BGZF to `all.gz`; the
    // shell opens it for appending. From a file, and through a pipe, where
    // one thread sends its rows on whenever no more input is ready.
    const struct {
        const char* script;
        bool bgzf;
    } runs[] = {
        {"LD_PRELOAD=\"$CHECK\" \"$1\" big.bim /dev/stdout >> all", false},
        {"LD_PRELOAD=\"$CHECK\" \"$1\" big.bim all >> all", false},
        {"cat big.bim | LD_PRELOAD=\"$CHECK\" \"$1\" /dev/stdin /dev/stdout >> all", false},
        {"LD_PRELOAD=\"$CHECK\" \"$1\" big.bim all.gz >> all.gz", true},
        {"cat big.bim | LD_PRELOAD=\"$CHECK\" \"$1\" /dev/stdin all.gz >> all.gz", true},
    };
    for (const auto& big : tables) {
        const std::string keyed = reference_transform(big.rows);
        for (const char* threads : {"1", "2", "4"}) {
            for (const auto& run : runs) {
                SCOPED_TRACE(std::string(run.script) + " on " + threads + " thread(s), " + big.name);
                temp_dir dir;
                write_file(dir / "big.bim", big.rows);
                write_file(dir / "kept", kept);
                ASSERT_EQ(run_shell(run.bgzf ? "gzip -c kept > all.gz" : "cp kept all", {.cwd = dir.path}).ended,
                          "exit 0");
                run_result r = run_shell(run.script, {.cwd = dir.path,
                                                      .env = {std::string("TARNIVEL_THREADS=") + threads,
                                                              std::string("CHECK=") + TARNIVEL_APPEND_CHECK,
                                                              "APPEND_CHECK_LOG=" + (dir / "log")}});
                EXPECT_EQ(r.ended, "exit 0");
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(nothing_recorded(dir / "log"));
                if (run.bgzf) {
                    EXPECT_EQ(run_shell("gzip -dc all.gz > all", {.cwd = dir.path}).ended, "exit 0");
                }
                EXPECT_TRUE(same_bytes(file_text(dir / "all"), kept + keyed));
            }
        }
    }
}

// The control: the library records the writes that split rows, and only
// those, made by tools whose writes are known.
TEST(append_check, split_writes_missed)
{
    // `rows`: some 100 KB, one write of cat, many of dd, two BGZF members
    // (bgzip writes each on its own, the first ending inside a row);
    // `few`: one member.
    const std::string rows = table(3000);
    const struct {
        const char* script;
        const char* recorded;  // in every line the library wrote; "" for none
    } cases[] = {
        {"dd if=rows bs=1000 status=none >> all", "ends inside a row"},
        {"cat rows >> all", ""},
        {"dd if=rows bs=1000 status=none > all", ""},
        {"bgzip -c rows | dd bs=1000 status=none >> all.gz", "is not whole BGZF members"},
        {"bgzip -c rows >> all.gz", "is BGZF members whose rows end inside a row"},
        {"printf '1 rs1 0 5 A C' | bgzip -c >> all.gz", "is BGZF members whose rows end inside a row"},
        {"bgzip -c few >> all.gz", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        temp_dir dir;
        write_file(dir / "rows", rows);
        write_file(dir / "few", close_input);
        run_result r = run_shell(c.script, {.cwd = dir.path,
                                            .preload = TARNIVEL_APPEND_CHECK,
                                            .env = {"APPEND_CHECK_LOG=" + (dir / "log")}});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        std::string lines = read_file(dir / "log").value_or("");
        if (*c.recorded == '\0') {
            EXPECT_EQ(lines, "");
            continue;
        }
        EXPECT_NE(lines, "");
        for (std::size_t at = 0; at < lines.size();) {
            std::size_t end = lines.find('\n', at);
            std::string line = lines.substr(at, end - at);
            EXPECT_NE(line.find(c.recorded), std::string::npos) << line;
            at = end == std::string::npos ? lines.size() : end + 1;
        }
    }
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
    planned_reads reads;
    reads.sizes = plan;
    reads.count = std::size(plan);
    use_read_plan(in, reads);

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
