// Complete writes: all of a buffer, or of a list of pieces, through as many
// write(2) calls as it takes.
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
