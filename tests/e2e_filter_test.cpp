// End-to-end tests of Tarnivel as a filter and of what it tells from a
// table's first line. With no path it reads standard input and writes
// standard output, exactly as /dev/stdin and /dev/stdout would: from the
// offset the shell left, appending after '>>', whole rows, streamed through
// a pipe, compressed input told by its content, the same-file refusal, and
// messages that say "standard input" and "standard output"; with a
// terminal as standard input and no path it prints the usage instead of
// waiting. Another variant format's first line (a VCF's, a .pvar's, a
// .psam's, a BCF's), plain or compressed, is refused before the output is
// touched; header lines ('#' before the first row) are copied as they are,
// on one thread and four, whatever the codec and however the table comes
// in. Each case is a shell line, so the descriptors are the ones a user's
// shell would hand over.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#ifndef TARNIVEL_BIN
#error "TARNIVEL_BIN must name the built program"
#endif

#include "reference.hpp"
#include "test_support.hpp"

namespace {

using namespace std::literals;
using namespace test_support;

constexpr std::size_t KiB = 1024;

const std::string in_rows = varied_rows(6000);
const std::string in_keyed = reference_transform(in_rows);
const std::string precious = "precious\n";

const std::string thread_counts[] = {"1", "4"};

void check_case(const shell_case& c)
{
    check_shell_case(c, in_rows);
}

// ---------------------------------------------------------------------------
// The paths left out are standard input and output, used as they are

TEST(e2e_filter, standard_streams_used_as_their_descriptors)
{
    const shell_case cases[] = {
        {"no_path_not_read_from_standard_input", "exec \"$1\" < in.bim > out", {}, 0, "", {{"out", in_keyed}}},
        {"one_path_not_written_to_standard_output", "exec \"$1\" in.bim > out", {}, 0, "", {{"out", in_keyed}}},
        {"rows_lost_between_pipes", "cat in.bim | \"$1\" | cat > out", {}, 0, "", {{"out", in_keyed}}},
        // /dev/null is a device but no terminal: a table with no rows.
        {"device_on_standard_input_taken_for_a_terminal", "exec \"$1\" < /dev/null > out", {}, 0, "", {{"out", ""}}},
        // What the shell's reader consumed is not read again, wherever the
        // offset lies: inside a line, or past several of the threads' chunks.
        {"consumed_line_read_again", "{ IFS= read -r first; \"$1\"; } < h.txt > out",
         {{"h.txt", "skipped line\n" + in_rows}}, 0, "", {{"out", in_keyed}}},
        {"consumed_bytes_inside_a_line_read_again",
         "{ dd bs=10 count=1 of=/dev/null status=none; \"$1\"; } < in.bim > out", {}, 0, "",
         {{"out", reference_transform(in_rows.substr(10))}}},
        {"consumed_chunks_read_again", "{ dd bs=100003 count=1 of=/dev/null status=none; \"$1\"; } < in.bim > out",
         {}, 0, "", {{"out", reference_transform(in_rows.substr(100003))}}},
        // The first line looked at is the one at the offset.
        {"first_line_looked_at_from_the_start_of_the_file", "{ IFS= read -r first; \"$1\"; } < v.txt > out",
         {{"v.txt", "##fileformat=VCFv4.2\n" + in_rows}}, 0, "", {{"out", in_keyed}}},
        {"offset_not_left_after_the_table", "{ \"$1\" > out; echo \"after: $(cat)\" > rest; } < in.bim", {}, 0, "",
         {{"out", in_keyed}, {"rest", "after: \n"}}},
        {"appended_standard_output_emptied", "exec \"$1\" < in.bim >> out", {{"out", "old\n"}}, 0, "",
         {{"out", "old\n" + in_keyed}}},
        {"one_path_appended_output_emptied", "exec \"$1\" in.bim >> out", {{"out", "old\n"}}, 0, "",
         {{"out", "old\n" + in_keyed}}},
        {"standard_output_written_from_the_start_of_the_file",
         "{ echo header; \"$1\" < in.bim; echo between; \"$1\" in.bim; echo footer; } > all", {}, 0, "",
         {{"all", "header\n" + in_keyed + "between\n" + in_keyed + "footer\n"}}},
        {"standard_output_compressed_by_the_shell_s_name", "exec \"$1\" < in.bim > out.gz", {}, 0, "",
         {{"out.gz", in_keyed}}},
        {"one_path_standard_output_compressed_by_the_shell_s_name", "exec \"$1\" in.bim > out.zst", {}, 0, "",
         {{"out.zst", in_keyed}}},
        // Compressed input is told by its content on standard input too.
        {"gzip_through_a_pipe_not_decoded", "gzip -c in.bim | \"$1\" > out", {}, 0, "", {{"out", in_keyed}}},
        {"bgzf_through_a_pipe_not_decoded", "bgzip -c in.bim | \"$1\" > out", {}, 0, "", {{"out", in_keyed}}},
        {"zstd_through_a_pipe_not_decoded", "zstd -q -c in.bim | \"$1\" > out", {}, 0, "", {{"out", in_keyed}}},
        {"bgzf_file_on_standard_input_not_decoded", "bgzip -c in.bim > t.gz && exec \"$1\" < t.gz > out", {}, 0, "",
         {{"out", in_keyed}}},
        {"zstd_file_on_standard_input_not_decoded", "zstd -q -c in.bim > t.zst && exec \"$1\" < t.zst > out", {}, 0,
         "", {{"out", in_keyed}}},
    };
    for (const shell_case& c : cases)
        check_case(c);
}

TEST(e2e_filter, failures_name_standard_input_and_output)
{
    const std::string same_file = "Tarnivel: standard output is the file on standard input; refusing to overwrite it\n";
    const shell_case cases[] = {
        {"standard_input_appended_onto_itself", "exec \"$1\" < in.bim >> in.bim", {}, 1, same_file, {}},
        {"standard_input_opened_for_writing_as_output", "exec \"$1\" < in.bim 1<> in.bim", {}, 1, same_file, {}},
        {"hard_link_of_standard_input_appended_onto", "ln in.bim twin && exec \"$1\" < in.bim >> twin", {}, 1,
         same_file, {}},
        {"compressed_standard_input_appended_onto_itself",
         "bgzip -c in.bim > t.gz && cp t.gz t0.gz && \"$1\" < t.gz >> t.gz; s=$?; "
         "cmp -s t.gz t0.gz || echo 't.gz changed' >&2; exit $s",
         {}, 1, same_file, {}},
        {"input_path_appended_onto_through_standard_output", "exec \"$1\" in.bim >> in.bim", {}, 1,
         "Tarnivel: standard output is the input file 'in.bim'; refusing to overwrite it\n", {}},
        {"closed_standard_output_not_reported", "exec \"$1\" < in.bim >&-", {}, 1,
         "Tarnivel: cannot write standard output: Bad file descriptor\n", {}},
        {"one_path_closed_standard_output_not_reported", "exec \"$1\" in.bim >&-", {}, 1,
         "Tarnivel: cannot write standard output: Bad file descriptor\n", {}},
        {"full_standard_output_not_reported", "exec \"$1\" < in.bim > /dev/full", {}, 1,
         "Tarnivel: cannot write standard output: No space left on device\n", {}},
        {"closed_standard_input_read_as_empty", "exec \"$1\" <&- >> out", {{"out", precious}}, 1,
         "Tarnivel: cannot open standard input: Bad file descriptor\n", {{"out", precious}}},
        {"write_only_standard_input_read", "exec \"$1\" 0>> other >> out", {{"out", precious}}, 1,
         "Tarnivel: cannot open standard input: Bad file descriptor\n", {{"out", precious}, {"other", ""}}},
        // The first read fails before the output is touched.
        {"directory_on_standard_input_read_as_empty", "mkdir sub && exec \"$1\" < sub >> out", {{"out", precious}}, 1,
         "Tarnivel: cannot read standard input: Is a directory\n", {{"out", precious}}},
        // A file on standard input: from a pipe, rows held for their check
        // go out before a read that would wait, as the pipe's timing has it.
        {"damaged_standard_input_named_as_a_path",
         "gzip -c in.bim | head -c 3000 > cut.gz && exec \"$1\" < cut.gz >> out",
         {{"out", precious}}, 1, "Tarnivel: cannot read standard input: truncated gzip data\n", {{"out", precious}}},
    };
    for (const shell_case& c : cases)
        check_case(c);
}

// Runs that append to one file through their standard output at once: every
// write ends with a whole row, so each row of the result is the next row of
// one of the runs.
TEST(e2e_filter, concurrent_appenders_through_standard_output_leave_whole_rows)
{
    const std::string short_rows = varied_rows(100000);
    // Rows of a thousand bytes and, every fortieth, one of some 100 KiB that
    // runs over chunk edges and outgrows a thread's output buffer.
    std::string long_rows;
    for (std::size_t i = 0; i < 1500; ++i) {
        std::size_t allele = i % 40 == 5 ? 40000 + i * 7 % 20000 : 300 + i * 13 % 400;
        long_rows += std::to_string(i % 22 + 1) + " rs" + std::to_string(i) + " 0 " + std::to_string(1000 + i) + " " +
                     std::string(allele, 'A') + " " + std::string(allele + i % 3, 'C') + "\n";
    }
    const struct {
        const char* script;
        const std::string& big;
    } runs[] = {
        {"for i in 1 2 3 4; do \"$1\" < big.bim >> all & done; wait", short_rows},
        {"for i in 1 2 3 4; do \"$1\" < big.bim >> all & done; wait", long_rows},
        {"for i in 1 2 3 4; do cat big.bim | \"$1\" >> all & done; wait", long_rows},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.script) + (&run.big == &long_rows ? ", long lines" : ""));
        const std::string keyed = reference_transform(run.big);
        temp_dir dir;
        write_file(dir / "big.bim", run.big);
        run_result r = run_shell(run.script, {.cwd = dir.path, .env = {"TARNIVEL_THREADS=4"}});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        std::string all = file_text(dir / "all");
        ASSERT_EQ(all.size(), 4 * keyed.size());
        EXPECT_EQ(rows_split_between_runs(keyed, all, 4), 0u) << "rows split between the runs";
    }
}

// ---------------------------------------------------------------------------
// Streaming: each header line and row is out before the next line comes in

TEST(e2e_filter_streaming, lines_out_before_the_next_line_comes_in)
{
    const std::string lines[] = {"#CHR SNP CM BP A1 A2\n", "# made by hand\n", "1 rs1 0 100 G A\n",
                                 "#late x 0 5 C A\n", "2 rs2 0 200 C T\n"};
    for (const std::string& threads : thread_counts) {
        SCOPED_TRACE(threads + " thread(s)");
        child_process c = spawn({program}, {.stdin_pipe = true, .env = {"TARNIVEL_THREADS=" + threads}});
        ASSERT_GE(c.pid, 0);
        // Made blocking: the lines are small, and a write must not be lost.
        ::fcntl(c.stdin_fd, F_SETFL, ::fcntl(c.stdin_fd, F_GETFL) & ~O_NONBLOCK);
        std::string fed, got;
        bool streamed = true;
        for (const std::string& line : lines) {
            ASSERT_EQ(::write(c.stdin_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            fed += line;
            std::string want = reference_program_output(fed);
            read_until(c.stdout_fd, got, want.size(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
            if (got != want) {
                ADD_FAILURE() << "not out while the program waits for the next line: \"" << excerpt(line, 0)
                              << "\"; output so far: \"" << excerpt(got, 0, 200) << "\"";
                streamed = false;
                break;
            }
        }
        if (!streamed)
            ::kill(c.pid, SIGKILL);
        close_fd(c.stdin_fd);
        run_result r = finish(c);
        if (!streamed)
            continue;
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(got + r.out, "#CHR SNP CM BP A1 A2\n# made by hand\n1\t1:100:A:G\t0\t100\tG\tA\t\n"
                                            "#late\t#late:5:A:C\t0\t5\tC\tA\t\n2\t2:200:C:T\t0\t200\tC\tT\t\n"));
    }
}

// ---------------------------------------------------------------------------
// A terminal on standard input

// Under a pseudo-terminal (script): the command's standard input, and its
// standard output unless redirected, are the terminal. Script's own input
// stays open and silent, so a program that read the terminal would wait
// until `timeout` ended it (status 124), not see its end.
TEST(e2e_filter_terminal, usage_instead_of_reading_a_terminal)
{
    const struct {
        const char* fault;
        const char* command;  // in the directory, with in.bim; "$1" is the program
        const char* status;
        bool usage;           // standard error (err) holds the usage; otherwise nothing
        const char* out;      // nullptr: out is not looked at
    } cases[] = {
        {"no_path_waits_on_the_terminal", "\"$1\" > out 2> err", "2\n", true, ""},
        {"no_path_usage_not_on_standard_error", "\"$1\" 2> err", "2\n", true, nullptr},
        {"input_path_refused_with_a_terminal_on_standard_input", "\"$1\" in.bim > out 2> err", "0\n", false, "keyed"},
        {"both_paths_refused_with_a_terminal_on_standard_input", "\"$1\" in.bim out 2> err", "0\n", false, "keyed"},
        {"terminal_on_standard_output_refused", "\"$1\" < in.bim 2> err", "0\n", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        write_file(dir / "in.bim", in_rows);
        std::string command = "set -- '" + shell_program() + "'; timeout --foreground 50 " + c.command +
                              "; echo $? > status";
        child_process child = spawn({"script", "-qefc", command, "/dev/null"},
                                    {.cwd = dir.path, .stdin_pipe = true, .env = {"SHELL=/bin/sh", "TERM=dumb"}});
        ASSERT_GE(child.pid, 0);
        int silent = child.stdin_fd;
        child.stdin_fd = -1;
        run_result r = finish(child);
        close_fd(silent);
        EXPECT_EQ(r.ended, "exit 0") << "script: " << r.err;
        EXPECT_EQ(file_text(dir / "status"), c.status);
        std::string err = file_text(dir / "err");
        if (c.usage) {
            EXPECT_TRUE(err.starts_with("Usage: Tarnivel [INPUT [OUTPUT]]\n")) << excerpt(err, 0);
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.out != nullptr) {
            EXPECT_TRUE(same_bytes(file_text(dir / "out"), std::string_view(c.out) == "keyed" ? in_keyed : c.out));
        }
        if (c.out == nullptr && !c.usage) {
            // The rows went to the terminal, which turned each line feed into CR LF.
            std::string first = in_keyed.substr(0, in_keyed.find('\n')) + "\r\n";
            EXPECT_NE(r.out.find(first), std::string::npos) << excerpt(r.out, 0, 200);
        }
    }
}

// ---------------------------------------------------------------------------
// Codecs the tables below are given in, made by the real tools

struct codec_case {
    const char* name;
    const char* command;  // reads `plain`, writes the table as this codec
};

const codec_case codecs[] = {
    {"plain", "cat plain"},
    {"gzip", "gzip -c < plain"},
    {"bgzf", "bgzip -c < plain"},
    {"zstd", "zstd -q -c < plain"},
};

void PrintTo(const codec_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string codec_case_name(const testing::TestParamInfo<codec_case>& info)
{
    return info.param.name;
}

// ---------------------------------------------------------------------------
// Other variant formats, refused by their first line

struct refused_format {
    const char* name;
    std::string bytes;
    const char* reason;
};

const char* const vcf_reason =
    "a VCF file, not a .bim variant table (to set VCF IDs, use bcftools annotate --set-id)";
const char* const pvar_reason = "a VCF or .pvar file (its header starts with #CHROM), not a .bim variant table";
const char* const psam_reason = "a .psam sample file, not a .bim variant table";
const char* const bcf_reason = "a BCF file, not a .bim variant table";

// A BCF's magic and version, then the header's length and text, as bcftools
// writes it before BGZF-compressing it (the bgzf codec below).
const std::string bcf_bytes = std::string("BCF\x02\x02\x1e\x00\x00\x00", 9) + "##fileformat=VCFv4.2\n#CHROM\tPOS" +
                              std::string("\x00\x01\x00\x00\x00\x07\x00\x00\x00", 9);

const refused_format refused_formats[] = {
    {"vcf",
     "##fileformat=VCFv4.2\n##contig=<ID=1>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n1\t5\trs1\tA\tC\t.\t.\t.\n",
     vcf_reason},
    {"pvar", "#CHROM\tPOS\tID\tREF\tALT\n1\t5\trs1\tA\tC\n", pvar_reason},
    {"pvar_with_meta_lines", "##source=plink2\n#CHROM\tPOS\tID\tREF\tALT\n1\t5\trs1\tA\tC\n", pvar_reason},
    {"psam_with_families", "#FID\tIID\tSEX\nf1\ti1\t1\n", psam_reason},
    {"psam", "#IID\tSEX\ni1\t1\n", psam_reason},
    {"bcf", bcf_bytes, bcf_reason},
};

class e2e_filter_refused : public testing::TestWithParam<codec_case> {};

// Every format through every way in, into an output that exists (it keeps
// its bytes) or a new name (it is not created).
TEST_P(e2e_filter_refused, output_left_alone)
{
    const struct {
        const char* way;
        const char* script;  // reads `in`
        const char* named;   // how the message names the input; nullptr: standard input
        const char* out;     // the output
        bool out_exists;
    } ways[] = {
        {"file into a file", "exec \"$1\" in out", "in", "out", true},
        {"file into a new file", "exec \"$1\" in out.gz", "in", "out.gz", false},
        {"handed-over file into a new file", "exec \"$1\" /dev/stdin out < in", "/dev/stdin", "out", false},
        {"pipe into a file", "cat in | \"$1\" /dev/stdin out", "/dev/stdin", "out", true},
        {"pipe into a new file", "cat in | \"$1\" /dev/stdin out", "/dev/stdin", "out", false},
        {"file onto appended standard output", "exec \"$1\" in >> out", "in", "out", true},
        {"standard input onto appended standard output", "exec \"$1\" < in >> out", nullptr, "out", true},
        {"pipe onto appended standard output", "cat in | \"$1\" >> out", nullptr, "out", true},
    };
    std::vector<shell_case> cases;
    for (const refused_format& f : refused_formats) {
        std::string bytes = made_by(GetParam().command, f.bytes);
        for (const auto& w : ways) {
            std::string message = w.named != nullptr
                                      ? "Tarnivel: cannot read input '" + std::string(w.named) + "': " + f.reason + "\n"
                                      : "Tarnivel: cannot read standard input: " + std::string(f.reason) + "\n";
            shell_case c{std::string(f.name) + "_" + GetParam().name + " from a " + w.way, w.script, {{"in", bytes}},
                         1, message, {{"in", bytes}}};
            if (w.out_exists) {
                c.before.push_back({w.out, precious});
                c.after[w.out] = precious;
            } else {
                c.absent.push_back(w.out);
            }
            cases.push_back(c);
        }
    }
    for (const shell_case& c : cases)
        check_case(c);
}

INSTANTIATE_TEST_SUITE_P(e2e_filter, e2e_filter_refused, testing::ValuesIn(codecs), codec_case_name);

// Through a pipe the first line may come in pieces: the program waits while
// the bytes at hand could still start a refused format, and decides on the
// whole of what tells them apart.
TEST(e2e_filter_refused_pieces, first_line_told_from_every_piece)
{
    const std::string script_tail = "; } | \"$1\" >> out";
    const shell_case cases[] = {
        {"pvar_header_in_pieces_copied_as_a_header", "{ printf '#CH'; sleep 0.3; printf 'ROM\\tPOS\\n1\\t5\\n'" + script_tail,
         {{"out", precious}}, 1, "Tarnivel: cannot read standard input: " + std::string(pvar_reason) + "\n",
         {{"out", precious}}},
        {"vcf_in_pieces_taken_for_a_pvar", "{ printf '##file'; sleep 0.3; printf 'format=VCFv4.2\\n'" + script_tail,
         {{"out", precious}}, 1, "Tarnivel: cannot read standard input: " + std::string(vcf_reason) + "\n",
         {{"out", precious}}},
        {"psam_in_pieces_copied_as_a_header", "{ printf '#FI'; sleep 0.3; printf 'D\\tIID\\nf1\\ti1\\n'" + script_tail,
         {{"out", precious}}, 1, "Tarnivel: cannot read standard input: " + std::string(psam_reason) + "\n",
         {{"out", precious}}},
        {"bcf_in_pieces_keyed_as_a_row", "{ printf 'BC'; sleep 0.3; printf 'F\\002\\002\\036\\000'" + script_tail,
         {{"out", precious}}, 1, "Tarnivel: cannot read standard input: " + std::string(bcf_reason) + "\n",
         {{"out", precious}}},
        // PLINK's own header and a row that starts like a BCF are a table.
        {"plink_header_in_pieces_refused", "{ printf '#CH'; sleep 0.3; printf 'R SNP\\n1 rs1 0 5 G A\\n'" + script_tail,
         {{"out", precious}}, 0, "", {{"out", precious + "#CHR SNP\n1\t1:5:A:G\t0\t5\tG\tA\t\n"}}},
        {"row_starting_like_a_bcf_refused", "{ printf 'BC'; sleep 0.3; printf 'F x 0 1 A C\\n'" + script_tail,
         {{"out", precious}}, 0, "", {{"out", precious + "BCF\tBCF:1:A:C\t0\t1\tA\tC\t\n"}}},
    };
    for (const shell_case& c : cases)
        check_case(c);
}

// ---------------------------------------------------------------------------
// Header lines copied ahead of the rows

struct header_table {
    const char* fault;
    std::string text;
    std::string want;  // what Tarnivel writes for it
};

// A header line of `size` bytes, its line feed the last of them.
std::string header_line(std::size_t size)
{
    return "#" + std::string(size - 2, 'h') + "\n";
}

std::vector<header_table> header_tables()
{
    std::vector<header_table> tables = {
        {"header_keyed_or_late_hash_line_copied",
         "#CHR SNP CM BP A1 A2\r\n# made by plink\n1 rs1 0 5 G A\n#late x 0 5 C A\n",
         "#CHR SNP CM BP A1 A2\r\n# made by plink\n1\t1:5:A:G\t0\t5\tG\tA\t\n#late\t#late:5:A:C\t0\t5\tC\tA\t\n"},
        // A last header line gets its line feed, as a row does, so that a
        // table appended after it starts a line of its own.
        {"last_header_line_left_without_line_feed", "#a\n#b", "#a\n#b\n"},
        {"header_bytes_changed", "#\tx\x00\xff  y\r\n#\n2 rs7 0 9 C T\n"s,
         "#\tx\x00\xff  y\r\n#\n2\t2:9:C:T\t0\t9\tC\tT\t\n"s},
        {"blank_first_line_skipped_before_the_header", "\n#a x 0 1 A C\n", "\t:::\t\t\t\t\t\n#a\t#a:1:A:C\t0\t1\tA\tC\t\n"},
        {"indented_hash_line_copied_as_a_header", " #a x 0 1 A C\n", "#a\t#a:1:A:C\t0\t1\tA\tC\t\n"},
        {"later_header_lines_refused_as_other_formats", "#CHR SNP\n##fileformat=VCFv4.2\n#CHROM POS\n1 rs1 0 5 G A\n",
         "#CHR SNP\n##fileformat=VCFv4.2\n#CHROM POS\n1\t1:5:A:G\t0\t5\tG\tA\t\n"},
    };
    // Longer than the input buffer and than a pipe's reads, and than several
    // BGZF blocks and threads' chunks; then rows over many chunks.
    std::string long_header = header_line(350 * KiB) + "#second\n" + varied_rows(20000);
    tables.push_back({"header_longer_than_the_input_buffer_cut", long_header, reference_program_output(long_header)});
    std::string many;
    for (std::size_t i = 0; i < 20000; ++i)
        many += "# comment " + std::to_string(i) + "\n";
    many += varied_rows(3000);
    tables.push_back({"header_lines_across_buffers_cut", many, reference_program_output(many)});
    // bgzip puts 65280 bytes of data into each block: the header ends with
    // the first block, or its line feed opens the second.
    for (std::size_t size : {std::size_t{65280}, std::size_t{65281}}) {
        std::string text = header_line(size) + varied_rows(3000);
        tables.push_back({size == 65280 ? "header_ending_with_a_bgzf_block_cut" : "header_line_feed_in_the_next_block_lost",
                          text, reference_program_output(text)});
    }
    return tables;
}

class e2e_filter_header : public testing::TestWithParam<codec_case> {};

TEST_P(e2e_filter_header, copied_ahead_of_the_rows)
{
    const struct {
        const char* way;
        const char* script;  // reads `in`, writes `out`
    } ways[] = {
        {"file into a file", "exec \"$1\" in out"},
        {"file onto standard output", "exec \"$1\" in > out"},
        {"standard input onto standard output", "exec \"$1\" < in > out"},
        {"pipe onto standard output", "cat in | \"$1\" > out"},
    };
    for (const header_table& t : header_tables()) {
        std::string bytes = made_by(GetParam().command, t.text);
        for (const auto& w : ways)
            check_case({std::string(t.fault) + ", " + GetParam().name + " from a " + w.way, w.script, {{"in", bytes}}, 0,
                        "", {{"out", t.want}}});
    }
}

INSTANTIATE_TEST_SUITE_P(e2e_filter, e2e_filter_header, testing::ValuesIn(codecs), codec_case_name);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool under_a_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool under_a_sanitizer = true;
#else
constexpr bool under_a_sanitizer = false;
#endif
#else
constexpr bool under_a_sanitizer = false;
#endif

// A header line is copied as its bytes come, so however long it is it
// takes no more memory than the buffers: a 40 MB one passes under a 30 MB
// address-space limit, on one thread and several, from a file and a pipe.
TEST(e2e_filter_header_memory, long_header_line_held_whole)
{
    if (under_a_sanitizer)
        GTEST_SKIP() << "a sanitizer cannot start under an address-space limit";
    if (!wrapper.empty())
        GTEST_SKIP() << "the test wrapper cannot start under an address-space limit";
    const std::string input = "#" + std::string(40 << 20, 'h') + "\n#second\n" + varied_rows(3000);
    const std::string want = reference_program_output(input);
    temp_dir dir;
    write_file(dir / "in.bim", input);
    for (const char* threads : {"1", "4"}) {
        for (const char* command : {"exec \"$1\" in.bim out", "cat in.bim | \"$1\" > out"}) {
            SCOPED_TRACE(std::string(command) + ", " + threads + " thread(s)");
            run_result r = run_shell(std::string("ulimit -v 30000 && ") + command,
                                     {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + threads}});
            EXPECT_EQ(r.ended, "exit 0");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_bytes(file_text(dir / "out"), want));
        }
    }
}

}  // namespace
