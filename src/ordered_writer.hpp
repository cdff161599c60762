// The chunks' rows go out in chunk order, each written by the thread that
// finds it next and ready: the one that made it ready, or the one that
// wrote the chunk before, unless its own thread runs on and will write it
// soon (see write_ready_chunks). Rows that outgrow their thread's output
// buffer in the middle of a chunk wait at the output's before_write for
// every earlier chunk to have gone out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "input.hpp"
#include "output.hpp"
#include "engine_sizes.hpp"
#include "sync.hpp"

// Each thread has two output buffers: it rewrites its next chunk into one
// while the other's rows wait for their turn to go out. Into a file
// written in aligned blocks it has four: there the writes are the slowest
// step, and with two a thread often found its older buffer still waiting
// to go out and stopped to wait for it, leaving its rows to be written
// from another core; a third and a fourth buffer each cut that wait (the
// figures are in bench/history.md). So up to four times as many chunks as
// threads are in flight.
inline constexpr unsigned rows_buffers = 4;
inline constexpr unsigned ring_size = rows_buffers * parallel_max_threads;

struct writer_thread;

// An output buffer and the chunk whose rows it holds: ready is that chunk
// plus one once its rows may go out, written the same once they went out.
struct alignas(cache_line) output_slot {
    output_stream* out = nullptr;
    writer_thread* thread = nullptr;
    bool rows = false;  // the chunk has rows to write
    std::atomic<std::uint32_t> ready{0};
    std::atomic<std::uint32_t> written{0};
};

struct ordered_writer {
    // The output buffer of each chunk in flight, at chunk % ring_size. A
    // thread takes a new chunk only into a buffer whose rows went out, so
    // the chunks in flight are fewer than ring_size and never share a
    // place.
    std::atomic<output_slot*> owner[ring_size] = {};

    // writes_next is the next chunk to go out; write_lock (0 or 1) is held
    // by the thread that writes.
    alignas(cache_line) std::atomic<std::uint32_t> writes_next{0};
    std::atomic<std::uint32_t> write_lock{0};
    // Threads in take_write_turn.
    std::atomic<std::uint32_t> write_waiters{0};
    // Written by the thread that holds the write lock: the first failed write,
    // after which no more rows go out, and the rows that wait for the next
    // write. A regular file takes whole blocks of write_block bytes at
    // block-aligned offsets much faster than writes that end anywhere (ext4
    // with large folios), so there the bytes after the
    // last whole block wait for the next chunk's write, and a write may end
    // inside a row. Elsewhere write_block is 0 and every write ends with a
    // whole row.
    alignas(cache_line) int write_error = 0;
    std::size_t write_block = 0;
    // Where the next write lands in the output. Rows are kept pending only
    // while out_offset + pending_size stays short of the next block
    // boundary, so a write that reaches a boundary always takes all of them.
    // They are copied out of their chunk's buffer, which goes back to its
    // thread at once: left there for the next chunk's write, which is
    // mostly another thread's, they came back to their thread's cache only
    // by misses, which cost processor time.
    std::uint64_t out_offset = 0;
    char* pending = nullptr;
    std::size_t pending_size = 0;
    // Set when the rows stop for any reason (a failed write here, bad data
    // or no memory at a seam), read at the read turn so that reading stops
    // soon.
    std::atomic<bool> halted{false};
};

// A thread's side of the writes: the chunk it holds, the output buffer the
// chunk is rewritten into, and where it sleeps.
struct alignas(cache_line) writer_thread {
    ordered_writer* writer = nullptr;
    output_stream* out = nullptr;
    std::uint32_t chunk = 0;
    bool holds_turn = false;  // the write lock, taken for rows that outgrew the output buffer
    wait_slot slot;
    // Set while the thread runs on through chunks of plain rows and will
    // look for its turn to write its ready rows soon: after its next read
    // of a file, between parts of a chunk and at its end. Its ready rows
    // then wait for it. Cleared before it waits for anything that may take
    // long, and before it stops.
    std::atomic<bool> will_write{false};
};

// Wakes the thread that holds `chunk`, if it sleeps. The ring may still
// name the thread of an earlier chunk, which then only looks again.
inline void wake_owner(ordered_writer& writer, std::uint32_t chunk)
{
    output_slot* slot = writer.owner[chunk % ring_size].load(std::memory_order_seq_cst);
    if (slot != nullptr)
        wake(slot->thread->slot);
}

// The output's before_write for the rows of t's chunk: takes the write turn
// and sends the rows that wait for this write first.
int wait_for_write_turn(void* context);

// Rows that outgrow t's output buffer in the middle of its chunk wait for
// the write turn before they go out.
inline void gate_writes(writer_thread& writing)
{
    writing.out->before_write = wait_for_write_turn;
    writing.out->context = &writing;
}

// Writes every chunk that is next and ready, in order, then lets the write
// lock go (`held`: the caller holds it already).
void write_ready_chunks(ordered_writer& writer, bool held, const writer_thread& self);

// Whether the next rows to go out are ready ones of t's.
inline bool own_rows_next(ordered_writer& writer, const writer_thread& writing)
{
    std::uint32_t w = writer.writes_next.load(std::memory_order_seq_cst);
    const output_slot* slot = writer.owner[w % ring_size].load(std::memory_order_seq_cst);
    return slot != nullptr && slot->thread == &writing && slot->ready.load(std::memory_order_seq_cst) == w + 1;
}

// The thread will not look for its turn soon: its ready rows go to
// whichever thread finds them next.
inline void stop_running_on(ordered_writer& writer, writer_thread& writing)
{
    writing.will_write.store(false, std::memory_order_seq_cst);
    write_ready_chunks(writer, false, writing);
}

// A thread's output stream compresses as the first one's does.
bool open_like(output_stream& out, const output_stream& like);

// The output buffers a thread takes: two, and more for a file written in
// aligned blocks.
unsigned buffers_wanted(const ordered_writer& writer, const input_stream& in);

// The thread's further output buffers, up to `buffers` in all, in held[1]
// on; held_count becomes how many it has.
void add_spares(output_slot* held, unsigned& held_count, output_stream* spare, const output_stream& like,
                unsigned buffers);

// Before the first write: whether `out` takes aligned blocks of
// write_block bytes, and where its next write lands.
void start_writes(ordered_writer& writer, const output_stream& out, std::size_t write_block);

// After the last chunk: the rows still kept for the next write go out,
// unless a write failed, and their buffer is freed.
void end_writes(ordered_writer& writer, int fd);
