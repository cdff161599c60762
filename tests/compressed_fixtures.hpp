// Compressed fixtures the codec and end-to-end tests both build by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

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
    std::uint32_t hcrc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    if (!good_header_crc)
        hcrc ^= 1;
    m += static_cast<char>(hcrc & 0xff);
    m += static_cast<char>((hcrc >> 8) & 0xff);
    // Deflate at ISA-L's level 3, its most thorough.
    std::vector<isal_zstream> z(1);
    std::vector<std::uint8_t> level_buffer(ISAL_DEF_LVL3_DEFAULT);
    std::string deflated(data.size() + data.size() / 64 + 1024, '\0');
    isal_deflate_stateless_init(z.data());
    z[0].level = 3;
    z[0].level_buf = level_buffer.data();
    z[0].level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
    z[0].next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
    z[0].avail_in = static_cast<std::uint32_t>(data.size());
    z[0].next_out = reinterpret_cast<std::uint8_t*>(deflated.data());
    z[0].avail_out = static_cast<std::uint32_t>(deflated.size());
    z[0].end_of_stream = 1;
    if (isal_deflate_stateless(z.data()) != COMP_OK)
        throw std::runtime_error("cannot deflate the fixture");
    deflated.resize(z[0].total_out);
    m += deflated;
    std::uint32_t crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    auto size = static_cast<std::uint32_t>(data.size());
    for (std::uint32_t v : {crc, size})
        for (int i = 0; i < 4; ++i)
            m += static_cast<char>((v >> (8 * i)) & 0xff);
    return m;
}

}  // namespace compressed_fixtures
