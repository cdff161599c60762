// The files of a run: the compression an output's name asks for, opening
// the input and the output (a regular output through a new file put in
// place at the end, replace.hpp), the same-file refusal, pipes widened, and
// what a failure leaves of the output. Nothing
// here prints: a failure comes back as the facts of its message (a fault),
// which the driver says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "input.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "replace.hpp"
#include "source.hpp"

// The compression an output's name asks for, as given (a symlink named
// out.gz still gets BGZF). A name that asks for a compression Tarnivel does
// not write is refused, `refused` naming it: plain text under such a name
// would mislead.
output_format output_format_for(std::string_view path, const char*& refused);

// The files of a run, opened by the open_ functions and closed by
// close_files.
struct run_files {
    input_stream in;
    output_stream out;
    source src;
    bool in_inherited = false;  // in.fd was handed over by the caller, so it stays open
    struct stat in_st = {};
    // What a regular input holds from its offset on, for the progress line;
    // 0 when it is not known.
    std::uint64_t in_total = 0;
    bool own = false;           // the output was opened by name, not handed over
    struct stat out_st = {};
    std::string out_created;    // the file this run created in place for the output, if it did
    // A regular output written as a new file, put in place only at the end.
    replacement replace;
    bool replacing = false;
    bool header = false;  // the table starts with header lines, copied through as they are
};

// What a failed run leaves under the output's name, said after the reason.
enum class output_left {
    unsaid,
    it_as_it_was,  // the output the message names was left as it was
    as_it_was,     // the output was left as it was
    none_made,
    emptied,
    damaged_rows,  // rows of data that failed its check went out
};

enum class fault_kind { none, failed, no_memory, same_file };

// A failure, as the facts its message is made of. failed: `step` on `path`
// failed for `reason` (a text), or else for `error` (an errno). no_memory:
// buffers, a decoder's or a compressor's state could not get their memory,
// no fault of the data. same_file: the output `path` is the input file
// `input`.
struct fault {
    fault_kind kind = fault_kind::none;
    const char* step = nullptr;  // "cannot open input"
    const char* path = nullptr;
    int error = 0;
    const char* reason = nullptr;
    output_left left = output_left::unsaid;
    const char* input = nullptr;
    explicit operator bool() const { return kind != fault_kind::none; }
};

fault failure(const char* step, const char* path, int error);
fault failure(const char* step, const char* path, const char* reason);
fault no_memory();

// The reason a source failed: damaged data, with what that left of the
// output, or a decoder without memory, which is no fault of the data.
fault source_fault(const source& src, const char* in_path, output_left left);

// A pipe widened to a MiB, where the system allows it.
void widen_pipe(int fd);

// Opens the output without emptying it: a handed-over descriptor through a
// duplicate, a path by name, an existing regular file of the run's own
// replaced by a new one where it can be; refused when it is the input file.
// A pipe is widened.
fault open_output(run_files& files, const named_path& output, const standard_streams& streams, const char* in_path);

// Readies the opened output for the rows: its compressor for `out_format`
// (whole rows in every write where the descriptor appends), then a file
// written in place emptied, and disk space taken ahead of the writes into a
// regular file of the run's own.
fault ready_output(run_files& files, output_format out_format, const run_plan& plan, const char* out_path);

// Removes what the run made for the output after a failure that left the
// old output untouched: the new file, or the file created in place.
void remove_made_output(run_files& files);

// The fault of an input whose data failed its check, and what that leaves
// of the output: a file written in place is emptied where rows of damaged
// data may have gone into it.
fault input_damaged(run_files& files, const char* in_path);

// Puts the new table in place once every byte is written: it is linked to
// a temporary name, closed (a failed write-back shows there) and renamed
// over the output's name. On a failure the old output stays.
fault put_in_place(run_files& files, const char* out_path);

// Closes what was opened and releases the buffers; after a failure, a new
// file that was to replace the output goes, so the output's name is left as
// it was.
void close_files(run_files& files);
