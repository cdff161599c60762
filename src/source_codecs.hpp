// What the source's own files (source.cpp, source_members.cpp) share and
// the rest of the program does not see: the decoders, and the source's
// reads and failures.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "gzip.hpp"
#include "zstd.hpp"

struct source;

struct source_codecs {
    gzip_decoder gzip;
    zstd_decoder zstd;
};

// read(2) on the source's descriptor, again after EINTR, counted for the
// progress line.
ssize_t source_read_fd(source& s, void* dst, std::size_t want);

// -1, with the errno or the reason kept in the source.
ssize_t source_fail_errno(source& s, int error);
ssize_t source_fail_reason(source& s, const char* reason);
