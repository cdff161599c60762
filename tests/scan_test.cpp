// The byte scanner: every path must cut exactly the tokens a plain
// byte-by-byte splitter cuts, for every line and wherever the line sits
// relative to a 64-byte block.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan.hpp"
#include "scan_paths.hpp"

using namespace std::string_literals;

namespace {

bool white(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Tokens as (offset, size) in the line, so a mismatch says where.
using token_list = std::vector<std::pair<std::size_t, std::size_t>>;

token_list reference_tokens(std::string_view line)
{
    token_list tokens;
    std::size_t i = 0;
    while (tokens.size() < max_tokens) {
        while (i < line.size() && white(static_cast<unsigned char>(line[i])))
            ++i;
        if (i == line.size())
            break;
        std::size_t start = i;
        while (i < line.size() && !white(static_cast<unsigned char>(line[i])))
            ++i;
        tokens.emplace_back(start, i - start);
    }
    return tokens;
}

struct path_case {
    std::string name;
    scanner path;
    bool padded;
    bool by_default;  // find_tokens / find_tokens_padded rather than a chosen path
};

std::vector<path_case> all_paths()
{
    std::vector<path_case> paths;
    for (scanner s : all_scanners) {
        if (!scanner_available(s))
            continue;
        paths.push_back({std::string(scanner_name(s)) + " unpadded", s, false, false});
        paths.push_back({std::string(scanner_name(s)) + " padded", s, true, false});
    }
    paths.push_back({"find_tokens", active_scanner(), false, true});
    paths.push_back({"find_tokens_padded", active_scanner(), true, true});
    return paths;
}

// The line alone in a heap block of exactly its size (the sanitizer reports
// a read past it), or followed by scan_padding bytes of 'x' that would
// lengthen the last token if the padding were taken as content.
std::vector<char> stored(std::string_view line, bool padded)
{
    std::vector<char> bytes(line.size() + (padded ? scan_padding : 0), 'x');
    std::copy(line.begin(), line.end(), bytes.begin());
    return bytes;
}

::testing::AssertionResult same_tokens_on_every_path(const std::string& line)
{
    const token_list want = reference_tokens(line);
    for (const path_case& p : all_paths()) {
        std::vector<char> bytes = stored(line, p.padded);
        std::string_view view(bytes.data(), line.size());
        // One entry more than a scanner may fill, to catch a seventh store.
        const std::string_view untouched = "untouched";
        std::string_view tokens[max_tokens + 1];
        std::fill(std::begin(tokens), std::end(tokens), untouched);
        std::size_t count = p.by_default ? (p.padded ? find_tokens_padded(view, tokens) : find_tokens(view, tokens))
                                         : find_tokens_with(p.path, view, tokens, p.padded);
        token_list got;
        for (std::size_t k = 0; k < std::min(count, max_tokens); ++k) {
            if (tokens[k].data() < view.data() || tokens[k].data() + tokens[k].size() > view.data() + view.size())
                return ::testing::AssertionFailure() << p.name << ": token " << k << " lies outside the line "
                                                     << ::testing::PrintToString(line);
            got.emplace_back(static_cast<std::size_t>(tokens[k].data() - view.data()), tokens[k].size());
        }
        if (count > max_tokens || got != want)
            return ::testing::AssertionFailure()
                   << p.name << ": line " << ::testing::PrintToString(line) << " (length " << line.size()
                   << ") gave " << count << " tokens " << ::testing::PrintToString(got) << ", want "
                   << ::testing::PrintToString(want);
        for (std::size_t k = count; k <= max_tokens; ++k)
            if (tokens[k].data() != untouched.data())
                return ::testing::AssertionFailure() << p.name << ": entry " << k << " past the count was written";
    }
    return ::testing::AssertionSuccess();
}

std::string all_bytes()
{
    std::string s;
    for (int b = 0; b < 256; ++b)
        s += static_cast<char>(b);
    return s;
}

std::string all_bytes_reversed()
{
    std::string s = all_bytes();
    std::reverse(s.begin(), s.end());
    return s;
}

std::string every_byte_alone()
{
    std::string s;
    for (int b = 0; b < 256; ++b)
        s += static_cast<char>(b) + " "s;
    return s;
}

const std::string hand_picked_lines[] = {
    "",
    "a",
    " ",
    "\n",
    std::string(63, 'a'),
    std::string(64, 'a'),
    std::string(65, 'a'),
    std::string(127, 'a'),
    std::string(128, 'a'),
    std::string(129, 'a'),
    std::string(63, ' ') + "a",
    std::string(64, ' ') + "a",
    std::string(64, ' ') + "tok en",
    std::string(62, 'a') + " b",
    std::string(62, 'a') + " " + std::string(65, 'b'),
    std::string(60, ' ') + "abcdefgh x",            // a token across the block edge
    std::string(58, ' ') + "abcdef b",              // a token ending exactly at 64
    std::string(58, ' ') + "abcdefg b",             // ... at 65
    std::string(58, ' ') + "abcde b",               // ... at 63
    std::string(127, ' ') + "ab",                   // a token across the second edge
    "a b\tc\nd\ve\ff\rg",                           // all six white-space bytes, seven tokens
    "a b c d e f g h i j",
    std::string(40, 'x') + " 2 3 4 5 " + std::string(30, 'y') + " seventh",  // sixth token across the edge
    std::string(57, 'x') + " 2 3 4 5 6" + std::string(64, ' ') + "seventh",  // sixth ends at 64
    "1 2 3 4 5 " + std::string(200, 'L'),           // sixth token over several blocks
    std::string(200, ' '),
    std::string(200, '\t') + "z",
    " \t\n\v\f\r \t\n\v\f\r",
    "\0 \x80 \xff \0\0 \x80\xff"s,
    "\x08\x0e\x1f\x21\x7f\x85\x89\x8d\xa0\x2c\x29",  // neighbours of white space are content
    all_bytes(),
    all_bytes_reversed(),
    every_byte_alone(),
    std::string(63, 'a') + "\0"s,
    "1 rs1 0 100 A G\r",
};

TEST(FindTokens, HandPickedLinesOnEveryPath)
{
    for (const std::string& line : hand_picked_lines)
        EXPECT_TRUE(same_tokens_on_every_path(line));
}

// Bytes for random lines: all six white-space bytes, NUL, high bytes, a
// colon and letters.
const char alphabet[] = {' ', '\t', '\n', '\v', '\f', '\r', '\0', '\x80', '\xff', ':', 'a', 'B', '7'};

TEST(FindTokens, RandomLinesOnEveryPath)
{
    std::mt19937 gen(424242);
    int failures = 0;
    for (int i = 0; i < 4000 && failures < 5; ++i) {
        // Some lines mostly white space, some mostly content, so that both
        // many short tokens and long tokens across blocks occur.
        unsigned space_percent = std::vector<unsigned>{5, 30, 60, 90}[gen() % 4];
        std::size_t length = gen() % 301;
        std::string line;
        for (std::size_t k = 0; k < length; ++k)
            line += gen() % 100 < space_percent ? alphabet[gen() % 6] : alphabet[6 + gen() % 7];
        ::testing::AssertionResult same = same_tokens_on_every_path(line);
        EXPECT_TRUE(same) << "random line " << i;
        failures += same ? 0 : 1;
    }
}

// The block scan of the row loop: classify 64 bytes, then cut every line
// that ends inside them (or, for a line of 64 to 127 bytes, inside the next
// 64) from their masks. Lines are made of short words so that
// tab-separated rows of six columns occur, next to random lines.
std::string random_block_data(std::mt19937& gen, std::size_t size)
{
    std::string data;
    while (data.size() < size) {
        switch (gen() % 4) {
        case 0: {
            for (int col = 0; col < 6; ++col) {
                if (col > 0)
                    data += '\t';
                std::size_t len = 1 + gen() % 6;
                for (std::size_t k = 0; k < len; ++k)
                    data += alphabet[6 + gen() % 7];
            }
            if (gen() % 4 == 0)
                data += alphabet[gen() % 6];  // a trailing white-space byte spoils the shape
            break;
        }
        case 1: {
            // Up to 127 bytes: the lines that take two blocks.
            std::size_t len = gen() % 128;
            for (std::size_t k = 0; k < len; ++k)
                data += alphabet[gen() % std::size(alphabet)];
            break;
        }
        default: {
            std::size_t len = gen() % 30;
            for (std::size_t k = 0; k < len; ++k)
                data += alphabet[gen() % std::size(alphabet)];
        }
        }
        data += '\n';
    }
    data.resize(size);
    return data;
}

// Exactly six non-empty columns split by single tabs, no other white space.
bool is_tab_row(std::string_view line, std::vector<std::size_t>& tabs)
{
    tabs.clear();
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t')
            tabs.push_back(i);
        else if (white(static_cast<unsigned char>(line[i])))
            return false;
    }
    if (tabs.size() != 5 || tabs.front() == 0 || tabs.back() + 1 == line.size())
        return false;
    for (std::size_t k = 1; k < 5; ++k)
        if (tabs[k] == tabs[k - 1] + 1)
            return false;
    return true;
}

::testing::AssertionResult same_window_tokens(const char* what, std::string_view line, std::size_t count,
                                              const std::string_view* tokens, const std::string& trace)
{
    token_list got;
    for (std::size_t k = 0; k < std::min(count, max_tokens); ++k)
        got.emplace_back(static_cast<std::size_t>(tokens[k].data() - line.data()), tokens[k].size());
    if (got != reference_tokens(line) || tokens[max_tokens].data() != std::string_view("untouched").data())
        return ::testing::AssertionFailure() << what << ": line " << ::testing::PrintToString(std::string(line))
                                             << " gave tokens " << ::testing::PrintToString(got) << ", want "
                                             << ::testing::PrintToString(reference_tokens(line)) << trace;
    // The columns the line lacks are empty, at its end: the row writer
    // copies whole blocks from there, which the buffer's padding follows.
    for (std::size_t k = count; k < max_tokens; ++k)
        if (!tokens[k].empty() || tokens[k].data() != line.data() + line.size())
            return ::testing::AssertionFailure() << what << ": slot " << k << " past the line's " << count
                                                 << " tokens is no empty view at its end" << trace;
    return ::testing::AssertionSuccess();
}

// take_tab_row with the bit forms of `path`, as that path's row loop calls it.
bool take_tab_row_on(scanner path, std::uint64_t& spoilers, std::uint64_t tab, std::size_t n, std::size_t stop,
                     std::size_t* tabs)
{
#ifdef TARNIVEL_HAVE_X86_PATHS
    if (path == scanner::avx2)
        return take_tab_row<avx2_path::low_bits, avx2_path::through>(spoilers, tab, n, stop, tabs);
    if (path == scanner::sse2)
        return take_tab_row<sse2_path::low_bits, sse2_path::through>(spoilers, tab, n, stop, tabs);
#endif
    (void)path;
    return take_tab_row(spoilers, tab, n, stop, tabs);
}

// Every line that the row loop would cut from the blocks at the start of
// `data` (followed, as in the input buffer, by 64 bytes of `junk` whose
// line feeds must not count), on every path: the classes of each byte, and
// each line's tokens and tab shape from its window.
::testing::AssertionResult block_scan_matches(const std::string& data, const std::string& junk)
{
    std::vector<char> bytes(data.size() + 64);
    std::copy(data.begin(), data.end(), bytes.begin());
    std::copy(junk.begin(), junk.begin() + 64, bytes.begin() + static_cast<std::ptrdiff_t>(data.size()));
    const char* p = bytes.data();
    for (scanner path : all_scanners) {
        if (!scanner_available(path))
            continue;
        auto trace = [&] {
            return std::string(" on the ") + scanner_name(path) + " path, in " +
                   ::testing::PrintToString(std::string(p, std::min<std::size_t>(data.size(), 128))) + ", data " +
                   std::to_string(data.size());
        };
        // Both blocks, as the row loop classifies them.
        block_classes blocks[2];
        for (std::size_t b = 0; b < 2; ++b) {
            if (b == 1 && data.size() <= 64)
                break;
            blocks[b] = classify_block_with(path, p + 64 * b);
            for (unsigned i = 0; i < 64; ++i) {
                auto byte = static_cast<unsigned char>(p[64 * b + i]);
                const block_classes& c = blocks[b];
                bool space = (c.space >> i) & 1, tab = (c.tab >> i) & 1, lf = (c.line_feed >> i) & 1;
                if (space != white(byte) || tab != (byte == '\t') || lf != (byte == '\n'))
                    return ::testing::AssertionFailure() << "byte " << 64 * b + i << " misclassified" << trace();
            }
        }

        // Lines inside the first block.
        std::size_t window = std::min<std::size_t>(data.size(), 64);
        std::uint64_t lf = window == 64 ? blocks[0].line_feed : blocks[0].line_feed & ~past_line(static_cast<unsigned>(window));
        unsigned start = 0;
        std::uint64_t spoilers = tab_row_spoilers(blocks[0]);
        while (lf != 0) {
            auto stop = static_cast<unsigned>(__builtin_ctzll(lf));
            lf &= lf - 1;
            if (stop >= window || p[stop] != '\n')
                return ::testing::AssertionFailure() << "line end " << stop << " is no line feed of the data" << trace();
            std::string_view line(p + start, stop - start);
            unsigned n = stop - start;
            std::uint64_t space = blocks[0].space >> start;

            std::string_view tokens[max_tokens + 1];
            std::fill(std::begin(tokens), std::end(tokens), std::string_view("untouched"));
            ::testing::AssertionResult same =
                same_window_tokens("window_tokens", line, window_tokens(line.data(), space, n, tokens), tokens, trace());
            if (!same)
                return same;

            std::vector<std::size_t> want_tabs;
            bool want_tab_row = is_tab_row(line, want_tabs);
            std::size_t tabs[5];
            bool tab_row = take_tab_row_on(path, spoilers, blocks[0].tab >> start, n, stop, tabs);
            if (tab_row != want_tab_row)
                return ::testing::AssertionFailure() << "line [" << start << ", " << stop << ") "
                                                     << (want_tab_row ? "not seen as" : "taken for")
                                                     << " six tab-separated columns" << trace();
            if (tab_row)
                for (unsigned k = 0; k < 5; ++k)
                    if (tabs[k] != want_tabs[k])
                        return ::testing::AssertionFailure() << "tab " << k << " at " << tabs[k] << ", want "
                                                             << want_tabs[k] << " (from the line's start)" << trace();
            start = stop + 1;
        }

        // A first line of 64 to 127 bytes, from the two blocks.
        if (blocks[0].line_feed == 0 && data.size() > 64) {
            std::size_t rest = std::min<std::size_t>(data.size() - 64, 64);
            std::uint64_t lf1 = rest == 64 ? blocks[1].line_feed : blocks[1].line_feed & ~past_line(static_cast<unsigned>(rest));
            if (lf1 != 0) {
                auto n = 64 + static_cast<unsigned>(__builtin_ctzll(lf1));
                std::string_view line(p, n);
                std::string_view tokens[max_tokens + 1];
                std::fill(std::begin(tokens), std::end(tokens), std::string_view("untouched"));
                ::testing::AssertionResult same = same_window_tokens(
                    "window2_tokens", line, window2_tokens(p, blocks[0].space, blocks[1].space, n, tokens), tokens, trace());
                if (!same)
                    return same;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(BlockScan, LinesEndingInsideTheBlock)
{
    const std::string junk = "x\n\tx x\n" + std::string(57, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {"", "\n" + junk},                                   // no data: the line feed after it is padding
        {"\n", junk},                                        // one empty line
        {"a b", "\n" + junk},                                // line feed only in the padding
        {std::string(63, 'a') + "\n", junk},                 // line ends at the last byte of the block
        {std::string(64, 'a') + "\n", junk},                 // line feed just past the block
        {std::string(62, ' ') + "a\n", junk},                // a token ends at the block's last byte
        {"a b c d e f g h\n", junk},                         // seven tokens and more
        {"1\t2\t3\t4\t5\t6\n", junk},                        // the tab-separated shape
        {"1\t2\t3\t4\t5\t6\t\n", junk},                      // trailing tab
        {"\t1\t2\t3\t4\t5\n", junk},                        // leading tab
        {"1\t2\t\t4\t5\t6\n", junk},                        // an empty column
        {"1\t2\t3\t4\t5\n", junk},                           // five columns
        {"1\t2\t3\t4\t5\t6\t7\n", junk},                     // seven columns
        {"1\t2\t3\t4 5\t6\n", junk},                         // a space among the tabs
        {"1\t2\t3\t4\t5\t6\r\n", junk},                      // CR before the line feed
        {"a\nb\n\n1\t2\t3\t4\t5\t6\nc", junk},               // several lines in one block
        // A tab row after lines that are none, in the same block: what
        // spoilt them must not spoil it, nor their tabs count as its own.
        {"1\t2\t\t4\t5\t6\n1\t2\t3\t4\t5\t6\n", junk},
        {"1 2\t3\t4\t5\t6\n1\t2\t3\t4\t5\t6\n", junk},
        {"1\t2\t3\t4\t5\t6\t\n1\t2\t3\t4\t5\t6\n", junk},
        {"1\t2\t3\t4\t5\t6\t7\n1\t2\t3\t4\t5\t6\n", junk},
        {"1\t2\t3\t4\t5\n1\t2\t3\t4\t5\t6\n", junk},
        {"a\r\n1\t2\t3\t4\t5\t6\n", junk},
        {"\n1\t2\t3\t4\t5\t6\n", junk},
        {"\t\n1\t2\t3\t4\t5\t6\n\t1\t2\t3\t4\t5\n", junk},
        {"1\t2\t3\t4\t5\t6\n1\t2\t3\t4\t5\t6\n1\t2\t3\t\t5\t6\n1\t2\t3\t4\t5\t6\n", junk},
        // Five columns and a trailing tab: spoilt only at its line feed.
        {"1\t2\t3\t4\t5\t\n1\t2\t3\t4\t5\t6\n", junk},
        // A tab row ending at the block's last byte, after a spoilt line.
        {"a b\n" + std::string(20, 'c') + "\t" + std::string(21, 'd') + "\t3\t4\t5\t6789012345\n", junk},
        {std::string(50, 'z') + "\n1\t2\t3\t4\t5\t67890123", junk},  // tab row cut by the block edge
        {std::string(20, 'a') + "\t" + std::string(20, 'b') + "\t3\t4\t5\t" + std::string(12, 'c') + "\n", junk},
        {std::string(100, 'a') + "\n", junk},                // a line of 100 bytes, two blocks
        {std::string(127, 'a') + "\n", junk},                // the longest that two blocks take
        {std::string(63, 'a') + " " + std::string(20, 'b') + "\n", junk},  // a token ends at 63, one starts at 64
        {std::string(60, 'a') + " " + std::string(20, 'b') + "\n", junk},  // a token across the blocks' edge
        {std::string(64, ' ') + "1 2 3 4 5 6 7\n", junk},    // all tokens in the second block
        {"1 2 3 4 " + std::string(56, ' ') + "5 6\n", junk},  // tokens in both blocks
        {std::string(128, 'a') + "\n", junk},                // too long for two blocks
    };
    for (const auto& [data, padding] : cases)
        EXPECT_TRUE(block_scan_matches(data, padding)) << ::testing::PrintToString(data);
}

TEST(BlockScan, RandomBlocks)
{
    std::mt19937 gen(777);
    int failures = 0;
    for (int i = 0; i < 6000 && failures < 5; ++i) {
        std::string data = random_block_data(gen, gen() % 200);
        std::string junk = random_block_data(gen, 64);
        ::testing::AssertionResult same = block_scan_matches(data, junk);
        EXPECT_TRUE(same) << "random block " << i;
        failures += same ? 0 : 1;
    }
}

// Whether /proc/cpuinfo lists every flag the avx2 path needs: told apart
// from the program's own check, which uses the processor's CPUID.
[[maybe_unused]] bool cpuinfo_has_avx2()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string w; words >> w;)
            flags.insert(w);
        return flags.count("avx2") && flags.count("bmi1") && flags.count("bmi2") && flags.count("popcnt");
    }
    return false;
}

// Proves which path the rest of the suite ran: a portable-only build must
// not quietly use a vector path, an x86-64 build must not quietly fall back
// to the portable one, and a processor with AVX2 must get the avx2 path.
TEST(Scanner, ActivePathIsTheOneThisBuildSelects)
{
    EXPECT_TRUE(scanner_available(scanner::portable));
#if defined(TARNIVEL_PORTABLE_ONLY)
    EXPECT_EQ(active_scanner(), scanner::portable);
    EXPECT_FALSE(scanner_available(scanner::sse2));
    EXPECT_FALSE(scanner_available(scanner::avx2));
#elif defined(__x86_64__)
    EXPECT_TRUE(scanner_available(scanner::sse2));
    EXPECT_EQ(scanner_available(scanner::avx2), cpuinfo_has_avx2());
    EXPECT_EQ(active_scanner(), cpuinfo_has_avx2() ? scanner::avx2 : scanner::sse2);
#else
    EXPECT_EQ(active_scanner(), scanner::portable);
#endif
    EXPECT_EQ(active_scanner(), best_scanner());
    RecordProperty("scanner", scanner_name(active_scanner()));
}

// TARNIVEL_SCANNER's values: each available path by name, the best one when
// unset or empty; an unknown name, or a path this build or processor lacks,
// is refused with the reason and changes nothing.
TEST(Scanner, ChosenByName)
{
    for (scanner path : all_scanners) {
        SCOPED_TRACE(scanner_name(path));
        if (scanner_available(path)) {
            use_scanner(path == scanner::portable ? best_scanner() : scanner::portable);
            scanner_choice chosen = choose_scanner(scanner_name(path));
            EXPECT_EQ(chosen.refusal, scanner_refusal::none);
            EXPECT_EQ(chosen.path, path);
            EXPECT_EQ(active_scanner(), path);
            continue;
        }
        use_scanner(scanner::portable);
        scanner_choice chosen = choose_scanner(scanner_name(path));
        EXPECT_EQ(active_scanner(), scanner::portable);
        EXPECT_EQ(chosen.path, path);
#if defined(TARNIVEL_PORTABLE_ONLY) || !defined(__x86_64__)
        EXPECT_EQ(chosen.refusal, scanner_refusal::build_lacks);
#else
        EXPECT_EQ(chosen.refusal, scanner_refusal::processor_lacks_avx2);
#endif
    }
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        use_scanner(scanner::portable);
        scanner_choice chosen = choose_scanner(unset);
        EXPECT_EQ(chosen.refusal, scanner_refusal::none);
        EXPECT_EQ(chosen.path, best_scanner());
        EXPECT_EQ(active_scanner(), best_scanner());
    }
    for (const char* wrong : {"x", "AVX2", "sse", "avx2 ", " sse2", "portable\n", "avx512", "a\x1b[2Jb"}) {
        SCOPED_TRACE(wrong);
        use_scanner(scanner::portable);
        EXPECT_EQ(choose_scanner(wrong).refusal, scanner_refusal::unknown_name);
        EXPECT_EQ(active_scanner(), scanner::portable);
    }
    use_scanner(best_scanner());
}

}  // namespace
