#include "processors.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <sched.h>
#include <sys/stat.h>

// The first line of a small file, or "" when it cannot be read.
static std::string first_line(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return {};
    char line[256];
    std::string text = std::fgets(line, sizeof line, f) != nullptr ? line : "";
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// A whole decimal number; -1 for anything else (such as "max" or "-1").
static long long whole_number(std::string_view text)
{
    if (text.empty() || text.size() > 18)
        return -1;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Quota over period, rounded up; 0 when either is not a positive number.
static unsigned quota_processors(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    long long n = (quota + period - 1) / period;
    return n > 1 << 20 ? 1u << 20 : static_cast<unsigned>(n);
}

static unsigned smaller_limit(unsigned a, unsigned b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

// The tightest quota of the cgroup at `dir` and every cgroup above it, up
// to the mount point `mount`. `read_quota` gives one directory's quota.
template <typename ReadQuota>
static unsigned tightest_quota(const std::string& mount, std::string dir, ReadQuota read_quota)
{
    unsigned limit = 0;
    for (;;) {
        limit = smaller_limit(limit, read_quota(mount + dir));
        if (dir.empty() || dir == "/")
            return limit;
        std::size_t slash = dir.find_last_of('/');
        dir.resize(slash == std::string::npos ? 0 : slash);
    }
}

// cgroup v2: cpu.max holds "QUOTA PERIOD", QUOTA being "max" for none.
static unsigned v2_quota(const std::string& dir)
{
    std::string text = first_line(dir + "/cpu.max");
    std::size_t space = text.find(' ');
    if (space == std::string::npos)
        return 0;
    return quota_processors(whole_number(std::string_view(text).substr(0, space)),
                            whole_number(std::string_view(text).substr(space + 1)));
}

// cgroup v1: cpu.cfs_quota_us is -1 for none.
static unsigned v1_quota(const std::string& dir)
{
    return quota_processors(whole_number(first_line(dir + "/cpu.cfs_quota_us")),
                            whole_number(first_line(dir + "/cpu.cfs_period_us")));
}

static bool is_directory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The quota of the cgroup at `path` under the file system mounted at
// `mount`, and of every cgroup above it there. A container may see its own
// cgroup mounted as the root (Docker under cgroup v1), while
// /proc/self/cgroup names it from the host's root: then that path is not
// there, and the root's quota is the container's.
template <typename ReadQuota>
static unsigned quota_under(const std::string& mount, const std::string& path, ReadQuota read_quota)
{
    if (is_directory(mount + path))
        return tightest_quota(mount, path, read_quota);
    return is_directory(mount) ? read_quota(mount) : 0;
}

unsigned cgroup_quota_processors(const std::string& root, const std::string& self_cgroup)
{
    unsigned limit = 0;
    std::size_t at = 0;
    while (at < self_cgroup.size()) {
        std::size_t end = self_cgroup.find('\n', at);
        if (end == std::string::npos)
            end = self_cgroup.size();
        std::string_view line(self_cgroup.data() + at, end - at);
        at = end + 1;
        // "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
        std::size_t first = line.find(':');
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string path(line.substr(second + 1));
        if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos)
            continue;
        if (path == "/")
            path.clear();
        if (line.substr(0, first) == "0" && controllers.empty()) {
            for (const char* mount : {"", "/unified"})
                limit = smaller_limit(limit, quota_under(root + mount, path, v2_quota));
            continue;
        }
        bool cpu = false;
        for (std::size_t c = 0; c <= controllers.size();) {
            std::size_t comma = controllers.find(',', c);
            if (comma == std::string_view::npos)
                comma = controllers.size();
            cpu = cpu || controllers.substr(c, comma - c) == "cpu";
            c = comma + 1;
        }
        if (!cpu)
            continue;
        for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"})
            limit = smaller_limit(limit, quota_under(root + mount, path, v1_quota));
    }
    return limit;
}

unsigned processors_available(unsigned cap)
{
    // On a machine of more than 1024 processors the fixed set is too small
    // and the call fails; there are plenty then.
    cpu_set_t cpus;
    unsigned available = cap;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        available = static_cast<unsigned>(CPU_COUNT(&cpus));
    std::string self;
    if (std::FILE* f = std::fopen("/proc/self/cgroup", "re")) {
        char block[4096];
        std::size_t n;
        while ((n = std::fread(block, 1, sizeof block, f)) > 0 && self.size() < 65536)
            self.append(block, n);
        std::fclose(f);
    }
    unsigned quota = cgroup_quota_processors("/sys/fs/cgroup", self);
    if (quota != 0 && quota < available)
        available = quota;
    if (available > cap)
        available = cap;
    return available < 1 ? 1 : available;
}
