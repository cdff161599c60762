#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "aligned.hpp"
#include "bgzf.hpp"
#include "progress.hpp"
#include "zstd.hpp"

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
    std::free(out.spare);
    out.buffer = out.spare = nullptr;
    out.held = nullptr;
    out.held_size = out.align = 0;
    out.capacity = out.used = 0;
    bgzf_free_encoder(out.codec.deflate);
    std::free(out.codec.packed);
    if (out.codec.owns_zstd) {
        zstd_encoder_release(*out.codec.zstd);
        delete out.codec.zstd;
    }
    out.codec = output_codec{};
}

void output_align(output_stream& out, std::size_t block)
{
    if (block == 0 || out.codec.format != output_format::plain || out.spare != nullptr)
        return;
    out.spare = static_cast<char*>(std::malloc(out.capacity + output_slack));
    if (out.spare != nullptr)
        out.align = block;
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

bool output_start_zstd(output_stream& out, int workers)
{
    auto* encoder = new (std::nothrow) zstd_encoder;
    output_use_zstd(out, encoder);
    if (encoder == nullptr)
        return false;
    out.codec.owns_zstd = true;
    return zstd_encoder_open(*encoder, out.fd, zstd_level, workers) == 0 && zstd_encoder_start(*encoder) == 0;
}

void output_end_zstd(output_stream& out)
{
    if (out.codec.owns_zstd)
        zstd_encoder_release(*out.codec.zstd);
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

// The held rows and the buffer's, up to the last block boundary unless
// `complete`; what is left stays where it is and becomes the held rows,
// and the other buffer takes the next ones.
static bool send_aligned(output_stream& out, bool complete)
{
    std::size_t total = out.held_size + out.used;
    std::size_t now = complete ? total : aligned_part(out.written, total, out.align);
    if (now == 0 || !before_writing(out))
        return out.error == 0;
    // Held rows are fewer than a block, so a write that reaches the next
    // boundary takes all of them.
    std::size_t from_held = now < out.held_size ? now : out.held_size;
    out.error = write_aligned(out.fd, out.held, out.held_size, out.buffer, now);
    if (out.error != 0)
        return false;
    out.written += now;
    out.held += from_held;
    out.held_size -= from_held;
    if (out.held_size > 0)
        return true;  // the buffer's rows stay behind the held ones
    std::size_t left = out.used - (now - from_held);
    if (left > 0) {
        out.held = out.buffer + (now - from_held);
        out.held_size = left;
        std::swap(out.buffer, out.spare);
    }
    out.used = 0;
    return true;
}

// Sends the buffered rows on: all of them when `complete`; otherwise BGZF
// keeps the rows of an unfilled member buffered and zstd does not flush.
static bool send(output_stream& out, bool complete)
{
    output_codec& c = out.codec;
    switch (c.format) {
    case output_format::plain: {
        if (out.align != 0)
            return send_aligned(out, complete);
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

// Room in the packed buffer for the members of the whole buffer of rows.
static bool room_to_pack(output_stream& out)
{
    output_codec& c = out.codec;
    std::size_t need = c.packed_size + (out.used / bgzf_block_input + 2) * bgzf_max_block;
    if (need <= c.packed_capacity)
        return true;
    auto* grown = static_cast<unsigned char*>(std::realloc(c.packed, need));
    if (grown == nullptr) {
        out.error = ENOMEM;
        return false;
    }
    c.packed = grown;
    c.packed_capacity = need;
    return true;
}

// BGZF into a descriptor opened for appending, a row larger than the free
// room: the rows before it and the row itself are packed into members,
// a buffer at a time, and go out in one write, so that no write ends inside
// the row. The members of one row take memory of about the row's size.
static bool append_whole_bgzf_row(output_stream& out, const std::string_view* parts, std::size_t count)
{
    if (out.error != 0)
        return false;
    for (std::size_t k = 0; k < count; ++k) {
        const char* data = parts[k].data();
        std::size_t n = parts[k].size();
        while (n > 0) {
            if (out.used == out.capacity && (!room_to_pack(out) || !pack_rows(out, out.used)))
                return false;
            std::size_t step = n < out.capacity - out.used ? n : out.capacity - out.used;
            std::memcpy(out.buffer + out.used, data, step);
            out.used += step;
            data += step;
            n -= step;
        }
    }
    if (!room_to_pack(out) || !pack_rows(out, out.used))
        return false;
    output_codec& c = out.codec;
    std::size_t size = c.packed_size;
    c.packed_size = 0;
    return write_through(out, reinterpret_cast<const char*>(c.packed), size);
}

bool output_append_row(output_stream& out, const std::string_view* parts, std::size_t count)
{
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k)
        total += parts[k].size();
    if (out.codec.format == output_format::bgzf && out.codec.whole_rows && total > out.capacity - out.used)
        return append_whole_bgzf_row(out, parts, count);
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
    if (out.held_size > 0 && !output_flush(out))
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
