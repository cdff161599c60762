// Disk space taken ahead of the writes into the output file a run writes
// alone, so that the file system allocates large extents at once, and
// given back when the run ends.
#pragma once

#include <cstdint>

// Takes disk space ahead of the writes to fd, a regular file that this run
// created or emptied and that nobody else writes: fallocate, the file's size
// unchanged, a stretch of at most 64 MiB at a time once a MiB has gone out,
// up to short of the size the output is bound for at the rate the input,
// which holds `in_total` bytes, has made output so far, and only while the
// file system has plenty of room. The file system then allocates the
// blocks in a few large extents instead of page by page as the writes come
// (on ext4 a new file's writes take a third less time). Nothing is taken
// when in_total is 0 (not known), or where the file system cannot. One
// output a run: the writes to it are made one at a time, by whichever
// thread holds the turn to write.
void space_ahead_take(int fd, std::uint64_t in_total);

// Gives back the space taken ahead and not written, by cutting the file at
// its size; before the output is closed, however the run ended. 0, or the
// errno of a cut that failed.
int space_ahead_give_back();

// After a write of n bytes to fd: takes more space ahead when fd is the
// output that takes it.
void space_ahead_written(int fd, std::uint64_t n);
