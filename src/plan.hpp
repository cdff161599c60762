// What a run uses, decided here from plain facts the driver gathers: the
// row loop on one thread or several, how many threads its kind of work
// gets, the input's chunks, the output buffer of each thread, libzstd's
// workers within an address-space limit, and whether the output is written
// in aligned blocks. The facts come in steps (the input opened, its first
// bytes told apart, the output opened), and each step fills in its part.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "output.hpp"

enum class work_kind { plain, stream, bgzf };

// BGZF on either side is BGZF work; a decoded stream (a gzip member, a
// zstd frame) or zstd output is stream work.
work_kind work_of(bool bgzf, bool stream);

// TARNIVEL_THREADS, or 0 when it is not set, and the processors this
// process may run on.
struct thread_choice {
    unsigned set = 0;
    unsigned available = 1;
};

// The choice for a TARNIVEL_THREADS of `set` (0: not set, and only then
// are the processors counted).
thread_choice thread_choice_for(unsigned set);

// The threads for a kind of work: the number set, but at most
// plain_most_threads for a plain table; unset, the processors available up
// to the kind's default.
unsigned threads_for(const thread_choice& choice, work_kind kind);

// The address-space limit (ulimit -v) in bytes, 0 when there is none.
std::uint64_t address_space_limit();

// libzstd's workers beside `threads` row threads: at most 4, and under an
// address-space limit (`limit`, 0: none) at most a sixteenth of it.
int zstd_workers(unsigned threads, std::uint64_t limit);

// A zstd output takes libzstd's workers only from an input of this size.
inline constexpr off_t zstd_workers_from = 4 * 1024 * 1024;

// The chunk a decoded stream (a gzip member, a zstd frame) is handed to the
// threads in, under an address-space limit (`limit`, 0: none) or not.
std::size_t decoded_chunk(std::uint64_t limit);

// How the engine's threads get their chunks: read as the bytes are, decoded
// by the source on a thread of its own, or as whole BGZF members that each
// thread decodes itself.
enum class chunk_mode { read, decoded, members };

// What the engine is handed: the threads it runs on, how they get their
// chunks, and aligned writes of write_block bytes (0: whole rows in every
// write).
struct engine_plan {
    unsigned threads = 1;
    chunk_mode mode = chunk_mode::read;
    std::size_t write_block = 0;
    std::uint64_t address_space = 0;  // the address-space limit, 0: none
};

// Under an address-space limit (ulimit -v, as batch schedulers set it), the
// threads' fixed cost must leave room for a long line, which the seam holds
// while the threads keep their buffers: the further threads may take at
// most a sixteenth of the limit between them, so that at a limit where one
// thread only just holds a line, a second one is not started. The threads,
// of `threads`, that take `each_thread` bytes each within `limit` (0: none).
unsigned threads_within_address_space(unsigned threads, std::size_t each_thread, std::uint64_t limit);

struct run_plan {
    bool parallel = false;          // the row loop on several threads
    unsigned threads = 1;           // the threads it runs on
    std::size_t in_capacity = 0;    // the input buffer (a thread's chunk, when parallel)
    bool bgzf_members = false;      // whole BGZF members taken by the threads, decoded side by side
    bool decoded = false;           // a source decodes the input
    std::size_t decoded_chunk = 0;  // the least input buffer a decoded stream needs; 0: any
    int zstd_workers = 0;           // libzstd's workers for a zstd output
    std::size_t write_block = 0;    // aligned writes of this size; 0: whole rows in every write
    std::uint64_t address_space = 0;  // the address-space limit, 0: none
};

// What the input's kind and the output's format decide before anything is
// read: whether the loop is parallel, on how many threads, and the input
// buffer.
run_plan plan_start(const thread_choice& choice, output_format out_format, bool regular, bool fifo,
                    std::uint64_t address_space);

// Once the input's first bytes say it is compressed: whether BGZF members
// go to the threads (`bgzf_first`: the data starts with one), and otherwise
// the chunk a decoded stream is handed in.
void plan_compressed(run_plan& plan, bool regular, bool bgzf_first);

// The capacity of each thread's output buffer, for an input buffer of
// `in_capacity` bytes.
std::size_t plan_rows_capacity(const run_plan& plan, std::size_t in_capacity);

// Once both files are open and the input is told apart: `decoded` when a
// source decodes the input. A decoder through a pipe would wait for more
// input with rows in hand, so it runs on one thread; the threads are
// counted again for the whole run's kind of work, libzstd's workers for an
// input of `in_size` bytes, and aligned writes only into `own_regular_out`,
// a regular file this run opened itself, from a regular input.
void plan_finish(run_plan& plan, const thread_choice& choice, output_format out_format, bool regular, bool decoded,
                 off_t in_size, bool own_regular_out);

// What the engine gets of a finished plan.
engine_plan engine_plan_of(const run_plan& plan);
