#include "seam.hpp"

#include <cstring>
#include <string.h>  // memrchr

#include "progress.hpp"

bool join_seam(input_stream& seam, char* data, std::size_t size, bool last_chunk, std::size_t chunk_capacity,
               output_stream& out, std::size_t& first, std::size_t& last)
{
    const void* lf = std::memchr(data, '\n', size);
    if (lf == nullptr) {
        // A line longer than the chunk: only the seam grows, so a table of
        // long lines takes the memory of one of them, however many threads.
        first = last = 0;
        return input_append(seam, data, size);
    }
    first = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    last = static_cast<std::size_t>(static_cast<const char*>(memrchr(data, '\n', size)) - data) + 1;
    if (seam.end == seam.begin) {
        progress_rows(rewrite_range(data, 0, first, false, out));
    } else {
        if (!input_append(seam, data, first))
            return false;
        progress_rows(rewrite_range(seam.buffer, seam.begin, seam.end, false, out));
    }
    seam.begin = seam.scanned = seam.end = 0;
    input_shrink(seam, chunk_capacity);
    return last_chunk || input_append(seam, data + last, size - last);
}

std::size_t rewrite_input_end(input_stream& seam, char* data, std::size_t size, std::size_t last, output_stream& out)
{
    if (last > 0)
        return rewrite_range(data, last, size, true, out);
    return rewrite_range(seam.buffer, seam.begin, seam.end, true, out);
}
