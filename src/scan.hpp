// Byte scanning: which bytes are white space, and where the first tokens of
// a line begin and end. A portable byte-at-a-time path is always built; on
// x86-64 a vector path classifies 64 bytes at a time. Both give the same
// tokens for every input.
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

enum class scanner { portable, sse2 };

// Bytes that must be readable after a line for find_tokens_padded.
inline constexpr std::size_t scan_padding = 64;

// Stores the line's leading tokens (at most max_tokens) into `tokens` and
// returns how many there were. Entries past the count are left untouched.
std::size_t find_tokens(std::string_view line, std::string_view* tokens);

// The same for a line followed by scan_padding readable bytes (any content),
// as every line of the input buffer is: the vector path then loads the last
// block in place instead of copying it.
std::size_t find_tokens_padded(std::string_view line, std::string_view* tokens);

// Classes of the 64 bytes at a block: bit i stands for byte i.
struct block_classes {
    std::uint64_t space;
    std::uint64_t tab;
    std::uint64_t line_feed;
};

// Classifies the 64 bytes at p, all of which must be readable.
block_classes classify_block(const char* p);

// Bits start to stop - 1 set; start <= stop <= 63.
constexpr std::uint64_t bit_range(unsigned start, unsigned stop)
{
    return (~std::uint64_t{0} << start) & ~(~std::uint64_t{0} << stop);
}

// The tokens of the line that fills bits [start, stop) of a classified block
// (stop <= 63, the line's end inside the block): at most max_tokens stored as
// views into p, the block's first byte. Returns how many.
inline std::size_t tokens_in_block(const char* p, std::uint64_t space, unsigned start, unsigned stop,
                                   std::string_view* tokens)
{
    // Bytes outside the line count as space, so every token of the line has
    // its start and its end inside the block and starts pair with ends.
    std::uint64_t sp = space | ~bit_range(start, stop);
    std::uint64_t after_space = (sp << 1) | 1;
    std::uint64_t starts = ~sp & after_space;
    std::uint64_t ends = sp & ~after_space;
    std::size_t count = 0;
#pragma GCC unroll 6
    for (std::size_t i = 0; i < max_tokens; ++i) {
        if (starts == 0)
            break;
        auto first = static_cast<unsigned>(__builtin_ctzll(starts));
        auto last = static_cast<unsigned>(__builtin_ctzll(ends));
        starts &= starts - 1;
        ends &= ends - 1;
        tokens[i] = std::string_view(p + first, last - first);
        count = i + 1;
    }
    return count;
}

// For the line in bits [start, stop) of a classified block: true when it is
// exactly six non-empty columns separated by single tabs and holds no other
// white space, the shape most tools write; `tab` then gets the offsets of the
// five tabs from the line's start.
inline bool tab_columns_in_block(const block_classes& c, unsigned start, unsigned stop, unsigned* tab)
{
    std::uint64_t range = bit_range(start, stop);
    std::uint64_t tabs = c.tab & range;
    if ((c.space & range) != tabs || (tabs & (tabs << 1)) != 0)
        return false;
    // The line now starts at bit 0 and ends before bit 63, so bit 63 can
    // stand for a missing tab: ctz never sees zero and the loop needs no
    // branch. With fewer than five tabs the fifth position is then 63.
    std::uint64_t t = tabs >> start;
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        tab[k] = static_cast<unsigned>(__builtin_ctzll(t | (std::uint64_t{1} << 63)));
        t &= t - 1;
    }
    // Five tabs and no sixth, none first or last in the line.
    return t == 0 && tab[4] + 1 < stop - start && tab[0] > 0;
}

// Either of find_tokens and find_tokens_padded by one chosen path; tests run the paths against each other.
std::size_t find_tokens_with(scanner path, std::string_view line, std::string_view* tokens, bool padded);

// The fastest path this build and this processor support.
scanner active_scanner();
bool scanner_available(scanner path);
const char* scanner_name(scanner path);
