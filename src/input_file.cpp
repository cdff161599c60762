#include "input_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter.hpp"
#include "format.hpp"
#include "source.hpp"
#include "source_members.hpp"

fault open_input(run_files& files, const named_path& input, const standard_streams& streams)
{
    const char* in_path = input.path;
    int in_fd = -1;
    if (!handed_over(input, streams, {0, 1, 2}, false, in_fd))
        return failure("cannot open input", in_path, EBADF);
    files.in_inherited = in_fd >= 0;
    if (in_fd < 0)
        in_fd = ::open(in_path, O_RDONLY | O_CLOEXEC);
    if (in_fd < 0)
        return failure("cannot open input", in_path, errno);
    files.in.fd = in_fd;
    struct stat& in_st = files.in_st;
    if (::fstat(in_fd, &in_st) != 0)
        return failure("cannot read input", in_path, errno);
    if (S_ISDIR(in_st.st_mode))
        return failure("cannot read input", in_path, EISDIR);
    if (S_ISFIFO(in_st.st_mode))
        widen_pipe(in_fd);
    off_t in_at = S_ISREG(in_st.st_mode) ? ::lseek(in_fd, 0, SEEK_CUR) : -1;
    files.in_total =
        in_at >= 0 && in_st.st_size > in_at ? static_cast<std::uint64_t>(in_st.st_size - in_at) : 0;
    return {};
}

// Reads until the first bytes tell what the input holds: only while they
// still start some magic number, so that a terminal's first line is never
// held back. False with errno on a failed read.
static bool classify(input_stream& in, format_guess& guess)
{
    for (;;) {
        guess = classify_input(reinterpret_cast<const unsigned char*>(in.buffer + in.begin), in.end - in.begin,
                               in.at_end);
        if (!guess.need_more)
            return true;
        if (refill(in) == refill_status::read_error)
            return false;
    }
}

// Reads until the table's first line can be told apart (first_line_look
// bytes of it, its line feed, or the end of the input), keeping what it
// read for the row loop.
static fault look_at_first_line(run_files& files, const char* in_path)
{
    input_stream& in = files.in;
    for (;;) {
        first_line_guess guess = classify_first_line(in.buffer + in.begin, in.end - in.begin, in.at_end);
        if (guess.kind == first_line_kind::refused) {
            return failure("cannot read input", in_path, guess.reason);
        }
        if (guess.kind != first_line_kind::need_more) {
            files.header = guess.kind == first_line_kind::header;
            return {};
        }
        switch (refill(in)) {
        case refill_status::ok:
        case refill_status::end_of_input:
            break;
        case refill_status::read_error:
            return failure("cannot read input", in_path, errno);
        case refill_status::no_memory:
            return no_memory();
        case refill_status::data_error:
            return source_fault(files.src, in_path, output_left::unsaid);
        }
    }
}

fault prepare_input(run_files& files, run_plan& plan, const char* in_path)
{
    input_stream& in = files.in;
    format_guess guess;
    if (!classify(in, guess))
        return failure("cannot read input", in_path, errno);
    if (const char* refusal = format_refusal(guess.format)) {
        return failure("cannot read input", in_path, refusal);
    }
    if (guess.format == input_format::plain)
        return look_at_first_line(files, in_path);
    source& src = files.src;
    if (!source_open(src, in.fd, guess.format, in.buffer + in.begin, in.end - in.begin))
        return source_fault(src, in_path, output_left::unsaid);
    in.begin = in.scanned = in.end = 0;
    in.at_end = false;
    bool regular = S_ISREG(files.in_st.st_mode);
    plan_compressed(plan, regular, source_bgzf_members(src));
    if (plan.bgzf_members) {
        // The first member is decoded and checked before the output is
        // touched; its data shows the first line. A table that starts with
        // header lines, or whose first member is too short to tell, is read
        // as one decoded stream instead, so that its header is copied
        // before the threads take the members.
        char first[first_line_look];
        std::size_t first_size = 0;
        if (const char* reason = source_check_first_member(src, first, sizeof first, first_size)) {
            src.reason = reason;
            return source_fault(src, in_path, output_left::unsaid);
        }
        first_line_guess look = classify_first_line(first, first_size, false);
        if (look.kind == first_line_kind::refused) {
            return failure("cannot read input", in_path, look.reason);
        }
        if (look.kind != first_line_kind::table)
            plan_compressed(plan, regular, false);
    }
    // The bytes read so far are the source's now.
    if (in.capacity < plan.decoded_chunk) {
        input_release(in);
        if (!input_open(in, in.fd, plan.decoded_chunk))
            return no_memory();
    }
    in.src = &src;
    if (plan.bgzf_members)
        return {};
    // The first block is decoded and checked before the output is touched.
    // A gzip member or zstd frame is checked only at its end, so as long as
    // what came out is not checked yet, decoding goes on as far as the
    // buffer holds: a small member's CRC, a frame's checksum, a fault in
    // that much then leaves the output untouched too. No read that would
    // wait is made for it.
    refill_status status;
    do {
        status = refill(in);
        if (status == refill_status::data_error)
            return source_fault(src, in_path, output_left::unsaid);
        if (status == refill_status::read_error)
            return failure("cannot read input", in_path, errno);
    } while (status == refill_status::ok && source_released_unchecked(src) && in.end < in.capacity &&
             input_ready(in));
    return look_at_first_line(files, in_path);
}

