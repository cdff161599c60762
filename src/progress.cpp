#include "progress.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "sync.hpp"

namespace {

using progress_clock = std::chrono::steady_clock;

// The line is drawn as "\r", its text and an erase to the end of the line,
// so a shorter line leaves nothing of a longer one; cleared with the same
// "\r" and erase.
constexpr char line_start[] = "\r";
constexpr char line_end[] = "\033[K";
constexpr char clear_line[] = "\r\033[K";

constexpr auto first_draw = std::chrono::seconds(1);
constexpr auto redraw = std::chrono::milliseconds(250);

// The widest line drawn: one column short of an 80-column terminal, so the
// cursor never wraps at the margin.
constexpr std::size_t widest = 79;

// The drawing thread's state, set before it starts and read by it.
std::uint64_t total_bytes = 0;
progress_clock::time_point started;
pthread_t drawer;
bool running = false;

// Asks the drawing thread to stop, under `stop_lock`.
std::mutex stop_lock;
std::condition_variable stop_asked;
bool stopping = false;

// Shared with the signal handlers, which may run on any other thread: a
// line is on the terminal; the drawing thread is writing to it; a handler
// is clearing it for the signal that ends the run, after which nothing is
// drawn.
std::atomic<bool> shown{false};
std::atomic<bool> drawing{false};
std::atomic<bool> dying{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers need lock-free flags");

// The terminal on standard error opened once more, without blocking, for
// the handlers' clearing: a terminal whose output is stopped (^S) takes no
// write, and a signal sent to the run must end it all the same (^C on that
// terminal starts its output again, but kill from elsewhere does not).
// -1 when it could not be opened; the handlers then use standard error.
std::atomic<int> clearing_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers read the descriptor");

std::uint64_t monotonic_ns()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Sleeps a millisecond; async-signal-safe.
void nap()
{
    pollfd none = {-1, 0, 0};
    ::poll(&none, 1, 1);
}

// All of it to `fd`, unless the terminal fails, or would still block at
// `until` (of monotonic_ns; 0: no wait). A terminal that is only busy (its
// output buffer full a moment, or another process writing to it) takes the
// rest once it can, so that no half escape sequence stays on it.
// Async-signal-safe.
void put(int fd, const char* text, std::size_t n, std::uint64_t until = 0)
{
    while (n > 0) {
        ssize_t wrote = ::write(fd, text, n);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && monotonic_ns() < until) {
            nap();
            continue;
        }
        if (wrote <= 0)
            return;
        text += wrote;
        n -= static_cast<std::size_t>(wrote);
    }
}

// This process is in the foreground of the terminal on standard error: a
// background job draws nothing, so it is never stopped by SIGTTOU and never
// draws over the job in front. Async-signal-safe.
bool in_foreground()
{
    pid_t front = ::tcgetpgrp(2);
    return front != -1 && front == ::getpgrp();
}

// Writes to the terminal from the drawing thread: `line` tells whether a
// line is then on it. Nothing once a handler is clearing the line.
void show(const char* text, std::size_t n, bool line)
{
    drawing.store(true);
    if (!dying.load() && in_foreground()) {
        put(2, text, n);
        shown.store(line);
    }
    drawing.store(false);
}

struct text {
    char* at;
    std::size_t used;
    std::size_t room;
};

[[gnu::format(printf, 2, 3)]] void add(text& t, const char* format, ...)
{
    if (t.used + 1 >= t.room)
        return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(t.at + t.used, t.room - t.used, format, args);
    va_end(args);
    if (n > 0)
        t.used = std::min(t.used + static_cast<std::size_t>(n), t.room - 1);
}

// n in three significant digits with an SI prefix, rounded: 999, 1.00k,
// 12.3M, 456G. `space` goes between the number and the prefixed unit.
void add_scaled(text& t, std::uint64_t n, const char* space, const char* unit)
{
    if (n < 1000) {
        add(t, "%llu%s%s", static_cast<unsigned long long>(n), space, unit);
        return;
    }
    unsigned __int128 scale = 1000;
    for (const char* prefix = "kMGTPE"; *prefix != '\0'; ++prefix, scale *= 1000) {
        unsigned __int128 ten = 100;
        for (int decimals = 2; decimals >= 0; --decimals, ten /= 10) {
            unsigned __int128 r = (static_cast<unsigned __int128>(n) * ten * 2 + scale) / (scale * 2);
            if (r >= 1000)
                continue;
            auto whole = static_cast<unsigned long long>(r / ten);
            auto part = static_cast<unsigned long long>(r % ten);
            if (decimals == 0)
                add(t, "%llu%s%c%s", whole, space, *prefix, unit);
            else
                add(t, "%llu.%0*llu%s%c%s", whole, decimals, part, space, *prefix, unit);
            return;
        }
    }
}

std::size_t terminal_width()
{
    winsize size = {};
    if (::ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return widest + 1;
    return size.ws_col;
}

void draw()
{
    std::size_t width = std::min(terminal_width() - 1, widest);
    if (width == 0)
        return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(progress_clock::now() - started);
    char line[sizeof line_start + progress_line_room + sizeof line_end];
    std::size_t n = sizeof line_start - 1;
    std::memcpy(line, line_start, n);
    n += progress_line(line + n, width, progress_bytes_read.value.load(std::memory_order_relaxed), total_bytes,
                       progress_rows_made.value.load(std::memory_order_relaxed),
                       static_cast<std::uint64_t>(elapsed.count()));
    std::memcpy(line + n, line_end, sizeof line_end - 1);
    n += sizeof line_end - 1;
    show(line, n, true);
}

// The drawing thread: sleeps until the next draw or until it is asked to
// stop, whichever comes first, so the end of a run never waits for a draw.
void* draw_until_stopped(void*)
{
    progress_clock::time_point next = started + first_draw;
    std::unique_lock<std::mutex> held(stop_lock);
    while (!stop_asked.wait_until(held, next, [] { return stopping; })) {
        held.unlock();
        draw();
        held.lock();
        next += redraw;
        progress_clock::time_point now = progress_clock::now();
        if (next < now)
            next = now + redraw;
    }
    held.unlock();
    if (shown.load())
        show(clear_line, sizeof clear_line - 1, false);
    return nullptr;
}

// Whether `fd` is the terminal `terminal` describes: the same device, or
// /dev/tty, which is the terminal the process runs in.
bool on_terminal(int fd, const struct stat& terminal)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    return st.st_rdev == terminal.st_rdev || (major(st.st_rdev) == 5 && minor(st.st_rdev) == 0);
}

// The terminal on standard error, opened anew without blocking; -1 when
// it cannot be, or when standard error is the multiplexer of
// pseudo-terminals, whose every open makes a new one.
int open_clearing_fd()
{
    struct stat terminal;
    if (::fstat(2, &terminal) != 0 || !S_ISCHR(terminal.st_mode) ||
        (major(terminal.st_rdev) == 5 && minor(terminal.st_rdev) == 2))
        return -1;
    int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || opened.st_rdev != terminal.st_rdev)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

bool progress_wanted(int in_fd, int out_fd, bool allowed)
{
    if (!allowed || !::isatty(2) || ::tcgetpgrp(2) == -1)
        return false;
    struct stat terminal;
    if (::fstat(2, &terminal) != 0)
        return false;
    return !on_terminal(out_fd, terminal) && !on_terminal(in_fd, terminal);
}

std::size_t progress_line(char* line, std::size_t width, std::uint64_t read, std::uint64_t total, std::uint64_t rows,
                          std::uint64_t elapsed_ms)
{
    text t = {line, 0, progress_line_room};
    add(t, "Tarnivel: read ");
    add_scaled(t, read, " ", "B");
    // A file that grew while it was read has no total to tell.
    if (total > 0 && read <= total) {
        add(t, " of ");
        add_scaled(t, total, " ", "B");
        add(t, " (%u%%)", static_cast<unsigned>(static_cast<unsigned __int128>(read) * 100 / total));
    }
    add(t, ", ");
    add_scaled(t, rows, "", "");
    add(t, rows == 1 ? " row, " : " rows, ");
    unsigned __int128 rate = elapsed_ms > 0 ? static_cast<unsigned __int128>(read) * 1000 / elapsed_ms : 0;
    add_scaled(t, rate > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(rate), " ", "B/s");
    return std::min(t.used, std::min(width, progress_line_room - 1));
}

void progress_start(std::uint64_t total)
{
    if (running)
        return;
    total_bytes = total;
    started = progress_clock::now();
    stopping = false;
    shown.store(false);
    dying.store(false);
    // The thread takes no signal: those for the process go to the others,
    // a handler never interrupts a draw, and its writes to the terminal are
    // never stopped by SIGTTOU.
    sigset_t all;
    sigset_t kept;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &kept);
    running = start_thread(drawer, draw_until_stopped, nullptr) == 0;
    ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    if (!running)
        return;
    clearing_fd = open_clearing_fd();
}

void progress_stop()
{
    if (!running)
        return;
    {
        std::lock_guard<std::mutex> held(stop_lock);
        stopping = true;
    }
    stop_asked.notify_one();
    ::pthread_join(drawer, nullptr);
    running = false;
    // A handler still running on another thread finds -1, unless it read
    // the descriptor just before: its write then fails, and it ends the
    // process all the same.
    int fd = clearing_fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

// A draw under way is waited for, up to a second, so that its line never
// lands after the clearing. The wait sleeps rather than spins: a spinning
// handler can keep the drawing thread off the processor (under valgrind,
// which runs one thread at a time, for the whole wait), and then its line
// comes out after all.
void progress_clear_on_signal()
{
    dying.store(true);
    std::uint64_t since = monotonic_ns();
    while (drawing.load() && monotonic_ns() - since < 1000000000u)
        nap();
    // Half a second for a busy terminal; a stopped one (^S) never takes it.
    int fd = clearing_fd.load();
    if (shown.load() && in_foreground())
        put(fd >= 0 ? fd : 2, clear_line, sizeof clear_line - 1, monotonic_ns() + 500000000u);
}
