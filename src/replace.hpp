// A regular output file is written as a new file in the output's own
// directory and put in place under the output's name only when the run has
// succeeded, so that a failed, interrupted or killed run leaves the name as
// it was: the old table whole, or no file. Where the file system has
// O_TMPFILE the new file has no name until the end, so that nothing is left
// after kill -9; elsewhere it has a temporary name (.NAME.XXXXXX) that the
// ending signals' handler removes.
#pragma once

#include <climits>

#include <sys/types.h>

struct replacement {
    int dir = -1;              // the directory the output's name is in, held open
    char name[NAME_MAX + 1] = {};  // the output's entry in it: the file a symlink leads to
    bool existed = false;      // an old file held the name when the run began
    dev_t dev = 0;             // that file
    ino_t ino = 0;
    int fd = -1;               // the new file, written by the run
    bool anonymous = false;    // made with O_TMPFILE, and not linked yet
    char temp[NAME_MAX + 1] = {};  // the new file's temporary name, once it has one
};

// What a replacement's set-up found: the new file is made; the output is
// to be written in place, as a file that is not replaced (see the README
// for which); or a new file could not be made for want of room or
// descriptors, with errno, where writing in place would risk the old table.
enum class replace_start { replacing, in_place, failed };

// For the existing file under `path`, open for writing as `old_fd`: a new
// file beside it with its permission bits, owner and group, when the file
// may be replaced.
replace_start replacement_begin(replacement& r, int old_fd);

// For a path under which no file exists (and no symlink either): a new
// file in the path's directory, with the permissions a new file gets.
replace_start replacement_begin_new(replacement& r, const char* path);

// The first step of putting the new file in place, once every byte is
// written: the ending signals are blocked (a kill -9 from here on leaves
// the temporary name) and an anonymous file is linked to a temporary name.
// 0, or the errno of the failure; the caller then discards.
int replacement_link(replacement& r);

// The last step, after the new file was closed: the name must still hold
// the file that was opened (EEXIST when another file took its place), and
// the new file is renamed over it. The signals are unblocked. 0, or the
// errno of the failure; the caller then discards.
int replacement_rename(replacement& r);

// Removes the new file, if it has a name, closes what is still open and
// unblocks the signals. The output's name is left as it was. Does nothing
// after a rename.
void replacement_discard(replacement& r);

// For the ending signals' handler: removes the temporary name, if there is
// one. Async-signal-safe.
void replacement_remove_on_signal();
