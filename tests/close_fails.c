// LD_PRELOAD library for the fault tests: close(2) on a descriptor of a file
// named "close-fails.out" really closes it and then fails with EIO, the way
// a network file system or a quota reports a failed write-back only at close.
// The file counts by any name in its directory that holds "close-fails.out",
// so the new file that is to replace such an output (linked to a temporary
// name beside it before it is closed) fails too. Every other descriptor is
// closed as usual. With CLOSE_FAILS_SIGNAL set, such a close succeeds, and
// where the file has only a temporary name it sends that signal instead.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char failing_name[] = "close-fails.out";

static int (*real_close)(int);

static int names_failing_file(int fd)
{
    char link[64];
    char path[4096];
    struct stat st;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (slash == NULL)
        return 0;
    *slash = '\0';
    DIR* dir = opendir(slash == path ? "/" : path);
    if (dir == NULL)
        return 0;
    // 1: the file is named close-fails.out; 2: only by another name that
    // holds it (a temporary name).
    int failing = 0;
    for (struct dirent* e; failing != 1 && (e = readdir(dir)) != NULL;)
        if (e->d_ino == st.st_ino && strstr(e->d_name, failing_name) != NULL)
            failing = strcmp(e->d_name, failing_name) == 0 ? 1 : 2;
    closedir(dir);
    return failing;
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
    // CLOSE_FAILS_SIGNAL=N: the close goes through, and the close of a
    // file under a temporary name only sends signal N to the process, as
    // if it came just then.
    const char* sig = getenv("CLOSE_FAILS_SIGNAL");
    if (sig != NULL && *sig != '\0') {
        int closed = real_close(fd);
        if (failing == 2)
            kill(getpid(), atoi(sig));
        return closed;
    }
    real_close(fd);
    errno = EIO;
    return -1;
}
