// ZSTD_getFrameHeader, to tell the window of a refused frame, is in the
// section of the API libzstd keeps behind this (and exports all the same).
#define ZSTD_STATIC_LINKING_ONLY

#include "zstd.hpp"

#include "io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sched.h>

#include <zstd.h>
#include <zstd_errors.h>

static_assert(zstd_frame_header_max == ZSTD_FRAMEHEADERSIZE_MAX);

namespace {

const char* fail(zstd_decoder& z, const char* reason)
{
    z.failed = true;
    if (reason != z.reason)
        std::snprintf(z.reason, sizeof z.reason, "%s", reason);
    return z.reason;
}

// A window libzstd refused: its size in MiB, rounded up, when the frame
// header can be read.
const char* window_too_large(zstd_decoder& z)
{
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, z.frame_head, z.frame_head_size) != 0)
        return fail(z, "zstd window is larger than the 128 MiB Tarnivel accepts");
    unsigned long long mib = (header.windowSize + (1ull << 20) - 1) >> 20;
    std::snprintf(z.reason, sizeof z.reason, "zstd window of %llu MiB is larger than the 128 MiB Tarnivel accepts",
                  mib);
    return fail(z, z.reason);
}

// Whether the n bytes (fewer than a magic number) could start a frame.
bool starts_frame(const unsigned char* p, std::size_t n)
{
    static const unsigned char data_frame[4] = {0x28, 0xb5, 0x2f, 0xfd};
    static const unsigned char skippable[4] = {0x50, 0x2a, 0x4d, 0x18};
    if (n >= 4)
        return true;
    bool data = std::memcmp(p, data_frame, n) == 0;
    bool skip = n == 0 || ((p[0] & 0xf0) == 0x50 && std::memcmp(p + 1, skippable + 1, n - 1) == 0);
    return data || skip;
}

const char* decode_error(zstd_decoder& z, std::size_t code)
{
    ZSTD_ErrorCode e = ZSTD_getErrorCode(code);
    if (e == ZSTD_error_frameParameter_windowTooLarge)
        return window_too_large(z);
    if (e == ZSTD_error_memory_allocation)
        z.out_of_memory = true;
    // Bytes after a frame that do not start another.
    if (e == ZSTD_error_prefix_unknown && z.frames > 0)
        return fail(z, "trailing garbage after zstd data");
    std::snprintf(z.reason, sizeof z.reason, "corrupt zstd data: %s", ZSTD_getErrorName(code));
    return fail(z, z.reason);
}

}  // namespace

bool zstd_decoder_open(zstd_decoder& z)
{
    z = zstd_decoder{};
    z.dctx = ZSTD_createDCtx();
    if (z.dctx == nullptr)
        return false;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(z.dctx, ZSTD_d_windowLogMax, zstd_window_log_max))) {
        zstd_decoder_release(z);
        return false;
    }
    return true;
}

void zstd_decoder_release(zstd_decoder& z)
{
    ZSTD_freeDCtx(z.dctx);
    z.dctx = nullptr;
}

const char* zstd_decode(zstd_decoder& z, const unsigned char* in, std::size_t n, std::size_t& used, char* out,
                        std::size_t capacity, std::size_t& produced)
{
    used = 0;
    produced = 0;
    if (z.failed)
        return z.reason;
    // What this call decoded of a frame that then fails is never handed
    // out: only whole frames, and what earlier calls already gave, stand
    // before the fault.
    std::size_t checked = 0;
    bool unchecked_at_checked = z.released_unchecked;
    // libzstd stops at the end of each frame, so every call below takes
    // bytes of one frame only and frame_head follows the frame starts.
    for (;;) {
        ZSTD_inBuffer src = {in + used, n - used, 0};
        ZSTD_outBuffer dst = {out + produced, capacity - produced, 0};
        std::size_t r = ZSTD_decompressStream(z.dctx, &dst, &src);
        std::size_t room = sizeof z.frame_head - z.frame_head_size;
        std::size_t keep = src.pos < room ? src.pos : room;
        if (keep > 0)
            std::memcpy(z.frame_head + z.frame_head_size, in + used, keep);
        z.frame_head_size += keep;
        used += src.pos;
        produced += dst.pos;
        if (src.pos > 0)
            z.in_frame = true;
        if (dst.pos > 0)
            z.released_unchecked = true;
        if (ZSTD_isError(r)) {
            // A refused header may not count as taken: the rest of it is
            // still in the input.
            std::size_t more = sizeof z.frame_head - z.frame_head_size;
            if (more > n - used)
                more = n - used;
            if (more > 0)
                std::memcpy(z.frame_head + z.frame_head_size, in + used, more);
            z.frame_head_size += more;
            produced = checked;
            z.released_unchecked = unchecked_at_checked;
            return decode_error(z, r);
        }
        if (r == 0 && z.in_frame) {
            ++z.frames;
            z.in_frame = false;
            z.released_unchecked = false;
            z.frame_head_size = 0;
            checked = produced;
            unchecked_at_checked = false;
        }
        // With the input used up, libzstd may still hold decoded bytes:
        // go on while it hands some out.
        if (produced == capacity || (dst.pos == 0 && (src.pos == 0 || used == n)))
            return nullptr;
    }
}

const char* zstd_finish(zstd_decoder& z)
{
    if (z.failed)
        return z.reason;
    if (z.in_frame && z.frames > 0 && !starts_frame(z.frame_head, z.frame_head_size))
        return fail(z, "trailing garbage after zstd data");
    if (z.in_frame)
        return fail(z, "truncated zstd frame");
    return nullptr;
}

int zstd_encoder_open(zstd_encoder& e, int fd, int level, int workers)
{
    e = zstd_encoder{};
    e.fd = fd;
    e.cctx = ZSTD_createCCtx();
    e.capacity = ZSTD_CStreamOutSize();
    e.buffer = static_cast<unsigned char*>(std::malloc(e.capacity));
    if (e.cctx == nullptr || e.buffer == nullptr) {
        zstd_encoder_release(e);
        return ENOMEM;
    }
    std::size_t r = ZSTD_CCtx_setParameter(e.cctx, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_setParameter(e.cctx, ZSTD_c_checksumFlag, 1);
    if (!ZSTD_isError(r) && workers > 0)
        r = ZSTD_CCtx_setParameter(e.cctx, ZSTD_c_nbWorkers, workers);
    // Each worker holds a job's input and output; left to libzstd, a job at
    // level 1 is several MiB, which several workers multiply.
    if (!ZSTD_isError(r) && workers > 0)
        r = ZSTD_CCtx_setParameter(e.cctx, ZSTD_c_jobSize, zstd_job_size);
    if (ZSTD_isError(r)) {
        e.reason = ZSTD_getErrorName(r);
        e.error = -1;
        int error = e.error;
        zstd_encoder_release(e);
        return error;
    }
    return 0;
}

void zstd_encoder_release(zstd_encoder& e)
{
    ZSTD_freeCCtx(e.cctx);
    std::free(e.buffer);
    e.cctx = nullptr;
    e.buffer = nullptr;
}

namespace {

// Feeds the bytes with `mode` until libzstd has taken them all and, for a
// flush or the end, written out everything it held.
int stream(zstd_encoder& e, const char* data, std::size_t n, ZSTD_EndDirective mode)
{
    if (e.error != 0)
        return e.error;
    ZSTD_inBuffer src = {data, n, 0};
    for (;;) {
        ZSTD_outBuffer dst = {e.buffer, e.capacity, 0};
        std::size_t taken = src.pos;
        std::size_t left = ZSTD_compressStream2(e.cctx, &dst, &src, mode);
        // With workers, a flush or end returns at once while their jobs
        // are still running: the CPU goes to them rather than to asking
        // again and again.
        if (!ZSTD_isError(left) && left != 0 && dst.pos == 0 && src.pos == taken)
            sched_yield();
        if (ZSTD_isError(left)) {
            e.reason = ZSTD_getErrorName(left);
            e.error = ZSTD_getErrorCode(left) == ZSTD_error_memory_allocation ? ENOMEM : -1;
            return e.error;
        }
        if (dst.pos > 0) {
            e.error = write_bytes(e.fd, reinterpret_cast<const char*>(e.buffer), dst.pos);
            if (e.error != 0)
                return e.error;
        }
        bool done = mode == ZSTD_e_continue ? src.pos == src.size : left == 0;
        if (done)
            return 0;
    }
}

}  // namespace

int zstd_encoder_start(zstd_encoder& e)
{
    // No room for output: the call only sets the stream up, which with
    // workers starts them and takes their memory, and writes nothing.
    ZSTD_outBuffer dst = {e.buffer, 0, 0};
    ZSTD_inBuffer src = {nullptr, 0, 0};
    std::size_t r = ZSTD_compressStream2(e.cctx, &dst, &src, ZSTD_e_continue);
    if (ZSTD_isError(r)) {
        e.reason = ZSTD_getErrorName(r);
        e.error = ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? ENOMEM : -1;
    }
    return e.error;
}

int zstd_compress(zstd_encoder& e, const char* data, std::size_t n)
{
    return stream(e, data, n, ZSTD_e_continue);
}

int zstd_flush(zstd_encoder& e)
{
    return stream(e, nullptr, 0, ZSTD_e_flush);
}

int zstd_end(zstd_encoder& e)
{
    return stream(e, nullptr, 0, ZSTD_e_end);
}
