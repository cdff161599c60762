// BGZF framing: gzip cut into members of at most 64 KiB of data, each with
// its total size in a 'BC' extra subfield, so that a reader can find the
// members without inflating them and decode them on several threads. The
// deflate work is libdeflate's; the framing is here.
#pragma once

#include <cstddef>
#include <cstdint>

struct libdeflate_compressor;
struct libdeflate_decompressor;

// A member's data, and so the buffer a decoded member needs, is at most
// this; a member's total size (BSIZE + 1) is at most this too.
inline constexpr std::size_t bgzf_max_data = 65536;
inline constexpr std::size_t bgzf_max_block = 65536;

// What the encoder takes at a time: a little under 64 KiB, so that data
// deflate cannot shrink still fits a member with its header and trailer.
inline constexpr std::size_t bgzf_block_input = 65280;

// Measured on the benchmark table: level 1 writes what bgzip -l 1 writes,
// and every higher level takes twice the time for 6-10% less.
inline constexpr int bgzf_level = 1;

// The header the encoder writes: the fixed gzip fields, XLEN and the BC
// subfield; and the CRC-32 and ISIZE trailer.
inline constexpr std::size_t bgzf_header_size = 18;
inline constexpr std::size_t bgzf_trailer_size = 8;

// The empty member that ends every BGZF file.
inline constexpr std::size_t bgzf_eof_size = 28;
extern const unsigned char bgzf_eof[bgzf_eof_size];

// The flags of a gzip member header (its fourth byte).
inline constexpr unsigned char gzip_flag_hcrc = 0x02;
inline constexpr unsigned char gzip_flag_extra = 0x04;
inline constexpr unsigned char gzip_flag_name = 0x08;
inline constexpr unsigned char gzip_flag_comment = 0x10;
inline constexpr unsigned char gzip_flag_reserved = 0xe0;

enum class gzip_member_kind { bgzf, plain_gzip, need_more, corrupt };

struct bgzf_header {
    gzip_member_kind kind = gzip_member_kind::need_more;
    std::size_t block_size = 0;   // bgzf: the member's total size
    std::size_t header_size = 0;  // bgzf: where its deflate data starts
    const char* reason = nullptr;  // corrupt: why
};

// Reads a gzip member header from the n bytes at hand. need_more asks for
// no more than the extra field (at most 64 KiB and 12 bytes) or, for a BGZF
// member, whose header lies inside it, the member; a gzip member without
// the BC subfield is reported as soon as that is known, since the rest of
// its header may be of any length.
bgzf_header bgzf_parse_header(const unsigned char* p, std::size_t n);

// Decodes one whole member of `size` bytes, whose header parsed as bgzf with
// this header_size, into out (bgzf_max_data bytes). nullptr and the data's
// size in out_size, or the reason it failed.
const char* bgzf_decode_block(libdeflate_decompressor* d, const unsigned char* block, std::size_t size,
                              std::size_t header_size, char* out, std::size_t& out_size);

// The same for a member whose header is already read: its deflate data
// followed by the CRC-32 and ISIZE trailer.
const char* bgzf_decode_body(libdeflate_decompressor* d, const unsigned char* body, std::size_t size, char* out,
                             std::size_t& out_size);

// Encodes n bytes (at most bgzf_block_input) as one member into out, which
// has `capacity` bytes (bgzf_max_block always suffices). The member's size,
// or 0 when n is too large or the member does not fit.
std::size_t bgzf_encode_block(libdeflate_compressor* c, const char* data, std::size_t n, unsigned char* out,
                              std::size_t capacity);
