/* launch: runs a command and reports what it cost, as GNU time does.
 *
 *   launch [-n N] [-i IN] [-o OUT] -- COMMAND [ARG...]
 *
 * Starts N copies of COMMAND (default 1) at once, each with standard input
 * from IN and standard output to OUT when given (OUT is created or
 * truncated), and waits for all of them. In COMMAND, ARG, IN and OUT, "{i}"
 * stands for the copy's number, 1 to N, so that copies can write files of
 * their own. Then writes one line to file descriptor 3 (standard error when 3
 * is not open):
 *
 *   wall_s user_s sys_s maxrss_kib status
 *
 * wall from the first start to the last end; user and system time summed
 * over the copies and every process they waited for; the largest peak
 * resident set among them; status the first non-zero exit status (128 + the
 * signal for a copy killed by one), else 0. The peak RSS is why this exists:
 * a child forked by a big process such as python3 is charged that process's
 * resident set until it execs, while this program's own is small.
 *
 * Exits with the reported status, or 127 when it could not start a copy.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* S with every "{i}" replaced by I; S itself when it has none. */
static char* with_index(const char* s, int i) {
    if (!strstr(s, "{i}")) return (char*)s;
    char num[16];
    int numlen = snprintf(num, sizeof num, "%d", i);
    char* out = malloc(strlen(s) * (size_t)numlen + 1);
    if (!out) return (char*)s;
    char* o = out;
    while (*s) {
        if (strncmp(s, "{i}", 3) == 0) {
            memcpy(o, num, (size_t)numlen);
            o += numlen;
            s += 3;
        } else {
            *o++ = *s++;
        }
    }
    *o = '\0';
    return out;
}

static void redirect(const char* path, int fd, int flags) {
    int f = open(path, flags, 0666);
    if (f < 0 || dup2(f, fd) < 0) {
        fprintf(stderr, "launch: %s: %s\n", path, strerror(errno));
        _exit(127);
    }
    if (f != fd) close(f);
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

int main(int argc, char** argv) {
    int copies = 1;
    const char* in = NULL;
    const char* out = NULL;
    int opt;
    while ((opt = getopt(argc, argv, "+n:i:o:")) != -1) {
        switch (opt) {
        case 'n': copies = atoi(optarg); break;
        case 'i': in = optarg; break;
        case 'o': out = optarg; break;
        default: return 127;
        }
    }
    if (optind >= argc || copies < 1) {
        fprintf(stderr, "usage: launch [-n N] [-i IN] [-o OUT] -- COMMAND [ARG...]\n");
        return 127;
    }
    char** cmd = argv + optind;
    int ncmd = argc - optind;

    /* The report goes to fd 3, which no copy inherits. */
    FILE* report = stderr;
    if (fcntl(3, F_GETFD) != -1) {
        fcntl(3, F_SETFD, FD_CLOEXEC);
        report = fdopen(3, "w");
        if (!report) report = stderr;
    }

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int started = 0, status = 0;
    for (int c = 1; c <= copies; c++) {
        pid_t pid = fork();
        if (pid < 0) {
            status = 127;
            break;
        }
        if (pid == 0) {
            if (in) redirect(with_index(in, c), 0, O_RDONLY);
            if (out) redirect(with_index(out, c), 1, O_WRONLY | O_CREAT | O_TRUNC);
            char** args = calloc((size_t)ncmd + 1, sizeof *args);
            if (!args) _exit(127);
            for (int a = 0; a < ncmd; a++) args[a] = with_index(cmd[a], c);
            execvp(args[0], args);
            fprintf(stderr, "launch: %s: %s\n", args[0], strerror(errno));
            _exit(127);
        }
        started++;
    }
    long maxrss = 0;
    struct rusage sum;
    memset(&sum, 0, sizeof sum);
    for (; started > 0; started--) {
        int st;
        struct rusage ru;
        if (wait4(-1, &st, 0, &ru) < 0) {
            if (errno == EINTR) {
                started++;
                continue;
            }
            break;
        }
        timeradd(&sum.ru_utime, &ru.ru_utime, &sum.ru_utime);
        timeradd(&sum.ru_stime, &ru.ru_stime, &sum.ru_stime);
        if (ru.ru_maxrss > maxrss) maxrss = ru.ru_maxrss;
        int s = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 127;
        if (status == 0) status = s;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    fprintf(report, "%.6f %.6f %.6f %ld %d\n", wall, seconds(sum.ru_utime), seconds(sum.ru_stime), maxrss, status);
    fflush(report);
    return status;
}
