// The one block-aligned write of plain rows into a regular file, used by
// the row loop on one thread (output.cpp) and by the ordered writer of the
// threads: rows that waited, then new rows, as far as the last block
// boundary they reach. A regular file takes whole blocks at block-aligned
// offsets much faster than writes that end anywhere; what lies past the
// boundary is the caller's to keep, in its own way, for the next write.
#pragma once

#include <cstddef>
#include <cstdint>

// Of `total` bytes to be written from `offset` into a file on, how many
// end at the last multiple of `block` bytes into it: what an aligned write
// takes now. 0 when they do not reach the next one.
inline std::size_t aligned_part(std::uint64_t offset, std::size_t total, std::size_t block)
{
    std::uint64_t cut = (offset + total) / block * block;
    return cut > offset ? static_cast<std::size_t>(cut - offset) : 0;
}

// Writes the first `now` bytes of the `waiting` ones followed by the rows
// (`now` is what aligned_part allows, or all of them): 0, or the errno of
// the failure. A write takes the waiting bytes first.
int write_aligned(int fd, const char* waiting, std::size_t waiting_size, const char* rows, std::size_t now);
