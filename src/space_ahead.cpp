#include "space_ahead.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "progress.hpp"

// The output that takes space ahead of its writes: where its writes have
// reached, how far the space taken goes, what the input holds, whether any
// space may have been taken (a refusal for want of room may still have
// taken some) and whether the file system refused.
struct space_ahead {
    int fd = -1;
    std::uint64_t end = 0;
    std::uint64_t taken = 0;
    std::uint64_t in_total = 0;
    bool asked = false;
    bool refused = false;
};
static space_ahead ahead;

void space_ahead_take(int fd, std::uint64_t in_total)
{
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || in_total == 0)
        return;
    ahead = space_ahead{};
    ahead.fd = fd;
    ahead.end = ahead.taken = static_cast<std::uint64_t>(at);
    ahead.in_total = in_total;
}

// After a write of n bytes. Once a MiB has gone out, whenever less than
// half a stretch (an eighth of what was written, 16 to 64 MiB) is taken
// past the end, takes space up to a stretch past it; but never past a
// sixteenth short of the size the output reaches if the rest of the input
// makes as many bytes per byte read as the part read so far (input read
// ahead of the rows written only lowers that size), and only while the
// file system has 16 stretches free. So at most 64 MiB is ever taken and
// not written, and never more than a sixteenth of the free space: on a disk
// that fills up, another writer runs short at most that much sooner.
static void take_more(std::uint64_t n)
{
    constexpr std::uint64_t mib = 1 << 20;
    ahead.end += n;
    if (ahead.refused || ahead.end < mib)
        return;
    std::uint64_t stretch = ahead.end / 8;
    stretch = stretch < 16 * mib ? 16 * mib : stretch > 64 * mib ? 64 * mib : stretch;
    if (ahead.taken >= ahead.end + stretch / 2)
        return;
    std::uint64_t read = progress_bytes_read.value.load(std::memory_order_relaxed);
    if (read == 0)
        return;
    double projected = static_cast<double>(ahead.end) * static_cast<double>(ahead.in_total) /
                       static_cast<double>(read) * (15.0 / 16.0);
    std::uint64_t want = ahead.end + stretch;
    if (projected < static_cast<double>(want))
        want = static_cast<std::uint64_t>(projected);
    std::uint64_t from = ahead.taken > ahead.end ? ahead.taken : ahead.end;
    if (want < from + 4 * mib)
        return;
    struct statfs fs;
    if (::fstatfs(ahead.fd, &fs) != 0 ||
        static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_bsize) < 16.0 * static_cast<double>(stretch))
        return;
    if (::fallocate(ahead.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(want - from)) != 0) {
        // A file system that cannot took nothing; one that ran out of room
        // may have taken part of the stretch.
        if (errno != EOPNOTSUPP && errno != ENOSYS)
            ahead.asked = true;
        ahead.refused = true;
        return;
    }
    ahead.asked = true;
    ahead.taken = want;
}

int space_ahead_give_back()
{
    // Cut at the size the file has, not where this run's writes ended:
    // whatever the file holds stays. After a refusal the space taken is not
    // known.
    int error = 0;
    struct stat st;
    if (ahead.asked && ::fstat(ahead.fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (ahead.refused || ahead.taken > static_cast<std::uint64_t>(st.st_size)) &&
        ::ftruncate(ahead.fd, st.st_size) != 0)
        error = errno;
    ahead = space_ahead{};
    return error;
}

void space_ahead_written(int fd, std::uint64_t n)
{
    if (fd == ahead.fd)
        take_more(n);
}
