// The row loop on several threads. The input is cut into chunks of bytes
// that end anywhere, even inside a line, and numbered in input order. Each
// chunk goes through three steps:
//
// - read: a free thread takes the read lock, numbers the next chunk and
//   reads it (as it is, or decoded by the source), or takes the next whole
//   BGZF members, which it then decodes by itself, side by side with the
//   others. With a source that decodes one stream (a gzip member, a zstd
//   frame) one thread of its own decodes for the others instead, filling
//   their buffers in turn;
// - seam: the line that runs on from the chunks before (the seam) is
//   finished with this chunk's bytes up to its first line feed and
//   rewritten as the chunk's first row, and the bytes after the chunk's
//   last line feed become the seam for the next chunk. Only lines cut by a
//   chunk edge are copied. For plain input this is done with the read
//   lock; decoded chunks take a seam turn, in chunk order, which waits only
//   for the chunk before to have been decoded, not rewritten;
// - write: the chunk's rows, rewritten (and BGZF-compressed) side by side
//   with the others into one of the thread's output buffers, go out once
//   every earlier chunk has. Plain rows that are next while their
//   thread runs on wait for it: it looks for its turn after reading its
//   next chunk from a file, between 8 KiB parts of that chunk, and at its
//   end, so that their buffer stays in its own cache. Otherwise (their
//   thread waits, or the rows are compressed) whichever thread finds them
//   next and ready writes them, so that no chunk waits for a sleeper to
//   wake. A thread preempted in the middle of a part holds its rows, and
//   those after them, until it runs again.
//
// Reads, seams and writes each go in input order, so the output is byte
// for byte that of the single-threaded loop. A thread that waits sleeps on
// a futex word of its own and is woken only when what it waits for moved;
// it spins first only while the step it waits for is a few microseconds
// old.

#include "parallel.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <malloc.h>
#include <pthread.h>

#include "chunk_reader.hpp"
#include "ordered_writer.hpp"
#include "progress.hpp"
#include "seam.hpp"
#include "source.hpp"
#include "sync.hpp"

struct scheduler {
    // Who reads the chunks, and how.
    chunk_reader reader;

    // Plain input: each chunk's seam is taken with the read lock, in the
    // order chunks are read. BGZF and a decoder thread: at the seam turn,
    // once the chunk is decoded.
    bool seam_at_read = false;
    // Chunks are read from a file, which never makes a read wait for a
    // writer (see run_rows).
    bool file_reads = false;
    turn seams;
    // Written by the thread whose seam turn it is: the line that runs on
    // into the next chunk, and whether the rows stop at some chunk (bad
    // data found, or no memory for a long line), after which no later chunk
    // has rows.
    alignas(cache_line) input_stream seam;
    bool stopped = false;
    filter_status stop_status = filter_status::ok;
    const char* data_reason = nullptr;

    // The chunks' rows, in chunk order.
    ordered_writer writes;
};

struct alignas(cache_line) row_thread {
    scheduler* sched = nullptr;
    // Its input buffer and what decodes into it.
    reader_thread reading;
    // Its chunk, the output buffer the chunk is rewritten into and where
    // it sleeps.
    writer_thread writing;
    unsigned index = 0;        // among the threads
    // The thread's output buffers (fewer than asked for when the others
    // could not be had), the one its chunk is rewritten into, and the one
    // it takes next; `writing.out` is now->out.
    output_slot held[rows_buffers];
    unsigned buffers = 1;
    output_slot* now = nullptr;
    unsigned next_held = 0;
};

// Waits for the thread's chunk to have its turn at `step`.
static void take_turn(row_thread& worker, turn& step)
{
    enter_turn(step, worker.writing.chunk, worker.writing.slot);
    wake_owner(worker.sched->writes, worker.writing.chunk + 1);
}

// Gives the turn to the next chunk and wakes its thread if it sleeps.
static void pass_turn(row_thread& worker, turn& step)
{
    leave_turn(step, worker.writing.chunk);
    wake_owner(worker.sched->writes, worker.writing.chunk + 1);
}

// The buffers of every thread but the first, which uses the caller's.
struct alignas(cache_line) thread_buffers {
    input_stream in;
    output_stream out;
    output_stream spare[rows_buffers - 1];  // every thread's further output buffers, the first's too
};

// With the seam turn: the chunk's first row and the seam for the next (see
// join_seam); false when the rows stop here for want of memory.
static bool take_seam(scheduler& sched, row_thread& worker, const chunk_bytes& bytes, std::size_t& first,
                      std::size_t& last)
{
    if (join_seam(sched.seam, worker.reading.in->buffer, bytes.size, bytes.last, sched.reader.chunk_capacity,
                  *worker.writing.out, first, last))
        return true;
    sched.stopped = true;
    sched.stop_status = filter_status::no_memory;
    return false;
}

// With the seam turn, or the read lock for plain input: the chunk's first
// row and the seam for the next; false when the chunk has no rows.
static bool seam_step(scheduler& sched, row_thread& worker, const chunk_bytes& bytes, std::size_t& first,
                      std::size_t& last)
{
    worker.writing.out->used = 0;
    gate_writes(worker.writing);
    bool rows = !sched.stopped && take_seam(sched, worker, bytes, first, last);
    if (rows && bytes.reason != nullptr) {
        // The rows of the checked data before the fault are this
        // chunk's last; its unfinished line is not a row.
        sched.stopped = true;
        sched.stop_status = filter_status::data_error;
        sched.data_reason = bytes.reason;
    }
    if (sched.stopped)
        sched.writes.halted.store(true, std::memory_order_relaxed);
    return rows;
}

// The next chunk for a free thread, numbered and read with the read lock,
// and for plain input its seam, in read order; false when there is none
// (the input ended, or the rows stopped).
static bool claim_with_seam(scheduler& sched, row_thread& worker, chunk_bytes& bytes, std::size_t& first,
                            std::size_t& last)
{
    bool taken = claim_chunk(sched.reader, sched.writes, worker.reading, worker.writing.chunk, worker.now, bytes);
    if (taken && sched.seam_at_read)
        worker.now->rows = seam_step(sched, worker, bytes, first, last);
    unlock(sched.reader.read_lock);
    return taken;
}

// A chunk's whole lines [first, last) are rewritten in parts of about
// rewrite_part bytes. Between parts the thread writes its earlier rows
// when their turn has come, so that they wait for it one part at most.
inline constexpr std::size_t rewrite_part = 8 * 1024;

static void rewrite_chunk_lines(row_thread& worker, std::size_t first, std::size_t last)
{
    scheduler& sched = *worker.sched;
    char* base = worker.reading.in->buffer;
    // Counted once a chunk: the count's cache line moves between the
    // threads' cores at every addition.
    std::size_t rows = 0;
    while (last - first > rewrite_part && !worker.writing.holds_turn) {
        // The byte before `last` is a line feed.
        const char* lf =
            static_cast<const char*>(std::memchr(base + first + rewrite_part, '\n', last - first - rewrite_part));
        std::size_t to = static_cast<std::size_t>(lf - base) + 1;
        rows += rewrite_range(base, first, to, false, *worker.writing.out);
        first = to;
        if (own_rows_next(sched.writes, worker.writing))
            write_ready_chunks(sched.writes, false, worker.writing);
    }
    rows += rewrite_range(base, first, last, false, *worker.writing.out);
    progress_rows(rows);
}

static void run_rows(row_thread& worker)
{
    scheduler& sched = *worker.sched;
    // Plain rows from a file: the thread runs on from chunk to chunk, and
    // writes its ready rows itself while it does.
    const bool runs_on = sched.file_reads && worker.writing.out->codec.format == output_format::plain;
    for (std::uint32_t round = 0;; ++round) {
        chunk_bytes bytes;
        std::size_t first = 0;
        std::size_t last = 0;
        // The next output buffer, once the rows it held went out.
        worker.now = &worker.held[worker.next_held];
        worker.next_held = (worker.next_held + 1) % worker.buffers;
        if (worker.writing.will_write.load(std::memory_order_relaxed) &&
            worker.now->written.load(std::memory_order_seq_cst) < worker.now->ready.load(std::memory_order_relaxed))
            stop_running_on(sched.writes, worker.writing);
        wait_until(worker.now->written, worker.now->ready.load(std::memory_order_relaxed), worker.writing.slot);
        worker.writing.out = worker.now->out;
        if (sched.reader.decoder) {
            // The decoder fills the threads' input buffers in turn.
            worker.writing.chunk = round == 0 ? worker.index : worker.writing.chunk + sched.reader.threads;
            sched.writes.owner[worker.writing.chunk % ring_size].store(worker.now, std::memory_order_seq_cst);
            wait_until(sched.reader.reads.next, worker.writing.chunk + 1, worker.writing.slot);
            if (worker.writing.chunk >= sched.reader.chunks_read.load(std::memory_order_relaxed))
                break;
            bytes = worker.reading.filled;
        } else {
            // A read from a file takes microseconds: the thread's ready rows
            // wait for it meanwhile, and it looks for their turn right after.
            if (runs_on)
                worker.writing.will_write.store(true, std::memory_order_seq_cst);
            if (!claim_with_seam(sched, worker, bytes, first, last)) {
                stop_running_on(sched.writes, worker.writing);
                break;
            }
            if (runs_on && own_rows_next(sched.writes, worker.writing))
                write_ready_chunks(sched.writes, false, worker.writing);
        }
        if (bytes.packed_size > 0)
            decode_members(worker.reading, bytes);
        if (!sched.seam_at_read) {
            take_turn(worker, sched.seams);
            worker.now->rows = seam_step(sched, worker, bytes, first, last);
            pass_turn(worker, sched.seams);
        }

        if (worker.now->rows) {
            worker.writing.will_write.store(worker.writing.out->codec.format == output_format::plain,
                                            std::memory_order_relaxed);
            rewrite_chunk_lines(worker, first, last);
            // The input's unterminated end is the last row, from the seam
            // when no line feed came after it.
            if (bytes.last && bytes.reason == nullptr)
                progress_rows(
                    rewrite_input_end(sched.seam, worker.reading.in->buffer, bytes.size, last, *worker.writing.out));
        } else {
            worker.writing.out->used = 0;
        }
        if (sched.reader.decoder) {
            worker.reading.free_from.store(worker.writing.chunk + sched.reader.threads, std::memory_order_seq_cst);
            wake(sched.reader.decoder_slot);
        }
        output_pack(*worker.writing.out);
        worker.writing.out->before_write = nullptr;
        worker.now->ready.store(worker.writing.chunk + 1, std::memory_order_seq_cst);
        if (!runs_on)
            worker.writing.will_write.store(false, std::memory_order_seq_cst);
        write_ready_chunks(sched.writes, worker.writing.holds_turn, worker.writing);
        worker.writing.holds_turn = false;
    }
    // The buffers are released once every thread is done: their last rows
    // must have gone out by then.
    for (unsigned k = 0; k < worker.buffers; ++k)
        wait_until(worker.held[k].written, worker.held[k].ready.load(std::memory_order_relaxed), worker.writing.slot);
}

static void* run_rows_thread(void* worker)
{
    run_rows(*static_cast<row_thread*>(worker));
    return nullptr;
}

static void set_up(row_thread& worker, scheduler& sched, input_stream& in, output_stream& out, unsigned k)
{
    worker.sched = &sched;
    worker.writing.writer = &sched.writes;
    worker.reading.in = &in;
    worker.reading.slot = &worker.writing.slot;
    sched.reader.all[k] = &worker.reading;
    worker.writing.out = &out;
    worker.held[0].out = &out;
    worker.writing.chunk = k;
    worker.index = k;
    for (output_slot& slot : worker.held)
        slot.thread = &worker.writing;
    worker.reading.free_from.store(k, std::memory_order_relaxed);
}

filter_status filter_rows_parallel(input_stream& in, output_stream& out, const engine_plan& plan)
{
    unsigned threads = plan.threads;
    if (threads < 1)
        threads = 1;
    if (threads > parallel_max_threads)
        threads = parallel_max_threads;
    // glibc gives each thread that allocates an arena of its own, and each
    // arena reserves 64 MiB or more of address space, which ulimit -v counts.
    // The threads allocate only when a long line makes the seam grow, so
    // one arena serves them all.
    ::mallopt(M_ARENA_MAX, 1);
    // The seam grows for a long line and shrinks back after it. Freeing a
    // large block makes glibc raise its mmap threshold, so the next long
    // line would grow on the heap, copied at every doubling, old and new at
    // once; a fixed threshold keeps large buffers mapped, grown in place.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    scheduler sched;
    sched.reader.bgzf = plan.mode == chunk_mode::members;
    sched.reader.chunk_capacity = sched.reader.bgzf ? bgzf_chunk_data : in.capacity;
    // A member is decoded into room for the most any member holds.
    std::size_t buffer_capacity = chunk_buffer_capacity(sched.reader.bgzf, in.capacity);
    sched.reader.first_buffered = in.end > in.begin && !sched.reader.bgzf;
    if (in.capacity < buffer_capacity) {
        input_stream grown;
        if (!input_open(grown, in.fd, buffer_capacity)) {
            errno = ENOMEM;
            return filter_status::no_memory;
        }
        grown.src = in.src;
        grown.reader = in.reader;
        grown.at_end = in.at_end;
        // What the caller has read already goes with it.
        if (!input_append(grown, in.buffer + in.begin, in.end - in.begin)) {
            input_release(grown);
            errno = ENOMEM;
            return filter_status::no_memory;
        }
        input_release(in);
        in = grown;
    }
    in.read_limit = sched.reader.chunk_capacity;
    if (!input_open(sched.seam, -1, sched.reader.chunk_capacity)) {
        errno = ENOMEM;
        return filter_status::no_memory;
    }
    // What the stream wrote before (header lines copied ahead of the rows)
    // is in the descriptor's offset, which start_writes reads; the writer
    // counts out.written as rows a chunk sent on their own.
    out.written = 0;
    start_writes(sched.writes, out, plan.write_block);

    thread_buffers own[parallel_max_threads];
    row_thread rows[parallel_max_threads];
    set_up(rows[0], sched, in, out, 0);
    unsigned ready = equip(rows[0].reading, sched.reader) ? 1 : 0;
    if (ready == 0) {
        unequip(rows[0].reading);
        input_release(sched.seam);
        end_writes(sched.writes, out.fd);
        errno = ENOMEM;
        return filter_status::no_memory;
    }
    const unsigned buffers = buffers_wanted(sched.writes, in);
    add_spares(rows[0].held, rows[0].buffers, own[0].spare, out, buffers);
    // Besides the buffers: the codecs' state (two BGZF encoders and a
    // decoder take 424 KiB) and the rest.
    std::size_t each_thread = thread_stack_size + buffer_capacity +
                              buffers * (out.capacity + out.codec.packed_capacity) + bgzf_chunk_packed + 512 * 1024;
    threads = threads_within_address_space(threads, each_thread, plan.address_space);
    for (; ready < threads; ++ready) {
        input_stream& thread_in = own[ready].in;
        set_up(rows[ready], sched, thread_in, own[ready].out, ready);
        if (!input_open(thread_in, in.fd, buffer_capacity) || !open_like(own[ready].out, out) ||
            !equip(rows[ready].reading, sched.reader)) {
            unequip(rows[ready].reading);
            break;
        }
        add_spares(rows[ready].held, rows[ready].buffers, own[ready].spare, out, buffers);
        thread_in.src = in.src;
        thread_in.read_limit = in.read_limit;
        thread_in.reader = in.reader;
    }

    // Threads that cannot be started take no chunks: the others learn how
    // many run only after chunk 0 is read, which this thread does once all
    // are started.
    // With a decoding source, this thread decodes and the started ones
    // take the rows, one fewer than asked for.
    bool decoder = plan.mode == chunk_mode::decoded && ready > 1;
    if (decoder)
        --ready;
    // Set before any thread starts: each looks at it first thing. How many
    // take chunks in turn each learns only after its first turn.
    sched.reader.decoder = decoder;
    sched.seam_at_read = !sched.reader.bgzf && !decoder;
    sched.file_reads = in.never_waits && sched.seam_at_read;
    pthread_t started[parallel_max_threads];
    unsigned first = decoder ? 0 : 1;
    unsigned running = first;
    for (; running < ready; ++running)
        if (start_thread(started[running], run_rows_thread, &rows[running]) != 0)
            break;
    if (decoder && running == 0)
        sched.reader.decoder = false;  // no thread to take the rows: this one takes them
    sched.reader.threads = decoder && running == 0 ? 1 : running;
    if (sched.reader.decoder)
        run_decoder(sched.reader, sched.writes);
    else
        run_rows(rows[0]);
    for (unsigned k = first; k < running; ++k)
        ::pthread_join(started[k], nullptr);
    end_writes(sched.writes, out.fd);

    for (unsigned k = 0; k < threads; ++k)
        unequip(rows[k].reading);
    for (unsigned k = 1; k < threads; ++k) {
        input_release(own[k].in);
        output_release(own[k].out);
    }
    for (unsigned k = 0; k < threads; ++k)
        for (output_stream& spare : own[k].spare)
            output_release(spare);
    input_release(sched.seam);
    in.read_limit = 0;
    in.begin = in.scanned = in.end = 0;
    if (sched.writes.write_error != 0) {
        out.error = sched.writes.write_error;
        return filter_status::write_error;
    }
    if (sched.stop_status == filter_status::data_error && in.src != nullptr) {
        in.src->error = 0;
        in.src->reason = sched.data_reason;
    }
    if (sched.stop_status != filter_status::ok) {
        errno = ENOMEM;
        return sched.stop_status;
    }
    if (sched.reader.read_status != filter_status::ok)
        errno = sched.reader.read_errno;
    return sched.reader.read_status;
}
