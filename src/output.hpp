// Buffered output: rows are assembled in a reused buffer and leave it in
// large write(2) calls, as they are or compressed by the stream's codec
// (BGZF or zstd); as whole rows, but for a plain file written in aligned
// blocks (output_align).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/uio.h>

#include "io.hpp"

inline constexpr std::size_t output_default_capacity = 256 * 1024;

// Writable bytes allocated past the capacity, which the row assembly may
// scribble on when it copies columns in whole 16-byte blocks.
inline constexpr std::size_t output_slack = 64;

struct bgzf_encoder;
struct zstd_encoder;

enum class output_format { plain, bgzf, zstd };

// How a stream's rows become bytes on its descriptor. BGZF: each stream
// has its own compressor, so threads compress side by side, and rows wait
// in the buffer until they fill a whole member, unless a flush asks for
// all of them. zstd: one encoder for the run, which the streams use one at
// a time (the write turn), its own workers compressing.
struct output_codec {
    output_format format = output_format::plain;
    bgzf_encoder* deflate = nullptr;
    unsigned char* packed = nullptr;  // members made and not yet written
    std::size_t packed_capacity = 0;
    std::size_t packed_size = 0;
    // BGZF into a descriptor opened for appending: every write is of whole
    // members holding whole rows, so concurrent appenders keep their rows.
    bool whole_rows = false;
    zstd_encoder* zstd = nullptr;
    bool owns_zstd = false;  // `zstd` was made by output_start_zstd, and goes with the stream
};

// The first failed write is kept in `error` (an errno value; ENOMEM for a
// compressor that could not get memory); from then on nothing more is
// written and every later call reports failure.
struct output_stream {
    int fd = -1;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
    int error = 0;
    // Bytes written through the descriptor. A caller may reset it, which
    // for an aligned stream only moves the block boundaries.
    std::uint64_t written = 0;
    // Plain rows into a file that this stream writes alone from its start
    // (see output_align): a write that need not be complete ends at a
    // multiple of `align` bytes into the file. The rows after that wait
    // where they are (`held`, in what then becomes `spare`) while the next
    // rows go into the other buffer, and lead the next write.
    std::size_t align = 0;
    char* spare = nullptr;
    const char* held = nullptr;
    std::size_t held_size = 0;
    // When set, called once before the next write(2), then cleared: lets a
    // thread wait until its rows may go out. A non-zero result is taken as
    // the error and nothing is written.
    int (*before_write)(void* context) = nullptr;
    void* context = nullptr;
    output_codec codec;
};

// False when the buffer cannot be allocated.
bool output_open(output_stream& out, int fd, std::size_t capacity = output_default_capacity);
void output_release(output_stream& out);

// A plain stream into a regular file that it writes alone from offset 0:
// from now on, writes that need not be complete end at multiples of `block`
// bytes into the file, which page-cache writes take much faster than writes
// that end anywhere (ext4 with large folios). A write may then end inside a
// row. Takes a second buffer; without one, writes stay as they were.
void output_align(output_stream& out, std::size_t block);

// Compresses what the stream writes as BGZF, with a compressor of its own;
// false when that cannot be allocated.
bool output_use_bgzf(output_stream& out);
// Compresses what the stream writes with `encoder`, which may be shared.
void output_use_zstd(output_stream& out, zstd_encoder* encoder);
// Compresses what the stream writes as zstd at zstd_level, with an encoder
// of its own on out.fd that other streams may share (output_use_zstd):
// `workers` of libzstd's threads, 0 to compress on the calling thread. The
// encoder is set up with its memory, its workers' too, before anything is
// written; false when it cannot have them. output_release frees it.
bool output_start_zstd(output_stream& out, int workers);
// Ends the stream's own encoder, and libzstd's workers with it, so that no
// thread but the caller's is left to take a signal; nothing more is written.
void output_end_zstd(output_stream& out);

// BGZF: compresses every buffered row into members now, without writing
// them, so that a thread can compress before its turn to write.
void output_pack(output_stream& out);

// Writes what is buffered, but BGZF keeps the rows of an unfilled member
// and zstd does not flush: for a stream whose input keeps flowing.
bool output_push(output_stream& out);

// For a run that succeeded, after the last flush: the BGZF end-of-file
// block, or the end of the zstd frame. A failed run never gets it, so its
// output never reads as complete.
bool output_finish(output_stream& out);

// Room for n bytes at the end of the buffer (and output_slack writable bytes
// after them), flushing it first if needed. nullptr when n exceeds the whole
// buffer or when the flush this needed failed; the caller then writes the row
// in pieces with output_append, which reports the failure. After a failed
// write, rows may still be buffered but are never written.
char* output_reserve_slow(output_stream& out, std::size_t n);
inline char* output_reserve(output_stream& out, std::size_t n)
{
    // Rows that fit are the common case; a failed write shows at the next flush.
    if (n <= out.capacity - out.used) {
        char* room = out.buffer + out.used;
        out.used += n;
        return room;
    }
    return output_reserve_slow(out, n);
}

// Appends bytes; a piece larger than the buffer is written straight through.
bool output_append(output_stream& out, const char* data, std::size_t n);

// Appends one row given as `count` pieces. A row larger than the free room
// goes out in one writev together with the rows buffered before it (after
// the held rows of an aligned stream), so that every write ends with a
// whole row, however long the row: concurrent appenders to one file then
// never split each other's rows.
bool output_append_row(output_stream& out, const std::string_view* parts, std::size_t count);

// Writes everything buffered, as a complete BGZF member or a zstd flush, so
// that a reader downstream can decode every row so far. False (with
// out.error set) on failure.
bool output_flush(output_stream& out);

// Flushes and closes the descriptor; a failure reported only by close counts.
bool output_close(output_stream& out);
