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

#include "scan_bits.hpp"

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

// Classifies the 64 bytes at p, all of which must be readable, by the given
// path (which must be available).
block_classes classify_block_with(scanner path, const char* p);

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
