// End-to-end tests of how the program opens, names and reports its files:
// closed standard streams, paths that name a descriptor the shell handed
// over, concurrent appenders, limits on file size and address space, and
// the threads a cgroup's CPU quota allows. Each case is a shell line run on
// one thread and on four, and checks the status, the message and the bytes
// of every file involved.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TARNIVEL_BIN
#error "TARNIVEL_BIN must name the built program"
#endif

#include "reference.hpp"
#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STREAMS_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STREAMS_UNDER_SANITIZER 1
#endif
#endif
#ifndef STREAMS_UNDER_SANITIZER
#define STREAMS_UNDER_SANITIZER 0
#endif

namespace {

using namespace test_support;

const std::string in_rows = varied_rows(6000);
const std::string in_keyed = reference_transform(in_rows);

const std::string thread_counts[] = {"1", "4"};

void check_case(const shell_case& c)
{
    check_shell_case(c, in_rows);
}

// ---------------------------------------------------------------------------
// Closed standard streams: nothing Tarnivel opens becomes one, so no message
// lands in a table, and a path that names one fails.

std::vector<shell_case> closed_stream_cases()
{
    const std::string precious = "precious\n";
    return {
        // The message would go to descriptor 2, which the output had taken,
        // and overwrite the input's first rows.
        {"refusal_message_written_into_the_input", "exec \"$1\" in.bim in.bim <&- 2>&-", {}, 1, "", {}},
        {"closed_streams_break_a_normal_run", "exec \"$1\" in.bim out <&- 2>&- >err", {}, 0, "",
         {{"out", in_keyed}, {"err", ""}}},
        {"output_taking_closed_stdout_then_named_as_it", "exec \"$1\" in.bim /dev/stdout >&-", {}, 1,
         "Tarnivel: cannot write output '/dev/stdout': Bad file descriptor\n", {}},
        {"closed_stdin_read_as_empty_table", "exec \"$1\" /dev/stdin out <&-", {{"out", precious}}, 1,
         "Tarnivel: cannot open input '/dev/stdin': Bad file descriptor\n", {{"out", precious}}},
        {"closed_stdin_spelled_through_proc_read", "exec \"$1\" /proc/self/fd/0 out <&-", {}, 1,
         "Tarnivel: cannot open input '/proc/self/fd/0': Bad file descriptor\n", {}, {"out"}},
        {"help_into_closed_stdout_reported_as_success", "exec \"$1\" --help >&-", {}, 1,
         "Tarnivel: cannot write standard output: Bad file descriptor\n", {}},
        {"version_into_closed_stdout_reported_as_success", "exec \"$1\" --version >&-", {}, 1,
         "Tarnivel: cannot write standard output: Bad file descriptor\n", {}},
        // Descriptor 3 would be Tarnivel's own input.
        {"dev_fd_not_open_at_start_names_own_input", "exec \"$1\" /dev/fd/3 out", {{"out", precious}}, 1,
         "Tarnivel: cannot open input '/dev/fd/3': Bad file descriptor\n", {{"out", precious}}},
        {"dev_fd_output_not_open_at_start_written", "exec \"$1\" in.bim /dev/fd/4", {}, 1,
         "Tarnivel: cannot write output '/dev/fd/4': Bad file descriptor\n", {}},
    };
}

TEST(e2e_descriptors, closed_standard_streams)
{
    for (const shell_case& c : closed_stream_cases())
        check_case(c);
}

// ---------------------------------------------------------------------------
// A path that names a descriptor the shell gave uses that descriptor: its
// offset, its append mode, and no truncation.

std::vector<shell_case> handed_over_cases()
{
    const std::string header = "header\n";
    const std::string footer = "footer\n";
    const std::string framed = header + in_keyed + footer;
    std::vector<shell_case> cases;
    // Tarnivel's own O_APPEND descriptor left the shell's offset behind, so
    // the footer overwrote the first row.
    for (const char* spelling : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/proc/thread-self/fd/1",
                                 "//dev//stdout", "/dev/./fd/../fd/1", "link", "all"}) {
        cases.push_back({"footer_overwrites_rows_through_stdout", "ln -s /dev/stdout link; { echo header; \"$1\" in.bim " +
                                                                      std::string(spelling) + "; echo footer; } > all",
                         {}, 0, "", {{"all", framed}}});
    }
    // The reopened file started at offset 0, so the header that read
    // consumed became a row.
    for (const char* spelling : {"/dev/stdin", "/dev/fd/0", "h.txt"}) {
        cases.push_back({"consumed_header_read_again_through_stdin",
                         "{ IFS= read -r hdr; \"$1\" " + std::string(spelling) + " /dev/stdout; } < h.txt > out",
                         {{"h.txt", header + in_rows}}, 0, "", {{"out", in_keyed}}});
    }
    cases.push_back({"appended_own_name_truncated", "exec \"$1\" in.bim out >> out", {{"out", "old\n"}}, 0, "",
                     {{"out", "old\n" + in_keyed}}});
    cases.push_back({"other_descriptor_reopened_for_input", "exec \"$1\" /dev/fd/3 out 3< in.bim", {}, 0, "",
                     {{"out", in_keyed}}});
    cases.push_back({"other_descriptor_output_truncated", "exec \"$1\" in.bim /proc/self/fd/5 5>> out",
                     {{"out", "old\n"}}, 0, "", {{"out", "old\n" + in_keyed}}});
    // The offset is left after what was read, as cat leaves it.
    cases.push_back({"offset_not_left_after_the_table",
                     "{ \"$1\" /dev/stdin out; echo \"after: $(cat)\" > rest; } < in.bim", {}, 0, "",
                     {{"out", in_keyed}, {"rest", "after: \n"}}});
    // The same-file refusal and the first-read check hold for handed-over
    // descriptors too.
    cases.push_back({"handed_over_output_that_is_the_input_grows_it",
                     "exec \"$1\" /dev/stdin /dev/stdout < in.bim >> in.bim", {}, 1,
                     "Tarnivel: output '/dev/stdout' is the input file '/dev/stdin'; refusing to overwrite it\n", {}});
    cases.push_back({"own_name_of_handed_over_input_overwritten", "exec \"$1\" /dev/stdin in.bim < in.bim", {}, 1,
                     "Tarnivel: output 'in.bim' is the input file '/dev/stdin'; refusing to overwrite it\n", {}});
    cases.push_back({"unreadable_handed_over_input_empties_output", "mkdir sub && exec \"$1\" /dev/stdin out < sub",
                     {{"out", "precious\n"}}, 1, "Tarnivel: cannot read input '/dev/stdin': Is a directory\n",
                     {{"out", "precious\n"}}});
    cases.push_back({"write_only_descriptor_taken_as_input", "exec \"$1\" /dev/fd/3 out 3>> other", {}, 1,
                     "Tarnivel: cannot open input '/dev/fd/3': Bad file descriptor\n", {{"other", ""}}, {"out"}});
    return cases;
}

TEST(e2e_descriptors, handed_over_descriptors_used_as_they_are)
{
    for (const shell_case& c : handed_over_cases())
        check_case(c);
}

// A path is shown so that it cannot act on the terminal in any locale: a
// raw 0x9B is a terminal's CSI, and U+202E reverses the text after it.
TEST(e2e_descriptors, paths_in_messages_shown_safely)
{
    check_case({"c1_and_bidirectional_controls_printed_raw",
                "exec \"$1\" \"$(printf 'a\\233b\\302\\233c\\342\\200\\256d')\" out", {}, 1,
                "Tarnivel: cannot open input 'a\\x9bb\\xc2\\x9bc\\xe2\\x80\\xaed': No such file or directory\n", {},
                {"out"}});
    check_case({"valid_utf8_escaped", "exec \"$1\" \"$(printf 'v\\304\\233c')\" out", {}, 1,
                "Tarnivel: cannot open input 'v\xc4\x9b" "c': No such file or directory\n", {}, {"out"}});
}

// A socket cannot be opened by name; as standard input and output it is
// used as it is, and being both is no same-file conflict.
TEST(e2e_descriptors, socket_as_standard_input_and_output)
{
    for (const std::string& threads : thread_counts) {
        SCOPED_TRACE(threads + " thread(s)");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::vector<std::string> args = wrapper;
        args.push_back(program);
        args.push_back("/dev/stdin");
        args.push_back("/dev/stdout");
        std::string setting = "TARNIVEL_THREADS=" + threads;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pair[1], 0);
            ::dup2(pair[1], 1);
            ::putenv(setting.data());
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        ::close(pair[1]);
        const std::string input = in_rows.substr(0, 4000);
        ASSERT_EQ(::write(pair[0], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::shutdown(pair[0], SHUT_WR);
        std::string got;
        char chunk[4096];
        for (ssize_t n; (n = ::read(pair[0], chunk, sizeof chunk)) > 0;)
            got.append(chunk, static_cast<std::size_t>(n));
        ::close(pair[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(describe_wait_status(status), "exit 0");
        EXPECT_TRUE(same_bytes(got, reference_transform(input)));
    }
}

// ---------------------------------------------------------------------------
// Appended output keeps whole rows: block-aligned writes into a file that
// others append to split rows between runs.

TEST(e2e_descriptors, concurrent_appenders_leave_whole_rows)
{
    const std::string short_rows = varied_rows(200000);
    // Rows of a thousand bytes and, every fortieth, a line of some 100 KiB
    // that runs over chunk edges: the rows of a chunk that starts with one
    // outgrow the thread's output buffer and go out in the middle of the
    // chunk, a write that must still end with a whole row.
    std::string long_rows;
    for (std::size_t i = 0; i < 1500; ++i) {
        std::size_t allele = i % 40 == 5 ? 40000 + i * 7 % 20000 : 300 + i * 13 % 400;
        long_rows += std::to_string(i % 22 + 1) + " rs" + std::to_string(i) + " 0 " + std::to_string(1000 + i) + " " +
                     std::string(allele, 'A') + " " + std::string(allele + i % 3, 'C') + "\n";
    }
    // Plain, and BGZF, whose members must then end with whole rows: on four
    // threads the chunks' rows, on one thread the buffer's.
    const struct {
        const char* script;
        const char* threads;
        const std::string& big;
    } runs[] = {
        {"for i in 1 2 3 4; do \"$1\" big.bim /dev/stdout >> all & done; wait", "4", short_rows},
        {"for i in 1 2 3 4; do \"$1\" big.bim all.gz >> all.gz & done; wait; gzip -dc all.gz > all", "4", short_rows},
        {"for i in 1 2 3 4; do \"$1\" big.bim all.gz >> all.gz & done; wait; gzip -dc all.gz > all", "1", short_rows},
        {"for i in 1 2 3 4; do \"$1\" big.bim /dev/stdout >> all & done; wait", "4", long_rows},
        {"for i in 1 2 3 4; do \"$1\" big.bim all.gz >> all.gz & done; wait; gzip -dc all.gz > all", "4", long_rows},
        {"for i in 1 2 3 4; do \"$1\" big.bim all.gz >> all.gz & done; wait; gzip -dc all.gz > all", "1", long_rows},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.script) + " on " + run.threads + " thread(s)" +
                     (&run.big == &long_rows ? ", long lines" : ""));
        const std::string& big = run.big;
        const std::string keyed = reference_transform(big);
        temp_dir dir;
        write_file(dir / "big.bim", big);
        run_result r = run_shell(run.script, {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + run.threads}});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        // Every run's rows are whole and in order, whatever the interleaving:
        // each row of the result is the next row of one of the four runs.
        std::string all = file_text(dir / "all");
        ASSERT_EQ(all.size(), 4 * keyed.size());
        EXPECT_EQ(rows_split_between_runs(keyed, all, 4), 0u) << "rows split between the runs";
    }
}

// ---------------------------------------------------------------------------
// Limits

// SIGXFSZ killed the run with status 153 and no message.
TEST(e2e_descriptors, file_size_limit_reported)
{
    if (!wrapper.empty())
        GTEST_SKIP() << "the test wrapper writes files of its own, which the limit fails";
    for (const std::string& threads : thread_counts) {
        SCOPED_TRACE(threads + " thread(s)");
        temp_dir dir;
        write_file(dir / "in.bim", in_rows);
        run_result r = run_shell("ulimit -f 64 && exec \"$1\" in.bim out",
                                 {.cwd = dir.path, .env = {"TARNIVEL_THREADS=" + threads}});
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot write output 'out': File too large\n");
        EXPECT_FALSE(read_file(dir / "out").has_value()) << "a failed run left an output";
        // Written in place, the rows before the limit stay.
        write_file(dir / "out", "precious\n");
        ASSERT_EQ(::link((dir / "out").c_str(), (dir / "twin").c_str()), 0);
        r = run_shell("ulimit -f 64 && exec \"$1\" in.bim out", {.cwd = dir.path, .env = {"TARNIVEL_THREADS=" + threads}});
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot write output 'out': File too large\n");
        std::string kept = file_text(dir / "out");
        EXPECT_LE(kept.size(), 64u * 512);
        EXPECT_EQ(kept, in_keyed.substr(0, kept.size())) << "the output is not a prefix of the rows";
    }
}

// Each thread mapped an 8 MiB stack and a malloc arena of its own, and each
// held a long line of its own, so threads failed where one thread did not;
// under a limit, fewer threads run than asked for rather than fail.
TEST(e2e_descriptors, long_line_under_address_space_limit_on_threads)
{
    if (STREAMS_UNDER_SANITIZER)
        GTEST_SKIP() << "a sanitizer cannot start under an address-space limit";
    if (!wrapper.empty())
        GTEST_SKIP() << "the test wrapper cannot start under an address-space limit";
    std::string input = "1 rs1 0 5 " + std::string(6 << 20, 'A') + " C\n";
    for (int k = 0; k < 3; ++k)
        input += input.substr(0, 1 << 20) + "\n" + varied_rows(3000);
    const std::string keyed = reference_transform(input);
    temp_dir dir;
    write_file(dir / "in.bim", input);
    ASSERT_EQ(run_shell("bgzip -c in.bim > in.bgz", {.cwd = dir.path}).ended, "exit 0");
    const struct {
        const char* threads;
        int limit_kib;
    } runs[] = {{"1", 30000}, {"2", 30000}, {"4", 30000}, {"64", 30000}};
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.threads) + " threads");
        // BGZF input, whose threads each hold four members, and BGZF output.
        run_result z = run_shell("ulimit -v " + std::to_string(run.limit_kib) + " && exec \"$1\" in.bgz out.gz",
                                 {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + run.threads}});
        EXPECT_EQ(z.ended, "exit 0");
        EXPECT_EQ(z.err, "");
        EXPECT_EQ(run_shell("gzip -dc out.gz > out.gz.rows", {.cwd = dir.path}).ended, "exit 0");
        EXPECT_TRUE(same_bytes(file_text(dir / "out.gz.rows"), keyed));
        run_result r = run_shell("ulimit -v " + std::to_string(run.limit_kib) + " && exec \"$1\" in.bim out",
                                 {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + run.threads}});
        EXPECT_EQ(r.ended, "exit 0");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(file_text(dir / "out"), keyed));
    }
}

// At any address-space limit a run either succeeds or fails without
// touching the output: a compressor and libzstd's workers take their memory
// before the output is emptied. The limits step through where each part
// of the run first gets its memory.
TEST(e2e_descriptors, compressor_without_memory_leaves_output_alone)
{
    if (STREAMS_UNDER_SANITIZER)
        GTEST_SKIP() << "a sanitizer cannot start under an address-space limit";
    if (!wrapper.empty())
        GTEST_SKIP() << "the test wrapper cannot start under an address-space limit";
    const std::string rows = in_rows.substr(0, in_rows.find('\n', 2000) + 1);
    const std::string keyed = reference_transform(rows);
    for (const char* out : {"out.gz", "out.zst"}) {
        for (const std::string& threads : thread_counts) {
            SCOPED_TRACE(std::string(out) + " on " + threads + " thread(s)");
            temp_dir dir;
            write_file(dir / "in.bim", rows);
            bool succeeded = false;
            for (int limit = 6000; limit <= 60000 && !succeeded; limit += 200) {
                write_file(dir / out, "keep\n");
                run_result r = run_shell("ulimit -v " + std::to_string(limit) + " && exec \"$1\" in.bim " + out,
                                         {.cwd = dir.path, .env = {"TARNIVEL_THREADS=" + threads}});
                if (r.ended == "exit 0") {
                    succeeded = true;
                    std::string z = std::string(out).ends_with(".gz") ? "gzip" : "zstd";
                    EXPECT_EQ(run_shell(z + " -dc " + out + " > rows", {.cwd = dir.path}).ended, "exit 0");
                    EXPECT_TRUE(same_bytes(file_text(dir / "rows"), keyed)) << "at " << limit << " KiB";
                    continue;
                }
                // Below what the program itself needs, the loader fails;
                // past that, the message for memory.
                EXPECT_TRUE(same_bytes(file_text(dir / out), "keep\n")) << "at " << limit << " KiB: " << r.err;
                if (r.err.starts_with("Tarnivel:")) {
                    EXPECT_EQ(r.err, "Tarnivel: cannot allocate buffers: Cannot allocate memory\n") << limit;
                }
            }
            EXPECT_TRUE(succeeded) << "no limit up to 60000 KiB let the run succeed";
        }
    }
}

// A decoder that cannot get the memory its frame asks for (a zstd window
// of 128 MiB, which is accepted) is out of memory, not damaged data.
TEST(e2e_descriptors, decoder_without_memory_reported_as_such)
{
    if (STREAMS_UNDER_SANITIZER)
        GTEST_SKIP() << "a sanitizer cannot start under an address-space limit";
    if (!wrapper.empty())
        GTEST_SKIP() << "the test wrapper cannot start under an address-space limit";
    for (const std::string& threads : thread_counts) {
        SCOPED_TRACE(threads + " thread(s)");
        temp_dir dir;
        write_file(dir / "in.bim", in_rows);
        write_file(dir / "out", "precious\n");
        run_result r = run_shell("zstd -q --long=27 -c < in.bim > w.zst && ulimit -v 100000 && exec \"$1\" w.zst out",
                                 {.cwd = dir.path, .env = {"TARNIVEL_THREADS=" + threads}});
        EXPECT_EQ(r.ended, "exit 1");
        EXPECT_EQ(r.err, "Tarnivel: cannot allocate buffers: Cannot allocate memory\n");
        EXPECT_TRUE(same_bytes(file_text(dir / "out"), "precious\n"));
    }
}

// ---------------------------------------------------------------------------
// A cgroup's CPU quota bounds the default number of threads. The quota is
// faked: in a mount namespace of the run's own, a directory that holds it in
// every file the program reads a quota from (cgroup v2's cpu.max, at the
// root and in unified/, and the v1 cpu controller's files) is mounted over
// /sys/fs/cgroup. The cgroup that /proc/self/cgroup names is not in it, so
// the root's quota counts. The threads are counted in /proc/PID/task while
// the program waits on a FIFO for the rest of a plain table, once the rows
// of its first part are out: the row threads start before the first chunk
// is read, and none ends before the input does.

// Cgroup file systems under `root` whose quota is `cpu_max` ("QUOTA
// PERIOD", QUOTA "max" for none).
void fake_cgroup_tree(const std::string& root, const std::string& cpu_max)
{
    std::size_t space = cpu_max.find(' ');
    std::string quota = cpu_max.substr(0, space);
    std::string period = cpu_max.substr(space + 1);
    std::filesystem::create_directories(root + "/unified");
    write_file(root + "/cpu.max", cpu_max + "\n");
    write_file(root + "/unified/cpu.max", cpu_max + "\n");
    for (const char* v1 : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
        std::filesystem::create_directories(root + "/" + v1);
        write_file(root + "/" + v1 + "/cpu.cfs_quota_us", (quota == "max" ? "-1" : quota) + "\n");
        write_file(root + "/" + v1 + "/cpu.cfs_period_us", period + "\n");
    }
}

// The option of unshare(1) that makes a mount namespace in which `dir` can
// be mounted over /sys/fs/cgroup: -m as root, -rm in a user namespace;
// "" when neither can, `why` then saying what failed.
std::string mount_namespace_option(const std::string& dir, std::string& why)
{
    for (const char* option : {"-m", "-rm"}) {
        run_result r = run({"unshare", option, "mount", "--bind", dir, "/sys/fs/cgroup"});
        if (r.ended == "exit 0")
            return option;
        why += std::string(" unshare ") + option + ": " + r.ended + ", " + r.err;
    }
    return "";
}

std::size_t threads_of(pid_t pid)
{
    std::error_code error;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && task != end; task.increment(error))
        ++n;
    return n;
}

// The threads of a run on in_rows through a FIFO under the quota
// `cpu_max`, with TARNIVEL_THREADS set to `threads` ("": not set); 0 when
// the run could not be watched. The run's status, message and rows are
// checked too.
std::size_t threads_under_quota(const std::string& option, const std::string& cpu_max, const std::string& threads)
{
    SCOPED_TRACE("cpu.max " + cpu_max + ", TARNIVEL_THREADS " + (threads.empty() ? "not set" : threads));
    temp_dir dir;
    fake_cgroup_tree(dir / "cgroup", cpu_max);
    if (::mkfifo((dir / "in.fifo").c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
        return 0;
    }
    const std::string script = "mount --bind cgroup /sys/fs/cgroup && "
                               "{ [ -n \"$TARNIVEL_THREADS\" ] || unset TARNIVEL_THREADS; } && "
                               "exec \"$1\" in.fifo /dev/stdout";
    child_process child = spawn({"unshare", option, "/bin/sh", "-c", script, "sh", shell_program()},
                                {.cwd = dir.path, .env = {"TARNIVEL_THREADS=" + threads}});
    std::string why;
    int writer = open_fifo_writer(dir / "in.fifo", child, std::chrono::seconds(60), why);
    if (writer < 0) {
        ADD_FAILURE() << why;
        return 0;
    }
    auto put = [writer](std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(writer, bytes.data(), bytes.size());
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    // The first part's rows, read from the program's standard output.
    const std::string first = in_rows.substr(0, in_rows.find('\n', in_rows.size() / 3) + 1);
    const std::size_t first_size = reference_transform(first).size();
    bool written = put(first);
    std::string rows;
    auto deadline = std::chrono::steady_clock::now() + run_deadline;
    char chunk[1 << 16];
    while (written && rows.size() < first_size && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {child.stdout_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = ::read(child.stdout_fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        rows.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t count = 0;
    if (rows.size() == first_size)
        count = threads_of(child.pid);
    else
        ADD_FAILURE() << "the rows of the table's first part did not come out: " << rows.size() << " bytes of "
                      << first_size;
    written = written && put(std::string_view(in_rows).substr(first.size()));
    ::close(writer);
    run_result r = finish(child);
    EXPECT_TRUE(written);
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(rows + r.out, in_keyed));
    return count;
}

TEST(e2e_processors, threads_beyond_the_cpu_quota)
{
    temp_dir probe;
    std::string why;
    const std::string option = mount_namespace_option(probe.path, why);
    if (option.empty())
        GTEST_SKIP() << "no mount namespace can be made here to fake a CPU quota:" << why;
    cpu_set_t cpus;
    const int affinity = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    // Runs told how many threads to take, for the counts under a quota to
    // be compared with: a sanitizer may add a thread of its own.
    const std::size_t one = threads_under_quota(option, "max 100000", "1");
    const std::size_t two = threads_under_quota(option, "max 100000", "2");
    ASSERT_GT(two, one) << "a run on two threads counted as one on one";
    const struct {
        const char* cpu_max;
        const char* threads;
        bool like_two;  // counts as many threads as `two`, or else as `one`
    } cases[] = {
        // One processor's worth: one thread, where the default is two.
        {"100000 100000", "", false},
        // No quota: the default, within the affinity.
        {"max 100000", "", affinity >= 2},
        // A number asked for is taken whatever the quota.
        {"100000 100000", "2", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(threads_under_quota(option, c.cpu_max, c.threads), c.like_two ? two : one)
            << "cpu.max " << c.cpu_max << ", TARNIVEL_THREADS " << (*c.threads ? c.threads : "not set");
}

}  // namespace

namespace {

// A plain table through a pipe is rewritten on the threads, each chunk what
// one read gave: pieces that end inside a line, a line longer than a chunk,
// a pause in the middle and an unterminated last line must all give the
// table of one thread, byte for byte, whatever the thread count.
TEST(e2e_descriptors, table_through_a_pipe_on_threads)
{
    const std::string long_line = "1 rs_long 0 1 " + std::string(300000, 'A') + " C\n";
    const std::string rows = in_rows + long_line + varied_rows(3000) + "2 rs_last 0 5 G T";
    const std::string keyed = reference_transform(rows);
    const char* const scripts[] = {
        "cat in.bim | \"$1\" /dev/stdin /dev/stdout | cat > out",
        "{ head -c 1000 in.bim; sleep 0.2; tail -c +1001 in.bim; } | \"$1\" /dev/stdin out",
        "dd if=in.bim bs=7777 status=none | \"$1\" /dev/stdin out",
        "mkfifo f && { cat in.bim > f & } && \"$1\" f out",
    };
    for (const char* threads : {"1", "2", "4", "16"}) {
        for (const char* script : scripts) {
            SCOPED_TRACE(std::string(script) + " on " + threads + " thread(s)");
            temp_dir dir;
            write_file(dir / "in.bim", rows);
            run_result r = run_shell(script, {.cwd = dir.path, .env = {std::string("TARNIVEL_THREADS=") + threads}});
            EXPECT_EQ(r.ended, "exit 0");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_bytes(file_text(dir / "out"), keyed));
        }
    }
}

}  // namespace
