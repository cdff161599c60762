// The sizes and bounds of the row loop on several threads: its chunks, its
// threads, its aligned writes and its output buffers, which the engine's
// files and the plan of a run share.
#pragma once

#include <cstddef>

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
