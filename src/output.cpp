#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <unistd.h>

#include "bgzf.hpp"
#include "zstd.hpp"

int write_parts(int fd, iovec* part, int count)
{
    for (;;) {
        while (count > 0 && part->iov_len == 0) {
            ++part;
            --count;
        }
        if (count == 0)
            return 0;
        ssize_t put = ::writev(fd, part, count < IOV_MAX ? count : IOV_MAX);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (put == 0)
            return ENOSPC;  // a write that moves nothing would loop for ever
        for (auto left = static_cast<std::size_t>(put); left > 0;) {
            std::size_t step = left < part->iov_len ? left : part->iov_len;
            part->iov_base = static_cast<char*>(part->iov_base) + step;
            part->iov_len -= step;
            left -= step;
            if (part->iov_len == 0) {
                ++part;
                --count;
            }
        }
    }
}

int write_bytes(int fd, const char* data, std::size_t n)
{
    iovec part = {const_cast<char*>(data), n};
    return write_parts(fd, &part, 1);
}

// Runs the before_write hook once; false once the stream has failed.
static bool before_writing(output_stream& out)
{
    if (out.error != 0)
        return false;
    if (out.before_write != nullptr) {
        int (*wait)(void*) = out.before_write;
        out.before_write = nullptr;
        out.error = wait(out.context);
    }
    return out.error == 0;
}

// Sends n bytes through the stream's descriptor; false once the stream has failed.
static bool write_through(output_stream& out, const char* data, std::size_t n)
{
    if (!before_writing(out))
        return false;
    out.error = write_bytes(out.fd, data, n);
    if (out.error == 0)
        out.written += n;
    return out.error == 0;
}

bool output_open(output_stream& out, int fd, std::size_t capacity)
{
    out = output_stream{};
    out.fd = fd;
    out.capacity = capacity == 0 ? 1 : capacity;
    out.buffer = static_cast<char*>(std::malloc(out.capacity + output_slack));
    return out.buffer != nullptr;
}

void output_release(output_stream& out)
{
    std::free(out.buffer);
    out.buffer = nullptr;
    out.capacity = out.used = 0;
    bgzf_free_encoder(out.codec.deflate);
    std::free(out.codec.packed);
    out.codec = output_codec{};
}

bool output_use_bgzf(output_stream& out)
{
    output_codec& c = out.codec;
    c.format = output_format::bgzf;
    // Room for the members of a whole buffer of rows.
    c.packed_capacity = (out.capacity / bgzf_block_input + 2) * bgzf_max_block;
    c.packed = static_cast<unsigned char*>(std::malloc(c.packed_capacity));
    c.deflate = bgzf_alloc_encoder();
    return c.packed != nullptr && c.deflate != nullptr;
}

void output_use_zstd(output_stream& out, zstd_encoder* encoder)
{
    out.codec.format = output_format::zstd;
    out.codec.zstd = encoder;
}

// The zstd encoder's -1 is a failure inside libzstd, in practice one to
// get memory for its buffers or workers.
static int zstd_error(int status)
{
    return status == -1 ? ENOMEM : status;
}

// Makes BGZF members of the first n buffered bytes and moves the rest of
// the buffer to its front.
static bool pack_rows(output_stream& out, std::size_t n)
{
    output_codec& c = out.codec;
    for (std::size_t at = 0; at < n;) {
        std::size_t step = n - at < bgzf_block_input ? n - at : bgzf_block_input;
        std::size_t size = bgzf_encode_block(c.deflate, out.buffer + at, step, c.packed + c.packed_size,
                                             c.packed_capacity - c.packed_size);
        if (size == 0) {
            out.error = ENOMEM;
            return false;
        }
        c.packed_size += size;
        at += step;
    }
    std::memmove(out.buffer, out.buffer + n, out.used - n);
    out.used -= n;
    return true;
}

void output_pack(output_stream& out)
{
    if (out.codec.format == output_format::bgzf && out.error == 0)
        pack_rows(out, out.used);
}

// Sends the buffered rows on: all of them when `complete`; otherwise BGZF
// keeps the rows of an unfilled member buffered and zstd does not flush.
static bool send(output_stream& out, bool complete)
{
    output_codec& c = out.codec;
    switch (c.format) {
    case output_format::plain: {
        std::size_t n = out.used;
        out.used = 0;
        if (n > 0)
            write_through(out, out.buffer, n);
        return out.error == 0;
    }
    case output_format::bgzf: {
        if (out.error != 0)
            return false;
        // The buffer holds whole rows whenever it is sent on, so packing all
        // of it ends the last member with a row.
        bool all = complete || c.whole_rows;
        if (!pack_rows(out, all ? out.used : out.used - out.used % bgzf_block_input))
            return false;
        std::size_t size = c.packed_size;
        c.packed_size = 0;
        if (size > 0)
            write_through(out, reinterpret_cast<const char*>(c.packed), size);
        return out.error == 0;
    }
    case output_format::zstd: {
        std::size_t n = out.used;
        out.used = 0;
        if (!before_writing(out))
            return false;
        int status = n > 0 ? zstd_compress(*c.zstd, out.buffer, n) : 0;
        if (status == 0 && complete)
            status = zstd_flush(*c.zstd);
        out.error = zstd_error(status);
        return out.error == 0;
    }
    }
    return false;
}

bool output_flush(output_stream& out)
{
    return send(out, true);
}

bool output_push(output_stream& out)
{
    return send(out, false);
}

bool output_finish(output_stream& out)
{
    switch (out.codec.format) {
    case output_format::plain:
        return out.error == 0;
    case output_format::bgzf:
        return write_through(out, reinterpret_cast<const char*>(bgzf_eof), bgzf_eof_size);
    case output_format::zstd:
        if (out.error == 0)
            out.error = zstd_error(zstd_end(*out.codec.zstd));
        return out.error == 0;
    }
    return false;
}

char* output_reserve_slow(output_stream& out, std::size_t n)
{
    if (n > out.capacity || !send(out, false))
        return nullptr;
    if (out.capacity - out.used < n && !send(out, true))
        return nullptr;
    char* room = out.buffer + out.used;
    out.used += n;
    return room;
}

bool output_append(output_stream& out, const char* data, std::size_t n)
{
    if (out.capacity - out.used >= n) {
        std::memcpy(out.buffer + out.used, data, n);
        out.used += n;
        return out.error == 0;
    }
    if (out.codec.format == output_format::plain) {
        if (!output_flush(out))
            return false;
        if (n >= out.capacity)
            return write_through(out, data, n);
        std::memcpy(out.buffer, data, n);
        out.used = n;
        return out.error == 0;
    }
    // A compressor takes its bytes from the buffer, a buffer at a time.
    while (n > 0) {
        if (out.used == out.capacity && !send(out, false))
            return false;
        if (out.used == out.capacity && !send(out, true))
            return false;
        std::size_t step = n < out.capacity - out.used ? n : out.capacity - out.used;
        std::memcpy(out.buffer + out.used, data, step);
        out.used += step;
        data += step;
        n -= step;
    }
    return out.error == 0;
}

bool output_append_row(output_stream& out, const std::string_view* parts, std::size_t count)
{
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k)
        total += parts[k].size();
    if (out.codec.format != output_format::plain) {
        for (std::size_t k = 0; k < count; ++k)
            if (!output_append(out, parts[k].data(), parts[k].size()))
                return false;
        return true;
    }
    if (total <= out.capacity) {
        if (out.capacity - out.used < total && !output_flush(out))
            return false;
        for (std::size_t k = 0; k < count; ++k) {
            std::memcpy(out.buffer + out.used, parts[k].data(), parts[k].size());
            out.used += parts[k].size();
        }
        return out.error == 0;
    }
    constexpr std::size_t most_parts = 32;
    if (count >= most_parts)
        return false;
    iovec iov[most_parts];
    iov[0] = {out.buffer, out.used};
    for (std::size_t k = 0; k < count; ++k)
        iov[k + 1] = {const_cast<char*>(parts[k].data()), parts[k].size()};
    std::size_t n = out.used + total;
    out.used = 0;
    if (!before_writing(out))
        return false;
    out.error = write_parts(out.fd, iov, static_cast<int>(count + 1));
    if (out.error == 0)
        out.written += n;
    return out.error == 0;
}

bool output_close(output_stream& out)
{
    bool ok = output_flush(out);
    int fd = out.fd;
    out.fd = -1;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        out.error = errno;
        ok = false;
    }
    return ok;
}
