// End-to-end tests of compressed tables: input told from its first bytes
// (gzip, BGZF, zstd as the tools write them, refused formats), output
// compressed by its name, data faults with their messages and what the
// output holds afterwards, and rows streamed through compressed output.
// The fixtures are made by the real tools; the outputs are read back by the
// real tools and by the block decoders. Every case runs on one thread and
// on four.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARNIVEL_BIN
#error "TARNIVEL_BIN must name the built program"
#endif

#include "bgzf.hpp"
#include "format.hpp"
#include "reference.hpp"
#include "compressed_fixtures.hpp"
#include "test_support.hpp"
#include "zstd.hpp"

namespace {

using compressed_fixtures::flipped;
using compressed_fixtures::gzip_with_all_fields;

using namespace test_support;

const std::string thread_counts[] = {"1", "4"};

// ---------------------------------------------------------------------------
// Tables

// Rows sorted by chromosome and position, as tabix needs them, with spaces
// and tabs between columns and a CR LF line now and then.
std::string sorted_table(std::size_t rows)
{
    static const char* const alleles[] = {"A", "C", "G", "T", "AT", "GTT", "CAAAA"};
    std::string t;
    for (std::size_t i = 0; i < rows; ++i) {
        const char* sep = i % 5 == 0 ? " " : "\t";
        t += std::to_string(1 + i * 3 / rows) + sep + "rs" + std::to_string(i * 13 + 1) + sep + "0" + sep +
             std::to_string(10000 + i * 37) + sep + alleles[i % 7] + sep + alleles[(i / 7 + 3) % 7] +
             (i % 11 == 0 ? "\r\n" : "\n");
    }
    return t;
}

// A line longer than a BGZF block (and than the input buffer's first size)
// between ordinary rows.
std::string long_line_table()
{
    return sorted_table(400) + "3 rs_long 0 99999999 " + std::string(150 * 1024, 'A') + " C\n" + sorted_table(400);
}

std::string without_final_line_feed(std::string t)
{
    t.pop_back();
    return t;
}

// Lines of every shape: blank, white space only, short, too many columns.
const std::string shapes_table = "\n \t \n2 rs7\n1 rs1 0 5 A C extra columns\n\n1\trs2\t0\t6\tT\tA\r\n  3 x 0 1 G G";

struct named_table {
    const char* name;
    std::string text;
};

const named_table tables[] = {
    {"sorted", sorted_table(14000)},  // about 420 KB: seven BGZF blocks
    {"long_line", long_line_table()},
    {"empty", ""},
    {"no_final_line_feed", without_final_line_feed(sorted_table(3000))},
    {"shapes", shapes_table},
};

// The bytes up to and including the last line feed: the lines a reader
// knows to be whole.
std::string whole_lines(std::string_view s)
{
    std::size_t lf = s.rfind('\n');
    return std::string(lf == std::string_view::npos ? std::string_view() : s.substr(0, lf + 1));
}

// ---------------------------------------------------------------------------
// Fixtures made by the tools

const unsigned char* bytes_of(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}


const std::string eof_block(reinterpret_cast<const char*>(bgzf_eof), bgzf_eof_size);

bool ends_with_eof_block(std::string_view file)
{
    return file.size() >= bgzf_eof_size && file.substr(file.size() - bgzf_eof_size) == eof_block;
}

struct member {
    std::size_t offset;
    std::size_t size;
};

// The BGZF members of a file, found from their BC fields without inflating.
std::vector<member> bgzf_members(std::string_view file)
{
    std::vector<member> members;
    for (std::size_t at = 0; at < file.size();) {
        bgzf_header h = bgzf_parse_header(bytes_of(file) + at, file.size() - at);
        if (h.kind != gzip_member_kind::bgzf)
            throw std::runtime_error("not a BGZF member at " + std::to_string(at));
        members.push_back({at, h.block_size});
        at += h.block_size;
    }
    return members;
}

struct decoded {
    std::string data;
    std::string error;  // empty: none
};

// Decodes BGZF member by member; a member cut short at the end (a write
// that failed) stops the walk with "a member cut short".
decoded walk_bgzf(std::string_view file)
{
    decoded r;
    inflate_state* d = bgzf_alloc_decoder();
    if (d == nullptr)
        throw std::runtime_error("cannot allocate a decompressor");
    std::vector<char> out(bgzf_max_data);
    for (std::size_t at = 0; at < file.size();) {
        bgzf_header h = bgzf_parse_header(bytes_of(file) + at, file.size() - at);
        if (h.kind == gzip_member_kind::need_more || (h.kind == gzip_member_kind::bgzf && h.block_size > file.size() - at)) {
            r.error = "a member cut short";
            break;
        }
        if (h.kind != gzip_member_kind::bgzf) {
            r.error = h.kind == gzip_member_kind::corrupt ? h.reason : "a gzip member that is not BGZF";
            break;
        }
        std::size_t size = 0;
        if (const char* e = bgzf_decode_block(d, bytes_of(file) + at, h.block_size, h.header_size, out.data(), size)) {
            r.error = e;
            break;
        }
        r.data.append(out.data(), size);
        at += h.block_size;
    }
    bgzf_free_decoder(d);
    return r;
}

// Decodes zstd as far as it goes.
decoded unzstd(std::string_view file)
{
    decoded r;
    zstd_decoder z;
    if (!zstd_decoder_open(z))
        throw std::runtime_error("zstd_decoder_open failed");
    std::vector<char> out(1 << 16);
    std::size_t at = 0;
    for (;;) {
        std::size_t used = 0, produced = 0;
        const char* e = zstd_decode(z, bytes_of(file) + at, file.size() - at, used, out.data(), out.size(), produced);
        at += used;
        r.data.append(out.data(), produced);
        if (e != nullptr) {
            r.error = e;
            break;
        }
        if (produced == 0 && (used == 0 || at == file.size())) {
            if (const char* f = zstd_finish(z))
                r.error = f;
            break;
        }
    }
    zstd_decoder_release(z);
    return r;
}

// The BGZF members of the plain table in `plain`, bgzip's way, each with a
// file name in its header after the extra field: the deflate data then
// starts past byte 18. The end-of-file block stays as bgzip writes it.
std::string bgzf_with_names(std::string_view bgz)
{
    std::string out;
    for (const member& m : bgzf_members(bgz)) {
        std::string block(bgz.substr(m.offset, m.size));
        if (block == eof_block) {
            out += block;
            continue;
        }
        const std::string name("t.bim\0", 6);
        block.at(3) = static_cast<char>(block.at(3) | 0x08);
        block.insert(18, name);
        std::size_t bsize = block.size() - 1;
        block.at(16) = static_cast<char>(bsize & 0xff);
        block.at(17) = static_cast<char>(bsize >> 8);
        out += block;
    }
    return out;
}


// ---------------------------------------------------------------------------
// Running a case and checking every file it leaves

enum class codec { none, bgzf, zstd };

enum class match {
    exact,       // exactly `want`
    prefix,      // the start of `want` (a write cut short may end inside a row)
    row_prefix,  // whole rows at the start of `want`, maybe none
    any,         // rows of damaged data: nothing to compare
};

struct file_check {
    std::string name;
    std::string want;
    match how = match::exact;
    codec compressed = codec::none;  // what the file is read back through
    bool finished = true;            // compressed: ends as a complete file does
};

struct run_case {
    std::string name;
    std::vector<file_state> before;
    std::string script;  // "$1" is the program
    int status;
    std::vector<std::string> messages = {};  // standard error is one of these
    std::vector<file_check> after = {};
    std::vector<std::string> absent = {};
};

run_result in_dir(const temp_dir& dir, const std::string& command)
{
    return run({"/bin/sh", "-c", command}, {.cwd = dir.path});
}

void expect_match(std::string_view got, const file_check& c, std::string_view what)
{
    switch (c.how) {
    case match::exact:
        EXPECT_TRUE(same_bytes(got, c.want)) << what;
        break;
    case match::prefix:
        EXPECT_TRUE(got.size() <= c.want.size() && c.want.compare(0, got.size(), got) == 0)
            << what << " is not the start of the rows: " << same_bytes(got, c.want.substr(0, got.size())).message();
        break;
    case match::row_prefix:
        EXPECT_TRUE(got.size() <= c.want.size() && c.want.compare(0, got.size(), got) == 0)
            << what << " is not the start of the rows: " << same_bytes(got, c.want.substr(0, got.size())).message();
        EXPECT_TRUE(got.empty() || got.back() == '\n') << what << " ends inside a row";
        break;
    case match::any:
        break;
    }
}

void check_file(const temp_dir& dir, const file_check& c)
{
    std::optional<std::string> held = read_file(dir / c.name);
    if (!held) {
        ADD_FAILURE() << c.name << " does not exist";
        return;
    }
    const std::string& file = *held;
    switch (c.compressed) {
    case codec::none:
        expect_match(file, c, c.name);
        return;
    case codec::bgzf: {
        decoded blocks = walk_bgzf(file);
        if (c.finished) {
            EXPECT_EQ(blocks.error, "") << c.name << " read block by block";
            EXPECT_TRUE(ends_with_eof_block(file)) << c.name << " does not end with the BGZF end-of-file block";
            expect_match(blocks.data, c, c.name + " read block by block");
            for (const char* tool : {"gzip -dc", "bgzip -dc"}) {
                run_result r = in_dir(dir, std::string(tool) + " < '" + c.name + "'");
                EXPECT_EQ(r.ended, "exit 0") << tool << " on " << c.name << ": " << r.err;
                expect_match(r.out, c, std::string(tool) + " of " + c.name);
            }
        } else {
            // Members cut short by a failed write may end it; none is damaged.
            EXPECT_TRUE(blocks.error == "" || blocks.error == "a member cut short")
                << c.name << " read block by block: " << blocks.error;
            EXPECT_FALSE(ends_with_eof_block(file)) << c.name << " of a failed run reads as complete";
            expect_match(blocks.data, c, c.name + " read block by block");
        }
        return;
    }
    case codec::zstd: {
        decoded frames = unzstd(file);
        if (c.finished) {
            EXPECT_EQ(frames.error, "") << c.name;
            expect_match(frames.data, c, c.name + " through the zstd decoder");
            run_result r = in_dir(dir, "zstd -q -dc < '" + c.name + "'");
            EXPECT_EQ(r.ended, "exit 0") << "zstd -dc on " << c.name << ": " << r.err;
            expect_match(r.out, c, "zstd -dc of " + c.name);
            run_result list = in_dir(dir, "zstd -lv '" + c.name + "'");
            EXPECT_NE(list.out.find("# Zstandard Frames: 1\n"), std::string::npos) << list.out;
            EXPECT_NE(list.out.find("Check: XXH64"), std::string::npos) << "no content checksum: " << list.out;
            // The checksum covers the data: a flipped byte anywhere is caught.
            write_file(dir / "flipped.zst", flipped(file, file.size() / 2, 0x10));
            EXPECT_NE(in_dir(dir, "zstd -q -t flipped.zst").ended, "exit 0") << "a flipped byte passes zstd -t";
        } else {
            EXPECT_NE(in_dir(dir, "zstd -q -t '" + c.name + "'").ended, "exit 0")
                << c.name << " of a failed run passes zstd -t";
            expect_match(frames.data, c, c.name + " through the zstd decoder");
        }
        return;
    }
    }
}

void check_case(const run_case& c, const std::string& threads)
{
    SCOPED_TRACE(c.name + " on " + threads + " thread(s)");
    temp_dir dir;
    for (const file_state& f : c.before)
        write_file(dir / f.name, f.bytes);
    run_result r = run_shell(c.script, {.cwd = dir.path, .env = {"TARNIVEL_THREADS=" + threads}});
    EXPECT_EQ(r.ended, "exit " + std::to_string(c.status));
    bool expected_message = false;
    for (const std::string& m : c.messages)
        expected_message = expected_message || r.err == m;
    EXPECT_TRUE(expected_message) << "standard error: \"" << r.err << "\"; expected \"" << c.messages.at(0) << "\""
                                  << (c.messages.size() > 1 ? " or another of " + std::to_string(c.messages.size()) : "");
    EXPECT_EQ(r.out, "");
    for (const file_check& f : c.after)
        check_file(dir, f);
    for (const std::string& name : c.absent)
        EXPECT_FALSE(read_file(dir / name).has_value()) << name << " was created";
}

void check_cases(const std::vector<run_case>& cases)
{
    for (const std::string& threads : thread_counts)
        for (const run_case& c : cases)
            check_case(c, threads);
}

// ---------------------------------------------------------------------------
// Round trips: what the tools write reads as the plain table does

struct compressor {
    const char* name;
    const char* command;  // reads `plain`, writes the compressed table
    std::string (*build)(std::string_view plain) = nullptr;  // instead of a command
};

const compressor compressors[] = {
    {"gzip", "gzip -n -c < plain"},
    {"gzip with name and time", "gzip -c plain"},
    {"pigz in 32 KiB blocks", "pigz -p 4 -b 32 -c < plain"},
    {"bgzip", "bgzip -c < plain"},
    {"bgzip, stored blocks", "bgzip -l 0 -c < plain"},
    {"BGZF with a file name in every header", nullptr,
     [](std::string_view plain) { return bgzf_with_names(made_by("bgzip -c < plain", plain)); }},
    {"every gzip header field", nullptr, [](std::string_view plain) { return gzip_with_all_fields(plain); }},
    {"gzip members cut inside a line", "head -c 1001 plain | gzip -c; tail -c +1002 plain | gzip -c"},
    {"gzip members cut after the first byte", "head -c 1 plain | gzip -c; tail -c +2 plain | gzip -c"},
    {"gzip members around an empty one, cut at a line end",
     "head -n 7 plain | gzip -c; gzip -c < /dev/null; tail -n +8 plain | gzip -c"},
    {"BGZF, then gzip, then BGZF",
     "head -c 100000 plain | bgzip -c; head -c 170000 plain | tail -c +100001 | gzip -c; tail -c +170001 plain | "
     "bgzip -c"},
    {"gzip, then BGZF", "head -c 30000 plain | pigz -c; tail -c +30001 plain | bgzip -c"},
    {"zstd", "zstd -q -c < plain"},
    {"zstd level 19 without checksum", "zstd -19 --no-check -q -c < plain"},
    {"zstd frames among skippable frames",
     "printf '\\120\\052\\115\\030\\003\\000\\000\\000abc'; head -c 5000 plain | zstd -q -c; "
     "printf '\\137\\052\\115\\030\\000\\000\\000\\000'; tail -c +5001 plain | zstd -q -c"},
    {"pzstd", "pzstd -q -p 4 -c < plain"},
};

struct route {
    const char* name;
    const char* script;  // reads the file `in`, writes `out`
};

const route routes[] = {
    {"file", "exec \"$1\" in out"},
    {"file handed over as standard input", "exec \"$1\" /dev/stdin out < in"},
    {"pipe", "cat in | \"$1\" /dev/stdin out"},
    {"FIFO", "mkfifo f && { timeout 30 cat in > f & } && \"$1\" f out; s=$?; wait; exit $s"},
};

class e2e_compressed_round_trip : public testing::TestWithParam<named_table> {};

TEST_P(e2e_compressed_round_trip, tools_output_reads_as_the_plain_table)
{
    const std::string& plain = GetParam().text;
    const std::string keyed = reference_transform(plain);
    std::vector<run_case> cases;
    for (const compressor& z : compressors) {
        std::string compressed = z.build != nullptr ? z.build(plain) : made_by(z.command, plain);
        for (const route& r : routes)
            cases.push_back({std::string(z.name) + " from a " + r.name, {{"in", compressed}}, r.script, 0, {""},
                             {{"out", keyed}}});
    }
    check_cases(cases);
}

INSTANTIATE_TEST_SUITE_P(e2e_tables, e2e_compressed_round_trip, testing::ValuesIn(tables),
                         [](const testing::TestParamInfo<named_table>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Content, not the name, decides how input is read

TEST(e2e_compressed_input, told_by_its_first_bytes)
{
    const std::string plain = sorted_table(3000);
    const std::string keyed = reference_transform(plain);
    const std::string gz = made_by("gzip -c plain", plain);
    const std::string zst = made_by("zstd -q -c < plain", plain);
    const std::string like_gzip = "\x1f rs1 0 5 A C\n" + plain;
    const std::string like_bzip2 = "BZh9 rs1 0 5 A C\n" + plain;
    std::vector<run_case> cases = {
        {"plain table named x.gz", {{"x.gz", plain}}, "exec \"$1\" x.gz out", 0, {""}, {{"out", keyed}}},
        {"plain table named x.zst from a pipe", {{"x.zst", plain}}, "cat x.zst | \"$1\" /dev/stdin out", 0, {""},
         {{"out", keyed}}},
        {"zstd named x.gz", {{"x.gz", zst}}, "exec \"$1\" x.gz out", 0, {""}, {{"out", keyed}}},
        // MTIME is not checked by anything.
        {"gzip with a flipped MTIME byte", {{"in", flipped(gz, 5)}}, "exec \"$1\" in out", 0, {""}, {{"out", keyed}}},
        {"a table starting with the first gzip byte", {{"in", like_gzip}}, "exec \"$1\" in out", 0, {""},
         {{"out", reference_transform(like_gzip)}}},
        {"a table starting like bzip2, from a pipe", {{"in", like_bzip2}}, "cat in | \"$1\" /dev/stdin out", 0, {""},
         {{"out", reference_transform(like_bzip2)}}},
        // The input ends inside a magic number: a byte outside text makes
        // it that format cut short, and an existing output stays as it was;
        // text alone is a one-line table.
        {"half a gzip magic and the end, from a pipe", {{"in", "\x1f"}, {"out", "old\n"}},
         "cat in | \"$1\" /dev/stdin out", 1, {"Tarnivel: cannot read input '/dev/stdin': truncated gzip data\n"},
         {{"out", "old\n"}}},
        {"half a gzip magic and the end", {{"in", "\x1f"}}, "exec \"$1\" in out", 1,
         {"Tarnivel: cannot read input 'in': truncated gzip data\n"}, {}, {"out"}},
        {"three bytes of a zstd magic and the end", {{"in", "\x28\xb5\x2f"}, {"out", "old\n"}}, "exec \"$1\" in out",
         1, {"Tarnivel: cannot read input 'in': truncated zstd frame\n"}, {{"out", "old\n"}}},
        {"half a PLINK genotype magic and the end", {{"in", "\x6c"}, {"out", "old\n"}}, "exec \"$1\" in out", 0, {""},
         {{"out", reference_transform("\x6c")}}},
        {"five bytes of an xz magic and the end", {{"in", "\xfd\x37\x7a\x58\x5a"}}, "exec \"$1\" in out", 1,
         {"Tarnivel: cannot read input 'in': xz-compressed data, which Tarnivel does not read; decompress it first, "
          "for example: Tarnivel <(xz -dc FILE) OUT\n"},
         {}, {"out"}},
        {"two bytes of an lz4 magic and the end, from a pipe", {{"in", "\x04\x22"}}, "cat in | \"$1\" /dev/stdin out",
         1,
         {"Tarnivel: cannot read input '/dev/stdin': lz4-compressed data, which Tarnivel does not read; decompress it "
          "first, for example: Tarnivel <(lz4 -dc FILE) OUT\n"},
         {}, {"out"}},
        {"a bzip2 end-of-stream mark cut short", {{"in", "BZh9\x17"}}, "exec \"$1\" in out", 1,
         {"Tarnivel: cannot read input 'in': bzip2-compressed data, which Tarnivel does not read; decompress it "
          "first, for example: Tarnivel <(bzip2 -dc FILE) OUT\n"},
         {}, {"out"}},
        {"a one-byte table from a pipe", {}, "printf 1 | \"$1\" /dev/stdin out", 0, {""},
         {{"out", reference_transform("1")}}},
        {"the one-line table P, from a pipe", {}, "printf P | \"$1\" /dev/stdin out", 0, {""},
         {{"out", reference_transform("P")}}},
        {"the one-line table BZ", {{"in", "BZ"}}, "exec \"$1\" in out", 0, {""}, {{"out", reference_transform("BZ")}}},
        // The magic number arrives in two reads.
        {"gzip magic split between two writes into the pipe", {{"in", gz}},
         "{ head -c 1 in; sleep 0.3; tail -c +2 in; } | \"$1\" /dev/stdin out", 0, {""}, {{"out", keyed}}},
        {"zstd magic split between two writes into the pipe", {{"in", zst}},
         "{ head -c 3 in; sleep 0.3; tail -c +4 in; } | \"$1\" /dev/stdin out", 0, {""}, {{"out", keyed}}},
        {"gzip from a pipe onto standard output", {{"in", gz}}, "cat in | \"$1\" /dev/stdin /dev/stdout > out", 0,
         {""}, {{"out", keyed}}},
    };
    check_cases(cases);
}

TEST(e2e_compressed_input, refused_formats_leave_the_output_alone)
{
    const std::string plain = sorted_table(500);
    struct refused {
        const char* name;
        std::string bytes;
        input_format format;
    };
    const refused formats[] = {
        {"PLINK genotype file", std::string("\x6c\x1b\x01\xff\x00\x3c", 6), input_format::plink_genotype},
        {"xz", made_by("xz -c < plain", plain), input_format::xz},
        {"bzip2", made_by("bzip2 -c < plain", plain), input_format::bzip2},
        {"empty bzip2 stream", made_by("bzip2 -c < plain", ""), input_format::bzip2},
        {"lz4", made_by("lz4 -q -c < plain", plain), input_format::lz4},
    };
    std::vector<run_case> cases;
    for (const refused& f : formats) {
        for (bool piped : {false, true}) {
            std::string in = piped ? "/dev/stdin" : "in";
            std::string run = (piped ? "cat in | \"$1\" " : "exec \"$1\" ") + in;
            std::string message = "Tarnivel: cannot read input '" + in + "': " + format_refusal(f.format) + "\n";
            std::string from = std::string(f.name) + (piped ? " from a pipe" : " from a file");
            cases.push_back({from + ", output exists", {{"in", f.bytes}, {"out", "precious\n"}}, run + " out", 1,
                             {message}, {{"out", "precious\n"}}});
            cases.push_back({from + ", no output yet", {{"in", f.bytes}}, run + " out.gz", 1, {message}, {},
                             {"out.gz"}});
            // Opening a symlink to no file creates its target, which must
            // not stay behind either.
            cases.push_back({from + ", output a symlink to no file", {{"in", f.bytes}},
                             "ln -s target out && " + run + " out", 1, {message}, {}, {"target"}});
        }
    }
    check_cases(cases);
}

// ---------------------------------------------------------------------------
// Data faults: the message, the status and what each kind of output holds

enum class damage {
    checked,      // found by a BGZF member's own check, or after a checked end: no unchecked row went out
    unchecked,    // found at the end of a gzip member or zstd frame whose rows went out
    either,       // in a later member or frame: the rows that went out may all have been checked
    first_block,  // found before any row: the output is not touched
};

struct fault {
    const char* name;
    std::string bytes;
    std::vector<std::string> reasons;  // any of these
    damage kind;
    std::string rows = {};    // checked: what the output holds; otherwise the rows of the whole table
    bool rows_intact = true;  // unchecked: the rows that went out are the table's
};

// Every fault into every kind of output, from a file and from a pipe.
std::vector<run_case> fault_cases(const fault& f)
{
    const std::string precious = "precious\n";
    std::vector<run_case> cases;
    for (bool piped : {false, true}) {
        const std::string in = piped ? "/dev/stdin" : "in";
        const std::string program = piped ? "cat in | \"$1\" " + in : "\"$1\" " + in;
        auto messages = [&](std::initializer_list<const char*> suffixes) {
            std::vector<std::string> all;
            for (const std::string& reason : f.reasons)
                for (const char* suffix : suffixes)
                    all.push_back("Tarnivel: cannot read input '" + in + "': " + reason + suffix + "\n");
            return all;
        };
        const std::string from = std::string(f.name) + (piped ? ", from a pipe" : ", from a file");

        // A file Tarnivel opens itself is replaced only by a whole table:
        // after any fault the name holds what it held, or nothing.
        for (codec c : {codec::none, codec::bgzf, codec::zstd}) {
            std::string out = c == codec::none ? "out" : c == codec::bgzf ? "out.gz" : "out.zst";
            bool before_rows = f.kind == damage::first_block;
            cases.push_back({from + " into " + out, {{"in", f.bytes}, {out, precious}}, program + " " + out, 1,
                             messages({before_rows ? "" : "; the output was left as it was"}), {{out, precious}}});
            cases.push_back({from + " into a new " + out, {{"in", f.bytes}}, program + " " + out, 1,
                             messages({before_rows ? "" : "; no output was made"}), {}, {out}});
        }

        // A file with a second name is written in place: emptied when
        // unchecked rows went out.
        for (codec c : {codec::none, codec::bgzf, codec::zstd}) {
            std::string out = c == codec::none ? "out" : c == codec::bgzf ? "out.gz" : "out.zst";
            run_case rc{from + " into " + out + " with a second name", {{"in", f.bytes}, {out, precious}},
                        "ln " + out + " twin && " + program + " " + out, 1};
            switch (f.kind) {
            case damage::checked:
                rc.messages = messages({""});
                rc.after = {{out, f.rows, match::exact, c, false}};
                break;
            case damage::unchecked:
                rc.messages = messages({"; the output was emptied"});
                rc.after = {{out, ""}};
                break;
            case damage::either:
                rc.messages = messages({"", "; the output was emptied"});
                rc.after = {{out, f.rows, match::row_prefix, c, false}};
                break;
            case damage::first_block:
                rc.messages = messages({""});
                rc.after = {{out, precious}, {"twin", precious}};
                break;
            }
            cases.push_back(rc);
        }

        // Descriptors and devices: the rows have gone out and stay.
        const char* kept = "; the output holds rows of damaged data";
        std::vector<std::string> said = f.kind == damage::unchecked ? messages({kept})
                                        : f.kind == damage::either  ? messages({"", kept})
                                                                    : messages({""});
        match how = f.kind == damage::checked || f.kind == damage::first_block ? match::exact
                    : f.rows_intact                                              ? match::row_prefix
                                                                                 : match::any;
        std::string got = f.kind == damage::first_block ? "" : f.rows;
        cases.push_back({from + " into a pipe", {{"in", f.bytes}},
                         "{ " + program + " /dev/stdout; echo $? > status; } | cat > got; exit \"$(cat status)\"", 1,
                         said, {{"got", got, how}}});
        // The shell opens the FIFO for writing, which waits until the
        // reader has it open, and keeps it open until Tarnivel is done: the
        // reader then sees the end whether Tarnivel opened the FIFO or failed
        // before it did.
        cases.push_back({from + " into a FIFO", {{"in", f.bytes}},
                         "mkfifo o && { cat o > got & } && exec 5>o && " + program +
                             " o 5>&-; s=$?; exec 5>&-; wait; exit $s",
                         1, said, {{"got", got, how}}});
        cases.push_back({from + " into standard output onto a file", {{"in", f.bytes}},
                         program + " /dev/stdout > got", 1, said, {{"got", got, how}}});
        cases.push_back({from + " into /dev/null", {{"in", f.bytes}}, program + " /dev/null", 1, said, {}});
    }
    return cases;
}

void check_faults(const std::vector<fault>& faults)
{
    std::vector<run_case> cases;
    for (const fault& f : faults)
        for (run_case& c : fault_cases(f))
            cases.push_back(std::move(c));
    check_cases(cases);
}

// Large enough that rows go out long before the end of a stream checks
// them; more than one read of a pipe and several BGZF blocks. A stream
// fault within the first 256 KiB of table is found before the output is
// touched, so the cuts below lie past that.
const std::string big = sorted_table(20000);
const std::string big_keyed = reference_transform(big);
const std::string small = sorted_table(40);
// Some 90 KiB: more than a thread's chunk of a plain table, less than what
// is decoded and checked before the output is touched.
const std::string medium = sorted_table(3000);
// A fault found in the first read is one before any row (the output is left
// alone), so a byte flipped to test rows that went out lies far past it.
const std::string huge = sorted_table(100000);
const std::string huge_keyed = reference_transform(huge);

const std::vector<std::string> deflate_reasons(const char* kind)
{
    std::string k = kind;
    return {"corrupt " + k, "CRC mismatch in " + k, "length mismatch in " + k};
}

TEST(e2e_compressed_faults, gzip_stream)
{
    const std::string gz = made_by("gzip -n -c < plain", big);
    const std::size_t g = gz.size();
    const std::string gz_small = made_by("gzip -n -c < plain", small);
    const std::string gz_medium = made_by("gzip -n -c < plain", medium);
    const std::string gz_huge = made_by("gzip -n -c < plain", huge);
    const std::string first_member = made_by("head -c 300001 plain | gzip -n -c", big);
    const std::string second_member = made_by("tail -c +300002 plain | gzip -n -c", big);
    check_faults({
        {"gzip cut in the deflate data", gz.substr(0, g * 3 / 4), {"truncated gzip data"}, damage::unchecked, big_keyed},
        {"gzip without its trailer", gz.substr(0, g - 8), {"truncated gzip data"}, damage::unchecked, big_keyed},
        {"gzip CRC flipped", flipped(gz, g - 6), {"CRC mismatch in gzip data"}, damage::unchecked, big_keyed},
        {"gzip ISIZE flipped", flipped(gz, g - 2), {"length mismatch in gzip data"}, damage::unchecked, big_keyed},
        {"gzip deflate byte flipped", flipped(gz_huge, gz_huge.size() * 3 / 4, 0xff), deflate_reasons("gzip data"),
         damage::unchecked, huge_keyed, false},
        // The first member's check fails after its whole lines went out.
        {"gzip first of two members with its CRC flipped", flipped(first_member, first_member.size() - 6) + second_member,
         {"CRC mismatch in gzip data"}, damage::unchecked, big_keyed},
        {"gzip then garbage", gz + "\n1 rs1 0 1 A C\n", {"trailing garbage after gzip data"}, damage::checked,
         big_keyed},
        {"gzip then half a magic", gz + "\x1f", {"truncated gzip data"}, damage::checked, big_keyed},
        {"gzip cut in its header", gz.substr(0, 5), {"truncated gzip data"}, damage::first_block},
        // The whole member lies in the first block: its CRC is checked
        // before the output is touched.
        {"small gzip with its CRC flipped", flipped(gz_small, gz_small.size() - 6), {"CRC mismatch in gzip data"},
         damage::first_block},
        {"gzip of some 90 KiB with its CRC flipped", flipped(gz_medium, gz_medium.size() - 6),
         {"CRC mismatch in gzip data"}, damage::first_block},
        {"gzip with a wrong header CRC", gzip_with_all_fields(big, false), {"CRC mismatch in gzip header"},
         damage::first_block},
        {"gzip members, the second cut", gz_small + gz.substr(0, g * 3 / 4), {"truncated gzip data"}, damage::either,
         reference_transform(small + big)},
        {"gzip members, the second with its CRC flipped", gz_small + flipped(gz, g - 6), {"CRC mismatch in gzip data"},
         damage::either, reference_transform(small + big)},
    });
}

// The rows of the whole lines in the members before member k.
std::string rows_before(std::string_view file, std::size_t k, std::string_view before = {})
{
    std::vector<member> members = bgzf_members(file);
    decoded d = walk_bgzf(file.substr(0, members.at(k).offset));
    return reference_transform(whole_lines(std::string(before) + d.data));
}

TEST(e2e_compressed_faults, bgzf_blocks)
{
    const std::string bgz = made_by("bgzip -c < plain", big);
    const std::vector<member> m = bgzf_members(bgz);
    ASSERT_GE(m.size(), 8u);
    auto end_of = [&](std::size_t k) { return m[k].offset + m[k].size; };
    std::string small_bsize = bgz;
    small_bsize.at(m[3].offset + 16) = 20;
    small_bsize.at(m[3].offset + 17) = 0;
    // A plain gzip member, then BGZF members; and BGZF members, then a plain
    // member of the rest.
    const std::string head = big.substr(0, 30000);
    const std::string gzip_then_bgzf = made_by("gzip -n -c < plain", head) + made_by("bgzip -c < plain", big.substr(30000));
    const std::size_t tail_at = made_by("gzip -n -c < plain", head).size();
    const std::vector<member> tail = bgzf_members(std::string_view(gzip_then_bgzf).substr(tail_at));
    const std::string bgzf_then_gzip =
        made_by("bgzip -c < plain", big.substr(0, 300000)) + made_by("gzip -n -c < plain", big.substr(300000));
    check_faults({
        {"BGZF CRC flipped in the fourth block", flipped(bgz, end_of(3) - 6), {"CRC mismatch in BGZF block"},
         damage::checked, rows_before(bgz, 3)},
        {"BGZF ISIZE flipped in the fourth block", flipped(bgz, end_of(3) - 4), {"length mismatch in BGZF block"},
         damage::checked, rows_before(bgz, 3)},
        {"BGZF deflate byte flipped in the fourth block", flipped(bgz, m[3].offset + m[3].size / 2, 0xff),
         deflate_reasons("BGZF block"), damage::checked, rows_before(bgz, 3)},
        {"BGZF block size too small in the fourth block", small_bsize, {"bad BGZF block size"}, damage::checked,
         rows_before(bgz, 3)},
        {"BGZF cut between blocks", bgz.substr(0, m[5].offset), {"truncated BGZF data (no end-of-file block)"},
         damage::checked, rows_before(bgz, 5)},
        {"BGZF cut inside a block", bgz.substr(0, m[5].offset + 100), {"truncated gzip data"}, damage::checked,
         rows_before(bgz, 5)},
        {"BGZF without its end-of-file block", bgz.substr(0, bgz.size() - bgzf_eof_size),
         {"truncated BGZF data (no end-of-file block)"}, damage::checked, big_keyed},
        {"BGZF then garbage", bgz + "garbage", {"trailing garbage after gzip data"}, damage::checked, big_keyed},
        {"BGZF CRC flipped in the first block", flipped(bgz, end_of(0) - 6), {"CRC mismatch in BGZF block"},
         damage::first_block},
        {"gzip then BGZF with a CRC flipped in the third BGZF block",
         flipped(gzip_then_bgzf, tail_at + tail[2].offset + tail[2].size - 6), {"CRC mismatch in BGZF block"},
         damage::checked, rows_before(std::string_view(gzip_then_bgzf).substr(tail_at), 2, head)},
        {"BGZF then gzip with the gzip CRC flipped", flipped(bgzf_then_gzip, bgzf_then_gzip.size() - 6),
         {"CRC mismatch in gzip data"}, damage::either, big_keyed},
    });
}

TEST(e2e_compressed_faults, zstd_frames)
{
    const std::string zst = made_by("zstd -q -c < plain", big);
    const std::size_t n = zst.size();
    const std::string zst_small = made_by("zstd -q -c < plain", small);
    const std::string zst_medium = made_by("zstd -q -c < plain", medium);
    const std::string zst_huge = made_by("zstd -q -c < plain", huge);
    const std::string garbled = flipped(zst_huge, zst_huge.size() * 3 / 4, 0xff);
    const std::string garbled_reason = unzstd(garbled).error;
    ASSERT_NE(garbled_reason, "") << "the flipped byte went unnoticed";
    check_faults({
        {"zstd cut in the middle", zst.substr(0, n * 3 / 4), {"truncated zstd frame"}, damage::unchecked, big_keyed},
        {"zstd checksum cut", zst.substr(0, n - 2), {"truncated zstd frame"}, damage::unchecked, big_keyed},
        {"zstd checksum flipped", flipped(zst, n - 1), {"corrupt zstd data: Restored data doesn't match checksum"},
         damage::unchecked, big_keyed},
        {"zstd block byte flipped", garbled, {garbled_reason}, damage::unchecked, huge_keyed, false},
        {"zstd then garbage", zst + "garbage", {"trailing garbage after zstd data"}, damage::checked, big_keyed},
        {"zstd cut in its frame header", zst.substr(0, 5), {"truncated zstd frame"}, damage::first_block},
        // The whole frame lies in the first block: its check comes before
        // the output is touched.
        {"small zstd with its checksum flipped", flipped(zst_small, zst_small.size() - 1),
         {"corrupt zstd data: Restored data doesn't match checksum"}, damage::first_block},
        {"zstd of some 90 KiB with its checksum flipped", flipped(zst_medium, zst_medium.size() - 1),
         {"corrupt zstd data: Restored data doesn't match checksum"}, damage::first_block},
        {"zstd window over 128 MiB", made_by("zstd --long=28 -q -c < plain", big),
         {"zstd window of 256 MiB is larger than the 128 MiB Tarnivel accepts"}, damage::first_block},
        {"zstd frames, the second cut", zst_small + zst.substr(0, n * 3 / 4), {"truncated zstd frame"}, damage::either,
         reference_transform(small + big)},
    });
}

// A small damaged stream whose writer keeps the pipe open: the fault is in
// hand with the first read, and no row of the damaged member or frame goes
// out, whether or not more input could still come.
TEST(e2e_compressed_faults, fault_in_the_first_read_of_an_open_pipe)
{
    const std::string gz = made_by("gzip -n -c < plain", small);
    const std::string bgz = made_by("bgzip -c < plain", small);
    const std::string zst = made_by("zstd -q -c < plain", small);
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } faults[] = {
        {"gzip CRC flipped", flipped(gz, gz.size() - 6), "CRC mismatch in gzip data"},
        {"gzip ISIZE flipped", flipped(gz, gz.size() - 2), "length mismatch in gzip data"},
        {"BGZF CRC flipped", flipped(bgz, bgz.size() - bgzf_eof_size - 6), "CRC mismatch in BGZF block"},
        {"zstd checksum flipped", flipped(zst, zst.size() - 1),
         "corrupt zstd data: Restored data doesn't match checksum"},
    };
    // The writer holds its end until Tarnivel has ended.
    const std::string held = "mkfifo hold && { cat in; read x < hold; } | { \"$1\" /dev/stdin ";
    const std::string released = "; s=$?; echo > hold; exit $s; }";
    std::vector<run_case> cases;
    for (const auto& f : faults) {
        std::string said = std::string("Tarnivel: cannot read input '/dev/stdin': ") + f.reason + "\n";
        cases.push_back({std::string(f.name) + " into a file", {{"in", f.bytes}, {"out", "precious\n"}},
                         held + "out" + released, 1, {said}, {{"out", "precious\n"}}});
        cases.push_back({std::string(f.name) + " into a pipe", {{"in", f.bytes}},
                         held + "/dev/stdout; s=$?; echo > hold; echo $s > status; } | cat > got; exit \"$(cat status)\"",
                         1, {said}, {{"got", ""}}});
    }
    check_cases(cases);
}

// A plain gzip member that fails its check after other members: on every
// thread count, from a file and from a pipe, no row of it goes out. The
// output holds whole rows of the members before it or, when the fault is
// found in the first block, what it held; the message says no damaged rows
// went out. After a short BGZF member the fault lies in the first block on
// one thread, and in the first stream the threads decode after taking BGZF
// members on several; after more than the first block of BGZF members, or
// of a gzip member, it lies in the one-thread loop and in the chunks the
// decoding thread fills. The pipe is filled and its writer gone before the
// program starts, so the member's end is in hand.
TEST(e2e_compressed_faults, gzip_member_after_other_members_gives_no_row_before_its_check)
{
    const std::string short_table = sorted_table(300);
    std::string long_table;  // more than the first block, compressed to little
    for (int k = 0; k < 12; ++k)
        long_table += sorted_table(1000);
    long_table += short_table;
    // The damaged member starts inside a line: the line across the seam is
    // the damaged member's too.
    const std::size_t short_head = 1500;
    const std::size_t long_head = long_table.size() - short_table.size() + 500;
    struct stream {
        const char* name;
        std::string plain;
        std::size_t split;  // the bytes of table before the damaged member
        std::string file;
    };
    const auto cut = [](const char* name, const std::string& plain, std::size_t split, const char* first) {
        std::string head = std::to_string(split);
        std::string rest = std::to_string(split + 1);
        std::string file =
            made_by("head -c " + head + " plain | " + first + "; tail -c +" + rest + " plain | gzip -n -c", plain);
        return stream{name, plain, split, file};
    };
    const stream streams[] = {
        cut("a short BGZF member, then gzip", short_table, short_head, "bgzip -c"),
        cut("BGZF members past the first block, then gzip", long_table, long_head, "bgzip -c"),
        cut("a gzip member past the first block, then gzip", long_table, long_head, "gzip -n -c"),
    };
    const struct {
        const char* name;
        const char* path;     // the input as the program names it
        std::string program;  // the program reading it, without the output
    } inputs[] = {
        {"a file", "in", "\"$1\" in"},
        {"a pipe", "/dev/stdin", "mkfifo p && exec 3<>p && cat in >&3 && exec 4<p 3>&- && \"$1\" /dev/stdin <&4"},
    };
    // Each written in place, where rows that went out stay.
    const struct {
        const char* name;
        codec compressed;
    } outputs[] = {{"out", codec::none}, {"out.gz", codec::bgzf}, {"out.zst", codec::zstd}, {"a pipe", codec::none}};
    for (const auto& z : streams) {
        const std::size_t n = z.file.size();
        ASSERT_LT(n, 60000u) << z.name << ": the pipe must hold the whole stream";
        const std::string checked = reference_transform(whole_lines(z.plain.substr(0, z.split)));
        const struct {
            const char* name;
            std::string bytes;
            const char* reason;
        } faults[] = {
            {"cut in its deflate data", z.file.substr(0, n - 12), "truncated gzip data"},
            {"cut in its trailer", z.file.substr(0, n - 3), "truncated gzip data"},
            {"CRC flipped", flipped(z.file, n - 6), "CRC mismatch in gzip data"},
            {"ISIZE flipped", flipped(z.file, n - 2), "length mismatch in gzip data"},
        };
        for (const auto& f : faults) {
            for (const auto& in : inputs) {
                for (const auto& out : outputs) {
                    for (const std::string threads : {"1", "2", "4"}) {
                        SCOPED_TRACE(std::string(z.name) + ", " + f.name + ", from " + in.name + " into " + out.name +
                                     " on " + threads + " thread(s)");
                        temp_dir dir;
                        write_file(dir / "in", f.bytes);
                        bool piped = std::string(out.name) == "a pipe";
                        std::string script = piped ? "{ " + in.program +
                                                         " /dev/stdout; echo $? > status; } | cat > got; "
                                                         "exit \"$(cat status)\""
                                                   : "ln " + std::string(out.name) + " twin && " + in.program + " " +
                                                         out.name;
                        if (!piped)
                            write_file(dir / out.name, "precious\n");
                        run_result r = run_shell(script, {.cwd = dir.path, .env = {"TARNIVEL_THREADS=" + threads}});
                        EXPECT_EQ(r.ended, "exit 1");
                        EXPECT_EQ(r.err,
                                  std::string("Tarnivel: cannot read input '") + in.path + "': " + f.reason + "\n");
                        std::string name = piped ? "got" : out.name;
                        if (!piped && read_file(dir / name) == "precious\n") {
                            EXPECT_EQ(file_text(dir / "twin"), "precious\n");
                            continue;  // found in the first block
                        }
                        check_file(dir, {name, checked, match::row_prefix, out.compressed, false});
                    }
                }
            }
        }
    }
}

// A first BGZF member that is cut short, or holds more than a member may, is
// a fault in the first block on any thread count: an existing output is left
// untouched, a new one is not made.
TEST(e2e_compressed_faults, damaged_first_bgzf_member_on_any_thread_count)
{
    const std::string bgz = made_by("bgzip -c < plain", small);
    const std::size_t m = bgzf_members(bgz).at(0).size;
    std::string huge_isize = bgz;
    huge_isize.at(m - 2) = 1;  // ISIZE above 64 KiB
    const fault faults[] = {
        {"BGZF cut in its first member's deflate data", bgz.substr(0, m / 2), {"truncated gzip data"},
         damage::first_block},
        {"BGZF cut in its first member's trailer", bgz.substr(0, m - 3), {"truncated gzip data"}, damage::first_block},
        {"BGZF with its first member's ISIZE over 64 KiB", huge_isize, {"bad BGZF block size"}, damage::first_block},
    };
    for (const std::string threads : {"1", "2", "4"})
        for (const fault& f : faults)
            for (const run_case& c : fault_cases(f))
                check_case(c, threads);
}

// A failed write leaves the name as it was; written in place, it leaves
// compressed output that no reader takes as whole.
TEST(e2e_compressed_faults, file_size_limit_leaves_output_unfinished)
{
    if (!wrapper.empty())
        GTEST_SKIP() << "the test wrapper writes files of its own, which the limit fails";
    std::vector<run_case> cases;
    for (std::string out : {"out.gz", "out.zst"}) {
        std::string run = "ulimit -f 64 && exec \"$1\" in.bim " + out;
        std::string said = "Tarnivel: cannot write output '" + out + "': File too large\n";
        cases.push_back({"past the limit into a new " + out, {{"in.bim", big}}, run, 1, {said}, {}, {out}});
        cases.push_back({"past the limit into " + out, {{"in.bim", big}, {out, "precious\n"}}, run, 1, {said},
                         {{out, "precious\n"}}});
        cases.push_back({"past the limit into " + out + " with a second name", {{"in.bim", big}, {out, "precious\n"}},
                         "ln " + out + " twin && " + run, 1, {said},
                         {{out, big_keyed, match::prefix, out[4] == 'g' ? codec::bgzf : codec::zstd, false}}});
    }
    check_cases(cases);
}

// ---------------------------------------------------------------------------
// Output compressed by its name

struct input_route {
    const char* name;
    std::string file;     // the input's name in the directory
    std::string program;  // the program reading it, without the output
    bool compress;        // the input is bgzip's copy of the table
};

const input_route input_routes[] = {
    {"a file", "in.bim", "\"$1\" in.bim", false},
    {"a pipe", "in.bim", "cat in.bim | \"$1\" /dev/stdin", false},
    {"a BGZF file", "in.bim.gz", "\"$1\" in.bim.gz", true},
};

TEST(e2e_compressed_output, compressed_by_the_name_given)
{
    std::vector<run_case> cases;
    for (const named_table& t : tables) {
        const std::string keyed = reference_transform(t.text);
        const std::string bgz = made_by("bgzip -c < plain", t.text);
        for (const input_route& r : input_routes) {
            std::string from = std::string(t.name) + " from " + r.name;
            std::vector<file_state> before = {{r.file, r.compress ? bgz : t.text}};
            auto add = [&](const std::string& what, const std::string& script, file_check check) {
                cases.push_back({from + " " + what, before, script, 0, {""}, {check}});
            };
            add("into out.gz", r.program + " out.gz", {"out.gz", keyed, match::exact, codec::bgzf});
            add("into out.bgz", r.program + " out.bgz", {"out.bgz", keyed, match::exact, codec::bgzf});
            add("into a link named out.gz", "ln -s target out.gz && " + r.program + " out.gz",
                {"target", keyed, match::exact, codec::bgzf});
            add("into out.zst", r.program + " out.zst", {"out.zst", keyed, match::exact, codec::zstd});
            // Only the name decides, and only as given.
            add("into standard output onto out.gz", r.program + " /dev/stdout > out.gz", {"out.gz", keyed});
            add("into /dev/fd/1 onto out.zst", r.program + " /dev/fd/1 > out.zst", {"out.zst", keyed});
            for (const char* name : {"out.gz.txt", "out.zstd", "out.tgz"})
                add(std::string("into ") + name, r.program + " " + name, {name, keyed});
            // Whatever the letter case.
            add("into out.GZ", r.program + " out.GZ", {"out.GZ", keyed, match::exact, codec::bgzf});
            add("into out.Bgz", r.program + " out.Bgz", {"out.Bgz", keyed, match::exact, codec::bgzf});
            add("into out.ZST", r.program + " out.ZST", {"out.ZST", keyed, match::exact, codec::zstd});
        }
    }
    check_cases(cases);
}

// A position-sorted table written as out.gz is one tabix indexes and
// answers region queries from.
TEST(e2e_compressed_output, tabix_indexes_sorted_output)
{
    const std::string plain = sorted_table(14000);
    const std::string keyed = reference_transform(plain);
    std::string chrom2;
    for (std::size_t at = 0; at < keyed.size();) {
        std::size_t end = keyed.find('\n', at) + 1;
        if (keyed.compare(at, 2, "2\t") == 0)
            chrom2 += keyed.substr(at, end - at);
        at = end;
    }
    ASSERT_FALSE(chrom2.empty());
    std::vector<run_case> cases;
    for (const input_route& r : input_routes) {
        cases.push_back({std::string("from ") + r.name, {{r.file, r.compress ? made_by("bgzip -c < plain", plain) : plain}},
                         r.program + " out.gz && tabix -s1 -b4 -e4 out.gz && tabix out.gz 2 > chrom2", 0, {""},
                         {{"out.gz", keyed, match::exact, codec::bgzf}, {"chrom2", chrom2}}});
    }
    check_cases(cases);
}

// Formats Tarnivel cannot write are refused before anything is opened:
// the input is not even looked at.
TEST(e2e_compressed_output, unwritable_formats_are_a_usage_error)
{
    for (const std::string& threads : thread_counts) {
        for (const char* suffix : {".xz", ".bz2", ".lz4", ".zip", ".XZ", ".BZ2", ".Lz4", ".ZIP"}) {
            for (bool input_exists : {true, false}) {
                for (bool output_exists : {true, false}) {
                    std::string out = std::string("out") + suffix;
                    SCOPED_TRACE(out + (input_exists ? ", input exists" : ", no input") +
                                 (output_exists ? ", output exists" : ", no output") + " on " + threads + " thread(s)");
                    temp_dir dir;
                    if (input_exists)
                        write_file(dir / "in.bim", small);
                    if (output_exists)
                        write_file(dir / out, "precious\n");
                    run_result r = run_tarnivel({"in.bim", out}, {.cwd = dir.path, .env = {"TARNIVEL_THREADS=" + threads}});
                    EXPECT_EQ(r.ended, "exit 2");
                    EXPECT_EQ(r.err.rfind("Tarnivel: output '", 0), 0u) << r.err;
                    EXPECT_NE(r.err.find(suffix), std::string::npos) << r.err;
                    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
                    EXPECT_EQ(r.out, "");
                    if (output_exists)
                        EXPECT_EQ(file_text(dir / out), "precious\n");
                    else
                        EXPECT_FALSE(read_file(dir / out).has_value()) << out << " was created";
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Streaming: before a read that would wait, the rows so far are readable in
// the compressed output

// Reads what `path` decodes to so far, until it holds `want` or the deadline
// passes.
std::string decoded_by_deadline(const std::string& path, codec c, const std::string& want,
                                std::chrono::steady_clock::time_point deadline)
{
    std::string got;
    for (;;) {
        std::string file = read_file(path).value_or("");
        got = c == codec::bgzf ? walk_bgzf(file).data : unzstd(file).data;
        if (got == want || std::chrono::steady_clock::now() >= deadline)
            return got;
        ::poll(nullptr, 0, 10);
    }
}

TEST(e2e_compressed_streaming, rows_decodable_before_the_next_read)
{
    const std::string lines[] = {"1 rs1 0 100 G A\n", "2 rs2 0 200 C T\n", "3 rs3 0 300 T G\n"};
    for (const std::string& threads : thread_counts) {
        for (const char* out : {"out.gz", "out.zst"}) {
            SCOPED_TRACE(std::string(out) + " on " + threads + " thread(s)");
            codec c = out[4] == 'g' ? codec::bgzf : codec::zstd;
            temp_dir dir;
            const std::string fifo = dir / "in";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            // A file with a second name is written in place, where a reader
            // sees the rows as they go out; any other file takes its name
            // only at the end.
            write_file(dir / out, "");
            ASSERT_EQ(::link((dir / out).c_str(), (dir / "twin").c_str()), 0);
            child_process child = spawn({program, "in", out}, {.cwd = dir.path, .env = {"TARNIVEL_THREADS=" + threads}});
            ASSERT_GE(child.pid, 0);
            auto wait_for = std::chrono::seconds(10);

            std::string why;
            int writer = open_fifo_writer(fifo, child, wait_for, why);
            if (writer < 0)
                FAIL() << why;

            std::string plain;
            bool streamed = true;
            for (const std::string& line : lines) {
                ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                plain += line;
                std::string want = reference_transform(plain);
                std::string got =
                    decoded_by_deadline(dir / out, c, want, std::chrono::steady_clock::now() + wait_for);
                if (got != want) {
                    ADD_FAILURE() << "rows not readable in " << out << " while the program waits for the next line; "
                                  << "it decodes to \"" << excerpt(got, 0, 200) << "\"";
                    streamed = false;
                    break;
                }
            }
            ::close(writer);
            run_result r = finish(child);
            EXPECT_EQ(r.ended, "exit 0");
            EXPECT_EQ(r.err, "");
            if (streamed)
                check_file(dir, {out, reference_transform(plain), match::exact, c});
        }
    }
}

}  // namespace
