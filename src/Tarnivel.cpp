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
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"
#include "parallel.hpp"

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
    "An existing OUTPUT is replaced (/dev/stdout, /dev/fd/N and the like are\n"
    "appended to); OUTPUT may not be the INPUT file.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "A regular INPUT is rewritten on up to 4 threads, one per processor the program\n"
    "may run on; TARNIVEL_THREADS=N (1 to 64) sets the number. Any number gives\n"
    "the same output.\n"
    "\n"
    "Exit status: 0 on success, 1 on any failure (with a message), 2 on wrong usage.\n";

// Paths are shown in single quotes; control bytes are escaped so a strange
// file name cannot rewrite the user's terminal.
static std::string quoted(const char* path)
{
    std::string q = "'";
    for (const char* p = path; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            q += esc;
        } else {
            q += static_cast<char>(c);
        }
    }
    q += "'";
    return q;
}

static int fail(const char* what, const char* path, int error)
{
    std::fprintf(stderr, "Tarnivel: %s %s: %s\n", what, quoted(path).c_str(), std::strerror(error));
    return 1;
}

// For --help and --version: a full disk or closed pipe must not pass as success.
static int print_and_exit(const char* text)
{
    std::fputs(text, stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int error = errno;
        std::fprintf(stderr, "Tarnivel: cannot write standard output: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}

// /dev/stdout, /dev/fd/N and /proc/self/fd/N name a descriptor the caller
// opened already, and the caller's redirection ('>' or '>>') has decided
// whether the file was emptied: such an output is appended to, never
// truncated, so 'Tarnivel in /dev/stdout >> all' keeps what 'all' held.
static bool names_open_descriptor(std::string_view path)
{
    return path == "/dev/stdout" || path == "/dev/stderr" || path.starts_with("/dev/fd/") ||
           path.starts_with("/proc/self/fd/");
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

// Opens both files, runs the row loop and reports; the caller closes what
// was opened (in.fd and out.fd) and releases the buffers.
static int open_and_filter(const char* in_path, const char* out_path, unsigned threads, input_stream& in,
                           output_stream& out)
{
    // The input is opened and checked, and the buffers are allocated, before
    // the output is touched at all: if any of it fails, an existing output
    // keeps what it held.
    int in_fd = ::open(in_path, O_RDONLY | O_CLOEXEC);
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
    // before the next read waits.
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

    // Opened without O_TRUNC: nothing is emptied before the output is known
    // not to be the input.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    bool descriptor = names_open_descriptor(out_path);
    if (descriptor)
        flags |= O_APPEND;
    out.fd = ::open(out_path, flags, 0666);
    if (out.fd < 0)
        return fail("cannot open output", out_path, errno);
    struct stat out_st;
    if (::fstat(out.fd, &out_st) != 0)
        return fail("cannot open output", out_path, errno);
    // The same terminal may well be both (Tarnivel /dev/stdin /dev/stdout);
    // the same file, FIFO or disk would be read back or destroyed.
    if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino && !S_ISCHR(out_st.st_mode)) {
        std::fprintf(stderr, "Tarnivel: output %s is the input file %s; refusing to overwrite it\n",
                     quoted(out_path).c_str(), quoted(in_path).c_str());
        return 1;
    }
    // Only a file that holds something is truncated: on ext4, truncating
    // even an empty file makes its close write out every block at once,
    // which would cost a new output a large part of the run.
    if (S_ISREG(out_st.st_mode) && !descriptor && out_st.st_size > 0 && ::ftruncate(out.fd, 0) != 0)
        return fail("cannot truncate output", out_path, errno);

    switch (parallel ? filter_rows_parallel(in, out, threads) : filter_rows(in, out)) {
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

static int run(const char* in_path, const char* out_path, unsigned threads)
{
    input_stream in;
    output_stream out;
    int status = open_and_filter(in_path, out_path, threads, in, out);
    if (out.fd >= 0)
        ::close(out.fd);
    if (in.fd >= 0)
        ::close(in.fd);
    output_release(out);
    input_release(in);
    return status;
}

int main(int argc, char** argv)
{
    if (argc == 2) {
        std::string_view arg = argv[1];
        if (arg == "--help" || arg == "-h")
            return print_and_exit(usage_text);
        if (arg == "--version")
            return print_and_exit("Tarnivel " TARNIVEL_VERSION "\n");
    }
    if (argc != 3) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    unsigned threads = 1;
    if (!thread_count(threads))
        return 2;
    return run(argv[1], argv[2], threads);
}
