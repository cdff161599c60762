// Tarnivel: rewrites the identifier column of a six-column variant table as
// the key chrom:pos:allele_lo:allele_hi and writes the table tab-separated.
//
// The driver: arguments, opening both files, the row loop, closing, messages
// and the exit status. Every failure prints one line on standard error and
// exits 1; a run that succeeds prints nothing and exits 0.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter.hpp"
#include "format.hpp"
#include "input.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "progress.hpp"
#include "replace.hpp"
#include "scan.hpp"
#include "signals.hpp"
#include "source.hpp"

#ifndef TARNIVEL_VERSION
#define TARNIVEL_VERSION "unknown"
#endif

static const char usage_text[] =
    "Usage: Tarnivel INPUT OUTPUT\n"
    "Rewrite the identifier column of a variant table as chrom:pos:allele_lo:allele_hi.\n"
    "\n"
    "Reads INPUT (six white-space-separated columns: chromosome, identifier,\n"
    "genetic position, base-pair position, allele 1, allele 2) and writes OUTPUT\n"
    "with the same rows, every column followed by a tab, the identifier replaced\n"
    "by the key. The two alleles in the key are in byte order, so a variant gets\n"
    "the same key whichever allele is listed first.\n"
    "\n"
    "Both paths are file names taken literally ('-' is a file called '-'); use\n"
    "/dev/stdin and /dev/stdout in pipelines. Exactly two paths are taken.\n"
    "An existing OUTPUT is replaced; OUTPUT may not be the INPUT file.\n"
    "/dev/stdin, /dev/stdout, /dev/fd/N and the like use the descriptor the shell\n"
    "gave as it is: read from its offset, written at its offset or appended to\n"
    "after '>>', never emptied.\n"
    "\n"
    "A gzip, BGZF or zstd INPUT is read as such, told by its first bytes; an\n"
    "OUTPUT named *.gz or *.bgz is written as BGZF, *.zst as zstd.\n"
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
    say("Tarnivel: %s %s: %s\n", what, quoted(path).c_str(), std::strerror(error));
    return 1;
}

// Buffers, a decoder's or a compressor's state, or libzstd's workers could
// not get their memory: no fault of the data, and no line is to blame.
static int no_buffers()
{
    say("Tarnivel: cannot allocate buffers: %s\n", std::strerror(ENOMEM));
    return 1;
}

// Which of the standard streams were closed when the program started. Each
// closed one is opened on /dev/null before anything else is opened, so that
// no file Tarnivel opens becomes a standard stream and no message can land
// in a table; using one of them is still a failure.
struct standard_streams {
    bool closed[3] = {false, false, false};
};

static standard_streams hold_standard_streams()
{
    standard_streams streams;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        streams.closed[fd] = true;
        // open takes the lowest free number, which is this one.
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    return streams;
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

// A path from the command line, and the descriptor it names, if any. A
// descriptor the caller handed over is used as it is, never reopened: it
// keeps its offset, its append mode and what the shell's redirection
// decided, and it works for sockets, which cannot be opened by name.
struct named_path {
    const char* path = nullptr;
    int descriptor = -1;  // an open descriptor the path names
    bool closed = false;  // the path names a descriptor that was not open at start
};

// Asked before anything is opened, while descriptor numbers still mean what
// the caller handed over: /dev/fd/3 must not name Tarnivel's own input.
static named_path name_path(const char* path, const standard_streams& streams)
{
    named_path named;
    named.path = path;
    int fd = named_descriptor(path);
    if (fd < 0)
        return named;
    bool open = fd <= 2 ? !streams.closed[fd] : ::fcntl(fd, F_GETFD) != -1;
    if (open)
        named.descriptor = fd;
    else
        named.closed = true;
    return named;
}

static bool allows(int fd, bool writing)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1)
        return false;
    int mode = flags & O_ACCMODE;
    return writing ? mode != O_RDONLY : mode != O_WRONLY;
}

// The first standard stream in `order`, open at start, that holds the file
// at `path` (the same device and inode) and allows the access: a file's own
// name, or any other spelling of it, then uses the descriptor the shell
// gave. -1 when none does.
static int standard_stream_holding(const char* path, const standard_streams& streams, const int (&order)[3],
                                   bool writing)
{
    struct stat st;
    if (::stat(path, &st) != 0)
        return -1;
    for (int fd : order) {
        struct stat held;
        if (!streams.closed[fd] && ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev &&
            held.st_ino == st.st_ino && allows(fd, writing))
            return fd;
    }
    return -1;
}

// False when TARNIVEL_THREADS is not a number the loop can use.
static bool thread_count(thread_choice& choice)
{
    const char* setting = std::getenv("TARNIVEL_THREADS");
    if (setting != nullptr) {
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

// Whether the name ends in `suffix`, whatever the letter case: x.GZ is
// as much a gzip name as x.gz to the user who typed it.
static bool ends_with_suffix(std::string_view name, std::string_view suffix)
{
    if (name.size() < suffix.size())
        return false;
    name.remove_prefix(name.size() - suffix.size());
    for (std::size_t k = 0; k < suffix.size(); ++k) {
        char c = name[k];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[k])
            return false;
    }
    return true;
}

// The compression an output's name asks for, as given (a symlink named
// out.gz still gets BGZF). A name that asks for a compression Tarnivel does
// not write is refused, `refused` naming it: plain text under such a name
// would mislead.
static output_format output_format_for(std::string_view path, const char*& refused)
{
    refused = nullptr;
    if (ends_with_suffix(path, ".gz") || ends_with_suffix(path, ".bgz"))
        return output_format::bgzf;
    if (ends_with_suffix(path, ".zst"))
        return output_format::zstd;
    static const char* const unwritten[][2] = {{".xz", "xz"}, {".bz2", "bzip2"}, {".lz4", "lz4"}, {".zip", "zip"}};
    for (const auto& u : unwritten)
        if (ends_with_suffix(path, u[0]))
            refused = u[1];
    return output_format::plain;
}

// The descriptor the caller handed over for a path: the one it names, or a
// standard stream that holds its file; -1 when it is to be opened by name.
// False when it names a descriptor that was closed at start, or one that
// does not allow the access.
static bool handed_over(const named_path& named, const standard_streams& streams, const int (&order)[3],
                        bool writing, int& fd)
{
    fd = named.descriptor;
    if (named.closed || (fd >= 0 && !allows(fd, writing)))
        return false;
    if (fd < 0)
        fd = standard_stream_holding(named.path, streams, order, writing);
    return true;
}

// The files of a run, opened by open_and_filter and closed by run.
struct run_files {
    input_stream in;
    output_stream out;
    source src;
    bool in_inherited = false;  // in.fd was handed over by the caller, so it stays open
    std::string out_created;    // the file this run created in place for the output, if it did
    // A regular output written as a new file, put in place only at the end.
    replacement replace;
    bool replacing = false;
};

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

// The reason a source failed, as a message: damaged data, or a decoder
// without memory, which is no fault of the data.
static int fail_source(const source& src, const char* in_path, const char* suffix)
{
    if (src.error == ENOMEM || src.reason == nullptr)
        return no_buffers();
    say("Tarnivel: cannot read input %s: %s%s\n", quoted(in_path).c_str(), src.reason, suffix);
    return 1;
}

// Sets the input up for what its first bytes say it holds: a plain table
// stays in the buffer, a compressed one gets a source with those bytes, and
// its first block is decoded and checked before the output is touched.
// The plan learns whether whole BGZF members can be taken from a regular
// file and decoded on the threads. Nonzero: the status of a refusal,
// reported.
static int prepare_input(run_files& files, const struct stat& in_st, run_plan& plan, const char* in_path)
{
    input_stream& in = files.in;
    format_guess guess;
    if (!classify(in, guess))
        return fail("cannot read input", in_path, errno);
    if (const char* refusal = format_refusal(guess.format)) {
        say("Tarnivel: cannot read input %s: %s\n", quoted(in_path).c_str(), refusal);
        return 1;
    }
    if (guess.format == input_format::plain)
        return 0;
    source& src = files.src;
    if (!source_open(src, in.fd, guess.format, in.buffer + in.begin, in.end - in.begin))
        return fail_source(src, in_path, "");
    in.begin = in.scanned = in.end = 0;
    in.at_end = false;
    plan_compressed(plan, S_ISREG(in_st.st_mode), source_bgzf_members(src));
    // The bytes read so far are the source's now.
    if (in.capacity < plan.decoded_chunk) {
        input_release(in);
        if (!input_open(in, in.fd, plan.decoded_chunk))
            return no_buffers();
    }
    in.src = &src;
    if (plan.bgzf_members) {
        if (const char* reason = source_check_first_member(src)) {
            src.reason = reason;
            return fail_source(src, in_path, "");
        }
        return 0;
    }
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
            return fail_source(src, in_path, "");
        if (status == refill_status::read_error)
            return fail("cannot read input", in_path, errno);
    } while (status == refill_status::ok && source_released_unchecked(src) && in.end < in.capacity &&
             input_ready(in));
    return 0;
}

// Opens the output without emptying it: a handed-over descriptor through a
// duplicate, a path by name. Where no file has the name, the new table is
// made as a file that takes the name only at the end (replace.hpp); where
// that cannot be, the file is created in place and noted as created.
static int open_output(const named_path& output, const standard_streams& streams, run_files& files, bool& own)
{
    output_stream& out = files.out;
    const char* out_path = output.path;
    // A descriptor the caller handed over is written through a duplicate:
    // the same offset and append mode, never truncated, and its close still
    // reports a failed write-back while the standard streams stay open for
    // messages. A file Tarnivel opens itself is opened without O_TRUNC, so
    // nothing is emptied before it is known not to be the input.
    int handed = -1;
    if (!handed_over(output, streams, {1, 2, 0}, true, handed))
        return fail("cannot write output", out_path, EBADF);
    own = handed < 0;
    if (!own) {
        out.fd = ::fcntl(handed, F_DUPFD_CLOEXEC, 3);
    } else {
        out.fd = ::open(out_path, O_WRONLY | O_CLOEXEC);
        struct stat link;
        // A symlink to no file yet is created through, in place.
        if (out.fd < 0 && errno == ENOENT && ::lstat(out_path, &link) != 0) {
            replace_start made = replacement_begin_new(files.replace, out_path);
            if (made == replace_start::failed)
                return fail("cannot open output", out_path, errno);
            if (made == replace_start::replacing) {
                files.replacing = true;
                out.fd = files.replace.fd;
                return 0;
            }
            errno = ENOENT;
        }
        if (out.fd < 0 && errno == ENOENT) {
            out.fd = ::open(out_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (out.fd >= 0)
                files.out_created = out_path;
            // A symlink to no file yet: the open below creates its target.
            if (out.fd < 0 && errno == EEXIST) {
                out.fd = ::open(out_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
                char created[PATH_MAX];
                if (out.fd >= 0 && ::realpath(out_path, created) != nullptr)
                    files.out_created = created;
            }
        }
    }
    if (out.fd < 0)
        return fail("cannot open output", out_path, errno);
    return 0;
}

// Removes what the run made for the output after a failure that left the
// old output untouched: the new file, or the file created in place.
static void remove_made_output(run_files& files)
{
    if (files.replacing) {
        replacement_discard(files.replace);
        files.out.fd = -1;
    }
    files.replacing = false;
    if (!files.out_created.empty())
        ::unlink(files.out_created.c_str());
    files.out_created.clear();
}

// Puts the new table in place once every byte is written: it is linked to
// a temporary name, closed (a failed write-back shows there) and renamed
// over the output's name. On a failure the old output stays.
static int put_in_place(run_files& files, const char* out_path)
{
    output_stream& out = files.out;
    const char* left = files.replace.existed ? "it was left as it was" : "no output was made";
    if (int error = replacement_link(files.replace)) {
        remove_made_output(files);
        say("Tarnivel: cannot replace output %s: %s; %s\n", quoted(out_path).c_str(), std::strerror(error), left);
        return 1;
    }
    // Everything was flushed and finished: only the close is left, which
    // reports a failed write-back.
    int fd = out.fd;
    out.fd = files.replace.fd = -1;
    if (::close(fd) != 0) {
        int error = errno;
        remove_made_output(files);
        return fail("cannot write output", out_path, error);
    }
    if (int error = replacement_rename(files.replace)) {
        // A signal that came while the table was put in place ends the run
        // here, once the new file is gone.
        remove_made_output(files);
        if (error == EEXIST)
            say("Tarnivel: cannot replace output %s: another file took its place during the run; that file "
                "was left as it is\n",
                quoted(out_path).c_str());
        else
            say("Tarnivel: cannot replace output %s: %s; %s\n", quoted(out_path).c_str(), std::strerror(error), left);
        return 1;
    }
    files.replacing = false;
    return 0;
}

// A pipe holds 64 KiB unless asked for more, so a writer feeding Tarnivel,
// or Tarnivel feeding a reader, would stop every 64 KiB for the other side
// to catch up; with a MiB each side moves large blocks at a time. Where
// the system allows less (fs.pipe-max-size, a user's pipe quota), the pipe
// stays as it is.
static void widen_pipe(int fd)
{
    // A pipe someone made larger keeps its size.
    constexpr int wide = 1 << 20;
    int now = ::fcntl(fd, F_GETPIPE_SZ);
    if (now >= 0 && now < wide)
        ::fcntl(fd, F_SETPIPE_SZ, wide);
}

// Opens both files, runs the row loop and reports; the caller closes what
// was opened and releases the buffers.
static int open_and_filter(const named_path& input, const named_path& output, const standard_streams& streams,
                           const thread_choice& choice, output_format out_format, run_files& files)
{
    input_stream& in = files.in;
    output_stream& out = files.out;
    const char* in_path = input.path;
    const char* out_path = output.path;
    // The input is opened and checked, and the buffers are allocated, before
    // the output is touched at all: if any of it fails, an existing output
    // keeps what it held.
    int in_fd = -1;
    if (!handed_over(input, streams, {0, 1, 2}, false, in_fd))
        return fail("cannot open input", in_path, EBADF);
    files.in_inherited = in_fd >= 0;
    if (in_fd < 0)
        in_fd = ::open(in_path, O_RDONLY | O_CLOEXEC);
    if (in_fd < 0)
        return fail("cannot open input", in_path, errno);
    in.fd = in_fd;
    struct stat in_st;
    if (::fstat(in_fd, &in_st) != 0)
        return fail("cannot read input", in_path, errno);
    if (S_ISDIR(in_st.st_mode))
        return fail("cannot read input", in_path, EISDIR);
    // An inherited input is read from its offset on, and leaves the offset
    // after what was read, as cat does.
    bool regular = S_ISREG(in_st.st_mode);
    run_plan plan = plan_start(choice, out_format, regular, S_ISFIFO(in_st.st_mode), address_space_limit());
    if (S_ISFIFO(in_st.st_mode))
        widen_pipe(in_fd);
    // What a regular file holds from its offset on, for the progress line;
    // 0 when it is not known.
    off_t in_at = regular ? ::lseek(in_fd, 0, SEEK_CUR) : -1;
    std::uint64_t in_total =
        in_at >= 0 && in_st.st_size > in_at ? static_cast<std::uint64_t>(in_st.st_size - in_at) : 0;
    if (!input_open(in, in_fd, plan.in_capacity))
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
        if (int status = prepare_input(files, in_st, plan, in_path))
            return status;
    }

    if (!output_open(out, -1, plan_rows_capacity(plan, in.capacity)))
        return no_buffers();
    bool own = false;
    if (int status = open_output(output, streams, files, own))
        return status;
    struct stat out_st;
    if (::fstat(out.fd, &out_st) != 0)
        return fail("cannot open output", out_path, errno);
    if (S_ISFIFO(out_st.st_mode))
        widen_pipe(out.fd);
    // The same terminal or socket may well be both (Tarnivel /dev/stdin
    // /dev/stdout): reading and writing it are separate streams. The same
    // file, FIFO or disk would be read back or destroyed.
    if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino && !S_ISCHR(out_st.st_mode) &&
        !S_ISSOCK(out_st.st_mode)) {
        say("Tarnivel: output %s is the input file %s; refusing to overwrite it\n", quoted(out_path).c_str(),
            quoted(in_path).c_str());
        return 1;
    }
    // An existing regular file of the run's own is replaced by a new one
    // where it can be, and otherwise written in place.
    if (own && !files.replacing && files.out_created.empty() && S_ISREG(out_st.st_mode)) {
        replace_start made = replacement_begin(files.replace, out.fd, out_path);
        if (made == replace_start::failed)
            return fail("cannot open output", out_path, errno);
        if (made == replace_start::replacing) {
            ::close(out.fd);
            out.fd = files.replace.fd;
            files.replacing = true;
            if (::fstat(out.fd, &out_st) != 0)
                return fail("cannot open output", out_path, errno);
        }
    }
    // Both files are open: whether the terminal may show progress is known.
    if (progress_wanted(in.fd, out.fd))
        progress_start(in_total);
    if (!regular) {
        if (int status = prepare_input(files, in_st, plan, in_path)) {
            // Refused, or damaged from its first block: nothing of this run
            // stays behind.
            remove_made_output(files);
            return status;
        }
    }
    plan_finish(plan, choice, out_format, regular, in.src != nullptr, in_st.st_size,
                own && S_ISREG(out_st.st_mode));
    // The compressor gets its memory, libzstd's workers theirs, before the
    // output is emptied: a run that cannot have them leaves it as it was.
    bool codec = true;
    if (out_format == output_format::bgzf)
        codec = output_use_bgzf(out);
    int out_flags = ::fcntl(out.fd, F_GETFL);
    out.codec.whole_rows = out_flags != -1 && (out_flags & O_APPEND) != 0;
    if (out_format == output_format::zstd) {
        codec = output_start_zstd(out, plan.zstd_workers);
    }
    if (!codec) {
        remove_made_output(files);
        return no_buffers();
    }
    // A file written in place is emptied now. Only a file that holds
    // something is truncated: on ext4, truncating even an empty file makes
    // its close write out every block at once, which would cost a new
    // output a large part of the run.
    if (own && !files.replacing && S_ISREG(out_st.st_mode) && out_st.st_size > 0 && ::ftruncate(out.fd, 0) != 0)
        return fail("cannot truncate output", out_path, errno);
    // Nobody else writes a file this run opened itself and emptied, so
    // space can be taken ahead of its end and given back when it closes.
    if (own && S_ISREG(out_st.st_mode))
        output_take_ahead(out.fd, in_total);

    if (!plan.parallel)
        output_align(out, plan.write_block);
    filter_status status = plan.parallel
                               ? filter_rows_parallel(in, out, plan.threads, plan.write_block, plan.bgzf_members)
                               : filter_rows(in, out);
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
        say("Tarnivel: cannot read input %s: a line is too long for the memory available: %s\n",
            quoted(in_path).c_str(), std::strerror(ENOMEM));
        return 1;
    case filter_status::data_error:
        // A new file that was to replace the output is dropped, whatever
        // went into it. Written in place, rows of data that failed its
        // check may have gone out: a one-member gzip stream or a zstd frame
        // is checked only at its end. A file Tarnivel opened itself is then
        // emptied, as gzip -d removes its output; anywhere else the rows
        // have gone, and the message says so.
        if (files.replacing && files.src.reason != nullptr && files.src.error != ENOMEM)
            return fail_source(files.src, in_path,
                               files.replace.existed ? "; the output was left as it was" : "; no output was made");
        if (!source_released_unchecked(files.src) || files.src.reason == nullptr)
            return fail_source(files.src, in_path, "");
        if (own && S_ISREG(out_st.st_mode) && ::ftruncate(out.fd, 0) == 0)
            return fail_source(files.src, in_path, "; the output was emptied");
        return fail_source(files.src, in_path, "; the output holds rows of damaged data");
    case filter_status::write_error:
        if (out.error == ENOMEM && out_format != output_format::plain)
            return no_buffers();
        return fail("cannot write output", out_path, out.error);
    }
    if (!output_flush(out) || !output_finish(out))
        return fail("cannot write output", out_path, out.error);
    if (int error = output_return_ahead())
        return fail("cannot write output", out_path, error);
    if (files.replacing) {
        // libzstd's workers end here, so that no thread but this one takes
        // a signal while the new file is put in place.
        output_end_zstd(out);
        progress_stop();
        return put_in_place(files, out_path);
    }
    if (!output_close(out))
        return fail("cannot write output", out_path, out.error);
    return 0;
}

static int run(const named_path& input, const named_path& output, const standard_streams& streams,
               const thread_choice& threads, output_format out_format)
{
    run_files files;
    int status = open_and_filter(input, output, streams, threads, out_format, files);
    progress_stop();
    output_return_ahead();
    // A run that failed leaves the output's name as it was.
    if (files.replacing)
        remove_made_output(files);
    if (files.out.fd >= 0)
        ::close(files.out.fd);
    if (files.in.fd >= 0 && !files.in_inherited)
        ::close(files.in.fd);
    output_release(files.out);
    input_release(files.in);
    source_release(files.src);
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
    if (argc != 3) {
        say("%s", usage_text);
        return 2;
    }
    thread_choice threads;
    if (!thread_count(threads))
        return 2;
    std::string scanner_problem;
    if (!choose_scanner(std::getenv("TARNIVEL_SCANNER"), scanner_problem)) {
        say("Tarnivel: %s\n", scanner_problem.c_str());
        return 2;
    }
    const char* refused = nullptr;
    output_format out_format = output_format_for(argv[2], refused);
    if (refused != nullptr) {
        say("Tarnivel: output %s asks for %s, which Tarnivel does not write; name it .gz or .bgz "
            "(BGZF) or .zst for a compressed table\n",
            quoted(argv[2]).c_str(), refused);
        return 2;
    }
    named_path input = name_path(argv[1], streams);
    named_path output = name_path(argv[2], streams);
    return run(input, output, streams, threads, out_format);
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
