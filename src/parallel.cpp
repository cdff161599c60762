// The row loop on several threads. Each thread in turn takes the bytes the
// previous read left after its last whole line, reads the next step of the
// input behind them, and keeps the whole lines as its chunk; it rewrites the
// chunk into an output buffer of its own while the others read and rewrite
// theirs, and writes its rows once every earlier chunk has gone out. Reads
// and writes each go one at a time, in input order, so the output is byte
// for byte that of the single-threaded loop.

#include "parallel.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string.h>  // memrchr

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

// What one thread changes all the time (a turn, its buffers' fill) sits on
// cache lines of its own: a line shared with another thread's would be
// bounced between their cores on every row.
inline constexpr std::size_t cache_line = 64;

// A count of the chunks that are through one step (their read, or their
// write). The thread with chunk n waits for it to reach n, does the step and
// moves it on. Threads spin a moment before they sleep: a step is a few
// microseconds, and waking a sleeping thread costs as much again.
struct alignas(cache_line) turn {
    std::atomic<std::uint32_t> next{0};
};

static void wait_for(turn& t, std::uint32_t chunk)
{
    for (int spin = 0; spin < 4096; ++spin) {
        if (t.next.load(std::memory_order_acquire) == chunk)
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    for (;;) {
        std::uint32_t now = t.next.load(std::memory_order_acquire);
        if (now == chunk)
            return;
        t.next.wait(now, std::memory_order_acquire);
    }
}

static void move_on(turn& t)
{
    t.next.fetch_add(1, std::memory_order_release);
    t.next.notify_all();
}

// Thread k of n takes chunks k, k + n, k + 2n, ...: the reads and the
// writes both go in chunk order.
struct row_thread;

struct shared_rows {
    unsigned threads = 1;
    row_thread* all = nullptr;  // the threads' state, `threads` of them
    bool others_retired = false;
    turn reads;
    // Written by the thread whose read turn it is: the bytes after the last
    // chunk taken, which lie in carry_owner's buffer, and how the input ended.
    alignas(cache_line) const input_stream* carry_owner = nullptr;
    const char* carry = nullptr;
    std::size_t carry_size = 0;
    bool input_done = false;
    std::size_t chunk_capacity = 0;  // what an input buffer shrinks back to
    std::size_t reads_done = 0;  // for a read plan, which counts the reads of all threads
    filter_status read_status = filter_status::ok;
    int read_errno = 0;

    turn writes;
    // Written by the thread whose write turn it is: the first failed write,
    // after which no more rows go out, and the rows that wait for the next
    // write. A regular file takes whole blocks of write_block bytes at
    // block-aligned offsets much faster than writes that end anywhere (ext4
    // with large folios: a third less time), so there the bytes after the
    // last whole block wait in `pending` for the next chunk's write, and a
    // write may end inside a row. Elsewhere (a pipe) write_block is 0 and
    // every write ends with a whole row.
    alignas(cache_line) int write_error = 0;
    std::size_t write_block = 0;
    // Where the next write lands in the output. Rows are kept pending only
    // while out_offset + pending_size stays short of the next block
    // boundary, so a write that reaches a boundary always takes all of them.
    std::uint64_t out_offset = 0;
    char* pending = nullptr;
    std::size_t pending_size = 0;
    // Set with write_error, read at the read turn so that reading stops soon.
    std::atomic<bool> write_failed{false};
};

struct alignas(cache_line) row_thread {
    shared_rows* shared = nullptr;
    input_stream* in = nullptr;
    output_stream* out = nullptr;
    std::uint32_t chunk = 0;
    bool holds_turn = false;  // the write turn
    // The chunk holds a line longer than the buffer: the thread keeps the
    // read turn until its rows are out and its buffer is small again.
    bool long_line = false;
    // Its buffers were given up for a long line that did not fit the memory
    // left: it takes no more chunks, only passes its turns on.
    bool retired = false;
};

// For a long line that does not fit the memory left: gives up the buffers
// of every other thread, so that the run goes on as if on fewer threads
// rather than fail where one thread would not. Called with both turns held,
// when every other thread is idle: every earlier chunk has gone out, and no
// later one can be read, so none of them touches its buffers until it gets
// the read turn, and then it sees that it has retired.
static void retire_others(shared_rows& s, const row_thread& keep)
{
    for (unsigned k = 0; k < s.threads; ++k) {
        row_thread& other = s.all[k];
        if (&other == &keep)
            continue;
        other.retired = true;
        input_release(*other.in);
        output_release(*other.out);
    }
    s.others_retired = true;
}

// The buffers of every thread but the first, which uses the caller's.
struct alignas(cache_line) thread_buffers {
    input_stream in;
    output_stream out;
};

static void stop_reading(shared_rows& s, filter_status status, int error)
{
    s.input_done = true;
    s.read_status = status;
    s.read_errno = error;
}

// Waits until every earlier chunk has gone out; false when one of them
// failed to, after which nothing more goes out.
static bool take_write_turn(row_thread& t)
{
    wait_for(t.shared->writes, t.chunk);
    t.holds_turn = true;
    return t.shared->write_error == 0;
}

// With the read turn: puts the carried bytes at the front of the buffer (they
// are there already when they are this thread's own), reads until a line
// feed is buffered or the input ends, and hands out the whole lines, or at
// the end of the input everything. False when there is no chunk.
//
// A line that does not fit the buffer makes it grow. Only one thread at a
// time holds such a line: this one first waits until every earlier chunk has
// gone out, and keeps the read turn until its own rows are out too (see
// release_long_line), so that a table of long lines takes the memory of one
// of them, not one per thread. The threads with earlier chunks need only
// the write turn, so they finish while this one waits.
static bool take_chunk(shared_rows& s, row_thread& t, std::string_view& chunk)
{
    input_stream& in = *t.in;
    // A buffer that grew for a long line shrinks back once it is done with
    // it; otherwise every thread would keep about twice the longest line.
    if (s.carry_owner != &in)
        in.begin = in.scanned = in.end = 0;
    input_shrink(in, s.chunk_capacity);
    if (s.carry_owner != &in) {
        if (!input_append(in, s.carry, s.carry_size)) {
            stop_reading(s, filter_status::no_memory, ENOMEM);
            return false;
        }
    }
    in.scanned = in.begin;
    const void* lf;
    while ((lf = memrchr(in.buffer + in.scanned, '\n', in.end - in.scanned)) == nullptr) {
        in.scanned = in.end;
        if (in.end - in.begin == in.capacity && !t.long_line) {
            t.long_line = true;
            if (!take_write_turn(t))
                return false;
        }
        in.reads = s.reads_done;
        refill_status status = refill(in);
        s.reads_done = in.reads;
        if (status == refill_status::end_of_input)
            break;
        if (status == refill_status::read_error) {
            stop_reading(s, filter_status::read_error, errno);
            return false;
        }
        if (status == refill_status::no_memory && !s.others_retired && s.threads > 1) {
            retire_others(s, t);
            continue;
        }
        if (status == refill_status::no_memory) {
            stop_reading(s, filter_status::no_memory, ENOMEM);
            return false;
        }
    }
    std::size_t stop = in.end;
    if (lf != nullptr)
        stop = static_cast<std::size_t>(static_cast<const char*>(lf) - in.buffer) + 1;
    else
        s.input_done = true;
    chunk = std::string_view(in.buffer + in.begin, stop - in.begin);
    in.begin = stop;
    s.carry_owner = &in;
    s.carry = in.buffer + stop;
    s.carry_size = in.end - stop;
    return true;
}

// The output's before_write, for rows that outgrow the thread's output
// buffer: takes the write turn and sends the rows that wait for this write
// first.
static int wait_for_write_turn(void* context)
{
    row_thread& t = *static_cast<row_thread*>(context);
    shared_rows& s = *t.shared;
    if (!take_write_turn(t))
        return ECANCELED;
    std::size_t waiting = s.pending_size;
    s.pending_size = 0;
    s.out_offset += waiting;
    return write_bytes(t.out->fd, s.pending, waiting);
}

// With the write turn: the chunk's rows after those waiting, up to the last
// whole block; the rest waits for the next chunk.
static void write_chunk(shared_rows& s, output_stream& out)
{
    std::string_view rows(out.buffer, out.used);
    out.used = 0;
    // Rows that outgrew the buffer went out on their own.
    s.out_offset += out.written;
    out.written = 0;
    std::size_t total = s.pending_size + rows.size();
    std::size_t now = total;
    if (s.write_block != 0) {
        std::uint64_t boundary = (s.out_offset + total) / s.write_block * s.write_block;
        now = boundary > s.out_offset ? static_cast<std::size_t>(boundary - s.out_offset) : 0;
    }
    s.out_offset += now;
    if (now > 0) {
        iovec parts[2] = {{s.pending, s.pending_size}, {const_cast<char*>(rows.data()), now - s.pending_size}};
        out.error = write_parts(out.fd, parts, 2);
        s.pending_size = 0;
        rows.remove_prefix(now - (total - rows.size()));
    }
    if (out.error == 0 && !rows.empty()) {
        std::memcpy(s.pending + s.pending_size, rows.data(), rows.size());
        s.pending_size += rows.size();
    }
}

static void pass_write_turn(row_thread& t)
{
    shared_rows& s = *t.shared;
    if (t.out->error != 0 && s.write_error == 0) {
        s.write_error = t.out->error;
        s.write_failed.store(true, std::memory_order_relaxed);
    }
    t.holds_turn = false;
    move_on(s.writes);
}

// With the read turn still held after a long line's rows went out: shrinks
// the buffer back, moving the carried bytes with it, and passes the turn on.
static void release_long_line(row_thread& t)
{
    shared_rows& s = *t.shared;
    input_stream& in = *t.in;
    std::size_t rest = in.end - in.begin;
    input_shrink(in, rest <= s.chunk_capacity / 2 ? s.chunk_capacity : 2 * rest);
    if (s.carry_owner == &in)
        s.carry = in.buffer + in.begin;
    t.long_line = false;
    move_on(s.reads);
}

static void run_rows(row_thread& t)
{
    shared_rows& s = *t.shared;
    for (;; t.chunk += s.threads) {
        std::string_view chunk;
        wait_for(s.reads, t.chunk);
        if (t.retired) {
            // Its chunks stay empty; the turns go on in order.
            bool done = s.input_done || s.write_failed.load(std::memory_order_relaxed);
            move_on(s.reads);
            if (done)
                return;
            wait_for(s.writes, t.chunk);
            move_on(s.writes);
            continue;
        }
        bool taken = !s.input_done && !s.write_failed.load(std::memory_order_relaxed) && take_chunk(s, t, chunk);
        if (!taken) {
            // No later chunk is taken, so nothing waits for this one's
            // write turn; the read turn lets the others stop too.
            t.long_line = false;
            move_on(s.reads);
            return;
        }
        if (!t.long_line)
            move_on(s.reads);
        input_stream lines;
        lines.buffer = const_cast<char*>(chunk.data());
        lines.capacity = lines.end = chunk.size();
        lines.at_end = true;  // a chunk at the end of the input may end without a line feed
        t.out->before_write = wait_for_write_turn;
        t.out->context = &t;
        rewrite_buffered_lines(lines, *t.out);
        t.out->before_write = nullptr;
        if (!t.holds_turn && !take_write_turn(t) && t.out->error == 0)
            t.out->error = ECANCELED;
        if (t.out->error == 0)
            write_chunk(s, *t.out);
        // After a failed write this thread stops at its next read turn, as
        // every other one does at its own: each must pass the read turn on.
        pass_write_turn(t);
        if (t.long_line)
            release_long_line(t);
    }
}

static void* run_rows_thread(void* t)
{
    run_rows(*static_cast<row_thread*>(t));
    return nullptr;
}

filter_status filter_rows_parallel(input_stream& in, output_stream& out, unsigned threads, std::size_t write_block)
{
    // glibc gives each thread that allocates an arena of its own, and each
    // arena reserves 64 MiB or more of address space, which ulimit -v counts.
    // The threads allocate only when a long line makes a buffer grow, so one
    // arena serves them all.
    ::mallopt(M_ARENA_MAX, 1);
    if (threads < 1)
        threads = 1;
    if (threads > parallel_max_threads)
        threads = parallel_max_threads;

    shared_rows s;
    s.carry_owner = &in;
    s.carry = in.buffer + in.begin;
    s.carry_size = in.end - in.begin;
    s.reads_done = in.reads;
    s.chunk_capacity = in.capacity;
    in.read_limit = in.capacity;
    // Only a regular file that is not appended to takes block-aligned
    // writes. Into a descriptor opened for appending every write is of whole
    // rows, so that concurrent appenders never split each other's rows.
    struct stat out_st;
    int out_flags = ::fcntl(out.fd, F_GETFL);
    if (write_block > 0 && out_flags != -1 && (out_flags & O_APPEND) == 0 && ::fstat(out.fd, &out_st) == 0 &&
        S_ISREG(out_st.st_mode)) {
        s.pending = static_cast<char*>(std::malloc(write_block));
        s.write_block = s.pending != nullptr ? write_block : 0;
        off_t at = ::lseek(out.fd, 0, SEEK_CUR);
        s.out_offset = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }

    thread_buffers own[parallel_max_threads];
    row_thread rows[parallel_max_threads];
    rows[0] = row_thread{&s, &in, &out, 0};
    unsigned ready = 1;
    for (; ready < threads; ++ready) {
        input_stream& i = own[ready].in;
        if (!input_open(i, in.fd, in.capacity) || !output_open(own[ready].out, out.fd, out.capacity))
            break;
        i.read_limit = in.read_limit;
        i.read_plan = in.read_plan;
        i.read_plan_size = in.read_plan_size;
        rows[ready] = row_thread{&s, &i, &own[ready].out, ready};
    }

    // Threads that cannot be started take no chunks: the others learn how
    // many run only after chunk 0 is read, which this thread does once all
    // are started.
    pthread_attr_t small_stack;
    bool attr = ::pthread_attr_init(&small_stack) == 0;
    if (attr && ::pthread_attr_setstacksize(&small_stack, parallel_thread_stack) != 0) {
        ::pthread_attr_destroy(&small_stack);
        attr = false;
    }
    pthread_t started[parallel_max_threads];
    unsigned running = 1;
    for (; running < ready; ++running)
        if (::pthread_create(&started[running], attr ? &small_stack : nullptr, run_rows_thread, &rows[running]) != 0)
            break;
    if (attr)
        ::pthread_attr_destroy(&small_stack);
    s.threads = running;
    s.all = rows;
    run_rows(rows[0]);
    for (unsigned k = 1; k < running; ++k)
        ::pthread_join(started[k], nullptr);
    if (s.write_error == 0 && s.pending_size > 0)
        s.write_error = write_bytes(out.fd, s.pending, s.pending_size);
    std::free(s.pending);

    for (unsigned k = 1; k < threads; ++k) {
        input_release(own[k].in);
        output_release(own[k].out);
    }
    in.read_limit = 0;
    if (s.write_error != 0) {
        out.error = s.write_error;
        return filter_status::write_error;
    }
    if (s.read_status != filter_status::ok)
        errno = s.read_errno;
    return s.read_status;
}
