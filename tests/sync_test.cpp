// The threads' turns and step lock: a turn must pass in chunk order, with
// no chunk early, late or twice, and the lock must keep every holder to
// itself, whether the waiters spin or sleep on their futex.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <pthread.h>

#include "sync.hpp"

namespace {

// Past the spin window, so that the threads that wait go to sleep on their
// futex and must be woken.
constexpr std::int64_t past_spin_window_ns = 2 * spin_window_ns;

void hold_for(std::int64_t ns)
{
    if (ns > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

struct turn_case {
    unsigned threads;
    std::uint32_t turns_each;
    std::int64_t hold_ns;  // how long each turn is held
    const char* what;
};

// Each thread takes turns k, k + N, k + 2N, ... as the row loop's threads
// take chunks, and appends k to one plain sequence while it holds the turn.
TEST(Turns, PassInChunkOrderOnEveryThread)
{
    const turn_case cases[] = {
        {2, 20000, 0, "two threads, turns handed on at once"},
        {8, 4000, 0, "eight threads, turns handed on at once"},
        {8, 150, past_spin_window_ns, "eight threads, every turn held until the next thread sleeps"},
        {24, 400, 0, "more threads than the machine may have processors"},
    };
    for (const turn_case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::uint32_t total = tc.threads * tc.turns_each;
        turn step;
        std::unique_ptr<wait_slot[]> slots(new wait_slot[tc.threads]);
        std::vector<std::uint32_t> sequence(total, UINT32_MAX);
        std::size_t length = 0;  // plain: only the turn keeps it whole

        auto take_turns = [&](unsigned index) {
            for (std::uint32_t k = index; k < total; k += tc.threads) {
                wait_slot& next = slots[(k + 1) % tc.threads];
                enter_turn(step, k, slots[index]);
                wake(next);
                // Read, held, then written: two holders at once lose or
                // repeat an entry.
                std::size_t at = length;
                hold_for(tc.hold_ns);
                sequence[at] = k;
                length = at + 1;
                leave_turn(step, k);
                wake(next);
            }
        };
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < tc.threads; ++i)
            threads.emplace_back(take_turns, i);
        for (std::thread& thread : threads)
            thread.join();

        EXPECT_EQ(length, total);
        std::uint32_t wrong = 0;
        while (wrong < total && sequence[wrong] == wrong)
            ++wrong;
        EXPECT_EQ(wrong, total) << "turn " << wrong << " went to chunk "
                                << (wrong < total ? sequence[wrong] : 0);
        EXPECT_EQ(step.next.load(), total);
    }
}

struct lock_case {
    unsigned threads;
    unsigned rounds_each;
    std::int64_t hold_ns;  // how long each holder keeps the lock
    const char* what;
};

// Several threads add one to a plain counter under the lock, round after
// round; the count comes out exact only if no two held it at once.
TEST(StepLock, KeepsEveryHolderToItself)
{
    const lock_case cases[] = {
        {2, 200000, 0, "two threads, held a moment"},
        {8, 40000, 0, "eight threads, held a moment: one waiter spins, the others sleep"},
        {8, 300, past_spin_window_ns, "eight threads, held past the spin window: every waiter sleeps"},
        {24, 5000, 0, "more threads than the machine may have processors"},
    };
    for (const lock_case& lc : cases) {
        SCOPED_TRACE(lc.what);
        step_lock held;
        std::uint64_t counter = 0;  // plain: only the lock keeps it exact
        std::atomic<unsigned> holders{0};
        std::atomic<unsigned> overlaps{0};
        std::atomic<bool> saw_sleepers{false};

        auto add = [&] {
            for (unsigned k = 0; k < lc.rounds_each; ++k) {
                lock(held);
                if (holders.fetch_add(1, std::memory_order_relaxed) != 0)
                    overlaps.fetch_add(1, std::memory_order_relaxed);
                std::uint64_t value = counter;
                hold_for(lc.hold_ns);
                counter = value + 1;
                // 2: a waiter has gone to sleep on the lock's futex.
                if (held.state.load(std::memory_order_relaxed) == 2)
                    saw_sleepers.store(true, std::memory_order_relaxed);
                holders.fetch_sub(1, std::memory_order_relaxed);
                unlock(held);
            }
        };
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < lc.threads; ++i)
            threads.emplace_back(add);
        for (std::thread& thread : threads)
            thread.join();

        EXPECT_EQ(counter, std::uint64_t{lc.threads} * lc.rounds_each);
        EXPECT_EQ(overlaps.load(), 0u);
        EXPECT_EQ(held.state.load(), 0u) << "the lock is left held";
        if (lc.hold_ns > 0) {
            EXPECT_TRUE(saw_sleepers.load()) << "no waiter slept, so the futex wake went untested";
        }
    }
}

// An address-space limit counts every thread's whole stack, so the threads
// start with a small one.
TEST(StartThread, RunsOnTheSmallStack)
{
    std::size_t stack = 0;
    auto measure = [](void* into) -> void* {
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            ::pthread_attr_getstacksize(&attr, static_cast<std::size_t*>(into));
            ::pthread_attr_destroy(&attr);
        }
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(start_thread(thread, measure, &stack), 0);
    ::pthread_join(thread, nullptr);
    EXPECT_EQ(stack, thread_stack_size);
}

}  // namespace
