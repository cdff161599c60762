#include "paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// /proc/<pid>/fd and /proc/<pid>/task/<tid>/fd of this process. /dev/fd,
// /proc/self and /proc/thread-self are symlinks that lead here.
static bool is_own_descriptor_directory(std::string_view dir)
{
    char own[32];
    int n = std::snprintf(own, sizeof own, "/proc/%ld", static_cast<long>(::getpid()));
    if (n <= 0 || !dir.starts_with(std::string_view(own, static_cast<std::size_t>(n))))
        return false;
    dir.remove_prefix(static_cast<std::size_t>(n));
    if (dir == "/fd")
        return true;
    if (!dir.starts_with("/task/"))
        return false;
    dir.remove_prefix(6);
    std::size_t slash = dir.find('/');
    return slash != std::string_view::npos && all_digits(dir.substr(0, slash)) && dir.substr(slash) == "/fd";
}

int named_descriptor(const char* path)
{
    // The path is walked as the kernel walks it, one component at a time,
    // each symlink replaced by its target, until its last component stands
    // in this process's descriptor directory. The entries there are not
    // followed: they name open descriptors, not paths. Fixed buffers only:
    // this runs before the buffers of the run are allocated, and must not
    // fail differently when memory is short.
    char resolved[PATH_MAX];  // absolute, without a trailing slash; empty for the root
    std::size_t length = 0;
    if (path[0] != '/') {
        if (::getcwd(resolved, sizeof resolved) == nullptr)
            return -1;
        length = std::strlen(resolved);
        if (length == 1)
            length = 0;
    }
    char rest[PATH_MAX];  // what is still to be walked
    std::size_t path_size = std::strlen(path);
    if (path_size >= sizeof rest)
        return -1;
    std::memcpy(rest, path, path_size + 1);
    const char* p = rest;
    int links = 0;
    for (;;) {
        while (*p == '/')
            ++p;
        if (*p == '\0')
            return -1;
        const char* end = std::strchr(p, '/');
        if (end == nullptr)
            end = p + std::strlen(p);
        std::string_view name(p, static_cast<std::size_t>(end - p));
        // A trailing slash asks for a directory, which a descriptor entry is not.
        bool last = *end == '\0';
        p = end;
        if (name == ".")
            continue;
        if (name == "..") {
            while (length > 0 && resolved[length - 1] != '/')
                --length;
            if (length > 0)
                --length;
            continue;
        }
        // As the kernel names them: no sign, no leading zero.
        if (last && all_digits(name) && name.size() < 10 && (name.size() == 1 || name[0] != '0') &&
            is_own_descriptor_directory(std::string_view(resolved, length)))
            return std::atoi(name.data());
        if (length + 1 + name.size() >= sizeof resolved)
            return -1;
        resolved[length] = '/';
        std::memcpy(resolved + length + 1, name.data(), name.size());
        std::size_t next = length + 1 + name.size();
        resolved[next] = '\0';
        struct stat st;
        if (::lstat(resolved, &st) != 0)
            return -1;
        if (!S_ISLNK(st.st_mode)) {
            length = next;
            continue;
        }
        // The target takes the link's place in what is still to be walked.
        char target[PATH_MAX];
        ssize_t n = ::readlink(resolved, target, sizeof target);
        std::size_t after = std::strlen(p);
        if (n <= 0 || static_cast<std::size_t>(n) + after >= sizeof target || ++links > 40)
            return -1;
        std::memcpy(target + n, p, after + 1);
        std::memcpy(rest, target, static_cast<std::size_t>(n) + after + 1);
        p = rest;
        if (rest[0] == '/')
            length = 0;
    }
}

// The code point of the valid UTF-8 sequence at s[i], and its length; a
// length of 0 when the bytes there are not one (a stray continuation byte,
// a truncated or overlong sequence, a surrogate, past U+10FFFF).
static unsigned utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& code)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    unsigned length;
    std::uint32_t least;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, least = 0x80, code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, least = 0x800, code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, least = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < length)
        return 0;
    for (unsigned k = 1; k < length; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (c & 0x3f);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

// Code points that a terminal acts on or that reorder the text around them.
static bool is_control(std::uint32_t code)
{
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
           (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

std::string quoted(const char* text)
{
    std::string_view s(text);
    std::string q = "'";
    auto escape = [&q](unsigned char c) {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        q += esc;
    };
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t code = static_cast<unsigned char>(s[i]);
        unsigned length = code < 0x80 ? 1 : utf8_sequence(s, i, code);
        if (length == 0) {
            escape(static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        for (unsigned k = 0; k < length; ++k) {
            if (is_control(code))
                escape(static_cast<unsigned char>(s[i + k]));
            else
                q += s[i + k];
        }
        i += length;
    }
    q += "'";
    return q;
}

standard_streams hold_standard_streams()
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

named_path name_path(const char* path, const standard_streams& streams)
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

bool handed_over(const named_path& named, const standard_streams& streams, const int (&order)[3],
                        bool writing, int& fd)
{
    fd = named.descriptor;
    if (named.closed || (fd >= 0 && !allows(fd, writing)))
        return false;
    if (fd < 0)
        fd = standard_stream_holding(named.path, streams, order, writing);
    return true;
}

const char standard_input_path[] = "/dev/stdin";
const char standard_output_path[] = "/dev/stdout";

static const char* standard_name(const char* path)
{
    if (path == standard_input_path)
        return "standard input";
    if (path == standard_output_path)
        return "standard output";
    return nullptr;
}

std::string step_on(const char* step, const char* path)
{
    std::string_view text = step;
    const char* name = standard_name(path);
    std::size_t space = text.rfind(' ');
    if (name != nullptr && space != std::string_view::npos) {
        std::string_view noun = text.substr(space + 1);
        if (noun == "input" || noun == "output")
            return std::string(text.substr(0, space + 1)) + name;
    }
    return std::string(text) + " " + quoted(path);
}

std::string named_file(const char* noun, const char* path)
{
    if (const char* name = standard_name(path))
        return name;
    return std::string(noun) + " " + quoted(path);
}
