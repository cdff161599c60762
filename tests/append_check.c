// LD_PRELOAD library for the fault tests: every write(2), writev(2),
// pwrite(2) and pwritev(2) into a descriptor opened for appending is looked
// at before it is made, and one that would leave a row cut in two, where
// another appender's rows may then land between its halves, is recorded:
// a line in the file that APPEND_CHECK_LOG names, or on standard error
// when it is not set. The write itself goes ahead unchanged.
//
// The rule follows the name the descriptor is open on, as the output's
// format does:
// - ending in .gz or .bgz, in any letter case (BGZF): the bytes are whole
//   BGZF members, and the last member that holds data ends with a line
//   feed (the members before it may end anywhere: together they hold the
//   rows of one write);
// - ending in .zst: not checked, since appenders cannot share a zstd frame
//   whatever its writes hold;
// - any other name (plain rows): the last byte is a line feed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

#include <isa-l/igzip_lib.h>

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);

// Looked up at the first call, whichever thread makes it: a library loaded
// before this one may write before this one's constructors run.
static pthread_once_t found = PTHREAD_ONCE_INIT;

static void look_up_real_calls(void)
{
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
    real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    real_pwritev = (ssize_t(*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "pwritev");
}

static void find_real_calls(void)
{
    pthread_once(&found, look_up_real_calls);
}

enum rule { no_rule, plain_rows, bgzf_members };

static int ends_with(const char* name, size_t n, const char* suffix)
{
    size_t k = strlen(suffix);
    return n >= k && strncasecmp(name + n - k, suffix, k) == 0;
}

// The rule for fd, and its name in `path`.
static enum rule rule_for(int fd, char* path, size_t room)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_APPEND) == 0)
        return no_rule;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, room - 1);
    if (n < 0)
        n = 0;
    path[n] = '\0';
    if (ends_with(path, (size_t)n, ".zst"))
        return no_rule;
    if (ends_with(path, (size_t)n, ".gz") || ends_with(path, (size_t)n, ".bgz"))
        return bgzf_members;
    return plain_rows;
}

static void report(int fd, const char* path, size_t size, const char* what)
{
    char line[4400];
    int n = snprintf(line, sizeof line, "append_check: pid %ld: a write of %zu bytes to fd %d ('%s') %s\n",
                     (long)getpid(), size, fd, path, what);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof line) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    const char* log = getenv("APPEND_CHECK_LOG");
    int out = log != NULL ? open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : 2;
    if (out < 0)
        return;
    real_write(out, line, (size_t)n);
    if (out != 2)
        close(out);
}

static unsigned load16(const unsigned char* p)
{
    return p[0] | (unsigned)p[1] << 8;
}

static uint32_t load32(const unsigned char* p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The size of the BGZF member at p (from its BC subfield), or 0 when the
// n bytes there do not start with a whole one.
static size_t member_size(const unsigned char* p, size_t n)
{
    if (n < 18 || p[0] != 31 || p[1] != 139 || p[2] != 8 || (p[3] & 4) == 0)
        return 0;
    size_t xlen = load16(p + 10);
    if (12 + xlen > n)
        return 0;
    for (size_t at = 12; at + 4 <= 12 + xlen;) {
        size_t len = load16(p + at + 2);
        if (p[at] == 'B' && p[at + 1] == 'C' && len == 2 && at + 6 <= 12 + xlen) {
            size_t size = load16(p + at + 4) + 1;
            return size >= 12 + xlen + 8 && size <= n ? size : 0;
        }
        at += 4 + len;
    }
    return 0;
}

// What is wrong with the BGZF bytes, or NULL.
static const char* bgzf_fault(const unsigned char* bytes, size_t n)
{
    const unsigned char* last = NULL;
    size_t last_size = 0;
    for (size_t at = 0; at < n;) {
        size_t size = member_size(bytes + at, n - at);
        if (size == 0)
            return "is not whole BGZF members";
        if (load32(bytes + at + size - 4) != 0) {
            last = bytes + at;
            last_size = size;
        }
        at += size;
    }
    if (last == NULL)
        return NULL;  // only empty members, such as the end-of-file block
    size_t header = 12 + load16(last + 10);
    uint32_t data_size = load32(last + last_size - 4);
    if (data_size > 65536)
        return "holds a BGZF member of more than 64 KiB";
    struct inflate_state* d = malloc(sizeof *d);
    unsigned char* data = malloc(65536);
    const char* fault = NULL;
    if (d == NULL || data == NULL) {
        fault = "could not be checked (no memory)";
    } else {
        isal_inflate_init(d);
        d->next_in = (uint8_t*)(last + header);
        d->avail_in = (uint32_t)(last_size - header - 8);
        d->next_out = data;
        d->avail_out = data_size;
        d->crc_flag = ISAL_DEFLATE;
        if (isal_inflate_stateless(d) != ISAL_DECOMP_OK || d->avail_out != 0)
            fault = "holds a BGZF member that does not decode";
        else if (data[data_size - 1] != '\n')
            fault = "is BGZF members whose rows end inside a row";
    }
    free(d);
    free(data);
    return fault;
}

static void check(int fd, const struct iovec* part, int count)
{
    int saved = errno;
    size_t total = 0;
    for (int k = 0; k < count; ++k)
        total += part[k].iov_len;
    char path[4096];
    enum rule r = total == 0 ? no_rule : rule_for(fd, path, sizeof path);
    if (r == plain_rows) {
        int k = count - 1;
        while (part[k].iov_len == 0)
            --k;
        if (((const char*)part[k].iov_base)[part[k].iov_len - 1] != '\n')
            report(fd, path, total, "ends inside a row");
    } else if (r == bgzf_members) {
        unsigned char* bytes = malloc(total);
        if (bytes == NULL) {
            report(fd, path, total, "could not be checked (no memory)");
        } else {
            size_t at = 0;
            for (int k = 0; k < count; ++k) {
                memcpy(bytes + at, part[k].iov_base, part[k].iov_len);
                at += part[k].iov_len;
            }
            const char* fault = bgzf_fault(bytes, total);
            if (fault != NULL)
                report(fd, path, total, fault);
            free(bytes);
        }
    }
    errno = saved;
}

ssize_t write(int fd, const void* data, size_t n)
{
    find_real_calls();
    struct iovec part = {(void*)data, n};
    check(fd, &part, 1);
    return real_write(fd, data, n);
}

ssize_t writev(int fd, const struct iovec* parts, int count)
{
    find_real_calls();
    if (count > 0)
        check(fd, parts, count);
    return real_writev(fd, parts, count);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset)
{
    find_real_calls();
    struct iovec part = {(void*)data, n};
    check(fd, &part, 1);
    return real_pwrite(fd, data, n, offset);
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset)
{
    find_real_calls();
    if (count > 0)
        check(fd, parts, count);
    return real_pwritev(fd, parts, count, offset);
}
