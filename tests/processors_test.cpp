// The processors a CPU quota allows, read from cgroup trees laid out as
// the kernel shows them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "processors.hpp"
#include "test_support.hpp"

namespace {

// One file of a case's made-up tree. The directories come from the path, so an empty file such as
// memory/job/x is enough to make its directory exist.
struct quota_file {
    std::string path;  // under the cgroup root
    std::string text;
};

// Each case builds its tree in a temporary directory and passes that root along with the text of a
// /proc/self/cgroup file. The expected count is quota divided by period, rounded up: 150000 over
// 100000 is 1.5 and gives 2, while 200000 over 50000 gives 4.
TEST(CgroupQuota, ProcessorsTheQuotaAllows)
{
    // A limit anywhere on the way up counts, and the smallest wins: a allows 3 and its descendants
    // set no limit, so /a/b/c gets 3. With 8 on the parent and 1 on the child the answer is 1.
    const struct {
        const char* name;
        std::vector<quota_file> files;
        // Lines have the form id:controllers:path. The v2 line has id 0 and no controllers; a v1
        // line may list several, as in cpu,cpuacct.
        std::string self;
        // 0 means that no quota applies, so a quota below one processor must give 1 instead.
        unsigned want;
    } cases[] = {
        {"v2 without a quota", {{"cpu.max", "max 100000\n"}}, "0::/\n", 0},
        {"v2 two processors", {{"job/cpu.max", "200000 100000\n"}}, "0::/job\n", 2},
        {"v2 a fraction rounds up", {{"job/cpu.max", "150000 100000\n"}}, "0::/job\n", 2},
        {"v2 below one processor", {{"job/cpu.max", "20000 100000\n"}}, "0::/job\n", 1},
        {"v2 the tightest of the cgroups above",
         {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}, {"a/b/c/cpu.max", "max 100000\n"}},
         "0::/a/b/c\n",
         3},
        {"v2 a child tighter than its parent",
         {{"a/cpu.max", "800000 100000\n"}, {"a/b/cpu.max", "100000 100000\n"}},
         "0::/a/b\n",
         1},
        {"v2 inside a container's namespace", {{"cpu.max", "400000 100000\n"}}, "0::/\n", 4},
        {"v2 mounted beside v1 (hybrid)",
         {{"unified/job/cpu.max", "200000 50000\n"}, {"memory/job/x", ""}},
         "4:memory:/job\n0::/job\n",
         4},
        {"v1 cpu,cpuacct",
         {{"cpu,cpuacct/docker/id/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/docker/id/cpu.cfs_period_us", "100000\n"}},
         "3:cpu,cpuacct:/docker/id\n",
         3},
        {"v1 without a quota",
         {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         "1:cpu:/\n",
         0},
        {"v1 and v2 both: the smaller",
         {{"cpu/j/cpu.cfs_quota_us", "600000\n"}, {"cpu/j/cpu.cfs_period_us", "100000\n"},
          {"unified/j/cpu.max", "200000 100000\n"}},
         "1:cpu:/j\n0::/j\n",
         2},
        {"a controller named like cpu is not cpu",
         {{"cpuset/j/cpu.cfs_quota_us", "100000\n"}, {"cpuset/j/cpu.cfs_period_us", "100000\n"}},
         "2:cpuset:/j\n",
         0},
        {"malformed quotas count as none",
         {{"a/cpu.max", "lots 100000\n"}, {"b/cpu.max", "100000\n"}, {"c/cpu.max", "100000 0\n"}},
         "0::/a\n0::/b\n0::/c\n",
         0},
        {"a cgroup that is not there", {}, "0::/gone\n", 0},
        // Docker under cgroup v1 mounts the container's own cgroup as the
        // controller's root, while /proc/self/cgroup names it from the host's.
        {"v1 the container's cgroup mounted as the root",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "200000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         "4:cpu,cpuacct:/docker/0123abcd\n",
         2},
        {"v2 the container's cgroup mounted as the root", {{"cpu.max", "300000 100000\n"}},
         "0::/system.slice/docker-0123abcd.scope\n", 3},
        {"a path that climbs out is ignored", {{"cpu.max", "100000 100000\n"}}, "0::/../etc\n", 0},
        {"no cgroup at all", {}, "", 0},
    };
    for (const auto& c : cases) {
        // A fresh root for each case keeps one case's quota files from limiting the next.
        test_support::temp_dir root;
        for (const auto& f : c.files) {
            // The directories above the file have to exist before it can be written; files sharing
            // a directory simply find it there already.
            std::filesystem::path path = root / f.path;
            std::filesystem::create_directories(path.parent_path());
            test_support::write_file(path.string(), f.text);
        }
        EXPECT_EQ(cgroup_quota_processors(root.path, c.self), c.want) << c.name;
    }
}

// This runs on the real machine, whose processor count and quota are unknown, so only the bounds
// are checked. A cap of 1 leaves 1 as the sole valid answer, which also rules out 0.
TEST(CgroupQuota, AvailableProcessorsStayWithinTheCap)
{
    EXPECT_EQ(processors_available(1), 1u);
    unsigned all = processors_available(64);
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, 64u);
}

}  // namespace
