#include "replace.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "signals.hpp"

namespace {

void arm_removal(const replacement& r)
{
    signals_remove_on_end(r.dir, r.temp);
}

void disarm_removal()
{
    signals_remove_nothing();
}

// A temporary name for `name`: a dot, the name, a dot and six random
// letters or digits, the name cut short where all of it would pass the
// longest name a directory takes.
void temporary_name(const char* name, char (&temp)[NAME_MAX + 1])
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6];
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 20);
        for (unsigned char& b : random) {
            b = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ul + 1442695040888963407ul;
        }
    }
    std::size_t keep = std::strlen(name);
    constexpr std::size_t added = 1 + 1 + sizeof random;
    if (keep > NAME_MAX - added)
        keep = NAME_MAX - added;
    std::size_t at = 0;
    temp[at++] = '.';
    std::memcpy(temp + at, name, keep);
    at += keep;
    temp[at++] = '.';
    for (unsigned char b : random)
        temp[at++] = letters[b % (sizeof letters - 1)];
    temp[at] = '\0';
}

// Errors that mean the directory has no room or the process no descriptor
// for a new file, rather than that this directory takes none: writing the
// old file in place then could lose it.
bool for_want_of_room(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE || error == ENOMEM;
}

void close_dir(replacement& r)
{
    if (r.dir >= 0)
        ::close(r.dir);
    r.dir = -1;
}

// Makes the new file in r.dir: anonymous where the file system can,
// otherwise under a temporary name, created with the signals blocked so
// that the handler knows the name from the moment it exists.
replace_start make_new_file(replacement& r, mode_t mode)
{
    // An anonymous file is linked at the end through /proc/self/fd (or
    // AT_EMPTY_PATH, which most processes may not use): without /proc it
    // could not be put in place.
    if (::access("/proc/self/fd", F_OK) == 0) {
        r.fd = ::openat(r.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (r.fd >= 0) {
            r.anonymous = true;
            return replace_start::replacing;
        }
        if (for_want_of_room(errno))
            return replace_start::failed;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_name(r.name, r.temp);
        signals_block();
        r.fd = ::openat(r.dir, r.temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        int error = errno;
        if (r.fd >= 0)
            arm_removal(r);
        signals_unblock();
        if (r.fd >= 0)
            return replace_start::replacing;
        r.temp[0] = '\0';
        if (error != EEXIST) {
            errno = error;
            return for_want_of_room(error) ? replace_start::failed : replace_start::in_place;
        }
    }
    return replace_start::in_place;
}

// The same, and the directory closed when no new file was made, its errno
// kept.
replace_start make_file(replacement& r, mode_t mode)
{
    replace_start made = make_new_file(r, mode);
    if (made != replace_start::replacing) {
        int error = errno;
        close_dir(r);
        errno = error;
    }
    return made;
}

// A directory in which files may be added but not renamed or removed
// (chattr +a) would take the new file and then keep it.
bool append_only(const char* dir)
{
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool only = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
    ::close(fd);
    return only;
}

// The last component of `path` into r.name and its directory opened into
// r.dir. In place when the path has no last component to replace ("dir/",
// "..") or its directory takes no new file for good; failed, with errno,
// when the directory cannot be opened for want of descriptors or memory.
replace_start split_path(replacement& r, const char* path)
{
    std::size_t n = std::strlen(path);
    if (n == 0 || path[n - 1] == '/')
        return replace_start::in_place;
    const char* slash = std::strrchr(path, '/');
    const char* base = slash == nullptr ? path : slash + 1;
    std::size_t base_size = std::strlen(base);
    if (base_size > NAME_MAX || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
        return replace_start::in_place;
    std::memcpy(r.name, base, base_size + 1);
    char dir[PATH_MAX];
    if (slash == nullptr) {
        std::memcpy(dir, ".", 2);
    } else if (slash == path) {
        std::memcpy(dir, "/", 2);
    } else {
        auto size = static_cast<std::size_t>(slash - path);
        if (size >= sizeof dir)
            return replace_start::in_place;
        std::memcpy(dir, path, size);
        dir[size] = '\0';
    }
    r.dir = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (r.dir < 0)
        return for_want_of_room(errno) ? replace_start::failed : replace_start::in_place;
    if (append_only(dir)) {
        close_dir(r);
        return replace_start::in_place;
    }
    return replace_start::replacing;
}

// The file flags (chattr) the old file has and a new one may lack, which
// the new file gets: false when it cannot have them.
bool same_flags(int old_fd, int fd)
{
    constexpr int kept = FS_NOATIME_FL | FS_NODUMP_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_SYNC_FL;
    int old_flags = 0;
    int flags = 0;
    if (::ioctl(old_fd, FS_IOC_GETFLAGS, &old_flags) != 0)
        return true;  // a file system without them
    if ((old_flags & kept) == 0)
        return true;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    if ((old_flags & kept & ~flags) == 0)
        return true;
    flags |= old_flags & kept;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// A file the run may replace rather than write in place: a regular file
// with one name, not mounted on its own, with no extended attributes or
// ACLs the new file would lack, in a directory that lets the process
// replace it.
bool replaceable(const replacement& r, int old_fd, const struct stat& old)
{
    if (!S_ISREG(old.st_mode) || old.st_nlink != 1)
        return false;
    struct statx sx;
    if (::statx(old_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return false;
    ssize_t attributes = ::flistxattr(old_fd, nullptr, 0);
    if (attributes != 0 && !(attributes < 0 && (errno == ENOTSUP || errno == ENOSYS)))
        return false;
    struct stat dir;
    if (::fstat(r.dir, &dir) != 0 || dir.st_dev != old.st_dev)
        return false;
    // Where only a file's owner may remove it, a file of another user's
    // stays that user's.
    if ((dir.st_mode & S_ISVTX) != 0 && old.st_uid != ::geteuid())
        return false;
    // The name found must still lead to the file opened.
    struct stat entry;
    return ::fstatat(r.dir, r.name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev == old.st_dev &&
           entry.st_ino == old.st_ino;
}

}  // namespace

replace_start replacement_begin(replacement& r, int old_fd, const char* path)
{
    r = replacement{};
    struct stat old;
    if (::fstat(old_fd, &old) != 0 || !S_ISREG(old.st_mode))
        return replace_start::in_place;
    // The file actually opened, whatever symlinks led to it: the new file
    // goes beside it and the link stays a link. Without /proc (or past
    // PATH_MAX) a path that is no symlink names the file itself.
    char link[32];
    char opened[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", old_fd);
    ssize_t n = ::readlink(link, opened, sizeof opened - 1);
    struct stat named;
    const char* located = nullptr;
    if (n > 0 && opened[0] == '/') {
        opened[n] = '\0';
        located = opened;
    } else if (::lstat(path, &named) == 0 && S_ISREG(named.st_mode)) {
        located = path;
    } else {
        return replace_start::in_place;
    }
    replace_start split = split_path(r, located);
    if (split != replace_start::replacing)
        return split;
    r.existed = true;
    r.dev = old.st_dev;
    r.ino = old.st_ino;
    r.mode = old.st_mode & 07777;
    if (!replaceable(r, old_fd, old)) {
        close_dir(r);
        return replace_start::in_place;
    }
    replace_start made = make_file(r, 0600);
    if (made != replace_start::replacing)
        return made;
    // The old file's owner and group, then its permission bits (a change
    // of owner clears set-user-ID), and they must stick: an owner or group
    // the process cannot give means the file is written in place instead.
    // (A set-group-ID bit that a user outside the group cannot set, the
    // system clears on a write in place as well.) An ACL the new file took
    // from its directory's default is dropped: the old file had none.
    struct stat made_st;
    bool same = ::fstat(r.fd, &made_st) == 0;
    if (same && (made_st.st_uid != old.st_uid || made_st.st_gid != old.st_gid))
        same = ::fchown(r.fd, old.st_uid, old.st_gid) == 0;
    if (same && ::fremovexattr(r.fd, "system.posix_acl_access") != 0)
        same = errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
    if (same)
        same = ::fchmod(r.fd, r.mode) == 0 && ::fstat(r.fd, &made_st) == 0 && (made_st.st_mode & 01777) == (r.mode & 01777) &&
               made_st.st_uid == old.st_uid && made_st.st_gid == old.st_gid;
    if (same)
        same = same_flags(old_fd, r.fd);
    if (!same) {
        replacement_discard(r);
        return replace_start::in_place;
    }
    r.old = ::fcntl(old_fd, F_DUPFD_CLOEXEC, 3);
    if (r.old < 0) {
        int error = errno;
        replacement_discard(r);
        errno = error;
        return replace_start::failed;
    }
    return replace_start::replacing;
}

replace_start replacement_begin_new(replacement& r, const char* path)
{
    r = replacement{};
    replace_start split = split_path(r, path);
    if (split != replace_start::replacing)
        return split;
    return make_file(r, 0666);
}

int replacement_link(replacement& r)
{
    signals_block();
    struct stat st;
    if ((r.existed && ::fchmod(r.fd, r.mode) != 0) || ::fstat(r.fd, &st) != 0)
        return errno;
    r.made = st.st_ino;
    if (!r.anonymous)
        return 0;
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", r.fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_name(r.name, r.temp);
        // AT_EMPTY_PATH needs a capability that most processes lack; the
        // descriptor's entry in /proc links the same file.
        int linked = ::linkat(r.fd, "", r.dir, r.temp, AT_EMPTY_PATH);
        if (linked != 0 && (errno == ENOENT || errno == EPERM))
            linked = ::linkat(AT_FDCWD, proc, r.dir, r.temp, AT_SYMLINK_FOLLOW);
        if (linked == 0) {
            r.anonymous = false;
            arm_removal(r);
            return 0;
        }
        if (errno != EEXIST) {
            r.temp[0] = '\0';
            return errno;
        }
    }
    r.temp[0] = '\0';
    return EEXIST;
}

// Renames `from` over `to` in dir, unless `to` exists: EEXIST then. Where
// the file system cannot rename so, a hard link does the same.
static int rename_unless_there(int dir, const char* from, const char* to)
{
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::linkat(dir, from, dir, to, 0) != 0)
        return errno;
    ::unlinkat(dir, from, 0);
    return 0;
}

int replacement_rename(replacement& r)
{
    r.fd = -1;  // closed by the caller
    struct stat entry;
    if (::fstatat(r.dir, r.temp, &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (entry.st_ino != r.made)
        return EEXIST;
    if (r.existed) {
        // The old file is held open, so no other file can have its inode.
        if (::fstatat(r.dir, r.name, &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? EEXIST : errno;
        if (entry.st_dev != r.dev || entry.st_ino != r.ino)
            return EEXIST;
    }
    if (signals_pending())
        return ECANCELED;
    int error = 0;
    if (r.existed)
        error = ::renameat(r.dir, r.temp, r.dir, r.name) == 0 ? 0 : errno;
    else
        error = rename_unless_there(r.dir, r.temp, r.name);
    if (error != 0)
        return error;
    disarm_removal();
    r.temp[0] = '\0';
    close_dir(r);
    if (r.old >= 0)
        ::close(r.old);
    r.old = -1;
    return 0;
}

void replacement_discard(replacement& r)
{
    if (r.fd >= 0)
        ::close(r.fd);
    r.fd = -1;
    if (r.temp[0] != '\0' && r.dir >= 0)
        ::unlinkat(r.dir, r.temp, 0);
    r.temp[0] = '\0';
    disarm_removal();
    close_dir(r);
    if (r.old >= 0)
        ::close(r.old);
    r.old = -1;
    signals_unblock();
}
