// End-to-end tests of the progress line. The program runs under a
// pseudo-terminal (script -qefc), its standard error on the terminal, and
// reads a FIFO that the test feeds slowly, or writes a FIFO that the test
// drains slowly, so that a run lasts past the second after which the line
// appears. What the terminal received (the screen) is then checked: the
// line, its clearing, the messages, and nothing at all where no progress
// may be shown. No check depends on how fast the machine is: the feed goes
// on until the line shows (or, where none may show, for three seconds past
// the second), and only generous deadlines bound a run.
//
// The line's text is checked on its own too, against the numbers it is
// made from.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARNIVEL_BIN
#error "TARNIVEL_BIN must name the built program"
#endif

#include "progress.hpp"
#include "reference.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;
using std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The line's text

struct line_case {
    const char* name;
    std::uint64_t read;
    std::uint64_t total;
    std::uint64_t rows;
    std::uint64_t elapsed_ms;
    std::size_t width;
    const char* line;
};

const line_case line_cases[] = {
    {"nothing_yet", 0, 0, 0, 1000, 79, "Tarnivel: read 0 B, 0 rows, 0 B/s"},
    {"no_time_yet", 5, 0, 1, 0, 79, "Tarnivel: read 5 B, 1 row, 0 B/s"},
    {"below_a_thousand_exact", 999, 0, 999, 1000, 79, "Tarnivel: read 999 B, 999 rows, 999 B/s"},
    {"three_digits_from_a_thousand", 1000, 0, 1000, 1000, 79, "Tarnivel: read 1.00 kB, 1.00k rows, 1.00 kB/s"},
    {"rounded_half_up", 9995, 0, 12349, 1000, 79, "Tarnivel: read 10.0 kB, 12.3k rows, 10.0 kB/s"},
    {"rounded_into_the_next_prefix", 999500, 0, 999499, 1000, 79,
     "Tarnivel: read 1.00 MB, 999k rows, 1.00 MB/s"},
    {"total_and_percentage", 1210000000, 3400000000, 12300000, 8000, 79,
     "Tarnivel: read 1.21 GB of 3.40 GB (35%), 12.3M rows, 151 MB/s"},
    {"percentage_never_rounded_up_to_done", 3399999999, 3400000000, 1, 1000, 79,
     "Tarnivel: read 3.40 GB of 3.40 GB (99%), 1 row, 3.40 GB/s"},
    {"all_read", 3400000000, 3400000000, 2, 1000, 79, "Tarnivel: read 3.40 GB of 3.40 GB (100%), 2 rows, 3.40 GB/s"},
    {"file_grew_past_its_total", 5000, 4000, 7, 1000, 79, "Tarnivel: read 5.00 kB, 7 rows, 5.00 kB/s"},
    {"largest_numbers_fit", UINT64_MAX, UINT64_MAX, UINT64_MAX, 1, 79,
     "Tarnivel: read 18.4 EB of 18.4 EB (100%), 18.4E rows, 18.4 EB/s"},
    {"cut_to_a_narrow_terminal", 1210000000, 3400000000, 12300000, 8000, 29, "Tarnivel: read 1.21 GB of 3.4"},
};

class progress_line_text : public testing::TestWithParam<line_case> {};

TEST_P(progress_line_text, as_the_numbers_say)
{
    const line_case& c = GetParam();
    char line[progress_line_room];
    std::size_t n = progress_line(line, c.width, c.read, c.total, c.rows, c.elapsed_ms);
    EXPECT_EQ(std::string(line, n), c.line);
    EXPECT_LE(n, c.width);
}

INSTANTIATE_TEST_SUITE_P(progress, progress_line_text, testing::ValuesIn(line_cases),
                         [](const testing::TestParamInfo<line_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Tables and what the terminal shows

// Rows of varied shape, about 26 bytes each; `from` numbers them on.
std::string table(std::size_t rows, std::size_t from = 0)
{
    static const char* const alleles[] = {"A", "C", "G", "T", "AT", "GTT"};
    std::string text;
    for (std::size_t i = from; i < from + rows; ++i) {
        const char* sep = i % 3 == 0 ? " " : "\t";
        text += std::to_string(i % 22 + 1) + sep + "rs" + std::to_string(i) + sep + "0" + sep +
                std::to_string(1000 + i * 7) + sep + alleles[i % 6] + sep + alleles[(i / 6 + 1 + i) % 6] + "\n";
    }
    return text;
}

std::size_t count_rows(std::string_view text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

constexpr std::string_view clear_line = "\r\033[K";
constexpr std::string_view erase = "\033[K";
constexpr std::string_view draw_start = "\rTarnivel: read ";

// The texts of the lines drawn, in order: each is "\r", the text and an
// erase to the end of the line.
std::vector<std::string> drawn_lines(std::string_view screen)
{
    std::vector<std::string> lines;
    for (std::size_t at = screen.find(draw_start); at != std::string_view::npos; at = screen.find(draw_start, at + 1)) {
        std::size_t end = screen.find(erase, at);
        lines.emplace_back(screen.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1));
    }
    return lines;
}

// The screen without the lines drawn and their clearing: what else the
// terminal received.
std::string without_progress(std::string_view screen)
{
    std::string rest;
    for (std::size_t at = 0; at < screen.size();) {
        if (screen.substr(at).starts_with(draw_start)) {
            std::size_t end = screen.find(erase, at);
            at = end == std::string_view::npos ? screen.size() : end + erase.size();
        } else if (screen.substr(at).starts_with(clear_line)) {
            at += clear_line.size();
        } else {
            rest += screen[at++];
        }
    }
    return rest;
}

// A drawn line taken apart; nullopt when it is not of the line's form.
struct progress_numbers {
    double read = 0;
    std::optional<double> total;
    unsigned percent = 0;
    double rows = 0;
};

double scaled(const std::string& number, const std::string& prefix)
{
    static const std::string prefixes = "kMGTPE";
    double value = std::stod(number);
    if (!prefix.empty())
        value *= std::pow(1000.0, static_cast<double>(prefixes.find(prefix[0]) + 1));
    return value;
}

std::optional<progress_numbers> parse_line(const std::string& line)
{
    static const std::regex form(
        "Tarnivel: read ([0-9.]+) ([kMGTPE]?)B(?: of ([0-9.]+) ([kMGTPE]?)B \\(([0-9]+)%\\))?, ([0-9.]+)([kMGTPE]?) "
        "rows?, ([0-9.]+) ([kMGTPE]?)B/s");
    std::smatch m;
    if (!std::regex_match(line, m, form))
        return std::nullopt;
    progress_numbers n;
    n.read = scaled(m[1], m[2]);
    if (m[3].matched) {
        n.total = scaled(m[3], m[4]);
        n.percent = static_cast<unsigned>(std::stoul(m[5]));
    }
    n.rows = scaled(m[6], m[7]);
    return n;
}

// Three significant digits: a shown number is within half a percent.
bool about(double shown, double exact)
{
    return std::fabs(shown - exact) <= exact * 0.005 + 0.5;
}

// ---------------------------------------------------------------------------
// A run under a pseudo-terminal

// What the test does once the line has shown (or, where none may show,
// once the feed's time is up).
enum class then {
    end_input,         // the rest of the input, then the end of it
    send_sigint,       // kill(SIGINT) to the program, whose pid the command wrote into "pid"
    send_sigterm,      // the same with SIGTERM
    type_interrupt,    // ^C typed on the terminal
    close_output,      // out.fifo's reader goes away; the input goes on
    send_garbage,      // bytes that are no gzip member, then the end of the input
    stop_then_sigterm, // ^S typed on the terminal, which stops its output; SIGTERM 0.6 s later
};

struct session {
    std::string command;                  // sh under script, in the directory; "$1" is the program
    std::vector<std::string> env = {};    // over TERM=xterm, TARNIVEL_PROGRESS=1, SHELL=/bin/sh
    std::string piece = {};               // sent at every tick, into in.fifo or typed
    bool typed = false;                   // the pieces are typed on the terminal; then ^D
    bool out_fifo = false;                // out.fifo, drained slowly until the line shows
    bool line_expected = true;            // feed until the line shows; otherwise for 4 s
    then after = then::end_input;
};

struct session_result {
    std::string screen;                   // everything the terminal received
    std::string ended;                    // script's status, which is the command's (-e)
    std::string output;                   // what came out of out.fifo
    std::string fed;                      // what went into in.fifo or was typed, all of it
    std::string fed_before_line;          // what had gone in when the line showed
    double line_after_s = -1;             // seconds from the start to the first line drawn
    std::string problem;                  // why the session did not go as planned
};

constexpr auto tick = std::chrono::milliseconds(50);
constexpr auto line_deadline = std::chrono::seconds(30);
constexpr auto silent_feed = std::chrono::seconds(4);
constexpr auto session_deadline = std::chrono::seconds(90);
constexpr auto signal_grace = std::chrono::seconds(1);

std::vector<std::string> environment(const std::vector<std::string>& over)
{
    std::vector<std::string> env = {"TERM=xterm", "TARNIVEL_PROGRESS=1", "SHELL=/bin/sh"};
    for (const std::string& setting : over) {
        std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(setting);
    }
    return env;
}

// Writes what it can of `pending` without waiting; false once the reader
// has gone.
bool send_some(int fd, std::string& pending)
{
    while (!pending.empty()) {
        ssize_t put = ::write(fd, pending.data(), pending.size());
        if (put > 0) {
            pending.erase(0, static_cast<std::size_t>(put));
            continue;
        }
        return put < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return true;
}

session_result run_session(const temp_dir& dir, const session& s)
{
    session_result r;
    bool fifo_in = !s.piece.empty() && !s.typed;
    if (fifo_in && ::mkfifo((dir / "in.fifo").c_str(), 0600) != 0) {
        r.problem = "mkfifo in.fifo failed";
        return r;
    }
    int out = -1;
    if (s.out_fifo) {
        if (::mkfifo((dir / "out.fifo").c_str(), 0600) != 0) {
            r.problem = "mkfifo out.fifo failed";
            return r;
        }
        // Open before the program opens it, which then does not wait.
        out = ::open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    auto start = steady_clock::now();
    std::string command = "set -- '" + shell_program() + "'; " + s.command;
    child_process c = spawn({"script", "-qefc", command, "/dev/null"},
                            {.cwd = dir.path, .stdin_pipe = true, .env = environment(s.env)});
    if (c.pid < 0) {
        r.problem = "script could not be started";
        return r;
    }
    int in = -1;
    if (fifo_in) {
        std::string why;
        in = open_fifo_writer(dir / "in.fifo", c, std::chrono::seconds(60), why);
        if (in < 0) {
            r.problem = why;
            close_fd(out);
            return r;
        }
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    }
    int& typing = c.stdin_fd;
    int feed = s.typed ? typing : in;

    std::string pending;
    bool feeding = !s.piece.empty();
    bool after_done = false;
    bool input_ending = false;  // the end of the input goes once what is pending has gone
    // After a signal the input ends a moment later: the program is gone by
    // then, unless ThreadSanitizer holds the signal back until the read
    // under way returns, which the end of the input makes it do.
    std::optional<steady_clock::time_point> end_input_at;
    std::optional<steady_clock::time_point> sigterm_at;
    pid_t pid = 0;
    // Ticks from when the input is open, none made up for when late.
    auto next_tick = steady_clock::now();
    std::vector<char> chunk(64 * 1024);
    auto finish_input = [&] {
        if (s.typed)
            pending += "\x04";
        input_ending = true;
    };
    while (c.stdout_fd >= 0) {
        auto now = steady_clock::now();
        if (now - start > session_deadline) {
            r.problem = "the session took longer than its deadline";
            ::kill(c.pid, SIGKILL);
            break;
        }
        bool line_shown = r.screen.find(draw_start) != std::string::npos;
        if (line_shown && r.line_after_s < 0) {
            r.line_after_s = std::chrono::duration<double>(now - start).count();
            r.fed_before_line = r.fed;
        }
        if (!after_done) {
            bool time_up = s.line_expected ? line_shown || now - start > line_deadline : now - start > silent_feed;
            if (time_up) {
                after_done = true;
                feeding = false;
                if (s.line_expected && !line_shown)
                    r.problem = "no line was drawn within " + std::to_string(line_deadline.count()) + " s";
                std::string pid_text = file_text(dir / "pid");
                pid = std::atoi(pid_text.c_str());
                switch (s.after) {
                case then::end_input:
                    finish_input();
                    break;
                case then::send_sigint:
                case then::send_sigterm:
                    if (pid > 0)
                        ::kill(pid, s.after == then::send_sigint ? SIGINT : SIGTERM);
                    else
                        r.problem = "no pid to signal: " + pid_text;
                    end_input_at = now + signal_grace;
                    break;
                case then::type_interrupt: {
                    std::string interrupt = "\x03";
                    send_some(typing, interrupt);
                    end_input_at = now + signal_grace;
                    break;
                }
                case then::close_output:
                    close_fd(out);
                    feeding = true;  // the next write finds no reader
                    break;
                case then::send_garbage:
                    pending += "garbage\n";
                    r.fed += "garbage\n";
                    finish_input();
                    break;
                case then::stop_then_sigterm: {
                    // Long enough for a draw to wait on the stopped terminal.
                    std::string stop = "\x13";
                    send_some(typing, stop);
                    sigterm_at = now + std::chrono::milliseconds(600);
                    if (pid <= 0)
                        r.problem = "no pid to signal: " + pid_text;
                    break;
                }
                }
            }
        }
        if (now >= next_tick) {
            next_tick = now + tick;
            if (feeding) {
                pending += s.piece;
                r.fed += s.piece;
            }
            // Slowly while the line is awaited, so that the run lasts;
            // then as fast as the program writes.
            if (out >= 0) {
                std::size_t want = after_done ? chunk.size() : 2048;
                ssize_t got = ::read(out, chunk.data(), want);
                if (got > 0)
                    r.output.append(chunk.data(), static_cast<std::size_t>(got));
            }
        }
        if (feed >= 0 && !send_some(feed, pending)) {
            pending.clear();
            feeding = false;
        }
        if (sigterm_at && now >= *sigterm_at) {
            sigterm_at.reset();
            if (pid > 0)
                ::kill(pid, SIGTERM);
            end_input_at = now + signal_grace;
        }
        if (end_input_at && now >= *end_input_at) {
            end_input_at.reset();
            finish_input();
        }
        if (input_ending && pending.empty() && !s.typed) {
            close_fd(in);
            feed = -1;
        }
        // Fast draining after the line: whatever is there now.
        while (out >= 0 && after_done) {
            ssize_t got = ::read(out, chunk.data(), chunk.size());
            if (got <= 0)
                break;
            r.output.append(chunk.data(), static_cast<std::size_t>(got));
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - steady_clock::now());
        pollfd fds[2] = {{c.stdout_fd, POLLIN, 0}, {c.stderr_fd, POLLIN, 0}};
        int ready = ::poll(fds, c.stderr_fd >= 0 ? 2 : 1, std::max<int>(1, static_cast<int>(wait.count())));
        if (ready <= 0)
            continue;
        for (int k = 0; k < 2; ++k) {
            int& fd = k == 0 ? c.stdout_fd : c.stderr_fd;
            if (fd < 0 || fds[k].revents == 0)
                continue;
            ssize_t got = ::read(fd, chunk.data(), chunk.size());
            if (got > 0)
                (k == 0 ? r.screen : r.problem).append(chunk.data(), static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(fd);
        }
    }
    // The rest of the output, which the program wrote before it ended.
    while (out >= 0) {
        ssize_t got = ::read(out, chunk.data(), chunk.size());
        if (got <= 0)
            break;
        r.output.append(chunk.data(), static_cast<std::size_t>(got));
    }
    close_fd(out);
    close_fd(in);
    run_result ended = finish(c);
    r.ended = ended.ended;
    r.problem += ended.err;
    return r;
}

// The checks every run with a line shares: the line's form and size, its
// numbers against what went in, and that it came after about a second.
void check_lines(const session_result& r, std::size_t width)
{
    std::vector<std::string> lines = drawn_lines(r.screen);
    ASSERT_FALSE(lines.empty()) << "no line drawn: \"" << excerpt(r.screen, 0, 400) << "\"";
    EXPECT_GE(r.line_after_s, 0.9) << "the line came before a second had passed";
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), width) << line;
}

// ---------------------------------------------------------------------------
// Runs that show the line

enum class input_kind { fifo, gzip_fifo, file, gzip_file, bgzip_file, zstd_file };

struct shown_case {
    const char* name;
    const char* command;  // "$1" is the program
    input_kind input;
    const char* threads = "1";
    bool out_fifo = false;
    std::size_t width = 79;  // the widest line
    std::string rest = "";   // what else the terminal shows
};

const shown_case shown_cases[] = {
    {"fifo_input", "exec \"$1\" in.fifo out", input_kind::fifo},
    {"gzip_fifo_input_counts_compressed_bytes", "exec \"$1\" in.fifo out", input_kind::gzip_fifo},
    {"file_input_on_one_thread_with_total", "exec \"$1\" in.bim out.fifo", input_kind::file, "1", true},
    {"file_input_on_four_threads_with_total", "exec \"$1\" in.bim out.fifo", input_kind::file, "4", true},
    {"gzip_file_input_with_compressed_total", "exec \"$1\" in.gz out.fifo", input_kind::gzip_file, "4", true},
    {"bgzf_file_input_with_compressed_total", "exec \"$1\" in.gz out.fifo", input_kind::bgzip_file, "4", true},
    {"zstd_file_input_with_compressed_total", "exec \"$1\" in.zst out.fifo", input_kind::zstd_file, "4", true},
    {"cut_to_a_narrow_terminal", "stty cols 30 && exec \"$1\" in.fifo out", input_kind::fifo, "1", false, 29},
    {"foreground_job_of_a_job_control_shell",
     "exec bash -c 'set -m; \"$1\" in.fifo out; echo \"job ended $?\"' bash \"$1\"", input_kind::fifo, "1", false, 79,
     "job ended 0\r\n"},
};

class e2e_progress_shown : public testing::TestWithParam<shown_case> {};

TEST_P(e2e_progress_shown, line_drawn_then_cleared)
{
    const shown_case& c = GetParam();
    temp_dir dir;
    // A file is read faster than the drained output can take it, so the
    // run lasts until the test drains it quickly; a FIFO gets a piece of
    // rows every tick until the line shows.
    const std::string rows = table(200000);
    std::string piece = table(100);
    std::string compressed_path;
    switch (c.input) {
    case input_kind::fifo:
        break;
    case input_kind::gzip_fifo:
        write_file(dir / "piece", piece);
        ASSERT_EQ(run_shell("gzip -c piece > piece.gz", {.cwd = dir.path}).ended, "exit 0");
        piece = file_text(dir / "piece.gz");
        break;
    case input_kind::file:
        write_file(dir / "in.bim", rows);
        compressed_path = dir / "in.bim";
        break;
    case input_kind::gzip_file:
    case input_kind::bgzip_file:
    case input_kind::zstd_file: {
        write_file(dir / "in.bim", rows);
        const char* tool = c.input == input_kind::gzip_file    ? "gzip -c in.bim > in.gz"
                           : c.input == input_kind::bgzip_file ? "bgzip -c in.bim > in.gz"
                                                               : "zstd -q -c in.bim > in.zst";
        ASSERT_EQ(run_shell(tool, {.cwd = dir.path}).ended, "exit 0");
        compressed_path = dir / (c.input == input_kind::zstd_file ? "in.zst" : "in.gz");
        break;
    }
    }
    bool from_file = !compressed_path.empty();
    session s{.command = c.command,
              .env = {std::string("TARNIVEL_THREADS=") + c.threads},
              .piece = from_file ? "" : piece,
              .out_fifo = c.out_fifo};
    session_result r = run_session(dir, s);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.ended, "exit 0");
    check_lines(r, c.width);
    // Cleared at the end, and nothing else on the terminal.
    EXPECT_TRUE(r.screen.ends_with(std::string(clear_line) + c.rest))
        << "\"" << excerpt(r.screen, r.screen.size() > 160 ? r.screen.size() - 160 : 0, 160) << "\"";
    EXPECT_EQ(without_progress(r.screen), c.rest);

    std::string table_in = from_file ? rows : c.input == input_kind::gzip_fifo ? std::string() : r.fed;
    if (c.input == input_kind::gzip_fifo) {
        std::size_t members = r.fed.size() / piece.size();
        for (std::size_t k = 0; k < members; ++k)
            table_in += table(100);
    }
    std::string got = c.out_fifo ? r.output : file_text(dir / "out");
    EXPECT_TRUE(same_bytes(got, reference_transform(table_in)));

    // The numbers: bytes as read from the descriptor (compressed ones for
    // a compressed input, never more than went in), rows as made.
    std::vector<std::string> lines = drawn_lines(r.screen);
    if (lines.empty() || c.width < 79)
        return;
    double in_bytes = from_file ? static_cast<double>(file_text(compressed_path).size())
                                : static_cast<double>(r.fed.size());
    double in_rows = from_file ? static_cast<double>(count_rows(rows)) : static_cast<double>(count_rows(table_in));
    for (const std::string& line : lines) {
        std::optional<progress_numbers> n = parse_line(line);
        ASSERT_TRUE(n.has_value()) << "not of the line's form: " << line;
        EXPECT_LE(n->read, in_bytes * 1.005 + 1) << line;
        EXPECT_LE(n->rows, in_rows * 1.005 + 1) << line;
        EXPECT_EQ(n->total.has_value(), from_file) << line;
        if (n->total) {
            EXPECT_TRUE(about(*n->total, in_bytes)) << line << ": the input holds " << in_bytes << " bytes";
            EXPECT_LE(n->percent, 100u) << line;
            EXPECT_LE(std::fabs(n->read / *n->total * 100 - n->percent), 1.5) << line;
        }
    }
    std::optional<progress_numbers> last = parse_line(lines.back());
    ASSERT_TRUE(last.has_value());
    EXPECT_GT(last->read, 0) << lines.back();
    // From a FIFO, a piece comes every tick, and a second has passed: the
    // reads after the first one count too, the decoder's among them.
    if (!from_file) {
        EXPECT_GT(last->read, 5.0 * static_cast<double>(piece.size())) << lines.back();
    }
    // Rows are counted once a refill's or a chunk's are made: from a FIFO
    // at every piece, but from a file on one thread only after a whole
    // buffer's rows, which the slow output holds back.
    if (!from_file) {
        EXPECT_GT(last->rows, 0) << lines.back();
    }
}

INSTANTIATE_TEST_SUITE_P(e2e_progress, e2e_progress_shown, testing::ValuesIn(shown_cases),
                         [](const testing::TestParamInfo<shown_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Runs that show nothing: the terminal gets no line and no erase, and the
// run is as it is without progress.

struct silent_case {
    const char* name;
    const char* command;  // "$1" is the program
    std::vector<std::string> env = {};
    bool typed = false;     // the rows are typed on the terminal
    bool rows_on_screen = false;  // the output is the terminal
    std::string rest = "";  // what the terminal shows last, when no rows are on it; empty: nothing at all
};

const silent_case silent_cases[] = {
    {"stderr_not_a_terminal", "exec \"$1\" in.fifo out 2> err"},
    {"turned_off_by_tarnivel_progress", "exec \"$1\" in.fifo out", {"TARNIVEL_PROGRESS=0"}},
    {"turned_off_by_dumb_terminal", "exec \"$1\" in.fifo out", {"TERM=dumb"}},
    {"output_is_the_terminal", "exec \"$1\" in.fifo /dev/stdout", {}, false, true},
    {"output_is_dev_tty", "exec \"$1\" in.fifo /dev/tty", {}, false, true},
    // Rows typed at the terminal would be drawn over.
    {"input_is_the_terminal", "exec \"$1\" /dev/stdin out", {}, true},
    // A background job would be stopped by SIGTTOU (tostop) if it wrote;
    // bash's wait then tells 150.
    {"background_job", "exec bash -c 'stty tostop; set -m; \"$1\" in.fifo out & wait $!; echo \"job ended $?\"' bash \"$1\"",
     {}, false, false, "job ended 0\r\n"},
};

class e2e_progress_silent : public testing::TestWithParam<silent_case> {};

TEST_P(e2e_progress_silent, nothing_drawn)
{
    const silent_case& c = GetParam();
    temp_dir dir;
    session s{.command = c.command, .env = c.env, .piece = table(c.typed ? 5 : 100), .typed = c.typed,
              .line_expected = false};
    session_result r = run_session(dir, s);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.ended, "exit 0");
    EXPECT_EQ(r.screen.find("Tarnivel: read"), std::string::npos) << excerpt(r.screen, 0, 200);
    EXPECT_EQ(r.screen.find(erase), std::string::npos) << excerpt(r.screen, 0, 200);
    EXPECT_GE(count_rows(r.fed), 4000u / (c.typed ? 20 : 1)) << "the run did not last";
    std::string keyed = reference_transform(r.fed);
    if (c.rows_on_screen) {
        // The terminal turns each line feed into CR LF.
        std::string shown;
        for (char ch : keyed)
            shown += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_TRUE(same_bytes(r.screen, shown));
        return;
    }
    EXPECT_TRUE(same_bytes(file_text(dir / "out"), keyed));
    if (c.typed) {
        // Only the echo of what was typed.
        EXPECT_EQ(r.screen.find("Tarnivel"), std::string::npos);
        return;
    }
    // bash tells of its jobs before that.
    EXPECT_TRUE(r.screen.ends_with(c.rest)) << excerpt(r.screen, 0, 200);
    if (c.rest.empty()) {
        EXPECT_EQ(r.screen, "");
    }
    if (std::string(c.name) == "stderr_not_a_terminal") {
        EXPECT_EQ(file_text(dir / "err"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(e2e_progress, e2e_progress_silent, testing::ValuesIn(silent_cases),
                         [](const testing::TestParamInfo<silent_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Runs that end otherwise once the line shows: by a signal, which clears
// the line and then ends the program by that signal (script tells 128 + the
// signal number, which the program never exits with), or with a message,
// which starts on a cleared line.

struct ended_case {
    const char* name;
    const char* command;  // "$1" is the program
    then after;
    bool gzip = false;      // the input is gzip members, a piece each
    bool out_fifo = false;
    const char* ended;
    std::string message = "";  // the message after the cleared line, as the terminal shows it
    std::string echo = "";     // what the terminal echoed of what was typed, before the clearing
};

const ended_case ended_cases[] = {
    {"sigint", "echo $$ > pid && exec \"$1\" in.fifo out", then::send_sigint, false, false, "exit 130"},
    {"interrupt_typed_at_the_terminal", "exec \"$1\" in.fifo out", then::type_interrupt, false, false, "exit 130", "",
     "^C"},
    {"sigterm", "echo $$ > pid && exec \"$1\" in.fifo out", then::send_sigterm, false, false, "exit 143"},
    {"sigpipe", "exec \"$1\" in.fifo out.fifo", then::close_output, false, true, "exit 141"},
    {"broken_pipe_with_sigpipe_ignored", "trap '' PIPE && exec \"$1\" in.fifo out.fifo", then::close_output, false,
     true, "exit 1", "Tarnivel: cannot write output 'out.fifo': Broken pipe\r\n"},
    {"damaged_input", "exec \"$1\" in.fifo out", then::send_garbage, true, false, "exit 1",
     "Tarnivel: cannot read input 'in.fifo': trailing garbage after gzip data; no output was made\r\n"},
};

class e2e_progress_ended : public testing::TestWithParam<ended_case> {};

TEST_P(e2e_progress_ended, line_cleared_first)
{
    const ended_case& c = GetParam();
    temp_dir dir;
    std::string piece = table(100);
    if (c.gzip) {
        write_file(dir / "piece", piece);
        ASSERT_EQ(run_shell("gzip -c piece > piece.gz", {.cwd = dir.path}).ended, "exit 0");
        piece = file_text(dir / "piece.gz");
    }
    session s{.command = c.command, .piece = piece, .out_fifo = c.out_fifo, .after = c.after};
    session_result r = run_session(dir, s);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.ended, c.ended);
    check_lines(r, 79);
    // Nothing is drawn after the clearing: the screen ends with it, or
    // with the message right after it.
    EXPECT_TRUE(r.screen.ends_with(std::string(clear_line) + c.message))
        << "\"" << excerpt(r.screen, r.screen.size() > 160 ? r.screen.size() - 160 : 0, 160) << "\"";
    EXPECT_EQ(without_progress(r.screen), c.echo + c.message);
}

INSTANTIATE_TEST_SUITE_P(e2e_progress, e2e_progress_ended, testing::ValuesIn(ended_cases),
                         [](const testing::TestParamInfo<ended_case>& info) { return std::string(info.param.name); });

// A terminal whose output is stopped (^S) takes no clearing, and a signal
// sent from elsewhere must end the run all the same, not wait in the
// handler for the terminal to go on. (^C typed there would start its
// output again.) The line stays: there is no way to clear it.
TEST(e2e_progress_stopped_terminal, signal_ends_the_run)
{
    temp_dir dir;
    session s{.command = "echo $$ > pid && exec \"$1\" in.fifo out", .piece = table(100),
              .after = then::stop_then_sigterm};
    session_result r = run_session(dir, s);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.ended, "exit 143");
    EXPECT_FALSE(drawn_lines(r.screen).empty());
}

}  // namespace
