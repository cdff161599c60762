// Buffered input: one reused buffer filled with large read(2) calls, handed
// out as complete lines that are views into it.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/types.h>

struct source;
struct input_stream;

// How a stream reads: input_read unless a reader is put in, which a test
// does to cut reads short or fail one wherever it wants. It reads as
// input_read does, returning -1 with errno set, and with a source, the
// source's error too.
struct input_reader {
    ssize_t (*read)(void* context, input_stream& in, char* dst, std::size_t want) = nullptr;
    void* context = nullptr;
};

// Bytes kept readable past the last byte read, so the byte scanner may load
// a whole block that starts inside the data; whatever they hold is masked off
// as lying past the line. They are zeroed after each read because realloc
// leaves them uninitialised.
inline constexpr std::size_t input_padding = 64;

inline constexpr std::size_t input_default_capacity = 256 * 1024;

// Invariant: 0 <= begin <= scanned <= end <= capacity. Bytes [begin, end) are
// read but not yet handed out; [begin, scanned) is known to hold no line feed,
// so a refill never searches the same bytes twice.
struct input_stream {
    int fd = -1;
    // When set, bytes come from it (decompressed) instead of read(2) on fd.
    source* src = nullptr;
    char* buffer = nullptr;  // capacity + input_padding bytes
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t scanned = 0;
    std::size_t end = 0;
    bool at_end = false;  // a read returned 0
    bool never_waits = false;  // fd is a regular file, where a read never waits for a writer
    std::size_t read_limit = 0;  // at most this many bytes per read; 0: the free room
    input_reader reader;
};

// data_error: the source failed in its own way, which src tells: damaged
// data (src->reason) or a decoder without memory (src->error, ENOMEM).
enum class refill_status { ok, end_of_input, read_error, no_memory, data_error };

// Takes a buffer of `capacity` bytes; false when it cannot be allocated.
bool input_open(input_stream& in, int fd, std::size_t capacity = input_default_capacity);
void input_release(input_stream& in);

// Hands out the next complete line, without its line feed. At the end of the
// input the unterminated rest is handed out as a last line. False when no
// whole line is buffered: the caller refills (or stops, once at_end is set).
bool take_line(input_stream& in, std::string_view& line);

// Appends n bytes after the buffered ones, growing the buffer if they do
// not fit; false when it cannot grow.
bool input_append(input_stream& in, const char* data, std::size_t n);

// Gives back the memory of a buffer that grew for a long line: once the
// unread rest fits in half of `capacity`, moves it to the front and shrinks
// the buffer to `capacity` bytes.
void input_shrink(input_stream& in, std::size_t capacity);

// Up to `want` bytes into dst: from the source, or by read(2) on fd, again
// after EINTR. -1 with errno set; with a source, its error and reason tell
// why (EAGAIN: bytes read made no table yet).
ssize_t input_read(input_stream& in, char* dst, std::size_t want);

// Moves the unread rest to the front, grows the buffer if a single line fills
// all of it, and reads once. errno tells the reason of a read_error and of
// no_memory.
refill_status refill(input_stream& in);
