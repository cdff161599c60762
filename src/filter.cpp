#include "filter.hpp"

#include <cerrno>
#include <cstdint>
#include <string_view>

#include <poll.h>

#include "progress.hpp"
#include "row.hpp"
#include "scan.hpp"

// The next whole buffered line, found with memchr and cut by the scanner;
// false when none is buffered.
static bool rewrite_next_line(input_stream& in, output_stream& out, field_slots& slots)
{
    std::string_view line;
    if (!take_line(in, line))
        return false;
    split_buffered_line(line, slots);
    write_buffered_row(out, slots, make_variant_key(slots));
    return true;
}

// The portable path: line after line.
static std::size_t rewrite_lines(input_stream& in, output_stream& out, field_slots& slots)
{
    std::size_t rows = 0;
    while (rewrite_next_line(in, out, slots))
        ++rows;
    return rows;
}

// The vector path: the buffered bytes are classified 64 at a time from the
// start of a line, and every line that ends inside the block is rewritten
// from the block's bit masks, without looking at its bytes again. Lines of
// exactly six single-tab-separated columns, the shape most tools write, are
// copied in a few pieces; any other line inside the block goes through the
// slots. A line that does not end inside its block is found with memchr.
static std::size_t rewrite_blocks(input_stream& in, output_stream& out, field_slots& slots)
{
    std::size_t rows = 0;
    for (;;) {
        std::size_t avail = in.end - in.begin;
        if (avail == 0)
            return rows;
        const char* p = in.buffer + in.begin;
        block_classes c = classify_block(p);
        std::uint64_t lf = avail >= 64 ? c.line_feed : c.line_feed & bit_range(0, static_cast<unsigned>(avail));
        if (lf == 0) {
            if (!rewrite_next_line(in, out, slots))
                return rows;
            ++rows;
            continue;
        }
        rows += static_cast<std::size_t>(__builtin_popcountll(lf));
        unsigned start = 0;
        do {
            auto stop = static_cast<unsigned>(__builtin_ctzll(lf));
            lf &= lf - 1;
            unsigned tab[5];
            if (tab_columns_in_block(c, start, stop, tab)) {
                write_tab_row(out, p + start, stop - start, tab);
            } else {
                clear_slots_from(slots, tokens_in_block(p, c.space, start, stop, slots.slot));
                write_buffered_row(out, slots, make_variant_key(slots));
            }
            start = stop + 1;
        } while (lf != 0);
        skip_line(in, start - 1);
    }
}

std::size_t rewrite_buffered_lines(input_stream& in, output_stream& out)
{
    field_slots slots;
    if (active_scanner() != scanner::portable)
        return rewrite_blocks(in, out, slots);
    return rewrite_lines(in, out, slots);
}

bool input_ready(const input_stream& in)
{
    pollfd p = {in.fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

filter_status filter_rows(input_stream& in, output_stream& out)
{
    for (;;) {
        progress_rows(rewrite_buffered_lines(in, out));
        // Every row so far goes out before a read that would wait, as a
        // complete BGZF member or zstd flush when compressed; while the
        // input flows, compressed rows wait until they fill a whole member.
        bool flushed = in.at_end || !input_ready(in) ? output_flush(out) : output_push(out);
        if (!flushed)
            return filter_status::write_error;
        if (in.at_end)
            return filter_status::ok;
        switch (refill(in)) {
        case refill_status::ok:
        case refill_status::end_of_input:
            break;
        case refill_status::read_error:
            return filter_status::read_error;
        case refill_status::no_memory:
            return filter_status::no_memory;
        case refill_status::data_error:
            return filter_status::data_error;
        }
    }
}
