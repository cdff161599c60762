/*
 * Takes whole BGZF members, still compressed, out of a source's buffer, and decodes runs of them
 * apart from it. source_take_bgzf_member moves the source past one member at a time; whatever it
 * can't take stays in the buffer for source_read. decode_members needs no source, just the
 * compressed bytes and a member_decoder that the caller makes and frees. source_check_first_member
 * decodes the first member ahead of that and leaves the source standing at its start.
 */
#include "source_members.hpp"

#include "bgzf.hpp"
#include "source_codecs.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

static_assert(member_max_data == bgzf_max_data);

// On `taken`, `member` points into the source's own buffer, so it holds only until the next read
// moves those bytes. On `full`, nothing is consumed, and the same member is there for a call with
// more room.
member_take source_take_bgzf_member(source& s, std::size_t size_room, std::size_t data_room,
                                    const unsigned char*& member, std::size_t& size, std::size_t& data_size)
{
    // Only between members: once the decoder has begun one, it goes on,
    // and what it decoded goes out first.
    if (s.format != input_format::gzip || s.done ||
        (s.codecs->gzip.stage != gzip_stage::header && s.codecs->gzip.stage != gzip_stage::between) ||
        s.codecs->gzip.header_at != 0 ||
        s.held_end > 0)
        return member_take::other;
    for (;;) {
        const unsigned char* p = s.buffer + s.begin;
        std::size_t n = s.end - s.begin;
        if (n > 0 && p[0] != 0x1f)
            return member_take::other;
        if (n > 0) {
            bgzf_header h = bgzf_parse_header(p, n);
            if (h.kind == gzip_member_kind::bgzf && n >= h.block_size) {
                // The data size is the member's last four bytes, lowest first: 00 01 00 00 gives 1
                // << 8 = 256. Each byte is widened before its shift, as a high byte shifted by 24
                // would not fit an int.
                std::uint32_t isize = static_cast<std::uint32_t>(p[h.block_size - 4]) |
                                      static_cast<std::uint32_t>(p[h.block_size - 3]) << 8 |
                                      static_cast<std::uint32_t>(p[h.block_size - 2]) << 16 |
                                      static_cast<std::uint32_t>(p[h.block_size - 1]) << 24;
                // A size past what a member may hold is the decoder's to report.
                if (isize > bgzf_max_data)
                    return member_take::other;
                if (isize > data_room || h.block_size > size_room)
                    return member_take::full;
                member = p;
                size = h.block_size;
                data_size = isize;
                s.begin += h.block_size;
                // The decoder never sees these bytes, so it has to be told that a member went by.
                gzip_member_taken(s.codecs->gzip, isize == 0);
                return member_take::taken;
            }
            if (h.kind != gzip_member_kind::need_more && h.kind != gzip_member_kind::bgzf)
                return member_take::other;
        }
        if (s.at_end)
            return member_take::other;
        std::size_t rest = s.end - s.begin;
        // With the buffer full there is no room to read into: a read of 0 bytes would return 0 and
        // pass for the end of the input.
        if (rest == s.capacity)
            return member_take::other;
        // Moves the partial member to the front: with begin 100 and end 130, its 30 bytes land at
        // 0 and the read goes on at 30.
        std::memmove(s.buffer, s.buffer + s.begin, rest);
        s.begin = 0;
        s.end = rest;
        ssize_t got = source_read_fd(s, s.buffer + s.end, s.capacity - s.end);
        if (got < 0) {
            source_fail_errno(s, errno);
            return member_take::failed;
        }
        if (got == 0)
            s.at_end = true;
        s.end += static_cast<std::size_t>(got);
    }
}

// The first member of BGZF data, when it is not a whole BGZF member: decoded
// with a decoder of its own from what the buffer holds of it, no further
// than the size its header gives, as source_read would decode it.
static const char* judge_first_member(source& s)
{
    const unsigned char* p = s.buffer + s.begin;
    bgzf_header h = bgzf_parse_header(p, s.end - s.begin);
    if (h.kind != gzip_member_kind::bgzf)
        return nullptr;  // not BGZF: source_read judges it
    // Stops at this member's end: of 20000 bytes held with a block size of 5000, just 5000 are
    // decoded; of 3000 held, all 3000.
    std::size_t n = s.end - s.begin < h.block_size ? s.end - s.begin : h.block_size;
    gzip_decoder g;
    bool ready = gzip_open(g);
    char* data = ready ? static_cast<char*>(std::malloc(bgzf_max_data)) : nullptr;
    if (data == nullptr) {
        if (ready)
            gzip_release(g);
        s.error = ENOMEM;
        return "out of memory";
    }
    const char* reason = nullptr;
    for (std::size_t at = 0; reason == nullptr && g.members == 0;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        // Each call writes over the same output, as only the verdict is kept. Neither s.begin nor
        // the source's own decoder moves, so source_read still meets these bytes.
        reason = gzip_decode(g, p + at, n - at, used, data, bgzf_max_data, produced);
        at += used;
        // The member runs on past the bytes at hand: with the data at its
        // end there, it was cut short.
        if (reason == nullptr && used == 0 && produced == 0) {
            // Bytes left beyond the member's stated size make `at` fall short of the total, and
            // then nothing is reported here.
            if (at == s.end - s.begin && s.at_end)
                reason = gzip_finish(g);
            break;
        }
    }
    gzip_release(g);
    std::free(data);
    return reason;
}

// Null when the member passes or when the data is not BGZF. Up to `room` bytes of its table go to
// `first`; `first_size` stays 0 unless the member was taken and decoded.
const char* source_check_first_member(source& s, char* first, std::size_t room, std::size_t& first_size)
{
    first_size = 0;
    const unsigned char* member = nullptr;
    std::size_t size = 0;
    std::size_t data_size = 0;
    gzip_decoder before = s.codecs->gzip;
    // With the whole buffer and the largest data size as room, `full` cannot come back.
    member_take taken = source_take_bgzf_member(s, s.capacity, bgzf_max_data, member, size, data_size);
    if (taken == member_take::failed)
        return std::strerror(s.error);
    if (taken != member_take::taken)
        return judge_first_member(s);
    // Taking it only read ahead: put the source back where it was.
    s.begin -= size;
    s.codecs->gzip = before;
    char* data = static_cast<char*>(std::malloc(bgzf_max_data));
    inflate_state* d = bgzf_alloc_decoder();
    const char* reason = nullptr;
    if (data == nullptr || d == nullptr) {
        s.error = ENOMEM;
        reason = "out of memory";
    } else {
        bgzf_header h = bgzf_parse_header(member, size);
        std::size_t got = 0;
        reason = bgzf_decode_block(d, member, size, h.header_size, data, got);
        if (reason == nullptr) {
            // The member is decoded whole even when `room` is small, so the verdict covers all of
            // it: 5000 bytes decoded with room for 4096 copies 4096.
            first_size = got < room ? got : room;
            std::memcpy(first, data, first_size);
        }
    }
    bgzf_free_decoder(d);
    std::free(data);
    return reason;
}

// Looks only at bytes already in the buffer and reads none; a header still incomplete there counts
// as no.
bool source_bgzf_members(const source& s)
{
    return s.format == input_format::gzip &&
           bgzf_parse_header(s.buffer + s.begin, s.end - s.begin).kind == gzip_member_kind::bgzf;
}

struct member_decoder {
    inflate_state* inflater = nullptr;
};

member_decoder* member_decoder_new()
{
    inflate_state* inflater = bgzf_alloc_decoder();
    if (inflater == nullptr)
        return nullptr;
    // The inflater has no owner until this succeeds, so a failure here must free it.
    member_decoder* d = new (std::nothrow) member_decoder;
    if (d == nullptr) {
        bgzf_free_decoder(inflater);
        return nullptr;
    }
    d->inflater = inflater;
    return d;
}

void member_decoder_free(member_decoder* d)
{
    if (d == nullptr)
        return;
    bgzf_free_decoder(d->inflater);
    delete d;
}

// Members must lie end to end. No room is passed for `out`, so the caller sizes it for the sum of
// their data sizes. On failure `out_size` counts just the members before the bad one.
const char* decode_members(member_decoder* d, const unsigned char* members, std::size_t size, char* out,
                           std::size_t& out_size)
{
    out_size = 0;
    for (std::size_t p = 0; p < size;) {
        bgzf_header h = bgzf_parse_header(members + p, size - p);
        if (h.kind != gzip_member_kind::bgzf || h.block_size > size - p)
            return "corrupt BGZF block";
        std::size_t got = 0;
        if (const char* reason = bgzf_decode_block(d->inflater, members + p, h.block_size, h.header_size,
                                                   out + out_size, got))
            return reason;
        out_size += got;
        // Members of 300 and 200 bytes holding 1000 and 500 of data: the second is read at 300,
        // written at 1000, and leaves `out_size` at 1500.
        p += h.block_size;
    }
    return nullptr;
}
