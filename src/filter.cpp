#include "filter.hpp"

#include <cstring>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include <poll.h>

#include "progress.hpp"
#include "row.hpp"
#include "scan.hpp"
#include "scan_paths.hpp"

// The portable path: line after line, each found with memchr and cut byte
// by byte.
static std::size_t rewrite_lines(input_stream& in, output_stream& out)
{
    field_slots slots;
    std::string_view line;
    std::size_t rows = 0;
    while (take_line(in, line)) {
        clear_slots_from(slots, portable_path::find_tokens(line, slots.slot));
        write_buffered_row(out, slots, make_variant_key(slots));
        ++rows;
    }
    return rows;
}

#ifdef TARNIVEL_HAVE_X86_PATHS
// The next whole buffered line, found with memchr from where no line feed
// is known to be (in.scanned), cut by the path's token finder and written
// by the general row writer, which flushes the buffer or writes the row in
// pieces when it must; false when no whole line is buffered. For a line of
// any length: out of line, and called where the row loop holds little.
__attribute__((noinline)) static bool rewrite_next_line(input_stream& in, output_stream& out, scanner path)
{
    std::string_view line;
    if (!take_line(in, line))
        return false;
    field_slots slots;
    clear_slots_from(slots, find_tokens_with(path, line, slots.slot, true));
    write_buffered_row(out, slots, make_variant_key(slots));
    return true;
}

// output_push for the row loop when its output buffer is nearly full: out
// of line, since each path's loop is compiled with every call it makes
// inlined into it.
__attribute__((noinline)) static bool push_rows(output_stream& out)
{
    return output_push(out);
}

// The most that the rows of the lines a block takes (those inside its 64
// bytes, or one line of up to 127) take: a line of n bytes makes a row of
// at most 2n + 10 (each column but the carried one twice, ten separators),
// and k lines take k line feeds of the bytes.
inline constexpr std::size_t window_rows_max = 2 * 128 + 8 * 128;

// The row of the line of n <= 63 bytes that starts at `start` and ends at
// the line feed at `stop` of the block whose classes are c, taken after the
// lines before it with the block's `spoilers`, written at `p`, which has
// room for it. Returns the row's end.
template <class Path>
inline char* rewrite_short_line(char* p, const char* line, std::size_t start, std::size_t stop,
                                const block_classes& c, std::uint64_t& spoilers)
{
    std::size_t tabs[5];
    const std::size_t n = stop - start;
    if (take_tab_row<Path::low_bits, Path::through>(spoilers, c.tab >> start, n, stop, tabs)) {
        // Every piece of a line of up to 36 bytes (six columns and five
        // tabs) has at most 32.
        if (n <= 36)
            return put_tab_row<Path, true>(p, line, n, tabs);
        return put_tab_row<Path, false>(p, line, n, tabs);
    }
    field_slots slots;
    window_tokens(line, c.space >> start, static_cast<unsigned>(n), slots.slot);
    return put_short_row<Path, true>(p, slots);
}

// The same for a line of 64 to 127 bytes, whose white space is space0
// (bytes 0 to 63) and space1 (64 on).
template <class Path>
inline char* rewrite_medium_line(char* p, const char* line, unsigned n, std::uint64_t space0, std::uint64_t space1)
{
    field_slots slots;
    window2_tokens(line, space0, space1, n, slots.slot);
    return put_short_row<Path, false>(p, slots);
}

// The vector paths' loop. The buffered bytes are classified 64 at a time,
// in blocks that each start at a line, and every line that ends inside a
// block is rewritten from the block's classes, cut out for it with shifts,
// without looking at its bytes again; only the line cut by the block's end
// is classified again, in the next block. Lines of exactly six
// single-tab-separated columns, the shape most tools write, are copied in
// a few whole blocks; other lines go through the slots. A line that runs
// past its block is taken with the next 64 bytes when it ends there, and
// otherwise, as is the rest of the buffer, by the general path, line by
// line, as are all lines while the output buffer is nearly full.
template <class Path>
static std::size_t rewrite_blocks(input_stream& in, output_stream& out)
{
    std::size_t rows = 0;
    // Cursors as pointers: the block at the start of the next line, the end
    // of the buffered bytes, and the output room, all in locals, since
    // stores through a row pointer could alias the streams.
    const char* block = in.buffer + in.begin;
    const char* const end = in.buffer + in.end;
    char* next = out.buffer + out.used;
    // As addresses, so that each block compares its start and the output
    // cursor with one bound each: blocks that start after last_whole hold
    // fewer than 64 buffered bytes, and rows may be written at full speed
    // up to `room`. Buffers lie far from either end of the address space,
    // so neither bound wraps around.
    const auto last_whole = reinterpret_cast<std::uintptr_t>(end) - 64;
    auto room_end = [&out] {
        return out.capacity < window_rows_max
                   ? 0
                   : reinterpret_cast<std::uintptr_t>(out.buffer) + out.capacity - window_rows_max;
    };
    std::uintptr_t room = room_end();
    while (block < end) {
        {
            // Bytes past the buffered ones are readable padding (at least
            // 64), never lines.
            block_classes c = Path::classify(block);
            std::uint64_t lf = c.line_feed;
            if (reinterpret_cast<std::uintptr_t>(block) > last_whole) [[unlikely]]
                lf &= ~past_line(static_cast<unsigned>(end - block));
            // Near the end of the output buffer (see below).
            if (reinterpret_cast<std::uintptr_t>(next) > room) [[unlikely]]
                goto one_line;
            if (lf == 0) [[unlikely]] {
                const auto avail = static_cast<std::size_t>(end - block);
                // A line of 64 bytes or more, or the rest of the buffer.
                std::uint64_t lf1 = 0;
                std::uint64_t space1 = 0;
                if (avail > 64) {
                    block_classes c1 = Path::classify(block + 64);
                    lf1 = c1.line_feed;
                    space1 = c1.space;
                    if (avail < 128)
                        lf1 &= ~past_line(static_cast<unsigned>(avail - 64));
                }
                if (lf1 == 0) [[unlikely]] {
                    // No line feed before the end of these bytes.
                    std::size_t known = static_cast<std::size_t>(block - in.buffer) + (avail < 128 ? avail : 128);
                    if (in.scanned < known)
                        in.scanned = known;
                    goto one_line;
                }
                auto n = 64 + static_cast<unsigned>(__builtin_ctzll(lf1));
                next = rewrite_medium_line<Path>(next, block, n, c.space, space1);
                ++rows;
                block += n + 1;
                continue;
            }
            rows += Path::popcount(lf);
            std::uint64_t spoilers = tab_row_spoilers(c);
            std::size_t start = 0;
            do {
                auto stop = static_cast<std::size_t>(__builtin_ctzll(lf));
                lf &= lf - 1;
                next = rewrite_short_line<Path>(next, block + start, start, stop, c, spoilers);
                start = stop + 1;
            } while (lf != 0);
            block += start;
            continue;
        }
    one_line:
        out.used = static_cast<std::size_t>(next - out.buffer);
        // Near the end of the output buffer, its rows go on as the general
        // path would send them when a row no longer fits, and the loop goes
        // on at full speed. A buffer too small for that, or one that stays
        // full (a failed write), takes the lines one by one through the
        // general path, which flushes it when it must.
        if (reinterpret_cast<std::uintptr_t>(next) > room && room != 0) {
            bool sent = push_rows(out);
            next = out.buffer + out.used;
            room = room_end();
            if (sent && reinterpret_cast<std::uintptr_t>(next) <= room)
                continue;
        }
        // The only calls in the loop, where it holds little; the calls that
        // rewrite_next_line makes may flush the output buffer.
        in.begin = static_cast<std::size_t>(block - in.buffer);
        if (in.scanned < in.begin)
            in.scanned = in.begin;
        bool taken = rewrite_next_line(in, out, Path::id);
        next = out.buffer + out.used;
        room = room_end();
        if (!taken)
            break;
        ++rows;
        block = in.buffer + in.begin;
    }
    out.used = static_cast<std::size_t>(next - out.buffer);
    in.begin = static_cast<std::size_t>(block - in.buffer);
    if (in.scanned < in.begin)
        in.scanned = in.begin;
    return rows;
}

// Each path's loop is a function of its own (not inlined into the dispatch
// below), compiled with the whole loop inlined into it.
__attribute__((noinline)) TARNIVEL_FLATTEN static std::size_t rewrite_blocks_sse2(input_stream& in,
                                                                                 output_stream& out)
{
    return rewrite_blocks<sse2_path>(in, out);
}

__attribute__((noinline)) TARNIVEL_AVX2_FLATTEN static std::size_t rewrite_blocks_avx2(input_stream& in,
                                                                                      output_stream& out)
{
    return rewrite_blocks<avx2_path>(in, out);
}
#endif

std::size_t rewrite_buffered_lines(input_stream& in, output_stream& out)
{
    switch (active_scanner()) {
#ifdef TARNIVEL_HAVE_X86_PATHS
    case scanner::avx2:
        return rewrite_blocks_avx2(in, out);
    case scanner::sse2:
        return rewrite_blocks_sse2(in, out);
#endif
    default:
        return rewrite_lines(in, out);
    }
}

bool input_ready(const input_stream& in)
{
    if (in.never_waits)
        return true;
    pollfd p = {in.fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// Reads on, with a failure as the row loops report it: ok once bytes came,
// or the input ended.
static filter_status refill_rows(input_stream& in)
{
    switch (refill(in)) {
    case refill_status::ok:
    case refill_status::end_of_input:
        return filter_status::ok;
    case refill_status::read_error:
        return filter_status::read_error;
    case refill_status::no_memory:
        return filter_status::no_memory;
    case refill_status::data_error:
        return filter_status::data_error;
    }
    return filter_status::read_error;
}

filter_status filter_rows(input_stream& in, output_stream& out)
{
    for (;;) {
        progress_rows(rewrite_buffered_lines(in, out));
        // Every row so far goes out before a read that would wait, as a
        // complete BGZF member or zstd flush when compressed; while the
        // input flows, compressed rows wait until they fill a whole member.
        // From a regular file, which never makes a read wait, rows wait
        // until they fill the buffer.
        bool flushed = in.at_end || !input_ready(in) ? output_flush(out) : in.never_waits || output_push(out);
        if (!flushed)
            return filter_status::write_error;
        if (in.at_end)
            return filter_status::ok;
        if (filter_status status = refill_rows(in); status != filter_status::ok)
            return status;
    }
}

filter_status copy_header_lines(input_stream& in, output_stream& out)
{
    // A header line goes out as its bytes come, so that a long one takes no
    // more memory than the buffer.
    bool line_start = true;
    for (;;) {
        const char* at = in.buffer + in.begin;
        std::size_t n = in.end - in.begin;
        if (n == 0) {
            if (in.at_end)
                break;
            if (!input_ready(in) && !output_flush(out))
                return filter_status::write_error;
            if (filter_status status = refill_rows(in); status != filter_status::ok)
                return status;
            continue;
        }
        // The first row stays for the row loop.
        if (line_start && at[0] != '#')
            break;
        const void* feed = std::memchr(at, '\n', n);
        std::size_t taken = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - at) + 1 : n;
        if (!output_append(out, at, taken))
            return filter_status::write_error;
        in.begin = in.scanned = in.begin + taken;
        line_start = feed != nullptr;
    }
    // A last header line without its line feed gets one, as a row does, so
    // that what is appended after it starts a line of its own.
    if (!line_start && !output_append(out, "\n", 1))
        return filter_status::write_error;
    return output_flush(out) ? filter_status::ok : filter_status::write_error;
}
