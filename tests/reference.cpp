#include "reference.hpp"

#include <cstddef>

// Written out here instead of reusing the scanner's test, so a wrong byte
// class in the program cannot hide in both.
static bool is_white(unsigned char c)
{
    return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D;
}

// memcmp order: the first differing byte decides, compared as unsigned char;
// when one is a prefix of the other, the shorter comes first.
static bool bytes_less(const std::string& a, const std::string& b)
{
    std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

static void append_row(std::string& result, std::string_view line)
{
    // Columns the line lacks stay empty.
    std::string col[6];
    std::size_t found = 0;
    std::size_t i = 0;
    while (i < line.size() && found < 6) {
        if (is_white(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        while (i < line.size() && !is_white(static_cast<unsigned char>(line[i]))) {
            col[found] += line[i];
            ++i;
        }
        ++found;
    }

    std::string lo = col[4];
    std::string hi = col[5];
    if (bytes_less(hi, lo)) {
        lo = col[5];
        hi = col[4];
    }

    result += col[0];
    result += '\t';
    result += col[0] + ":" + col[3] + ":" + lo + ":" + hi;
    result += '\t';
    result += col[2];
    result += '\t';
    result += col[3];
    result += '\t';
    result += col[4];
    result += '\t';
    result += col[5];
    result += '\t';
    result += '\n';
}

std::string reference_transform(std::string_view input)
{
    std::string result;
    std::size_t start = 0;
    // A line feed at the very end closes the last line and starts no new one.
    while (start < input.size()) {
        std::size_t stop = start;
        while (stop < input.size() && input[stop] != '\n')
            ++stop;
        append_row(result, input.substr(start, stop - start));
        start = stop + 1;
    }
    return result;
}

std::string reference_program_output(std::string_view input)
{
    std::string out;
    std::size_t at = 0;
    while (at < input.size() && input[at] == '#') {
        std::size_t feed = input.find('\n', at);
        std::size_t next = feed == std::string_view::npos ? input.size() : feed + 1;
        out.append(input.substr(at, next - at));
        if (feed == std::string_view::npos)
            out += '\n';  // a last header line ends in a line feed, as a row does
        at = next;
    }
    return out + reference_transform(input.substr(at));
}

bool reference_refuses(std::string_view input)
{
    std::string_view line = input.substr(0, input.find('\n'));
    for (std::string_view mark : {std::string_view("##"), std::string_view("#CHROM"), std::string_view("#FID"),
                                  std::string_view("#IID"), std::string_view("BCF\x02", 4)})
        if (line.substr(0, mark.size()) == mark)
            return true;
    return false;
}
