// What a path names (the descriptor behind /dev/stdout and its other
// spellings, the standard streams held at start, the descriptor the caller
// handed over for a path), and how a path is shown in a message.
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

// The paths a run takes when the command line leaves the input or the
// output out: standard input and output, used exactly as /dev/stdin and
// /dev/stdout are. Messages name them as such, told by these very
// pointers, so that a /dev/stdin the user typed is still shown as typed.
extern const char standard_input_path[];
extern const char standard_output_path[];

// A step that failed ("cannot open input") and the file it failed on, as a
// message says them: "cannot open input 'x.bim'", or "cannot open standard
// input" for standard_input_path (and the same for the output).
std::string step_on(const char* step, const char* path);

// "output 'x'" or "standard output", and the same for "input".
std::string named_file(const char* noun, const char* path);

// Which of the standard streams were closed when the program started. Each
// closed one is opened on /dev/null before anything else is opened, so that
// no file Tarnivel opens becomes a standard stream and no message can land
// in a table; using one of them is still a failure.
struct standard_streams {
    bool closed[3] = {false, false, false};
};

standard_streams hold_standard_streams();

// A path from the command line, and the descriptor it names, if any. A
// descriptor the caller handed over is used as it is, never reopened: it
// keeps its offset, its append mode and what the shell's redirection
// decided, and it works for sockets, which cannot be opened by name.
struct named_path {
    const char* path = nullptr;
    int descriptor = -1;  // an open descriptor the path names
    bool closed = false;  // the path names a descriptor that was not open at start
};

// Asked before anything is opened, while descriptor numbers still mean what
// the caller handed over: /dev/fd/3 must not name Tarnivel's own input.
named_path name_path(const char* path, const standard_streams& streams);

// The descriptor the caller handed over for a path: the one it names, or
// the first standard stream in `order`, open at start, that holds its file
// and allows the access; -1 when it is to be opened by name. False when it
// names a descriptor that was closed at start, or one that does not allow
// the access.
bool handed_over(const named_path& named, const standard_streams& streams, const int (&order)[3], bool writing,
                 int& fd);
