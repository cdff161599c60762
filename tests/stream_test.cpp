// Buffered input and output, and the row loop over both: lines must come out
// whole wherever the reads happen to end, and write failures must stick.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <unistd.h>

#include <isa-l/crc.h>

#include "bgzf.hpp"
#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"
#include "engine_sizes.hpp"
#include "parallel.hpp"
#include "source.hpp"
#include "readers.hpp"
#include "test_support.hpp"

using namespace std::string_literals;

namespace {

using test_support::memfd_holding;
using test_support::read_fd;

// The input cut at each line feed; a line feed at the very end adds no line.
std::vector<std::string> lines_of(const std::string& input)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t lf = input.find('\n', start);
        if (lf == std::string::npos)
            lf = input.size();
        lines.push_back(input.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

bool white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The output row of one line, built the plain way.
std::string row_for(const std::string& line)
{
    std::vector<std::string> col;
    std::size_t i = 0;
    while (col.size() < 6) {
        while (i < line.size() && white(line[i]))
            ++i;
        if (i == line.size())
            break;
        std::size_t start = i;
        while (i < line.size() && !white(line[i]))
            ++i;
        col.push_back(line.substr(start, i - start));
    }
    col.resize(6);
    std::string lo = col[4], hi = col[5];
    if (std::memcmp(lo.data(), hi.data(), std::min(lo.size(), hi.size())) > 0 ||
        (std::memcmp(lo.data(), hi.data(), std::min(lo.size(), hi.size())) == 0 && lo.size() > hi.size()))
        std::swap(lo, hi);
    return col[0] + "\t" + col[0] + ":" + col[3] + ":" + lo + ":" + hi + "\t" + col[2] + "\t" + col[3] + "\t" +
           col[4] + "\t" + col[5] + "\t\n";
}

std::string rows_for(const std::string& input)
{
    std::string rows;
    for (const std::string& line : lines_of(input))
        rows += row_for(line);
    return rows;
}

struct read_plan {
    const char* name;
    std::vector<std::size_t> sizes;  // empty: every read asks for all the free room
};

const read_plan read_plans[] = {
    {"whole reads", {}},
    {"1-byte reads", {1}},
    {"reads of 1, 2 and 3 bytes", {1, 2, 3}},
    {"mixed reads, some unlimited", {3, 1, 1, 2, 0, 5}},
};

// The reads a plan makes, counted from the first.
void use_plan(input_stream& in, const read_plan& plan, planned_reads& reads)
{
    reads.sizes = plan.sizes.data();
    reads.count = plan.sizes.size();
    reads.reads = 0;
    use_read_plan(in, reads);
}

::testing::AssertionResult positions_ordered(const input_stream& in)
{
    if (in.begin <= in.scanned && in.scanned <= in.end && in.end <= in.capacity)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "begin " << in.begin << " scanned " << in.scanned << " end " << in.end
                                         << " capacity " << in.capacity;
}

// Every line take_line hands out, refilling whenever it has none.
std::vector<std::string> taken_lines(input_stream& in)
{
    std::vector<std::string> lines;
    for (int rounds = 0; rounds < 1000000; ++rounds) {
        std::string_view line;
        while (take_line(in, line)) {
            EXPECT_TRUE(positions_ordered(in));
            EXPECT_TRUE(line.data() >= in.buffer && line.data() + line.size() <= in.buffer + in.capacity);
            // The padding after a handed-out line must be readable.
            volatile char sink = 0;
            for (std::size_t i = 0; i < input_padding; ++i)
                sink = sink ^ line.data()[line.size() + i];
            lines.emplace_back(line);
        }
        if (in.at_end)
            return lines;
        refill_status status = refill(in);
        EXPECT_TRUE(status == refill_status::ok || status == refill_status::end_of_input)
            << "refill failed: " << std::strerror(errno);
        EXPECT_TRUE(positions_ordered(in));
        if (status != refill_status::ok && status != refill_status::end_of_input)
            return lines;
    }
    ADD_FAILURE() << "no end of input";
    return lines;
}

TEST(InputStream, LinesAreTheInputCutAtLineFeeds)
{
    const std::size_t capacities[] = {1, 2, 3, 7, 64};
    for (std::size_t capacity : capacities) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        std::string long_line;
        for (std::size_t i = 0; i < 20 * capacity + 1000; ++i)
            long_line += static_cast<char>('a' + i % 26);
        const std::pair<const char*, std::string> inputs[] = {
            {"empty", ""},
            {"one line feed", "\n"},
            {"two line feeds", "\n\n"},
            {"one byte", "a"},
            {"one line", "a\n"},
            {"last line without line feed", "a\nb"},
            {"empty lines between", "a\n\n\nb\n"},
            {"CR, NUL and high bytes stay in the line", "1 \r\0\x80\n\xff\r\n\0"s},
            {"line of capacity - 1", std::string(capacity - 1, 'x') + "\nnext\n"},
            {"line of capacity", std::string(capacity, 'x') + "\nnext\n"},
            {"line of capacity + 1", std::string(capacity + 1, 'x') + "\nnext\n"},
            {"unterminated line of capacity", std::string(capacity, 'x')},
            {"unterminated line of capacity + 1", "a\n" + std::string(capacity + 1, 'x')},
            {"line that grows the buffer several times", "a\n" + long_line + "\nb\n" + long_line},
            {"many short lines", [] {
                 std::string s;
                 for (int i = 0; i < 200; ++i)
                     s += std::string(static_cast<std::size_t>(i % 5), 'k') + "\n";
                 return s;
             }()},
        };
        for (const auto& [name, input] : inputs) {
            SCOPED_TRACE(name);
            std::size_t longest = 0;
            for (const std::string& line : lines_of(input))
                longest = std::max(longest, line.size());
            for (const read_plan& plan : read_plans) {
                SCOPED_TRACE(plan.name);
                int fd = memfd_holding(input);
                ASSERT_GE(fd, 0);
                input_stream in;
                ASSERT_TRUE(input_open(in, fd, capacity));
                planned_reads reads;
                use_plan(in, plan, reads);
                EXPECT_EQ(taken_lines(in), lines_of(input));
                // Only a line that does not fit makes the buffer grow.
                EXPECT_LE(in.capacity, std::max(capacity, 2 * longest));
                input_release(in);
                ::close(fd);
            }
        }
    }
}

// Lines that meet every awkward point of the row loop: blocks of 64 bytes,
// tab-separated rows that fit a block or just miss, long columns, missing
// columns, CR, NUL and high bytes.
std::string fixture_table()
{
    const std::string lines[] = {
        "1 rs42 0 752 G A",
        "1\trs42\t0\t752\tA\tG",
        "",
        "2 rs7",
        "a",
        "1 rs1 0 100 A",
        "1 rs1 0 100 A G\r2 rs2 0 200 C T\r",
        "1\trs1\t0\t100\tA\tG\r",
        "  \t\v\f\r ",
        "\0 \x80 \xff : A\0 A"s,
        "1\trs\t\t0\t100\tA\tG",
        "\t1\trs\t0\t100\tA\tG",
        "1\trs\t0\t100\tA\tG\t",
        "1\trs\t0\t100\tA\tG\tX",
        "1\trs\t0\t100\tA",
        "1\trs\t\t100\tA\tG",  // five tabs, one column empty
        "\trs\t0\t100\tA\tG",
        "1\trs\t0\t100\tA\t",
        "chr7 rs1 0.5 123456789 ACGTACGTACGTACGTACGTACGT A extra cols",
        "X\trs" + std::string(40, '9') + "\t0\t1\tAT\tA",  // 63 bytes
        "X\trs" + std::string(41, '9') + "\t0\t1\tAT\tA",  // 64 bytes
        "X\trs" + std::string(42, '9') + "\t0\t1\tAT\tA",  // 65 bytes
        "chrUn_KI270742v1\trs1234567890123\t0.123456\t123456789\tACGTACGTACGT\tA",
        std::string(70, 'c') + " id " + std::string(64, 'g') + " 5 " + std::string(65, 'A') + "\t" + std::string(129, 'T'),
        std::string(1000, 'L'),
        "1 rs3 0 300 T C",
    };
    std::string table;
    for (const std::string& line : lines)
        table += line + "\n";
    // Tab-separated rows short enough for one block, with columns 3 to 6
    // (tabs included) around each multiple of 16 bytes long.
    for (std::size_t tail : {7, 15, 16, 17, 31, 32, 33, 47, 48, 49}) {
        std::string col3;
        for (std::size_t i = 0; i + 6 < tail; ++i)
            col3 += static_cast<char>('0' + i % 10);
        table += "c" + std::to_string(tail) + "\trs\t" + col3 + "\t1\tT\tA\n";
    }
    return table;
}

// Seeded random lines of white space, NUL, high bytes and short words, so
// that lines of every length start at every offset of a block.
std::string random_table(unsigned seed, int count)
{
    std::mt19937 gen(seed);
    const std::string pieces[] = {" ", "\t", "\v", "\f", "\r", "  ", "\0"s, "\x80", "\xff", ":", "A", "G", "rs1",
                                  "12345", "chr", "ACGTACGT"};
    std::string table;
    for (int i = 0; i < count; ++i) {
        std::size_t parts = gen() % 40;
        for (std::size_t k = 0; k < parts; ++k)
            table += pieces[gen() % std::size(pieces)];
        table += '\n';
    }
    return table;
}

TEST(FilterRows, RowsMatchTheLineByLineTransform)
{
    const std::string table = fixture_table();
    const std::pair<const char*, std::string> inputs[] = {
        {"fixture table", table},
        {"fixture table without the last line feed", table.substr(0, table.size() - 1)},
        {"random lines", random_table(20261221, 150)},
        {"empty input", ""},
    };
    const std::size_t in_capacities[] = {1, 2, 3, 5, 16, 63, 64, 65, 200, input_default_capacity};
    // Buffers from 1,280 bytes on are sent on, whole rows, whenever they are
    // nearly full; smaller ones take the lines one by one.
    const std::size_t out_capacities[] = {1, 8, 100, 1279, 1280, 1281, 2000, output_default_capacity};
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        const std::string want = rows_for(input);
        for (std::size_t in_capacity : in_capacities) {
            for (const read_plan& plan : read_plans) {
                for (std::size_t out_capacity : out_capacities) {
                    SCOPED_TRACE("input capacity " + std::to_string(in_capacity) + ", " + plan.name +
                                 ", output capacity " + std::to_string(out_capacity));
                    int in_fd = memfd_holding(input);
                    int out_fd = ::memfd_create("output", 0);
                    ASSERT_GE(in_fd, 0);
                    ASSERT_GE(out_fd, 0);
                    input_stream in;
                    output_stream out;
                    ASSERT_TRUE(input_open(in, in_fd, in_capacity));
                    ASSERT_TRUE(output_open(out, out_fd, out_capacity));
                    planned_reads reads;
                use_plan(in, plan, reads);
                    EXPECT_EQ(filter_rows(in, out), filter_status::ok);
                    EXPECT_EQ(out.error, 0);
                    // filter_rows flushes: everything is out before the close.
                    EXPECT_EQ(read_fd(out_fd), want);
                    input_release(in);
                    output_release(out);
                    ::close(in_fd);
                    ::close(out_fd);
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

// With a pipe as input, each row must reach the output before the loop waits
// for the next line; otherwise an interactive pipeline hangs.
TEST(FilterRows, EachRowLeavesBeforeTheNextRead)
{
    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    ASSERT_EQ(::pipe(out_pipe), 0);
    input_stream in;
    output_stream out;
    ASSERT_TRUE(input_open(in, in_pipe[0]));
    ASSERT_TRUE(output_open(out, out_pipe[1]));
    filter_status status = filter_status::read_error;
    std::thread loop([&] {
        status = filter_rows(in, out);
        output_close(out);
    });

    auto next_output = [&](std::size_t n) {
        std::string got;
        while (got.size() < n) {
            pollfd p{out_pipe[0], POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                break;
            char chunk[256];
            ssize_t k = ::read(out_pipe[0], chunk, sizeof chunk);
            if (k <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(k));
        }
        return got;
    };
    const std::string lines[] = {"1 rs1 0 100 A G\n", "2\trs2\t0\t200\tT\tC\n", "3 rs3"};
    for (const std::string& line : lines) {
        EXPECT_EQ(::write(in_pipe[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        if (&line == &lines[2])
            break;
        std::string want = row_for(line.substr(0, line.size() - 1));
        EXPECT_EQ(next_output(want.size()), want) << "row still held back while the input is waited for";
    }
    ::close(in_pipe[1]);
    EXPECT_EQ(next_output(row_for("3 rs3").size()), row_for("3 rs3"));
    loop.join();
    EXPECT_EQ(status, filter_status::ok);
    input_release(in);
    output_release(out);
    ::close(in_pipe[0]);
    ::close(out_pipe[0]);
}

// The same for compressed input and output: a read that brings bytes but no
// table yet (the first byte of the next deflate block) must not be followed
// by one that waits while rows sit in an unfinished BGZF member.
TEST(FilterRows, CompressedRowsLeaveBeforeAReadThatWaits)
{
    const std::string rows = "1 rs1 0 100 A G\n2 rs2 0 200 T C\n";
    // A gzip member whose table comes in stored deflate blocks, so the test
    // knows where each ends: the header, a block with the rows, then the
    // byte that starts the last block, and later that block and the trailer.
    std::string first = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    auto stored = [](bool last, std::string_view data) {
        auto n = static_cast<unsigned>(data.size());
        std::string block(1, last ? '\x01' : '\x00');
        for (unsigned v : {n, ~n & 0xffffu})
            block += {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
        return block + std::string(data);
    };
    first += stored(false, rows);
    std::string last = stored(true, "");
    std::uint32_t crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(rows.data()), rows.size());
    for (std::uint32_t v : {crc, static_cast<std::uint32_t>(rows.size())})
        for (int k = 0; k < 4; ++k)
            last += static_cast<char>((v >> (8 * k)) & 0xff);

    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    ASSERT_EQ(::pipe(out_pipe), 0);
    source src;
    ASSERT_TRUE(source_open(src, in_pipe[0], input_format::gzip, nullptr, 0));
    const std::size_t read_limit = first.size();  // the first read stops short of the next block's first byte
    limit_source_reads(src, read_limit);
    input_stream in;
    output_stream out;
    ASSERT_TRUE(input_open(in, in_pipe[0]));
    in.src = &src;
    ASSERT_TRUE(output_open(out, out_pipe[1]));
    ASSERT_TRUE(output_use_bgzf(out));
    std::string both = first + last.substr(0, 1);
    ASSERT_EQ(::write(in_pipe[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
    filter_status status = filter_status::read_error;
    std::thread loop([&] {
        status = filter_rows(in, out);
        if (status == filter_status::ok)
            output_finish(out);
        output_close(out);
    });

    // One whole member must come out holding both rows while the input waits.
    std::string got;
    bgzf_header h;
    for (;;) {
        h = bgzf_parse_header(reinterpret_cast<const unsigned char*>(got.data()), got.size());
        if (h.kind == gzip_member_kind::bgzf && got.size() >= h.block_size)
            break;
        pollfd p{out_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            break;
        char chunk[4096];
        ssize_t k = ::read(out_pipe[0], chunk, sizeof chunk);
        if (k <= 0)
            break;
        got.append(chunk, static_cast<std::size_t>(k));
    }
    std::string member_rows(bgzf_max_data, '\0');
    std::size_t size = 0;
    inflate_state* d = bgzf_alloc_decoder();
    const char* bad = h.kind == gzip_member_kind::bgzf && got.size() >= h.block_size
                          ? bgzf_decode_block(d, reinterpret_cast<const unsigned char*>(got.data()), h.block_size,
                                              h.header_size, member_rows.data(), size)
                          : "no whole member came out while the input waited";
    bgzf_free_decoder(d);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(member_rows.substr(0, size), row_for("1 rs1 0 100 A G") + row_for("2 rs2 0 200 T C"));

    std::string rest = last.substr(1);
    EXPECT_EQ(::write(in_pipe[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(in_pipe[1]);
    loop.join();
    EXPECT_EQ(status, filter_status::ok);
    input_release(in);
    output_release(out);
    source_release(src);
    ::close(in_pipe[0]);
    ::close(out_pipe[0]);
}

TEST(FilterRows, FailuresAreReported)
{
    // Reading a directory fails with EISDIR.
    {
        int dir = ::open("/", O_RDONLY | O_DIRECTORY);
        int out_fd = ::memfd_create("output", 0);
        ASSERT_GE(dir, 0);
        input_stream in;
        output_stream out;
        ASSERT_TRUE(input_open(in, dir));
        ASSERT_TRUE(output_open(out, out_fd));
        EXPECT_EQ(filter_rows(in, out), filter_status::read_error);
        EXPECT_EQ(errno, EISDIR);
        EXPECT_EQ(read_fd(out_fd), "");
        input_release(in);
        output_release(out);
        ::close(dir);
        ::close(out_fd);
    }
    // A full device fails the first flush.
    {
        int in_fd = memfd_holding("1 rs1 0 100 A G\n2 rs2 0 200 C T\n");
        int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(in_fd, 0);
        ASSERT_GE(full, 0);
        input_stream in;
        output_stream out;
        ASSERT_TRUE(input_open(in, in_fd));
        ASSERT_TRUE(output_open(out, full));
        EXPECT_EQ(filter_rows(in, out), filter_status::write_error);
        EXPECT_EQ(out.error, ENOSPC);
        input_release(in);
        output_release(out);
        ::close(in_fd);
        ::close(full);
    }
}

// An input memfd holding a table and an empty output memfd, with streams
// over them; everything is released at the end of the scope.
struct memfd_streams {
    int in_fd = -1;
    int out_fd = -1;
    input_stream in;
    output_stream out;

    ~memfd_streams()
    {
        input_release(in);
        output_release(out);
        for (int fd : {in_fd, out_fd})
            if (fd >= 0)
                ::close(fd);
    }
};

// `file_input`: the input is taken as the file it is, whose reads never
// wait, as the program takes a regular file.
bool open_streams(memfd_streams& s, const std::string& input, std::size_t in_capacity, std::size_t out_capacity,
                  bool file_input = false)
{
    s.in_fd = memfd_holding(input);
    s.out_fd = ::memfd_create("output", 0);
    bool opened = s.in_fd >= 0 && s.out_fd >= 0 && input_open(s.in, s.in_fd, in_capacity) &&
                  output_open(s.out, s.out_fd, out_capacity);
    s.in.never_waits = file_input;
    return opened;
}

// A read that fails partway, on one thread or several: every line read
// before it becomes its row, nothing after, and the failure is reported.
TEST(RowLoops, ReadFailingPartwayKeepsTheRowsBeforeIt)
{
    const std::string input = random_table(20261222, 300);
    const unsigned thread_counts[] = {0, 1, 2, 4};  // 0: filter_rows
    const std::size_t failing_reads[] = {0, 1, 7, 40};
    for (unsigned threads : thread_counts) {
        for (std::size_t failing : failing_reads) {
            for (bool file_input : {false, true}) {
                SCOPED_TRACE((threads == 0 ? std::string("filter_rows") : std::to_string(threads) + " threads") +
                             ", read " + std::to_string(failing) + " fails" + (file_input ? ", from a file" : ""));
                // Reads of 100 bytes, then the failure; a buffer of 1000 bytes
                // always has room for 100.
                std::vector<std::size_t> plan(failing, 100);
                plan.push_back(read_plan_fails);
                std::string read_before = input.substr(0, 100 * failing);
                std::string want = rows_for(read_before.substr(0, read_before.rfind('\n') + 1));

                memfd_streams s;
                ASSERT_TRUE(open_streams(s, input, 1000, 300, file_input));
                planned_reads reads;
                reads.sizes = plan.data();
                reads.count = plan.size();
                use_read_plan(s.in, reads);
                errno = 0;
                filter_status status =
                    threads == 0 ? filter_rows(s.in, s.out) : filter_rows_parallel(s.in, s.out, {threads, chunk_mode::read, 64});
                EXPECT_EQ(status, filter_status::read_error);
                EXPECT_EQ(errno, EIO);
                // From a file, rows wait in the buffer until it fills; the
                // program writes them out after the failure.
                ASSERT_TRUE(output_flush(s.out));
                EXPECT_EQ(read_fd(s.out_fd), want);
            }
        }
    }
}

// A disk that fills while several threads write: the failure is reported,
// every thread stops, and what was written is the start of the output.
TEST(RowLoops, ParallelWriteFailureStopsEveryThread)
{
    const std::string input = random_table(20261223, 3000);
    const std::string want = rows_for(input);
    ASSERT_GT(want.size(), 100000u);
    ASSERT_NE(::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const unsigned thread_counts[] = {1, 2, 4, 6};
    const std::size_t write_blocks[] = {0, 64, parallel_write_block};
    const rlim_t limits[] = {0, 1000, 70000};
    for (unsigned threads : thread_counts) {
        for (std::size_t block : write_blocks) {
            for (rlim_t limit : limits) {
                for (bool file_input : {false, true}) {
                    SCOPED_TRACE(std::to_string(threads) + " threads, write block " + std::to_string(block) +
                                 ", file size limit " + std::to_string(limit) + (file_input ? ", from a file" : ""));
                    memfd_streams s;
                    ASSERT_TRUE(open_streams(s, input, 2000, 700, file_input));
                    rlimit small = saved;
                    small.rlim_cur = limit;
                    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
                    filter_status status = filter_rows_parallel(s.in, s.out, {threads, chunk_mode::read, block});
                    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
                    EXPECT_EQ(status, filter_status::write_error);
                    EXPECT_EQ(s.out.error, EFBIG);
                    std::string got = read_fd(s.out_fd);
                    EXPECT_LE(got.size(), limit);
                    EXPECT_EQ(got, want.substr(0, got.size()));
                }
            }
        }
    }
}

TEST(OutputStream, CloseOnFullDeviceReportsNoSpace)
{
    // Buffered bytes fail only at the close; a piece larger than the buffer
    // fails at once and the close still reports it.
    const std::size_t capacities[] = {1, 8, output_default_capacity};
    const std::string row = "1\t1:100:A:G\t0\t100\tA\tG\t\n";
    for (std::size_t capacity : capacities) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        output_stream out;
        ASSERT_TRUE(output_open(out, full, capacity));
        bool appended = output_append(out, row.data(), row.size());
        EXPECT_EQ(appended, row.size() <= capacity);
        EXPECT_FALSE(output_close(out));
        EXPECT_EQ(out.error, ENOSPC);
        output_release(out);
    }
}

TEST(OutputStream, WriteErrorIsSticky)
{
    // A non-blocking pipe that fills up fails with EAGAIN; once it has room
    // again nothing more may go out, or the output would have a hole.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    output_stream out;
    ASSERT_TRUE(output_open(out, p[1], 8));
    const std::string big(4 << 20, 'z');
    EXPECT_FALSE(output_append(out, big.data(), big.size()));
    EXPECT_EQ(out.error, EAGAIN);
    char chunk[1 << 16];
    while (::read(p[0], chunk, sizeof chunk) > 0) {
    }
    EXPECT_FALSE(output_append(out, "x\n", 2));
    EXPECT_FALSE(output_flush(out));
    EXPECT_FALSE(output_append(out, big.data(), 100));
    EXPECT_EQ(::read(p[0], chunk, sizeof chunk), -1) << "bytes were written after the error";
    EXPECT_FALSE(output_close(out));
    EXPECT_EQ(out.error, EAGAIN);
    EXPECT_EQ(::read(p[0], chunk, sizeof chunk), 0) << "bytes were written after the error";
    output_release(out);
    ::close(p[0]);
}

}  // namespace
