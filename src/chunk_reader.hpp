// The input in chunks for the row loop's threads: a free thread takes the
// read lock, numbers the next chunk and reads it (as it is, or decoded by
// the source), or takes the next whole BGZF members, which it then decodes
// by itself, side by side with the others. With a source that decodes one
// stream (a gzip member, a zstd frame) one thread of its own decodes for
// the others instead, filling their buffers in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "filter.hpp"
#include "input.hpp"
#include "ordered_writer.hpp"
#include "engine_sizes.hpp"
#include "sync.hpp"

struct member_decoder;

// BGZF members decode into at most this much table per chunk, and are
// gathered from at most this much compressed input.
inline constexpr std::size_t bgzf_chunk_data = parallel_bgzf_chunk;
inline constexpr std::size_t bgzf_chunk_packed = 2 * bgzf_chunk_data;

// One chunk's bytes in the thread's input buffer, [0, size) after decoding.
struct chunk_bytes {
    std::size_t size = 0;
    bool last = false;                // the input ended with this chunk
    const char* reason = nullptr;     // the data went bad after `size` bytes
    std::size_t packed_size = 0;      // bgzf: the members taken, in `packed`
};

// A thread's side of the reads: its input buffer, and what it needs to
// decode the members it takes or to be filled by the decoder thread.
struct reader_thread {
    input_stream* in = nullptr;
    wait_slot* slot = nullptr;  // where the thread sleeps
    // With a decoder thread: the chunk it filled into this thread's input
    // buffer, and the first chunk whose bytes it may put there, which moves
    // on once a chunk's lines are rewritten.
    chunk_bytes filled;
    std::atomic<std::uint32_t> free_from{0};
    // bgzf: the members taken at the read turn, and this thread's decoder.
    unsigned char* packed = nullptr;
    member_decoder* decoder = nullptr;
};

struct chunk_reader {
    unsigned threads = 1;  // the threads that take chunks in turn
    reader_thread* all[parallel_max_threads] = {};
    // A source that decodes one stream (a gzip member, a zstd frame) is read
    // by one thread of its own, which fills the others' buffers in chunk
    // order: decoded on changing threads, its state and window would move
    // from core to core with every chunk. `reads` then counts the chunks
    // it has filled, and chunks_read how many there are once it stops.
    bool decoder = false;
    std::atomic<std::uint32_t> chunks_read{UINT32_MAX};
    wait_slot decoder_slot;
    std::size_t chunk_capacity = 0;  // bytes of table a chunk holds
    bool bgzf = false;               // whole BGZF members are taken and decoded on the threads

    // Without a decoder thread, a free thread takes the next chunk: it
    // numbers the chunk and reads it holding the read lock. With a decoder
    // thread, `reads` counts the chunks it has filled.
    step_lock read_lock;
    turn reads;
    // Written by the thread that holds the read lock (or the decoder).
    std::uint32_t next_chunk = 0;
    alignas(cache_line) bool input_done = false;
    bool first_buffered = false;  // chunk 0 is what the first thread's buffer holds already
    filter_status read_status = filter_status::ok;
    int read_errno = 0;
};

// The input buffer a thread's chunks need: a member is decoded into room
// for the most any member holds.
std::size_t chunk_buffer_capacity(bool bgzf, std::size_t capacity);

// Takes the read lock and, unless the input ended or the rows stopped,
// numbers the next chunk as `chunk`, puts `rows` in the ring at its place
// and reads the chunk into t's buffer; false when there is none. Returns
// holding the read lock, which the caller lets go once it is done with
// what must go in read order.
bool claim_chunk(chunk_reader& reader, ordered_writer& writes, reader_thread& reading, std::uint32_t& chunk,
                 output_slot* rows, chunk_bytes& bytes);

// Out of every turn: decodes the members taken, each checked before its
// bytes count. A bad member ends the chunk's data before it.
void decode_members(reader_thread& reading, chunk_bytes& bytes);

// The decoder thread: fills chunk after chunk into the buffer of the
// thread whose chunk it is, once that thread is done with its last one.
void run_decoder(chunk_reader& reader, const ordered_writer& writes);

// The extra state a thread needs for its chunks beyond its buffers:
// false when it cannot be allocated.
bool equip(reader_thread& reading, const chunk_reader& reader);
void unequip(reader_thread& reading);
