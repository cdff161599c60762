// libFuzzer target: the row loops, single-threaded and parallel, against the
// naive reference transform, on plain tables (each on every scanner path
// this build and processor have) and on compressed ones.
// The first bytes of an input choose the read sizes and the buffer
// capacities, so the fuzzer can move every read and buffer boundary onto the
// bytes it is working on; the rest is the table.
//
// Layout: byte 0: n = byte % 9 read-plan entries, the threads, byte / 9
// % 5 (0: the single-threaded loop, otherwise the parallel one on that many),
// and the codec, byte / 45 (0: a plain table, 1: BGZF, 2: gzip, 3: zstd, 4:
// BGZF and gzip members, BGZF first, 5: the same, gzip first); n bytes: the
// entries (read k asks for at most entry k % n bytes, 0 = no limit); 2
// bytes each, little endian: input and output capacity, 1 + value % 4096,
// the input one's top 4 bits choosing the write block of a plain table's
// loop, the parallel one's or the single-threaded one's aligned writes (0:
// the program's, 1: whole rows, k: 37 * (k - 1) bytes). Missing header
// bytes count as zero.
//
// A compressed table has 10 more header bytes: 2: the BGZF block size, 1 +
// value % bgzf_block_input (zstd: bit 0 puts a skippable frame first); 2:
// where the table is split into two members or frames (value % (size + 2);
// past the end: one); 1: the damage, byte % 5 (0 and 4: none, 1: a byte
// flipped, 2: the stream cut, 3: BGZF without its end-of-file block); 3:
// its offset (value % the stream's size); 1: the flip's mask (0 counts as
// 1); 1: the compressed bytes read before the source is opened, as the
// driver reads them to tell the format; and 1: the source's read limit (0:
// none). BGZF and gzip members mixed have 2 more: 1: the parts, 2 + byte %
// 7, the first cut where the split says and the rest of the table shared
// evenly among the others, and bit 7 set drops the end-of-file block of
// every BGZF part but the last; 1: part k is gzip when bit k is set, BGZF
// when not (part 0 as the codec says).
//
// The stream is checked as the program reads it: a sound one gives exactly
// the reference rows; a damaged one the reference rows too, or a data error
// after whole rows that begin the reference rows and end in the members
// that passed their checks before the fault, as a decoder of its own finds
// them. No member here decodes to as much as the source holds back for its
// check, so none may hand out bytes before it, unless the damage makes one
// decode to that much.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include "bgzf.hpp"
#include "filter.hpp"
#include "format.hpp"
#include "gzip.hpp"
#include "input.hpp"
#include "output.hpp"
#include "engine_sizes.hpp"
#include "parallel.hpp"
#include "readers.hpp"
#include "reference.hpp"
#include "scan.hpp"
#include "source.hpp"
#include "source_members.hpp"
#include "zstd.hpp"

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


// ---------------------------------------------------------------------------
// Compressed tables, made in-process

enum class codec { plain, bgzf, gzip, zstd, bgzf_then_gzip, gzip_then_bgzf };

// The compressed stream, and where it could end and still be whole: after
// each gzip member or zstd frame, after each BGZF end-of-file block, with
// the length of the table decoded by then.
struct stream {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::vector<std::size_t> decoded;
    // The same for every BGZF member, the end-of-file block too.
    std::vector<std::size_t> member_ends;
    std::vector<std::size_t> member_decoded;
};

void whole_here(stream& z, std::size_t decoded)
{
    z.ends.push_back(z.bytes.size());
    z.decoded.push_back(decoded);
}

bgzf_encoder* encoder()
{
    static bgzf_encoder* e = bgzf_alloc_encoder();
    if (e == nullptr)
        __builtin_trap();
    return e;
}

// BGZF members of at most `block` bytes each, then the end-of-file block
// unless `eof` is false.
void add_bgzf(stream& z, std::string_view part, std::size_t before, std::size_t block, bool eof)
{
    unsigned char member[bgzf_max_block];
    for (std::size_t at = 0; at < part.size(); at += block) {
        std::size_t n = part.size() - at < block ? part.size() - at : block;
        std::size_t size = bgzf_encode_block(encoder(), part.data() + at, n, member, sizeof member);
        if (size == 0)
            __builtin_trap();
        z.bytes.append(reinterpret_cast<const char*>(member), size);
        z.member_ends.push_back(z.bytes.size());
        z.member_decoded.push_back(before + at + n);
    }
    if (eof) {
        z.bytes.append(reinterpret_cast<const char*>(bgzf_eof), bgzf_eof_size);
        z.member_ends.push_back(z.bytes.size());
        z.member_decoded.push_back(before + part.size());
        whole_here(z, before + part.size());
    }
}

void add_gzip(stream& z, std::string_view part, std::size_t before)
{
    // A whole gzip member at ISA-L's level 3, which deflates unlike the
    // BGZF encoder's level.
    static isal_zstream s;
    static std::vector<std::uint8_t> level_buffer(ISAL_DEF_LVL3_DEFAULT);
    std::string member(part.size() + part.size() / 64 + 1024, '\0');
    isal_deflate_stateless_init(&s);
    s.level = 3;
    s.level_buf = level_buffer.data();
    s.level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
    s.gzip_flag = IGZIP_GZIP;
    s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(part.data()));
    s.avail_in = static_cast<std::uint32_t>(part.size());
    s.next_out = reinterpret_cast<std::uint8_t*>(member.data());
    s.avail_out = static_cast<std::uint32_t>(member.size());
    s.end_of_stream = 1;
    if (isal_deflate_stateless(&s) != COMP_OK)
        __builtin_trap();
    z.bytes.append(member.data(), s.total_out);
    whole_here(z, before + part.size());
}

void add_zstd(stream& z, std::string_view part, std::size_t before)
{
    static ZSTD_CCtx* cctx = [] {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        if (c == nullptr || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)))
            __builtin_trap();
        return c;
    }();
    std::string frame(ZSTD_compressBound(part.size()), '\0');
    std::size_t size = ZSTD_compress2(cctx, frame.data(), frame.size(), part.data(), part.size());
    if (ZSTD_isError(size))
        __builtin_trap();
    z.bytes.append(frame.data(), size);
    whole_here(z, before + part.size());
}

// How BGZF and gzip members are mixed: the parts, the kind of each (bit k
// set: part k is gzip) and whether a BGZF part before the last ends with
// its end-of-file block.
struct mix {
    std::size_t parts = 2;
    unsigned gzip_parts = 0;
    bool eof_between = true;
};

mix mix_of(codec kind, unsigned count, unsigned kinds)
{
    mix m;
    m.parts = 2 + count % 7;
    m.gzip_parts = (kinds & ~1u) | (kind == codec::gzip_then_bgzf ? 1u : 0u);
    m.eof_between = (count & 0x80) == 0;
    return m;
}

bool ends_with_bgzf(codec kind, const mix& m)
{
    if (kind == codec::bgzf)
        return true;
    bool mixed = kind == codec::bgzf_then_gzip || kind == codec::gzip_then_bgzf;
    return mixed && ((m.gzip_parts >> (m.parts - 1)) & 1) == 0;
}

stream compress(codec kind, std::string_view table, std::size_t block, std::size_t split, bool eof, bool skippable,
                const mix& m)
{
    stream z;
    bool two = split <= table.size();
    std::string_view first = two ? table.substr(0, split) : table;
    std::string_view second = two ? table.substr(split) : std::string_view();
    switch (kind) {
    case codec::plain:
        break;
    case codec::bgzf:
        // Split or not, BGZF members follow one another alike.
        add_bgzf(z, table, 0, block, eof);
        break;
    case codec::gzip:
        add_gzip(z, first, 0);
        if (two)
            add_gzip(z, second, first.size());
        break;
    case codec::zstd:
        if (skippable) {
            z.bytes.append("\x50\x2a\x4d\x18\x03\x00\x00\x00" "abc", 11);
            whole_here(z, 0);
        }
        add_zstd(z, first, 0);
        if (two)
            add_zstd(z, second, first.size());
        break;
    case codec::bgzf_then_gzip:
    case codec::gzip_then_bgzf: {
        std::size_t first_end = first.size();
        std::size_t at = 0;
        for (std::size_t k = 0; k < m.parts; ++k) {
            std::size_t end = k == 0 ? first_end : first_end + (table.size() - first_end) * k / (m.parts - 1);
            std::string_view part = table.substr(at, end - at);
            if (((m.gzip_parts >> k) & 1) != 0)
                add_gzip(z, part, at);
            else
                add_bgzf(z, part, at, block, k + 1 == m.parts ? eof : m.eof_between);
            at = end;
        }
        break;
    }
    }
    return z;
}

// Says what was wrong before the trap, so that a finding reads without a
// debugger.
[[noreturn]] void finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "fuzz_rows: %s: %s\n", what, detail.c_str());
    __builtin_trap();
}

// Whole rows that begin the reference rows.
bool whole_rows_of(std::string_view produced, std::string_view keyed)
{
    return produced.size() <= keyed.size() && keyed.substr(0, produced.size()) == produced &&
           (produced.empty() || produced.back() == '\n');
}

// Where in the table the lines of the first `rows` rows end.
std::size_t end_of_rows(std::string_view table, std::size_t rows)
{
    std::size_t at = 0;
    for (std::size_t k = 0; k < rows; ++k) {
        std::size_t lf = table.find('\n', at);
        at = lf == std::string_view::npos ? table.size() : lf + 1;
    }
    return at;
}

// The damaged stream decoded by a decoder of its own, in steps of a little
// output: the table of the members that passed their checks before the
// fault (and of BGZF members, checked before they come out), and about the
// most table any step gave, a member that fails giving none of its last.
// A gzip decoder tells which bytes are checked; a zstd one only whether
// bytes of an unfinished frame came out, so it takes a byte at a time,
// which never holds the end of one frame and the start of the next.
struct decoded_alone {
    std::size_t checked = 0;
    std::size_t at_most = 0;
};

decoded_alone decode_alone(std::string_view bytes, input_format format)
{
    static char out[4096];
    bool gzip = format == input_format::gzip;
    std::size_t step = gzip ? sizeof out : 1;
    decoded_alone r;
    gzip_decoder g;
    zstd_decoder zs;
    if (gzip ? !gzip_open(g) : !zstd_decoder_open(zs))
        __builtin_trap();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t total = 0;
    for (std::size_t at = 0;;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        std::uint64_t members = g.members;
        std::uint64_t frames = zs.frames;
        const char* reason = gzip ? gzip_decode(g, in + at, bytes.size() - at, used, out, step, produced)
                                  : zstd_decode(zs, in + at, bytes.size() - at, used, out, step, produced);
        if (gzip && (g.checked_out > 0 || g.members != members))
            r.checked = total + g.checked_out;
        if (!gzip && (reason != nullptr || !zs.released_unchecked))
            r.checked = total + produced;
        else if (!gzip && zs.frames != frames)
            r.checked = total;
        at += used;
        total += produced;
        if (reason != nullptr || (used == 0 && produced == 0))
            break;
    }
    if (gzip)
        gzip_release(g);
    else
        zstd_decoder_release(zs);
    r.at_most = total + step;
    return r;
}

// The damaged stream decoded whole by a decoder of its own: its table, when
// the decoder found no fault and the stream ended where one may. A damage
// can leave a stream that is whole and other: a skippable zstd frame whose
// size now covers the frame after it, which is then skipped, as zstd -d
// skips it; no check can tell.
std::optional<std::string> decoded_whole(std::string_view bytes, input_format format)
{
    char out[4096];
    bool gzip = format == input_format::gzip;
    gzip_decoder g;
    zstd_decoder zs;
    if (gzip ? !gzip_open(g) : !zstd_decoder_open(zs))
        __builtin_trap();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string table;
    const char* reason = nullptr;
    for (std::size_t at = 0;;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        reason = gzip ? gzip_decode(g, in + at, bytes.size() - at, used, out, sizeof out, produced)
                      : zstd_decode(zs, in + at, bytes.size() - at, used, out, sizeof out, produced);
        at += used;
        table.append(out, produced);
        if (reason != nullptr || (used == 0 && produced == 0))
            break;
    }
    if (reason == nullptr)
        reason = gzip ? gzip_finish(g) : zstd_finish(zs);
    if (gzip)
        gzip_release(g);
    else
        zstd_decoder_release(zs);
    if (reason != nullptr)
        return std::nullopt;
    return table;
}

// A compressed table through a source, as the driver opens it: the first
// bytes read to tell the format, then handed over. The parallel loop takes
// whole BGZF members when the stream starts with one, after checking the
// first, as the driver does.
void check_compressed(header_reader& h, codec kind, std::string_view table, const std::size_t* plan,
                      std::size_t plan_size, std::size_t input_capacity, std::size_t output_capacity,
                      unsigned threads, std::size_t write_block)
{
    unsigned shape = take_word(h);
    std::size_t block = 1 + shape % bgzf_block_input;
    std::size_t split = take_word(h) % (table.size() + 2);
    unsigned damage = take_byte(h) % 5;
    std::size_t offset = take_byte(h);
    offset |= static_cast<std::size_t>(take_byte(h)) << 8;
    offset |= static_cast<std::size_t>(take_byte(h)) << 16;
    auto mask = static_cast<unsigned char>(take_byte(h));
    std::size_t first = take_byte(h);
    std::size_t read_limit = take_byte(h);
    mix m;
    if (kind == codec::bgzf_then_gzip || kind == codec::gzip_then_bgzf) {
        unsigned count = take_byte(h);
        m = mix_of(kind, count, take_byte(h));
    }
    bool no_eof = damage == 3 && ends_with_bgzf(kind, m);
    stream z = compress(kind, table, block, split, !no_eof, (shape & 1) != 0, m);
    bool flipped = damage == 1 && !z.bytes.empty();
    bool cut = damage == 2 && !z.bytes.empty();
    std::size_t at = z.bytes.empty() ? 0 : offset % z.bytes.size();
    if (flipped)
        z.bytes[at] = static_cast<char>(z.bytes[at] ^ (mask == 0 ? 1 : mask));
    if (cut)
        z.bytes.resize(at);
    bool sound = !flipped && !cut && !no_eof;

    // The format told from the first bytes, reading more while they start a
    // magic number, as the driver does.
    if (first > z.bytes.size())
        first = z.bytes.size();
    format_guess guess;
    for (;;) {
        guess = classify_input(reinterpret_cast<const unsigned char*>(z.bytes.data()), first, first == z.bytes.size());
        if (!guess.need_more)
            break;
        ++first;
    }
    input_format want = kind == codec::zstd ? input_format::zstd : input_format::gzip;
    if (guess.format != want) {
        if (sound)
            __builtin_trap();  // a stream as written must be recognised
        return;  // a damaged magic number makes it another format: the plain loop's case
    }

    int in_fd = ::memfd_create("fuzz-compressed", 0);
    int out_fd = ::memfd_create("fuzz-out", 0);
    if (in_fd < 0 || out_fd < 0)
        __builtin_trap();
    if (!write_all(in_fd, z.bytes.data() + first, z.bytes.size() - first) || ::lseek(in_fd, 0, SEEK_SET) != 0)
        __builtin_trap();
    source src;
    if (!source_open(src, in_fd, guess.format, z.bytes.data(), first))
        __builtin_trap();
    limit_source_reads(src, read_limit);
    input_stream in;
    output_stream out;
    if (!input_open(in, in_fd, input_capacity) || !output_open(out, out_fd, output_capacity))
        __builtin_trap();
    in.src = &src;
    planned_reads reads;
    reads.sizes = plan;
    reads.count = plan_size;
    use_read_plan(in, reads);

    filter_status status;
    bool members = threads != 0 && guess.format == input_format::gzip &&
                   bgzf_parse_header(src.buffer + src.begin, src.end - src.begin).kind == gzip_member_kind::bgzf;
    char first_bytes[16];
    std::size_t first_bytes_size = 0;
    const char* first_fault =
        members ? source_check_first_member(src, first_bytes, sizeof first_bytes, first_bytes_size) : nullptr;
    if (first_fault != nullptr) {
        src.reason = first_fault;  // as the driver reports it
        status = filter_status::data_error;
    } else if (threads == 0) {
        status = filter_rows(in, out);
    } else {
        status = filter_rows_parallel(in, out, {threads, members ? chunk_mode::members : chunk_mode::decoded, write_block});
    }
    if (status == filter_status::ok && !output_flush(out))
        __builtin_trap();
    std::string produced = read_back(out_fd);
    std::string keyed = reference_transform(table);
    std::string detail = "codec " + std::to_string(static_cast<int>(kind)) + ", " + std::to_string(threads) +
                         " threads, " + (members ? "BGZF members, " : "") + std::to_string(m.parts) +
                         " parts, gzip parts " + std::to_string(m.gzip_parts) + ", damage " + std::to_string(damage) +
                         " at " + std::to_string(at) + " of " + std::to_string(z.bytes.size()) + ", block " +
                         std::to_string(block) + ", split " + std::to_string(split) + ", table " +
                         std::to_string(table.size()) + " bytes, status " + std::to_string(static_cast<int>(status)) +
                         ", reason " + (src.reason != nullptr ? src.reason : "none") + ", output " +
                         std::to_string(produced.size()) + " of " + std::to_string(keyed.size()) +
                         " bytes, first difference at " +
                         std::to_string(std::mismatch(produced.begin(),
                                                      produced.begin() + static_cast<std::ptrdiff_t>(
                                                                             std::min(produced.size(), keyed.size())),
                                                      keyed.begin())
                                            .first -
                                        produced.begin());

    switch (status) {
    case filter_status::ok:
        if (produced == keyed)
            break;
        // A cut where a member or frame ends leaves a shorter stream that is
        // whole.
        if (cut) {
            bool whole = false;
            for (std::size_t k = 0; k < z.ends.size(); ++k)
                whole = whole || (z.ends[k] == at && produced == reference_transform(table.substr(0, z.decoded[k])));
            if (whole)
                break;
        }
        if (flipped) {
            std::optional<std::string> other = decoded_whole(z.bytes, guess.format);
            if (other && produced == reference_transform(*other))
                break;
        }
        finding("a stream read to its end gave other rows", detail);
    case filter_status::data_error: {
        if (sound || src.reason == nullptr)
            finding("a data error on a sound stream", detail);
        bool released = source_released_unchecked(src);
        decoded_alone alone = decode_alone(z.bytes, guess.format);
        if (released && alone.at_most < src.held_capacity)
            finding("a member that fits what the source holds back went out before its check", detail);
        // Only rows of checked data, and only those of whole lines; bytes a
        // gzip member or zstd frame released before its check may be
        // anything, which the driver then reports.
        if (!released && !whole_rows_of(produced, keyed))
            finding("checked data gave rows that are not whole rows of the table", detail);
        // Only rows of the members that passed their checks before the
        // fault.
        std::size_t rows = static_cast<std::size_t>(std::count(produced.begin(), produced.end(), '\n'));
        if (!released && end_of_rows(table, rows) > alone.checked)
            finding("rows of a member that failed its check went out", detail);
        // BGZF members are checked one by one: the rows are exactly those of
        // the whole lines in the members before the damaged one.
        if (kind == codec::bgzf && !source_released_unchecked(src)) {
            std::size_t intact = 0;
            for (std::size_t k = 0; k < z.member_ends.size(); ++k)
                if (no_eof || z.member_ends[k] <= at)
                    intact = z.member_decoded[k];
            std::string_view checked = table.substr(0, intact);
            std::size_t lf = checked.rfind('\n');
            checked = lf == std::string_view::npos ? std::string_view() : checked.substr(0, lf + 1);
            if (produced != reference_transform(checked))
                finding("the rows of the BGZF members before the damage are not all there", detail);
        }
        break;
    }
    default:
        finding("the loop failed otherwise", detail);
    }

    input_release(in);
    output_release(out);
    source_release(src);
    ::close(in_fd);
    ::close(out_fd);
}

// The scanner paths a plain table goes through: all that this build and
// processor have, or only the one TARNIVEL_SCANNER names (to repeat a
// finding on it). Compressed tables take the first.
const std::vector<scanner>& fuzzed_paths()
{
    static const std::vector<scanner> paths = [] {
        std::vector<scanner> all;
        const char* setting = std::getenv("TARNIVEL_SCANNER");
        if (setting != nullptr && *setting != '\0') {
            if (choose_scanner(setting).refusal != scanner_refusal::none) {
                std::fprintf(stderr, "fuzz_rows: TARNIVEL_SCANNER=%s names no path this build and processor have\n",
                             setting);
                std::abort();
            }
            all.push_back(active_scanner());
            return all;
        }
        for (scanner path : all_scanners)
            if (scanner_available(path))
                all.push_back(path);
        return all;
    }();
    return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    header_reader h{data, size};
    std::size_t plan[8];
    unsigned first = take_byte(h);
    std::size_t plan_size = first % 9;
    unsigned threads = first / 9 % 5;
    auto kind = static_cast<codec>(first / 45);
    for (std::size_t k = 0; k < plan_size; ++k)
        plan[k] = take_byte(h);
    unsigned input_word = take_word(h);
    std::size_t input_capacity = 1 + input_word % 4096;
    std::size_t output_capacity = 1 + take_word(h) % 4096;
    unsigned block_choice = input_word >> 12;
    std::size_t write_block = block_choice == 0 ? parallel_write_block : 37 * (block_choice - 1);
    if (kind != codec::plain) {
        use_scanner(fuzzed_paths().front());
        header_reader table_at = h;
        table_at.at += kind == codec::bgzf_then_gzip || kind == codec::gzip_then_bgzf ? 12 : 10;
        std::size_t skip = table_at.at < size ? table_at.at : size;
        std::string_view table(reinterpret_cast<const char*>(data) + skip, size - skip);
        check_compressed(h, kind, table, plan, plan_size, input_capacity, output_capacity, threads, write_block);
        return 0;
    }
    std::size_t skip = h.at < size ? h.at : size;
    std::string_view table(reinterpret_cast<const char*>(data) + skip, size - skip);

    // Every scanner path on the same table, each against the reference.
    const std::string keyed = reference_transform(table);
    for (scanner path : fuzzed_paths()) {
        use_scanner(path);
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
        planned_reads reads;
        reads.sizes = plan;
        reads.count = plan_size;
        use_read_plan(in, reads);
        if (threads == 0)
            output_align(out, write_block);

        filter_status status =
            threads == 0 ? filter_rows(in, out) : filter_rows_parallel(in, out, {threads, chunk_mode::read, write_block});
        if (status != filter_status::ok || !output_flush(out))
            __builtin_trap();
        std::string produced = read_back(out_fd);
        if (produced != keyed)
            finding("a plain table gave other rows", std::string("scanner ") + scanner_name(path) + ", " +
                                                         std::to_string(threads) + " threads, table " +
                                                         std::to_string(table.size()) + " bytes");

        input_release(in);
        output_release(out);
        ::close(in_fd);
        ::close(out_fd);
    }
    use_scanner(fuzzed_paths().front());
    return 0;
}
