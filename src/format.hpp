// What an input holds, told from its first bytes: a table (plain or
// compressed in a way Tarnivel reads) or something it refuses with a hint.
#pragma once

#include <cstddef>

enum class input_format { plain, gzip, zstd, plink_genotype, xz, bzip2, lz4 };

// The longest magic number looked at: bzip2's "BZh", a digit and a block
// or end-of-stream mark.
inline constexpr std::size_t format_magic_max = 10;

struct format_guess {
    input_format format = input_format::plain;
    bool need_more = false;  // the bytes so far start a magic number but end before it does
};

// Classifies the first n bytes of an input. While they are a proper prefix of
// a magic number the answer waits for more (need_more), unless the input has
// ended there (at_end): then they are plain when every byte is text (a
// table's first line such as "1\n" or "BZ" is never held back), and that
// magic number's format, cut short, when one is not.
format_guess classify_input(const unsigned char* p, std::size_t n, bool at_end);

// A short name for messages: "plain text", "gzip", "zstd", ...
const char* format_name(input_format format);

// For a format Tarnivel does not read, why and what to do instead; nullptr
// for the formats it reads.
const char* format_refusal(input_format format);

// What a table's first line (after decompression) says of the file: a .bim
// table, one that begins with header lines ('#', as PLINK reads them), or
// another variant format, refused with `reason`. need_more: the bytes at
// hand are too few to tell, and the line goes on past them.
enum class first_line_kind { table, header, refused, need_more };

struct first_line_guess {
    first_line_kind kind = first_line_kind::table;
    const char* reason = nullptr;
};

// The bytes a first line needs, at most, to be told apart.
inline constexpr std::size_t first_line_look = 16;

// Tells the first line from the n bytes at the start of the table;
// `complete`: nothing follows them (the input ended there).
first_line_guess classify_first_line(const char* p, std::size_t n, bool complete);
