/*
 * Creates threads with a bounded stack and makes the raw futex system calls beneath the header's
 * inline turns and locks.
 */
#include "sync.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

int start_thread(pthread_t& thread, void* (*run)(void*), void* arg)
{
    pthread_attr_t small_stack;
    bool attr = ::pthread_attr_init(&small_stack) == 0;
    if (attr && ::pthread_attr_setstacksize(&small_stack, thread_stack_size) != 0) {
        ::pthread_attr_destroy(&small_stack);
        // Already destroyed: keeps it from being passed on or destroyed again below.
        attr = false;
    }
    int started = ::pthread_create(&thread, attr ? &small_stack : nullptr, run, arg);
    if (attr)
        ::pthread_attr_destroy(&small_stack);
    return started;
}

// May return early, on a signal or a changed word, so callers test their condition again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected)
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// One is enough for a step_lock: the woken thread stores 2, so its unlock wakes another.
void futex_wake(std::atomic<std::uint32_t>& word)
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
