#include "source.hpp"

#include "progress.hpp"
#include "source_codecs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t source_fail_errno(source& s, int error)
{
    s.error = error;
    s.reason = nullptr;
    return -1;
}

ssize_t source_fail_reason(source& s, const char* reason)
{
    s.error = 0;
    s.reason = reason;
    return -1;
}

ssize_t source_read_fd(source& s, void* dst, std::size_t want)
{
    ssize_t got;
    do {
        got = s.read != nullptr ? s.read(s.read_context, s.fd, dst, want) : ::read(s.fd, dst, want);
    } while (got < 0 && errno == EINTR);
    progress_read(got);
    return got;
}

namespace {

ssize_t read_plain(source& s, char* dst, std::size_t want)
{
    if (s.begin < s.end) {
        std::size_t give = s.end - s.begin < want ? s.end - s.begin : want;
        std::memcpy(dst, s.buffer + s.begin, give);
        s.begin += give;
        return static_cast<ssize_t>(give);
    }
    if (s.at_end)
        return 0;
    ssize_t got = source_read_fd(s, dst, want);
    if (got < 0)
        return source_fail_errno(s, errno);
    if (got == 0)
        s.at_end = true;
    return got;
}

// What one call of the decoder did: the bytes it took and produced, how
// many of those produced are checked, and whether a member or frame passed
// its check in it.
struct decoded {
    const char* reason = nullptr;
    std::size_t used = 0;
    std::size_t produced = 0;
    std::size_t checked = 0;
    bool ended = false;
};

decoded decode(source& s, const unsigned char* in, std::size_t n, char* dst, std::size_t want)
{
    decoded d;
    switch (s.format) {
    case input_format::gzip: {
        std::uint64_t members = s.codecs->gzip.members;
        d.reason = gzip_decode(s.codecs->gzip, in, n, d.used, dst, want, d.produced);
        d.checked = s.codecs->gzip.checked_out;
        d.ended = s.codecs->gzip.members != members;
        break;
    }
    case input_format::zstd: {
        std::uint64_t frames = s.codecs->zstd.frames;
        d.reason = zstd_decode(s.codecs->zstd, in, n, d.used, dst, want, d.produced);
        // The zstd decoder tells only whether bytes of an unfinished frame
        // came out, not how many: when one frame ended and the next began
        // in the same call, they all count as the next one's.
        d.checked = s.codecs->zstd.released_unchecked ? 0 : d.produced;
        d.ended = s.codecs->zstd.frames != frames;
        break;
    }
    default:
        d.reason = "not a compressed format";
        return d;
    }
    // After a fault the decoders give only bytes checked before it.
    if (d.reason != nullptr)
        d.checked = d.produced;
    return d;
}

const char* finish(source& s)
{
    switch (s.format) {
    case input_format::gzip:
        return gzip_finish(s.codecs->gzip);
    case input_format::zstd:
        return zstd_finish(s.codecs->zstd);
    default:
        return nullptr;
    }
}

ssize_t give_held(source& s, char* dst, std::size_t want)
{
    std::size_t give = s.held_ready - s.held_begin < want ? s.held_ready - s.held_begin : want;
    std::memcpy(dst, s.held + s.held_begin, give);
    s.held_begin += give;
    if (s.held_begin == s.held_end)
        s.held_begin = s.held_ready = s.held_end = 0;
    return static_cast<ssize_t>(give);
}

// The held start of a member goes out before its check, and the rest of it
// as it decodes.
void let_go(source& s)
{
    s.held_ready = s.held_end;
    s.streaming = true;
    s.released_unchecked = true;
}

bool read_would_not_wait(const source& s)
{
    if (s.never_waits)
        return true;
    pollfd p = {s.fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// Decodes into dst, or, while the start of a member waits in the hold for
// its check, into the hold behind it. Bytes of a member go to dst directly
// once they may go out: the member's check has passed, or the member
// streams. A call that ends with the start of a new member in dst moves it
// into the hold and hands out only what comes before it; from a regular
// file the hold then reads on until the member's check (a pipe's only while
// a read would not wait: each row goes out before Tarnivel waits).
ssize_t read_decoded(source& s, char* dst, std::size_t want)
{
    bool read_once = false;
    for (;;) {
        if (s.held_begin < s.held_ready)
            return give_held(s, dst, want);
        if (s.done)
            return 0;
        bool holding = s.held_begin < s.held_end;
        if (holding && s.held_begin > 0) {
            std::memmove(s.held, s.held + s.held_begin, s.held_end - s.held_begin);
            s.held_end -= s.held_begin;
            s.held_begin = s.held_ready = 0;
        }
        if (holding && s.held_end == s.held_capacity) {
            // A member longer than the hold streams.
            let_go(s);
            continue;
        }
        char* out = holding ? s.held + s.held_end : dst;
        std::size_t room = holding ? s.held_capacity - s.held_end : want;
        decoded d = decode(s, s.buffer + s.begin, s.end - s.begin, out, room);
        s.begin += d.used;
        bool progressed = d.used > 0 || d.produced > 0;
        if (d.ended) {
            // What went out of the member before was right after all, and
            // what is held of it may go.
            s.streaming = false;
            s.released_unchecked = false;
            if (holding)
                s.held_ready = s.held_end + d.checked;
        }
        if (holding) {
            s.held_end += d.produced;
            // The held start of a member that failed is dropped: its bytes
            // never go out. What is checked before it does, first.
            if (d.reason != nullptr)
                s.held_end = s.held_ready;
        } else {
            std::size_t unchecked = d.produced - d.checked;
            if (unchecked > 0 && !s.streaming && unchecked <= s.held_capacity) {
                std::memcpy(s.held, dst + d.checked, unchecked);
                s.held_begin = s.held_ready = 0;
                s.held_end = unchecked;
                d.produced = d.checked;
            } else if (unchecked > 0) {
                s.streaming = true;
                s.released_unchecked = true;
            }
            // What came out before a fault is handed out first: whole
            // members checked before it are good rows. The decoders stay
            // failed, so the next call reports it.
            if (d.produced > 0)
                return static_cast<ssize_t>(d.produced);
        }
        if (s.held_begin < s.held_ready)
            continue;
        if (d.reason != nullptr) {
            if (s.format == input_format::zstd && s.codecs->zstd.out_of_memory)
                return source_fail_errno(s, ENOMEM);
            return source_fail_reason(s, d.reason);
        }
        if (progressed)
            continue;
        if (s.at_end) {
            if (const char* why = finish(s)) {
                s.held_end = s.held_ready;
                return source_fail_reason(s, why);
            }
            // The data ended where it may: every member in it passed.
            s.done = true;
            s.held_ready = s.held_end;
            continue;
        }
        // A member whose start is held reads on while a read would not
        // wait; before one that would, that start goes out unchecked.
        bool unchecked_held = s.held_ready < s.held_end;
        if (unchecked_held && !read_would_not_wait(s)) {
            let_go(s);
            continue;
        }
        // A read that brought bytes but no table yet is not followed by
        // another here: the row loop first sends its rows on if that read
        // would wait, so a reader downstream never waits for rows made.
        if (read_once && !unchecked_held)
            return source_fail_errno(s, EAGAIN);
        // The decoder took all it could: the rest waits at the front for
        // the bytes after it.
        std::size_t rest = s.end - s.begin;
        if (rest == s.capacity)
            return source_fail_reason(s, "the decoder made no progress");
        std::memmove(s.buffer, s.buffer + s.begin, rest);
        s.begin = 0;
        s.end = rest;
        ssize_t got = source_read_fd(s, s.buffer + s.end, s.capacity - s.end);
        if (got < 0)
            return source_fail_errno(s, errno);
        if (got == 0)
            s.at_end = true;
        s.end += static_cast<std::size_t>(got);
        read_once = true;
    }
}

}  // namespace

bool source_open(source& s, int fd, input_format format, const char* already_read, std::size_t n)
{
    s = source{};
    s.fd = fd;
    s.format = format;
    if (const char* refusal = format_refusal(format)) {
        source_fail_reason(s, refusal);
        return false;
    }
    s.capacity = n > source_buffer_size ? n : source_buffer_size;
    s.buffer = static_cast<unsigned char*>(std::malloc(s.capacity));
    bool ready = s.buffer != nullptr;
    if (ready && (format == input_format::gzip || format == input_format::zstd)) {
        s.codecs = new (std::nothrow) source_codecs;
        ready = s.codecs != nullptr;
    }
    if (ready && format == input_format::gzip)
        ready = gzip_open(s.codecs->gzip);
    if (ready && format == input_format::zstd)
        ready = zstd_decoder_open(s.codecs->zstd);
    if (ready && (format == input_format::gzip || format == input_format::zstd)) {
        struct rlimit limit;
        bool limited = ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
        s.held_capacity = limited ? source_hold_size_limited : source_hold_size;
        s.held = static_cast<char*>(std::malloc(s.held_capacity));
        ready = s.held != nullptr;
    }
    struct stat st;
    s.never_waits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ready) {
        source_release(s);
        source_fail_errno(s, ENOMEM);
        return false;
    }
    if (n > 0)
        std::memcpy(s.buffer, already_read, n);
    s.end = n;
    return true;
}

void source_release(source& s)
{
    std::free(s.buffer);
    s.buffer = nullptr;
    s.capacity = s.begin = s.end = 0;
    std::free(s.held);
    s.held = nullptr;
    s.held_capacity = s.held_begin = s.held_ready = s.held_end = 0;
    if (s.codecs != nullptr && s.format == input_format::gzip)
        gzip_release(s.codecs->gzip);
    if (s.codecs != nullptr && s.format == input_format::zstd)
        zstd_decoder_release(s.codecs->zstd);
    delete s.codecs;
    s.codecs = nullptr;
}

ssize_t source_read(source& s, char* dst, std::size_t want)
{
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
        return source_fail_reason(s, format_refusal(s.format));
    }
    return source_fail_reason(s, format_refusal(s.format));
}

bool source_released_unchecked(const source& s)
{
    return s.released_unchecked || s.held_ready < s.held_end;
}
