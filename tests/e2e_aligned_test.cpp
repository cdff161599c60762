// End-to-end tests of where the program's writes end, recorded by
// write_offsets (an LD_PRELOAD library that logs the offset and size of
// every write into a regular file). A plain table that Tarnivel writes into
// a regular file it opened itself, from a regular input, goes out in writes
// that each end on a 64 KiB boundary of the file but the last, which a page
// cache takes much faster than writes that end anywhere; the writes follow
// each other without a gap or an overlap. A file handed over (others may
// share it) and an input through a pipe (a block's last rows would wait
// for the next read) get writes that end with a whole row instead.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#ifndef TARNIVEL_BIN
#error "TARNIVEL_BIN must name the built program"
#endif
#ifndef TARNIVEL_WRITE_OFFSETS
#error "TARNIVEL_WRITE_OFFSETS must name the LD_PRELOAD library that records the offsets of writes"
#endif

#include "reference.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

constexpr std::uint64_t block = 64 * 1024;

// One line of the library's log.
struct recorded_write {
    std::uint64_t dev = 0, ino = 0;
    long long offset = 0, bytes = 0;
    int last = -1;  // the last byte written, -1 for none
    std::string path;
};

std::vector<recorded_write> read_log(const std::string& log)
{
    std::vector<recorded_write> writes;
    std::istringstream lines(read_file(log).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        recorded_write w;
        fields >> w.dev >> w.ino >> w.offset >> w.bytes >> w.last;
        std::getline(fields >> std::ws, w.path);
        writes.push_back(w);
    }
    return writes;
}

// The recorded writes into the file `path` names now, under whatever name
// they were made (a temporary file put in place keeps its inode).
std::vector<recorded_write> writes_into(const std::vector<recorded_write>& all, const std::string& path)
{
    std::vector<recorded_write> mine;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return mine;
    for (const recorded_write& w : all)
        if (w.dev == static_cast<std::uint64_t>(st.st_dev) && w.ino == static_cast<std::uint64_t>(st.st_ino))
            mine.push_back(w);
    return mine;
}

std::string describe(const recorded_write& w)
{
    return std::to_string(w.bytes) + " bytes at " + std::to_string(w.offset) + " into '" + w.path + "'";
}

// The writes, in the order made, cover the `size` bytes of the file from
// its start, each beginning where the one before ended.
testing::AssertionResult cover_the_file(const std::vector<recorded_write>& writes, std::uint64_t size)
{
    if (writes.empty())
        return testing::AssertionFailure() << "no write into the file was recorded";
    long long at = 0;
    for (std::size_t k = 0; k < writes.size(); ++k) {
        const recorded_write& w = writes[k];
        if (w.bytes <= 0 || w.offset != at)
            return testing::AssertionFailure() << "write " << k << " of " << writes.size() << " is " << describe(w)
                                               << ", where the writes before it ended at " << at;
        at += w.bytes;
    }
    if (static_cast<std::uint64_t>(at) != size)
        return testing::AssertionFailure() << "the writes end at " << at << " in a file of " << size << " bytes";
    return testing::AssertionSuccess();
}

// Every write but the last ends on a block boundary of the file.
testing::AssertionResult end_on_blocks(const std::vector<recorded_write>& writes)
{
    for (std::size_t k = 0; k + 1 < writes.size(); ++k) {
        const recorded_write& w = writes[k];
        if (static_cast<std::uint64_t>(w.offset + w.bytes) % block != 0)
            return testing::AssertionFailure() << "write " << k << " of " << writes.size() << " is " << describe(w)
                                               << ", which ends " << (w.offset + w.bytes) % block
                                               << " bytes past a 64 KiB boundary";
    }
    return testing::AssertionSuccess();
}

// Every write ends with a row.
testing::AssertionResult end_with_rows(const std::vector<recorded_write>& writes)
{
    for (std::size_t k = 0; k < writes.size(); ++k)
        if (writes[k].last != '\n')
            return testing::AssertionFailure() << "write " << k << " of " << writes.size() << " is "
                                               << describe(writes[k]) << ", which ends inside a row";
    return testing::AssertionSuccess();
}

// Some 6 MiB of rows in the shapes tables come in, from a seeded generator:
// mostly six columns split by single tabs, some split by runs of spaces and
// tabs, CR LF now and then, lines short of a column or with more, and every
// few hundred rows one of some KiB, which the threads' 64 KiB chunks cut.
// No row is near the 256 KiB of an output buffer, which a row larger than
// it would leave in a write of its own.
std::string table()
{
    std::uint64_t seed = 0x0ff5e75a1e5ULL;
    auto next = [&seed](std::uint64_t bound) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % bound;
    };
    const std::string_view bases = "ACGT";
    std::string text;
    for (std::size_t row = 0; text.size() < 6 * 1024 * 1024; ++row) {
        std::string alleles[2];
        for (std::string& a : alleles) {
            std::size_t length = next(300) == 0 ? 2000 + next(6000) : 1 + next(next(4) == 0 ? 12 : 2);
            for (std::size_t i = 0; i < length; ++i)
                a += bases[next(4)];
        }
        std::size_t shape = next(10);
        std::string sep = shape < 6 ? "\t" : shape < 9 ? " " : " \t ";
        text += std::to_string(1 + row % 22) + sep + "rs" + std::to_string(row) + sep + "0" + sep +
                std::to_string(1000 + row * 37) + sep + alleles[0];
        if (next(50) != 0)
            text += sep + alleles[1];
        if (next(40) == 0)
            text += sep + "extra";
        text += next(8) == 0 ? "\r\n" : "\n";
    }
    return text;
}

const std::string& input()
{
    static const std::string text = table();
    return text;
}

const std::string& keyed()
{
    static const std::string text = reference_transform(input());
    return text;
}

const char* const thread_settings[] = {"TARNIVEL_THREADS=1", "TARNIVEL_THREADS=2", "TARNIVEL_THREADS=4"};

// A regular output Tarnivel opens itself, from a regular input: a new file
// (made apart and linked into place), an old one (replaced by a new file),
// one with a second name (emptied and written in place); and a gzip input,
// which is a regular file too.
TEST(e2e_aligned_writes, own_file_written_in_whole_blocks)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    ASSERT_GT(keyed().size(), 50 * block);
    const struct {
        const char* name;
        const char* before;  // what the directory holds before the run, made by the shell
        const char* in;
    } cases[] = {
        {"a new file", "", "in"},
        {"an old file replaced", "printf 'old table\\n' > out", "in"},
        {"a file with a second name, written in place", "printf 'old table\\n' > out && ln out twin", "in"},
        {"a new file from gzip", "gzip -c in > in.gz", "in.gz"},
    };
    for (const auto& c : cases) {
        for (const char* threads : thread_settings) {
            SCOPED_TRACE(std::string(c.name) + ", " + threads);
            temp_dir dir;
            write_file(dir / "in", input());
            if (*c.before != '\0') {
                ASSERT_EQ(run_shell(c.before, {.cwd = dir.path}).ended, "exit 0");
            }
            run_result r = run_tarnivel({c.in, "out"}, {.cwd = dir.path,
                                                        .preload = TARNIVEL_WRITE_OFFSETS,
                                                        .env = {threads, "WRITE_OFFSETS_LOG=" + (dir / "log")}});
            EXPECT_EQ(r.ended, "exit 0");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(same_bytes(file_text(dir / "out"), keyed()));
            std::vector<recorded_write> writes = writes_into(read_log(dir / "log"), dir / "out");
            EXPECT_TRUE(cover_the_file(writes, keyed().size()));
            EXPECT_TRUE(end_on_blocks(writes));
        }
    }
}

// Header lines go out first, in a write of their own that ends where they
// do; the rows' writes after them must still end on the file's 64 KiB
// boundaries, on every thread count, however long the header.
TEST(e2e_aligned_writes, blocks_after_header_lines)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    const std::string headers[] = {"#CHR SNP CM BP A1 A2\n",
                                   "#" + std::string(100000, 'h') + "\n#second header line\n"};
    for (const std::string& header : headers) {
        const std::string want = header + keyed();
        for (const char* threads : thread_settings) {
            SCOPED_TRACE(std::to_string(header.size()) + "-byte header, " + threads);
            temp_dir dir;
            write_file(dir / "in", header + input());
            run_result r = run_tarnivel({"in", "out"}, {.cwd = dir.path,
                                                        .preload = TARNIVEL_WRITE_OFFSETS,
                                                        .env = {threads, "WRITE_OFFSETS_LOG=" + (dir / "log")}});
            EXPECT_EQ(r.ended, "exit 0");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_bytes(file_text(dir / "out"), want));
            std::vector<recorded_write> writes = writes_into(read_log(dir / "log"), dir / "out");
            EXPECT_TRUE(cover_the_file(writes, want.size()));
            // The header's write may end anywhere; it is the first.
            while (!writes.empty() && writes.front().offset + writes.front().bytes <= static_cast<long long>(header.size()))
                writes.erase(writes.begin());
            EXPECT_TRUE(end_on_blocks(writes));
        }
    }
}

// Where the writes need not or must not end on blocks: a file handed over
// on standard output, which others may share, and a new file from an input
// through a pipe, whose rows go out before a read that would wait, get
// writes that each end with a whole row; into a pipe nothing is a regular
// file's write.
TEST(e2e_aligned_writes, other_outputs_get_whole_rows)
{
    if (const char* why = preload_unusable())
        GTEST_SKIP() << why;
    // "$1" is the program; only it has the library preloaded.
    const struct {
        const char* name;
        const char* script;
        bool writes_out;  // the program writes `out` itself
    } cases[] = {
        {"a file handed over", "LD_PRELOAD=\"$SHIM\" \"$1\" in /dev/stdout > out", true},
        {"a new file from a pipe", "cat in | LD_PRELOAD=\"$SHIM\" \"$1\" /dev/stdin out", true},
        {"a pipe", "LD_PRELOAD=\"$SHIM\" \"$1\" in /dev/stdout | cat > out", false},
    };
    for (const auto& c : cases) {
        for (const char* threads : thread_settings) {
            SCOPED_TRACE(std::string(c.name) + ", " + threads);
            temp_dir dir;
            write_file(dir / "in", input());
            run_result r = run_shell(c.script, {.cwd = dir.path,
                                                .env = {threads, std::string("SHIM=") + TARNIVEL_WRITE_OFFSETS,
                                                        "WRITE_OFFSETS_LOG=" + (dir / "log")}});
            EXPECT_EQ(r.ended, "exit 0");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_bytes(file_text(dir / "out"), keyed()));
            std::vector<recorded_write> all = read_log(dir / "log");
            if (!c.writes_out) {
                EXPECT_TRUE(all.empty()) << "a write into a regular file was recorded: " << describe(all.front());
                continue;
            }
            std::vector<recorded_write> writes = writes_into(all, dir / "out");
            EXPECT_TRUE(cover_the_file(writes, keyed().size()));
            EXPECT_TRUE(end_with_rows(writes));
        }
    }
}

// The control: the library records the writes of dd, whose offsets and
// sizes are known, and nothing of a write into a pipe. Only dd has it
// preloaded.
TEST(e2e_aligned_writes, offsets_of_writes_recorded_wrong)
{
    const std::string rows(2500, 'x');  // dd's blocks of 1000: two whole, one of 500
    const struct {
        const char* script;
        long long first;  // the first offset recorded; -1 for no write
    } cases[] = {
        {"LD_PRELOAD=\"$SHIM\" dd if=rows of=copy bs=1000 status=none", 0},
        {"LD_PRELOAD=\"$SHIM\" dd if=rows of=copy bs=1000 seek=3 conv=notrunc status=none", 3000},
        {"LD_PRELOAD=\"$SHIM\" dd if=rows of=copy bs=1000 oflag=append conv=notrunc status=none", 2500},
        {"LD_PRELOAD=\"$SHIM\" dd if=rows bs=1000 status=none | cat > copy", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        temp_dir dir;
        write_file(dir / "rows", rows);
        write_file(dir / "copy", rows);
        run_result r = run_shell(c.script, {.cwd = dir.path,
                                            .env = {std::string("SHIM=") + TARNIVEL_WRITE_OFFSETS,
                                                    "WRITE_OFFSETS_LOG=" + (dir / "log")}});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        std::vector<recorded_write> writes = read_log(dir / "log");
        if (c.first < 0) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 3u);
        EXPECT_EQ(writes_into(writes, dir / "copy").size(), 3u);
        const long long sizes[] = {1000, 1000, 500};
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(writes[k].offset, c.first + static_cast<long long>(1000 * k)) << k;
            EXPECT_EQ(writes[k].bytes, sizes[k]) << k;
            EXPECT_EQ(writes[k].last, 'x') << k;
            EXPECT_EQ(writes[k].path, dir / "copy") << k;
        }
    }
}

}  // namespace
