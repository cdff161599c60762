#include "row.hpp"

#include <cstring>
#include <iterator>

void split_line(std::string_view line, field_slots& slots)
{
    clear_slots_from(slots, find_tokens(line, slots.slot));
}

void split_buffered_line(std::string_view line, field_slots& slots)
{
    clear_slots_from(slots, find_tokens_padded(line, slots.slot));
}

// Small copies dominate (most columns are a few bytes). With readable bytes
// after the source and slack after the destination, a short column is one
// to four fixed 16-byte moves; otherwise overlapping fixed-size moves still
// avoid a call per column.
template <bool padded>
static inline char* put(char* dst, std::string_view s)
{
    const char* src = s.data();
    std::size_t n = s.size();
    if (padded && n <= 16) {
        std::memcpy(dst, src, 16);
    } else if (padded && n <= row_copy_padding) {
        for (std::size_t i = 0; i < n; i += 16)
            std::memcpy(dst + i, src + i, 16);
    } else if (n >= 8 && n <= 16) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0 && n < 4) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    } else if (n > 16) {
        std::memcpy(dst, src, n);
    }
    return dst + n;
}

static inline char* put_char(char* dst, char c)
{
    *dst = c;
    return dst + 1;
}

// Column 1, the key in place of column 2, and the tab after it.
template <bool padded>
static inline char* put_row_start(char* p, std::string_view c1, const variant_key& k)
{
    p = put<padded>(p, c1);
    p = put_char(p, '\t');
    p = put<padded>(p, k.chrom);
    p = put_char(p, ':');
    p = put<padded>(p, k.pos);
    p = put_char(p, ':');
    p = put<padded>(p, k.allele_lo);
    p = put_char(p, ':');
    p = put<padded>(p, k.allele_hi);
    return put_char(p, '\t');
}

// Columns 3 to 6 usually stand in the line already separated by single
// tabs, exactly as the row needs them: then they go out as one piece. Tokens
// of one line are in order and at least one byte apart, so a span of exactly
// their sizes plus three holds one separator between each two.
static bool tail_is_tab_separated(const field_slots& slots)
{
    const std::string_view* s = slots.slot;
    if (s[2].empty() || s[5].empty())
        return false;
    auto span = static_cast<std::size_t>(s[5].data() + s[5].size() - s[2].data());
    return span == s[2].size() + s[3].size() + s[4].size() + s[5].size() + 3 &&
           s[2].data()[s[2].size()] == '\t' && s[3].data()[s[3].size()] == '\t' &&
           s[4].data()[s[4].size()] == '\t';
}

__attribute__((noinline)) void write_row_in_pieces(output_stream& out, const field_slots& slots, const variant_key& key)
{
    const std::string_view* s = slots.slot;
    const std::string_view parts[] = {
        s[0], "\t", key.chrom, ":", key.pos, ":", key.allele_lo, ":", key.allele_hi, "\t",
        s[2], "\t", s[3], "\t", s[4], "\t", s[5], "\t\n",
    };
    output_append_row(out, parts, std::size(parts));
}

template <bool padded>
static void assemble_row(output_stream& out, const field_slots& slots, const variant_key& key)
{
    // Local copies: every byte stored through the output pointer could alias
    // the slots, which would otherwise be reloaded after each column.
    const std::string_view c1 = slots.slot[0], c3 = slots.slot[2], c4 = slots.slot[3],
                           c5 = slots.slot[4], c6 = slots.slot[5];
    const variant_key k = key;
    std::size_t size = c1.size() + key_size(k) + c3.size() + c4.size() + c5.size() + c6.size() + 7;
    bool tail_in_one = tail_is_tab_separated(slots);
    char* p = output_reserve(out, size);
    if (p == nullptr) {
        write_row_in_pieces(out, slots, key);
        return;
    }
    p = put_row_start<padded>(p, c1, k);
    if (tail_in_one) {
        p = put<padded>(p, std::string_view(c3.data(), static_cast<std::size_t>(c6.data() + c6.size() - c3.data())));
    } else {
        p = put<padded>(p, c3);
        p = put_char(p, '\t');
        p = put<padded>(p, c4);
        p = put_char(p, '\t');
        p = put<padded>(p, c5);
        p = put_char(p, '\t');
        p = put<padded>(p, c6);
    }
    p = put_char(p, '\t');
    put_char(p, '\n');
}

void write_row(output_stream& out, const field_slots& slots, const variant_key& key)
{
    assemble_row<false>(out, slots, key);
}

__attribute__((noinline)) void write_buffered_row(output_stream& out, const field_slots& slots,
                                                  const variant_key& key)
{
    assemble_row<true>(out, slots, key);
}
