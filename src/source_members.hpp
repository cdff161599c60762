// BGZF members taken whole from the source, for the threads that decode
// them side by side, and the decoder each such thread holds. The engine
// sees members as bytes and a decode step; the codec stays behind here.
#pragma once

#include <cstddef>

#include "source.hpp"

// The most table one member holds: what a thread's buffer needs beyond a
// chunk so that the member ending the chunk fits whole.
inline constexpr std::size_t member_max_data = 65536;

enum class member_take { taken, full, other, failed };

// gzip data from a regular file, for the threads that decode BGZF members
// side by side: the next whole BGZF member at the source's position, read
// from the descriptor as needed, without decoding it. `member` points into
// the source's buffer until the next call. full: the member is there but
// its data is larger than `data_room` or its size larger than `size_room`,
// and it stays for the next call. other: what follows is not a whole BGZF
// member (another kind of member, zero padding, damage, the end of the
// data), which source_read then decodes and judges from there on. failed:
// a read failed, with `error` set.
member_take source_take_bgzf_member(source& s, std::size_t size_room, std::size_t data_room,
                                    const unsigned char*& member, std::size_t& size, std::size_t& data_size);

// For BGZF data from a regular file: decodes the first member, reading it
// whole if need be, and checks it, without moving the source on: nullptr,
// or why it is bad. So a damaged first block leaves the output untouched
// although the threads decode it again later. A first member that is not
// whole (cut short, or with a size no member has) is judged by decoding
// what the buffer holds of it, as source_read would; a failed read gives
// its strerror text, with `error` set. A whole member that passes hands
// back the start of its data: up to `room` bytes into `first`, the count
// in `first_size` (0 otherwise).
const char* source_check_first_member(source& s, char* first, std::size_t room, std::size_t& first_size);

// Whether the source's data starts with a BGZF member (gzip with the BC
// subfield), as the first bytes taken over show it: its members can then be
// taken whole and decoded side by side.
bool source_bgzf_members(const source& s);

// A decoder of members, one a thread; nullptr when it cannot be allocated.
struct member_decoder;
member_decoder* member_decoder_new();
void member_decoder_free(member_decoder* d);

// Decodes the `size` bytes of whole members at `members` into out, which
// has room for the data they hold (member_max_data a member). nullptr, or
// why a member is bad; out_size is then the data of the members before it,
// each of which passed its check.
const char* decode_members(member_decoder* d, const unsigned char* members, std::size_t size, char* out,
                           std::size_t& out_size);
