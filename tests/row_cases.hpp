// Input tables and the exact bytes Tarnivel writes for them, shared by the
// three tests that hold a transform to them: the reference transform
// (differential_test.cpp), the row operations line by line (row_test.cpp)
// and the built program on a file of the input (e2e_test.cpp). Each case
// is named for the fault it would show, as a test name.
#pragma once

#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace row_table {

using namespace std::string_literals;

struct row_case {
    std::string what;    // letters, digits and '_' only
    std::string input;   // a whole table: lines end at a line feed, a last line may lack one
    std::string output;  // every row, in order
};

// Failures name the case, not its bytes.
inline void PrintTo(const row_case& c, std::ostream* os)
{
    *os << c.what;
}

// A six-column row of single tabs, as PLINK writes it, of exactly n bytes
// (n >= 12) before its line end; its alleles out of order.
inline std::string tab_row_of_length(std::size_t n)
{
    return "1\trs\t0\t7\t" + std::string(n - 11, 'G') + "\tA";
}

inline std::string tab_row_output(std::size_t n)
{
    const std::string g(n - 11, 'G');
    return "1\t1:7:A:" + g + "\t0\t7\t" + g + "\tA\t\n";
}

using columns = std::string[6];

// The row of six given columns, built the obvious way.
inline std::string row_of(const columns& c)
{
    const std::string& lo = c[4] <= c[5] ? c[4] : c[5];
    const std::string& hi = c[4] <= c[5] ? c[5] : c[4];
    return c[0] + "\t" + c[0] + ":" + c[3] + ":" + lo + ":" + hi + "\t" + c[2] + "\t" + c[3] + "\t" + c[4] + "\t" +
           c[5] + "\t\n";
}

inline std::string joined(const columns& c, const std::string& sep)
{
    return c[0] + sep + c[1] + sep + c[2] + sep + c[3] + sep + c[4] + sep + c[5];
}

inline std::vector<row_case> make_row_cases()
{
    const std::string long_allele(40, 'T');
    std::vector<row_case> cases = {
        {"alleles_out_of_order_not_swapped_in_key", "1 rs42 0 752 G A\n", "1\t1:752:A:G\t0\t752\tG\tA\t\n"},
        // The row keeps the alleles in the order the line gives them.
        {"alleles_in_order_swapped_in_key", "1 rs42 0 752 A G\n", "1\t1:752:A:G\t0\t752\tA\tG\t\n"},
        {"single_line_feed_not_an_empty_row", "\n", "\t:::\t\t\t\t\t\n"},
        {"short_line_inherits_columns_of_full_row", "1 rs42 0 752 G A\n2 rs7\n",
         "1\t1:752:A:G\t0\t752\tG\tA\t\n2\t2:::\t\t\t\t\t\n"},
        {"third_line_inherits_columns_of_earlier_rows", "a b c d e f\n1\n2 x\n",
         "a\ta:d:e:f\tc\td\te\tf\t\n1\t1:::\t\t\t\t\t\n2\t2:::\t\t\t\t\t\n"},
        {"blank_line_inherits_columns_of_full_row", "1 rs42 0 752 G A\n\n",
         "1\t1:752:A:G\t0\t752\tG\tA\t\n\t:::\t\t\t\t\t\n"},
        {"one_token_line_misframed", "a\n", "a\ta:::\t\t\t\t\t\n"},
        {"last_line_without_line_feed_lost", "a", "a\ta:::\t\t\t\t\t\n"},
        {"last_full_line_without_line_feed_lost", "1 rs1 0 100 A G\n2 rs2 0 200 T C",
         "1\t1:100:A:G\t0\t100\tA\tG\t\n2\t2:200:C:T\t0\t200\tT\tC\t\n"},
        {"missing_allele_not_sorted_first", "1 rs1 0 100 A\n", "1\t1:100::A\t0\t100\tA\t\t\n"},
        {"carriage_return_taken_as_line_end", "1 rs1 0 100 A G\r2 rs2 0 200 C T\r", "1\t1:100:A:G\t0\t100\tA\tG\t\n"},
        {"crlf_differs_from_lf", "1 rs42 0 752 G A\r\n2 rs7\r\n\r\n",
         "1\t1:752:A:G\t0\t752\tG\tA\t\n2\t2:::\t\t\t\t\t\n\t:::\t\t\t\t\t\n"},
        // CR LF, a row led by other white space and split by tabs and
        // spaces both, and columns past the sixth.
        {"mixed_white_space_after_crlf_misread", "1 rs1 0 100 A G\r\n\v\f2\trs2 0 200 T C x y\r\n",
         "1\t1:100:A:G\t0\t100\tA\tG\t\n2\t2:200:C:T\t0\t200\tT\tC\t\n"},
        {"empty_input_writes_something", "", ""},
        {"consecutive_line_feeds_merged", "\n\n", "\t:::\t\t\t\t\t\n\t:::\t\t\t\t\t\n"},
        {"white_space_only_line_not_empty", " \t\v\f\r\n", "\t:::\t\t\t\t\t\n"},
        {"white_space_run_with_cr_not_empty", " \t\r ", "\t:::\t\t\t\t\t\n"},
        {"some_white_space_byte_not_a_separator", "\v\f 1\trs1\v0\f100\rA \t\r G\t\n", "1\t1:100:A:G\t0\t100\tA\tG\t\n"},
        {"tokens_after_sixth_kept", "1 rs1 0 100 G A x y\n", "1\t1:100:A:G\t0\t100\tG\tA\t\n"},
        {"proper_prefix_not_first", "1 rs1 0 100 AT A\n", "1\t1:100:A:AT\t0\t100\tAT\tA\t\n"},
        {"proper_prefix_of_two_bytes_not_first", "c i 0 p AC A\n", "c\tc:p:A:AC\t0\tp\tAC\tA\t\n"},
        {"high_bytes_compared_signed", "1 rs1 0 100 \x85 A\n", "1\t1:100:A:\x85\t0\t100\t\x85\tA\t\n"},
        {"nul_in_chromosome_or_high_allele_compared_signed", "c\0 i 0 p \x80 \x7f\n"s,
         "c\0\tc\0:p:\x7f:\x80\t0\tp\t\x80\t\x7f\t\n"s},
        {"nul_byte_ends_a_token", "1\0 rs1 0 100 A\0 A\n"s, "1\0\t1\0:100:A:A\0\t0\t100\tA\0\tA\t\n"s},
        {"nul_or_high_bytes_misplaced", "\0 id \x80 \xff A\0 A"s, "\0\t\0:\xff:A:A\0\t\x80\t\xff\tA\0\tA\t\n"s},
        {"other_control_or_high_byte_taken_as_white_space", "1\x1c" "2 rs 0 5 \xa0" "C \x7f\n",
         "1\x1c" "2\t1\x1c" "2:5:\x7f:\xa0" "C\t0\t5\t\xa0" "C\t\x7f\t\n"},
        {"colons_in_columns_rejected_or_escaped", "1:2 rs 0 3:4 A:C A\n", "1:2\t1:2:3:4:A:A:C\t0\t3:4\tA:C\tA\t\n"},
        {"columns_longer_than_16_bytes_cut_short",
         "chromosome_seventeen rs1 0.00000000000000001 123456789012345678 "
         "AAAAAAAAAAAAAAAAAAAAAAAAA CCCCCCCCCCCCCCCCC",
         "chromosome_seventeen\tchromosome_seventeen:123456789012345678:AAAAAAAAAAAAAAAAAAAAAAAAA:"
         "CCCCCCCCCCCCCCCCC\t0.00000000000000001\t123456789012345678\tAAAAAAAAAAAAAAAAAAAAAAAAA\t"
         "CCCCCCCCCCCCCCCCC\t\n"},
        // Six columns split by single tabs, the shape most tools write, take a
        // path of their own when the line ends inside the 64-byte block it
        // starts in, and the row writer copies their columns 3 to 6 in one
        // piece.
        {"tab_row_alleles_out_of_order_not_swapped_in_key", "1\trs42\t0\t752\tG\tA\n", "1\t1:752:A:G\t0\t752\tG\tA\t\n"},
        {"tab_row_alleles_in_order_swapped_in_key", "1\trs42\t0\t752\tA\tG\n", "1\t1:752:A:G\t0\t752\tA\tG\t\n"},
        {"tab_row_before_crlf_misread", "1\trs42\t0\t752\tG\tA\r\n", "1\t1:752:A:G\t0\t752\tG\tA\t\n"},
        {"tab_row_before_cr_misread", "1\trs\t0\t100\tA\tG\r", "1\t1:100:A:G\t0\t100\tA\tG\t\n"},
        {"tab_row_proper_prefix_not_first", "2\t2:10456783\t0.1284\t10456783\tAT\tA\n",
         "2\t2:10456783:A:AT\t0.1284\t10456783\tAT\tA\t\n"},
        {"tab_row_high_bytes_compared_signed", "1\trs\t0\t5\t\x80\t\x7f\n", "1\t1:5:\x7f:\x80\t0\t5\t\x80\t\x7f\t\n"},
        {"tab_row_seventh_column_kept", "1\trs\t0\t5\tG\tA\tx\n", "1\t1:5:A:G\t0\t5\tG\tA\t\n"},
        {"tab_row_seventh_and_eighth_columns_kept", "1\trs\t0\t100\tA\tG\tX\tY", "1\t1:100:A:G\t0\t100\tA\tG\t\n"},
        {"tab_row_of_five_columns_misread", "1\trs\t0\t100\tA", "1\t1:100::A\t0\t100\tA\t\t\n"},
        {"double_tab_inside_tab_row_kept_as_empty_column", "1\trs\t0\t\t100\tA\tG", "1\t1:100:A:G\t0\t100\tA\tG\t\n"},
        {"space_inside_tab_separated_columns_kept", "1\trs\t0 100\tA\tG", "1\t1:100:A:G\t0\t100\tA\tG\t\n"},
        {"vertical_tab_inside_tab_separated_columns_kept", "1\trs\t0\t100\vA\tG", "1\t1:100:A:G\t0\t100\tA\tG\t\n"},
        {"tab_row_without_last_line_feed_lost", "1\trs42\t0\t752\tG\tA", "1\t1:752:A:G\t0\t752\tG\tA\t\n"},
        {"tab_rows_after_first_line_of_block_misframed", "1 rs1 0 1 A C\n3\trs3\t0\t30\tT\tG\n4\trs4\t0\t40\tC\tA\n",
         "1\t1:1:A:C\t0\t1\tA\tC\t\n3\t3:30:G:T\t0\t30\tT\tG\t\n4\t4:40:A:C\t0\t40\tC\tA\t\n"},
        {"tab_row_ending_at_block_edge_misread", tab_row_of_length(63) + "\n", tab_row_output(63)},
        {"tab_row_one_past_block_edge_misread", tab_row_of_length(64) + "\n", tab_row_output(64)},
        {"tab_row_cut_by_block_edge_misread",
         "1 rs1 0 1 A C\n" + tab_row_of_length(40) + "\n" + tab_row_of_length(30) + "\n",
         "1\t1:1:A:C\t0\t1\tA\tC\t\n" + tab_row_output(40) + tab_row_output(30)},
        {"long_tab_row_alleles_out_of_order_not_swapped_in_key",
         "chr10\trs1234567890123456789\t0.5\t123456\t" + long_allele + "\tTA\n",
         "chr10\tchr10:123456:TA:" + long_allele + "\t0.5\t123456\t" + long_allele + "\tTA\t\n"},
        {"long_tab_row_before_crlf_misread", "chr10\trs1234567890123456789\t0.5\t123456\t" + long_allele + "\tTA\r\n",
         "chr10\tchr10:123456:TA:" + long_allele + "\t0.5\t123456\t" + long_allele + "\tTA\t\n"},
        {"long_tab_row_columns_3_to_6_cut_short",
         "chr10\trs1\t0.123456789012345678\t123456789012345678\tACGTACGTACGTACGTACGT\tA",
         "chr10\tchr10:123456789012345678:A:ACGTACGTACGTACGTACGT\t0.123456789012345678\t123456789012345678\t"
         "ACGTACGTACGTACGTACGT\tA\t\n"},
    };

    // Every column length the copy takes a different way for, in every
    // column, with bytes that differ by position so a misplaced or
    // overlapping copy shows.
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33};
    const std::size_t n = std::size(lengths);
    const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (std::size_t r = 0; r < n; ++r) {
        for (const std::string& sep : {" "s, "\t"s}) {
            columns c;
            for (std::size_t k = 0; k < 6; ++k) {
                std::size_t len = lengths[(r + k) % n];
                for (std::size_t i = 0; i < len; ++i)
                    c[k] += digits[(i + 11 * k + r) % 62];
            }
            cases.push_back({"column_lengths_from_" + std::to_string(lengths[r]) + (sep == " " ? "_spaces" : "_tabs"),
                             joined(c, sep) + "\n", row_of(c)});
        }
    }

    // Rows far larger than any output buffer.
    const std::size_t big = 100 * 1024;
    const columns huge = {std::string(big, 'c'), "id", std::string(big, '0'), std::string(big, '7'),
                          std::string(big, 'A') + "T", std::string(big, 'A')};
    cases.push_back({"columns_of_100_KiB_spaces", joined(huge, " ") + "\n", row_of(huge)});
    cases.push_back({"columns_of_100_KiB_tabs", joined(huge, "\t") + "\n", row_of(huge)});
    const columns huge_first = {std::string(big, 'c'), "id", "0", "1", "A", "G"};
    cases.push_back({"one_column_of_100_KiB", joined(huge_first, "\t") + "\n", row_of(huge_first)});
    return cases;
}

// Made once, on first use.
inline const std::vector<row_case>& row_cases()
{
    static const std::vector<row_case> cases = make_row_cases();
    return cases;
}

}  // namespace row_table
