// Row operations: cutting a line into six columns, the variant key and the
// bytes of the output row, for every case of row_cases.hpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "output.hpp"
#include "row.hpp"
#include "row_cases.hpp"
#include "test_support.hpp"

using namespace std::string_literals;

namespace {

using test_support::read_fd;
using test_support::same_bytes;

using columns = std::array<std::string, 6>;

// The line alone in a heap block of exactly its size, so that the sanitizer
// reports any read past its end; or followed by `junk` bytes of 'x' and '\n'
// that would change the columns if they were taken as part of the line.
std::vector<char> stored(const std::string& line, std::size_t junk)
{
    // With no junk and an empty line the vector is empty and its data() may be null, so the split
    // also meets a zero-length view with no bytes behind it.
    std::vector<char> bytes(line.size() + junk);
    line.copy(bytes.data(), line.size());
    // The junk runs "xxx", line feed, "xxx" and so on. Its first byte touches the line's last one,
    // so a scanner that ignores the length would read a final "G" as "Gxxx".
    for (std::size_t i = 0; i < junk; ++i)
        bytes[line.size() + i] = i % 4 == 3 ? '\n' : 'x';
    return bytes;
}

columns texts(const field_slots& slots)
{
    // The views are copied into strings so that whole rows can be compared with the table at once.
    columns c;
    for (int k = 0; k < 6; ++k)
        c[k] = std::string(slots.slot[k]);
    return c;
}

// Slots as a previous full row left them: none of it may survive a split.
field_slots earlier_row()
{
    // The array is static because the returned slots point into it. The one-byte views at offsets
    // 0, 2, 4, 6, 8 and 10 hold 9, r, 9, 9, 9 and T; what matters is that none is empty, so a slot
    // left uncleared shows wherever the table wants an empty column.
    static const char row[] = "9 rs9 9 9 T T";
    field_slots s;
    for (int k = 0; k < 6; ++k)
        s.slot[k] = std::string_view(row + 2 * k, 1);
    return s;
}

// A line and the six columns it must give. Columns the line lacks are written as empty strings.
struct split_case {
    const char* name;
    std::string line;
    columns want;
};

// Literals with a NUL inside carry the s suffix, since a plain literal would end at the first NUL.
// The control-byte case uses the neighbours of the white-space bytes: 0x08 and 0x0e around 0x09 to
// 0x0d, and 0x1f and 0x21 around 0x20. Tokens of 64, 65, 70 and 129 bytes fill or cross 64-byte
// blocks.
const split_case split_cases[] = {
    {"single spaces", "1 rs1 0 100 A G", {"1", "rs1", "0", "100", "A", "G"}},
    {"tabs", "1\trs1\t0\t100\tA\tG", {"1", "rs1", "0", "100", "A", "G"}},
    {"mixed runs", "1 \t rs1\t\t0  \v100\f\fA \r\t G", {"1", "rs1", "0", "100", "A", "G"}},
    {"vertical tab and form feed", "1\vrs1\f0\v100\fA\vG", {"1", "rs1", "0", "100", "A", "G"}},
    {"leading and trailing white space", " \t\v\f\r 1 rs1 0 100 A G \t\r\f\v ", {"1", "rs1", "0", "100", "A", "G"}},
    {"CR at end", "1 rs1 0 100 A G\r", {"1", "rs1", "0", "100", "A", "G"}},
    {"CR between rows is a separator", "1 rs1 0 100 A G\r2 rs2 0 200 C T\r", {"1", "rs1", "0", "100", "A", "G"}},
    {"four tokens", "1 rs1 0 100", {"1", "rs1", "0", "100", "", ""}},
    {"five tokens", "1 rs1 0 100 A", {"1", "rs1", "0", "100", "A", ""}},
    {"one token", "a", {"a", "", "", "", "", ""}},
    {"two tokens", "2 rs7", {"2", "rs7", "", "", "", ""}},
    {"eight tokens", "1 rs1 0 100 A G extra more", {"1", "rs1", "0", "100", "A", "G"}},
    {"seventh token glued by CR", "1 rs1 0 100 A G\rH", {"1", "rs1", "0", "100", "A", "G"}},
    {"empty line", "", {"", "", "", "", "", ""}},
    {"white space only", " \t\v\f\r  \t", {"", "", "", "", "", ""}},
    {"NUL inside a token", "1 r\0s1 0 100 A\0 \0G"s, {"1", "r\0s1"s, "0", "100", "A\0"s, "\0G"s}},
    {"NUL alone is a token", "\0 \0\0"s, {"\0"s, "\0\0"s, "", "", "", ""}},
    {"bytes of 0x80 and above", "\x80 \xff\xfe 0 \xa0 \x85 \xc3\xa9", {"\x80", "\xff\xfe", "0", "\xa0", "\x85", "\xc3\xa9"}},
    {"control bytes next to the white-space range", "\x08 \x0e \x1f \x7f \x01 \x21",
     {"\x08", "\x0e", "\x1f", "\x7f", "\x01", "\x21"}},
    {"colons and commas", "1:2 rs,1 0 1:00 A,C G:T", {"1:2", "rs,1", "0", "1:00", "A,C", "G:T"}},
    {"tokens longer than a block",
     std::string(70, 'c') + " id " + std::string(64, 'g') + " 5 " + std::string(65, 'A') + "\t" + std::string(129, 'T'),
     {std::string(70, 'c'), "id", std::string(64, 'g'), "5", std::string(65, 'A'), std::string(129, 'T')}},
};

// Every way a line is cut: the two entry points, which take the fastest
// scanner, and each scanner this build has, padded and not, so the portable
// scanner is held to the table on every build too.
struct splitter {
    std::string name;
    // The line is followed by input_padding bytes of junk, which must not change the columns.
    bool padded;
    bool entry_point;  // split_line or split_buffered_line rather than one chosen scanner
    // Used only when entry_point is false; the two entry points carry scanner::portable as a
    // filler.
    scanner path;
};

std::vector<splitter> splitters()
{
    // The entry points come first and are always present. The scanners added below depend on what
    // scanner_available reports, so the number of ways can differ between machines.
    std::vector<splitter> all = {{"split_line", false, true, scanner::portable},
                                 {"split_buffered_line", true, true, scanner::portable}};
    for (scanner s : all_scanners) {
        if (!scanner_available(s))
            continue;
        all.push_back({std::string(scanner_name(s)) + " unpadded", false, false, s});
        all.push_back({std::string(scanner_name(s)) + " padded", true, false, s});
    }
    return all;
}

// Every line is cut in every way and must give the same six columns, so a scanner that disagrees
// with the others fails under its own name.
TEST(SplitLine, FirstSixTokensMissingOnesEmpty)
{
    const std::vector<splitter> ways = splitters();
    for (const split_case& c : split_cases) {
        SCOPED_TRACE(c.name);
        // Both copies are made once per case and outlive the slots, which hold views into them.
        std::vector<char> alone = stored(c.line, 0);
        std::vector<char> padded = stored(c.line, input_padding);
        for (const splitter& way : ways) {
            SCOPED_TRACE(way.name);
            // The view has the line's own length in both forms, so the padding is in memory but
            // outside the line.
            std::string_view line(way.padded ? padded.data() : alone.data(), c.line.size());
            field_slots slots = earlier_row();
            // A chosen scanner fills only the slots it finds tokens for, and its result tells
            // clear_slots_from where to start emptying. For "1 rs1 0 100" slots 4 and 5 still hold
            // the earlier row until then. The entry points have to do this by themselves.
            if (!way.entry_point)
                clear_slots_from(slots, find_tokens_with(way.path, line, slots.slot, way.padded));
            else if (way.padded)
                split_buffered_line(line, slots);
            else
                split_line(line, slots);
            EXPECT_EQ(texts(slots), c.want);
            // The columns are views into the line, not copies.
            for (std::string_view s : slots.slot) {
                // An empty column has no place in the line, so where its view points is not
                // checked.
                if (!s.empty()) {
                    EXPECT_TRUE(s.data() >= line.data() && s.data() + s.size() <= line.data() + line.size());
                }
            }
        }
    }
}

// Joins the parts as the row's second column does. Colons inside a part are not escaped: 1:2, 3:4,
// A and A:C give 1:2:3:4:A:A:C.
std::string key_text(const variant_key& k)
{
    return std::string(k.chrom) + ":" + std::string(k.pos) + ":" + std::string(k.allele_lo) + ":" +
           std::string(k.allele_hi);
}

// Four parts of a key and its expected text, in which the smaller allele comes first.
struct key_case {
    const char* name;
    std::string chrom, pos, allele1, allele2;
    std::string want;
};

// Each case is also run with the alleles swapped: the key must not change.
const key_case key_cases[] = {
    {"typical SNP", "1", "752", "G", "A", "1:752:A:G"},
    {"prefix first", "1", "100", "AT", "A", "1:100:A:AT"},
    {"prefix before longer successor", "1", "100", "C", "AT", "1:100:AT:C"},
    {"shared first byte, later byte decides", "1", "100", "AG", "AC", "1:100:AC:AG"},
    {"shared prefix of several bytes", "1", "100", "ACGT", "ACG", "1:100:ACG:ACGT"},
    {"digits before letters", "1", "100", "A", "0", "1:100:0:A"},
    {"upper case before lower case", "1", "100", "a", "T", "1:100:T:a"},
    {"0x80 after ASCII", "1", "100", "\x80", "z", "1:100:z:\x80"},
    {"0xff after 0x80", "1", "100", "\xff", "\x80", "1:100:\x80:\xff"},
    {"unsigned order past the first byte", "1", "100", "A\x80", "Az", "1:100:Az:A\x80"},
    {"NUL inside", "1", "100", "A\0C"s, "A\x01", "1:100:A\0C:A\x01"s},
    {"NUL after a prefix", "1", "100", "A\0"s, "A", "1:100:A:A\0"s},
    {"text order, not numeric", "1", "100", "9", "10", "1:100:10:9"},
    {"equal alleles", "1", "100", "G", "G", "1:100:G:G"},
    {"one allele empty", "1", "100", "A", "", "1:100::A"},
    {"empty before NUL", "1", "100", "\0"s, "", "1:100::\0"s},
    {"both alleles empty", "1", "100", "", "", "1:100::"},
    {"everything empty", "", "", "", "", ":::"},
    {"colons inside parts", "1:2", "3:4", "A:C", "A", "1:2:3:4:A:A:C"},
};

// Alleles are ordered by unsigned bytes, a prefix before the longer text. 0x80 is 128 and sorts
// after z, which is 122; compared as signed char it would be negative and come first. Numbers get
// no special treatment, so 10 sorts before 9.
TEST(VariantKey, AllelesInUnsignedByteOrder)
{
    for (const key_case& c : key_cases) {
        SCOPED_TRACE(c.name);
        for (bool swapped : {false, true}) {
            SCOPED_TRACE(swapped ? "alleles swapped" : "alleles as given");
            field_slots slots;
            slots.slot[0] = c.chrom;
            // The identifier and the third column have no part in the key; they are filled in only
            // to make a full row.
            slots.slot[1] = "rs1";
            slots.slot[2] = "0";
            slots.slot[3] = c.pos;
            // The swapped pass exchanges the two alleles and expects the same text, so the key
            // cannot depend on which allele the line names first.
            slots.slot[4] = swapped ? c.allele2 : c.allele1;
            slots.slot[5] = swapped ? c.allele1 : c.allele2;
            EXPECT_EQ(key_text(make_variant_key(slots)), c.want);
        }
    }
}

// The lines of a table: each ends at a line feed, and a last line without
// one is still a line.
std::vector<std::string> lines_of(const std::string& table)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < table.size();) {
        std::size_t lf = std::min(table.find('\n', at), table.size());
        lines.push_back(table.substr(at, lf - at));
        at = lf + 1;
    }
    return lines;
}

// The shared row cases, line by line: each line is cut into the slots the
// line before it in its table left, so a column a line lacks must be
// emptied, not carried over. All rows go into one stream in order, so rows
// also meet every point where the buffer fills, and a block copy that
// overruns the previous row shows.
TEST(WriteRow, RowBytesForEveryBufferSize)
{
    const std::vector<row_table::row_case>& cases = row_table::row_cases();
    const std::size_t capacities[] = {8, 64, 4096, output_default_capacity};
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "write_buffered_row" : "write_row");
        // Buffered slots are cut from the line followed by buffer padding;
        // plain ones from the line alone.
        std::vector<std::vector<char>> lines;
        std::vector<field_slots> slots;
        for (const row_table::row_case& c : cases) {
            field_slots previous;
            for (const std::string& text : lines_of(c.input)) {
                lines.push_back(stored(text, buffered ? input_padding : 0));
                std::string_view line(lines.back().data(), text.size());
                if (buffered)
                    split_buffered_line(line, previous);
                else
                    split_line(line, previous);
                slots.push_back(previous);
            }
        }
        for (std::size_t capacity : capacities) {
            SCOPED_TRACE("output capacity " + std::to_string(capacity));
            int fd = ::memfd_create("rows", 0);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            output_stream out;
            ASSERT_TRUE(output_open(out, fd, capacity));
            for (const field_slots& s : slots)
                (buffered ? write_buffered_row : write_row)(out, s, make_variant_key(s));
            EXPECT_TRUE(output_flush(out));
            EXPECT_EQ(out.error, 0);
            std::string got = read_fd(fd);
            std::size_t at = 0;
            for (const row_table::row_case& c : cases) {
                EXPECT_TRUE(same_bytes(got.substr(std::min(at, got.size()), c.output.size()), c.output)) << c.what;
                at += c.output.size();
            }
            EXPECT_EQ(got.size(), at);
            output_release(out);
            ::close(fd);
        }
    }
}

}  // namespace
