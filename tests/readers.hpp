// Readers a test puts into an input stream or a source, so that reads end
// wherever it wants, or fail, without the code under test knowing.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>

#include <unistd.h>

#include "input.hpp"
#include "source.hpp"

inline constexpr std::size_t read_plan_fails = static_cast<std::size_t>(-1);

// Read k asks for at most sizes[k % count] bytes (0: no limit;
// read_plan_fails: the read fails with EIO). One plan may serve the streams
// of every thread, so the reads are counted across them.
struct planned_reads {
    const std::size_t* sizes = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> reads{0};
};

inline ssize_t read_by_plan(void* context, input_stream& in, char* dst, std::size_t want)
{
    planned_reads& plan = *static_cast<planned_reads*>(context);
    std::size_t limit = plan.sizes[plan.reads.fetch_add(1, std::memory_order_relaxed) % plan.count];
    if (limit == read_plan_fails) {
        // As a failed read(2) of the descriptor, or of the source's.
        if (in.src != nullptr) {
            in.src->error = EIO;
            in.src->reason = nullptr;
        }
        errno = EIO;
        return -1;
    }
    if (limit != 0 && want > limit)
        want = limit;
    return input_read(in, dst, want);
}

// A plan of no sizes leaves the stream's own reads.
inline void use_read_plan(input_stream& in, planned_reads& plan)
{
    in.reader = plan.count == 0 ? input_reader{} : input_reader{read_by_plan, &plan};
}

// A source's reads of its descriptor, at most *context bytes each (0: no
// limit).
inline ssize_t read_at_most(void* context, int fd, void* dst, std::size_t want)
{
    std::size_t limit = *static_cast<const std::size_t*>(context);
    return ::read(fd, dst, limit != 0 && want > limit ? limit : want);
}

inline void limit_source_reads(source& s, const std::size_t& limit)
{
    s.read = read_at_most;
    s.read_context = const_cast<std::size_t*>(&limit);
}
