// LD_PRELOAD library for the replacement tests: an open(2) or openat(2)
// that asks for O_TMPFILE fails with EOPNOTSUPP, as on a file system that
// lacks it (NFS before 4.2, FUSE, older kernels), so the new output gets a
// temporary name. Every other open goes through as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

static int wants_tmpfile(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE;
}

// The mode argument is there only with O_CREAT or O_TMPFILE.
#define MODE_OF(flags, mode)                                                                      \
    do {                                                                                          \
        if ((flags & O_CREAT) != 0 || wants_tmpfile(flags)) {                                     \
            va_list args;                                                                         \
            va_start(args, flags);                                                                \
            mode = va_arg(args, mode_t);                                                          \
            va_end(args);                                                                         \
        }                                                                                         \
    } while (0)

int open(const char* path, int flags, ...)
{
    static int (*real_open)(const char*, int, ...);
    if (real_open == NULL)
        real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    mode_t mode = 0;
    MODE_OF(flags, mode);
    if (wants_tmpfile(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    static int (*real_open64)(const char*, int, ...);
    if (real_open64 == NULL)
        real_open64 = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    mode_t mode = 0;
    MODE_OF(flags, mode);
    if (wants_tmpfile(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    static int (*real_openat)(int, const char*, int, ...);
    if (real_openat == NULL)
        real_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    mode_t mode = 0;
    MODE_OF(flags, mode);
    if (wants_tmpfile(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    static int (*real_openat64)(int, const char*, int, ...);
    if (real_openat64 == NULL)
        real_openat64 = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat64");
    mode_t mode = 0;
    MODE_OF(flags, mode);
    if (wants_tmpfile(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_openat64(dir, path, flags, mode);
}
