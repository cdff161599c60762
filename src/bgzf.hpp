// BGZF framing: gzip cut into members of at most 64 KiB of data, each with
// its total size in a 'BC' extra subfield, so that a reader can find the
// members without inflating them and decode them on several threads. The
// deflate work and the CRC-32 are ISA-L's; the framing is here.
#pragma once

#include <cstddef>
#include <cstdint>

struct inflate_state;  // ISA-L's inflater
struct bgzf_encoder;

// A member's data, and so the buffer a decoded member needs, is at most
// this; a member's total size (BSIZE + 1) is at most this too.
inline constexpr std::size_t bgzf_max_data = 65536;
inline constexpr std::size_t bgzf_max_block = 65536;

// What the encoder takes at a time: a little under 64 KiB, so that data
// deflate cannot shrink still fits a member with its header and trailer.
inline constexpr std::size_t bgzf_block_input = 65280;

// ISA-L's level 1, with the level buffer bgzf.cpp gives it: half the time
// of the library used before for 2.5% more bytes than bgzip -l 1; level 2
// saves little for more time (the runs are in bench/history.md).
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

// A decoder of members, one a thread: ISA-L's inflate state (some 85 KiB).
// nullptr when it cannot be allocated.
inflate_state* bgzf_alloc_decoder();
void bgzf_free_decoder(inflate_state* d);

// An encoder of members, one an output stream: ISA-L's deflate stream and
// its level's buffer (some 165 KiB). nullptr when it cannot be allocated.
bgzf_encoder* bgzf_alloc_encoder();
void bgzf_free_encoder(bgzf_encoder* e);

// Decodes one whole member of `size` bytes, whose header parsed as bgzf with
// this header_size, into out, which must have room for the ISIZE its
// trailer gives (bgzf_max_data bytes always suffice): nothing is written
// past that. nullptr and the data's size in out_size, or the reason it
// failed; the data counts only then, checked against the CRC-32 and ISIZE.
const char* bgzf_decode_block(inflate_state* d, const unsigned char* block, std::size_t size,
                              std::size_t header_size, char* out, std::size_t& out_size);

// The same for a member whose header is already read: its deflate data
// followed by the CRC-32 and ISIZE trailer.
const char* bgzf_decode_body(inflate_state* d, const unsigned char* body, std::size_t size, char* out,
                             std::size_t& out_size);

// Encodes n bytes (at most bgzf_block_input) as one member into out, which
// has `capacity` bytes (bgzf_max_block always suffices). The member's size,
// or 0 when n is too large or the member does not fit.
std::size_t bgzf_encode_block(bgzf_encoder* e, const char* data, std::size_t n, unsigned char* out,
                              std::size_t capacity);
