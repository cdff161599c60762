// The row loop on several threads, for regular files and for plain tables
// through a pipe: the same bytes as filter_rows, in the same order.
#pragma once

#include <cstddef>

#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"

// Bytes each thread reads at a time, and the capacity its input buffer
// starts with. With four threads this keeps a quarter MiB in flight while
// the memory the threads touch stays under a MiB.
inline constexpr std::size_t parallel_chunk_size = 64 * 1024;

// The most threads the row loop uses: past this the reads and writes, which
// go one at a time, are the limit.
inline constexpr unsigned parallel_max_threads = 64;

// A regular file that Tarnivel opened itself is written in whole blocks of
// this size at block-aligned offsets, which ext4 with large folios takes
// much faster than writes that end anywhere; a write may then end inside a
// row.
inline constexpr std::size_t parallel_write_block = 64 * 1024;

// BGZF members are decoded into at most this much table per chunk. The
// rows of a chunk are longer than its lines (a key and six tabs a row), and
// rows that outgrow a thread's output buffer go out at once, in the write
// turn, which the other threads then wait for: an output buffer of
// parallel_rows_capacity(chunk) keeps them in.
inline constexpr std::size_t parallel_bgzf_chunk = 4 * 65536;
// A chunk that a decoder thread fills (from a gzip member or zstd frame)
// may hold as much.
inline constexpr std::size_t parallel_decoded_chunk = parallel_bgzf_chunk;
constexpr std::size_t parallel_rows_capacity(std::size_t chunk)
{
    return 4 * chunk;
}

// Rewrites the rows of in.fd on `threads` threads (at least 1) into out.fd.
// `in` may hold bytes already read; it and `out` become the first thread's
// buffers, and the other threads get buffers of their own, the input ones of
// in.capacity bytes, read in turn in steps of at most that much. Returns and
// reports like filter_rows: errno for read_error, out.error for
// write_error. Fewer threads are used when no more can be started. A
// regular file not opened for appending is written in blocks of
// write_block bytes at block-aligned offsets; a write_block of 0, or any
// other output, gets whole rows in every write.
//
// With a source (in.src), the bytes come decoded from it, one read turn at a
// time; with `bgzf_members` as well, whole BGZF members are taken from it
// and decoded by the threads side by side, until the data is not BGZF any
// more. A data_error leaves in.src->reason set; the rows before it are
// those of the data that was checked, or for a source that releases bytes
// before their check, of what it released.
filter_status filter_rows_parallel(input_stream& in, output_stream& out, unsigned threads,
                                   std::size_t write_block = parallel_write_block, bool bgzf_members = false);
