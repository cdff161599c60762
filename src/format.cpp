#include "format.hpp"

#include <string_view>

namespace {

// One byte of a magic number: any value from lo to hi.
struct magic_byte {
    unsigned char lo;
    unsigned char hi;
};

struct magic {
    input_format format;
    magic_byte bytes[format_magic_max];
    // Only the first `size` entries of bytes count; the rest are zero and must not be compared, or
    // short magics would demand zero bytes after them.
    std::size_t size;
};

constexpr magic_byte one(unsigned char b) { return {b, b}; }

// A zstd stream may open with a skippable frame (magic 0x184D2A50 to
// 0x184D2A5F) before its first data frame. bzip2's fourth byte is the block
// size digit; an empty stream has its end-of-stream mark where a block's
// would be.
constexpr magic magics[] = {
    {input_format::gzip, {one(0x1f), one(0x8b)}, 2},
    {input_format::zstd, {one(0x28), one(0xb5), one(0x2f), one(0xfd)}, 4},
    {input_format::zstd, {{0x50, 0x5f}, one(0x2a), one(0x4d), one(0x18)}, 4},
    {input_format::plink_genotype, {one(0x6c), one(0x1b)}, 2},
    {input_format::xz, {one(0xfd), one(0x37), one(0x7a), one(0x58), one(0x5a), one(0x00)}, 6},
    {input_format::bzip2,
     {one('B'), one('Z'), one('h'), {'1', '9'}, one(0x31), one(0x41), one(0x59), one(0x26), one(0x53), one(0x59)},
     10},
    {input_format::bzip2,
     {one('B'), one('Z'), one('h'), {'1', '9'}, one(0x17), one(0x72), one(0x45), one(0x38), one(0x50), one(0x90)},
     10},
    {input_format::lz4, {one(0x04), one(0x22), one(0x4d), one(0x18)}, 4},
};

}  // namespace

// Bytes a line of a table may hold and a cut binary file would not: tab,
// line feed, vertical tab, form feed, carriage return and printable ASCII.
static bool is_text(unsigned char c)
{
    return (c >= 0x20 && c <= 0x7e) || (c >= '\t' && c <= '\r');
}

format_guess classify_input(const unsigned char* p, std::size_t n, bool at_end)
{
    bool prefix_of_some = false;
    const magic* cut = nullptr;  // the first magic number the input ends inside
    for (const magic& m : magics) {
        std::size_t check = n < m.size ? n : m.size;
        std::size_t i = 0;
        while (i < check && p[i] >= m.bytes[i].lo && p[i] <= m.bytes[i].hi)
            ++i;
        if (i < check)
            continue;
        if (check == m.size)
            return {m.format, false};
        prefix_of_some = true;
        if (cut == nullptr)
            cut = &m;
    }
    if (prefix_of_some && !at_end)
        return {input_format::plain, true};
    // An input that ends inside a magic number is a table only when its
    // bytes could be one: "BZ" or "P" is a one-line table, a lone 0x1f is
    // a gzip file cut short, for whose format's decoder to report.
    if (cut != nullptr)
        for (std::size_t i = 0; i < n; ++i)
            if (!is_text(p[i]))
                return {cut->format, false};
    return {input_format::plain, false};
}

const char* format_name(input_format format)
{
    switch (format) {
    case input_format::plain:
        return "plain text";
    case input_format::gzip:
        return "gzip";
    case input_format::zstd:
        return "zstd";
    case input_format::plink_genotype:
        return "PLINK genotype";
    case input_format::xz:
        return "xz";
    case input_format::bzip2:
        return "bzip2";
    case input_format::lz4:
        return "lz4";
    }
    return "unknown";
}

const char* format_refusal(input_format format)
{
    switch (format) {
    case input_format::plain:
    case input_format::gzip:
    case input_format::zstd:
        return nullptr;
    case input_format::plink_genotype:
        return "a PLINK genotype file (.bed or .pgen), not a variant table; give the .bim file";
    case input_format::xz:
        return "xz-compressed data, which Tarnivel does not read; decompress it first, for example: "
               "Tarnivel <(xz -dc FILE) OUT";
    case input_format::bzip2:
        return "bzip2-compressed data, which Tarnivel does not read; decompress it first, for example: "
               "Tarnivel <(bzip2 -dc FILE) OUT";
    case input_format::lz4:
        return "lz4-compressed data, which Tarnivel does not read; decompress it first, for example: "
               "Tarnivel <(lz4 -dc FILE) OUT";
    }
    // Reached only by a value outside the enum, which is treated as readable here.
    return nullptr;
}

first_line_guess classify_first_line(const char* p, std::size_t n, bool complete)
{
    // Each mark, with the reason a file that starts with it is refused. A
    // line that starts with ## is a VCF's or a .pvar's meta line; the VCF
    // mark goes first, as it starts with ## too.
    static const struct {
        std::string_view mark;
        const char* reason;
    } marks[] = {
        {"##fileformat=VCF",
         "a VCF file, not a .bim variant table (to set VCF IDs, use bcftools annotate --set-id)"},
        {"#CHROM", "a VCF or .pvar file (its header starts with #CHROM), not a .bim variant table"},
        {"##", "a VCF or .pvar file (its header starts with #CHROM), not a .bim variant table"},
        {"#FID", "a .psam sample file, not a .bim variant table"},
        {"#IID", "a .psam sample file, not a .bim variant table"},
        {std::string_view("BCF\x02", 4), "a BCF file, not a .bim variant table"},
    };
    // The line ends at its line feed, or where the bytes end.
    std::string_view line(p, n);
    std::size_t feed = line.find('\n');
    bool whole = complete || feed != std::string_view::npos;
    if (feed != std::string_view::npos)
        line = line.substr(0, feed);
    for (const auto& m : marks) {
        if (line.substr(0, m.mark.size()) == m.mark)
            return {first_line_kind::refused, m.reason};
        // A line that is still a start of the mark may become it.
        if (!whole && line.size() < m.mark.size() && m.mark.substr(0, line.size()) == line)
            return {first_line_kind::need_more, nullptr};
    }
    if (!line.empty() && line[0] == '#')
        return {first_line_kind::header, nullptr};
    if (line.empty() && !whole)
        return {first_line_kind::need_more, nullptr};
    return {first_line_kind::table, nullptr};
}
