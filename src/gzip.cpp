/*
 * Decodes a gzip stream that arrives in pieces of any size. The whole position lives in
 * gzip_decoder, so a call may stop at any byte and the next one goes on from there. Each member's
 * header is read byte by byte. A BC extra subfield sends the member down the BGZF way, where it is
 * collected whole, decoded and only then copied out; any other member is inflated straight into
 * the caller's buffer and checked at its trailer. gzip_open must come first, and gzip_finish, once
 * the input has ended, tells whether it stopped at a proper place. A failure is final.
 */
#include "gzip.hpp"

#include "bgzf.hpp"

#include <cstdlib>
#include <cstring>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

namespace {


// The fields of a member header, in the order they come.
enum header_field : unsigned { fixed_fields, extra_length, extra_data, file_name, file_comment, header_crc16, header_done };

// header_at counts from the member's first byte, so a value of 10 means the next byte is the first
// after these fields.
constexpr std::size_t fixed_size = 10;

const char* fail(gzip_decoder& g, const char* reason)
{
    // The stage stays failed, so later calls of gzip_decode and gzip_finish return this same
    // reason.
    g.stage = gzip_stage::failed;
    g.error = reason;
    return reason;
}

// The field after `field` that this header has.
unsigned next_field(const gzip_decoder& g, unsigned field)
{
    // The enum's order is the header's order. With the name and header CRC flags set, fixed_fields
    // leads to file_name, that to header_crc16, and that to header_done. extra_data is never
    // returned here; only extra_length leads to it.
    for (unsigned f = field + 1; f < header_done; ++f) {
        if (f == extra_length && (g.flags & gzip_flag_extra) != 0)
            return f;
        if (f == file_name && (g.flags & gzip_flag_name) != 0)
            return f;
        if (f == file_comment && (g.flags & gzip_flag_comment) != 0)
            return f;
        if (f == header_crc16 && (g.flags & gzip_flag_hcrc) != 0)
            return f;
    }
    return header_done;
}

void start_field(gzip_decoder& g, unsigned field)
{
    g.field = field;
    // Only the two-byte fields are counted from the start; the fixed fields end by header_at and
    // the name and comment at a zero byte.
    g.field_left = field == extra_length || field == header_crc16 ? 2 : 0;
}

// One byte of the extra field: walks its subfields to find BC.
const char* extra_byte(gzip_decoder& g, unsigned char b)
{
    // A subfield is two identifier bytes, a two-byte little-endian length, then its data. The
    // caller has already taken b off field_left, which therefore counts the bytes after b.
    if (g.subfield_left == 0 && !g.in_bc) {
        g.subfield[g.subfield_at++] = b;
        if (g.subfield_at == 4) {
            g.subfield_at = 0;
            g.subfield_left = g.subfield[2] | static_cast<std::size_t>(g.subfield[3]) << 8;
            if (g.subfield_left > g.field_left)
                return "corrupt gzip header";
            if (g.subfield[0] == 'B' && g.subfield[1] == 'C' && g.subfield_left == 2) {
                g.in_bc = true;
                g.bc_at = 0;
                g.bgzf_size = 0;
            }
        }
    } else {
        --g.subfield_left;
        if (g.in_bc) {
            // The field holds the member's whole size less one, low byte first: 0x1b 0x00 gives
            // 27, then 28. A finished size is thus at least 1, which leaves 0 to mean that the
            // member has no BC subfield.
            g.bgzf_size |= static_cast<std::size_t>(b) << (8 * g.bc_at);
            if (++g.bc_at == 2) {
                g.in_bc = false;
                g.bgzf_size += 1;
            }
        }
    }
    // The extra field may not end inside a subfield: one of 3 bytes stops with subfield_at at 3
    // and is refused.
    if (g.field_left == 0 && (g.subfield_at != 0 || g.subfield_left != 0))
        return "corrupt gzip header";
    return nullptr;
}

// One byte of a member header. Sets `done` after its last byte.
const char* header_byte(gzip_decoder& g, unsigned char b, bool& done)
{
    std::size_t at = g.header_at++;
    // The header CRC covers every header byte before it, but not its own two.
    if (g.field != header_crc16)
        g.header_crc = crc32_gzip_refl(g.header_crc, &b, 1);
    switch (g.field) {
    case fixed_fields:
        // After a complete member, a wrong magic byte means that something other than gzip
        // follows; before one, the header itself is bad.
        if ((at == 0 && b != 0x1f) || (at == 1 && b != 0x8b))
            return g.members > 0 ? "trailing garbage after gzip data" : "corrupt gzip header";
        if (at == 2 && b != 8)
            return "corrupt gzip header";
        if (at == 3) {
            if ((b & gzip_flag_reserved) != 0)
                return "corrupt gzip header";
            g.flags = b;
        }
        // The time, extra flags and system bytes (4 to 9) are passed over unread.
        if (at + 1 < fixed_size)
            return nullptr;
        break;
    case extra_length:
        // XLEN, little-endian, right after the fixed fields.
        if (at == fixed_size) {
            g.field_left = b;
            return nullptr;
        }
        g.field_left |= static_cast<std::size_t>(b) << 8;
        g.subfield_at = g.subfield_left = 0;
        g.in_bc = false;
        if (g.field_left > 0) {
            // Set directly, not through start_field, which would clear the length just read. A
            // length of 0 skips extra_data altogether.
            g.field = extra_data;
            return nullptr;
        }
        break;
    case extra_data:
        --g.field_left;
        if (const char* reason = extra_byte(g, b))
            return reason;
        if (g.field_left > 0)
            return nullptr;
        break;
    case file_name:
    case file_comment:
        if (b != 0)
            return nullptr;
        break;
    case header_crc16:
        // field_left is 2 at the low byte and 1 at the high one.
        g.hcrc = static_cast<std::uint16_t>(g.field_left == 2 ? b : g.hcrc | b << 8);
        if (--g.field_left > 0)
            return nullptr;
        // The stored value is the low 16 bits of the CRC-32 of the header.
        if (g.hcrc != (g.header_crc & 0xffff))
            return "CRC mismatch in gzip header";
        break;
    default:
        return "corrupt gzip header";
    }
    start_field(g, next_field(g, g.field));
    done = g.field == header_done;
    return nullptr;
}

void start_member(gzip_decoder& g)
{
    g.stage = gzip_stage::header;
    g.header_at = 0;
    g.flags = 0;
    g.header_crc = 0;
    // Cleared so that a member without a BC subfield is not taken for BGZF because of the one
    // before it.
    g.bgzf_size = 0;
    g.in_bc = false;
    start_field(g, fixed_fields);
}

// After the header: a BGZF member is collected whole, any other inflated as
// it comes.
const char* begin_body(gzip_decoder& g)
{
    g.member_out = 0;
    if (g.bgzf_size != 0) {
        // Even empty deflate data takes two bytes. The check also keeps the subtraction below from
        // wrapping around.
        if (g.bgzf_size < g.header_at + 2 + bgzf_trailer_size)
            return "bad BGZF block size";
        g.body_want = g.bgzf_size - g.header_at;
        g.body_size = 0;
        g.stage = gzip_stage::bgzf_body;
        return nullptr;
    }
    // The inflater is shared with bgzf_decode_body, so each member starts it afresh. The header is
    // already consumed: ISA-L is to expect none and just keep the CRC of the output, which
    // check_trailer compares.
    isal_inflate_reset(g.inflater);
    g.inflater->crc_flag = ISAL_GZIP_NO_HDR;
    g.stage = gzip_stage::inflating;
    return nullptr;
}

std::uint32_t load_le32(const unsigned char* p)
{
    // Put together from single bytes, so neither alignment nor the machine's byte order matters.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void end_member(gzip_decoder& g, bool bgzf, bool empty)
{
    ++g.members;
    // gzip_finish judges the end of the stream by these two facts about the last member.
    g.last_was_bgzf = bgzf;
    g.last_was_empty = empty;
    g.stage = gzip_stage::between;
}

// Inflates what it can. ISA-L reads ahead up to eight bytes into its bit
// buffer, so at the end of the deflate data the first bytes of the trailer
// may be there rather than in the input; they are taken back from it.
const char* inflate_some(gzip_decoder& g, const unsigned char* in, std::size_t n, std::size_t& used, char* out,
                         std::size_t room, std::size_t& produced, bool& progressed)
{
    inflate_state& s = *g.inflater;
    // ISA-L counts in 32 bits; what lies beyond that is left for the next turn of the loop in
    // decode_members.
    std::size_t in_now = n > UINT32_MAX ? UINT32_MAX : n;
    std::size_t out_now = room > UINT32_MAX ? UINT32_MAX : room;
    s.next_in = const_cast<std::uint8_t*>(in);
    s.avail_in = static_cast<std::uint32_t>(in_now);
    s.next_out = reinterpret_cast<std::uint8_t*>(out);
    s.avail_out = static_cast<std::uint32_t>(out_now);
    int r = isal_inflate(&s);
    // On damaged data ISA-L may leave the counts past what it was given;
    // the decoder has failed by then, and nothing it counts is trusted.
    used = s.avail_in <= in_now ? in_now - s.avail_in : in_now;
    produced = s.avail_out <= out_now ? out_now - s.avail_out : 0;
    progressed = used > 0 || produced > 0;
    g.member_out += produced;
    if (produced > 0)
        g.released_unchecked = true;
    if (r != ISAL_DECOMP_OK)
        return "corrupt gzip data";
    if (s.block_state != ISAL_BLOCK_FINISH)
        return nullptr;
    // Also bounds the bit count that the shifts below rely on.
    if (s.tmp_in_size != 0 || s.read_in_length < 0 || s.read_in_length > 64)
        return "corrupt gzip data";
    // Whole bytes left in the bit buffer follow the padding of the last
    // deflate byte.
    unsigned whole = static_cast<unsigned>(s.read_in_length) / 8;
    // With 35 bits left, the low 3 are padding and are shifted out, and the other 32 are the first
    // 4 trailer bytes.
    std::uint64_t bits = s.read_in_length % 8 == 0 ? s.read_in : s.read_in >> (s.read_in_length % 8);
    g.trailer_at = 0;
    for (unsigned i = 0; i < whole && g.trailer_at < sizeof g.trailer; ++i)
        g.trailer[g.trailer_at++] = static_cast<unsigned char>(bits >> (8 * i));
    g.stage = gzip_stage::trailer;
    // The end of the data counts as progress even if no byte moved. Otherwise decode_members would
    // return before checking a trailer that is already complete, and gzip_finish would call the
    // stream truncated.
    progressed = true;
    return nullptr;
}

const char* check_trailer(gzip_decoder& g)
{
    if (load_le32(g.trailer) != g.inflater->crc)
        return "CRC mismatch in gzip data";
    // The trailer holds the length modulo 2^32, hence the cast: a member of 2^32 + 5 bytes stores
    // 5.
    if (load_le32(g.trailer + 4) != static_cast<std::uint32_t>(g.member_out))
        return "length mismatch in gzip data";
    g.released_unchecked = false;
    end_member(g, false, g.member_out == 0);
    return nullptr;
}

// gzip_decode's work, with `checked` (0 at the start) the bytes produced
// that are checked, as checked_out tells them.
const char* decode_members(gzip_decoder& g, const unsigned char* in, std::size_t n, std::size_t& used, char* out,
                           std::size_t capacity, std::size_t& produced, std::size_t& checked)
{
    // What this call decoded of a member that then fails its check is
    // never handed out: only members checked in full, and what earlier
    // calls already gave, stand before the fault.
    bool unchecked_at_checked = g.released_unchecked;
    // If a call finishes a member of 100 bytes and the next member fails after 50 more, produced
    // goes back to 100. The flag goes back too, as those 50 are not handed out; it stays true if
    // an earlier call released part of the failing member.
    auto fail_after_checked = [&](const char* reason) {
        produced = checked;
        g.released_unchecked = unchecked_at_checked;
        return fail(g, reason);
    };
    for (;;) {
        switch (g.stage) {
        case gzip_stage::failed:
            return g.error;
        case gzip_stage::header: {
            bool done = false;
            while (used < n && !done) {
                if (const char* reason = header_byte(g, in[used++], done))
                    return fail_after_checked(reason);
            }
            if (!done)
                return nullptr;
            if (const char* reason = begin_body(g))
                return fail_after_checked(reason);
            break;
        }
        case gzip_stage::inflating: {
            // The stage is kept, so the next call with room goes on inflating here.
            if (produced == capacity)
                return nullptr;
            std::size_t took = 0;
            std::size_t wrote = 0;
            bool progressed = false;
            const char* reason =
                inflate_some(g, in + used, n - used, took, out + produced, capacity - produced, wrote, progressed);
            used += took;
            produced += wrote;
            if (reason != nullptr)
                return fail_after_checked(reason);
            // Nothing read and nothing written: the inflater needs more input.
            if (!progressed)
                return nullptr;
            break;
        }
        case gzip_stage::trailer: {
            while (used < n && g.trailer_at < sizeof g.trailer)
                g.trailer[g.trailer_at++] = in[used++];
            if (g.trailer_at < sizeof g.trailer)
                return nullptr;
            if (const char* reason = check_trailer(g))
                return fail_after_checked(reason);
            // Everything produced so far is now checked, so a later failure in this call falls
            // back to this point.
            checked = produced;
            unchecked_at_checked = false;
            break;
        }
        case gzip_stage::bgzf_body: {
            std::size_t take = g.body_want - g.body_size;
            if (take > n - used)
                take = n - used;
            // Skipped for no bytes, since memcpy may not be given a null pointer even for a size
            // of 0.
            if (take > 0)
                std::memcpy(g.body + g.body_size, in + used, take);
            g.body_size += take;
            used += take;
            if (g.body_size < g.body_want)
                return nullptr;
            std::size_t size = 0;
            if (const char* reason = bgzf_decode_body(g.inflater, g.body, g.body_size, g.block, size))
                return fail_after_checked(reason);
            // From here on body_size is the count of decoded bytes in g.block, no longer of
            // compressed bytes in g.body.
            g.body_size = size;
            g.block_at = 0;
            g.stage = gzip_stage::bgzf_output;
            break;
        }
        case gzip_stage::bgzf_output: {
            std::size_t give = g.body_size - g.block_at;
            if (give > capacity - produced)
                give = capacity - produced;
            if (give > 0)
                std::memcpy(out + produced, g.block + g.block_at, give);
            g.block_at += give;
            produced += give;
            // Checked before it came out, whatever comes after it.
            checked = produced;
            // An empty block passes at once, even when the output has no room left.
            if (g.block_at < g.body_size)
                return nullptr;
            end_member(g, true, g.body_size == 0);
            break;
        }
        case gzip_stage::between:
            if (used == n)
                return nullptr;
            // A member starts with 0x1f, so a zero byte here can only be padding.
            if (in[used] == 0) {
                g.stage = gzip_stage::zero_padding;
                break;
            }
            start_member(g);
            break;
        case gzip_stage::zero_padding:
            while (used < n && in[used] == 0)
                ++used;
            // Once padding has begun, only zeros may follow; even another valid member is refused.
            if (used < n)
                return fail_after_checked("trailing garbage after gzip data");
            return nullptr;
        }
    }
}

}  // namespace

bool gzip_open(gzip_decoder& g)
{
    // Overwrites the pointers without freeing them, so a decoder that is still open must be
    // released first.
    g = gzip_decoder{};
    g.inflater = bgzf_alloc_decoder();
    g.body = static_cast<unsigned char*>(std::malloc(bgzf_max_block));
    g.block = static_cast<char*>(std::malloc(bgzf_max_data));
    if (g.inflater == nullptr || g.body == nullptr || g.block == nullptr) {
        gzip_release(g);
        return false;
    }
    // The header stage is set already, so an input without a single byte ends as truncated in
    // gzip_finish.
    start_member(g);
    return true;
}

void gzip_release(gzip_decoder& g)
{
    // After this the decoder has no buffers and must go through gzip_open before it decodes again.
    bgzf_free_decoder(g.inflater);
    std::free(g.body);
    std::free(g.block);
    g.inflater = nullptr;
    g.body = nullptr;
    g.block = nullptr;
}

const char* gzip_decode(gzip_decoder& g, const unsigned char* in, std::size_t n, std::size_t& used, char* out,
                        std::size_t capacity, std::size_t& produced)
{
    used = 0;
    produced = 0;
    std::size_t checked = 0;
    const char* reason = decode_members(g, in, n, used, out, capacity, produced, checked);
    // Set on failure too, where it equals produced. On success it may be smaller, when a member
    // inflated in this call has not reached its trailer.
    g.checked_out = checked;
    return reason;
}

void gzip_member_taken(gzip_decoder& g, bool empty)
{
    // Records a BGZF member that was decoded outside gzip_decode, so that the end check in
    // gzip_finish counts it. The stage is overwritten, so no member may be under way here.
    end_member(g, true, empty);
}

const char* gzip_finish(gzip_decoder& g)
{
    switch (g.stage) {
    case gzip_stage::failed:
        return g.error;
    case gzip_stage::between:
    case gzip_stage::zero_padding:
        // A BGZF file ends with an empty member; if the last one held data, the file was cut
        // between members. Plain gzip has no such mark, so it passes.
        if (g.last_was_bgzf && !g.last_was_empty)
            return fail(g, "truncated BGZF data (no end-of-file block)");
        return nullptr;
    case gzip_stage::header:
    case gzip_stage::inflating:
    case gzip_stage::trailer:
    case gzip_stage::bgzf_body:
    // Decoded bytes not yet taken also count as truncated, so gzip_decode must have handed out
    // everything before this is called.
    case gzip_stage::bgzf_output:
        return fail(g, "truncated gzip data");
    }
    return fail(g, "truncated gzip data");
}
