/*
 * Repeats writev until every piece is out or a call fails, moving the pieces' own pointers and
 * lengths past what each call wrote.
 */
#include "io.hpp"

#include <cerrno>
#include <climits>

#include <unistd.h>

#include "space_ahead.hpp"

int write_parts(int fd, iovec* part, int count)
{
    for (;;) {
        // Empty pieces go first: writev on nothing but those returns 0, which would be taken for
        // ENOSPC below.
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
        space_ahead_written(fd, static_cast<std::uint64_t>(put));
        // With pieces of 5 and 7 bytes and 8 written, the first is used up and the second keeps 4.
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
