// The seam: a line cut by chunk edges, however many, must come out as the
// one row it is, and a chunk without a line feed must only make the seam
// longer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "input.hpp"
#include "output.hpp"
#include "seam.hpp"

namespace {

// What the seam shrinks back to after a line longer than this.
constexpr std::size_t chunk_capacity = 16;

// Feeds `input` to the seam in chunks of `sizes` bytes (the last size
// repeated until the input is used up), rewrites each chunk's own whole
// lines, and ends with an empty last chunk, as a read at the end of a file
// gives, or with the last bytes as the last chunk when `last_has_bytes`;
// the rows made.
std::string rows_through_seam(std::string_view input, const std::vector<std::size_t>& sizes, bool last_has_bytes)
{
    input_stream seam;
    output_stream out;
    if (!input_open(seam, -1, chunk_capacity) || !output_open(out, -1, 1 << 16))
        return "(no memory)";
    std::size_t at = 0;
    for (std::size_t k = 0;; ++k) {
        std::size_t size = std::min(sizes[std::min(k, sizes.size() - 1)], input.size() - at);
        bool last_chunk = last_has_bytes ? at + size == input.size() : size == 0;
        input_stream chunk;  // its bytes with the padding the scanner may read
        if (!input_open(chunk, -1, size + 1) || !input_append(chunk, input.data() + at, size))
            return "(no memory)";
        std::size_t first = 0;
        std::size_t last = 0;
        if (!join_seam(seam, chunk.buffer, size, last_chunk, chunk_capacity, out, first, last))
            return "(no memory)";
        rewrite_range(chunk.buffer, first, last, false, out);
        if (last_chunk)
            rewrite_input_end(seam, chunk.buffer, size, last, out);
        input_release(chunk);
        at += size;
        if (last_chunk)
            break;
    }
    std::string rows(out.buffer, out.used);
    output_release(out);
    input_release(seam);
    return rows;
}

struct seam_case {
    const char* what;
    std::string input;
    std::vector<std::size_t> sizes;
    bool last_has_bytes;
    std::string rows;
};

TEST(Seam, LinesCutByChunkEdgesComeOutWhole)
{
    const std::string table = "1 rs1 0 100 G A\n2 rs2 0 200 C T\n\n3 rs3 0 300 A AT";
    const std::string table_rows = "1\t1:100:A:G\t0\t100\tG\tA\t\n"
                                   "2\t2:200:C:T\t0\t200\tC\tT\t\n"
                                   "\t:::\t\t\t\t\t\n"
                                   "3\t3:300:A:AT\t0\t300\tA\tAT\t\n";
    const std::string long_line = "5 " + std::string(100, 'x') + " 0 500 T G\n";
    const std::string long_rows = "5\t5:500:G:T\t0\t500\tT\tG\t\n";
    const seam_case cases[] = {
        {"one chunk", table, {4096}, false, table_rows},
        {"the second line cut across two chunks", table, {20, 4096}, false, table_rows},
        {"the second line cut across three chunks", table, {18, 5, 4096}, false, table_rows},
        {"every line cut into one-byte chunks", table, {1}, false, table_rows},
        {"one-byte chunks, the last of them the input's last byte", table, {1}, true, table_rows},
        {"the unterminated last line in a chunk of its own", table, {32, 1, 4096}, true, table_rows},
        {"an edge right after a line feed", table, {16, 4096}, false, table_rows},
        {"a line longer than the seam's capacity, in one-byte chunks", long_line + long_line, {1}, false,
         long_rows + long_rows},
        {"a line longer than the seam's capacity, in chunks of 7", long_line + table, {7}, false,
         long_rows + table_rows},
    };
    for (const seam_case& sc : cases) {
        SCOPED_TRACE(sc.what);
        EXPECT_EQ(rows_through_seam(sc.input, sc.sizes, sc.last_has_bytes), sc.rows);
    }
}

}  // namespace
