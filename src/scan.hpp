// Byte scanning: which bytes are white space, and where the first tokens of
// a line begin and end. A portable byte-at-a-time path is always built; on
// x86-64 an SSE2 path, which every x86-64 processor runs, and an AVX2 path,
// taken only where the processor has AVX2, classify 64 bytes at a time. All
// give the same tokens for every input. The path is chosen once, before the
// first row: the fastest one this build and this processor have, or the one
// TARNIVEL_SCANNER names.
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

// Bytes that must be readable after a line for find_tokens_padded.
inline constexpr std::size_t scan_padding = 64;

// Stores the line's leading tokens (at most max_tokens) into `tokens` and
// returns how many there were, by the active path. Entries past the count
// are left untouched.
std::size_t find_tokens(std::string_view line, std::string_view* tokens);

// The same for a line followed by scan_padding readable bytes (any content),
// as every line of the input buffer is: the vector paths then load the last
// block in place instead of copying it.
std::size_t find_tokens_padded(std::string_view line, std::string_view* tokens);

// Either of them by one given path, which must be available; tests run the
// paths against each other.
std::size_t find_tokens_with(scanner path, std::string_view line, std::string_view* tokens, bool padded);

// Classes of the 64 bytes of a block: bit i stands for byte i.
struct block_classes {
    std::uint64_t space;
    std::uint64_t tab;
    std::uint64_t line_feed;
};

// Classifies the 64 bytes at p, all of which must be readable, by the given
// path (which must be available).
block_classes classify_block_with(scanner path, const char* p);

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

// ---------------------------------------------------------------------------
// Choosing the path

// Whether this build has the path and this processor can run it.
bool scanner_available(scanner path);

// The fastest available path.
scanner best_scanner();

// The path the row loop takes: best_scanner() unless use_scanner or
// choose_scanner picked another. Set before any row loop runs; rows loops
// read it once per call, never per line.
scanner active_scanner();

// Makes `path`, which must be available, the active one.
void use_scanner(scanner path);

// "portable", "sse2" or "avx2".
const char* scanner_name(scanner path);

// What choose_scanner made of a setting.
enum class scanner_refusal {
    none,                  // taken
    unknown_name,          // not portable, sse2 or avx2
    build_lacks,           // this build has only the portable path
    processor_lacks_avx2,  // this processor has no AVX2
    processor_lacks_bmi,   // AVX2, but not BMI1, BMI2 and POPCNT, which the avx2 path also uses
};

struct scanner_choice {
    scanner_refusal refusal = scanner_refusal::none;
    scanner path = scanner::portable;  // the path taken, or the one named and refused
};

// Makes the path a TARNIVEL_SCANNER setting names the active one: unset
// (nullptr) or empty, the best available. For an unknown name, or a path
// this build or this processor lacks, nothing changes, and the refusal
// says which, for the caller to word.
scanner_choice choose_scanner(const char* setting);
