// Compressed fixtures the codec and end-to-end tests both build by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <libdeflate.h>

namespace compressed_fixtures {

// The bytes with one of them flipped by `mask`.
inline std::string flipped(std::string_view bytes, std::size_t at, unsigned char mask = 0x01)
{
    std::string s(bytes);
    s.at(at) = static_cast<char>(s.at(at) ^ mask);
    return s;
}

// A gzip member with every optional header field, built by hand since no
// tool writes them all at once: FEXTRA (a subfield that is not BC), FNAME,
// FCOMMENT and FHCRC.
inline std::string gzip_with_all_fields(std::string_view data, bool good_header_crc = true)
{
    std::string m = {'\x1f', '\x8b', 8, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
    m += std::string("\x08\x00" "XY\x04\x00" "abcd", 10);
    m += std::string("table.bim\0", 10);
    m += std::string("a comment\0", 10);
    std::uint32_t hcrc = libdeflate_crc32(0, m.data(), m.size());
    if (!good_header_crc)
        hcrc ^= 1;
    m += static_cast<char>(hcrc & 0xff);
    m += static_cast<char>((hcrc >> 8) & 0xff);
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    if (c == nullptr)
        throw std::runtime_error("cannot allocate a compressor");
    std::string deflated(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    deflated.resize(libdeflate_deflate_compress(c, data.data(), data.size(), deflated.data(), deflated.size()));
    libdeflate_free_compressor(c);
    m += deflated;
    std::uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
    auto size = static_cast<std::uint32_t>(data.size());
    for (std::uint32_t v : {crc, size})
        for (int i = 0; i < 4; ++i)
            m += static_cast<char>((v >> (8 * i)) & 0xff);
    return m;
}

}  // namespace compressed_fixtures
