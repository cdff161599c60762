// A streaming gzip decoder for one thread: compressed bytes go in, in pieces
// of any size, and decompressed bytes come out. It takes one-member streams
// (gzip, pigz), members concatenated one after another, and BGZF. Plain
// members are inflated by ISA-L as they arrive, so their bytes are released
// before the trailer at the member's end has checked them; a BGZF member is
// held back whole (at most 64 KiB) and released only once checked.
#pragma once

#include <cstddef>
#include <cstdint>

struct inflate_state;

enum class gzip_stage {
    header,       // reading a member header
    inflating,    // a plain member's deflate data
    trailer,      // its CRC-32 and ISIZE
    bgzf_body,    // collecting a BGZF member's deflate data and trailer
    bgzf_output,  // handing out a checked BGZF member
    between,      // after a member: another, zero padding or the end
    zero_padding,
    failed,
};

struct gzip_decoder {
    // ISA-L's inflater: plain members stream through it, and a BGZF member,
    // which comes only between them, is decoded by it in one call.
    inflate_state* inflater = nullptr;
    unsigned char* body = nullptr;  // bgzf_max_block bytes
    char* block = nullptr;          // bgzf_max_data bytes
    gzip_stage stage = gzip_stage::header;
    const char* error = nullptr;  // once failed, returned by every call

    // The member header, parsed a byte at a time: its fields may be cut
    // anywhere between two pieces of input.
    std::size_t header_at = 0;  // bytes of the header read so far
    unsigned char flags = 0;
    unsigned field = 0;        // which header field comes next
    std::size_t field_left = 0;  // bytes of the current field still to read
    std::uint32_t header_crc = 0;
    unsigned char subfield[4] = {};
    std::size_t subfield_at = 0;
    std::size_t subfield_left = 0;
    bool in_bc = false;
    std::size_t bc_at = 0;
    std::size_t bgzf_size = 0;  // the member's total size; 0: not BGZF
    std::uint16_t hcrc = 0;

    std::size_t body_size = 0;  // bytes collected in body, or held in block
    std::size_t body_want = 0;
    std::size_t block_at = 0;   // bytes of block handed out

    unsigned char trailer[8] = {};
    std::size_t trailer_at = 0;
    std::uint64_t member_out = 0;

    std::uint64_t members = 0;
    bool last_was_bgzf = false;
    bool last_was_empty = false;

    // Bytes of the current member went out before its CRC-32 could check
    // them: after a failure they may be rows of damaged data.
    bool released_unchecked = false;
    // Of the bytes the last gzip_decode call produced, those that are
    // checked: up to the end of the last member that passed its check, and
    // every byte of a BGZF member, which is checked before any of it comes
    // out. The rest are of a plain member whose trailer is still to come.
    std::size_t checked_out = 0;
};

// False when a buffer or the inflater cannot be allocated.
bool gzip_open(gzip_decoder& g);
void gzip_release(gzip_decoder& g);

// Decodes from `in` (n bytes) into `out` (capacity bytes): `used` bytes of
// input taken, `produced` bytes written. Stops when the input is used up or
// the output is full. nullptr, or why the data is bad; after a failure
// every call returns the same reason.
const char* gzip_decode(gzip_decoder& g, const unsigned char* in, std::size_t n, std::size_t& used, char* out,
                        std::size_t capacity, std::size_t& produced);

// For a caller that took a whole BGZF member past the decoder (to decode it
// on another thread): the decoder goes on after it as if it had decoded it,
// so that what follows (another member, zero padding, the end) is judged
// the same. Only between members, before gzip_decode has begun one.
void gzip_member_taken(gzip_decoder& g, bool empty);

// At the end of the input, once gzip_decode has nothing more to hand out:
// nullptr when the data ended where it may, or why not.
const char* gzip_finish(gzip_decoder& g);
