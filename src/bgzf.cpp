#include "bgzf.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

const unsigned char bgzf_eof[bgzf_eof_size] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                               0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The level's buffer: ISA-L's SMALL, the smallest of those that write the
// same bytes as its default on tables (see bgzf_level).
static_assert(bgzf_level == 1);
inline constexpr std::size_t level_buffer_size = ISAL_DEF_LVL1_SMALL;

struct bgzf_encoder {
    isal_zstream stream;
    unsigned char level_buffer[level_buffer_size];
};

namespace {

std::uint32_t load_le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_le32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

bgzf_header corrupt(const char* reason)
{
    bgzf_header h;
    h.kind = gzip_member_kind::corrupt;
    h.reason = reason;
    return h;
}

bgzf_header of_kind(gzip_member_kind kind)
{
    bgzf_header h;
    h.kind = kind;
    return h;
}

// Skips a zero-terminated header field that must end before `limit`.
// False when its end is not among the bytes at hand.
bool skip_string(const unsigned char* p, std::size_t& at, std::size_t limit)
{
    const void* nul = std::memchr(p + at, 0, limit - at);
    if (nul == nullptr)
        return false;
    at = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
    return true;
}

}  // namespace

bgzf_header bgzf_parse_header(const unsigned char* p, std::size_t n)
{
    if (n >= 1 && p[0] != 0x1f)
        return corrupt("not a gzip member");
    if (n >= 2 && p[1] != 0x8b)
        return corrupt("not a gzip member");
    if (n >= 3 && p[2] != 8)
        return corrupt("unknown gzip compression method");
    if (n >= 4 && (p[3] & gzip_flag_reserved) != 0)
        return corrupt("reserved gzip header flags set");
    if (n >= 4 && (p[3] & gzip_flag_extra) == 0)
        return of_kind(gzip_member_kind::plain_gzip);
    if (n < 12)
        return of_kind(gzip_member_kind::need_more);

    std::size_t xlen = p[10] | static_cast<std::size_t>(p[11]) << 8;
    std::size_t extra_end = 12 + xlen;
    if (n < extra_end)
        return of_kind(gzip_member_kind::need_more);
    std::size_t block_size = 0;
    for (std::size_t at = 12; at < extra_end;) {
        if (extra_end - at < 4)
            return corrupt("corrupt gzip extra field");
        std::size_t slen = p[at + 2] | static_cast<std::size_t>(p[at + 3]) << 8;
        if (extra_end - at - 4 < slen)
            return corrupt("corrupt gzip extra field");
        if (p[at] == 'B' && p[at + 1] == 'C' && slen == 2)
            block_size = (p[at + 4] | static_cast<std::size_t>(p[at + 5]) << 8) + 1;
        at += 4 + slen;
    }
    if (block_size == 0)
        return of_kind(gzip_member_kind::plain_gzip);

    // The rest of the header lies inside the member, so its size bounds
    // the search.
    std::size_t at = extra_end;
    std::size_t limit = n < block_size ? n : block_size;
    if (at > limit)
        return n < block_size ? of_kind(gzip_member_kind::need_more) : corrupt("bad BGZF block size");
    for (unsigned char flag : {gzip_flag_name, gzip_flag_comment}) {
        if ((p[3] & flag) != 0 && !skip_string(p, at, limit))
            return n < block_size ? of_kind(gzip_member_kind::need_more) : corrupt("bad BGZF block size");
    }
    if ((p[3] & gzip_flag_hcrc) != 0) {
        if (at + 2 > limit)
            return n < block_size ? of_kind(gzip_member_kind::need_more) : corrupt("bad BGZF block size");
        std::uint32_t crc = crc32_gzip_refl(0, p, at);
        if ((crc & 0xffff) != (p[at] | static_cast<std::uint32_t>(p[at + 1]) << 8))
            return corrupt("CRC mismatch in gzip header");
        at += 2;
    }
    // The smallest deflate stream is two bytes.
    if (block_size < at + 2 + bgzf_trailer_size)
        return corrupt("bad BGZF block size");
    bgzf_header h;
    h.kind = gzip_member_kind::bgzf;
    h.block_size = block_size;
    h.header_size = at;
    return h;
}

inflate_state* bgzf_alloc_decoder()
{
    inflate_state* d = static_cast<inflate_state*>(std::malloc(sizeof(inflate_state)));
    if (d != nullptr)
        isal_inflate_init(d);
    return d;
}

void bgzf_free_decoder(inflate_state* d)
{
    std::free(d);
}

bgzf_encoder* bgzf_alloc_encoder()
{
    // Zeroed: on the first block ISA-L tests a field of the stream's state
    // that isal_deflate_stateless_init leaves unset (memcheck sees it), and
    // the member's bytes must not depend on what the memory held.
    return static_cast<bgzf_encoder*>(std::calloc(1, sizeof(bgzf_encoder)));
}

void bgzf_free_encoder(bgzf_encoder* e)
{
    std::free(e);
}

namespace {

// The deflate data decodes to more than the trailer's ISIZE, the room it
// was given. Why it fails is told as a decoder with 64 KiB of room would
// tell it: it goes on into scratch space, counting, to learn whether the
// data runs past any member's size, is damaged further on or leaves bytes
// over, or only disagrees with ISIZE.
const char* past_isize(inflate_state* d, const unsigned char* deflate, std::size_t size)
{
    unsigned char scratch[4096];
    std::size_t total = 0;
    isal_inflate_init(d);
    d->next_in = const_cast<std::uint8_t*>(deflate);
    d->avail_in = static_cast<std::uint32_t>(size);
    for (;;) {
        d->next_out = scratch;
        d->avail_out = sizeof scratch;
        int r = isal_inflate(d);
        total += sizeof scratch - d->avail_out;
        if (total > bgzf_max_data)
            return "bad BGZF block size";
        if (r != ISAL_DECOMP_OK)
            return "corrupt BGZF block";
        if (d->block_state == ISAL_BLOCK_FINISH)
            break;
        // Room left over with the data unfinished: the input ran out.
        if (d->avail_out != 0)
            return "corrupt BGZF block";
    }
    // Whole bytes still in the bit buffer were read ahead past the end.
    if (d->avail_in != 0 || d->tmp_in_size != 0 || d->read_in_length >= 8)
        return "corrupt BGZF block";
    return "length mismatch in BGZF block";
}

}  // namespace

const char* bgzf_decode_body(inflate_state* d, const unsigned char* body, std::size_t size, char* out,
                             std::size_t& out_size)
{
    out_size = 0;
    if (size < 2 + bgzf_trailer_size)
        return "bad BGZF block size";
    const unsigned char* trailer = body + size - bgzf_trailer_size;
    std::uint32_t want_crc = load_le32(trailer);
    std::uint32_t want_size = load_le32(trailer + 4);
    if (want_size > bgzf_max_data)
        return "bad BGZF block size";
    std::size_t deflate_size = size - bgzf_trailer_size;
    // The room is ISIZE exactly: data that would run past it stops there.
    d->next_in = const_cast<std::uint8_t*>(body);
    d->avail_in = static_cast<std::uint32_t>(deflate_size);
    d->next_out = reinterpret_cast<std::uint8_t*>(out);
    d->avail_out = want_size;
    d->crc_flag = ISAL_DEFLATE;
    int r = isal_inflate_stateless(d);
    if (r == ISAL_OUT_OVERFLOW)
        return past_isize(d, body, deflate_size);
    // Deflate data that ends before the trailer leaves bytes no reader
    // accounts for (ISA-L gives back what it read ahead); data that ends
    // before its last block is ISAL_END_INPUT.
    if (r != ISAL_DECOMP_OK || d->avail_in != 0)
        return "corrupt BGZF block";
    std::size_t got = want_size - d->avail_out;
    if (got != want_size)
        return "length mismatch in BGZF block";
    if (crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(out), got) != want_crc)
        return "CRC mismatch in BGZF block";
    out_size = got;
    return nullptr;
}

const char* bgzf_decode_block(inflate_state* d, const unsigned char* block, std::size_t size,
                              std::size_t header_size, char* out, std::size_t& out_size)
{
    out_size = 0;
    if (header_size > size)
        return "bad BGZF block size";
    return bgzf_decode_body(d, block + header_size, size - header_size, out, out_size);
}

std::size_t bgzf_encode_block(bgzf_encoder* e, const char* data, std::size_t n, unsigned char* out,
                              std::size_t capacity)
{
    std::size_t framing = bgzf_header_size + bgzf_trailer_size;
    if (n > bgzf_block_input || capacity < framing)
        return 0;
    std::size_t room = capacity - framing;
    if (room > bgzf_max_block - framing)
        room = bgzf_max_block - framing;
    // ISA-L falls back to a stored block when deflate does not shrink the
    // data, so what fits room uncompressed always fits.
    isal_zstream& z = e->stream;
    isal_deflate_stateless_init(&z);
    z.level = bgzf_level;
    z.level_buf = e->level_buffer;
    z.level_buf_size = level_buffer_size;
    z.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data));
    z.avail_in = static_cast<std::uint32_t>(n);
    z.next_out = out + bgzf_header_size;
    z.avail_out = static_cast<std::uint32_t>(room);
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    z.gzip_flag = IGZIP_DEFLATE;
    if (isal_deflate_stateless(&z) != COMP_OK || z.avail_in != 0)
        return 0;
    std::size_t deflated = z.total_out;
    std::size_t total = deflated + framing;
    static const unsigned char header[bgzf_header_size - 2] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
                                                               0x00, 0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};
    std::memcpy(out, header, sizeof header);
    out[16] = static_cast<unsigned char>((total - 1) & 0xff);
    out[17] = static_cast<unsigned char>((total - 1) >> 8);
    unsigned char* trailer = out + bgzf_header_size + deflated;
    store_le32(trailer, crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data), n));
    store_le32(trailer + 4, static_cast<std::uint32_t>(n));
    return total;
}
