// The row loop on several threads, for regular files and for plain tables
// through a pipe: the same bytes as filter_rows, in the same order.
#pragma once

#include <cstddef>

#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"
#include "plan.hpp"

// Rewrites the rows of in.fd on plan.threads threads (at least 1) into
// out.fd. `in` may hold bytes already read; it and `out` become the first
// thread's buffers, and the other threads get buffers of their own, the
// input ones of in.capacity bytes, read in turn in steps of at most that
// much. Returns and reports like filter_rows: errno for read_error,
// out.error for write_error. Fewer threads are used when no more can be
// started. A regular file not opened for appending is written in blocks of
// plan.write_block bytes at block-aligned offsets; a write_block of 0, or
// any other output, gets whole rows in every write.
//
// chunk_mode::decoded and members take the bytes from in.src: decoded, one
// read turn at a time, on a thread of its own when more than one can be
// started; or as whole BGZF members that the threads decode side by side,
// until the data is not BGZF any more. A data_error leaves in.src->reason
// set; the rows before it are those of the data that was checked, or for a
// source that releases bytes before their check, of what it released.
filter_status filter_rows_parallel(input_stream& in, output_stream& out, const engine_plan& plan);
