// A regular output file is written as a new file in the output's own
// directory and put in place under the output's name only when the run has
// succeeded, so that a failed, interrupted or killed run leaves the name as
// it was: the old table whole, or no file. Where the file system has
// O_TMPFILE the new file has no name until the end, so that nothing is left
// after kill -9; elsewhere it has a temporary name (.NAME.XXXXXX) that the
// ending signals' handler removes (signals.hpp).
#pragma once

#include <climits>

#include <sys/types.h>

struct replacement {
    int dir = -1;                  // the directory the output's name is in, held open
    char name[NAME_MAX + 1] = {};  // the output's entry in it: the file a symlink leads to
    bool existed = false;          // an old file held the name when the run began
    int old = -1;                  // that file, held open so that its inode is not reused
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;               // its permission bits, given again after the last write
    int fd = -1;                   // the new file, written by the run
    ino_t made = 0;                // its inode, once it is linked
    bool anonymous = false;        // made with O_TMPFILE, and not linked yet
    char temp[NAME_MAX + 1] = {};  // the new file's temporary name, once it has one
};

// What a replacement's set-up found: the new file is made; the output is
// to be written in place, as a file that is not replaced (see the README
// for which); or a new file could not be made for want of room or
// descriptors, with errno, where writing in place would risk the old table.
enum class replace_start { replacing, in_place, failed };

// For the existing file under `path`, open for writing as `old_fd`: a new
// file beside it with its permission bits, owner, group and file flags,
// when the file may be replaced.
replace_start replacement_begin(replacement& r, int old_fd, const char* path);

// For a path under which no file exists (and no symlink either): a new
// file in the path's directory, with the permissions a new file gets.
replace_start replacement_begin_new(replacement& r, const char* path);

// The first step of putting the new file in place, once every byte is
// written: the ending signals are blocked (a kill -9 from here on leaves
// the temporary name), the old file's permission bits are given again (a
// write clears set-user-ID) and an anonymous file is linked to a temporary
// name. 0, or the errno of the failure; the caller then discards.
int replacement_link(replacement& r);

// The last step, after the new file was closed: the temporary name must
// still hold the new file and the output's name the old one (or none, when
// there was none: EEXIST when another file took its place), and no ending
// signal may be waiting (ECANCELED: the caller discards, and the signal
// then ends the run). The new file is renamed over the name; the signals
// stay blocked, so that a run that put its table in place ends with 0.
// 0, or the errno of the failure; the caller then discards.
int replacement_rename(replacement& r);

// Removes the new file, if it has a name, closes what is still open and
// unblocks the signals. The output's name is left as it was. Does nothing
// after a rename.
void replacement_discard(replacement& r);
