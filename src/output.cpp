#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

bool output_open(output_stream& out, int fd, std::size_t capacity)
{
    out = output_stream{};
    out.fd = fd;
    if (capacity == 0)
        capacity = 1;
    out.buffer = static_cast<char*>(std::malloc(capacity));
    if (out.buffer == nullptr)
        return false;
    out.capacity = capacity;
    return true;
}

void output_release(output_stream& out)
{
    std::free(out.buffer);
    out.buffer = nullptr;
    out.capacity = out.used = 0;
}

static bool write_all(output_stream& out, const char* data, std::size_t n)
{
    if (out.error != 0)
        return false;
    while (n > 0) {
        ssize_t put = ::write(out.fd, data, n);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            out.error = errno;
            return false;
        }
        if (put == 0) {
            // A write that moves nothing would loop for ever; treat it as
            // the device having no room.
            out.error = ENOSPC;
            return false;
        }
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

bool output_flush(output_stream& out)
{
    std::size_t n = out.used;
    out.used = 0;
    return write_all(out, out.buffer, n);
}

char* output_reserve(output_stream& out, std::size_t n, std::size_t slack)
{
    if (n > out.capacity || slack > out.capacity - n)
        return nullptr;
    if (out.capacity - out.used < n + slack && !output_flush(out))
        return nullptr;
    if (out.error != 0)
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
    if (!output_flush(out))
        return false;
    if (n >= out.capacity)
        return write_all(out, data, n);
    std::memcpy(out.buffer, data, n);
    out.used = n;
    return true;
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
