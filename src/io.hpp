// Complete writes: all of a buffer, or of a list of pieces, through as many
// write(2) calls as it takes, and the aligned part of a write into a file.
// Each write into the output that takes disk space ahead is told to it
// (space_ahead.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

// Writes all n bytes to fd, however many calls it takes; 0, or the errno of
// the failure. A write that moves nothing counts as ENOSPC.
int write_bytes(int fd, const char* data, std::size_t n);

// The same for `count` pieces in order, in as few calls as it takes. The
// pieces are used up as they go out.
int write_parts(int fd, iovec* parts, int count);

// Of `total` bytes to be written from `offset` into a file on, how many
// end at the last multiple of `block` bytes into it: what an aligned write
// takes now. 0 when they do not reach the next one.
inline std::size_t aligned_part(std::uint64_t offset, std::size_t total, std::size_t block)
{
    std::uint64_t cut = (offset + total) / block * block;
    return cut > offset ? static_cast<std::size_t>(cut - offset) : 0;
}
