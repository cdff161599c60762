// Row operations: cut a line into its six columns, build the variant key,
// write the output row.
#pragma once

#include <cstddef>
#include <string_view>

#include "input.hpp"
#include "output.hpp"
#include "scan.hpp"

static_assert(input_padding >= scan_padding, "buffered lines must be followed by the scanner's padding");

// Columns 1 to 6 of the current row (indices 0 to 5): chromosome, identifier,
// carried column, position, allele 1, allele 2. The views point into the
// line they were cut from and are valid until the next line is read.
struct field_slots {
    std::string_view slot[6];
};

// Bytes that must be readable after the start of every slot for
// write_buffered_row, as they are for slots cut from the input buffer: a
// column of up to this many bytes is copied in whole 16-byte blocks.
inline constexpr std::size_t row_copy_padding = 64;
static_assert(input_padding >= row_copy_padding, "buffered slots must allow whole-block copies");
static_assert(output_slack >= 16, "a whole-block copy may write 16 bytes past its column");

// Where the empty columns of a buffered line point, so that every slot may be
// copied as one whole block.
inline constexpr char empty_column[row_copy_padding] = {};

// Empties slots count to 6, the columns a line lacks.
inline void clear_slots_from(field_slots& slots, std::size_t count)
{
    for (std::size_t k = count; k < 6; ++k)
        slots.slot[k] = std::string_view(empty_column, 0);
}

// Fills the slots with the line's first six tokens. Each line stands alone:
// columns the line lacks are empty, nothing is kept from an earlier row.
// Safe for a line anywhere in memory; the row loop, whose lines lie in the
// padded input buffer, uses split_buffered_line instead.
void split_line(std::string_view line, field_slots& slots);

// The same for a line handed out by take_line, which is followed by readable
// buffer padding; lets the scanner load whole blocks in place.
void split_buffered_line(std::string_view line, field_slots& slots);

// The key chrom:pos:allele_lo:allele_hi, kept as its four parts so it can be
// written straight into the output row without a copy of its own.
struct variant_key {
    std::string_view chrom;
    std::string_view pos;
    std::string_view allele_lo;
    std::string_view allele_hi;
};

inline std::size_t key_size(const variant_key& key)
{
    return key.chrom.size() + key.pos.size() + key.allele_lo.size() + key.allele_hi.size() + 3;
}

// Unsigned byte order, a proper prefix first. Alleles are mostly one byte
// and differ in the first, so that byte is compared before calling memcmp.
inline bool allele_sorts_after(std::string_view a, std::string_view b)
{
    if (!a.empty() && !b.empty() && a[0] != b[0])
        return static_cast<unsigned char>(a[0]) > static_cast<unsigned char>(b[0]);
    return a.compare(b) > 0;
}

// Alleles in unsigned byte order (a proper prefix first); equal alleles keep
// their input order.
inline variant_key make_variant_key(const field_slots& slots)
{
    std::string_view a1 = slots.slot[4];
    std::string_view a2 = slots.slot[5];
    if (allele_sorts_after(a1, a2))
        return {slots.slot[0], slots.slot[3], a2, a1};
    return {slots.slot[0], slots.slot[3], a1, a2};
}

// Writes slot 1, the key in place of slot 2, slots 3 to 6, each followed by a
// tab, then a line feed. Failures are kept in out.error. Safe for slots
// anywhere in memory; the row loop uses write_buffered_row.
void write_row(output_stream& out, const field_slots& slots, const variant_key& key);

// The same for slots filled by split_buffered_line (or tokens_in_block and
// clear_slots_from) from a line of the input buffer: short columns are then
// copied as one fixed-size block each.
void write_buffered_row(output_stream& out, const field_slots& slots, const variant_key& key);

// The row of a buffered line of n bytes (n < 64) that is exactly six
// non-empty columns separated by single tabs at the five offsets `tab`: the
// same bytes as the general path, made from the line as a few block copies.
void write_tab_row(output_stream& out, const char* line, unsigned n, const unsigned* tab);
