// Byte scanning: which bytes are white space, and where the first tokens of
// a line begin and end. A portable byte-at-a-time path is always built; on
// x86-64 a vector path classifies 64 bytes at a time. Both give the same
// tokens for every input.
#pragma once

#include <cstddef>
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

// Returned by find_short_line when its block holds no line feed.
inline constexpr std::size_t no_short_line = static_cast<std::size_t>(-1);

// One pass over the 64 bytes at p (all readable; `avail` of them are data):
// if a line feed is among the first min(avail, 64) bytes, stores the tokens
// of the line before it, sets `count` and returns the line's length without
// the line feed. Otherwise, or on the portable path, returns no_short_line and
// the caller finds the line end and tokens separately.
std::size_t find_short_line(const char* p, std::size_t avail, std::string_view* tokens, std::size_t& count);

// Either of find_tokens and find_tokens_padded by one chosen path; tests run the paths against each other.
std::size_t find_tokens_with(scanner path, std::string_view line, std::string_view* tokens, bool padded);

// The fastest path this build and this processor support.
scanner active_scanner();
bool scanner_available(scanner path);
const char* scanner_name(scanner path);
