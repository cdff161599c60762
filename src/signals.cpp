#include "signals.hpp"

#include <atomic>
#include <climits>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#include "progress.hpp"

namespace {

// Those a terminal, a shell, a scheduler or a resource limit sends to end
// a run; SIGQUIT and SIGXCPU still leave their core dump after the handler.
constexpr int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGQUIT,
                                  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU};

// The file the handler removes: set and cleared with the signals blocked,
// so that the handler never sees half a name.
int removal_dir = -1;
char removal_name[NAME_MAX + 1];
std::atomic<bool> removal_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

// Those the caller had blocked when the process started stay blocked.
sigset_t blocked_at_start;

sigset_t ending_set()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (int sig : ending_signals)
        ::sigaddset(&set, sig);
    return set;
}

// Only async-signal-safe calls. The progress line's drawing thread blocks
// every signal, so this never runs on it.
void end_by_signal(int sig)
{
    // The temporary file first: clearing the line may wait for a busy
    // terminal, and a SIGKILL may follow.
    signals_remove_now();
    progress_clear_on_signal();
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    ::sigemptyset(&plain.sa_mask);
    ::sigaction(sig, &plain, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
}

}  // namespace

void signals_catch()
{
    ::sigemptyset(&blocked_at_start);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked_at_start);
    for (int sig : ending_signals) {
        struct sigaction before;
        if (::sigaction(sig, nullptr, &before) != 0 || (before.sa_flags & SA_SIGINFO) != 0 ||
            before.sa_handler != SIG_DFL)
            continue;
        struct sigaction ending = {};
        ending.sa_handler = end_by_signal;
        ending.sa_flags = SA_RESTART;
        ending.sa_mask = ending_set();
        // A clear that races a move to the background goes through rather
        // than stopping the process.
        ::sigaddset(&ending.sa_mask, SIGTTOU);
        ::sigaction(sig, &ending, nullptr);
    }
}

void signals_block()
{
    sigset_t set = ending_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void signals_unblock()
{
    sigset_t set = ending_set();
    for (int sig : ending_signals)
        if (::sigismember(&blocked_at_start, sig) == 1)
            ::sigdelset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool signals_pending()
{
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return false;
    for (int sig : ending_signals)
        if (::sigismember(&pending, sig) == 1)
            return true;
    return false;
}

void signals_remove_on_end(int dir, const char* name)
{
    removal_dir = dir;
    std::strncpy(removal_name, name, sizeof removal_name - 1);
    removal_name[sizeof removal_name - 1] = '\0';
    removal_armed.store(true);
}

void signals_remove_nothing()
{
    removal_armed.store(false);
}

void signals_remove_now()
{
    if (removal_armed.load())
        ::unlinkat(removal_dir, removal_name, 0);
}
