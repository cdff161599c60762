// What a path names among this process's descriptors, and how a path is
// shown in a message.

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "paths.hpp"
#include "test_support.hpp"

namespace {

// Each case compares the number that named_descriptor returns for a path with the descriptor that
// path names, or with -1 when it names none. The test opens none of these descriptors itself, so
// an answer such as 12 must not depend on the test having set that descriptor up.
TEST(NamedDescriptor, SpellingsOfDescriptorPaths)
{
    test_support::temp_dir dir;
    // A link to a descriptor path as the last component must give 1, and a link in the middle, as
    // in fd-dir/10, must give 10.
    ASSERT_EQ(::symlink("/dev/stdout", (dir / "out-link").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/fd", (dir / "fd-dir").c_str()), 0);
    // The target is relative, so this link leads back to itself. Code that follows links without a
    // bound would never return from it; the table wants -1.
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    // The first thread of a process has the process id as its thread id, so the same number also
    // serves after task/.
    const std::string pid = std::to_string(::getpid());
    // On Linux /dev/fd is itself a link to /proc/self/fd, so ".." after it leads to /proc/self.
    // Followed that way or merely shortened as text, /dev/./fd/../fd/8 ends at 8.
    const struct {
        std::string path;
        int fd;
    } cases[] = {
        {"/dev/stdin", 0},
        {"/dev/stdout", 1},
        {"/dev/stderr", 2},
        {"/dev/fd/7", 7},
        {"/proc/self/fd/12", 12},
        {"/proc/thread-self/fd/3", 3},
        {"/proc/" + pid + "/fd/4", 4},
        {"/proc/" + pid + "/task/" + pid + "/fd/5", 5},
        {"//dev//fd///6", 6},
        {"/dev/./fd/../fd/8", 8},
        {"/proc/self/../self/fd/9", 9},
        {dir / "out-link", 1},
        {dir / "fd-dir/10", 10},
        // Not this process's descriptors, or not a descriptor at all.
        {"/proc/1/fd/0", -1},
        {"/dev/stdin/", -1},
        {"/dev/fd/x", -1},
        {"/dev/fd/", -1},
        {"/dev/fd", -1},
        {"/dev/null", -1},
        {"/proc/self/fdinfo/1", -1},
        {dir / "missing", -1},
        {dir / "loop", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(named_descriptor(c.path.c_str()), c.fd) << c.path;
}

// The working directory belongs to the whole process, so the three results are stored first and
// compared only after the old directory is back. From /dev, "fd/3" means /dev/fd/3, and
// "../proc/self/fd/4" climbs to the root first.
TEST(NamedDescriptor, RelativePaths)
{
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir("/dev"), 0);
    int fd = named_descriptor("fd/3");
    int up = named_descriptor("../proc/self/fd/4");
    int plain = named_descriptor("null");
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(fd, 3);
    EXPECT_EQ(up, 4);
    EXPECT_EQ(plain, -1);
}

TEST(Quoted, BytesThatActOnATerminalAreEscaped)
{
    // In the expected text a doubled backslash stands for a visible escape, and a single one for
    // the raw byte passed through. Some literals are split, as in "\x9b" "c", because a hex escape
    // takes in every hex digit that follows it.
    const struct {
        const char* fault;
        const char* text;
        const char* shown;
    } cases[] = {
        {"plain_text_changed", "in.bim", "'in.bim'"},
        {"valid_utf8_escaped", "v\xc4\x9b" "c", "'v\xc4\x9b" "c'"},
        {"four_byte_utf8_escaped", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
        {"c0_control_raw", "a\x01\nb", "'a\\x01\\x0ab'"},
        {"del_raw", "a\x7f", "'a\\x7f'"},
        {"c1_control_raw", "a\xc2\x9b" "b", "'a\\xc2\\x9bb'"},
        {"raw_csi_byte_printed", "a\x9b" "b", "'a\\x9bb'"},
        {"right_to_left_override_raw", "a\xe2\x80\xae" "b", "'a\\xe2\\x80\\xaeb'"},
        {"isolate_raw", "\xe2\x81\xa6" "x\xe2\x81\xa9", "'\\xe2\\x81\\xa6x\\xe2\\x81\\xa9'"},
        {"arabic_letter_mark_raw", "\xd8\x9c", "'\\xd8\\x9c'"},
        {"left_to_right_mark_raw", "\xe2\x80\x8e\xe2\x80\x8f", "'\\xe2\\x80\\x8e\\xe2\\x80\\x8f'"},
        {"neighbour_of_bidi_range_escaped", "\xe2\x80\xaf", "'\xe2\x80\xaf'"},
        {"overlong_encoding_raw", "\xc0\xaf", "'\\xc0\\xaf'"},
        {"surrogate_raw", "\xed\xa0\x80", "'\\xed\\xa0\\x80'"},
        {"past_last_code_point_raw", "\xf4\x90\x80\x80", "'\\xf4\\x90\\x80\\x80'"},
        {"truncated_sequence_raw", "a\xe2\x80", "'a\\xe2\\x80'"},
        {"stray_continuation_raw", "\x80" "a", "'\\x80a'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quoted(c.text), c.shown) << c.fault;
}

}  // namespace
