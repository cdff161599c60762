#include "filter.hpp"

#include <string_view>

#include "row.hpp"
#include "scan.hpp"

// The next buffered line into the slots: most lines are short enough to be
// found and cut in one pass over one block; the rest take the general path.
static bool next_line(input_stream& in, field_slots& slots)
{
    std::size_t count;
    std::size_t n = find_short_line(in.buffer + in.begin, in.end - in.begin, slots.slot, count);
    if (n != no_short_line) {
        clear_slots_from(slots, count);
        skip_line(in, n);
        return true;
    }
    std::string_view line;
    if (!take_line(in, line))
        return false;
    split_buffered_line(line, slots);
    return true;
}

filter_status filter_rows(input_stream& in, output_stream& out)
{
    field_slots slots;
    for (;;) {
        while (next_line(in, slots))
            write_buffered_row(out, slots, make_variant_key(slots));
        if (!output_flush(out))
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
        }
    }
}
