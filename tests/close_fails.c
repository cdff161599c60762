// LD_PRELOAD library for the fault tests: close(2) on a descriptor whose path
// ends in "close-fails.out" really closes it and then fails with EIO, the way
// a network file system or a quota reports a failed write-back only at close.
// Every other descriptor is closed as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char failing_name[] = "close-fails.out";

static int (*real_close)(int);

static int names_failing_file(int fd)
{
    char link[64];
    char path[4096];
    size_t tail = sizeof failing_name - 1;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path);
    if (n < 0 || (size_t)n < tail)
        return 0;
    return memcmp(path + n - tail, failing_name, tail) == 0;
}

int close(int fd)
{
    if (real_close == NULL)
        real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    // The path look-up must not leave its own errno behind for a close that
    // succeeds or fails for reasons of its own (EBADF).
    int saved = errno;
    int failing = names_failing_file(fd);
    errno = saved;
    if (!failing)
        return real_close(fd);
    real_close(fd);
    errno = EIO;
    return -1;
}
