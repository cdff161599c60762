// Tarnivel: rewrites the identifier column of a six-column variant table as
// the key chrom:pos:allele_lo:allele_hi and writes the table tab-separated.
//
// The driver: arguments, opening both files, the row loop, closing, messages
// and the exit status. Every failure prints one line on standard error and
// exits 1; a run that succeeds prints nothing and exits 0.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "paths.hpp"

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
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "A regular INPUT is rewritten on up to 4 threads, one per processor the program\n"
    "may run on; TARNIVEL_THREADS=N (1 to 64) sets the number. Any number gives\n"
    "the same output.\n"
    "\n"
    "Exit status: 0 on success, 1 on any failure (with a message), 2 on wrong usage.\n";

static int fail(const char* what, const char* path, int error)
{
    std::fprintf(stderr, "Tarnivel: %s %s: %s\n", what, quoted(path).c_str(), std::strerror(error));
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
        std::fprintf(stderr, "Tarnivel: cannot write standard output: %s\n", std::strerror(EBADF));
        return 1;
    }
    std::fputs(text, stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int error = errno;
        std::fprintf(stderr, "Tarnivel: cannot write standard output: %s\n", std::strerror(error));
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

// More threads than this gain nothing here: the reads and writes, which go
// one at a time, are then the limit.
constexpr unsigned default_threads = 4;

// The threads the row loop may use: TARNIVEL_THREADS when it is set,
// otherwise the processors this process may run on, at most default_threads.
// False when TARNIVEL_THREADS is not a number the loop can use.
static bool thread_count(unsigned& threads)
{
    const char* setting = std::getenv("TARNIVEL_THREADS");
    if (setting != nullptr) {
        unsigned long n = 0;
        const char* p = setting;
        for (; *p >= '0' && *p <= '9' && n <= parallel_max_threads; ++p)
            n = n * 10 + static_cast<unsigned long>(*p - '0');
        if (p == setting || *p != '\0' || n < 1 || n > parallel_max_threads) {
            std::fprintf(stderr, "Tarnivel: TARNIVEL_THREADS must be a whole number from 1 to %u, not %s\n",
                         parallel_max_threads, quoted(setting).c_str());
            return false;
        }
        threads = static_cast<unsigned>(n);
        return true;
    }
    // On a machine of more than 1024 processors the fixed set is too small
    // and the call fails; there are plenty then.
    cpu_set_t cpus;
    int available = static_cast<int>(default_threads);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        available = CPU_COUNT(&cpus);
    threads = static_cast<unsigned>(std::clamp(available, 1, static_cast<int>(default_threads)));
    return true;
}

// The files of a run, opened by open_and_filter and closed by run.
struct run_files {
    input_stream in;
    output_stream out;
    bool in_inherited = false;  // in.fd was handed over by the caller, so it stays open
};

// Opens both files, runs the row loop and reports; the caller closes what
// was opened and releases the buffers.
static int open_and_filter(const named_path& input, const named_path& output, const standard_streams& streams,
                           unsigned threads, run_files& files)
{
    input_stream& in = files.in;
    output_stream& out = files.out;
    const char* in_path = input.path;
    const char* out_path = output.path;
    // The input is opened and checked, and the buffers are allocated, before
    // the output is touched at all: if any of it fails, an existing output
    // keeps what it held.
    if (input.closed)
        return fail("cannot open input", in_path, EBADF);
    int in_fd = input.descriptor;
    if (in_fd >= 0 && !allows(in_fd, false))
        return fail("cannot open input", in_path, EBADF);
    if (in_fd < 0)
        in_fd = standard_stream_holding(in_path, streams, {0, 1, 2}, false);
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
    // Reading a regular file never waits for a writer, so its chunks can be
    // read ahead and rewritten on several threads. Anything else (a pipe, a
    // terminal) goes line after line on one thread, every finished row out
    // before the next read waits. An inherited input is read from its
    // offset on, and leaves the offset after what was read, as cat does.
    bool parallel = S_ISREG(in_st.st_mode) && threads > 1;
    bool buffers = input_open(in, in_fd, parallel ? parallel_chunk_size : input_default_capacity);
    if (!buffers || !output_open(out, -1)) {
        std::fprintf(stderr, "Tarnivel: cannot allocate buffers: %s\n", std::strerror(ENOMEM));
        return 1;
    }
    // A regular file is read once before the output is touched too, so an
    // input that opens but cannot be read leaves the output as it was. Not a
    // pipe: its first read may wait for a writer that waits for the output.
    if (S_ISREG(in_st.st_mode) && refill(in) == refill_status::read_error)
        return fail("cannot read input", in_path, errno);

    // A descriptor the caller handed over is written through a duplicate:
    // the same offset and append mode, never truncated, and its close still
    // reports a failed write-back while the standard streams stay open for
    // messages. A file Tarnivel opens itself is opened without O_TRUNC, so
    // nothing is emptied before it is known not to be the input.
    if (output.closed)
        return fail("cannot write output", out_path, EBADF);
    int handed = output.descriptor;
    if (handed >= 0 && !allows(handed, true))
        return fail("cannot write output", out_path, EBADF);
    if (handed < 0)
        handed = standard_stream_holding(out_path, streams, {1, 2, 0}, true);
    bool own = handed < 0;
    out.fd = own ? ::open(out_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666) : ::fcntl(handed, F_DUPFD_CLOEXEC, 3);
    if (out.fd < 0)
        return fail("cannot open output", out_path, errno);
    struct stat out_st;
    if (::fstat(out.fd, &out_st) != 0)
        return fail("cannot open output", out_path, errno);
    // The same terminal or socket may well be both (Tarnivel /dev/stdin
    // /dev/stdout): reading and writing it are separate streams. The same
    // file, FIFO or disk would be read back or destroyed.
    if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino && !S_ISCHR(out_st.st_mode) &&
        !S_ISSOCK(out_st.st_mode)) {
        std::fprintf(stderr, "Tarnivel: output %s is the input file %s; refusing to overwrite it\n",
                     quoted(out_path).c_str(), quoted(in_path).c_str());
        return 1;
    }
    // Only a file that holds something is truncated: on ext4, truncating
    // even an empty file makes its close write out every block at once,
    // which would cost a new output a large part of the run.
    if (own && S_ISREG(out_st.st_mode) && out_st.st_size > 0 && ::ftruncate(out.fd, 0) != 0)
        return fail("cannot truncate output", out_path, errno);

    // Block-aligned writes only into a regular file Tarnivel opened itself:
    // a handed-over one may be shared (an offset the shell moves on, or
    // several runs appending), and gets whole rows in every write.
    std::size_t write_block = own && S_ISREG(out_st.st_mode) ? parallel_write_block : 0;
    switch (parallel ? filter_rows_parallel(in, out, threads, write_block) : filter_rows(in, out)) {
    case filter_status::ok:
        break;
    case filter_status::read_error:
        return fail("cannot read input", in_path, errno);
    case filter_status::no_memory:
        std::fprintf(stderr, "Tarnivel: cannot read input %s: a line is too long for the memory available: %s\n",
                     quoted(in_path).c_str(), std::strerror(ENOMEM));
        return 1;
    case filter_status::write_error:
        return fail("cannot write output", out_path, out.error);
    }
    if (!output_close(out))
        return fail("cannot write output", out_path, out.error);
    return 0;
}

static int run(const named_path& input, const named_path& output, const standard_streams& streams,
               unsigned threads)
{
    run_files files;
    int status = open_and_filter(input, output, streams, threads, files);
    if (files.out.fd >= 0)
        ::close(files.out.fd);
    if (files.in.fd >= 0 && !files.in_inherited)
        ::close(files.in.fd);
    output_release(files.out);
    input_release(files.in);
    return status;
}

static int tarnivel(int argc, char** argv)
{
    standard_streams streams = hold_standard_streams();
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
        std::fputs(usage_text, stderr);
        return 2;
    }
    unsigned threads = 1;
    if (!thread_count(threads))
        return 2;
    named_path input = name_path(argv[1], streams);
    named_path output = name_path(argv[2], streams);
    return run(input, output, streams, threads);
}

int main(int argc, char** argv)
{
    // The buffers of a run are allocated without exceptions; a message's
    // text is not, and memory may be short when one is needed.
    try {
        return tarnivel(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("Tarnivel: cannot allocate buffers: Cannot allocate memory\n", stderr);
        return 1;
    }
}
