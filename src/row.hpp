// Row operations: cut a line into its six columns, build the variant key,
// write the output row.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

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

// Where clear_slots_from points the empty columns of a line, so that every
// slot may be copied as one whole block. (window_tokens points them at the
// line's end instead, which the input buffer's padding follows.)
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

// The same for slots filled by split_buffered_line from a line of the input
// buffer: short columns are then copied as one fixed-size block each.
void write_buffered_row(output_stream& out, const field_slots& slots, const variant_key& key);

// The row in pieces through output_append_row, for a row that does not fit
// the output buffer or a stream whose flush failed.
void write_row_in_pieces(output_stream& out, const field_slots& slots, const variant_key& key);

// ---------------------------------------------------------------------------
// Rows of short buffered lines, for the row loop: inline, so that each of
// the scanner's paths gets them compiled into its own loop. They make no
// call: a row that does not fit the room is left to the caller, which then
// writes it through the general path, so that nothing of the row's own
// state has to outlive a call.

// Copies n bytes from a column of the input buffer, which is followed by at
// least input_padding readable bytes, to a row with output_slack writable
// bytes after it, as whole blocks of the scanner path's copy_chunk bytes
// (Path::copy_block), which may read and write up to a block's size past
// the column: one block covers most columns. For the columns of lines of
// up to 127 bytes; the general writer takes longer ones with memcpy.
template <class Path>
inline char* put_short(char* dst, const char* src, std::size_t n)
{
    static_assert(Path::copy_chunk <= 32 && input_padding >= 32 && output_slack >= 32);
    Path::copy_block(dst, src);
    if (n > Path::copy_chunk) [[unlikely]] {
        for (std::size_t i = Path::copy_chunk; i < n; i += Path::copy_chunk)
            Path::copy_block(dst + i, src + i);
    }
    return dst + n;
}

// The alleles' order in a key, from their first bytes b1 and b2 (or, when
// those are the same, 1 and 0 to swap, 0 and 0 not to): when b1 > b2, x and
// y are swapped and m becomes n. Which allele sorts first is as good as
// random, so a branch on it would be mispredicted on every other row, at
// some 15 cycles each; on x86-64 conditional moves choose instead.
inline void order_alleles(unsigned b1, unsigned b2, const char*& x, const char*& y, std::size_t& m, std::size_t n)
{
#if defined(__x86_64__)
    const char* x0 = x;
    asm("cmp %[b2], %[b1]\n\t"
        "cmova %[y], %[x]\n\t"
        "cmova %[x0], %[y]\n\t"
        "cmova %[n], %[m]"
        : [x] "+&r"(x), [y] "+&r"(y), [m] "+&r"(m)
        : [x0] "r"(x0), [n] "r"(n), [b1] "r"(b1), [b2] "r"(b2)
        : "cc");
#else
    if (b1 > b2) {
        std::swap(x, y);
        m = n;
    }
#endif
}

// Takes y for x when the low byte of x is above that of y, by a
// conditional move as above.
inline void take_lower_byte_word(std::uint32_t& x, std::uint32_t y)
{
#if defined(__x86_64__)
    asm("cmp %b[y], %b[x]\n\t"
        "cmova %[y], %[x]"
        : [x] "+r"(x)
        : [y] "r"(y)
        : "cc");
#else
    if ((x & 0xff) > (y & 0xff))
        x = y;
#endif
}

// allele_sorts_after for alleles of a short line, without a call.
inline bool short_allele_sorts_after(const char* a, std::size_t na, const char* b, std::size_t nb)
{
    std::size_t common = na < nb ? na : nb;
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) > static_cast<unsigned char>(b[i]);
    return na > nb;
}

// The row of a buffered line of n <= 63 bytes that is exactly six
// non-empty columns separated by single tabs at the five offsets `tab`: the
// same bytes as the general path, made from the line as a few block copies
// (of 32 bytes each where `short_line` says that the line, so every piece,
// has at most 32), written at p, which has room for it. Returns the row's
// end. Each piece is written as soon as its offsets are known, so that few
// values are held at once.
template <class Path, bool short_line>
inline char* put_tab_row(char* p, const char* line, std::size_t n, const std::size_t* tab)
{
    // A piece of a line of up to 63 bytes has at most 62: two blocks of 32.
    auto put = [](char* dst, const char* src, std::size_t size) {
        Path::copy_32(dst, src);
        if constexpr (!short_line)
            Path::copy_32(dst + 32, src + 32);
        return dst + size;
    };
    // Column 1 and its tab, column 1, ':', the position, ':'.
    const std::size_t chrom = tab[0];
    Path::template copy_twice<short_line>(p, p + chrom + 1, line);
    p += 2 * chrom + 1;
    *p++ = ':';
    p = put(p, line + tab[2] + 1, tab[3] - tab[2] - 1);
    *p++ = ':';
    // The alleles in key order, both non-empty.
    if (n - tab[3] == 4) [[likely]] {
        // Two single bases, most rows: the line ends "a1\ta2\n", and "lo:hi"
        // with the tab after it is made from those four bytes as one word,
        // with no copy whose source waits for the comparison.
        if constexpr (std::endian::native == std::endian::little) {
            // Lowest byte first: "a1\ta2\n", and turned by two bytes
            // "a2\na1\t"; the one whose first byte is lower, with the
            // separators put in.
            std::uint32_t word;
            std::memcpy(&word, line + tab[3] + 1, 4);
            take_lower_byte_word(word, std::rotr(word, 16));
            word = (word & 0x00ff00ffu) | std::uint32_t{':'} << 8 | std::uint32_t{'\t'} << 24;
            std::memcpy(p, &word, 4);
        } else {
            auto lo = static_cast<unsigned char>(line[tab[3] + 1]);
            auto hi = static_cast<unsigned char>(line[tab[3] + 3]);
            if (lo > hi)
                std::swap(lo, hi);
            p[0] = static_cast<char>(lo);
            p[1] = ':';
            p[2] = static_cast<char>(hi);
            p[3] = '\t';
        }
        p += 4;
    } else {
        // They mostly differ in the first byte.
        const char* a1 = line + tab[3] + 1;
        const char* a2 = line + tab[4] + 1;
        std::size_t n1 = tab[4] - tab[3] - 1, n2 = n - tab[4] - 1;
        unsigned b1 = static_cast<unsigned char>(a1[0]), b2 = static_cast<unsigned char>(a2[0]);
        if (b1 == b2) [[unlikely]] {
            // From the first bytes on, which are the same: the shorter
            // arguments would be two more values for the row loop to hold.
            b1 = short_allele_sorts_after(a1, n1, a2, n2) ? 1 : 0;
            b2 = 0;
        }
        const char* lo = a1;
        const char* hi = a2;
        std::size_t n_lo = n1;
        order_alleles(b1, b2, lo, hi, n_lo, n2);
        put(p, lo, n_lo);
        p[n_lo] = ':';
        // In either order the two end where they do unswapped.
        put(p + n_lo + 1, hi, n1 + n2 - n_lo);
        p += n1 + 1 + n2;
        *p++ = '\t';
    }
    // Columns 3 to 6 with their tabs, as they stand in the line.
    p = put(p, line + tab[1] + 1, n - tab[1] - 1);
    std::memcpy(p, "\t\n", 2);
    return p + 2;
}

// The row of the slots of a buffered line, written at p, which has room for
// it. Returns the row's end. The columns of a line of at most 63 bytes
// (`short_line`) have at most 62 bytes, so with blocks of 32 each is copied
// as two whole blocks, with no length test; otherwise in as many blocks as
// it takes.
template <class Path, bool short_line>
inline char* put_short_row(char* p, const field_slots& slots)
{
    auto put = [](char* dst, std::string_view column) {
        if constexpr (short_line && Path::copy_chunk == 32) {
            Path::copy_32(dst, column.data());
            Path::copy_32(dst + 32, column.data() + 32);
            return dst + column.size();
        } else {
            return put_short<Path>(dst, column.data(), column.size());
        }
    };
    const std::string_view c1 = slots.slot[0], c3 = slots.slot[2], c4 = slots.slot[3], c5 = slots.slot[4],
                           c6 = slots.slot[5];
    // As allele_sorts_after.
    bool swap = !c5.empty() && !c6.empty() && c5[0] != c6[0]
                    ? static_cast<unsigned char>(c5[0]) > static_cast<unsigned char>(c6[0])
                    : short_allele_sorts_after(c5.data(), c5.size(), c6.data(), c6.size());
    p = put(p, c1);
    *p++ = '\t';
    p = put(p, c1);
    *p++ = ':';
    p = put(p, c4);
    *p++ = ':';
    p = put(p, swap ? c6 : c5);
    *p++ = ':';
    p = put(p, swap ? c5 : c6);
    *p++ = '\t';
    p = put(p, c3);
    *p++ = '\t';
    p = put(p, c4);
    *p++ = '\t';
    p = put(p, c5);
    *p++ = '\t';
    p = put(p, c6);
    std::memcpy(p, "\t\n", 2);
    return p + 2;
}
