/*
 * Picks one scanning path at start-up and sends each scan to it. The static active_path starts as
 * the fastest path the processor can run; choose_scanner may replace it from a setting, and
 * find_tokens and find_tokens_padded pass it on to find_tokens_with, which switches to that path's
 * code. The path is a plain variable without locking, so it has to be settled before scanning
 * starts. The calls that take a path explicitly neither read nor change it.
 */
#include "scan.hpp"

#include "scan_paths.hpp"

#ifdef TARNIVEL_HAVE_X86_PATHS
TARNIVEL_FLATTEN static std::size_t find_tokens_sse2(std::string_view line, std::string_view* tokens, bool padded)
{
    return find_tokens_in_blocks<sse2_path>(line, tokens, padded);
}

TARNIVEL_AVX2_FLATTEN static std::size_t find_tokens_avx2(std::string_view line, std::string_view* tokens,
                                                          bool padded)
{
    return find_tokens_in_blocks<avx2_path>(line, tokens, padded);
}

// Carries the AVX2 target so that classify_block_with, built for the baseline processor, can call
// it behind its switch.
TARNIVEL_AVX2 static block_classes classify_avx2(const char* p)
{
    return avx2_path::classify(p);
}

// AVX2 and what the avx2 path's code also uses; __builtin_cpu_supports
// counts AVX2 only where the system saves its registers (XGETBV).
static bool processor_has_avx2()
{
    // The initialiser of active_path gets here before main, so the processor data is set up
    // explicitly before it is queried.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
}
#endif

bool scanner_available(scanner path)
{
    switch (path) {
    case scanner::portable:
        return true;
    case scanner::sse2:
#ifdef TARNIVEL_HAVE_X86_PATHS
        return true;
#else
        return false;
#endif
    case scanner::avx2:
#ifdef TARNIVEL_HAVE_X86_PATHS
        return processor_has_avx2();
#else
        return false;
#endif
    }
    return false;
}

scanner best_scanner()
{
    // Fastest first, as the first available path wins; portable needs no check and is the
    // fallback.
    for (scanner path : {scanner::avx2, scanner::sse2})
        if (scanner_available(path))
            return path;
    return scanner::portable;
}

// Read by every call of the row loop, written only before any runs.
static scanner active_path = best_scanner();

scanner active_scanner()
{
    return active_path;
}

void use_scanner(scanner path)
{
    active_path = path;
}

const char* scanner_name(scanner path)
{
    switch (path) {
    case scanner::portable:
        return "portable";
    case scanner::sse2:
        return "sse2";
    case scanner::avx2:
        return "avx2";
    }
    return "unknown";
}

scanner_choice choose_scanner(const char* setting)
{
    if (setting == nullptr || *setting == '\0') {
        use_scanner(best_scanner());
        return {scanner_refusal::none, active_path};
    }
    for (scanner path : all_scanners) {
        // The match is exact and case-sensitive: "AVX2" matches no name and ends as unknown_name.
        if (std::string_view(setting) != scanner_name(path))
            continue;
        if (scanner_available(path)) {
            use_scanner(path);
            return {scanner_refusal::none, path};
        }
#ifdef TARNIVEL_HAVE_X86_PATHS
        // Only avx2 can be refused in this build, since portable and sse2 are always available. If
        // AVX2 itself is present, one of BMI1, BMI2 and POPCNT must be what failed.
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx2"))
            return {scanner_refusal::processor_lacks_avx2, path};
        return {scanner_refusal::processor_lacks_bmi, path};
#else
        return {scanner_refusal::build_lacks, path};
#endif
    }
    return {scanner_refusal::unknown_name, scanner::portable};
}

std::size_t find_tokens_with(scanner path, std::string_view line, std::string_view* tokens,
                             [[maybe_unused]] bool padded)
{
    switch (path) {
#ifdef TARNIVEL_HAVE_X86_PATHS
    case scanner::avx2:
        return find_tokens_avx2(line, tokens, padded);
    case scanner::sse2:
        return find_tokens_sse2(line, tokens, padded);
#endif
    // Without the x86 paths every value lands here. The portable path stops at the line's end, so
    // it has no use for padded.
    default:
        return portable_path::find_tokens(line, tokens);
    }
}

std::size_t find_tokens(std::string_view line, std::string_view* tokens)
{
    return find_tokens_with(active_path, line, tokens, false);
}

std::size_t find_tokens_padded(std::string_view line, std::string_view* tokens)
{
    return find_tokens_with(active_path, line, tokens, true);
}

block_classes classify_block_with(scanner path, const char* p)
{
    switch (path) {
#ifdef TARNIVEL_HAVE_X86_PATHS
    case scanner::avx2:
        return classify_avx2(p);
    case scanner::sse2:
        return sse2_path::classify(p);
#endif
    default:
        return portable_path::classify(p);
    }
}
