#include "signals.hpp"

#include <signal.h>

#include "progress.hpp"
#include "replace.hpp"

namespace {

// Those a terminal, a shell, a scheduler or a resource limit sends to end
// a run; SIGQUIT and SIGXCPU still leave their core dump after the handler.
constexpr int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGQUIT,
                                  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU};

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
    replacement_remove_on_signal();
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
