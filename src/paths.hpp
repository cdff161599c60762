// What a path names, and how a path is shown in a message.
#pragma once

#include <string>

// The descriptor of this process that `path` names through the descriptor
// directories (/dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N, /proc/thread-self/fd/N, /proc/<own pid>/fd/N), in any
// spelling: doubled slashes, '.' and '..', symlinks on the way. -1 for any
// other path, and for a path whose directories cannot be looked up (the
// open that follows then reports why). Opens nothing, so it may be asked
// before anything is opened, while the descriptor numbers still mean what
// the caller handed over.
int named_descriptor(const char* path);

// The text in single quotes, with every byte that could act on a terminal
// escaped as \xHH: bytes that are not valid UTF-8, the C0 and C1 controls,
// DEL, and the bidirectional and format controls (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069). Other valid UTF-8 stays as it is.
std::string quoted(const char* text);
