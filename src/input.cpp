/*
 * Keeps unread input in one growable buffer and cuts lines out of it without copying them. The
 * caller takes lines until none is complete, then refills, which moves the unread rest to the
 * front and reads once behind it. A line is a view into the buffer, so it holds only until a
 * refill, append, shrink or release moves or frees those bytes. New bytes go in at `end`, and the
 * padding after them is zeroed again each time.
 */
#include "input.hpp"

#include "progress.hpp"
#include "source.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static char* allocate_buffer(char* old, std::size_t capacity)
{
    // A wrapped sum would allocate a tiny block for a huge capacity.
    if (capacity > SIZE_MAX - input_padding)
        return nullptr;
    return static_cast<char*>(std::realloc(old, capacity + input_padding));
}

// Grows the buffer, doubling it, to at least `needed` bytes; false when it
// cannot. Only a line that does not fit makes the buffer grow, so memory
// follows the longest line.
static bool grow_buffer(input_stream& in, std::size_t needed)
{
    std::size_t grown = in.capacity > SIZE_MAX / 2 ? SIZE_MAX : in.capacity * 2;
    // Capacity 256 grows to 512 for 257 needed bytes, but straight to 1000 for 1000.
    if (grown < needed)
        grown = needed;
    if (grown <= in.capacity)
        return false;
    char* bigger = allocate_buffer(in.buffer, grown);
    if (bigger == nullptr)
        return false;
    // Replaced only on success: after a failed realloc the old block is still valid and still the
    // stream's.
    in.buffer = bigger;
    in.capacity = grown;
    return true;
}

bool input_open(input_stream& in, int fd, std::size_t capacity)
{
    in = input_stream{};
    in.fd = fd;
    if (capacity == 0)
        capacity = 1;
    in.buffer = allocate_buffer(nullptr, capacity);
    if (in.buffer == nullptr)
        return false;
    in.capacity = capacity;
    std::memset(in.buffer, 0, input_padding);
    return true;
}

void input_release(input_stream& in)
{
    std::free(in.buffer);
    in.buffer = nullptr;
    // fd stays open and set, as prepare_input reopens the stream on it.
    in.capacity = in.begin = in.scanned = in.end = 0;
}

bool take_line(input_stream& in, std::string_view& line)
{
    const char* base = in.buffer;
    const void* lf = std::memchr(base + in.scanned, '\n', in.end - in.scanned);
    if (lf != nullptr) {
        std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
        line = std::string_view(base + in.begin, stop - in.begin);
        // With "ab\ncd" from 0, stop is 2, the line is "ab" and both positions become 3.
        in.begin = in.scanned = stop + 1;
        return true;
    }
    in.scanned = in.end;
    // The begin < end test keeps input that ends in a line feed from yielding an extra empty line.
    if (in.at_end && in.begin < in.end) {
        line = std::string_view(base + in.begin, in.end - in.begin);
        in.begin = in.scanned = in.end;
        return true;
    }
    return false;
}

bool input_append(input_stream& in, const char* data, std::size_t n)
{
    // The second test keeps end + n from wrapping. `data` must not point into this buffer, which
    // growing may move.
    if (in.capacity - in.end < n && (n > SIZE_MAX - in.end || !grow_buffer(in, in.end + n)))
        return false;
    if (n > 0)
        std::memcpy(in.buffer + in.end, data, n);
    in.end += n;
    std::memset(in.buffer + in.end, 0, input_padding);
    return true;
}

void input_shrink(input_stream& in, std::size_t capacity)
{
    std::size_t rest = in.end - in.begin;
    if (in.capacity <= capacity || rest > capacity / 2)
        return;
    std::memmove(in.buffer, in.buffer + in.begin, rest);
    // Shifted along with the data, so the part already searched is not searched again.
    in.scanned = in.scanned > in.begin ? in.scanned - in.begin : 0;
    in.begin = 0;
    in.end = rest;
    // Shrinking in place cannot fail in practice; if it does, the bigger
    // buffer is kept.
    if (char* smaller = allocate_buffer(in.buffer, capacity)) {
        in.buffer = smaller;
        in.capacity = capacity;
    }
    std::memset(in.buffer + in.end, 0, input_padding);
}

ssize_t input_read(input_stream& in, char* dst, std::size_t want)
{
    if (in.src != nullptr)
        return source_read(*in.src, dst, want);
    ssize_t got;
    do {
        got = ::read(in.fd, dst, want);
    } while (got < 0 && errno == EINTR);
    progress_read(got);
    return got;
}

refill_status refill(input_stream& in)
{
    if (in.at_end)
        return refill_status::end_of_input;

    std::size_t rest = in.end - in.begin;
    // Comes before the test for a full buffer, so that lines already handed out make room and do
    // not cause growth.
    if (in.begin > 0) {
        std::memmove(in.buffer, in.buffer + in.begin, rest);
        in.scanned -= in.begin;
        in.begin = 0;
        in.end = rest;
    }
    // One line fills the whole buffer.
    if (in.end == in.capacity && !grow_buffer(in, in.capacity + 1)) {
        errno = ENOMEM;
        return refill_status::no_memory;
    }

    // At least 1, since a full buffer has just grown; a read of 0 bytes would pass for the end of
    // the input.
    std::size_t want = in.capacity - in.end;
    if (in.read_limit != 0 && want > in.read_limit)
        want = in.read_limit;
    ssize_t got = in.reader.read != nullptr ? in.reader.read(in.reader.context, in, in.buffer + in.end, want)
                                            : input_read(in, in.buffer + in.end, want);
    if (got < 0 && in.src != nullptr) {
        // Damaged data, and a decoder that cannot get memory, are the
        // source's to explain; a failed read(2) is reported like any other.
        if (in.src->error == EAGAIN) {
            // ok can thus come without new bytes, so callers must loop.
            in.src->error = 0;
            return refill_status::ok;
        }
        if (in.src->error == 0 || in.src->error == ENOMEM)
            return refill_status::data_error;
        // Falls through to read_error, whose callers report errno.
        errno = in.src->error;
    }
    if (got < 0)
        return refill_status::read_error;
    if (got == 0) {
        in.at_end = true;
        return refill_status::end_of_input;
    }
    in.end += static_cast<std::size_t>(got);
    std::memset(in.buffer + in.end, 0, input_padding);
    return refill_status::ok;
}
