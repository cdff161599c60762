#include "scan.hpp"

#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(_M_X64)) && !defined(TARNIVEL_PORTABLE_ONLY)
#define TARNIVEL_HAVE_SSE2 1
#include <emmintrin.h>
#endif

static std::size_t find_tokens_portable(std::string_view line, std::string_view* tokens)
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

#ifdef TARNIVEL_HAVE_SSE2
// 0xFF in each byte of v that is white space.
static inline __m128i space_bytes(__m128i v)
{
    // Tab to carriage return are the five bytes 0x09..0x0D: v - 9 <= 4 unsigned.
    __m128i off = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
    __m128i is_control = _mm_cmpeq_epi8(_mm_min_epu8(off, _mm_set1_epi8(4)), off);
    return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), is_control);
}

// Bit i set when p[i] is white space, for the 64 bytes at p.
static inline std::uint64_t space_mask(const char* p)
{
    std::uint64_t mask = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(space_bytes(v)));
        mask |= static_cast<std::uint64_t>(bits) << (16 * i);
    }
    return mask;
}

// Token starts are non-space bytes after a space, token ends are spaces after
// a non-space; the byte before the line counts as a space. Inside a block
// starts and ends alternate, so each start pairs with the next end; only a
// token that runs on past the block's end waits for the next block's first.
static std::size_t find_tokens_sse2(std::string_view line, std::string_view* tokens, bool padded)
{
    const char* p = line.data();
    std::size_t n = line.size();
    std::size_t count = 0;
    std::size_t open_start = 0;
    bool open = false;
    std::uint64_t space_before = 1;
    alignas(16) char tail[64];

    for (std::size_t off = 0; off < n; off += 64) {
        std::uint64_t space;
        std::size_t left = n - off;
        if (left >= 64) {
            space = space_mask(p + off);
        } else if (padded) {
            // Bytes past the line's end count as space, which also ends a
            // token at the line's end.
            space = space_mask(p + off) | (~std::uint64_t{0} << left);
        } else {
            // Copied so that no load reads past the line.
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, p + off, left);
            space = space_mask(tail);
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

block_classes classify_block(const char* p)
{
    block_classes c{0, 0, 0};
#ifdef TARNIVEL_HAVE_SSE2
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i newline = _mm_set1_epi8('\n');
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        auto space = static_cast<std::uint32_t>(_mm_movemask_epi8(space_bytes(v)));
        auto tabs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)));
        auto lf = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)));
        c.space |= static_cast<std::uint64_t>(space) << (16 * i);
        c.tab |= static_cast<std::uint64_t>(tabs) << (16 * i);
        c.line_feed |= static_cast<std::uint64_t>(lf) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) {
        auto byte = static_cast<unsigned char>(p[i]);
        std::uint64_t bit = std::uint64_t{1} << i;
        c.space |= is_space(byte) ? bit : 0;
        c.tab |= byte == '\t' ? bit : 0;
        c.line_feed |= byte == '\n' ? bit : 0;
    }
#endif
    return c;
}
bool scanner_available(scanner path)
{
    switch (path) {
    case scanner::portable:
        return true;
    case scanner::sse2:
#ifdef TARNIVEL_HAVE_SSE2
        return true;
#else
        return false;
#endif
    }
    return false;
}

scanner active_scanner()
{
    return scanner_available(scanner::sse2) ? scanner::sse2 : scanner::portable;
}

const char* scanner_name(scanner path)
{
    switch (path) {
    case scanner::portable:
        return "portable";
    case scanner::sse2:
        return "sse2";
    }
    return "unknown";
}

std::size_t find_tokens_with(scanner path, std::string_view line, std::string_view* tokens, bool padded)
{
#ifdef TARNIVEL_HAVE_SSE2
    if (path == scanner::sse2)
        return find_tokens_sse2(line, tokens, padded);
#endif
    (void)path;
    (void)padded;
    return find_tokens_portable(line, tokens);
}

std::size_t find_tokens(std::string_view line, std::string_view* tokens)
{
#ifdef TARNIVEL_HAVE_SSE2
    return find_tokens_sse2(line, tokens, false);
#else
    return find_tokens_portable(line, tokens);
#endif
}

std::size_t find_tokens_padded(std::string_view line, std::string_view* tokens)
{
#ifdef TARNIVEL_HAVE_SSE2
    return find_tokens_sse2(line, tokens, true);
#else
    return find_tokens_portable(line, tokens);
#endif
}
