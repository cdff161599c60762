// How many processors a run may use: those of its CPU affinity, and no
// more than a cgroup's CPU quota grants.
#pragma once

#include <string>

// The processors of this process's affinity mask, at most `cap`, and at
// most what the CPU quota of its cgroup or of any cgroup above it allows
// (cpu.max of cgroup v2, or cpu.cfs_quota_us of the v1 cpu controller, as
// docker --cpus, Kubernetes limits and systemd's CPUQuota set). A quota of
// one and a half processors counts as two. At least 1.
unsigned processors_available(unsigned cap);

// The processors the CPU quota allows (0: no quota found) for a process
// whose /proc/self/cgroup reads `self_cgroup`, with the cgroup file systems
// under `root` (/sys/fs/cgroup): v2 there or in root/unified, the v1 cpu
// controller in root/cpu or root/cpu,cpuacct.
unsigned cgroup_quota_processors(const std::string& root, const std::string& self_cgroup);
