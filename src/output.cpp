#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <unistd.h>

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
}

bool output_flush(output_stream& out)
{
    std::size_t n = out.used;
    out.used = 0;
    if (n > 0)
        write_through(out, out.buffer, n);
    return out.error == 0;
}

char* output_reserve_slow(output_stream& out, std::size_t n)
{
    if (n > out.capacity || !output_flush(out))
        return nullptr;
    out.used = n;
    return out.buffer;
}

bool output_append(output_stream& out, const char* data, std::size_t n)
{
    if (out.capacity - out.used >= n) {
        std::memcpy(out.buffer + out.used, data, n);
        out.used += n;
        return out.error == 0;
    }
    if (!output_flush(out))
        return false;
    if (n >= out.capacity)
        return write_through(out, data, n);
    std::memcpy(out.buffer, data, n);
    out.used = n;
    return out.error == 0;
}

bool output_append_row(output_stream& out, const std::string_view* parts, std::size_t count)
{
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k)
        total += parts[k].size();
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
