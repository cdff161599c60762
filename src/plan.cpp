#include "plan.hpp"

#include "engine_sizes.hpp"

#include <algorithm>

#include <sys/resource.h>

#include "input.hpp"
#include "processors.hpp"

// A plain table gets two threads, since each further one runs slower beside
// the others and the processor time a shared machine bills grows faster
// than the wall time falls; compressed work is processor-bound and gains
// from more (figures in bench/history.md, "Figures moved from the code").
constexpr unsigned default_threads = 2;
constexpr unsigned default_stream_threads = 4;
constexpr unsigned default_bgzf_threads = 8;

// A plain table into a plain output takes at most this many threads,
// whatever TARNIVEL_THREADS asks, since its reads and writes go one at a
// time and past four they are the limit.
constexpr unsigned plain_most_threads = 4;

work_kind work_of(bool bgzf, bool stream)
{
    return bgzf ? work_kind::bgzf : stream ? work_kind::stream : work_kind::plain;
}

thread_choice thread_choice_for(unsigned set)
{
    thread_choice choice;
    choice.set = set;
    if (set == 0)
        choice.available = processors_available(parallel_max_threads);
    return choice;
}

unsigned threads_for(const thread_choice& choice, work_kind kind)
{
    if (choice.set != 0)
        return kind == work_kind::plain ? std::min(choice.set, plain_most_threads) : choice.set;
    unsigned cap = kind == work_kind::bgzf     ? default_bgzf_threads
                   : kind == work_kind::stream ? default_stream_threads
                                               : default_threads;
    return std::min(choice.available, cap);
}

std::uint64_t address_space_limit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return limit.rlim_cur;
    return 0;
}

// libzstd's own workers compress while the threads make rows; past four
// they gain nothing here. Each costs a job's buffers and a thread stack of
// glibc's default 8 MiB, so under an address-space limit they may take at
// most a sixteenth of it, as the row threads may.
int zstd_workers(unsigned threads, std::uint64_t limit)
{
    if (threads <= 1)
        return 0;
    int workers = static_cast<int>(std::min(threads, 4u));
    if (limit != 0) {
        constexpr std::uint64_t each = 10 * 1024 * 1024;
        workers = std::min(workers, static_cast<int>(limit / 16 / each));
    }
    return workers;
}

// A thread that decodes for the others is the run's limit and may run
// ahead of them by their chunks only, so the chunks are large enough that
// it does not wait while libzstd holds the writing thread (figures in
// bench/history.md); under an address-space limit they stay small, leaving
// the room to a long line.
std::size_t decoded_chunk(std::uint64_t limit)
{
    if (limit != 0)
        return parallel_chunk_size;
    return parallel_decoded_chunk;
}

// A regular file's chunks are read one after another and rewritten on
// several threads. So are a plain table's from a pipe into a plain output:
// each chunk is what one read gives, and its rows go out as soon as the
// chunks before them have, however long the next read waits. Anything else
// (a terminal, compressed data through a pipe) goes on one thread, every
// finished row out before a read that would wait.
run_plan plan_start(const thread_choice& choice, output_format out_format, bool regular, bool fifo,
                    std::uint64_t address_space)
{
    run_plan plan;
    plan.address_space = address_space;
    plan.threads =
        threads_for(choice, work_of(out_format == output_format::bgzf, out_format == output_format::zstd));
    plan.parallel = plan.threads > 1 && (regular || (fifo && out_format == output_format::plain));
    plan.in_capacity = plan.parallel ? parallel_chunk_size : input_default_capacity;
    return plan;
}

void plan_compressed(run_plan& plan, bool regular, bool bgzf_first)
{
    plan.bgzf_members = plan.parallel && regular && bgzf_first;
    // A stream that one thread decodes for the others is taken in chunks
    // of the buffer's size.
    if (plan.parallel && !plan.bgzf_members)
        plan.decoded_chunk = decoded_chunk(plan.address_space);
}

std::size_t plan_rows_capacity(const run_plan& plan, std::size_t in_capacity)
{
    return !plan.parallel ? output_default_capacity
                          : parallel_rows_capacity(plan.bgzf_members ? parallel_bgzf_chunk : in_capacity);
}

void plan_finish(run_plan& plan, const thread_choice& choice, output_format out_format, bool regular, bool decoded,
                 off_t in_size, bool own_regular_out)
{
    plan.decoded = decoded;
    if (!regular && decoded)
        plan.parallel = false;
    plan.threads = threads_for(choice, work_of(plan.bgzf_members || out_format == output_format::bgzf,
                                               decoded || out_format == output_format::zstd));
    // A small table is compressed as fast on this thread as handed to
    // workers, and a frame that ends before any job runs is where libzstd's
    // workers only wait.
    bool large = in_size >= zstd_workers_from;
    plan.zstd_workers = zstd_workers(plan.parallel && large ? plan.threads : 1, plan.address_space);
    // Block-aligned writes only into a plain regular file Tarnivel opened
    // itself: a handed-over one may be shared (an offset the shell moves on,
    // or several runs appending), and gets whole rows in every write. Not
    // behind a pipe either, where the rows of a block's end would wait for
    // the next read.
    plan.write_block = own_regular_out && regular ? parallel_write_block : 0;
}

engine_plan engine_plan_of(const run_plan& plan)
{
    engine_plan engine;
    engine.threads = plan.threads;
    engine.mode = plan.bgzf_members ? chunk_mode::members : plan.decoded ? chunk_mode::decoded : chunk_mode::read;
    engine.write_block = plan.write_block;
    engine.address_space = plan.address_space;
    return engine;
}

unsigned threads_within_address_space(unsigned threads, std::size_t each_thread, std::uint64_t limit)
{
    if (threads <= 1 || limit == 0)
        return threads;
    std::size_t room = static_cast<std::size_t>(limit / 16) / each_thread;
    return room + 1 < threads ? static_cast<unsigned>(room + 1) : threads;
}
