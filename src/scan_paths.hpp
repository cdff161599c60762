// The scanner's paths as inline pieces, for scan.cpp and the row loop in
// filter.cpp: each path is a type with the same static members, so the row
// loop is written once and instantiated for each.
//
// The AVX2 path's functions carry a target attribute (TARNIVEL_AVX2), never
// the whole build: they run only once scanner_available(scanner::avx2) has
// said this processor has AVX2, BMI1, BMI2 and POPCNT. A function that uses
// them must carry the attribute too; a template instantiated for avx2_path
// gets it from a wrapper marked TARNIVEL_AVX2_FLATTEN, which inlines the
// template's whole body into itself (flatten), where the target applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "scan_bits.hpp"

#if (defined(__x86_64__) || defined(_M_X64)) && !defined(TARNIVEL_PORTABLE_ONLY)
#define TARNIVEL_HAVE_X86_PATHS 1
#include <immintrin.h>
#define TARNIVEL_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define TARNIVEL_AVX2_FLATTEN __attribute__((target("avx2,bmi,bmi2,popcnt"), flatten))
#define TARNIVEL_FLATTEN __attribute__((flatten))
#endif

// Byte by byte, for any processor.
struct portable_path {
    static constexpr scanner id = scanner::portable;

    static block_classes classify(const char* p)
    {
        block_classes c{0, 0, 0};
        for (int i = 0; i < 64; ++i) {
            auto byte = static_cast<unsigned char>(p[i]);
            std::uint64_t bit = std::uint64_t{1} << i;
            c.space |= is_space(byte) ? bit : 0;
            c.tab |= byte == '\t' ? bit : 0;
            c.line_feed |= byte == '\n' ? bit : 0;
        }
        return c;
    }

    static std::size_t find_tokens(std::string_view line, std::string_view* tokens)
    {
        const char* p = line.data();
        std::size_t n = line.size();
        std::size_t i = 0;
        std::size_t count = 0;
        while (count < max_tokens) {
            while (i < n && is_space(static_cast<unsigned char>(p[i])))
                ++i;
            if (i == n)
                break;
            std::size_t start = i;
            while (i < n && !is_space(static_cast<unsigned char>(p[i])))
                ++i;
            tokens[count++] = std::string_view(p + start, i - start);
        }
        return count;
    }
};

#ifdef TARNIVEL_HAVE_X86_PATHS

// 16 bytes at a time, with what every x86-64 processor has.
struct sse2_path {
    static constexpr scanner id = scanner::sse2;

    // Columns of a row are copied in blocks of this many bytes.
    static constexpr std::size_t copy_chunk = 16;
    static void copy_block(char* dst, const char* src)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    }
    static void copy_32(char* dst, const char* src)
    {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    }
    // 64 bytes (32 when up_to_32) from src to dst, then to `again`: loaded
    // once, the second copy written after the first, which it may overlap.
    template <bool up_to_32>
    static void copy_twice(char* dst, char* again, const char* src)
    {
        __m128i v[4];
        constexpr int blocks = up_to_32 ? 2 : 4;
        for (int k = 0; k < blocks; ++k)
            v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
        for (int k = 0; k < blocks; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), v[k]);
        for (int k = 0; k < blocks; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(again + 16 * k), v[k]);
    }

    // 0xFF in each byte of v that is white space.
    static __m128i space_bytes(__m128i v)
    {
        // Tab to carriage return are the five bytes 0x09..0x0D: adding 0x77
        // takes exactly them to 0x80..0x84, the signed bytes below -123.
        __m128i control = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x77)), _mm_set1_epi8(-123));
        return _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    }

    static std::uint64_t bits(__m128i a, __m128i b, __m128i c, __m128i d)
    {
        auto m0 = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(a)));
        auto m1 = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(b)));
        auto m2 = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(c)));
        auto m3 = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(d)));
        return m0 | m1 << 16 | m2 << 32 | m3 << 48;
    }

    static std::uint64_t space_mask(const char* p)
    {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        return bits(space_bytes(v0), space_bytes(v1), space_bytes(v2), space_bytes(v3));
    }

    static block_classes classify(const char* p)
    {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        const __m128i tab = _mm_set1_epi8('\t');
        const __m128i lf = _mm_set1_epi8('\n');
        return {bits(space_bytes(v0), space_bytes(v1), space_bytes(v2), space_bytes(v3)),
                bits(_mm_cmpeq_epi8(v0, tab), _mm_cmpeq_epi8(v1, tab), _mm_cmpeq_epi8(v2, tab),
                     _mm_cmpeq_epi8(v3, tab)),
                bits(_mm_cmpeq_epi8(v0, lf), _mm_cmpeq_epi8(v1, lf), _mm_cmpeq_epi8(v2, lf), _mm_cmpeq_epi8(v3, lf))};
    }

    static std::uint64_t low_bits(std::uint64_t x, std::size_t len) { return ::low_bits(x, len); }
    static std::uint64_t through(std::uint64_t x, std::size_t k) { return bits_through(x, k); }

    // Without POPCNT, which SSE2-only processors may lack.
    static unsigned popcount(std::uint64_t x)
    {
        x -= (x >> 1) & 0x5555555555555555ULL;
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
        return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
    }
};

// 32 bytes at a time, for processors with AVX2 (and BMI1, BMI2, POPCNT,
// which every one of them has had so far, checked all the same).
struct avx2_path {
    static constexpr scanner id = scanner::avx2;

    // Explicit 32-byte moves: GCC's own copies stay at 16 bytes under its
    // generic tuning.
    static constexpr std::size_t copy_chunk = 32;
    TARNIVEL_AVX2 static void copy_block(char* dst, const char* src)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
    }
    TARNIVEL_AVX2 static void copy_32(char* dst, const char* src) { copy_block(dst, src); }
    // As sse2_path::copy_twice.
    template <bool up_to_32>
    TARNIVEL_AVX2 static void copy_twice(char* dst, char* again, const char* src)
    {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        __m256i b = up_to_32 ? a : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), a);
        if (!up_to_32)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(again), a);
        if (!up_to_32)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(again + 32), b);
    }

    // 0xFF in each byte of v that is white space: the white-space byte with
    // v's low nibble, looked up, equals v exactly for white space. Nibbles
    // no white-space byte has give 0, which no byte of such a nibble is;
    // bytes of 0x80 and above look up 0.
    TARNIVEL_AVX2 static __m256i space_bytes(__m256i v)
    {
        const __m256i table = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', '\v', '\f', '\r', 0, 0,  //
                                               ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', '\v', '\f', '\r', 0, 0);
        return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
    }

    TARNIVEL_AVX2 static std::uint64_t bits(__m256i lo, __m256i hi)
    {
        auto m0 = static_cast<std::uint32_t>(_mm256_movemask_epi8(lo));
        auto m1 = static_cast<std::uint32_t>(_mm256_movemask_epi8(hi));
        return static_cast<std::uint64_t>(m0) | static_cast<std::uint64_t>(m1) << 32;
    }

    TARNIVEL_AVX2 static std::uint64_t space_mask(const char* p)
    {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        return bits(space_bytes(v0), space_bytes(v1));
    }

    TARNIVEL_AVX2 static block_classes classify(const char* p)
    {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i tab = _mm256_set1_epi8('\t');
        const __m256i lf = _mm256_set1_epi8('\n');
        return {bits(space_bytes(v0), space_bytes(v1)), bits(_mm256_cmpeq_epi8(v0, tab), _mm256_cmpeq_epi8(v1, tab)),
                bits(_mm256_cmpeq_epi8(v0, lf), _mm256_cmpeq_epi8(v1, lf))};
    }

    TARNIVEL_AVX2 static unsigned popcount(std::uint64_t x)
    {
        return static_cast<unsigned>(_mm_popcnt_u64(x));
    }

    // low_bits in one instruction (BMI2), which also sets the zero flag.
    // The builtin, unlike _bzhi_u64, takes the length as 64 bits, so a
    // line's length needs no move to narrow it.
    TARNIVEL_AVX2 static std::uint64_t low_bits(std::uint64_t x, std::size_t len)
    {
        return __builtin_ia32_bzhi_di(x, len);
    }

    // bits_through the same way; a count of 64 keeps every bit.
    TARNIVEL_AVX2 static std::uint64_t through(std::uint64_t x, std::size_t k)
    {
        return __builtin_ia32_bzhi_di(x, k + 1);
    }
};

// The line's first tokens from the white-space masks of its 64-byte blocks.
// Token starts are non-space bytes after a space, token ends are spaces
// after a non-space; the byte before the line counts as a space. Inside a
// block starts and ends alternate, so each start pairs with the next end;
// only a token that runs on past the block's end waits for the next block's
// first. With `padded`, the bytes after the line are readable and the last
// block is loaded in place; otherwise it is copied first.
template <class Path>
inline std::size_t find_tokens_in_blocks(std::string_view line, std::string_view* tokens, bool padded)
{
    const char* p = line.data();
    std::size_t n = line.size();
    std::size_t count = 0;
    std::size_t open_start = 0;
    bool open = false;
    std::uint64_t space_before = 1;

    for (std::size_t off = 0; off < n; off += 64) {
        std::uint64_t space;
        std::size_t left = n - off;
        if (left >= 64) {
            space = Path::space_mask(p + off);
        } else if (padded) {
            // Bytes past the line's end count as space, which also ends a
            // token at the line's end.
            space = Path::space_mask(p + off) | past_line(static_cast<unsigned>(left));
        } else {
            // Copied so that no load reads past the line.
            alignas(32) char tail[64];
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, p + off, left);
            space = Path::space_mask(tail);
        }
        std::uint64_t after_space = (space << 1) | space_before;
        std::uint64_t starts = ~space & after_space;
        std::uint64_t ends = space & ~after_space;
        space_before = space >> 63;
        if (open) {
            if (ends == 0)
                continue;
            std::size_t stop = off + static_cast<unsigned>(__builtin_ctzll(ends));
            ends &= ends - 1;
            tokens[count++] = std::string_view(p + open_start, stop - open_start);
            open = false;
            if (count == max_tokens)
                return count;
        }
        while (starts != 0) {
            std::size_t start = off + static_cast<unsigned>(__builtin_ctzll(starts));
            starts &= starts - 1;
            if (ends == 0) {
                open = true;
                open_start = start;
                break;
            }
            std::size_t stop = off + static_cast<unsigned>(__builtin_ctzll(ends));
            ends &= ends - 1;
            tokens[count++] = std::string_view(p + start, stop - start);
            if (count == max_tokens)
                return count;
        }
    }
    if (open)
        tokens[count++] = std::string_view(p + open_start, n - open_start);
    return count;
}

#endif
