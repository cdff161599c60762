// How many processors a run may use (those of its CPU affinity, and no
// more than a cgroup's CPU quota grants), and which one a thread runs on.
#pragma once

#include <string>

// The processors of this process's affinity mask, at most `cap`, and at
// most what the CPU quota of its cgroup or of any cgroup above it allows
// (cpu.max of cgroup v2, or cpu.cfs_quota_us of the v1 cpu controller, as
// docker --cpus, Kubernetes limits and systemd's CPUQuota set). A quota of
// one and a half processors counts as two. At least 1.
unsigned processors_available(unsigned cap);

// The processors of this process's affinity mask; 0 when it cannot be read.
unsigned processors_in_affinity();

// The processors the CPU quota allows (0: no quota found) for a process
// whose /proc/self/cgroup reads `self_cgroup`, with the cgroup file systems
// under `root` (/sys/fs/cgroup): v2 there or in root/unified, the v1 cpu
// controller in root/cpu or root/cpu,cpuacct.
unsigned cgroup_quota_processors(const std::string& root, const std::string& self_cgroup);

// The processor the calling thread runs on, or -1 when it cannot be known.
int this_processor();

// For a thread that has just been woken by one running on processor `waker`
// (-1: not known), after it slept on `before`: when it finds itself on the
// waker's processor, it leaves it, back for `before` or, when it slept
// there too, for any other processor it may use; the set of processors it
// may use is the same afterwards.
//
// Some schedulers (Linux in a virtual machine among them, where an idle
// processor may not look idle to the guest) wake a sleeper onto its
// waker's processor even while its own stays free. Two threads that take
// turns then share one processor, each waking the other onto it, and never
// run at once again: a load that the scheduler never sees as unbalanced.
// Pinned to two cores, two threads did that for most of the run in three
// runs of five, the second core idle. Only for threads that have a
// processor each: more must share, and moving them only costs.
void leave_waker(int before, int waker);
