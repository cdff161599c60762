// The source of table bytes the single-threaded row loop reads: the input's
// bytes as they are, or decompressed, whatever the format. The row loop
// never learns which.
#pragma once

#include "format.hpp"

#include <cstddef>
#include <sys/types.h>

inline constexpr std::size_t source_buffer_size = 128 * 1024;

// Table decoded from a gzip member or zstd frame is held back until the
// member's check has passed, up to this much (as much as the row loops'
// buffers hold; a quarter of it under an address-space limit, as their
// chunks are then): a member that ends within it hands out no row before
// its check. Only a longer member, or one whose end is not in the bytes at
// hand when the next read would wait, goes out before its end.
inline constexpr std::size_t source_hold_size = 256 * 1024;
inline constexpr std::size_t source_hold_size_limited = 64 * 1024;

struct source_codecs;

struct source {
    int fd = -1;
    input_format format = input_format::plain;
    // Compressed bytes read and not yet decoded, [begin, end); for plain
    // input only the bytes the caller read first.
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool at_end = false;  // read(2) returned 0
    bool done = false;    // the data ended where it may
    source_codecs* codecs = nullptr;  // the decoders, which only the source's own files see
    // Decoded table not yet handed out: [held_begin, held_ready) may go out
    // (checked, or let go), [held_ready, held_end) is the start of a member
    // that waits for its check.
    char* held = nullptr;
    std::size_t held_capacity = 0;
    std::size_t held_begin = 0;
    std::size_t held_ready = 0;
    std::size_t held_end = 0;
    // The current member outgrew the hold, or was let go before a read that
    // would wait: the rest of it goes out as it decodes.
    bool streaming = false;
    // Bytes of the current member went out before its check.
    bool released_unchecked = false;
    bool never_waits = false;  // fd is a regular file, whose reads never wait
    // Why the last call failed: an errno (from read(2), or ENOMEM), or 0
    // with a reason for bad data or a refused format.
    int error = 0;
    const char* reason = nullptr;
    // How the descriptor is read: read(2), unless a test puts in a reader
    // of its own, which reads as read(2) does.
    ssize_t (*read)(void* context, int fd, void* dst, std::size_t want) = nullptr;
    void* read_context = nullptr;
};

// Takes over the n bytes the caller already read from fd to classify it.
// False with `error` (ENOMEM) or `reason` (a format Tarnivel refuses).
bool source_open(source& s, int fd, input_format format, const char* already_read, std::size_t n);
void source_release(source& s);

// Up to `want` bytes of the table: the count (> 0), 0 at the end of the
// data, or -1 with `error` or `reason` set. EAGAIN: a read brought bytes
// that made no table yet; call again (after sending rows on, if the next
// read would wait).
ssize_t source_read(source& s, char* dst, std::size_t want);

// Whether a gzip member or zstd frame (whose check comes at its end) has
// bytes not yet checked that went out, or that are held back for the check.
// After a failure: the bytes handed out before it may be damaged data. Before
// one: reading on while it holds checks them, within what can be held.
bool source_released_unchecked(const source& s);
