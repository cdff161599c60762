// LD_PRELOAD library for the tests of aligned writes: every write(2),
// writev(2), pwrite(2) and pwritev(2) (and their 64-bit names) into a
// regular file is recorded, as one line of the file that
// WRITE_OFFSETS_LOG names, after it is made:
//
//     DEV INO OFFSET BYTES LAST PATH
//
// the file's device and inode numbers (a temporary file that is renamed or
// linked into place keeps them), the offset the write started at (the
// descriptor's offset before it, the end of the file for a descriptor
// opened for appending, or the offset a pwrite names), the bytes it wrote
// (-1 for a failure), the last of them as a number (-1 for none) and the
// name the descriptor is open on. Writes into anything else (pipes,
// terminals, devices) are not recorded. Without WRITE_OFFSETS_LOG nothing
// is. The writes themselves go ahead unchanged; the log is written with
// raw system calls, which this library does not see.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwritev64)(int, const struct iovec*, int, off64_t);

// Looked up at the first call, whichever thread makes it: a library loaded
// before this one may write before this one's constructors run.
static pthread_once_t found = PTHREAD_ONCE_INIT;

static void look_up_real_calls(void)
{
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
    real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    real_pwrite64 = (ssize_t(*)(int, const void*, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
    real_pwritev = (ssize_t(*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "pwritev");
    real_pwritev64 = (ssize_t(*)(int, const struct iovec*, int, off64_t))dlsym(RTLD_NEXT, "pwritev64");
}

static void find_real_calls(void)
{
    pthread_once(&found, look_up_real_calls);
}

// What is known of a write before it is made: whether it is recorded at
// all, the file, and where it starts.
struct write_start {
    int recorded;
    struct stat st;
    long long offset;
};

// `at` is the offset a pwrite names, or -1 for the descriptor's own.
static struct write_start before_write(int fd, long long at)
{
    struct write_start w;
    w.recorded = 0;
    w.offset = at;
    const char* log = getenv("WRITE_OFFSETS_LOG");
    if (log == NULL || *log == '\0' || fstat(fd, &w.st) != 0 || !S_ISREG(w.st.st_mode))
        return w;
    if (at < 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && (flags & O_APPEND) != 0)
            w.offset = (long long)w.st.st_size;
        else
            w.offset = (long long)lseek(fd, 0, SEEK_CUR);
    }
    w.recorded = 1;
    return w;
}

// The last of the first `put` bytes of the pieces, or -1.
static int last_byte(const struct iovec* part, int count, ssize_t put)
{
    if (put <= 0)
        return -1;
    size_t left = (size_t)put;
    for (int k = 0; k < count; ++k) {
        if (left <= part[k].iov_len)
            return ((const unsigned char*)part[k].iov_base)[left - 1];
        left -= part[k].iov_len;
    }
    return -1;
}

static void after_write(int fd, const struct write_start* w, const struct iovec* part, int count, ssize_t put)
{
    if (!w->recorded)
        return;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    char line[4400];
    int size = snprintf(line, sizeof line, "%llu %llu %lld %lld %d %s\n", (unsigned long long)w->st.st_dev,
                        (unsigned long long)w->st.st_ino, w->offset, (long long)put, last_byte(part, count, put),
                        path);
    if (size < 0)
        return;
    if ((size_t)size >= sizeof line) {
        size = sizeof line - 1;
        line[size - 1] = '\n';
    }
    // One write of the whole line into a file opened for appending, so the
    // lines of threads that write at once stay whole.
    const char* log = getenv("WRITE_OFFSETS_LOG");
    long out = syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    syscall(SYS_write, (int)out, line, (size_t)size);
    syscall(SYS_close, (int)out);
}

// Records the write, keeping its own errno.
static void record(int fd, const struct write_start* w, const struct iovec* part, int count, ssize_t put)
{
    int saved = errno;
    after_write(fd, w, part, count, put);
    errno = saved;
}

static struct write_start start(int fd, long long at)
{
    int saved = errno;
    struct write_start w = before_write(fd, at);
    errno = saved;
    return w;
}

ssize_t write(int fd, const void* data, size_t n)
{
    find_real_calls();
    struct write_start w = start(fd, -1);
    ssize_t put = real_write(fd, data, n);
    struct iovec part = {(void*)data, n};
    record(fd, &w, &part, 1, put);
    return put;
}

ssize_t writev(int fd, const struct iovec* parts, int count)
{
    find_real_calls();
    struct write_start w = start(fd, -1);
    ssize_t put = real_writev(fd, parts, count);
    record(fd, &w, parts, count, put);
    return put;
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset)
{
    find_real_calls();
    struct write_start w = start(fd, (long long)offset);
    ssize_t put = real_pwrite(fd, data, n, offset);
    struct iovec part = {(void*)data, n};
    record(fd, &w, &part, 1, put);
    return put;
}

ssize_t pwrite64(int fd, const void* data, size_t n, off64_t offset)
{
    find_real_calls();
    struct write_start w = start(fd, (long long)offset);
    ssize_t put = real_pwrite64(fd, data, n, offset);
    struct iovec part = {(void*)data, n};
    record(fd, &w, &part, 1, put);
    return put;
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset)
{
    find_real_calls();
    struct write_start w = start(fd, (long long)offset);
    ssize_t put = real_pwritev(fd, parts, count, offset);
    record(fd, &w, parts, count, put);
    return put;
}

ssize_t pwritev64(int fd, const struct iovec* parts, int count, off64_t offset)
{
    find_real_calls();
    struct write_start w = start(fd, (long long)offset);
    ssize_t put = real_pwritev64(fd, parts, count, offset);
    record(fd, &w, parts, count, put);
    return put;
}
