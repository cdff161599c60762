#include "ordered_writer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "aligned.hpp"
#include "io.hpp"

// For rows that outgrow the thread's output buffer in the middle of its
// chunk: waits until every earlier chunk has gone out and takes the write
// lock, which the thread then keeps until its chunk is done. False when an
// earlier chunk failed to go out, after which nothing more goes out.
static bool take_write_turn(writer_thread& writing)
{
    ordered_writer& writer = *writing.writer;
    auto free_now = [&] {
        return writer.writes_next.load(std::memory_order_seq_cst) == writing.chunk &&
               writer.write_lock.load(std::memory_order_seq_cst) == 0;
    };
    // Its rows that are ready wait for it no longer: it writes them when
    // they are next, and so may any thread while it waits here. While it
    // waits, every ready chunk is written by whichever thread finds it,
    // whoever made it: this thread may hold the read lock, for which the
    // thread that made it may wait.
    writing.will_write.store(false, std::memory_order_seq_cst);
    writer.write_waiters.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        std::uint32_t unlocked = 0;
        if (free_now() && writer.write_lock.compare_exchange_strong(unlocked, 1, std::memory_order_seq_cst))
            break;
        write_ready_chunks(writer, false, writing);
        if (free_now())
            continue;
        sleep_unless(writing.slot, free_now);
    }
    writer.write_waiters.fetch_sub(1, std::memory_order_seq_cst);
    writing.holds_turn = true;
    return writer.write_error == 0;
}


// The output's before_write: takes the write turn and sends the rows that
// wait for this write first.
int wait_for_write_turn(void* context)
{
    writer_thread& writing = *static_cast<writer_thread*>(context);
    ordered_writer& writer = *writing.writer;
    if (!take_write_turn(writing))
        return ECANCELED;
    std::size_t waiting = writer.pending_size;
    writer.pending_size = 0;
    writer.out_offset += waiting;
    return write_bytes(writing.out->fd, writer.pending, waiting);
}

// With the write lock: the chunk's rows after those waiting, up to the last
// whole block; the rest waits for the next chunk. A compressed output
// takes them as its codec does.
static void write_chunk(ordered_writer& writer, output_stream& out)
{
    if (out.codec.format != output_format::plain) {
        output_push(out);
        return;
    }
    std::string_view rows(out.buffer, out.used);
    out.used = 0;
    // Rows that outgrew the buffer went out on their own.
    writer.out_offset += out.written;
    out.written = 0;
    std::size_t total = writer.pending_size + rows.size();
    std::size_t now = writer.write_block != 0 ? aligned_part(writer.out_offset, total, writer.write_block) : total;
    writer.out_offset += now;
    if (now > 0) {
        out.error = write_aligned(out.fd, writer.pending, writer.pending_size, rows.data(), now);
        writer.pending_size = 0;
        rows.remove_prefix(now - (total - rows.size()));
    }
    if (out.error == 0 && !rows.empty()) {
        std::memcpy(writer.pending + writer.pending_size, rows.data(), rows.size());
        writer.pending_size += rows.size();
    }
}

// With the write lock: the rows of a chunk, unless an earlier write failed.
static void write_rows_of(ordered_writer& writer, output_slot& slot)
{
    output_stream& out = *slot.out;
    if (writer.write_error != 0 && out.error == 0)
        out.error = ECANCELED;
    if (out.error == 0 && slot.rows)
        write_chunk(writer, out);
    if (out.error != 0 && writer.write_error == 0) {
        writer.write_error = out.error;
        writer.halted.store(true, std::memory_order_relaxed);
    }
}

// Writes every chunk that is next and ready, in order, then lets the write
// lock go (`held`: the caller holds it already). A thread that made its
// chunk ready while the lock was held leaves the chunk to the holder, so
// the holder looks once more after letting go: one of the two sees the
// other (the ready mark and the lock are each stored and then the other
// loaded, in one total order).
void write_ready_chunks(ordered_writer& writer, bool held, const writer_thread& self)
{
    // Whether `self` writes the ready chunk u: its own, or one whose thread
    // will not write it soon (it waits) and so would keep it waiting, or
    // any one while a thread waits for its write turn (see
    // take_write_turn). A chunk whose thread runs on is left to that thread,
    // which writes it after its next read, at its next part or at the end
    // of its chunk: the write reads its rows where they were made, and the
    // thread finds its buffer still in its own cache. Read by the kernel
    // from another core, the buffer comes back to its thread only by cache
    // misses, which slow its next rows.
    auto writes = [&](const output_slot& slot) {
        return slot.thread == &self || writer.write_waiters.load(std::memory_order_seq_cst) != 0 ||
               !slot.thread->will_write.load(std::memory_order_seq_cst);
    };
    for (;;) {
        std::uint32_t unlocked = 0;
        if (!held && !writer.write_lock.compare_exchange_strong(unlocked, 1, std::memory_order_seq_cst))
            return;
        held = false;
        std::uint32_t w = writer.writes_next.load(std::memory_order_relaxed);
        output_slot* slot;
        while ((slot = writer.owner[w % ring_size].load(std::memory_order_seq_cst)) != nullptr &&
               slot->ready.load(std::memory_order_seq_cst) == w + 1 && writes(*slot)) {
            write_rows_of(writer, *slot);
            writer.writes_next.store(w + 1, std::memory_order_seq_cst);
            slot->written.store(w + 1, std::memory_order_seq_cst);
            wake(slot->thread->slot);
            ++w;
        }
        writer.write_lock.store(0, std::memory_order_seq_cst);
        slot = writer.owner[w % ring_size].load(std::memory_order_seq_cst);
        if (slot == nullptr)
            return;
        if (slot->ready.load(std::memory_order_seq_cst) == w + 1) {
            // Its thread stops running on, or a waiter for the write turn
            // counts itself, and then takes the lock, so either it gets the
            // lock or this sees the change. A thread that runs on may also
            // have looked for its turn just before it came: it finds it at
            // its next part or its chunk's end, which always look.
            if (writes(*slot))
                continue;
            return;
        }
        // Its thread may wait to write rows that outgrew its buffer.
        wake(slot->thread->slot);
        return;
    }
}

// A thread's output stream compresses as the first one's does.
bool open_like(output_stream& out, const output_stream& like)
{
    if (!output_open(out, like.fd, like.capacity))
        return false;
    out.codec.whole_rows = like.codec.whole_rows;
    switch (like.codec.format) {
    case output_format::plain:
        return true;
    case output_format::bgzf:
        return output_use_bgzf(out);
    case output_format::zstd:
        output_use_zstd(out, like.codec.zstd);
        return true;
    }
    return false;
}

// The output buffers a thread takes: two, and more for a file written in
// aligned blocks: four for a plain table's chunks, three for decoded ones,
// whose buffers are four times as large and whose decoding, not the
// writes, is the slowest step.
unsigned buffers_wanted(const ordered_writer& writer, const input_stream& in)
{
    if (writer.write_block == 0)
        return 2;
    return in.src == nullptr ? rows_buffers : 3;
}

// The thread's further output buffers, up to `buffers` in all. Without a
// second it waits for each chunk's rows to go out before it takes the next.
void add_spares(output_slot* held, unsigned& held_count, output_stream* spare, const output_stream& like,
                unsigned buffers)
{
    for (unsigned k = 1; k < buffers; ++k) {
        if (!open_like(spare[k - 1], like))
            return;
        held[k].out = &spare[k - 1];
        held_count = k + 1;
    }
}

void start_writes(ordered_writer& writer, const output_stream& out, std::size_t write_block)
{
    // Only a regular file that is not appended to takes block-aligned
    // writes. Into a descriptor opened for appending every write is of whole
    // rows, so that concurrent appenders never split each other's rows.
    struct stat out_st;
    int out_flags = ::fcntl(out.fd, F_GETFL);
    if (write_block > 0 && out.codec.format == output_format::plain && out_flags != -1 &&
        (out_flags & O_APPEND) == 0 && ::fstat(out.fd, &out_st) == 0 && S_ISREG(out_st.st_mode)) {
        writer.pending = static_cast<char*>(std::malloc(write_block));
        writer.write_block = writer.pending != nullptr ? write_block : 0;
        off_t at = ::lseek(out.fd, 0, SEEK_CUR);
        writer.out_offset = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
}

void end_writes(ordered_writer& writer, int fd)
{
    if (writer.write_error == 0 && writer.pending_size > 0)
        writer.write_error = write_bytes(fd, writer.pending, writer.pending_size);
    std::free(writer.pending);
}
