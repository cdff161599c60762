// The run's input, before the output is touched: opened (a handed-over
// descriptor as it is, a path by name), told apart by its first bytes and
// its first line, its source set up and its first block checked.
#pragma once

#include "files.hpp"
#include "paths.hpp"
#include "plan.hpp"

// Opens the input and tells what it is, without reading it; a pipe is
// widened.
fault open_input(run_files& files, const named_path& input, const standard_streams& streams);

// Sets the input up for what its first bytes say it holds: a plain table
// stays in the buffer, a compressed one gets a source with those bytes, and
// its first block is decoded and checked before the output is touched. The
// first line is looked at then too: another variant format is refused, and
// header lines are noted (files.header) for the driver to copy through.
// The plan learns whether whole BGZF members can be taken from a regular
// file and decoded on the threads.
fault prepare_input(run_files& files, run_plan& plan, const char* in_path);
