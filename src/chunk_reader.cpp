#include "chunk_reader.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "source.hpp"
#include "source_members.hpp"

std::size_t chunk_buffer_capacity(bool bgzf, std::size_t capacity)
{
    return bgzf ? bgzf_chunk_data + member_max_data : capacity;
}

static void stop_reading(chunk_reader& reader, filter_status status, int error)
{
    reader.input_done = true;
    reader.read_status = status;
    reader.read_errno = error;
}

// Reads through refill into the emptied buffer: once from a file, until the
// buffer is seven eighths full from a decoding source (which hands out a
// member's worth or less at a time): fewer, fuller chunks leave the
// decoder thread less of its time to spend waking the threads that take
// them.
static refill_status read_bytes(input_stream& in)
{
    in.begin = in.scanned = in.end = 0;
    refill_status status;
    do {
        status = refill(in);
    } while (status == refill_status::ok && in.src != nullptr && in.end < in.capacity / 8 * 7);
    // Bytes decoded before a failure are this chunk's; the next read meets
    // the failure again (a source stays failed) and reports it.
    return in.end > 0 ? refill_status::ok : status;
}

// With the read turn: whole BGZF members into the thread's packed buffer,
// as many as fit the chunk. When what follows is not a BGZF member, the
// source decodes it from there on and the chunk takes decoded bytes, as
// every later one will.
static refill_status take_members(chunk_reader& reader, reader_thread& reading, chunk_bytes& bytes)
{
    source& src = *reading.in->src;
    std::size_t data = 0;
    for (;;) {
        const unsigned char* member = nullptr;
        std::size_t size = 0;
        std::size_t data_size = 0;
        member_take taken = source_take_bgzf_member(src, bgzf_chunk_packed - bytes.packed_size,
                                                    reader.chunk_capacity - data, member, size, data_size);
        if (taken == member_take::taken) {
            std::memcpy(reading.packed + bytes.packed_size, member, size);
            bytes.packed_size += size;
            data += data_size;
            continue;
        }
        if (taken == member_take::failed) {
            errno = src.error;
            return refill_status::read_error;
        }
        if (taken == member_take::other) {
            reader.bgzf = false;
            if (bytes.packed_size == 0)
                return read_bytes(*reading.in);
        }
        return refill_status::ok;
    }
}

// With the read turn: the chunk's bytes. False when there is no chunk.
static bool take_chunk(chunk_reader& reader, reader_thread& reading, chunk_bytes& bytes)
{
    input_stream& in = *reading.in;
    bytes = chunk_bytes{};
    refill_status status;
    if (reader.first_buffered) {
        // What the caller read to check the input before touching the
        // output, in the first thread's buffer, which waits for its own
        // first chunk until this one is read.
        reader.first_buffered = false;
        input_stream& first = *reader.all[0]->in;
        std::size_t n = first.end - first.begin;
        status = n > 0 ? refill_status::ok : refill_status::end_of_input;
        if (&first == &in) {
            std::memmove(in.buffer, in.buffer + in.begin, n);
        } else {
            std::memcpy(in.buffer, first.buffer + first.begin, n);
            first.begin = first.scanned = first.end = 0;
        }
        in.begin = in.scanned = 0;
        in.end = n;
        std::memset(in.buffer + n, 0, input_padding);
    } else if (reader.bgzf) {
        in.begin = in.scanned = in.end = 0;
        status = take_members(reader, reading, bytes);
        if (status == refill_status::ok && bytes.packed_size == 0 && in.end == 0)
            status = refill_status::end_of_input;
    } else {
        status = read_bytes(in);
    }
    switch (status) {
    case refill_status::ok:
        break;
    case refill_status::end_of_input:
        reader.input_done = true;
        bytes.last = true;
        break;
    case refill_status::read_error:
        stop_reading(reader, filter_status::read_error, errno);
        return false;
    case refill_status::no_memory:
        stop_reading(reader, filter_status::no_memory, ENOMEM);
        return false;
    case refill_status::data_error:
        stop_reading(reader, filter_status::data_error, 0);
        return false;
    }
    bytes.size = in.end;
    return true;
}

bool claim_chunk(chunk_reader& reader, ordered_writer& writes, reader_thread& reading, std::uint32_t& chunk,
                 output_slot* rows, chunk_bytes& bytes)
{
    lock(reader.read_lock);
    bool taken = !reader.input_done && !writes.halted.load(std::memory_order_relaxed);
    if (taken) {
        chunk = reader.next_chunk;
        writes.owner[chunk % ring_size].store(rows, std::memory_order_seq_cst);
        taken = take_chunk(reader, reading, bytes);
    }
    if (taken)
        ++reader.next_chunk;
    return taken;
}

// Out of every turn: decodes the members taken, each checked before its
// bytes count. A bad member ends the chunk's data before it.
void decode_members(reader_thread& reading, chunk_bytes& bytes)
{
    input_stream& in = *reading.in;
    std::size_t size = 0;
    if (const char* reason = decode_members(reading.decoder, reading.packed, bytes.packed_size, in.buffer, size)) {
        bytes.reason = reason;
        bytes.last = false;
    }
    in.end = bytes.size = size;
    std::memset(in.buffer + size, 0, input_padding);
}

// The decoder thread: fills chunk after chunk into the buffer of the
// thread whose chunk it is, once that thread is done with its last one.
void run_decoder(chunk_reader& reader, const ordered_writer& writes)
{
    for (std::uint32_t chunk = 0;; ++chunk) {
        reader_thread& reading = *reader.all[chunk % reader.threads];
        if (chunk >= reader.threads)
            wait_until(reading.free_from, chunk, reader.decoder_slot);
        bool taken = !writes.halted.load(std::memory_order_relaxed) && take_chunk(reader, reading, reading.filled);
        if (taken && !reading.filled.last) {
            reader.reads.next.store(chunk + 1, std::memory_order_seq_cst);
            wake(*reading.slot);
            continue;
        }
        // No chunk after this one: every thread waiting for one learns it.
        reader.chunks_read.store(taken ? chunk + 1 : chunk, std::memory_order_relaxed);
        reader.reads.next.store(UINT32_MAX, std::memory_order_seq_cst);
        for (unsigned k = 0; k < reader.threads; ++k)
            wake(*reader.all[k]->slot);
        return;
    }
}

// The extra state a thread needs for its chunks beyond its buffers:
// false when it cannot be allocated.
bool equip(reader_thread& reading, const chunk_reader& reader)
{
    if (!reader.bgzf)
        return true;
    reading.packed = static_cast<unsigned char*>(std::malloc(bgzf_chunk_packed));
    reading.decoder = member_decoder_new();
    return reading.packed != nullptr && reading.decoder != nullptr;
}

void unequip(reader_thread& reading)
{
    std::free(reading.packed);
    member_decoder_free(reading.decoder);
    reading.packed = nullptr;
    reading.decoder = nullptr;
}
