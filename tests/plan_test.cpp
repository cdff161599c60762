// What a run is planned to use: threads for each kind of work, the cap on a
// plain table, the chunks and buffers, libzstd's workers under an
// address-space limit and the aligned writes.

#include <gtest/gtest.h>

#include "input.hpp"
#include "parallel.hpp"
#include "engine_sizes.hpp"
#include "plan.hpp"

namespace {

// Checks the planning arithmetic from plain arguments: processor counts, limits, file kinds and
// sizes are all passed in, so no result depends on the machine running the tests. Most tests walk
// a table of cases and print the row's name or inputs when a check fails. The first ones pin down
// single rules, such as thread caps and address-space shares. The later ones pass one run_plan
// through the planning steps in order, from the start, through compressed input, to the finish,
// where those rules combine.
constexpr std::uint64_t mib = 1024 * 1024;

// A set of 0 means that no number was asked for, and the processors then bound the count: BGZF
// work gets 8 of 16 processors but 3 of 3. A number that was set is held only to the cap of its
// kind, which is why the rows with one processor still want 3, 4, 16 or 64 threads. Plain work has
// two ceilings, 2 when unset and 4 when set.
TEST(Plan, ThreadsForEachKindOfWork)
{
    const struct {
        const char* name;
        unsigned set;
        unsigned available;
        work_kind kind;
        unsigned want;
    } cases[] = {
        {"plain, unset, many processors", 0, 16, work_kind::plain, 2},
        {"stream, unset, many processors", 0, 16, work_kind::stream, 4},
        {"bgzf, unset, many processors", 0, 16, work_kind::bgzf, 8},
        {"bgzf, unset, three processors", 0, 3, work_kind::bgzf, 3},
        {"plain, unset, one processor", 0, 1, work_kind::plain, 1},
        {"plain, set above its cap", 16, 1, work_kind::plain, 4},
        {"plain, set below its cap", 3, 1, work_kind::plain, 3},
        {"stream, set past the default", 16, 1, work_kind::stream, 16},
        {"bgzf, set to the most", 64, 1, work_kind::bgzf, 64},
        {"bgzf, set to one", 1, 16, work_kind::bgzf, 1},
    };
    for (const auto& c : cases) {
        thread_choice choice;
        choice.set = c.set;
        choice.available = c.available;
        EXPECT_EQ(threads_for(choice, c.kind), c.want) << c.name;
    }
}

// The first flag decides on its own: once it is true, the second changes nothing. The second only
// separates stream from plain work.
TEST(Plan, WorkOfEitherSide)
{
    EXPECT_EQ(work_of(false, false), work_kind::plain);
    EXPECT_EQ(work_of(false, true), work_kind::stream);
    EXPECT_EQ(work_of(true, false), work_kind::bgzf);
    EXPECT_EQ(work_of(true, true), work_kind::bgzf);
}

// A limit of 0 means no limit. Otherwise the workers must fit in a sixteenth of it: 320 MiB leaves
// 20 MiB, enough for two, 160 MiB leaves 10 MiB for one, and 100 MiB leaves 6.25 MiB, too little
// for any.
TEST(Plan, ZstdWorkersWithinTheAddressSpace)
{
    const struct {
        unsigned threads;
        std::uint64_t limit;
        int want;
    } cases[] = {
        {1, 0, 0},            // one thread compresses on its own
        {2, 0, 2},
        {8, 0, 4},            // past four they gain nothing
        {8, 640 * mib, 4},    // a sixteenth of 640 MiB holds four
        {8, 320 * mib, 2},
        {8, 160 * mib, 1},
        {8, 100 * mib, 0},    // not even one: on the writing thread
    };
    for (const auto& c : cases)
        EXPECT_EQ(zstd_workers(c.threads, c.limit), c.want) << c.threads << " threads, limit " << c.limit;
}

// The first thread is not charged to the sixteenth, so the result is one plus whatever fits, up to
// the number asked for. With 96 MiB the share is 6 MiB, which holds one more thread of 4 MiB,
// giving 2. With 1024 MiB sixteen more would fit, but the answer stays at 8.
TEST(Plan, RowThreadsWithinTheAddressSpace)
{
    const struct {
        unsigned threads;
        std::size_t each;
        std::uint64_t limit;
        unsigned want;
    } cases[] = {
        {8, 4 * mib, 0, 8},           // no limit
        {8, 4 * mib, 1024 * mib, 8},  // a sixteenth (64 MiB) holds sixteen more
        {8, 4 * mib, 96 * mib, 2},    // 6 MiB holds one more
        {8, 4 * mib, 48 * mib, 1},    // 3 MiB holds none: the first thread alone
        {1, 4 * mib, 16 * mib, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(threads_within_address_space(c.threads, c.each, c.limit), c.want)
            << c.threads << " threads of " << c.each << " bytes, limit " << c.limit;
}

// BGZF members are marked decoded as well, so the members flag has to win over the decoded one
// when the mode is chosen. The thread count, write block and address space must pass through
// unchanged in each mode.
TEST(Plan, WhatTheEngineIsHanded)
{
    const struct {
        const char* name;
        bool members;
        bool decoded;
        chunk_mode want;
    } cases[] = {
        {"a plain table", false, false, chunk_mode::read},
        {"a decoded stream", false, true, chunk_mode::decoded},
        {"BGZF members", true, true, chunk_mode::members},
    };
    for (const auto& c : cases) {
        run_plan plan;
        plan.threads = 6;
        plan.bgzf_members = c.members;
        plan.decoded = c.decoded;
        plan.write_block = parallel_write_block;
        plan.address_space = 512 * mib;
        engine_plan engine = engine_plan_of(plan);
        EXPECT_EQ(engine.mode, c.want) << c.name;
        EXPECT_EQ(engine.threads, 6u) << c.name;
        EXPECT_EQ(engine.write_block, parallel_write_block) << c.name;
        EXPECT_EQ(engine.address_space, 512 * mib) << c.name;
    }
}

// A pipe goes parallel only in the row with plain output, while a regular file needs just more
// than one thread. Where parallel is false, the thread count still keeps the number that was set,
// so it can't be read as a sign of a parallel run.
TEST(Plan, StartFromTheInputAndOutput)
{
    thread_choice four;
    four.set = 4;
    thread_choice one;
    one.set = 1;
    const struct {
        const char* name;
        thread_choice choice;
        output_format out;
        bool regular;
        bool fifo;
        bool parallel;
        unsigned threads;
    } cases[] = {
        {"a regular file", four, output_format::plain, true, false, true, 4},
        {"a regular file on one thread", one, output_format::plain, true, false, false, 1},
        {"a plain pipe into a plain output", four, output_format::plain, false, true, true, 4},
        {"a pipe into a compressed output", four, output_format::zstd, false, true, false, 4},
        {"a terminal", four, output_format::plain, false, false, false, 4},
    };
    for (const auto& c : cases) {
        run_plan plan = plan_start(c.choice, c.out, c.regular, c.fifo, 0);
        EXPECT_EQ(plan.parallel, c.parallel) << c.name;
        EXPECT_EQ(plan.threads, c.threads) << c.name;
        // Both buffer sizes must follow the parallel flag together, since the rows capacity is
        // worked out from the input capacity.
        EXPECT_EQ(plan.in_capacity, c.parallel ? parallel_chunk_size : input_default_capacity) << c.name;
        EXPECT_EQ(plan_rows_capacity(plan, plan.in_capacity),
                  c.parallel ? parallel_rows_capacity(parallel_chunk_size) : output_default_capacity)
            << c.name;
    }
}

TEST(Plan, CompressedInput)
{
    thread_choice choice;
    choice.set = 4;
    // BGZF members from a regular file go to the threads, in chunks of
    // their own size.
    run_plan bgzf = plan_start(choice, output_format::plain, true, false, 0);
    plan_compressed(bgzf, true, true);
    EXPECT_TRUE(bgzf.bgzf_members);
    EXPECT_EQ(bgzf.decoded_chunk, 0u);
    // The start alone would give the rows capacity for parallel_chunk_size; taking BGZF members
    // must move it to the one for parallel_bgzf_chunk.
    EXPECT_EQ(plan_rows_capacity(bgzf, bgzf.in_capacity), parallel_rows_capacity(parallel_bgzf_chunk));
    // A gzip member is decoded by one thread for the others, in large
    // chunks, or small ones under an address-space limit.
    run_plan stream = plan_start(choice, output_format::plain, true, false, 0);
    plan_compressed(stream, true, false);
    EXPECT_FALSE(stream.bgzf_members);
    EXPECT_EQ(stream.decoded_chunk, parallel_decoded_chunk);
    // The limit is given only to plan_start, so the plan has to carry it for plan_compressed to
    // pick the smaller chunk.
    run_plan limited = plan_start(choice, output_format::plain, true, false, 1024 * mib);
    plan_compressed(limited, true, false);
    EXPECT_EQ(limited.decoded_chunk, parallel_chunk_size);
    // On one thread nothing changes.
    thread_choice one;
    one.set = 1;
    run_plan single = plan_start(one, output_format::plain, true, false, 0);
    plan_compressed(single, true, true);
    EXPECT_FALSE(single.bgzf_members);
    EXPECT_EQ(single.decoded_chunk, 0u);
}

TEST(Plan, FinishOnceBothFilesAreOpen)
{
    thread_choice choice;
    choice.available = 16;
    // The threshold is inclusive: an input of exactly this size gets zstd workers, and the row one
    // byte smaller gets none.
    constexpr off_t large = zstd_workers_from;
    const struct {
        const char* name;
        output_format out;
        bool regular;
        bool fifo;
        // Read only in rows where decoded is true, because plan_compressed is skipped for the
        // others.
        bool bgzf_first;  // compressed input: the data starts with a BGZF member
        bool decoded;
        off_t in_size;
        // Aligned writes depend on this: the first two rows differ only here, and the second wants
        // a write block of 0. It isn't enough alone, as the plain pipe has it true and still wants
        // 0.
        bool own_regular_out;
        bool parallel;
        unsigned threads;
        int zstd_workers;
        std::size_t write_block;
    } cases[] = {
        {"a plain file into a new file", output_format::plain, true, false, false, false, large, true, true, 2, 2,
         parallel_write_block},
        {"into a handed-over file", output_format::plain, true, false, false, false, large, false, true, 2, 2, 0},
        {"BGZF members", output_format::plain, true, false, true, true, large, true, true, 8, 4,
         parallel_write_block},
        {"a gzip member", output_format::plain, true, false, false, true, large, true, true, 4, 4,
         parallel_write_block},
        {"a compressed pipe runs on one thread", output_format::plain, false, true, false, true, large, false, false,
         4, 0, 0},
        {"a small table into zstd", output_format::zstd, true, false, false, false, large - 1, true, true, 4, 0,
         parallel_write_block},
        {"a large table into BGZF", output_format::bgzf, true, false, false, false, large, true, true, 8, 4,
         parallel_write_block},
        {"a plain pipe", output_format::plain, false, true, false, false, 0, true, true, 2, 0, 0},
    };
    for (const auto& c : cases) {
        run_plan plan = plan_start(choice, c.out, c.regular, c.fifo, 0);
        // This step must come between the start and the finish, since it settles whether
        // compressed input can stay parallel and whether members go to the threads. The compressed
        // pipe ends up not parallel, while the plain pipe stays parallel.
        if (c.decoded)
            plan_compressed(plan, c.regular, c.bgzf_first);
        plan_finish(plan, choice, c.out, c.regular, c.decoded, c.in_size, c.own_regular_out);
        EXPECT_EQ(plan.parallel, c.parallel) << c.name;
        EXPECT_EQ(plan.threads, c.threads) << c.name;
        EXPECT_EQ(plan.zstd_workers, c.zstd_workers) << c.name;
        EXPECT_EQ(plan.write_block, c.write_block) << c.name;
    }
}

}  // namespace
