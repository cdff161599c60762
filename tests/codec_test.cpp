// The codecs against the real tools: what gzip, pigz, bgzip, zstd and pzstd
// write must decode to the same bytes however the input is cut, what the
// encoders write must decode with the tools, and each kind of damage must
// fail with its own reason and say whether unchecked bytes went out.

#include "bgzf.hpp"
#include "format.hpp"
#include "gzip.hpp"
#include "source.hpp"
#include "readers.hpp"
#include "zstd.hpp"

#include "compressed_fixtures.hpp"
#include "test_support.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using test_support::same_bytes;

namespace {

using compressed_fixtures::flipped;
using compressed_fixtures::gzip_with_all_fields;

// ---------------------------------------------------------------------------
// Fixtures

// A variant table of `rows` rows that deflate shrinks about as much as a
// real one.
std::string table(std::size_t rows, unsigned seed = 7)
{
    // A fixed seed gives the same rows on each run of one build, so a failure repeats. Tests that
    // join two tables use different seeds, so that members decoded in the wrong order, or one
    // decoded twice, show up as a difference.
    std::mt19937 rng(seed);
    static const char* alleles[] = {"A", "C", "G", "T", "AT", "GCA"};
    std::string t;
    for (std::size_t i = 0; i < rows; ++i) {
        // The compiler may choose the order in which the rng() calls of one row run, so the text
        // can differ between compilers. Tests therefore compare only with data made in the same
        // run, never with stored bytes or sizes.
        t += std::to_string(1 + rng() % 22) + "\trs" + std::to_string(rng() % 100000000) + "\t0\t" +
             std::to_string(rng() % 250000000) + "\t" + alleles[rng() % 6] + "\t" + alleles[rng() % 6] + "\n";
    }
    return t;
}

std::string random_bytes(std::size_t n, unsigned seed = 3)
{
    // Noise that no compressor can shrink: it makes encoders fall back to stored blocks and brings
    // a full BGZF block to its greatest size.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// A status of -1 means that no exit status was to be had, because the command could not be run or
// its shell was killed.
struct tool_result {
    int status = -1;
    std::string out;
};

// Pipes bytes through a shell command, as the tools are meant to be used.
tool_result pipe_through(const std::string& command, std::string_view input)
{
    // Input and output go through files, so the test never has to write to a tool and read from it
    // at once, which could block both on full pipes. The directory has to outlive the read of
    // "out" below.
    test_support::temp_dir dir;
    test_support::write_file(dir / "in", input);
    // The shell reports the status of the last command in a pipeline, so the tool's failure is
    // seen and cat's is not. Both redirections belong to the tool alone. As it reads a pipe, the
    // tool learns neither a file name nor the input's size.
    std::string line = "cat '" + (dir / "in") + "' | " + command + " > '" + (dir / "out") + "' 2>/dev/null";
    int status = std::system(line.c_str());
    tool_result r;
    // A failure of std::system itself, -1, has its low bits set and so does not count as an exit
    // either; it stays -1 and cannot pass for success.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A missing output file reads as empty, the same as a tool that wrote nothing; only the status
    // tells the two apart.
    r.out = test_support::read_file(dir / "out").value_or("");
    return r;
}

// The bytes a tool writes; the test stops if the tool fails.
std::string made_by(const std::string& command, std::string_view input)
{
    // Throws where an ASSERT would not compile, since googletest's fatal assertions need a
    // function returning void. The exception also works inside the row tables below, where the
    // calls are initialisers, and fails the test that is running.
    tool_result r = pipe_through(command, input);
    if (r.status != 0)
        throw std::runtime_error("'" + command + "' failed with status " + std::to_string(r.status));
    return r.out;
}

std::string concat(std::initializer_list<std::string> parts)
{
    std::string s;
    for (const std::string& p : parts)
        s += p;
    return s;
}


const unsigned char* bytes(std::string_view s)
{
    // The codecs take unsigned bytes. The pointer is good only while the viewed string lives, so
    // callers pass named strings or views, not the result of a call they need later.
    return reinterpret_cast<const unsigned char*>(s.data());
}

// BGZF by the encoder under test: blocks of `block` bytes and the EOF block.
std::string bgzf_encode(std::string_view data, std::size_t block = bgzf_block_input)
{
    // One encoder serves all blocks of the file, which also checks that nothing of one block leaks
    // into the next.
    bgzf_encoder* c = bgzf_alloc_encoder();
    if (c == nullptr)
        throw std::runtime_error("cannot allocate an encoder");
    std::string out;
    std::vector<unsigned char> member(bgzf_max_block);
    // Empty data skips the loop and gives the EOF block alone, which is a valid empty file. Data
    // of three blocks and 17 bytes gives four members, the last made from 17 bytes. `block` must
    // not be zero, or `at` would never move.
    for (std::size_t at = 0; at < data.size(); at += block) {
        std::size_t n = std::min(block, data.size() - at);
        // A size of 0 can serve as the failure value because a real member has at least its header
        // and trailer.
        std::size_t size = bgzf_encode_block(c, data.data() + at, n, member.data(), member.size());
        if (size == 0)
            throw std::runtime_error("bgzf_encode_block failed");
        out.append(reinterpret_cast<const char*>(member.data()), size);
    }
    bgzf_free_encoder(c);
    out.append(reinterpret_cast<const char*>(bgzf_eof), bgzf_eof_size);
    return out;
}


// A BGZF member (without the EOF block) given a file name after its extra
// field, which no tool writes but the header allows.
std::string bgzf_with_name(std::string member)
{
    // The length 6 takes in the terminating zero that ends a name in a gzip header; without it the
    // decoder would read on into the deflate data. HeaderParsing counts on these 6 bytes when it
    // expects block.size() + 6.
    const std::string name("t.bim\0", 6);
    // Byte 3 holds the gzip flags. Setting 0x08 announces a file name and leaves the extra-field
    // flag, which BGZF needs, as it was.
    member.at(3) = static_cast<char>(member.at(3) | 0x08);
    // Offset 18 is 10 bytes of fixed header, 2 of extra-field length and 6 of the BC subfield.
    // That holds only for a member whose extra field has nothing but this subfield.
    member.insert(18, name);
    // BSIZE is the size of the whole member less one, little-endian at offsets 16 and 17, and has
    // to grow with the name. It is worked out from the whole string, so the argument must be
    // exactly one member: an EOF block left on would be counted in.
    std::size_t bsize = member.size() - 1;
    member.at(16) = static_cast<char>(bsize & 0xff);
    member.at(17) = static_cast<char>(bsize >> 8);
    return member;
}

// ---------------------------------------------------------------------------
// Running the streaming decoders

struct decoded {
    // Bytes handed out before a failure stay here beside the error, so tests can check both the
    // reason and what had already been released.
    std::string out;
    std::string error;  // empty: none
    bool unchecked = false;
};

// Feeds `in` to a decoder in pieces of the given sizes (cycled) and drains
// it into an output buffer of `room` bytes at a time.
template <typename Decoder, typename Decode, typename Finish>
decoded run_decoder(Decoder& d, Decode decode, Finish finish, std::string_view in, std::vector<std::size_t> pieces,
                    std::size_t room)
{
    // The decoder is called as decode(d, in, n, used, out, room, produced) and returns null or a
    // reason. `pieces` must have an element, for the modulo below, and not only zeros, or the
    // input would never be used up.
    decoded r;
    std::vector<char> buf(room);
    std::size_t at = 0;
    std::size_t k = 0;
    // The body runs at least once, so that empty input still reaches the decoder as a piece of no
    // bytes before finish is asked.
    do {
        // The sizes start over after the last one: {7, 4093, 65537, 2} repeats every 69639 bytes.
        // The final piece is cut to what is left.
        std::size_t piece = std::min(pieces[k++ % pieces.size()], in.size() - at);
        std::size_t fed = 0;
        // Each piece is drained until nothing more comes out, as a caller
        // does before it reads the next.
        for (;;) {
            std::size_t used = 0;
            std::size_t produced = 0;
            const char* e = decode(d, bytes(in) + at + fed, piece - fed, used, buf.data(), room, produced);
            fed += used;
            // Appended before the error is looked at, since a failing call may have produced bytes
            // too, and the tests want to see them.
            r.out.append(buf.data(), produced);
            if (e != nullptr) {
                r.error = e;
                return r;
            }
            // Output alone is reason to call again, because the decoder may hold more than `room`:
            // 100 bytes with room for 13 take seven full calls, one of 9 bytes and one that gives
            // nothing. Without output, the loop goes on only if input was taken and some is left,
            // as after a header.
            if (produced == 0 && (fed == piece || used == 0))
                break;
        }
        // A decoder that neither takes input nor gives output would otherwise lose the rest of the
        // piece without a word; here it becomes an error no test expects.
        if (fed < piece) {
            r.error = "decoder left input untaken";
            return r;
        }
        at += fed;
    } while (at < in.size());
    // Only finish learns that the input is over, so a stream cut between two calls is reported
    // here and not by decode.
    if (const char* e = finish(d))
        r.error = e;
    return r;
}

decoded gunzip(std::string_view in, std::vector<std::size_t> pieces = {1 << 20}, std::size_t room = 1 << 16)
{
    gzip_decoder g;
    if (!gzip_open(g))
        throw std::runtime_error("gzip_open failed");
    decoded r = run_decoder(g, gzip_decode, gzip_finish, in, pieces, room);
    // Read before the release, which ends the decoder's use. The flag is copied for failed runs as
    // well, where it matters most.
    r.unchecked = g.released_unchecked;
    gzip_release(g);
    return r;
}

// The same path as gunzip with the zstd functions, so both formats are held to one calling pattern
// and one set of cuts.
decoded unzstd(std::string_view in, std::vector<std::size_t> pieces = {1 << 20}, std::size_t room = 1 << 16)
{
    zstd_decoder z;
    if (!zstd_decoder_open(z))
        throw std::runtime_error("zstd_decoder_open failed");
    decoded r = run_decoder(z, zstd_decode, zstd_finish, in, pieces, room);
    r.unchecked = z.released_unchecked;
    zstd_decoder_release(z);
    return r;
}

// The cuts every round trip is decoded with: whole, a byte at a time, odd
// sizes that land anywhere in headers, blocks and lines, and a tiny output.
struct cut {
    std::vector<std::size_t> pieces;
    std::size_t room;
};
// The damage tests pick out the byte-at-a-time cut by pieces[0] == 1 and leave it out for large
// inputs. Another cut that begins with 1 would be left out with it.
const cut cuts[] = {{{1 << 20}, 1 << 16}, {{1}, 4093}, {{7, 4093, 65537, 2}, 1 << 16}, {{65536}, 13}};

// ---------------------------------------------------------------------------
// Classifying the first bytes

TEST(Format, EachMagicEachPrefixAndNearMisses)
{
    // While need_more is true the format is still expected to be plain, so a caller must look at
    // need_more before it trusts the format.
    struct row {
        std::string bytes;
        bool at_end;
        input_format format;
        bool need_more;
    };
    // bzip2 is told by ten bytes: "BZh", a level digit and six bytes that begin a block. The first
    // nine of them, "BZh91AY&S", are all printable, which is why a file that ends there counts as
    // text below.
    const std::string bz_block = std::string("BZh9\x31\x41\x59\x26\x53\x59", 10);
    // An empty bzip2 file has no block, so its six bytes are those of the end-of-stream mark
    // instead. Its fifth byte is a control character, so the five-byte prefix is not text and
    // counts as bzip2 cut short.
    const std::string bz_empty = std::string("BZh1\x17\x72\x45\x38\x50\x90", 10);
    // Strings that hold a zero byte need their length given, or the constructor would stop at the
    // zero. The skippable zstd frames are tested at both ends of their range, first bytes 0x50 and
    // 0x5f, and just outside it, 0x4f and 0x60.
    const row rows[] = {
        {std::string("\x1f\x8b", 2), false, input_format::gzip, false},
        {std::string("\x28\xb5\x2f\xfd", 4), false, input_format::zstd, false},
        {std::string("\x50\x2a\x4d\x18", 4), false, input_format::zstd, false},
        {std::string("\x5f\x2a\x4d\x18", 4), false, input_format::zstd, false},
        {std::string("\x6c\x1b", 2), false, input_format::plink_genotype, false},
        {std::string("\xfd\x37\x7a\x58\x5a\x00", 6), false, input_format::xz, false},
        {bz_block, false, input_format::bzip2, false},
        {bz_empty, false, input_format::bzip2, false},
        {std::string("\x04\x22\x4d\x18", 4), false, input_format::lz4, false},
        // Proper prefixes wait for more, unless the input ended there.
        {"", false, input_format::plain, true},
        {"", true, input_format::plain, false},
        {"\x1f", false, input_format::plain, true},
        {"\x28\xb5\x2f", false, input_format::plain, true},
        {"\x55\x2a", false, input_format::plain, true},
        {std::string("\xfd\x37\x7a\x58\x5a", 5), false, input_format::plain, true},
        {bz_block.substr(0, 9), false, input_format::plain, true},
        {"BZh", false, input_format::plain, true},
        {"\x04\x22\x4d", false, input_format::plain, true},
        // Ended inside a magic number: a byte outside text makes it that
        // format cut short; text alone is a one-line table.
        {"\x1f", true, input_format::gzip, false},
        {"\x28\xb5\x2f", true, input_format::zstd, false},
        {"\x28\xb5", true, input_format::zstd, false},
        {"\x5a\x2a\x4d", true, input_format::plain, false},
        {"\x6c", true, input_format::plain, false},
        {"\xfd", true, input_format::xz, false},
        {std::string("\xfd\x37\x7a\x58\x5a", 5), true, input_format::xz, false},
        {"\x04\x22", true, input_format::lz4, false},
        {bz_block.substr(0, 9), true, input_format::plain, false},
        {bz_empty.substr(0, 5), true, input_format::bzip2, false},
        {"BZ", true, input_format::plain, false},
        {"P", true, input_format::plain, false},
        {"(", true, input_format::plain, false},
        // Tables, decided at once.
        {"1\n", false, input_format::plain, false},
        {"1", false, input_format::plain, false},
        {"1", true, input_format::plain, false},
        {"1 rs1 0 752566 G A\n", false, input_format::plain, false},
        // Near misses.
        {"\x1f\x8c", false, input_format::plain, false},
        {"\x60\x2a\x4d\x18", false, input_format::plain, false},
        {"\x4f\x2a\x4d\x18", false, input_format::plain, false},
        {"\x28\xb5\x2f\xfe", false, input_format::plain, false},
        {"BZh0\x31\x41\x59\x26\x53\x59", false, input_format::plain, false},
        {"BZh9\x31\x41\x59\x26\x53\x58", false, input_format::plain, false},
        {"BZ 1 0 7 A C\n", false, input_format::plain, false},
        {"\x6c\x1c", false, input_format::plain, false},
        {std::string("\xfd\x37\x7a\x58\x5a\x01", 6), false, input_format::plain, false},
    };
    for (const row& r : rows) {
        format_guess g = classify_input(bytes(r.bytes), r.bytes.size(), r.at_end);
        std::string what = "bytes \"" + test_support::excerpt(r.bytes, 0) + "\"" + (r.at_end ? " at end" : "");
        EXPECT_EQ(g.format, r.format) << what << ": got " << format_name(g.format);
        EXPECT_EQ(g.need_more, r.need_more) << what;
    }
}

// A null refusal means that the format is read; for the others the text goes to the user. The xz
// message is compared in full, the rest only for the part that tells the user what to run or which
// file to give.
TEST(Format, RefusedFormatsSayWhatToDo)
{
    EXPECT_EQ(format_refusal(input_format::plain), nullptr);
    EXPECT_EQ(format_refusal(input_format::gzip), nullptr);
    EXPECT_EQ(format_refusal(input_format::zstd), nullptr);
    EXPECT_STREQ(format_refusal(input_format::xz),
                 "xz-compressed data, which Tarnivel does not read; decompress it first, for example: "
                 "Tarnivel <(xz -dc FILE) OUT");
    EXPECT_NE(std::string(format_refusal(input_format::bzip2)).find("bzip2 -dc FILE"), std::string::npos);
    EXPECT_NE(std::string(format_refusal(input_format::lz4)).find("lz4 -dc FILE"), std::string::npos);
    EXPECT_NE(std::string(format_refusal(input_format::plink_genotype)).find(".bim"), std::string::npos);
}

TEST(Format, WhatTheToolsWriteIsRecognised)
{
    struct row {
        const char* command;
        input_format format;
    };
    const row rows[] = {
        {"gzip -c", input_format::gzip},     {"bgzip -c", input_format::gzip}, {"zstd -q -c", input_format::zstd},
        {"xz -c", input_format::xz},         {"bzip2 -c", input_format::bzip2}, {"lz4 -q -c", input_format::lz4},
    };
    // The empty input matters because the tools still write a header for it, and bzip2 then uses
    // its other magic number.
    for (const std::string& data : {table(50), std::string()}) {
        for (const row& r : rows) {
            std::string made = made_by(r.command, data);
            // Passing at most format_magic_max bytes, with at_end false, checks that this many are
            // enough to decide: the test would fail on need_more if the classifier wanted one
            // more.
            format_guess g = classify_input(bytes(made), std::min<std::size_t>(made.size(), format_magic_max), false);
            EXPECT_EQ(g.format, r.format) << r.command << " of " << data.size() << " bytes";
            EXPECT_FALSE(g.need_more) << r.command;
        }
    }
}

// ---------------------------------------------------------------------------
// BGZF blocks

TEST(Bgzf, EncodedFilesDecodeWithTheToolsAndBack)
{
    // In turn: the EOF block alone, one short block, many blocks, and noise that fills three
    // blocks and puts 17 bytes in a fourth.
    const std::string inputs[] = {std::string(), table(5), table(20000), random_bytes(3 * bgzf_block_input + 17)};
    for (const std::string& data : inputs) {
        std::string encoded = bgzf_encode(data);
        // Three decoders read the same file. gzip knows nothing of block sizes and sees plain
        // members, while bgzip goes by the BSIZE fields, so a wrong header and wrong deflate data
        // fail in different places.
        EXPECT_TRUE(same_bytes(made_by("bgzip -d -c", encoded), data)) << data.size() << " bytes by bgzip -d";
        EXPECT_TRUE(same_bytes(made_by("gzip -d -c", encoded), data)) << data.size() << " bytes by gzip -d";
        decoded r = gunzip(encoded);
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(same_bytes(r.out, data));
    }
}

TEST(Bgzf, IncompressibleFullBlockFitsAMember)
{
    bgzf_encoder* c = bgzf_alloc_encoder();
    ASSERT_NE(c, nullptr);
    std::string data = random_bytes(bgzf_block_input);
    std::vector<unsigned char> member(bgzf_max_block);
    std::size_t size = bgzf_encode_block(c, data.data(), data.size(), member.data(), member.size());
    // Noise cannot shrink, and header and trailer come on top, so the member must be larger than
    // its data and yet fit the limit. This pins bgzf_block_input as small enough for the worst
    // case.
    EXPECT_GT(size, data.size());
    EXPECT_LE(size, bgzf_max_block);
    // One byte more than a block may hold is refused with 0. The extra byte is the string's own
    // terminator, so the length passed stays within readable memory.
    EXPECT_EQ(bgzf_encode_block(c, data.data(), bgzf_block_input + 1, member.data(), member.size()), 0u);
    bgzf_free_encoder(c);
}

// Walks a BGZF file member by member, as a reader on several threads will.
decoded walk_blocks(std::string_view file)
{
    // Needs a file of whole members, because the header's block size is taken as it stands to find
    // the next one. A missing EOF block goes unnoticed here, which lets tests pass a single
    // member; the streaming decoder is the one that reports it.
    decoded r;
    inflate_state* d = bgzf_alloc_decoder();
    std::vector<char> out(bgzf_max_data);
    std::size_t at = 0;
    while (at < file.size()) {
        bgzf_header h = bgzf_parse_header(bytes(file) + at, file.size() - at);
        // Only a corrupt header carries a reason of its own. A header cut short and a plain gzip
        // member both end the walk with the general message.
        if (h.kind != gzip_member_kind::bgzf) {
            r.error = h.kind == gzip_member_kind::corrupt ? h.reason : "not a whole BGZF member";
            break;
        }
        std::size_t size = 0;
        // The block is decoded into a buffer for the largest member and appended only on success,
        // so a damaged block adds nothing while the blocks before it stay in the result.
        if (const char* e = bgzf_decode_block(d, bytes(file) + at, h.block_size, h.header_size, out.data(), size)) {
            r.error = e;
            break;
        }
        r.out.append(out.data(), size);
        // The EOF block is walked like the others and adds no bytes; the loop then ends exactly at
        // the file's size.
        at += h.block_size;
    }
    bgzf_free_decoder(d);
    return r;
}

TEST(Bgzf, BlocksBgzipWroteDecodeOneByOne)
{
    // This is the reverse of the encoder tests: the members come from bgzip, and are found by
    // their headers alone.
    std::string data = table(20000);
    decoded r = walk_blocks(made_by("bgzip -c", data));
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(same_bytes(r.out, data));
}

TEST(Bgzf, HeaderParsing)
{
    // Three rows fit one block, so taking off the EOF block leaves a single member whose size the
    // parser must report.
    std::string block = bgzf_encode(table(3));
    block.resize(block.size() - bgzf_eof_size);
    std::string plain = made_by("gzip -n -c", table(3));
    std::string named = made_by("gzip -c", table(3));  // FNAME only: not BGZF
    std::string small = block;
    small[16] = 10, small[17] = 0;  // BSIZE + 1 = 11: less than its own header
    struct row {
        std::string bytes;
        gzip_member_kind kind;
        std::size_t block_size;
        const char* reason;
    };
    // The 18 bytes before the deflate data are enough to know the block size, 17 are not; with a
    // name the header has 24, so 22 ask for more. Four bytes settle a plain member, as the flags
    // are the fourth. Flipping 0x04 in byte 10 turns the extra-field length from 6 to 2, too short
    // for a subfield's own four-byte head.
    const row rows[] = {
        {block, gzip_member_kind::bgzf, block.size(), nullptr},
        {block.substr(0, 18), gzip_member_kind::bgzf, block.size(), nullptr},
        {block.substr(0, 17), gzip_member_kind::need_more, 0, nullptr},
        {block.substr(0, 3), gzip_member_kind::need_more, 0, nullptr},
        {bgzf_with_name(block), gzip_member_kind::bgzf, block.size() + 6, nullptr},
        {bgzf_with_name(block).substr(0, 22), gzip_member_kind::need_more, 0, nullptr},
        {"", gzip_member_kind::need_more, 0, nullptr},
        {plain, gzip_member_kind::plain_gzip, 0, nullptr},
        {plain.substr(0, 4), gzip_member_kind::plain_gzip, 0, nullptr},
        {named, gzip_member_kind::plain_gzip, 0, nullptr},
        {gzip_with_all_fields("x\n"), gzip_member_kind::plain_gzip, 0, nullptr},
        {small, gzip_member_kind::corrupt, 0, "bad BGZF block size"},
        {flipped(block, 1), gzip_member_kind::corrupt, 0, "not a gzip member"},
        {flipped(block, 3, 0x80), gzip_member_kind::corrupt, 0, "reserved gzip header flags set"},
        {flipped(block, 10, 0x04), gzip_member_kind::corrupt, 0, "corrupt gzip extra field"},
    };
    for (const row& r : rows) {
        bgzf_header h = bgzf_parse_header(bytes(r.bytes), r.bytes.size());
        std::string what = std::to_string(r.bytes.size()) + " bytes \"" + test_support::excerpt(r.bytes, 0, 20) + "\"";
        EXPECT_EQ(h.kind, r.kind) << what;
        EXPECT_EQ(h.block_size, r.block_size) << what;
        // EXPECT_STREQ takes two null pointers as equal, so this also checks that a header without
        // a fault has no reason set.
        EXPECT_STREQ(h.reason, r.reason) << what;
    }
}

TEST(Bgzf, DamagedBlocksFailWithTheirReason)
{
    std::string block = bgzf_encode(table(200));
    block.resize(block.size() - bgzf_eof_size);
    std::size_t n = block.size();
    std::string huge_isize = block;
    // ISIZE is the last four bytes, little-endian, so n - 2 is its third byte and a 1 there adds
    // 65536 to the true length.
    huge_isize[n - 2] = 1;  // ISIZE above 64 KiB
    struct row {
        const char* what;
        std::string bytes;
        // A flipped deflate byte can break the code itself, change the bytes or change their
        // number, depending on where it lands in what the encoder made. Such a row accepts each of
        // these outcomes.
        std::vector<std::string> reasons;  // any of these
    };
    // The trailer fixes the other offsets: the CRC is at n - 8 to n - 5 and ISIZE at n - 4 to n -
    // 1.
    const row rows[] = {
        {"flipped deflate byte",
         flipped(block, 40, 0xff),
         {"corrupt BGZF block", "CRC mismatch in BGZF block", "length mismatch in BGZF block"}},
        {"flipped CRC", flipped(block, n - 8), {"CRC mismatch in BGZF block"}},
        {"flipped ISIZE", flipped(block, n - 4), {"length mismatch in BGZF block"}},
        {"ISIZE over 64 KiB", huge_isize, {"bad BGZF block size"}},
    };
    for (const row& r : rows) {
        decoded got = walk_blocks(r.bytes);
        EXPECT_NE(std::find(r.reasons.begin(), r.reasons.end(), got.error), r.reasons.end())
            << r.what << ": " << got.error;
        EXPECT_EQ(got.out, "") << r.what;
    }
}

// A BGZF member around deflate data, with the CRC-32 and ISIZE given.
std::string bgzf_member(std::string_view deflate, std::uint32_t crc, std::uint32_t isize)
{
    // The length 16 is needed because of the zero bytes. The zero before BC has to stay octal:
    // written as \x00 it would swallow B and C as further hex digits.
    std::string m("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
    // For the two-byte deflate data of the reserved block type this gives 18 + 2 + 8 - 1 = 27. The
    // field has 16 bits, so the whole member may be at most 65536 bytes.
    std::size_t bsize = bgzf_header_size + deflate.size() + bgzf_trailer_size - 1;
    m += static_cast<char>(bsize & 0xff);
    m += static_cast<char>(bsize >> 8);
    m += deflate;
    // CRC first, then ISIZE, each with its lowest byte first. Both are taken as given, so a test
    // can make them disagree with the data.
    for (std::uint32_t v : {crc, isize})
        for (int i = 0; i < 4; ++i)
            m += static_cast<char>((v >> (8 * i)) & 0xff);
    return m;
}

std::uint32_t crc_of(std::string_view data)
{
    // The checksum comes straight from ISA-L, so the members built here do not depend on the
    // encoder under test.
    return crc32_gzip_refl(0, bytes(data), data.size());
}

// A stored deflate block.
std::string stored_block(bool last, std::string_view data)
{
    // The first byte holds the last-block bit and type 0. A stored block starts its length on a
    // byte boundary, so this form is right only at the start of a stream or after another stored
    // block. The length has 16 bits, so `data` may be at most 65535 bytes.
    auto n = static_cast<unsigned>(data.size());
    std::string block(1, last ? '\x01' : '\x00');
    // The length is followed by its complement, both little-endian: 9000 is 0x2328 and gives 28 23
    // d7 dc.
    for (unsigned v : {n, ~n & 0xffffu})
        block += {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
    return block + std::string(data);
}

// The deflate data of a one-member gzip stream without a file name.
std::string deflate_of(std::string_view gz)
{
    // Cuts off the 10 bytes of fixed header and the 8 of trailer. This is right only when no
    // optional header field is present, so the input must be made with -n.
    return std::string(gz.substr(10, gz.size() - 10 - 8));
}

// Deflate streams from other encoders, in each kind of block, decode as
// BGZF members whole and streamed, and end with what they began with.
TEST(Bgzf, OtherEncodersBlocksDecodeAsMembers)
{
    // The streamed half of the test needs it: without an EOF block gunzip would report truncated
    // BGZF data.
    const std::string eof(reinterpret_cast<const char*>(bgzf_eof), bgzf_eof_size);
    // The data of one row must stay within 64 KiB, and so must the member made of it. The noise is
    // kept at 60000 bytes because it does not shrink and still needs room for the header, trailer
    // and stored-block heads.
    const std::string rows = table(1500);  // some 50 KB: one member
    const std::string noise = random_bytes(60000);
    struct row {
        const char* what;
        std::string data;
        std::string deflate;
        int first_block_type;  // 0 stored, 1 fixed, 2 dynamic Huffman codes
    };
    // The type in each row guards the test itself: if a tool chose another kind of block, the row
    // would no longer cover what it is there for.
    const row rows_[] = {
        {"gzip -1", rows, deflate_of(made_by("gzip -1 -n -c", rows)), 2},
        {"gzip -9", rows, deflate_of(made_by("gzip -9 -n -c", rows)), 2},
        {"pigz -11", table(300), deflate_of(made_by("pigz -11 -n -c", table(300))), 2},
        {"gzip -1 of a short line", "x\n", deflate_of(made_by("gzip -1 -n -c", "x\n")), 1},
        {"gzip -1 of noise", noise, deflate_of(made_by("gzip -1 -n -c", noise)), 0},
        {"gzip of nothing", "", deflate_of(made_by("gzip -n -c", "")), 1},
        {"stored blocks, the last empty", rows.substr(0, 9000), stored_block(false, rows.substr(0, 9000)) + stored_block(true, ""), 0},
    };
    for (const row& r : rows_) {
        ASSERT_FALSE(r.deflate.empty()) << r.what;
        // The lowest bit of the first byte marks the last block and the next two are its type. An
        // empty stream begins with 3, binary 011: the last block, of type 1.
        EXPECT_EQ((static_cast<unsigned char>(r.deflate[0]) >> 1) & 3, r.first_block_type) << r.what;
        std::string file = bgzf_member(r.deflate, crc_of(r.data), static_cast<std::uint32_t>(r.data.size())) + eof;
        decoded walked = walk_blocks(file);
        EXPECT_EQ(walked.error, "") << r.what;
        EXPECT_TRUE(same_bytes(walked.out, r.data)) << r.what;
        // The same file goes through the streaming decoder in each cut, so the whole-block path
        // and the streaming path have to agree on it.
        for (const cut& c : cuts) {
            decoded streamed = gunzip(file, c.pieces, c.room);
            EXPECT_EQ(streamed.error, "") << r.what << ", pieces of " << c.pieces[0];
            EXPECT_TRUE(same_bytes(streamed.out, r.data)) << r.what << ", pieces of " << c.pieces[0];
        }
    }
}

// Deflate data that ends early, runs past ISIZE or past any member's size,
// or leaves bytes over, fails with the reason a decoder with 64 KiB of room
// gives, and writes nothing past ISIZE on the way.
TEST(Bgzf, DeflateDataAtOddsWithItsTrailer)
{
    const std::string data = table(30);
    const std::string gz = deflate_of(made_by("gzip -1 -n -c", data));
    const std::string stored = stored_block(true, data);
    // A run of one letter shrinks to very little, so the member's own size is legal and only its
    // output, 70000 bytes, is over the 65536 a member may hold.
    const std::string big = std::string(70000, 'A');  // more than a member may hold
    const std::string big_deflate = deflate_of(made_by("gzip -1 -n -c", big));
    const auto n = static_cast<std::uint32_t>(data.size());
    const std::uint32_t crc = crc_of(data);
    struct row {
        const char* what;
        std::string deflate;
        std::uint32_t isize;
        const char* reason;  // nullptr: decodes to data
    };
    // The rows also fix which reason wins. Broken deflate data is reported as corrupt even when
    // the output has already passed ISIZE, and output over 64 KiB as a bad block size whatever
    // ISIZE says. In "damaged past ISIZE" the byte 07 after the stored block is binary 111: a last
    // block of the reserved type 3.
    const row rows[] = {
        {"whole", gz, n, nullptr},
        {"whole, stored", stored, n, nullptr},
        {"ISIZE one short", gz, n - 1, "length mismatch in BGZF block"},
        {"ISIZE zero", gz, 0, "length mismatch in BGZF block"},
        {"ISIZE one over", gz, n + 1, "length mismatch in BGZF block"},
        {"past 64 KiB", big_deflate, bgzf_max_data, "bad BGZF block size"},
        {"past 64 KiB, ISIZE small", big_deflate, 100, "bad BGZF block size"},
        {"cut short", stored.substr(0, stored.size() - 5), n, "corrupt BGZF block"},
        {"cut short, past ISIZE", stored.substr(0, stored.size() - 5), 10, "corrupt BGZF block"},
        {"cut before its last block", stored_block(false, data), n, "corrupt BGZF block"},
        {"a byte over", gz + '\0', n, "corrupt BGZF block"},
        {"more bytes over than are read ahead", gz + std::string(9, 'x'), n, "corrupt BGZF block"},
        {"a byte over, past ISIZE", gz + '\0', n - 1, "corrupt BGZF block"},
        {"damaged past ISIZE", stored_block(false, data) + "\x07", 10, "corrupt BGZF block"},
        {"a reserved block type", std::string("\x07\0", 2), 0, "corrupt BGZF block"},
    };
    for (const row& r : rows) {
        // Rows that must fail get a CRC of 0. As they expect a length or deflate reason, this also
        // checks that those come before a CRC mismatch.
        std::string member = bgzf_member(r.deflate, r.reason == nullptr ? crc : 0, r.isize);
        bgzf_header h = bgzf_parse_header(bytes(member), member.size());
        ASSERT_EQ(h.kind, gzip_member_kind::bgzf) << r.what;
        inflate_state* d = bgzf_alloc_decoder();
        ASSERT_NE(d, nullptr);
        // Filled with a known byte and 64 bytes longer than a member's data can be, so that writes
        // past ISIZE, and past the largest legal output, leave a trace.
        std::vector<char> out(bgzf_max_data + 64, '\x5a');
        // Starts at 1 so that the check for 0 after a failure proves that the decoder set it.
        std::size_t size = 1;
        const char* got = bgzf_decode_block(d, bytes(member), member.size(), h.header_size, out.data(), size);
        bgzf_free_decoder(d);
        EXPECT_STREQ(got, r.reason) << r.what;
        EXPECT_EQ(size, r.reason == nullptr ? data.size() : 0u) << r.what;
        if (r.reason == nullptr) {
            EXPECT_TRUE(same_bytes(std::string_view(out.data(), size), data)) << r.what;
        }
        // From ISIZE on the fill must be untouched, for failures as well as successes. What a
        // failed decode leaves before that point is not checked, since the size of 0 tells the
        // caller to use none of it.
        std::size_t past = std::min<std::size_t>(r.isize, out.size());
        EXPECT_EQ(std::string_view(out.data() + past, out.size() - past), std::string(out.size() - past, '\x5a'))
            << r.what << ": bytes written past ISIZE";
    }
}

TEST(Bgzf, EncodedTableWithinATenthOfBgzipLevel1)
{
    std::string data = table(20000);
    // A size limit catches what round trips cannot: an encoder that is correct but hardly
    // compresses. The limit is rounded down by the integer division, so 250001 bytes from bgzip
    // allow 275001.
    EXPECT_LE(bgzf_encode(data).size(), made_by("bgzip -l 1 -c", data).size() * 11 / 10);
}

// ---------------------------------------------------------------------------
// Streaming gzip

TEST(Gzip, WhatTheToolsWriteDecodesHoweverItIsCut)
{
    std::string a = table(9000, 1);  // several BGZF blocks, several deflate blocks
    std::string b = table(700, 2);
    std::string b_bgzf = made_by("bgzip -c", b);  // one block
    // The EOF block comes off first and goes back on afterwards, because the name is put into the
    // first member and BSIZE is taken from the whole string.
    std::string named_bgzf = bgzf_with_name(b_bgzf.substr(0, b_bgzf.size() - bgzf_eof_size)) +
                             std::string(reinterpret_cast<const char*>(bgzf_eof), bgzf_eof_size);
    struct row {
        const char* what;
        std::string compressed;
        std::string data;
    };
    // The mixed rows make the decoder choose between BGZF and plain gzip anew at each member.
    // Joined BGZF files have an EOF block in the middle, which must not end the stream, and zeros
    // after the last member are accepted as padding.
    const row rows[] = {
        {"gzip -6", made_by("gzip -6 -c", a), a},
        {"gzip -1 with a file name", made_by("gzip -1 -N -c", a), a},
        {"pigz", made_by("pigz -p 4 -b 32 -c", a), a},
        {"bgzip", made_by("bgzip -c", a), a},
        {"every header field", gzip_with_all_fields(a), a},
        {"BGZF with a file name", named_bgzf, b},
        {"gzip members concatenated", made_by("gzip -c", a) + made_by("gzip -c", b) + made_by("gzip -c", ""), a + b},
        {"BGZF files concatenated", made_by("bgzip -c", a) + made_by("bgzip -c", b), a + b},
        {"gzip then BGZF", made_by("gzip -c", b) + made_by("bgzip -c", a), b + a},
        {"BGZF then gzip", made_by("bgzip -c", b) + made_by("gzip -c", a), b + a},
        {"members cut inside a line", concat({made_by("gzip -c", a.substr(0, 1001)), made_by("gzip -c", a.substr(1001))}), a},
        {"empty gzip", made_by("gzip -c", ""), ""},
        {"empty BGZF", made_by("bgzip -c", ""), ""},
        {"zero padding", made_by("gzip -c", b) + std::string(1000, '\0'), b},
    };
    for (const row& r : rows) {
        for (const cut& c : cuts) {
            decoded got = gunzip(r.compressed, c.pieces, c.room);
            std::string how = std::string(r.what) + ", pieces of " + std::to_string(c.pieces[0]) + ", room " +
                              std::to_string(c.room);
            EXPECT_EQ(got.error, "") << how;
            EXPECT_TRUE(same_bytes(got.out, r.data)) << how;
        }
    }
}

TEST(Gzip, DamageFailsWithItsReasonAndTheUncheckedFlag)
{
    std::string data = table(20000, 4);  // about 700 KB, so rows go out long before a trailer
    std::string gz = made_by("gzip -6 -n -c", data);
    std::string bgz = made_by("bgzip -c", data);
    std::size_t g = gz.size();
    // Offsets from b count back over the last data block's trailer: its CRC is at b - 8 to b - 5
    // and its ISIZE at b - 4 to b - 1.
    std::size_t b = bgz.size() - bgzf_eof_size;  // end of the last data block
    std::string bad_bsize = bgz;
    // BSIZE 20 stands for a member of 21 bytes, more than the 18 of the header but less than the
    // 26 that header and trailer need together.
    bad_bsize[16] = 20, bad_bsize[17] = 0;
    struct row {
        const char* what;
        std::string bytes;
        std::vector<std::string> reasons;  // any of these
        bool unchecked;
    };
    // The flag is about the member that failed, not about how much came out. Garbage after a
    // complete gzip member leaves it false, as the trailer had vouched for the data by then, while
    // a cut trailer sets it although the data may be right. A lone 1f at the end may be the start
    // of a member and so counts as truncated; 1f 8c cannot.
    const row rows[] = {
        {"gzip cut in the header", gz.substr(0, 5), {"truncated gzip data"}, false},
        {"gzip cut in the deflate data", gz.substr(0, g / 2), {"truncated gzip data"}, true},
        {"gzip cut in the trailer", gz.substr(0, g - 3), {"truncated gzip data"}, true},
        {"gzip without its trailer", gz.substr(0, g - 8), {"truncated gzip data"}, true},
        {"gzip deflate byte flipped",
         flipped(gz, g / 2, 0xff),
         {"corrupt gzip data", "CRC mismatch in gzip data", "length mismatch in gzip data"},
         true},
        {"gzip CRC flipped", flipped(gz, g - 6), {"CRC mismatch in gzip data"}, true},
        {"gzip ISIZE flipped", flipped(gz, g - 2), {"length mismatch in gzip data"}, true},
        {"gzip header CRC wrong", gzip_with_all_fields(data, false), {"CRC mismatch in gzip header"}, false},
        {"gzip then garbage", gz + "\n1 rs1 0 1 A C\n", {"trailing garbage after gzip data"}, false},
        {"gzip, zeros, garbage", gz + std::string(10, '\0') + "x", {"trailing garbage after gzip data"}, false},
        {"gzip then half a magic", gz + "\x1f", {"truncated gzip data"}, false},
        {"gzip then a wrong second magic byte", gz + "\x1f\x8c", {"trailing garbage after gzip data"}, false},
        {"BGZF without its EOF block", bgz.substr(0, b), {"truncated BGZF data (no end-of-file block)"}, false},
        {"BGZF cut inside a block", bgz.substr(0, b - 100), {"truncated gzip data"}, false},
        {"BGZF CRC flipped", flipped(bgz, b - 6), {"CRC mismatch in BGZF block"}, false},
        {"BGZF ISIZE flipped", flipped(bgz, b - 3), {"length mismatch in BGZF block"}, false},
        {"BGZF deflate byte flipped",
         flipped(bgz, b - 500, 0xff),
         {"corrupt BGZF block", "CRC mismatch in BGZF block", "length mismatch in BGZF block"},
         false},
        {"BGZF block size too small", bad_bsize, {"bad BGZF block size"}, false},
        {"BGZF then garbage", bgz + "garbage", {"trailing garbage after gzip data"}, false},
    };
    for (const row& r : rows) {
        for (const cut& c : cuts) {
            // Small inputs, such as the five-byte header cut, still go through a byte at a time.
            if (c.pieces[0] == 1 && r.bytes.size() > 200000)
                continue;  // a byte at a time is slow and cuts nothing the odd sizes miss
            decoded got = gunzip(r.bytes, c.pieces, c.room);
            std::string how = std::string(r.what) + ", pieces of " + std::to_string(c.pieces[0]);
            EXPECT_NE(std::find(r.reasons.begin(), r.reasons.end(), got.error), r.reasons.end())
                << how << ": got \"" << got.error << "\"";
            EXPECT_EQ(got.unchecked, r.unchecked) << how;
            // Only checked data may come out of a BGZF member.
            if (!r.unchecked) {
                // Compares as many bytes of the table as came out, so the output must be a start
                // of it; an empty one passes. Output longer than the table fails, since compare
                // then finds the lengths unequal.
                EXPECT_EQ(data.compare(0, got.out.size(), got.out), 0) << how;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Streaming zstd

// A skippable frame with `n` bytes of content.
std::string skippable(std::size_t n)
{
    // The length field has four bytes, little-endian, of which only the lower two are filled, so n
    // must be below 65536. For 300 they are 2c 01 00 00.
    std::string f = {'\x53', '\x2a', '\x4d', '\x18', static_cast<char>(n & 0xff), static_cast<char>(n >> 8), 0, 0};
    return f + std::string(n, 's');
}

TEST(Zstd, WhatTheToolsWriteDecodesHoweverItIsCut)
{
    std::string a = table(9000, 5);
    std::string b = table(300, 6);
    std::string big = table(100000, 7);  // pzstd cuts frames only every few MB
    struct row {
        const char* what;
        std::string compressed;
        std::string data;
    };
    // A frame made without a checksum must pass as well, since zstd leaves it optional. Skippable
    // frames stand before, between and after data, one of them empty, and must add nothing to the
    // output.
    const row rows[] = {
        {"zstd -1", made_by("zstd -1 -q -c", a), a},
        {"zstd -19 without checksum", made_by("zstd -19 --no-check -q -c", a), a},
        {"pzstd: frames, each after a skippable one", made_by("pzstd -1 -p 4 -q -c", big), big},
        {"frames concatenated", made_by("zstd -q -c", a) + made_by("zstd -q -c", b), a + b},
        {"skippable frames around", skippable(5) + made_by("zstd -q -c", b) + skippable(300) + skippable(0), b},
        {"empty", made_by("zstd -q -c", ""), ""},
    };
    for (const row& r : rows) {
        for (const cut& c : cuts) {
            if (c.pieces[0] == 1 && r.compressed.size() > 200000)
                continue;  // a byte at a time is slow and cuts nothing the odd sizes miss
            decoded got = unzstd(r.compressed, c.pieces, c.room);
            std::string how = std::string(r.what) + ", pieces of " + std::to_string(c.pieces[0]) + ", room " +
                              std::to_string(c.room);
            EXPECT_EQ(got.error, "") << how;
            EXPECT_TRUE(same_bytes(got.out, r.data)) << how;
        }
    }
}

TEST(Zstd, DamageFailsWithItsReasonAndTheUncheckedFlag)
{
    std::string data = table(20000, 8);
    std::string z = made_by("zstd -1 -q -c", data);
    std::string small = table(10, 12);
    // The first frame is complete and checked, so when the second one is cut the output may run
    // from the small table on into the large one.
    std::string two_frames = made_by("zstd -q -c", small) + z;
    std::size_t n = z.size();
    struct row {
        const char* what;
        std::string bytes;
        std::string reason;
        bool unchecked;
        // The default lets the rows that decode a part of the table leave this out.
        std::string plain = {};  // what the output must start with, when not the table
    };
    // The checksum is the last four bytes of a frame, so cutting two leaves data that nothing
    // vouches for. Part of the checksum message is libzstd's own wording and changes with it. zstd
    // reads a pipe and cannot fit the window to the input, so the 256 MiB asked for is what the
    // header states; the refusal comes before any of that frame's data, and the flag stays false.
    const row rows[] = {
        {"cut in the frame header", z.substr(0, 5), "truncated zstd frame", false},
        {"cut in the middle", z.substr(0, n / 2), "truncated zstd frame", true},
        {"checksum cut", z.substr(0, n - 2), "truncated zstd frame", true},
        {"checksum flipped", flipped(z, n - 1), "corrupt zstd data: Restored data doesn't match checksum", true},
        {"frame then garbage", z + "garbage", "trailing garbage after zstd data", false},
        {"frame then a line feed", z + "\n", "trailing garbage after zstd data", false},
        {"second frame cut", two_frames.substr(0, two_frames.size() - 10), "truncated zstd frame", true, small + data},
        {"window of 256 MiB", made_by("zstd --long=28 -q -c", data),
         "zstd window of 256 MiB is larger than the 128 MiB Tarnivel accepts", false},
        {"window of 256 MiB in a second frame", z + made_by("zstd --long=28 -q -c", data),
         "zstd window of 256 MiB is larger than the 128 MiB Tarnivel accepts", false},
    };
    for (const row& r : rows) {
        for (const cut& c : cuts) {
            if (c.pieces[0] == 1 && r.bytes.size() > 200000)
                continue;
            decoded got = unzstd(r.bytes, c.pieces, c.room);
            std::string how = std::string(r.what) + ", pieces of " + std::to_string(c.pieces[0]);
            EXPECT_EQ(got.error, r.reason) << how;
            EXPECT_EQ(got.unchecked, r.unchecked) << how;
            // An empty `plain` stands for the table. Rows refused at the header give no output and
            // pass the check of the start without having one.
            const std::string& plain = r.plain.empty() ? data : r.plain;
            EXPECT_EQ(plain.compare(0, got.out.size(), got.out), 0) << how;
        }
    }
}

TEST(Zstd, EncoderFlushesWholeRowsAndEndsAFrameTheToolReads)
{
    std::string data = table(30000, 9);
    // With 0 workers libzstd compresses inside the call. With 2 the work is done in other threads,
    // and a flush has to wait for them and write out what they made.
    for (int workers : {0, 2}) {
        int fd = ::memfd_create("zstd-out", 0);
        ASSERT_GE(fd, 0);
        zstd_encoder e;
        ASSERT_EQ(zstd_encoder_open(e, fd, zstd_level, workers), 0);
        // The first half goes in as pieces of 4000 bytes and the second, further down, as one
        // large piece, so both sizes of call are covered.
        std::size_t half = data.size() / 2 + 13;  // inside a line
        for (std::size_t at = 0; at < half; at += 4000)
            ASSERT_EQ(zstd_compress(e, data.data() + at, std::min<std::size_t>(4000, half - at)), 0);
        ASSERT_EQ(zstd_flush(e), 0);
        // Everything given so far is readable now, though the frame is open.
        decoded so_far = unzstd(test_support::read_fd(fd));
        // The error is the expected one, as the frame has no end yet. What counts is that all
        // bytes given before the flush can be decoded in spite of it.
        EXPECT_EQ(so_far.error, "truncated zstd frame") << workers << " workers";
        EXPECT_TRUE(same_bytes(so_far.out, data.substr(0, half))) << workers << " workers";
        ASSERT_EQ(zstd_compress(e, data.data() + half, data.size() - half), 0);
        // This writes the end of the frame with its checksum, so it has to come before the release
        // for the file to be complete.
        ASSERT_EQ(zstd_end(e), 0);
        zstd_encoder_release(e);
        std::string written = test_support::read_fd(fd);
        ::close(fd);
        EXPECT_TRUE(same_bytes(made_by("zstd -d -q -c", written), data)) << workers << " workers";
        // The checksum is on: a flipped last byte is caught.
        EXPECT_NE(pipe_through("zstd -d -q -c", flipped(written, written.size() - 1)).status, 0);
    }
}

TEST(Zstd, EncoderReportsAFailedWrite)
{
    int fds[2];
    // With the reading end closed, a write to fds[1] fails with EPIPE.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Without this the first failed write would raise SIGPIPE and kill the test program before the
    // encoder could return the error. The setting stays in force for the rest of the process.
    ASSERT_NE(signal(SIGPIPE, SIG_IGN), SIG_ERR);
    zstd_encoder e;
    ASSERT_EQ(zstd_encoder_open(e, fds[1]), 0);
    std::string data = table(100);
    EXPECT_EQ(zstd_compress(e, data.data(), data.size()), 0);  // held by libzstd
    EXPECT_EQ(zstd_flush(e), EPIPE);
    // The encoder remembers its failure and returns the same errno again, so a caller that checks
    // only the end still learns of it.
    EXPECT_EQ(zstd_end(e), EPIPE);  // nothing more after a failure
    zstd_encoder_release(e);
    ::close(fds[1]);
}

// ---------------------------------------------------------------------------
// The source the row loop reads

struct source_run {
    bool opened = false;
    std::string out;
    int error = 0;
    // A null reason is stored as an empty string. A test that has to tell the two apart uses the
    // source directly, as the end of FailuresCarryTheirReason does.
    std::string reason;
    bool unchecked = false;
};

// Opens a source on a memfd holding `file` as the driver would: the first
// `first` bytes already read and handed over.
source_run read_source(std::string_view file, input_format format, std::size_t first, std::size_t read_limit,
                       std::size_t want)
{
    // `first` may not exceed the file's size, as substr throws beyond it. With 0 nothing is handed
    // over and the source reads the file from its beginning.
    source_run r;
    int fd = test_support::memfd_holding(file.substr(first));
    if (fd < 0)
        throw std::runtime_error("memfd_holding failed");
    source s;
    // A refused format makes this false. Nothing is read then, but error and reason are still
    // copied below, which is where the refusal text is found.
    r.opened = source_open(s, fd, format, file.data(), std::min(first, file.size()));
    if (r.opened) {
        limit_source_reads(s, read_limit);
        std::vector<char> buf(want);
        ssize_t got;
        // EAGAIN: a read made no table yet; the caller reads again.
        while ((got = source_read(s, buf.data(), want)) > 0 || (got < 0 && s.error == EAGAIN)) {
            if (got > 0)
                r.out.append(buf.data(), static_cast<std::size_t>(got));
            // Cleared so that an EAGAIN already dealt with does not turn up as the run's error.
            s.error = 0;
        }
        if (got == 0) {
            // Some callers may ask again after the end, so a second read has to return 0 and not
            // fail or start over.
            EXPECT_EQ(source_read(s, buf.data(), want), 0) << "the end stays the end";
        }
        r.unchecked = source_released_unchecked(s);
    }
    // Copied before source_release, after which the source must not be asked for anything.
    r.error = s.error;
    r.reason = s.reason != nullptr ? s.reason : "";
    source_release(s);
    ::close(fd);
    return r;
}

TEST(Source, EachFormatReadsTheWholeTable)
{
    std::string data = table(9000, 10);
    struct row {
        const char* what;
        input_format format;
        std::string file;
    };
    const row rows[] = {
        {"plain", input_format::plain, data},
        {"gzip", input_format::gzip, made_by("gzip -c", data)},
        {"BGZF", input_format::gzip, made_by("bgzip -c", data)},
        {"zstd", input_format::zstd, made_by("zstd -q -c", data)},
    };
    struct how {
        std::size_t first, read_limit, want;
    };
    // The sets cover a caller with a large buffer, input that arrives a byte at a time, sizes that
    // fit no block, and a tiny buffer that makes the source keep decoded data over many calls. The
    // bytes handed over range from none to 10, so the join between them and the descriptor falls
    // in different places.
    const how hows[] = {{2, 0, 1 << 18}, {4, 1, 100}, {10, 4097, 65536}, {0, 0, 7}};
    for (const row& r : rows) {
        for (const how& h : hows) {
            source_run got = read_source(r.file, r.format, h.first, h.read_limit, h.want);
            std::string what = std::string(r.what) + ", reads of " + std::to_string(h.read_limit) + ", want " +
                               std::to_string(h.want);
            EXPECT_TRUE(got.opened) << what;
            EXPECT_EQ(got.reason, "") << what;
            EXPECT_EQ(got.error, 0) << what;
            EXPECT_TRUE(same_bytes(got.out, data)) << what;
        }
    }
    // Plain input without a single byte is an empty table here, not an error.
    source_run empty = read_source("", input_format::plain, 0, 0, 100);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.reason, "");
}

TEST(Source, FailuresCarryTheirReason)
{
    std::string data = table(20000, 11);
    std::string gz = made_by("gzip -c", data);
    std::string zst = made_by("zstd -q -c", data);
    // Half of the compressed data is more than the source holds back, so rows have gone out before
    // the cut is found, and the flag must say so.
    source_run cut = read_source(gz.substr(0, gz.size() / 2), input_format::gzip, 2, 0, 65536);
    EXPECT_EQ(cut.reason, "truncated gzip data");
    EXPECT_TRUE(cut.unchecked);
    // One byte is missing from the checksum: the table is there to its last row, yet it still
    // counts as truncated and unchecked.
    source_run zcut = read_source(zst.substr(0, zst.size() - 1), input_format::zstd, 4, 0, 65536);
    EXPECT_EQ(zcut.reason, "truncated zstd frame");
    EXPECT_TRUE(zcut.unchecked);
    // The cut falls inside the first block. A BGZF block is given out only after its check, so
    // nothing comes out and nothing was unchecked.
    source_run no_eof = read_source(made_by("bgzip -c", data).substr(0, 1000), input_format::gzip, 2, 0, 65536);
    EXPECT_EQ(no_eof.reason, "truncated gzip data");
    EXPECT_FALSE(no_eof.unchecked);
    EXPECT_EQ(no_eof.out, "");

    source_run xz = read_source(made_by("xz -c", data), input_format::xz, 6, 0, 65536);
    EXPECT_FALSE(xz.opened);
    EXPECT_EQ(xz.reason, format_refusal(input_format::xz));

    // A descriptor read(2) refuses: its errno, no reason.
    source s;
    // Opening succeeds because the descriptor is not read until the first source_read, which is
    // where the error has to appear.
    ASSERT_TRUE(source_open(s, -1, input_format::gzip, nullptr, 0));
    char buf[16];
    EXPECT_EQ(source_read(s, buf, sizeof buf), -1);
    EXPECT_EQ(s.error, EBADF);
    // With the reason null, the caller knows to describe the failure by errno; the data itself was
    // not at fault.
    EXPECT_EQ(s.reason, nullptr);
    source_release(s);
}

// A gzip member or zstd frame that fails its check after others gives none
// of its bytes, however the source is read, when it ends within what the
// source holds back; only a longer one streams, and says so.
TEST(Source, AMemberThatFailsWithinTheHoldGivesNoneOfItsBytes)
{
    const std::string a = table(300, 13);  // some 10 KB
    const std::string b = table(200, 14);
    // The other tables are small enough to be held until their check is done; this one is not, so
    // it is the one that must stream and set the flag.
    const std::string long_b = table(12000, 15);  // more than the hold
    const std::string bgz_a = made_by("bgzip -c", a);
    const std::string gz_a = made_by("gzip -c", a);
    const std::string gz_b = made_by("gzip -c", b);
    const std::string gz_long = made_by("gzip -c", long_b);
    const std::string zst_b = made_by("zstd -q -c", b);
    const std::size_t g = gz_b.size();
    struct row {
        const char* what;
        input_format format;
        std::string file;
        const char* reason;
        std::string before;    // what the source gives: exactly this, or for zstd a start of it
        // Where this is false, `before` is only an upper bound and the output may stop anywhere
        // short of it.
        bool exact;            // the decoder tells to the byte where the good data ends
        bool unchecked;
    };
    // Taking 12 bytes off removes the 8 of the trailer and 4 of deflate data, while 3 cut into
    // ISIZE alone. At g - 6 the flip hits the CRC and at g - 2 ISIZE. In the last row the expected
    // text includes the long table, because part of it goes out before the cut is found.
    const row rows[] = {
        {"BGZF, then gzip cut in its deflate data", input_format::gzip, bgz_a + gz_b.substr(0, g - 12),
         "truncated gzip data", a, true, false},
        {"BGZF, then gzip cut in its trailer", input_format::gzip, bgz_a + gz_b.substr(0, g - 3),
         "truncated gzip data", a, true, false},
        {"BGZF, then gzip with its CRC flipped", input_format::gzip, bgz_a + flipped(gz_b, g - 6),
         "CRC mismatch in gzip data", a, true, false},
        {"BGZF, then gzip with its ISIZE flipped", input_format::gzip, bgz_a + flipped(gz_b, g - 2),
         "length mismatch in gzip data", a, true, false},
        {"gzip, then gzip cut short", input_format::gzip, gz_a + gz_b.substr(0, g - 12), "truncated gzip data", a,
         true, false},
        {"zstd, then zstd cut short", input_format::zstd,
         made_by("zstd -q -c", a) + zst_b.substr(0, zst_b.size() - 3), "truncated zstd frame", a, false, false},
        {"BGZF, then a long gzip member cut short", input_format::gzip,
         bgz_a + gz_long.substr(0, gz_long.size() - 12), "truncated gzip data", a + long_b, false, true},
    };
    struct how {
        std::size_t first, read_limit, want;
    };
    // The hold must not depend on the caller: reads of 7 bytes may not push out a member still
    // waiting for its check, and input that comes a byte at a time may not make the source release
    // it early.
    const how hows[] = {{2, 0, 1 << 18}, {4, 1, 100}, {10, 4097, 65536}, {0, 0, 7}};
    for (const row& r : rows) {
        for (const how& h : hows) {
            source_run got = read_source(r.file, r.format, h.first, h.read_limit, h.want);
            std::string what = std::string(r.what) + ", reads of " + std::to_string(h.read_limit) + ", want " +
                               std::to_string(h.want);
            EXPECT_EQ(got.reason, r.reason) << what;
            EXPECT_EQ(got.unchecked, r.unchecked) << what;
            if (r.exact) {
                // All of the first member is required, not just nothing of the second: holding
                // back must not lose data that has passed its check.
                EXPECT_TRUE(same_bytes(got.out, r.before)) << what;
            } else {
                EXPECT_TRUE(got.out.size() <= r.before.size() && r.before.compare(0, got.out.size(), got.out) == 0)
                    << what << ": not a start of the data before the fault";
            }
        }
    }
}

}  // namespace
