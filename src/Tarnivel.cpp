// Tarnivel: rewrites the identifier column of a six-column variant table as
// the key chrom:pos:allele_lo:allele_hi and writes the table tab-separated.
//
// The driver: arguments, settings, the run's steps in order, messages and
// the exit status. The files are opened and closed by files.cpp, and what a
// run uses is decided by plan.cpp. Every failure prints one line on
// standard error and exits 1; a run that succeeds prints nothing and exits 0.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include "files.hpp"
#include "input_file.hpp"
#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"
#include "engine_sizes.hpp"
#include "parallel.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "progress.hpp"
#include "scan.hpp"
#include "signals.hpp"
#include "space_ahead.hpp"

#ifndef TARNIVEL_VERSION
#define TARNIVEL_VERSION "unknown"
#endif

static const char usage_text[] =
    "Usage: Tarnivel [INPUT [OUTPUT]]\n"
    "Rewrite the identifier column of a variant table as chrom:pos:allele_lo:allele_hi.\n"
    "\n"
    "Reads INPUT (six white-space-separated columns: chromosome, identifier,\n"
    "genetic position, base-pair position, allele 1, allele 2) and writes OUTPUT\n"
    "with the same rows, every column followed by a tab, the identifier replaced\n"
    "by the key. The two alleles in the key are in byte order, so a variant gets\n"
    "the same key whichever allele is listed first. Lines that start with '#'\n"
    "before the first row are header lines and are copied as they are; a VCF,\n"
    ".pvar, .psam or BCF file is refused.\n"
    "\n"
    "With no OUTPUT, the table goes to standard output; with no INPUT either, it\n"
    "is read from standard input (not from a terminal): Tarnivel < in.bim | ...\n"
    "Paths are file names taken literally: an INPUT '-' is a file called '-';\n"
    "an OUTPUT '-' is refused (leave it out for standard output, or write ./-).\n"
    "A named OUTPUT is replaced only by a whole table: a failed run leaves it as\n"
    "it was, and OUTPUT may not be the INPUT file. Written through the shell's\n"
    "'>' instead, a failed run leaves a partial table: name the output file.\n"
    "/dev/stdin, /dev/stdout, /dev/fd/N and the like use the descriptor the shell\n"
    "gave as it is: read from its offset, written at its offset or appended to\n"
    "after '>>', never emptied.\n"
    "\n"
    "A gzip, BGZF or zstd INPUT is read as such, told by its first bytes; an\n"
    "OUTPUT named *.gz or *.bgz is written as BGZF, *.zst as zstd. Standard\n"
    "output is plain: pipe it to bgzip, or name a .gz OUTPUT.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "A plain table is rewritten on up to 2 threads (4 with gzip or zstd, 8 with\n"
    "BGZF in or out), one per processor the program may run on; more cut the\n"
    "wall time but take more processor time. TARNIVEL_THREADS=N (1 to 64) sets\n"
    "the number; a plain table into a plain output takes at most 4, as more\n"
    "would only wait for its reads and writes. Any number gives the same table.\n"
    "\n"
    "On a terminal, a run that lasts over a second shows its progress on standard\n"
    "error and clears it at the end; TARNIVEL_PROGRESS=0 turns that off.\n"
    "\n"
    "Exit status: 0 on success, 1 on any failure (with a message), 2 on wrong usage.\n";

// Every message goes out through here: a progress line is stopped and
// cleared first, so the message starts on a clean line and nothing is
// drawn over it.
[[gnu::format(printf, 1, 2)]] static void say(const char* format, ...)
{
    progress_stop();
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

static int fail(const char* what, const char* path, int error)
{
    say("Tarnivel: %s: %s\n", step_on(what, path).c_str(), std::strerror(error));
    return 1;
}

// Buffers, a decoder's or a compressor's state, or libzstd's workers could
// not get their memory: no fault of the data, and no line is to blame.
static int no_buffers()
{
    say("Tarnivel: cannot allocate buffers: %s\n", std::strerror(ENOMEM));
    return 1;
}

// What a failed run left of the output, after the reason.
static const char* left_text(output_left left)
{
    switch (left) {
    case output_left::unsaid:
        break;
    case output_left::it_as_it_was:
        return "; it was left as it was";
    case output_left::as_it_was:
        return "; the output was left as it was";
    case output_left::none_made:
        return "; no output was made";
    case output_left::emptied:
        return "; the output was emptied";
    case output_left::damaged_rows:
        return "; the output holds rows of damaged data";
    }
    return "";
}

// Says a failure the files reported: 1, or 0 when there was none.
static int say_fault(const fault& f)
{
    switch (f.kind) {
    case fault_kind::none:
        return 0;
    case fault_kind::no_memory:
        return no_buffers();
    case fault_kind::same_file:
        say("Tarnivel: %s is the %s; refusing to overwrite it\n", named_file("output", f.path).c_str(),
            f.input == standard_input_path ? "file on standard input" : named_file("input file", f.input).c_str());
        return 1;
    case fault_kind::failed:
        break;
    }
    const char* text = f.reason != nullptr ? f.reason : std::strerror(f.error);
    // A file called '-' that is not there was most likely meant as
    // standard input.
    const char* hint = f.reason == nullptr && f.error == ENOENT && std::strcmp(f.step, "cannot open input") == 0 &&
                               std::strcmp(f.path, "-") == 0
                           ? " (to read standard input, give no input path, or /dev/stdin)"
                           : "";
    say("Tarnivel: %s: %s%s%s\n", step_on(f.step, f.path).c_str(), text, hint, left_text(f.left));
    return 1;
}

// For --help and --version: a full disk or closed pipe must not pass as success.
static int print_and_exit(const char* text, const standard_streams& streams)
{
    if (streams.closed[1]) {
        say("Tarnivel: cannot write standard output: %s\n", std::strerror(EBADF));
        return 1;
    }
    std::fputs(text, stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int error = errno;
        say("Tarnivel: cannot write standard output: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}

// False when TARNIVEL_THREADS is not a number the loop can use.
static bool thread_count(thread_choice& choice)
{
    // Set but empty, as a job script leaves it, is not set.
    const char* setting = std::getenv("TARNIVEL_THREADS");
    if (setting != nullptr && *setting != '\0') {
        unsigned long n = 0;
        const char* p = setting;
        for (; *p >= '0' && *p <= '9' && n <= parallel_max_threads; ++p)
            n = n * 10 + static_cast<unsigned long>(*p - '0');
        if (p == setting || *p != '\0' || n < 1 || n > parallel_max_threads) {
            say("Tarnivel: TARNIVEL_THREADS must be a whole number from 1 to %u, not %s\n", parallel_max_threads,
                quoted(setting).c_str());
            return false;
        }
        choice = thread_choice_for(static_cast<unsigned>(n));
        return true;
    }
    choice = thread_choice_for(0);
    return true;
}

// Why a TARNIVEL_SCANNER setting was refused.
static void say_scanner_refused(const char* setting, const scanner_choice& choice)
{
    const char* name = scanner_name(choice.path);
    switch (choice.refusal) {
    case scanner_refusal::none:
        break;
    case scanner_refusal::unknown_name:
        say("Tarnivel: TARNIVEL_SCANNER must be portable, sse2 or avx2, not %s\n", quoted(setting).c_str());
        break;
    case scanner_refusal::build_lacks:
        say("Tarnivel: TARNIVEL_SCANNER=%s: this build has only the portable scanner\n", name);
        break;
    case scanner_refusal::processor_lacks_avx2:
        say("Tarnivel: TARNIVEL_SCANNER=%s: this processor has no AVX2\n", name);
        break;
    case scanner_refusal::processor_lacks_bmi:
        say("Tarnivel: TARNIVEL_SCANNER=%s: this processor has AVX2 but not BMI1, BMI2 and POPCNT, which the "
            "avx2 scanner also uses\n",
            name);
        break;
    }
}

// Whether the settings allow progress on a terminal: TARNIVEL_PROGRESS=0
// turns it off, and so does TERM=dumb, a terminal that cannot erase a line;
// any other value leaves it on.
static bool progress_allowed()
{
    const char* setting = std::getenv("TARNIVEL_PROGRESS");
    if (setting != nullptr && std::strcmp(setting, "0") == 0)
        return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

// Opens both files, runs the row loop and reports; the caller closes what
// was opened and releases the buffers.
static int open_and_filter(const named_path& input, const named_path& output, const standard_streams& streams,
                           const thread_choice& choice, output_format out_format, bool progress, run_files& files)
{
    input_stream& in = files.in;
    output_stream& out = files.out;
    const char* in_path = input.path;
    const char* out_path = output.path;
    // The input is opened and checked, and the buffers are allocated, before
    // the output is touched at all: if any of it fails, an existing output
    // keeps what it held. An inherited input is read from its offset on, and
    // leaves the offset after what was read, as cat does.
    if (fault f = open_input(files, input, streams))
        return say_fault(f);
    bool regular = S_ISREG(files.in_st.st_mode);
    run_plan plan = plan_start(choice, out_format, regular, S_ISFIFO(files.in_st.st_mode), address_space_limit());
    if (!input_open(in, in.fd, plan.in_capacity))
        return no_buffers();
    in.never_waits = regular;
    // A regular file is read, told apart and its first block checked before
    // the output is touched too, so an input that opens but cannot be read,
    // or is refused, leaves the output as it was. Not a pipe: its first read
    // may wait for a writer that waits for the output; there the output is
    // opened first, and emptied only once the first bytes are told apart.
    if (regular) {
        if (refill(in) == refill_status::read_error)
            return fail("cannot read input", in_path, errno);
        if (fault f = prepare_input(files, plan, in_path))
            return say_fault(f);
    }

    if (!output_open(out, -1, plan_rows_capacity(plan, in.capacity)))
        return no_buffers();
    if (fault f = open_output(files, output, streams, in_path))
        return say_fault(f);
    // Both files are open: whether the terminal may show progress is known.
    if (progress_wanted(in.fd, out.fd, progress))
        progress_start(files.in_total);
    if (!regular) {
        if (fault f = prepare_input(files, plan, in_path)) {
            // Refused, or damaged from its first block: nothing of this run
            // stays behind.
            int status = say_fault(f);
            remove_made_output(files);
            return status;
        }
    }
    plan_finish(plan, choice, out_format, regular, in.src != nullptr, files.in_st.st_size,
                files.own && S_ISREG(files.out_st.st_mode));
    if (fault f = ready_output(files, out_format, plan, out_path))
        return say_fault(f);

    if (!plan.parallel)
        output_align(out, plan.write_block);
    // Header lines go out as they are, ahead of the rows.
    filter_status status = files.header ? copy_header_lines(in, out) : filter_status::ok;
    if (status == filter_status::ok)
        status = plan.parallel ? filter_rows_parallel(in, out, engine_plan_of(plan)) : filter_rows(in, out);
    // After a failure of the input, the rows made so far still go out, a
    // compressor's too (but no end-of-file block); a failed write is final.
    if (status != filter_status::ok && status != filter_status::write_error) {
        int error = errno;
        output_flush(out);
        errno = error;
    }
    switch (status) {
    case filter_status::ok:
        break;
    case filter_status::read_error:
        return fail("cannot read input", in_path, errno);
    case filter_status::no_memory:
        say("Tarnivel: %s: a line is too long for the memory available: %s\n",
            step_on("cannot read input", in_path).c_str(), std::strerror(ENOMEM));
        return 1;
    case filter_status::data_error:
        return say_fault(input_damaged(files, in_path));
    case filter_status::write_error:
        if (out.error == ENOMEM && out_format != output_format::plain)
            return no_buffers();
        return fail("cannot write output", out_path, out.error);
    }
    if (!output_flush(out) || !output_finish(out))
        return fail("cannot write output", out_path, out.error);
    if (int error = space_ahead_give_back())
        return fail("cannot write output", out_path, error);
    if (files.replacing) {
        // libzstd's workers end here, so that no thread but this one takes
        // a signal while the new file is put in place.
        output_end_zstd(out);
        progress_stop();
        return say_fault(put_in_place(files, out_path));
    }
    if (!output_close(out))
        return fail("cannot write output", out_path, out.error);
    return 0;
}

static int run(const named_path& input, const named_path& output, const standard_streams& streams,
               const thread_choice& threads, output_format out_format, bool progress)
{
    run_files files;
    int status = open_and_filter(input, output, streams, threads, out_format, progress, files);
    progress_stop();
    space_ahead_give_back();
    // A run that failed leaves the output's name as it was.
    close_files(files);
    return status;
}

static int tarnivel(int argc, char** argv)
{
    standard_streams streams = hold_standard_streams();
    signals_catch();
    // Past a file-size limit (ulimit -f) a write then fails with EFBIG and
    // is reported, instead of the signal killing the run without a word.
    ::signal(SIGXFSZ, SIG_IGN);
    if (argc == 2) {
        std::string_view arg = argv[1];
        if (arg == "--help" || arg == "-h")
            return print_and_exit(usage_text, streams);
        if (arg == "--version")
            return print_and_exit("Tarnivel " TARNIVEL_VERSION "\n", streams);
    }
    // No path: standard input to standard output; the input alone: to
    // standard output.
    if (argc > 3 || (argc == 1 && ::isatty(STDIN_FILENO))) {
        say("%s", usage_text);
        return 2;
    }
    const char* in_path = argc >= 2 ? argv[1] : standard_input_path;
    const char* out_path = argc == 3 ? argv[2] : standard_output_path;
    if (std::strcmp(out_path, "-") == 0) {
        say("Tarnivel: output '-' is refused: to write standard output, leave the output path out; "
            "for a file called '-', write ./-\n");
        return 2;
    }
    thread_choice threads;
    if (!thread_count(threads))
        return 2;
    const char* scanner_setting = std::getenv("TARNIVEL_SCANNER");
    scanner_choice chosen = choose_scanner(scanner_setting);
    if (chosen.refusal != scanner_refusal::none) {
        say_scanner_refused(scanner_setting, chosen);
        return 2;
    }
    const char* refused = nullptr;
    // Standard output is never compressed by a name.
    output_format out_format = out_path == standard_output_path ? output_format::plain
                                                                : output_format_for(out_path, refused);
    if (refused != nullptr) {
        say("Tarnivel: output %s asks for %s, which Tarnivel does not write; name it .gz or .bgz "
            "(BGZF) or .zst for a compressed table\n",
            quoted(out_path).c_str(), refused);
        return 2;
    }
    named_path input = name_path(in_path, streams);
    named_path output = name_path(out_path, streams);
    return run(input, output, streams, threads, out_format, progress_allowed());
}

int main(int argc, char** argv)
{
    // The buffers of a run are allocated without exceptions; a message's
    // text is not, and memory may be short when one is needed.
    try {
        return tarnivel(argc, argv);
    } catch (const std::bad_alloc&) {
        // The run's own clean-up was skipped: a temporary file goes now.
        signals_remove_now();
        say("Tarnivel: cannot allocate buffers: Cannot allocate memory\n");
        return 1;
    }
}
