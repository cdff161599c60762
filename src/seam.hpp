// The lines that chunk edges cut. The seam is the line that runs on from
// the chunks before: each chunk in turn finishes it with its bytes up to its
// first line feed and leaves the bytes after its last line feed as the seam
// for the next, so that only lines cut by an edge are copied.
#pragma once

#include <cstddef>

#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"

// Rewrites the whole lines of [from, to), which ends with a line feed or,
// when `at_end`, may end without one; the rows made.
inline std::size_t rewrite_range(char* base, std::size_t from, std::size_t to, bool at_end, output_stream& out)
{
    if (to <= from)
        return 0;
    input_stream lines;
    lines.buffer = base + from;
    lines.capacity = lines.end = to - from;
    lines.at_end = at_end;
    return rewrite_buffered_lines(lines, out);
}

// With the seam turn, for the chunk data[0, size) (which has input_padding
// bytes after it): the first row, from the seam and the chunk's bytes up
// to its first line feed, and the seam for the next chunk, none after the
// `last_chunk`. Returns where the chunk's own whole lines begin and end (0
// and 0 when it has no line feed); false when the seam cannot grow. Once
// a long line is through, the seam shrinks back to `chunk_capacity`.
bool join_seam(input_stream& seam, char* data, std::size_t size, bool last_chunk, std::size_t chunk_capacity,
               output_stream& out, std::size_t& first, std::size_t& last);

// After the last chunk's whole lines: the input's unterminated end, which
// is the last row, from the chunk's bytes after its last line feed, or from
// the seam when the chunk had none (`last` 0); the rows made.
std::size_t rewrite_input_end(input_stream& seam, char* data, std::size_t size, std::size_t last, output_stream& out);
