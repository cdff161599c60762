// libFuzzer target: the row loops, single-threaded and parallel, against the
// naive reference transform.
// The first bytes of an input choose the read sizes and the buffer
// capacities, so the fuzzer can move every read and buffer boundary onto the
// bytes it is working on; the rest is the table.
//
// Layout: byte 0: n = byte % 9 read-plan entries, and the threads, byte / 9
// % 5 (0: the single-threaded loop, otherwise the parallel one on that many);
// n bytes: the entries (read k asks for at most entry k % n bytes, 0 = no
// limit); 2 bytes each, little endian: input and output capacity, 1 + value
// % 4096, the input one's top 4 bits choosing the parallel loop's write block
// (0: the program's, 1: whole rows, k: 37 * (k - 1) bytes). Missing header
// bytes count as zero.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter.hpp"
#include "input.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "reference.hpp"

namespace {

struct header_reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

std::uint8_t take_byte(header_reader& h)
{
    return h.at < h.size ? h.data[h.at++] : 0;
}

unsigned take_word(header_reader& h)
{
    unsigned lo = take_byte(h);
    unsigned hi = take_byte(h);
    return hi << 8 | lo;
}

bool write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

std::string read_back(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        __builtin_trap();
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n <= 0)
            __builtin_trap();
        got += static_cast<std::size_t>(n);
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    header_reader h{data, size};
    std::size_t plan[8];
    unsigned first = take_byte(h);
    std::size_t plan_size = first % 9;
    unsigned threads = first / 9 % 5;
    for (std::size_t k = 0; k < plan_size; ++k)
        plan[k] = take_byte(h);
    unsigned input_word = take_word(h);
    std::size_t input_capacity = 1 + input_word % 4096;
    std::size_t output_capacity = 1 + take_word(h) % 4096;
    unsigned block_choice = input_word >> 12;
    std::size_t write_block = block_choice == 0 ? parallel_write_block : 37 * (block_choice - 1);
    std::size_t skip = h.at < size ? h.at : size;
    std::string_view table(reinterpret_cast<const char*>(data) + skip, size - skip);

    int in_fd = ::memfd_create("fuzz-in", 0);
    int out_fd = ::memfd_create("fuzz-out", 0);
    if (in_fd < 0 || out_fd < 0)
        __builtin_trap();  // not the engine's fault, but nothing can be checked
    if (!write_all(in_fd, table.data(), table.size()) || ::lseek(in_fd, 0, SEEK_SET) != 0)
        __builtin_trap();

    input_stream in;
    output_stream out;
    if (!input_open(in, in_fd, input_capacity) || !output_open(out, out_fd, output_capacity))
        __builtin_trap();
    // After input_open, which resets the stream.
    in.read_plan = plan_size > 0 ? plan : nullptr;
    in.read_plan_size = plan_size;

    filter_status status =
        threads == 0 ? filter_rows(in, out) : filter_rows_parallel(in, out, threads, write_block);
    if (status != filter_status::ok || !output_flush(out))
        __builtin_trap();
    std::string produced = read_back(out_fd);
    if (produced != reference_transform(table))
        __builtin_trap();

    input_release(in);
    output_release(out);
    ::close(in_fd);
    ::close(out_fd);
    return 0;
}
