// The bits of byte scanning that the scanner's paths and the row loop build
// on: which bytes are white space, the classes of a 64-byte block as bit
// masks, and a line's tokens and tab shape cut from them. Inline pieces
// only; scan.hpp has the functions that scan by the chosen path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// White space is exactly space, tab, line feed, vertical tab, form feed and
// carriage return, whatever the locale; every other byte (NUL and bytes of
// 0x80 and above too) is token content.
constexpr bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline constexpr std::size_t max_tokens = 6;

enum class scanner { portable, sse2, avx2 };
inline constexpr scanner all_scanners[] = {scanner::portable, scanner::sse2, scanner::avx2};

// Classes of the 64 bytes of a block: bit i stands for byte i.
struct block_classes {
    std::uint64_t space;
    std::uint64_t tab;
    std::uint64_t line_feed;
};

// ---------------------------------------------------------------------------
// A line seen through a window: its classes from its first byte on, cut
// with a shift from the classes of a block. The row loop classifies 64
// bytes from the start of a line and cuts every line of at most 63 bytes
// that ends inside them from their bits; a line of 64 to 127 bytes takes
// the next block's classes too.

inline constexpr unsigned window_line_max = 63;

// Bits len to 63 set: the bytes of a window past its line. len <= 63.
constexpr std::uint64_t past_line(unsigned len)
{
    return ~std::uint64_t{0} << len;
}

// Bits 0 to len - 1 of x (len <= 63): a line's part of a window.
constexpr std::uint64_t low_bits(std::uint64_t x, std::size_t len)
{
    return x & ((std::uint64_t{1} << len) - 1);
}

// The tokens of the line of len <= 63 bytes at p whose white space is
// `space` (bit i for byte i; the bits from len on are ignored): at most
// max_tokens as views into p. Returns how many. All max_tokens entries are
// written, those past the count as empty views at the line's end: the
// compiler then drops a caller's default construction of the views as dead
// stores, which otherwise zeroed them for every line.
inline std::size_t window_tokens(const char* p, std::uint64_t space, unsigned len, std::string_view* tokens)
{
    // Bytes past the line count as space, so no token starts at bit 63 and
    // starts and ends alternate, every start pairing with the next end.
    space |= past_line(len);
    std::uint64_t after_space = (space << 1) | 1;
    std::uint64_t starts = ~space & after_space;
    std::uint64_t ends = space & ~after_space;
    std::size_t count = 0;
#pragma GCC unroll 6
    for (std::size_t i = 0; i < max_tokens; ++i) {
        if (starts == 0) {
            tokens[i] = std::string_view(p + len, 0);
            continue;
        }
        auto first = static_cast<unsigned>(__builtin_ctzll(starts));
        auto last = static_cast<unsigned>(__builtin_ctzll(ends));
        starts &= starts - 1;
        ends &= ends - 1;
        tokens[i] = std::string_view(p + first, last - first);
        count = i + 1;
    }
    return count;
}

// The same for a line of 64 to 127 bytes, whose white space is space0 for
// bytes 0 to 63 and space1 for bytes 64 on (its bits from len - 64 on
// ignored), entries past the count written alike.
inline std::size_t window2_tokens(const char* p, std::uint64_t space0, std::uint64_t space1, unsigned len,
                                  std::string_view* tokens)
{
    space1 |= past_line(len - 64);
    std::uint64_t after0 = (space0 << 1) | 1;
    std::uint64_t after1 = (space1 << 1) | (space0 >> 63);
    std::uint64_t starts0 = ~space0 & after0, ends0 = space0 & ~after0;
    std::uint64_t starts1 = ~space1 & after1, ends1 = space1 & ~after1;
    std::size_t count = 0;
    for (std::size_t i = 0; i < max_tokens; ++i) {
        unsigned first, last;
        if (starts0 != 0) {
            first = static_cast<unsigned>(__builtin_ctzll(starts0));
            starts0 &= starts0 - 1;
        } else if (starts1 != 0) {
            first = 64 + static_cast<unsigned>(__builtin_ctzll(starts1));
            starts1 &= starts1 - 1;
        } else {
            tokens[i] = std::string_view(p + len, 0);
            continue;
        }
        if (ends0 != 0) {
            last = static_cast<unsigned>(__builtin_ctzll(ends0));
            ends0 &= ends0 - 1;
        } else {
            last = 64 + static_cast<unsigned>(__builtin_ctzll(ends1));
            ends1 &= ends1 - 1;
        }
        tokens[i] = std::string_view(p + first, last - first);
        count = i + 1;
    }
    return count;
}

// Bits 0 to k of x, k <= 63.
constexpr std::uint64_t bits_through(std::uint64_t x, std::size_t k)
{
    return x & (~std::uint64_t{0} >> (63 - k));
}

// Tab rows: lines of exactly six non-empty columns separated by single tabs
// and holding no other white space, the shape most tools write.
//
// The bytes of the block of classes c, which starts at a line, that make
// the line holding them no tab row: white space other than tab and line
// feed, and a separator (tab or line feed) first in the block or right
// after another, which ends an empty column.
constexpr std::uint64_t tab_row_spoilers(const block_classes& c)
{
    std::uint64_t sep = c.tab | c.line_feed;
    return (c.space ^ sep) | (sep & ((sep << 1) | 1));
}

// For the line of len <= 63 bytes that ends at the line feed at `stop` of
// its block, taken after the lines before it, whose tabs are `tab` from its
// first byte on (the bits from len on ignored): true when it is a tab row;
// `tabs` then gets the offsets of its five tabs. `spoilers` are the
// block's, with the bits of the lines before cleared; so are this line's
// on return. `Low` is low_bits and `Through` bits_through, or a path's own
// forms of them.
template <std::uint64_t (*Low)(std::uint64_t, std::size_t) = low_bits,
          std::uint64_t (*Through)(std::uint64_t, std::size_t) = bits_through>
inline bool take_tab_row(std::uint64_t& spoilers, std::uint64_t tab, std::size_t len, std::size_t stop,
                         std::size_t* tabs)
{
    if (std::uint64_t here = Through(spoilers, stop); here != 0) [[unlikely]] {
        spoilers ^= here;
        return false;
    }
    // Exactly five tabs: four taken off leave one.
    tab = Low(tab, len);
    std::uint64_t t1 = tab & (tab - 1);
    std::uint64_t t2 = t1 & (t1 - 1);
    std::uint64_t t3 = t2 & (t2 - 1);
    std::uint64_t t4 = t3 & (t3 - 1);
    if (t4 == 0 || (t4 & (t4 - 1)) != 0)
        return false;
    tabs[0] = static_cast<std::size_t>(__builtin_ctzll(tab));
    tabs[1] = static_cast<std::size_t>(__builtin_ctzll(t1));
    tabs[2] = static_cast<std::size_t>(__builtin_ctzll(t2));
    tabs[3] = static_cast<std::size_t>(__builtin_ctzll(t3));
    tabs[4] = static_cast<std::size_t>(__builtin_ctzll(t4));
    return true;
}
