#include "source.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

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
    return got;
}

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
    for (;;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        const char* reason = decode(s, s.buffer + s.begin, s.end - s.begin, used, dst, want, produced);
        s.begin += used;
        if (reason != nullptr)
            return fail_reason(s, reason);
        if (produced > 0)
            return static_cast<ssize_t>(produced);
        if (s.begin < s.end && used > 0)
            continue;
        if (s.at_end) {
            if (const char* why = finish(s))
                return fail_reason(s, why);
            s.done = true;
            return 0;
        }
        // The decoder took all it could: the rest waits at the front for
        // the bytes after it.
        std::size_t rest = s.end - s.begin;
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
    }
}

}  // namespace

bool source_open(source& s, int fd, input_format format, const char* already_read, std::size_t n)
{
    s = source{};
    s.fd = fd;
    s.format = format;
    if (const char* refusal = format_refusal(format)) {
        fail_reason(s, refusal);
        return false;
    }
    s.capacity = n > source_buffer_size ? n : source_buffer_size;
    s.buffer = static_cast<unsigned char*>(std::malloc(s.capacity));
    bool ready = s.buffer != nullptr;
    if (ready && format == input_format::gzip)
        ready = gzip_open(s.gzip);
    if (ready && format == input_format::zstd)
        ready = zstd_decoder_open(s.zstd);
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
