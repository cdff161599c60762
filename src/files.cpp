#include "files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "filter.hpp"
#include "paths.hpp"
#include "space_ahead.hpp"

// A pipe holds 64 KiB unless asked for more, so a writer feeding Tarnivel,
// or Tarnivel feeding a reader, would stop every 64 KiB for the other side
// to catch up; with a MiB each side moves large blocks at a time. Where
// the system allows less (fs.pipe-max-size, a user's pipe quota), the pipe
// stays as it is.
void widen_pipe(int fd)
{
    // A pipe someone made larger keeps its size.
    constexpr int wide = 1 << 20;
    int now = ::fcntl(fd, F_GETPIPE_SZ);
    if (now >= 0 && now < wide)
        ::fcntl(fd, F_SETPIPE_SZ, wide);
}

// Whether the name ends in `suffix`, whatever the letter case: x.GZ is
// as much a gzip name as x.gz to the user who typed it.
static bool ends_with_suffix(std::string_view name, std::string_view suffix)
{
    if (name.size() < suffix.size())
        return false;
    name.remove_prefix(name.size() - suffix.size());
    for (std::size_t k = 0; k < suffix.size(); ++k) {
        char c = name[k];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[k])
            return false;
    }
    return true;
}

// The compression an output's name asks for, as given (a symlink named
// out.gz still gets BGZF). A name that asks for a compression Tarnivel does
// not write is refused, `refused` naming it: plain text under such a name
// would mislead.
output_format output_format_for(std::string_view path, const char*& refused)
{
    refused = nullptr;
    if (ends_with_suffix(path, ".gz") || ends_with_suffix(path, ".bgz"))
        return output_format::bgzf;
    if (ends_with_suffix(path, ".zst"))
        return output_format::zstd;
    static const char* const unwritten[][2] = {{".xz", "xz"}, {".bz2", "bzip2"}, {".lz4", "lz4"}, {".zip", "zip"}};
    for (const auto& u : unwritten)
        if (ends_with_suffix(path, u[0]))
            refused = u[1];
    return output_format::plain;
}

fault failure(const char* step, const char* path, int error)
{
    fault f;
    f.kind = fault_kind::failed;
    f.step = step;
    f.path = path;
    f.error = error;
    return f;
}

fault failure(const char* step, const char* path, const char* reason)
{
    fault f = failure(step, path, 0);
    f.reason = reason;
    return f;
}

fault no_memory()
{
    fault f;
    f.kind = fault_kind::no_memory;
    return f;
}

fault source_fault(const source& src, const char* in_path, output_left left)
{
    if (src.error == ENOMEM || src.reason == nullptr)
        return no_memory();
    fault f = failure("cannot read input", in_path, src.reason);
    f.left = left;
    return f;
}

// Opens the output's descriptor: a handed-over one through a duplicate, a
// path by name. Where no file has the name, the new table is made as a file
// that takes the name only at the end (replace.hpp); where that cannot be,
// the file is created in place and noted as created.
static fault open_descriptor(run_files& files, const named_path& output, const standard_streams& streams)
{
    output_stream& out = files.out;
    const char* out_path = output.path;
    // A descriptor the caller handed over is written through a duplicate:
    // the same offset and append mode, never truncated, and its close still
    // reports a failed write-back while the standard streams stay open for
    // messages. A file Tarnivel opens itself is opened without O_TRUNC, so
    // nothing is emptied before it is known not to be the input.
    int handed = -1;
    if (!handed_over(output, streams, {1, 2, 0}, true, handed))
        return failure("cannot write output", out_path, EBADF);
    files.own = handed < 0;
    if (!files.own) {
        out.fd = ::fcntl(handed, F_DUPFD_CLOEXEC, 3);
    } else {
        out.fd = ::open(out_path, O_WRONLY | O_CLOEXEC);
        struct stat link;
        // A symlink to no file yet is created through, in place.
        if (out.fd < 0 && errno == ENOENT && ::lstat(out_path, &link) != 0) {
            replace_start made = replacement_begin_new(files.replace, out_path);
            if (made == replace_start::failed)
                return failure("cannot open output", out_path, errno);
            if (made == replace_start::replacing) {
                files.replacing = true;
                out.fd = files.replace.fd;
                return {};
            }
            errno = ENOENT;
        }
        if (out.fd < 0 && errno == ENOENT) {
            out.fd = ::open(out_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (out.fd >= 0)
                files.out_created = out_path;
            // A symlink to no file yet: the open below creates its target.
            if (out.fd < 0 && errno == EEXIST) {
                out.fd = ::open(out_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
                char created[PATH_MAX];
                if (out.fd >= 0 && ::realpath(out_path, created) != nullptr)
                    files.out_created = created;
            }
        }
    }
    if (out.fd < 0)
        return failure("cannot open output", out_path, errno);
    return {};
}

fault open_output(run_files& files, const named_path& output, const standard_streams& streams, const char* in_path)
{
    output_stream& out = files.out;
    const char* out_path = output.path;
    if (fault f = open_descriptor(files, output, streams))
        return f;
    struct stat& out_st = files.out_st;
    const struct stat& in_st = files.in_st;
    if (::fstat(out.fd, &out_st) != 0)
        return failure("cannot open output", out_path, errno);
    if (S_ISFIFO(out_st.st_mode))
        widen_pipe(out.fd);
    // The same terminal or socket may well be both (Tarnivel /dev/stdin
    // /dev/stdout): reading and writing it are separate streams. The same
    // file, FIFO or disk would be read back or destroyed.
    if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino && !S_ISCHR(out_st.st_mode) &&
        !S_ISSOCK(out_st.st_mode)) {
        fault f;
        f.kind = fault_kind::same_file;
        f.path = out_path;
        f.input = in_path;
        return f;
    }
    // An existing regular file of the run's own is replaced by a new one
    // where it can be, and otherwise written in place.
    if (files.own && !files.replacing && files.out_created.empty() && S_ISREG(out_st.st_mode)) {
        replace_start made = replacement_begin(files.replace, out.fd, out_path);
        if (made == replace_start::failed)
            return failure("cannot open output", out_path, errno);
        if (made == replace_start::replacing) {
            ::close(out.fd);
            out.fd = files.replace.fd;
            files.replacing = true;
            if (::fstat(out.fd, &out_st) != 0)
                return failure("cannot open output", out_path, errno);
        }
    }
    return {};
}

fault ready_output(run_files& files, output_format out_format, const run_plan& plan, const char* out_path)
{
    output_stream& out = files.out;
    // The compressor gets its memory, libzstd's workers theirs, before the
    // output is emptied: a run that cannot have them leaves it as it was.
    bool codec = true;
    if (out_format == output_format::bgzf)
        codec = output_use_bgzf(out);
    int out_flags = ::fcntl(out.fd, F_GETFL);
    out.codec.whole_rows = out_flags != -1 && (out_flags & O_APPEND) != 0;
    if (out_format == output_format::zstd)
        codec = output_start_zstd(out, plan.zstd_workers);
    if (!codec) {
        remove_made_output(files);
        return no_memory();
    }
    const struct stat& out_st = files.out_st;
    // A file written in place is emptied now. Only a file that holds
    // something is truncated: on ext4, truncating even an empty file makes
    // its close write out every block at once, which would cost a new
    // output a large part of the run.
    if (files.own && !files.replacing && S_ISREG(out_st.st_mode) && out_st.st_size > 0 &&
        ::ftruncate(files.out.fd, 0) != 0)
        return failure("cannot truncate output", out_path, errno);
    // Nobody else writes a file this run opened itself and emptied, so
    // space can be taken ahead of its end and given back when it closes.
    if (files.own && S_ISREG(out_st.st_mode))
        space_ahead_take(files.out.fd, files.in_total);
    return {};
}

void remove_made_output(run_files& files)
{
    if (files.replacing) {
        replacement_discard(files.replace);
        files.out.fd = -1;
    }
    files.replacing = false;
    if (!files.out_created.empty())
        ::unlink(files.out_created.c_str());
    files.out_created.clear();
}

// What a failure leaves of an output that was to be replaced, decided here
// for every such failure: the name as it was, the old table or no file.
static output_left left_unreplaced(const run_files& files, output_left kept)
{
    return files.replace.existed ? kept : output_left::none_made;
}

fault input_damaged(run_files& files, const char* in_path)
{
    const source& src = files.src;
    // A new file that was to replace the output is dropped, whatever went
    // into it. Written in place, rows of data that failed its check may
    // have gone out: a one-member gzip stream or a zstd frame is checked
    // only at its end. A file Tarnivel opened itself is then emptied, as
    // gzip -d removes its output; anywhere else the rows have gone, and the
    // message says so.
    if (files.replacing && src.reason != nullptr && src.error != ENOMEM)
        return source_fault(src, in_path, left_unreplaced(files, output_left::as_it_was));
    if (!source_released_unchecked(src) || src.reason == nullptr)
        return source_fault(src, in_path, output_left::unsaid);
    if (files.own && S_ISREG(files.out_st.st_mode) && ::ftruncate(files.out.fd, 0) == 0)
        return source_fault(src, in_path, output_left::emptied);
    return source_fault(src, in_path, output_left::damaged_rows);
}

fault put_in_place(run_files& files, const char* out_path)
{
    output_stream& out = files.out;
    output_left left = left_unreplaced(files, output_left::it_as_it_was);
    if (int error = replacement_link(files.replace)) {
        remove_made_output(files);
        fault f = failure("cannot replace output", out_path, error);
        f.left = left;
        return f;
    }
    // Everything was flushed and finished: only the close is left, which
    // reports a failed write-back.
    int fd = out.fd;
    out.fd = files.replace.fd = -1;
    if (::close(fd) != 0) {
        int error = errno;
        remove_made_output(files);
        return failure("cannot write output", out_path, error);
    }
    if (int error = replacement_rename(files.replace)) {
        // A signal that came while the table was put in place ends the run
        // here, once the new file is gone.
        remove_made_output(files);
        fault f = failure("cannot replace output", out_path, error);
        if (error == EEXIST) {
            f.error = 0;
            f.reason = "another file took its place during the run; that file was left as it is";
        } else {
            f.left = left;
        }
        return f;
    }
    files.replacing = false;
    return {};
}

void close_files(run_files& files)
{
    if (files.replacing)
        remove_made_output(files);
    if (files.out.fd >= 0)
        ::close(files.out.fd);
    if (files.in.fd >= 0 && !files.in_inherited)
        ::close(files.in.fd);
    output_release(files.out);
    input_release(files.in);
    source_release(files.src);
}
