// The row loop: every input line becomes one output row, in order.
#pragma once

#include <cstddef>

#include "input.hpp"
#include "output.hpp"

// data_error: the input's source failed; in.src tells why.
enum class filter_status { ok, read_error, write_error, no_memory, data_error };

// Runs until the input is exhausted or something fails; errno (or out.error
// for write_error) tells the reason. The output is flushed before every read
// of the input, so no finished row waits while the input is waited for.
// The output is flushed but not closed.
filter_status filter_rows(input_stream& in, output_stream& out);

// Copies the header lines that start the table (lines that start with '#',
// before the first that does not, as PLINK reads them) to the output as
// they are, line feed and all (one is added after a last line that has
// none), and flushes them, so that the row loop starts at the first row.
// Before a read that would wait, what is copied goes out first.
filter_status copy_header_lines(input_stream& in, output_stream& out);

// True when a read of the input would not wait: a regular file, or a pipe
// or terminal with bytes ready.
bool input_ready(const input_stream& in);

// Rewrites every whole line buffered in `in`, and the unterminated rest too
// once in.at_end is set, without reading or flushing, by the active
// scanner's path. Returns the number of rows written (a row that went to
// the stream counts even when its write then fails).
std::size_t rewrite_buffered_lines(input_stream& in, output_stream& out);
