// gen_table: writes a synthetic variant table for the benchmark.
//
//   gen_table ROWS STYLE SEED > file
//   gen_table --version
//
// STYLE tab:    tab-separated, LF line ends, as tools write .bim files.
// STYLE spaced: the same rows in space-padded fixed-width columns with CR LF
//               line ends, and 30% of the rows carry a long indel allele, so
//               the scanner meets runs of spaces and long tokens.
//
// The bytes depend only on the arguments. The engine is std::mt19937_64, whose
// output sequence the C++ standard fixes; every draw below uses our own
// arithmetic instead of the library's distributions, because those are free to
// produce different numbers in each standard library.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace {

// Bump whenever the same arguments would give different bytes: bench/run keys
// its cached tables on this.
constexpr const char* generator_version = "1";

constexpr std::size_t flush_size = 1 << 20;

struct variant_row {
    std::string chrom;
    std::string id;
    std::string cm;
    std::string pos;
    std::string allele1;
    std::string allele2;
};

// Uniform in [0, n). Draws from the top partial block are rejected so every
// value is equally likely.
std::uint64_t below(std::mt19937_64& rng, std::uint64_t n)
{
    const std::uint64_t max = std::mt19937_64::max();
    const std::uint64_t limit = max - max % n;
    for (;;) {
        std::uint64_t x = rng();
        if (x < limit)
            return x % n;
    }
}

// True with probability per_mille / 1000.
bool chance(std::mt19937_64& rng, std::uint64_t per_mille)
{
    return below(rng, 1000) < per_mille;
}

void append_number(std::string& s, std::uint64_t v)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        s += digits[--n];
}

std::string random_bases(std::mt19937_64& rng, std::uint64_t length)
{
    static const char bases[] = "ACGT";
    std::string s;
    for (std::uint64_t i = 0; i < length; ++i)
        s += bases[below(rng, 4)];
    return s;
}

std::string random_chrom(std::mt19937_64& rng)
{
    // Mostly autosomes, with a few sex and mitochondrial rows as real arrays have.
    std::uint64_t r = below(rng, 1000);
    if (r < 970) {
        std::string s;
        append_number(s, 1 + below(rng, 22));
        return s;
    }
    if (r < 985)
        return "X";
    if (r < 993)
        return "Y";
    return "MT";
}

std::string random_id(std::mt19937_64& rng, const std::string& chrom, const std::string& pos)
{
    std::string s;
    if (chance(rng, 800)) {
        // rs numbers of 3 to 9 digits, never with a leading zero.
        std::uint64_t digits = 3 + below(rng, 7);
        std::uint64_t low = 1;
        for (std::uint64_t i = 1; i < digits; ++i)
            low *= 10;
        s = "rs";
        append_number(s, low + below(rng, 9 * low));
        return s;
    }
    return chrom + ":" + pos;
}

std::string random_cm(std::mt19937_64& rng)
{
    if (!chance(rng, 100))
        return "0";
    std::string s;
    append_number(s, below(rng, 150));
    s += '.';
    std::uint64_t frac = below(rng, 10000);
    for (std::uint64_t scale = 1000; scale > 0; scale /= 10)
        s += static_cast<char>('0' + frac / scale % 10);
    return s;
}

// One allele in twenty is an indel of 2-9 bases; a SNP's second base differs
// from its first, as it would in real data.
void random_alleles(std::mt19937_64& rng, variant_row& row)
{
    static const char bases[] = "ACGT";
    bool indel1 = chance(rng, 50);
    bool indel2 = chance(rng, 50);
    std::uint64_t base1 = below(rng, 4);
    row.allele1 = indel1 ? random_bases(rng, 2 + below(rng, 8)) : std::string(1, bases[base1]);
    if (indel2)
        row.allele2 = random_bases(rng, 2 + below(rng, 8));
    else if (indel1)
        row.allele2 = std::string(1, bases[below(rng, 4)]);
    else
        row.allele2 = std::string(1, bases[(base1 + 1 + below(rng, 3)) % 4]);
}

variant_row random_row(std::mt19937_64& rng)
{
    variant_row row;
    row.chrom = random_chrom(rng);
    append_number(row.pos, 1 + below(rng, 250000000));
    row.id = random_id(rng, row.chrom, row.pos);
    row.cm = random_cm(rng);
    random_alleles(rng, row);
    return row;
}

void append_tab_row(std::string& out, const variant_row& row)
{
    out += row.chrom;
    out += '\t';
    out += row.id;
    out += '\t';
    out += row.cm;
    out += '\t';
    out += row.pos;
    out += '\t';
    out += row.allele1;
    out += '\t';
    out += row.allele2;
    out += '\n';
}

void append_padded(std::string& out, const std::string& field, std::size_t width, bool left)
{
    std::size_t pad = field.size() < width ? width - field.size() : 0;
    if (!left)
        out.append(pad, ' ');
    out += field;
    if (left)
        out.append(pad, ' ');
}

// Laid out like printf "%4s %-15s %8s %10s %s %s\r\n".
void append_spaced_row(std::string& out, const variant_row& row)
{
    append_padded(out, row.chrom, 4, false);
    out += ' ';
    append_padded(out, row.id, 15, true);
    out += ' ';
    append_padded(out, row.cm, 8, false);
    out += ' ';
    append_padded(out, row.pos, 10, false);
    out += ' ';
    out += row.allele1;
    out += ' ';
    out += row.allele2;
    out += "\r\n";
}

bool write_all(const std::string& buf)
{
    return std::fwrite(buf.data(), 1, buf.size(), stdout) == buf.size();
}

bool parse_count(const char* text, std::uint64_t& value)
{
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

int usage()
{
    std::fputs("usage: gen_table ROWS tab|spaced SEED > file\n"
               "       gen_table --version\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("gen_table %s\n", generator_version);
        return 0;
    }
    std::uint64_t rows = 0;
    std::uint64_t seed = 0;
    if (argc != 4 || !parse_count(argv[1], rows) || !parse_count(argv[3], seed))
        return usage();
    std::string_view style = argv[2];
    bool spaced = style == "spaced";
    if (!spaced && style != "tab")
        return usage();

    // The long indels come from a stream of their own, so the spaced table holds
    // the very rows of the tab table with the same seed, some alleles lengthened.
    std::mt19937_64 rng(seed);
    std::mt19937_64 extra(seed ^ 0x9e3779b97f4a7c15u);

    std::string buf;
    buf.reserve(flush_size + 4096);
    for (std::uint64_t i = 0; i < rows; ++i) {
        variant_row row = random_row(rng);
        if (spaced) {
            if (chance(extra, 300)) {
                std::string& allele = below(extra, 2) == 0 ? row.allele1 : row.allele2;
                allele = random_bases(extra, 20 + below(extra, 21));
            }
            append_spaced_row(buf, row);
        } else {
            append_tab_row(buf, row);
        }
        if (buf.size() >= flush_size) {
            if (!write_all(buf))
                break;
            buf.clear();
        }
    }
    if (!write_all(buf) || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "gen_table: cannot write output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
