// zstd through libzstd: a streaming decoder for the input and a streaming
// encoder for the output, each keeping its context for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

// Frames whose window is larger are refused rather than given the memory.
inline constexpr int zstd_window_log_max = 27;  // 128 MiB

// Measured on the benchmark table: level 1 writes what zstd -1 writes; every
// negative level is over half as large again, level 2 a third slower.
inline constexpr int zstd_level = 1;

// What each of libzstd's workers compresses at a time: its smallest, which
// on the benchmark table costs nothing in size and keeps the memory of four
// workers under 10 MiB (left to libzstd, 4 workers took 20 MiB more).
inline constexpr int zstd_job_size = 512 * 1024;

// The most a frame header takes (libzstd's ZSTD_FRAMEHEADERSIZE_MAX).
inline constexpr std::size_t zstd_frame_header_max = 18;

struct zstd_decoder {
    ZSTD_DCtx_s* dctx = nullptr;
    // The first bytes of the frame being decoded, to read its window size
    // from when libzstd refuses it.
    unsigned char frame_head[zstd_frame_header_max] = {};
    std::size_t frame_head_size = 0;
    bool in_frame = false;  // bytes of a frame taken since the last frame ended
    std::uint64_t frames = 0;
    bool failed = false;
    bool out_of_memory = false;  // the failure was libzstd's want of memory, not bad data
    // Bytes of the current frame went out before its end (and its checksum,
    // when it has one) was reached.
    bool released_unchecked = false;
    char reason[128] = {};  // the last failure, kept for the caller
};

// False when the context cannot be allocated or configured.
bool zstd_decoder_open(zstd_decoder& z);
void zstd_decoder_release(zstd_decoder& z);

// Decodes from `in` (n bytes) into `out` (capacity bytes): `used` bytes of
// input taken, `produced` bytes written. nullptr, or why the data is bad (a
// string inside z); after a failure every call returns it again. With n == 0
// it hands out what libzstd still holds.
const char* zstd_decode(zstd_decoder& z, const unsigned char* in, std::size_t n, std::size_t& used, char* out,
                        std::size_t capacity, std::size_t& produced);

// At the end of the input, once zstd_decode has nothing more to hand out.
const char* zstd_finish(zstd_decoder& z);

// Compressed bytes go to fd as the encoder's buffer fills. Every function
// returns 0, or the errno of a failed write, or -1 for a libzstd failure
// with its name in `reason`; after a failure nothing more is written.
struct zstd_encoder {
    ZSTD_CCtx_s* cctx = nullptr;
    int fd = -1;
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    int error = 0;
    const char* reason = nullptr;
};

// workers 0 compresses on the calling thread, more on that many of libzstd's
// threads. ENOMEM when the context or buffer cannot be allocated, -1 when a
// parameter is refused.
int zstd_encoder_open(zstd_encoder& e, int fd, int level = zstd_level, int workers = 0);
void zstd_encoder_release(zstd_encoder& e);

// Sets the stream up (its workers too, and their memory) without writing,
// so that a failure to get memory comes before the output is emptied.
int zstd_encoder_start(zstd_encoder& e);

// Compresses n bytes of rows; libzstd keeps what it does not yet write.
int zstd_compress(zstd_encoder& e, const char* data, std::size_t n);

// Writes everything given so far as complete blocks, so a reader
// downstream can decode all of it; the frame stays open.
int zstd_flush(zstd_encoder& e);

// Ends the frame with its checksum: for a run that succeeded.
int zstd_end(zstd_encoder& e);
