// The ordered writer: whatever thread makes a chunk and whatever thread
// writes it, the output must be every chunk whole and in chunk order, with
// no output buffer taken again before its rows went out, and rows that
// outgrow their buffer in the middle of a chunk must wait for the chunks
// before them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "ordered_writer.hpp"
#include "output.hpp"
#include "sync.hpp"

namespace {

// The bytes of chunk k: `size` bytes that tell k from its neighbours, or a
// longer piece when the chunk is to outgrow its output buffer.
std::string chunk_text(std::uint32_t k, std::size_t size, bool outgrows, std::size_t buffer_capacity)
{
    std::string text(outgrows ? 2 * buffer_capacity + 3 : size, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + (k * 7 + i) % 26);
    return text;
}

struct writer_case {
    const char* what;
    unsigned threads;
    unsigned buffers;           // each thread's output buffers
    std::size_t chunk_size;     // bytes of every chunk that fits its buffer
    std::size_t write_block;    // 0: every chunk's rows in a write of their own
    unsigned outgrow_every;     // every so many chunks outgrow the buffer (0: none)
    bool runs_on;               // the threads write their own ready rows when they come to them
};

struct shared_run {
    ordered_writer writer;
    step_lock claim;
    std::uint32_t next_chunk = 0;
    std::uint32_t chunks = 0;
    const writer_case* how = nullptr;
    std::size_t buffer_capacity = 0;
};

// A thread's buffers, which live until every thread is done: the ring
// may name them after their thread has stopped.
struct thread_buffers {
    writer_thread me;
    std::vector<output_stream> outs;
    std::unique_ptr<output_slot[]> held;
};

// One thread as the row loop drives the writer: it takes an output buffer
// once the rows it held went out, numbers a chunk and puts it in the ring,
// fills the buffer, marks it ready and writes whatever is next and ready.
void run_chunks(shared_run& run, thread_buffers& mine)
{
    ordered_writer& w = run.writer;
    writer_thread& me = mine.me;
    output_slot* held = mine.held.get();
    for (unsigned round = 0;; ++round) {
        output_slot* now = &held[round % run.how->buffers];
        if (me.will_write.load(std::memory_order_relaxed) &&
            now->written.load(std::memory_order_seq_cst) < now->ready.load(std::memory_order_relaxed))
            stop_running_on(w, me);
        wait_until(now->written, now->ready.load(std::memory_order_relaxed), me.slot);
        me.out = now->out;
        lock(run.claim);
        bool taken = run.next_chunk < run.chunks;
        if (taken) {
            me.chunk = run.next_chunk++;
            w.owner[me.chunk % ring_size].store(now, std::memory_order_seq_cst);
        }
        unlock(run.claim);
        if (!taken) {
            stop_running_on(w, me);
            break;
        }
        me.out->used = 0;
        gate_writes(me);
        now->rows = true;
        me.will_write.store(run.how->runs_on, std::memory_order_relaxed);
        bool outgrows = run.how->outgrow_every != 0 && me.chunk % run.how->outgrow_every == 1;
        std::string text = chunk_text(me.chunk, run.how->chunk_size, outgrows, run.buffer_capacity);
        output_append(*me.out, text.data(), text.size());
        output_pack(*me.out);
        me.out->before_write = nullptr;
        now->ready.store(me.chunk + 1, std::memory_order_seq_cst);
        if (!run.how->runs_on)
            me.will_write.store(false, std::memory_order_seq_cst);
        write_ready_chunks(w, me.holds_turn, me);
        me.holds_turn = false;
    }
    for (unsigned k = 0; k < run.how->buffers; ++k)
        wait_until(held[k].written, held[k].ready.load(std::memory_order_relaxed), me.slot);
}

// The chunks of `how`, written through the ordered writer into a file;
// the file's bytes.
std::string write_in_order(const writer_case& how, std::uint32_t chunks)
{
    int fd = ::memfd_create("ordered_writer_test", 0);
    if (fd < 0)
        return "(no memfd)";
    auto run = std::make_unique<shared_run>();
    run->chunks = chunks;
    run->how = &how;
    run->buffer_capacity = how.chunk_size * 3 + 8;
    if (how.write_block != 0) {
        run->writer.pending = static_cast<char*>(std::malloc(how.write_block));
        run->writer.write_block = how.write_block;
    }
    std::vector<thread_buffers> buffers(how.threads);
    bool opened = true;
    for (thread_buffers& b : buffers) {
        b.me.writer = &run->writer;
        b.outs.resize(how.buffers);
        b.held.reset(new output_slot[how.buffers]);
        for (unsigned k = 0; k < how.buffers; ++k) {
            opened = output_open(b.outs[k], fd, run->buffer_capacity) && opened;
            b.held[k].out = &b.outs[k];
            b.held[k].thread = &b.me;
        }
    }
    std::vector<std::thread> threads;
    for (unsigned k = 0; opened && k < how.threads; ++k)
        threads.emplace_back(run_chunks, std::ref(*run), std::ref(buffers[k]));
    for (std::thread& t : threads)
        t.join();
    for (thread_buffers& b : buffers)
        for (output_stream& out : b.outs)
            output_release(out);
    ordered_writer& w = run->writer;
    if (!opened) {
        std::free(w.pending);
        ::close(fd);
        return "(no memory)";
    }
    end_writes(w, fd);
    std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (w.write_error != 0 || got != static_cast<ssize_t>(bytes.size()))
        return "(write failed)";
    return bytes;
}

TEST(OrderedWriter, WritesEveryChunkWholeAndInOrder)
{
    const writer_case cases[] = {
        {"one thread, one buffer", 1, 1, 1, 0, 0, false},
        {"four threads of one buffer each, chunks of one byte", 4, 1, 1, 0, 0, false},
        {"eight threads of one buffer each, chunks of one byte", 8, 1, 1, 0, 0, false},
        {"four threads of two buffers, chunks of one byte", 4, 2, 1, 0, 0, false},
        {"eight threads of four buffers, chunks of one byte", 8, 4, 1, 0, 0, false},
        {"threads that run on write their own rows", 6, 2, 1, 0, 0, true},
        {"aligned blocks of five bytes", 4, 2, 3, 5, 0, false},
        {"aligned blocks, threads that run on", 6, 4, 1, 4, 0, true},
        {"rows that outgrow their buffer wait mid-chunk", 4, 1, 2, 0, 3, false},
        {"rows that outgrow their buffer, a few buffers, aligned blocks", 8, 3, 2, 8, 5, true},
        {"more threads than the machine may have processors", 24, 2, 1, 0, 7, false},
    };
    const std::uint32_t chunks = 3000;
    for (const writer_case& how : cases) {
        SCOPED_TRACE(how.what);
        std::string expected;
        for (std::uint32_t k = 0; k < chunks; ++k) {
            bool outgrows = how.outgrow_every != 0 && k % how.outgrow_every == 1;
            expected += chunk_text(k, how.chunk_size, outgrows, how.chunk_size * 3 + 8);
        }
        for (int repeat = 0; repeat < 5; ++repeat) {
            std::string got = write_in_order(how, chunks);
            ASSERT_EQ(got.size(), expected.size());
            // The first byte that differs, rather than two long strings.
            std::size_t at = 0;
            while (at < got.size() && got[at] == expected[at])
                ++at;
            ASSERT_EQ(at, got.size()) << "first wrong byte at " << at << " of " << got.size();
        }
    }
}

}  // namespace
