// How the row loop's threads wait for each other and hand steps on: a futex
// word of each thread's own to sleep on, turns that pass in chunk order, a
// lock for a step that any free thread may take, and the start of a thread
// with a small stack. The pieces the row loop calls per chunk or per spin
// are inline here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <pthread.h>

// What one thread changes all the time (a turn, its buffers' fill) sits on
// cache lines of its own: a line shared with another thread's would be
// bounced between their cores on every row.
inline constexpr std::size_t cache_line = 64;

// The stack of each extra thread. Its frames are small and fixed, and an
// address-space limit (ulimit -v) counts the whole stack, which glibc
// makes 8 MiB by default. The sanitizers need far more for their own use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t thread_stack_size = 8 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t thread_stack_size = 8 * 1024 * 1024;
#else
inline constexpr std::size_t thread_stack_size = 64 * 1024;
#endif
#else
inline constexpr std::size_t thread_stack_size = 64 * 1024;
#endif

// Starts run(arg) on a new thread with a stack of thread_stack_size, or of
// the system's default size when that cannot be set; pthread_create's
// result.
int start_thread(pthread_t& thread, void* (*run)(void*), void* arg);

// A thread's own place to sleep: a futex word that no other thread waits
// on, so that moving a turn on wakes only the thread whose chunk is next,
// and only when it sleeps.
struct alignas(cache_line) wait_slot {
    std::atomic<std::uint32_t> word{0};
    std::atomic<bool> asleep{false};
};

// A count of the chunks that are through one step. The thread with chunk n
// waits for it to reach n, does the step and moves it on. `inside` is the
// chunk that holds the step now, plus one: a waiter spins a moment only
// while the chunk just before its own is inside, when the step is a few
// microseconds from done; otherwise it sleeps at once, so that a thread
// waiting for one that is busy elsewhere, or not running, costs nothing.
struct alignas(cache_line) turn {
    std::atomic<std::uint32_t> next{0};
    std::atomic<std::uint32_t> inside{0};
    std::atomic<std::int64_t> entered{0};  // when `inside` entered
};

// Sleeps on `word` while it holds `expected`.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected);
// Wakes one thread that sleeps on `word`.
void futex_wake(std::atomic<std::uint32_t>& word);

// A step (a read of a chunk, a seam) takes some microseconds. A waiter
// spins only while the step it waits for has been going on for less than
// this, and sleeps otherwise: a step that takes longer has a holder that
// waits for the disk or a writer, or that is not running at all (as when
// many runs share the processors), and spinning for it only burns
// processor time that the holder may need.
inline constexpr std::int64_t spin_window_ns = 30000;

inline std::int64_t now_ns()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Spins until `done` holds or the step that began at `since` has gone on
// for spin_window_ns; true when `done` held.
template <typename Done>
inline bool spin_while_close(const std::atomic<std::int64_t>& since, Done done)
{
    for (;;) {
        for (int k = 0; k < 32; ++k) {
            if (done())
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (now_ns() - since.load(std::memory_order_relaxed) >= spin_window_ns)
            return done();
    }
}

// Sleeps until woken, unless `done` holds once the thread has said that it
// sleeps. A mover changes what it tests and then looks
// whether the thread sleeps (both in one total order), so one of the two
// always sees the other.
template <typename Done>
inline void sleep_unless(wait_slot& me, Done done)
{
    std::uint32_t word = me.word.load(std::memory_order_acquire);
    me.asleep.store(true, std::memory_order_seq_cst);
    if (!done())
        futex_wait(me.word, word);
    me.asleep.store(false, std::memory_order_relaxed);
}

// Until `count` reaches `target`.
inline void wait_until(const std::atomic<std::uint32_t>& count, std::uint32_t target, wait_slot& me)
{
    auto done = [&] { return count.load(std::memory_order_seq_cst) >= target; };
    while (!done())
        sleep_unless(me, done);
}

// Wakes `slot`'s thread if it sleeps, after what it waits for has changed.
inline void wake(wait_slot& slot)
{
    if (slot.asleep.load(std::memory_order_seq_cst)) {
        slot.word.fetch_add(1, std::memory_order_release);
        futex_wake(slot.word);
    }
}

// The thread of `chunk` waits for its turn at `step`: it spins while the
// chunk before it is inside the step and sleeps otherwise. The chunk
// before wakes it as it enters the step, so that it is spinning, not
// asleep, when the turn comes: a sleeper takes longer to wake than most
// steps take.
inline void wait_turn(turn& step, std::uint32_t chunk, wait_slot& me)
{
    auto mine = [&] { return step.next.load(std::memory_order_seq_cst) >= chunk; };
    auto close = [&] { return step.inside.load(std::memory_order_seq_cst) == chunk; };
    bool spun = false;
    while (!mine()) {
        if (!spun && close()) {
            if (spin_while_close(step.entered, mine))
                return;
            spun = true;
            continue;
        }
        sleep_unless(me, [&] { return mine() || (!spun && close()); });
    }
}

// Waits for the turn of `chunk` at `step` and marks the chunk inside it.
// The caller then wakes the thread of the next chunk, which spins from then
// on.
inline void enter_turn(turn& step, std::uint32_t chunk, wait_slot& me)
{
    wait_turn(step, chunk, me);
    step.entered.store(now_ns(), std::memory_order_relaxed);
    step.inside.store(chunk + 1, std::memory_order_seq_cst);
}

// Gives the turn to the chunk after `chunk`; the caller then wakes its
// thread.
inline void leave_turn(turn& step, std::uint32_t chunk)
{
    step.next.store(chunk + 1, std::memory_order_seq_cst);
}

// A step that any free thread may take next, one at a time: a futex lock
// (0 free, 1 held, 2 held with sleepers). One waiter at a time spins while
// the holder works; the others sleep until the holder lets go.
struct alignas(cache_line) step_lock {
    std::atomic<std::uint32_t> state{0};
    std::atomic<std::uint32_t> spinning{0};
    std::atomic<std::int64_t> since{0};  // when the holder took it
};

inline void lock(step_lock& lock_word)
{
    std::uint32_t seen = 0;
    auto taken = [&] {
        seen = 0;
        return lock_word.state.load(std::memory_order_relaxed) == 0 &&
               lock_word.state.compare_exchange_weak(seen, 1, std::memory_order_acquire);
    };
    if (!lock_word.state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
        bool got = lock_word.spinning.fetch_add(1, std::memory_order_relaxed) == 0 &&
                   spin_while_close(lock_word.since, taken);
        lock_word.spinning.fetch_sub(1, std::memory_order_relaxed);
        if (!got) {
            seen = lock_word.state.exchange(2, std::memory_order_acquire);
            while (seen != 0) {
                futex_wait(lock_word.state, 2);
                seen = lock_word.state.exchange(2, std::memory_order_acquire);
            }
        }
    }
    lock_word.since.store(now_ns(), std::memory_order_relaxed);
}

inline void unlock(step_lock& lock_word)
{
    if (lock_word.state.exchange(0, std::memory_order_release) == 2)
        futex_wake(lock_word.state);
}
