// Progress on a terminal: while a long run goes on, one line on standard
// error, redrawn a few times a second by a thread that sleeps in between,
// tells how much of the input was read and how many rows were made. Shown
// only when standard error is the terminal the process runs in and neither
// the output nor the input is that terminal; never when standard error is
// anything else, so scripts and logs see nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// What the run has done, counted whether or not progress is shown: one
// relaxed addition per read(2) of the input and per refill or chunk of
// rows, never per row. Each count has a cache line of its own, so the
// threads that add rows do not slow the reads.
struct alignas(64) progress_count {
    std::atomic<std::uint64_t> value{0};
};

// Bytes read(2) from the input's descriptor: for a compressed input the
// compressed bytes, as they are on disk.
inline progress_count progress_bytes_read;
// Rows rewritten into the output buffers.
inline progress_count progress_rows_made;

// After a read(2) of the input: its result.
inline void progress_read(ssize_t got)
{
    if (got > 0)
        progress_bytes_read.value.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
}

// After a refill's or a chunk's rows are rewritten.
inline void progress_rows(std::size_t rows)
{
    if (rows > 0)
        progress_rows_made.value.fetch_add(rows, std::memory_order_relaxed);
}

// Whether a run shows progress: standard error is the terminal this process
// runs in (its controlling terminal), the output and the input are not that
// terminal (rows or typed lines would be drawn over), and the settings
// allow it (`allowed`: the driver reads them). Asked once both are open.
bool progress_wanted(int in_fd, int out_fd, bool allowed);

// Room for a line, whatever the counts and the width.
inline constexpr std::size_t progress_line_room = 96;

// The text of the line, for `read` of `total` bytes (0: the total is not
// known), `rows` rows, `elapsed_ms` into the run, in at most `width`
// columns (at most progress_line_room - 1); its length, written into
// `line` without a terminating NUL. For example
//     Tarnivel: read 1.21 GB of 3.40 GB (35%), 12.3M rows, 152 MB/s
//     Tarnivel: read 2.10 kB, 80 rows, 1.05 kB/s
std::size_t progress_line(char* line, std::size_t width, std::uint64_t read, std::uint64_t total, std::uint64_t rows,
                          std::uint64_t elapsed_ms);

// Starts the thread that draws the line: first about a second after this
// call, then four times a second, each time only while this process is in
// the foreground of the terminal. `total`: the bytes the input holds from
// its offset, 0 when not known. When no thread can be started, nothing is
// shown.
void progress_start(std::uint64_t total);

// Stops the thread, waits for it and clears the line if one is drawn.
// Nothing happens when progress is not on, or no more after the first
// call. Every message, and the end of every run, comes after it.
void progress_stop();

// For the handler of a signal that ends the run (signals.hpp): clears the
// line if one is drawn, and no line is drawn after it. Async-signal-safe.
void progress_clear_on_signal();
