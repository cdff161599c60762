/*
 * Feeds table bytes to a reader from a file descriptor, passing plain input through and running
 * gzip or zstd input through its decoder. Compressed bytes wait in one buffer between begin and
 * end; a decode step moves begin forward, and a read slides the rest to the front and appends
 * after it. Whole BGZF members can instead be lifted out undecoded, but only while the gzip
 * decoder stands between members, so both routes share one position. A source is opened first,
 * then read or taken from, and released last.
 */
#include "source.hpp"

#include "bgzf.hpp"
#include "progress.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// Clears the reason, so after a failure a nonzero error and a non-null reason are never both left
// from different calls. Returns -1 so that a reader can return the result directly.
ssize_t fail_errno(source& s, int error)
{
    s.error = error;
    s.reason = nullptr;
    return -1;
}

ssize_t fail_reason(source& s, const char* reason)
{
    s.error = 0;
    s.reason = reason;
    return -1;
}

ssize_t read_retrying(source& s, void* dst, std::size_t want)
{
    if (s.read_limit != 0 && want > s.read_limit)
        want = s.read_limit;
    ssize_t got;
    do {
        got = ::read(s.fd, dst, want);
    } while (got < 0 && errno == EINTR);
    progress_read(got);
    return got;
}

ssize_t read_plain(source& s, char* dst, std::size_t want)
{
    // Bytes read before opening go first, even if they fill less than the request: with 5 buffered
    // and 3 wanted, calls give 3, then 2, and only the third reads the descriptor, straight into
    // dst.
    if (s.begin < s.end) {
        std::size_t give = s.end - s.begin < want ? s.end - s.begin : want;
        std::memcpy(dst, s.buffer + s.begin, give);
        s.begin += give;
        return static_cast<ssize_t>(give);
    }
    // The end is remembered because a terminal, for one, can deliver more bytes after a read that
    // returned 0.
    if (s.at_end)
        return 0;
    ssize_t got = read_retrying(s, dst, want);
    if (got < 0)
        return fail_errno(s, errno);
    if (got == 0)
        s.at_end = true;
    return got;
}

const char* decode(source& s, const unsigned char* in, std::size_t n, std::size_t& used, char* dst,
                   std::size_t want, std::size_t& produced)
{
    switch (s.format) {
    case input_format::gzip:
        return gzip_decode(s.gzip, in, n, used, dst, want, produced);
    case input_format::zstd:
        return zstd_decode(s.zstd, in, n, used, dst, want, produced);
    default:
        used = produced = 0;
        return "not a compressed format";
    }
}

const char* finish(source& s)
{
    switch (s.format) {
    case input_format::gzip:
        return gzip_finish(s.gzip);
    case input_format::zstd:
        return zstd_finish(s.zstd);
    default:
        return nullptr;
    }
}

ssize_t read_decoded(source& s, char* dst, std::size_t want)
{
    if (s.done)
        return 0;
    bool read_once = false;
    for (;;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        const char* reason = decode(s, s.buffer + s.begin, s.end - s.begin, used, dst, want, produced);
        s.begin += used;
        // What came out before the fault is handed out first: whole members
        // checked before it are good rows. The decoders stay failed, so the
        // next call reports it.
        if (reason != nullptr && produced == 0) {
            // A shortage of memory is reported as an errno, so the caller does not take the input
            // for damaged.
            if (s.format == input_format::zstd && s.zstd.out_of_memory)
                return fail_errno(s, ENOMEM);
            return fail_reason(s, reason);
        }
        if (produced > 0)
            return static_cast<ssize_t>(produced);
        // The decoder took input without giving output, as a header would cause, and more is
        // buffered: decode again before reading. If it took nothing, only further bytes can help.
        if (s.begin < s.end && used > 0)
            continue;
        // Tested before read_once, so a read that finds the end goes round once more to drain the
        // decoder and then finishes here, rather than returning EAGAIN.
        if (s.at_end) {
            if (const char* why = finish(s))
                return fail_reason(s, why);
            s.done = true;
            return 0;
        }
        // A read that brought bytes but no table yet is not followed by
        // another here: the row loop first sends its rows on if that read
        // would wait, so a reader downstream never waits for rows made.
        if (read_once)
            return fail_errno(s, EAGAIN);
        // The decoder took all it could: the rest waits at the front for
        // the bytes after it.
        std::size_t rest = s.end - s.begin;
        // With no free space the read below would ask for 0 bytes, and its 0 would pass for the
        // end of the input.
        if (rest == s.capacity)
            return fail_reason(s, "the decoder made no progress");
        std::memmove(s.buffer, s.buffer + s.begin, rest);
        s.begin = 0;
        s.end = rest;
        ssize_t got = read_retrying(s, s.buffer + s.end, s.capacity - s.end);
        if (got < 0)
            return fail_errno(s, errno);
        if (got == 0)
            s.at_end = true;
        s.end += static_cast<std::size_t>(got);
        read_once = true;
    }
}

}  // namespace

// Overwrites every field without freeing anything, so s must be new or released, and a read_limit
// has to be set after this call.
bool source_open(source& s, int fd, input_format format, const char* already_read, std::size_t n)
{
    s = source{};
    s.fd = fd;
    s.format = format;
    if (const char* refusal = format_refusal(format)) {
        fail_reason(s, refusal);
        return false;
    }
    // Never smaller than what was already read, so the copy below fits: n = 4096 gives 131072
    // bytes, n = 200000 gives 200000.
    s.capacity = n > source_buffer_size ? n : source_buffer_size;
    s.buffer = static_cast<unsigned char*>(std::malloc(s.capacity));
    bool ready = s.buffer != nullptr;
    if (ready && format == input_format::gzip)
        ready = gzip_open(s.gzip);
    if (ready && format == input_format::zstd)
        ready = zstd_decoder_open(s.zstd);
    // Release comes before the error is recorded, and may meet a decoder that was never opened
    // when the buffer itself could not be had.
    if (!ready) {
        source_release(s);
        fail_errno(s, ENOMEM);
        return false;
    }
    if (n > 0)
        std::memcpy(s.buffer, already_read, n);
    s.end = n;
    return true;
}

// Leaves the descriptor open; closing it is up to the caller. The format is kept, since it selects
// which decoder to release.
void source_release(source& s)
{
    std::free(s.buffer);
    s.buffer = nullptr;
    s.capacity = s.begin = s.end = 0;
    if (s.format == input_format::gzip)
        gzip_release(s.gzip);
    if (s.format == input_format::zstd)
        zstd_decoder_release(s.zstd);
}

ssize_t source_read(source& s, char* dst, std::size_t want)
{
    // A 0 from this line says nothing about the end of the data; only a call with room to fill can
    // tell that.
    if (want == 0)
        return 0;
    switch (s.format) {
    case input_format::plain:
        return read_plain(s, dst, want);
    case input_format::gzip:
    case input_format::zstd:
        return read_decoded(s, dst, want);
    case input_format::plink_genotype:
    case input_format::xz:
    case input_format::bzip2:
    case input_format::lz4:
        return fail_reason(s, format_refusal(s.format));
    }
    return fail_reason(s, format_refusal(s.format));
}

// Loops until the buffer holds one whole member, reading more while the header or body is
// incomplete. Apart from taken, no result moves the position past any byte, so source_read can
// carry on from the same place.
member_take source_take_bgzf_member(source& s, std::size_t size_room, std::size_t data_room,
                                    const unsigned char*& member, std::size_t& size, std::size_t& data_size)
{
    // Only between members: once the decoder has begun one, it goes on.
    if (s.format != input_format::gzip || s.done ||
        (s.gzip.stage != gzip_stage::header && s.gzip.stage != gzip_stage::between) || s.gzip.header_at != 0)
        return member_take::other;
    for (;;) {
        const unsigned char* p = s.buffer + s.begin;
        std::size_t n = s.end - s.begin;
        if (n > 0 && p[0] != 0x1f)
            return member_take::other;
        if (n > 0) {
            bgzf_header h = bgzf_parse_header(p, n);
            // A recognised header is not enough: the data size sits in the member's last four
            // bytes, so the whole block must be buffered first.
            if (h.kind == gzip_member_kind::bgzf && n >= h.block_size) {
                // Little-endian: 10 27 00 00 in hex gives 0x2710, or 10000 bytes. The casts keep
                // the top byte's shift out of signed int.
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
                // Keeps the decoder's state in step with bytes it never saw, and tells it whether
                // the member was empty.
                gzip_member_taken(s.gzip, isize == 0);
                return member_take::taken;
            }
            // An incomplete header or block falls through to the read below; any other kind is
            // left to the decoder.
            if (h.kind != gzip_member_kind::need_more && h.kind != gzip_member_kind::bgzf)
                return member_take::other;
        }
        if (s.at_end)
            return member_take::other;
        std::size_t rest = s.end - s.begin;
        if (rest == s.capacity)
            return member_take::other;
        std::memmove(s.buffer, s.buffer + s.begin, rest);
        s.begin = 0;
        s.end = rest;
        ssize_t got = read_retrying(s, s.buffer + s.end, s.capacity - s.end);
        if (got < 0) {
            fail_errno(s, errno);
            return member_take::failed;
        }
        if (got == 0)
            s.at_end = true;
        s.end += static_cast<std::size_t>(got);
    }
}

const char* source_check_first_member(source& s)
{
    const unsigned char* member = nullptr;
    std::size_t size = 0;
    std::size_t data_size = 0;
    gzip_decoder before = s.gzip;
    // With these limits full cannot come back: a buffered block is no larger than the capacity,
    // and larger data sizes are already answered with other.
    if (source_take_bgzf_member(s, s.capacity, bgzf_max_data, member, size, data_size) != member_take::taken)
        return nullptr;  // source_read judges whatever is there
    // Taking it only read ahead: put the source back where it was.
    s.begin -= size;
    s.gzip = before;
    char* data = static_cast<char*>(std::malloc(bgzf_max_data));
    inflate_state* d = bgzf_alloc_decoder();
    const char* reason = nullptr;
    if (data == nullptr || d == nullptr) {
        // Sets an errno besides the returned text, which bad data does not do, so the two can be
        // told apart.
        s.error = ENOMEM;
        reason = "out of memory";
    } else {
        bgzf_header h = bgzf_parse_header(member, size);
        std::size_t got = 0;
        reason = bgzf_decode_block(d, member, size, h.header_size, data, got);
    }
    bgzf_free_decoder(d);
    std::free(data);
    return reason;
}

// Plain input has no checksum to wait for, so it answers false.
bool source_released_unchecked(const source& s)
{
    switch (s.format) {
    case input_format::gzip:
        return s.gzip.released_unchecked;
    case input_format::zstd:
        return s.zstd.released_unchecked;
    default:
        return false;
    }
}
