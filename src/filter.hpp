// The row loop: every input line becomes one output row, in order.
#pragma once

#include "input.hpp"
#include "output.hpp"

// data_error: the input's source failed; in.src tells why.
enum class filter_status { ok, read_error, write_error, no_memory, data_error };

// Runs until the input is exhausted or something fails; errno (or out.error
// for write_error) tells the reason. The output is flushed before every read
// of the input, so no finished row waits while the input is waited for.
// The output is flushed but not closed.
filter_status filter_rows(input_stream& in, output_stream& out);

// True when a read of the input would not wait: a regular file, or a pipe
// or terminal with bytes ready.
bool input_ready(const input_stream& in);

// Rewrites every whole line buffered in `in`, and the unterminated rest too
// once in.at_end is set, without reading or flushing; the rows written.
std::size_t rewrite_buffered_lines(input_stream& in, output_stream& out);
