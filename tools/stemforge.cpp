// stemforge: the command-line host of the stemforge library.
//
//     stemforge probe FILE... [--json]
//     stemforge separate FILE... -o DIR [--stems LIST] [--jobs N] [--models DIR] [--json]
//     stemforge mute FILE -o OUT --mode MODE [--keep-stems] [--models DIR] [--json]
//
// A thin program over include/stemforge.h and nothing else. The library is one instance per
// process serving one caller at a time, so a batch runs its files one after another in this
// process (the models load once), and --jobs N forks N worker processes that each load the
// models and take the next file from the parent as soon as they are free. The parent alone
// writes to the terminal: the result of each file as it finishes and, when stderr is a
// terminal, one status line with the running files, their durations and elapsed times.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stemforge.h"

namespace {

// ---------------------------------------------------------------------------------------
// Exit codes, usage
// ---------------------------------------------------------------------------------------

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char *const USAGE =
    "usage: stemforge probe FILE... [--json]\n"
    "       stemforge separate FILE... -o DIR [--stems LIST] [--jobs N] [--models DIR] [--json]\n"
    "       stemforge mute FILE -o OUT --mode MODE [--keep-stems] [--models DIR] [--json]\n"
    "       stemforge --help | --version\n";

const char *const HELP =
    "Split recorded music into vocals, drums, bass, other and an instrumental mix.\n"
    "\n"
    "commands:\n"
    "  probe FILE...        describe the audio of media files: duration, rate, channels,\n"
    "                       codec, bit rate\n"
    "  separate FILE...     write DIR/<name>_<stem>.wav for each file, one after another\n"
    "  mute FILE            write OUT without the vocals (karaoke) or without the\n"
    "                       accompaniment (a cappella)\n"
    "\n"
    "options:\n"
    "  -o, --output PATH    separate: the output directory (created if missing);\n"
    "                       mute: the output file (always a WAV file)\n"
    "  --stems LIST         separate: comma-separated stems out of vocals, drums, bass,\n"
    "                       other, instrumental; default all, which includes instrumental\n"
    "  --mode MODE          mute: vocal (alias karaoke) removes the vocals;\n"
    "                       instrumental (alias acapella) removes the accompaniment\n"
    "  --keep-stems         mute: keep the other, bass and drums files that a karaoke mute\n"
    "                       writes beside OUT (removed by default)\n"
    "  -j, --jobs N         separate: run N worker processes side by side (default 1);\n"
    "                       each loads its own copy of the models\n"
    "  --models DIR         directory holding umxl_{vocals,drums,bass,other}.onnx; default\n"
    "                       $STEMFORGE_MODELS, else the models installed with this program,\n"
    "                       else the models of the source tree it was built from\n"
    "  --json               print the library's JSON report of each file, one per line\n"
    "  -h, --help           show this help\n"
    "  --version            show the library's version\n"
    "\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage error.\n";

// The names --stems accepts, checked by stems_to_json(); the order has no effect on the output.
const char *const STEMS[] = {"vocals", "other", "bass", "drums", "instrumental"};
// A default directory counts as holding the models only when all of these are in it as regular
// files; see has_models().
const char *const MODEL_FILES[] = {"umxl_vocals.onnx", "umxl_other.onnx", "umxl_bass.onnx",
                                   "umxl_drums.onnx"};

// Declared apart from the definition to carry the format attribute, with which the compiler checks
// the arguments of each call against its format string.
[[noreturn]] void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("stemforge: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\n", stderr);
    fputs(USAGE, stderr);
    exit(EXIT_USAGE);
}

// ---------------------------------------------------------------------------------------
// Small helpers: flat JSON reports, durations, paths
// ---------------------------------------------------------------------------------------

// One member of a flat JSON object, both parts as raw JSON text ("\"vocals\"", "12.5").
struct Member {
    std::string key;    // decoded key
    std::string raw;    // the member as it appears, "key":value
    std::string value;  // decoded string value, or the number's text
    // Tells "12" from 12. number_of() refuses strings, while result_text() and cmd_mute() take
    // string members for file paths, apart from "mode" and "path".
    bool is_string = false;
};

// Reads a JSON string starting at s[i] == '"'; returns the index behind it, or npos.
size_t read_string(const std::string &s, size_t i, std::string *out) {
    // The loop's first ++i steps over the opening quote. When npos is returned, out holds whatever
    // was decoded up to there and should not be used.
    out->clear();
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') return i + 1;
        if (c != '\\') {
            // Bytes are copied one by one and not examined, so UTF-8 text in the report passes
            // through unchanged.
            out->push_back(c);
            continue;
        }
        if (++i >= s.size()) return std::string::npos;
        switch (s[i]) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'u': {
            // i stands on the 'u' here, so the four digits are at i + 1 to i + 4. Adding 4
            // afterwards leaves i on the last digit, and the loop's own ++i moves past it.
            if (i + 4 >= s.size()) return std::string::npos;
            unsigned cp = (unsigned)strtoul(s.substr(i + 1, 4).c_str(), nullptr, 16);
            i += 4;
            if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
                unsigned lo = (unsigned)strtoul(s.substr(i + 3, 4).c_str(), nullptr, 16);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
            }
            // Encodes the code point as UTF-8 in one to four bytes. 0xE9, for example, takes the
            // two-byte form: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            if (cp < 0x80) {
                out->push_back((char)cp);
            } else if (cp < 0x800) {
                out->push_back((char)(0xC0 | (cp >> 6)));
                out->push_back((char)(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                out->push_back((char)(0xE0 | (cp >> 12)));
                out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
                out->push_back((char)(0x80 | (cp & 0x3F)));
            } else {
                out->push_back((char)(0xF0 | (cp >> 18)));
                out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
                out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
                out->push_back((char)(0x80 | (cp & 0x3F)));
            }
            break;
        }
        default: out->push_back(s[i]); break;  // \" \\ \/
        }
    }
    return std::string::npos;
}

// Splits the library's reports, flat objects of strings and numbers, into members.
std::vector<Member> parse_flat(const std::string &s) {
    // Stops without an error at the first thing it cannot read and returns the members found so
    // far; text with no '{' gives an empty list. Callers therefore have to cope with missing
    // members, as number_of() does with its fallback.
    std::vector<Member> members;
    size_t i = s.find('{');
    if (i == std::string::npos) return members;
    ++i;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\n' || s[i] == '\t')) ++i;
        if (i >= s.size() || s[i] != '"') break;
        Member m;
        // Remembers where the key's quote is, so that raw can later be cut from there to the end
        // of the value.
        size_t start = i;
        i = read_string(s, i, &m.key);
        if (i == std::string::npos) break;
        while (i < s.size() && (s[i] == ' ' || s[i] == ':')) ++i;
        if (i >= s.size()) break;
        if (s[i] == '"') {
            m.is_string = true;
            i = read_string(s, i, &m.value);
            if (i == std::string::npos) break;
        } else {
            // Anything that is not a string runs to the next comma or closing brace, which is
            // enough for numbers; nested objects and arrays are not supported.
            size_t end = s.find_first_of(",}", i);
            if (end == std::string::npos) break;
            m.value = s.substr(i, end - i);
            i = end;
        }
        // An exact slice of the input, such as "duration_s":12.5, from which cmd_mute() rebuilds a
        // report without having to escape anything again.
        m.raw = s.substr(start, i - start);
        members.push_back(std::move(m));
    }
    return members;
}

// The pointer leads into ms and is valid only while that vector lives unchanged. With duplicate
// keys the first one is found.
const Member *find_member(const std::vector<Member> &ms, const char *key) {
    for (const Member &m : ms)
        if (m.key == key) return &m;
    return nullptr;
}

// The fallback covers a missing member, a string, and text with no number at its start, such as
// null.
double number_of(const std::vector<Member> &ms, const char *key, double fallback) {
    const Member *m = find_member(ms, key);
    if (!m || m->is_string) return fallback;
    char *end = nullptr;
    double v = strtod(m->value.c_str(), &end);
    return end == m->value.c_str() ? fallback : v;
}

// 205.4 -> "3:25", 3725 -> "1:02:05"; a duration that is not known prints as "?:??".
std::string clock_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "?:??";
    // Rounds before splitting into fields, so 59.6 becomes 60 and prints as "1:00", never as
    // "0:60".
    long s = (long)std::llround(seconds);
    char buf[32];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// The file name of a path, as the library names its outputs (without the extension).
std::string output_base(const std::string &path) {
    // Cuts only the last extension: "song.tar.gz" becomes "song.tar". A dot at the very start is
    // kept, so ".hidden" stays whole instead of becoming empty.
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return name;
}

// A path that ends in a slash comes back whole rather than as an empty name, since Status takes an
// empty name for a free slot.
std::string display_name(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

// stat() follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as none. is_file() works the same way.
bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_models(const std::string &dir) {
    for (const char *f : MODEL_FILES)
        if (!is_file(dir + "/" + f)) return false;
    return true;
}

// Returns "" when /proc/self/exe cannot be read, and find_models() then leaves out the directory
// beside the program.
std::string exe_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    std::string p(buf);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

// The models directory: --models, then $STEMFORGE_MODELS, then the models installed beside
// the program (PREFIX/bin/stemforge -> PREFIX/share/stemforge/models), then the source tree.
// Returns "" when none of the defaults holds the four models.
std::string find_models(const std::string &given, std::vector<std::string> *looked) {
    // A directory named by the user or the environment is returned without a look inside and
    // without an entry in looked; if it is wrong, stemforge_init() reports it. Only the defaults
    // below are tested with has_models().
    if (!given.empty()) return given;
    const char *env = getenv("STEMFORGE_MODELS");
    if (env && *env) return env;
    std::vector<std::string> candidates;
    std::string dir = exe_dir();
    if (!dir.empty()) {
        std::string rel = STEMFORGE_MODELS_FROM_BIN;
        // Resolves each leading "../" in the text itself, so that messages show a plain path:
        // /usr/local/bin with ../share/x becomes /usr/local/share/x. The last condition stops at a
        // directory directly under the root, which would otherwise shrink to an empty string.
        while (rel.compare(0, 3, "../") == 0 && dir.rfind('/') != std::string::npos && dir.rfind('/') > 0) {
            dir.resize(dir.rfind('/'));  // PREFIX/bin + ../share -> PREFIX/share
            rel.erase(0, 3);
        }
        candidates.push_back(dir + "/" + rel);
    }
#ifdef STEMFORGE_SOURCE_MODELS
    candidates.push_back(STEMFORGE_SOURCE_MODELS);
#endif
    for (const std::string &c : candidates) {
        looked->push_back(c);
        if (has_models(c)) return c;
    }
    return "";
}

// ---------------------------------------------------------------------------------------
// The terminal: results on stdout, errors and the status line on stderr
// ---------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// One slot of the status line. An empty name means that the slot is free; finished() clears it and
// draw_locked() skips it.
struct Running {
    std::string name;
    double duration_s;  // from the probe; negative when it failed
    Clock::time_point start;
};

// Where the terminal is for the status line: stderr, or a copy of it while stderr itself
// is captured (read by the signal handler).
int g_term_fd = STDERR_FILENO;

// A status line on the terminal, redrawn every second while files are running. Only on a
// terminal; every other write to the terminal goes through print() so the line is cleared
// first and drawn again afterwards. Whatever else reaches stderr meanwhile (messages of the
// media and model libraries, in this process and in the workers, which share the pipe) is
// captured and passed on line by line, so that it never lands inside the status line.
class Status {
public:
    // Puts a pipe in the place of stderr and keeps the real terminal in term_fd_. If dup() or
    // pipe() fails, capture_fd_ stays -1 and stderr is left alone: the status line still works,
    // but other output is not held back from it.
    explicit Status(bool enabled) : enabled_(enabled) {
        if (!enabled_) return;
        int fds[2];
        int term = dup(STDERR_FILENO);
        if (term >= 0 && pipe(fds) == 0) {
            fcntl(term, F_SETFD, FD_CLOEXEC);
            fcntl(fds[0], F_SETFD, FD_CLOEXEC);
            fflush(stderr);
            dup2(fds[1], STDERR_FILENO);
            // Descriptor 2 is now the write end. A second one left open here would keep the reader
            // from ever seeing the end of the pipe.
            close(fds[1]);
            // The signal handler has no Status object to ask, so it finds the terminal through the
            // global.
            term_fd_ = g_term_fd = term;
            capture_fd_ = fds[0];
        } else if (term >= 0) {
            close(term);
        }
    }
    ~Status() { stop(); }

    // Starts redrawing and passing on the captured output. Worker processes are best
    // forked before this, while the program has no other thread.
    void start() {
        // Runs once at most: assigning a new thread to a std::thread that is still running would
        // terminate the program.
        if (!enabled_ || started_) return;
        started_ = true;
        if (capture_fd_ >= 0) reader_ = std::thread([this] { forward(); });
        ticker_ = std::thread([this] { tick(); });
    }

    // Erases the line and gives stderr back. Call after every worker has ended: the
    // captured output ends only when no process holds the pipe any more.
    void stop() {
        // Both the commands and the destructor call this; the second call finds stopping_ set and
        // returns. A disabled Status has nothing to undo.
        if (!enabled_) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            // Set under the same lock that erases the line, so no other thread can draw it again:
            // draw_locked() does nothing once stopping_ is set.
            stopping_ = true;
            erase_locked();
        }
        cv_.notify_all();
        // Joined with mu_ released, because tick() has to take the lock again before it can leave
        // its loop.
        if (ticker_.joinable()) ticker_.join();
        if (capture_fd_ >= 0) {
            fflush(stderr);
            // Has to come before the join. The reader ends only when the pipe has no write end
            // left, and descriptor 2 is this process's own.
            dup2(term_fd_, STDERR_FILENO);  // drops this process's end of the pipe
            if (reader_.joinable()) {
                reader_.join();
            } else {  // never started: pass on what is waiting in the pipe
                char buf[4096];
                ssize_t n;
                while ((n = read(capture_fd_, buf, sizeof buf)) > 0) put(std::string(buf, (size_t)n));
            }
            close(capture_fd_);
            close(term_fd_);
            capture_fd_ = -1;
            term_fd_ = g_term_fd = STDERR_FILENO;
        }
    }

    void set_total(int total) {
        std::lock_guard<std::mutex> lock(mu_);
        total_ = total;
    }

    // slot is the worker's index, or 0 when the files run in this process; the list grows to fit
    // it.
    void started(int slot, const std::string &name, double duration_s) {
        std::lock_guard<std::mutex> lock(mu_);
        if ((int)running_.size() <= slot) running_.resize(slot + 1);
        running_[slot] = {name, duration_s, Clock::now()};
        draw_locked();
    }

    void finished(int slot) {
        std::lock_guard<std::mutex> lock(mu_);
        // A slot of -1 is used for files refused before they started: they count as done without
        // freeing anything.
        if (slot >= 0 && slot < (int)running_.size()) running_[slot].name.clear();
        ++done_;
        draw_locked();
    }

    // Writes text to stdout or to the terminal's stderr with the status line out of the way.
    void print(FILE *to, const std::string &text) {
        std::lock_guard<std::mutex> lock(mu_);
        erase_locked();
        // stdout is flushed first to keep the order when both go to one terminal. The text then
        // goes straight to the terminal descriptor: through stderr it would enter the capture pipe
        // and come back later by way of forward().
        if (to == stderr) {
            fflush(stdout);
            put(text);
        } else {
            fputs(text.c_str(), to);
            fflush(to);
        }
        draw_locked();
    }

    // Runs f while no thread of this program writes to the terminal (around a fork, so the
    // child inherits no stdio lock held by another thread).
    template <class F> auto quiet(F f) -> decltype(f()) {
        // After a fork f() returns in both processes, and in each one this lock_guard releases
        // that process's copy of the mutex.
        std::lock_guard<std::mutex> lock(mu_);
        return f();
    }

    // Clears the line from a signal handler (only async-signal-safe calls).
    static void erase_now() {
        // Back to the first column, then the terminal sequence that erases to the end of the line.
        // The length passed on leaves out the closing '\0'.
        static const char clear[] = "\r\033[K";
        ssize_t ignored = write(g_term_fd, clear, sizeof clear - 1);
        (void)ignored;
    }

private:
    // Writes past stdio to the real terminal. write() may take only part of the text or be
    // interrupted, hence the loop; on any other error the rest is dropped.
    void put(const std::string &text) {
        const char *p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = write(term_fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            p += n;
            left -= (size_t)n;
        }
    }

    void tick() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stopping_) {
            // The wait releases mu_, so the other threads can print in between. stop() cuts it
            // short through cv_, and an early wakeup merely redraws the line sooner.
            cv_.wait_for(lock, std::chrono::seconds(1));
            if (!stopping_) draw_locked();
        }
    }

    void forward() {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = read(capture_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, (size_t)n);
            // Passes on everything up to the last newline and keeps the rest: of "abc\nde" the
            // "de" waits for more input. Text without a newline is let through once 4096 bytes
            // have gathered, so pending cannot grow without limit.
            size_t nl = pending.rfind('\n');
            if (nl == std::string::npos && pending.size() < 4096) continue;
            size_t take = nl == std::string::npos ? pending.size() : nl + 1;
            print(stderr, pending.substr(0, take));
            pending.erase(0, take);
        }
        // At the end of the pipe an unfinished line goes out with a newline added, so that the
        // next output starts on a line of its own.
        if (!pending.empty()) print(stderr, pending + "\n");
    }

    // The caller holds mu_, as for draw_locked(). It writes nothing when no line is showing, which
    // keeps escape sequences out of the output of a disabled Status.
    void erase_locked() {
        if (!drawn_) return;
        put("\r\033[K");
        drawn_ = false;
    }

    // Builds the whole line anew each time, for example "[1/3 done] a.mp3 (3:25 of audio) 0:12
    // elapsed", with " | " between files that run side by side. When none is running, the line is
    // erased instead.
    void draw_locked() {
        if (!enabled_ || stopping_) return;
        std::string line;
        int active = 0;
        for (const Running &r : running_) active += !r.name.empty();
        if (active == 0) {
            erase_locked();
            return;
        }
        if (total_ > 1) line += "[" + std::to_string(done_) + "/" + std::to_string(total_) + " done] ";
        Clock::time_point now = Clock::now();
        bool first = true;
        for (const Running &r : running_) {
            if (r.name.empty()) continue;
            double elapsed = std::chrono::duration<double>(now - r.start).count();
            if (!first) line += " | ";
            first = false;
            line += r.name;
            if (r.duration_s >= 0) line += " (" + clock_text(r.duration_s) + " of audio)";
            // Rounded down because clock_text() rounds to the nearest second: 12.7 seconds should
            // show as 0:12, not run ahead to 0:13.
            line += " " + clock_text(std::floor(elapsed)) + " elapsed";
        }
        struct winsize ws;
        // Asked for on each redraw, so a resized window is followed; 80 columns are assumed when
        // the terminal gives no width. The length is counted in bytes, so a line with accented
        // letters may be cut a little early. A line that wrapped could not be erased by going back
        // to the first column.
        size_t width = 80;
        if (ioctl(term_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
        if (line.size() >= width) {  // cut on a character boundary, leaving the last column free
            size_t cut = width > 1 ? width - 1 : 0;
            while (cut > 0 && (line[cut] & 0xC0) == 0x80) --cut;
            line.resize(cut);
        }
        put("\r\033[K" + line);
        drawn_ = true;
    }

    bool enabled_;
    // Guards running_, total_, done_, stopping_ and drawn_, and keeps the text of one print() from
    // mixing with a redraw. Functions that take it, such as print(), must not be called with it
    // held.
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread ticker_;
    std::thread reader_;
    int term_fd_ = STDERR_FILENO;
    int capture_fd_ = -1;
    bool started_ = false;
    bool stopping_ = false;
    bool drawn_ = false;
    int total_ = 0;
    // Counts each file that is over, whether it succeeded, failed or was refused.
    int done_ = 0;
    std::vector<Running> running_;
};

// After clearing the line it restores the default action and raises the signal again, so that the
// process really ends by that signal and whoever started it can see so.
void on_signal(int sig) {
    Status::erase_now();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Goes through print() so that the message does not land inside the status line. file is empty for
// messages that concern no single file.
void say_error(Status &status, const std::string &file, const std::string &message) {
    std::string text = "stemforge: ";
    if (!file.empty()) text += file + ": ";
    text += message + "\n";
    status.print(stderr, text);
}

// ---------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------

struct Options {
    std::string command;
    std::vector<std::string> files;
    std::string output;
    // A JSON array made by stems_to_json(). When it is empty, the library is given a null pointer
    // instead.
    std::string stems_json;  // "" selects all
    // For mute, only "vocal" or "instrumental" once parse_args() has returned: the aliases are
    // replaced there.
    std::string mode;
    std::string models;
    int jobs = 1;
    bool json = false;
    bool keep_stems = false;
};

// Leaves out each detail that the report lacks or gives as 0. A full line reads like "song.mp3:
// 3:25, 44100 Hz, stereo, mp3, 320 kb/s", the last figure being 320000 / 1000.
std::string probe_text(const std::string &file, const std::string &json) {
    std::vector<Member> ms = parse_flat(json);
    std::string text = file + ": " + clock_text(number_of(ms, "duration_s", -1));
    double rate = number_of(ms, "sample_rate", 0);
    if (rate > 0) text += ", " + std::to_string((long)rate) + " Hz";
    long channels = (long)number_of(ms, "channels", 0);
    if (channels == 1)
        text += ", mono";
    else if (channels == 2)
        text += ", stereo";
    else if (channels > 0)
        text += ", " + std::to_string(channels) + " channels";
    const Member *codec = find_member(ms, "codec");
    if (codec && !codec->value.empty()) text += ", " + codec->value;
    double bitrate = number_of(ms, "bitrate", 0);
    if (bitrate > 0) text += ", " + std::to_string(std::lround(bitrate / 1000)) + " kb/s";
    return text + "\n";
}

int cmd_probe(const Options &o) {
    // Disabled, so it draws nothing and leaves stderr alone; it is here because say_error() and
    // print() go through a Status.
    Status status(false);
    int failed = 0;
    for (const std::string &file : o.files) {
        const char *json = nullptr;
        if (stemforge_probe(file.c_str(), &json) != 0) {
            say_error(status, file, stemforge_last_error());
            ++failed;
            continue;
        }
        std::string copy(json);
        status.print(stdout, o.json ? copy + "\n" : probe_text(file, copy));
    }
    return failed ? EXIT_FAILED : EXIT_OK;
}

// How long a file plays, from the probe; negative when unknown. Copies out of the
// library's buffer at once.
double probe_duration(const std::string &file) {
    const char *json = nullptr;
    if (stemforge_probe(file.c_str(), &json) != 0) return -1;
    return number_of(parse_flat(json), "duration_s", -1);
}

// The lines that report one successful separation or mute.
std::string result_text(const std::string &file, const std::vector<Member> &ms) {
    // Takes each string member except "mode" and "path" for a written file, with the stem as key
    // and the path as value. A new string member in the library's report would be listed as a stem
    // here and, by the same test in cmd_mute(), deleted as a file.
    std::vector<const Member *> paths;
    for (const Member &m : ms)
        if (m.is_string && m.key != "mode" && m.key != "path") paths.push_back(&m);
    char head[128];
    snprintf(head, sizeof head, " in %.1f s (%s of audio)", number_of(ms, "elapsed_s", 0),
             clock_text(number_of(ms, "duration_s", -1)).c_str());
    std::string text;
    const Member *path = find_member(ms, "path");
    const Member *mode = find_member(ms, "mode");
    // Only a mute report is expected to have a "path". The mode names what was taken out, so
    // "instrumental" means that the accompaniment is gone.
    if (path) {
        const char *what = mode && mode->value == "instrumental" ? "accompaniment" : "vocals";
        text = file + ": wrote " + path->value + " without the " + what + head + "\n";
        if (!paths.empty()) text += "  stems kept beside it:\n";
    } else {
        text = file + ": " + std::to_string(paths.size()) + (paths.size() == 1 ? " stem" : " stems") +
               head + "\n";
    }
    for (const Member *m : paths) {
        char line[64];
        // Only the key goes through the fixed buffer, which cuts it if it is too long; the path is
        // appended as a string and stays complete.
        snprintf(line, sizeof line, "  %-13s ", m->key.c_str());
        text += line + m->value + "\n";
    }
    return text;
}

// Reports its own errors, so a caller only has to stop on false. After true, the caller owes a
// stemforge_cleanup().
bool init_models(Status &status, const Options &o) {
    std::vector<std::string> looked;
    std::string dir = find_models(o.models, &looked);
    if (dir.empty()) {
        std::string where;
        for (const std::string &l : looked) where += (where.empty() ? "" : ", ") + l;
        say_error(status, "", "no models found (looked in " + where +
                                  "); pass --models DIR or set STEMFORGE_MODELS");
        return false;
    }
    if (stemforge_init(dir.c_str()) != 0) {
        say_error(status, "", "cannot load the models from " + dir + ": " + stemforge_last_error());
        return false;
    }
    return true;
}

// Two inputs with the same name (a/song.mp3, b/song.flac) would write the same stem files;
// the later ones are refused instead of overwriting the first one's stems.
std::vector<std::string> clashes(const std::vector<std::string> &files) {
    // One entry per input, empty for a file that may run. Comparing only with accepted files makes
    // the message name the one whose stems are really written: of a/x.mp3, b/x.mp3 and c/x.mp3,
    // both later ones name a/x.mp3.
    std::vector<std::string> why(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (output_base(files[i]) == output_base(files[j]) && why[j].empty()) {
                why[i] = "its stems would overwrite those of " + files[j] + " (same name); separate it on its own";
                break;
            }
    return why;
}

// --- separate, in this process ---------------------------------------------------------

int separate_inline(const Options &o, Status &status) {
    status.start();
    std::vector<std::string> clash = clashes(o.files);
    // -1 tells cmd_separate() that the models did not load; otherwise the result is the number of
    // failed files, refused ones included.
    if (!init_models(status, o)) return -1;
    int failed = 0;
    for (size_t i = 0; i < o.files.size(); ++i) {
        const std::string &file = o.files[i];
        if (!clash[i].empty()) {
            say_error(status, file, clash[i]);
            ++failed;
            status.finished(-1);
            continue;
        }
        status.started(0, display_name(file), probe_duration(file));
        const char *json = nullptr;
        int rc = stemforge_separate(file.c_str(), o.output.c_str(),
                                    o.stems_json.empty() ? nullptr : o.stems_json.c_str(), &json);
        // Copied into a string at once, because both texts belong to the library, which may reuse
        // its buffers in a later call.
        std::string text = rc == 0 ? json : stemforge_last_error();
        status.finished(0);
        if (rc != 0) {
            say_error(status, file, text);
            ++failed;
        } else {
            status.print(stdout, o.json ? text + "\n" : result_text(file, parse_flat(text)));
        }
    }
    stemforge_cleanup();
    return failed;
}

// --- separate, in worker processes ------------------------------------------------------

// Messages from a worker to the parent: a header, then len bytes of text.
enum MessageType : int32_t { MSG_READY = 1, MSG_INIT_FAILED, MSG_STARTED, MSG_DONE, MSG_FAILED };
// Sent as raw bytes, which works because both ends are forks of one program and share its layout.
// index is -1 in messages about no file, and duration_s means something only with MSG_STARTED.
struct MessageHeader {
    int32_t type;
    int32_t index;
    double duration_s;
    uint32_t len;
};

// A pipe may take less than it is offered, so the rest is written in further rounds. The parent
// ignores SIGPIPE, so a worker that has gone shows up here as false.
bool write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// False also when the stream ends early, even in the middle of a message. Both sides use that as
// the sign that the other has closed its end.
bool read_all(int fd, void *data, size_t len) {
    char *p = static_cast<char *>(data);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

bool send_message(int fd, MessageType type, int index, double duration_s, const std::string &text) {
    MessageHeader h{type, index, duration_s, (uint32_t)text.size()};
    // Header and text are two writes, which cannot mix with another worker's message because each
    // worker has a pipe of its own.
    return write_all(fd, &h, sizeof h) && write_all(fd, text.data(), text.size());
}

// The worker: loads the models, then separates each file index the parent sends.
[[noreturn]] void worker_main(const Options &o, int cmd_fd, int msg_fd) {
    std::vector<std::string> looked;
    std::string dir = find_models(o.models, &looked);
    if (dir.empty()) {
        std::string where;
        for (const std::string &l : looked) where += (where.empty() ? "" : ", ") + l;
        send_message(msg_fd, MSG_INIT_FAILED, -1, 0,
                     "no models found (looked in " + where + "); pass --models DIR or set STEMFORGE_MODELS");
        // _exit() rather than exit(): the handlers and stdio buffers copied from the parent by the
        // fork must not run or be written a second time here.
        _exit(EXIT_FAILED);
    }
    if (stemforge_init(dir.c_str()) != 0) {
        send_message(msg_fd, MSG_INIT_FAILED, -1, 0,
                     "cannot load the models from " + dir + ": " + stemforge_last_error());
        _exit(EXIT_FAILED);
    }
    // Asks for the first file; the parent sends no index before it has this message.
    send_message(msg_fd, MSG_READY, -1, 0, "");
    int32_t index;
    // Ends when the parent closes the command pipe, which is how dispatch() dismisses a worker; a
    // negative index would end it as well.
    while (read_all(cmd_fd, &index, sizeof index) && index >= 0) {
        const std::string &file = o.files[(size_t)index];
        // The probe runs here too, so in this mode the parent makes no call into the library and
        // needs no models.
        send_message(msg_fd, MSG_STARTED, index, probe_duration(file), "");
        const char *json = nullptr;
        int rc = stemforge_separate(file.c_str(), o.output.c_str(),
                                    o.stems_json.empty() ? nullptr : o.stems_json.c_str(), &json);
        if (!send_message(msg_fd, rc == 0 ? MSG_DONE : MSG_FAILED, index, 0,
                          rc == 0 ? std::string(json) : std::string(stemforge_last_error())))
            break;
    }
    stemforge_cleanup();
    _exit(EXIT_OK);
}

struct Worker {
    // -1 before the start, and again once the parent's loop has collected the exit status, so that
    // it is not waited for twice.
    pid_t pid = -1;
    // Becomes -1 as soon as no file is left for the worker, while msg_fd stays open until the
    // worker has ended.
    int cmd_fd = -1;  // parent writes file indices
    int msg_fd = -1;  // parent reads messages
    // Set by dispatch(). A worker that ends with a file still entered here has failed on it; with
    // -1 its end is the normal one.
    int current = -1; // file index being separated
};

bool spawn_worker(const Options &o, Status &status, std::vector<Worker> &workers, size_t slot) {
    int cmd[2], msg[2];
    if (pipe(cmd) != 0) return false;
    if (pipe(msg) != 0) {
        close(cmd[0]);
        close(cmd[1]);
        return false;
    }
    // Text still waiting in the stdio buffers would otherwise be copied into the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = status.quiet([] { return fork(); });
    if (pid < 0) {
        close(cmd[0]);
        close(cmd[1]);
        close(msg[0]);
        close(msg[1]);
        return false;
    }
    if (pid == 0) {
        // The parent ignores SIGPIPE and may have set on_signal(). With the defaults back, a
        // worker does not touch the status line, and it ends when it writes to a parent that has
        // gone.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // A worker that kept a copy of another's command pipe would hold it open, and the other
        // would not see the end of its input when the parent closes it.
        for (const Worker &w : workers) {  // the other workers' pipes are not this one's
            if (w.cmd_fd >= 0) close(w.cmd_fd);
            if (w.msg_fd >= 0) close(w.msg_fd);
        }
        // The same holds for its own pipe: with the write end still open here, the worker would
        // wait for itself.
        close(cmd[1]);
        close(msg[0]);
        // Keeps the workers from reading the terminal's input, which they share with the parent.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            close(devnull);
        }
        worker_main(o, cmd[0], msg[1]);
    }
    // The parent gives up the worker's ends. If msg[1] stayed open here, the death of the worker
    // would never show as the end of its messages.
    close(cmd[0]);
    close(msg[1]);
    fcntl(cmd[1], F_SETFD, FD_CLOEXEC);
    fcntl(msg[0], F_SETFD, FD_CLOEXEC);
    workers[slot] = Worker{pid, cmd[1], msg[0], -1};
    return true;
}

// Closes the parent's ends but leaves the pid, which the caller still has to wait for. A second
// call does nothing, since the descriptors are -1 by then.
void retire(Worker &w) {
    if (w.cmd_fd >= 0) close(w.cmd_fd);
    if (w.msg_fd >= 0) close(w.msg_fd);
    w.cmd_fd = w.msg_fd = -1;
}

// Waits for the process and collects its status, so it may be called once per worker, and only
// when the worker is ending; the caller knows that from the closed message pipe.
std::string exit_text(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) < 0) return "worker lost";
    if (WIFSIGNALED(st)) return std::string("worker died: ") + strsignal(WTERMSIG(st));
    return "worker exited with status " + std::to_string(WEXITSTATUS(st));
}

int separate_parallel(const Options &o, Status &status) {
    std::vector<std::string> clash = clashes(o.files);
    // Holds indices into o.files, without the refused ones. next points at the first that has not
    // been handed out.
    std::vector<int> queue;
    int failed = 0;
    for (size_t i = 0; i < o.files.size(); ++i) {
        if (clash[i].empty()) {
            queue.push_back((int)i);
        } else {
            say_error(status, o.files[i], clash[i]);
            status.finished(-1);
            ++failed;
        }
    }
    size_t next = 0;
    // More workers than files would load the models for nothing.
    size_t nworkers = std::min<size_t>((size_t)o.jobs, queue.size());
    std::vector<Worker> workers(nworkers);
    for (size_t s = 0; s < nworkers; ++s)
        if (!spawn_worker(o, status, workers, s)) {
            say_error(status, "", std::string("cannot start a worker: ") + strerror(errno));
            for (Worker &w : workers) {  // the ones started end at the closed pipe
                // Closed before waiting: the worker ends at the closed pipe, and waiting first
                // would block forever.
                retire(w);
                if (w.pid > 0) waitpid(w.pid, nullptr, 0);
            }
            return -1;
        }
    status.start();  // only now, so that the workers were forked from a single thread
    // Hands out one file at a time, so a worker with short files simply comes back sooner. next
    // moves on only after the index was written, so a file that could not be delivered stays in
    // the queue for another worker.
    auto dispatch = [&](Worker &w) {
        if (w.cmd_fd < 0) return;
        int32_t index = next < queue.size() ? queue[next] : -1;
        if (index >= 0 && write_all(w.cmd_fd, &index, sizeof index)) {
            ++next;
            w.current = index;
        } else {  // nothing left: closing the command pipe ends the worker
            close(w.cmd_fd);
            w.cmd_fd = -1;
            w.current = -1;
        }
    };
    bool aborted = false;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<size_t> slots;
        // Built anew in each round, because workers leave and are replaced. slots leads from a
        // position in fds back to the worker.
        for (size_t s = 0; s < workers.size(); ++s)
            if (workers[s].msg_fd >= 0) {
                fds.push_back({workers[s].msg_fd, POLLIN, 0});
                slots.push_back(s);
            }
        // The normal way out: the last message pipe has been closed.
        if (fds.empty()) break;
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t k = 0; k < fds.size(); ++k) {
            // A hang-up can be reported while messages are still waiting, so the read below, not
            // the flag, decides whether the worker has gone.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Worker &w = workers[slots[k]];
            MessageHeader h;
            std::string text;
            bool ok = read_all(w.msg_fd, &h, sizeof h);
            if (ok && h.len > 0) {
                text.resize(h.len);
                ok = read_all(w.msg_fd, &text[0], h.len);
            }
            // Reached both by workers that were dismissed and by those that died. Only when a file
            // was under way is there something to report and count as failed.
            if (!ok) {  // the worker is gone
                retire(w);
                std::string why = exit_text(w.pid);
                w.pid = -1;
                if (w.current >= 0) {
                    say_error(status, o.files[(size_t)w.current], why);
                    status.finished((int)slots[k]);
                    ++failed;
                    w.current = -1;
                    // The replacement takes the same slot and gets its first file when its
                    // MSG_READY arrives. If it cannot be started, the other workers carry on, and
                    // what remains in the queue is counted as failed after the loop.
                    if (!aborted && next < queue.size() && spawn_worker(o, status, workers, slots[k])) continue;
                }
                continue;
            }
            switch (h.type) {
            case MSG_READY:
                dispatch(w);
                break;
            case MSG_INIT_FAILED:
                // Several workers may send this; only the first one's message is shown.
                if (!aborted) say_error(status, "", text);
                // Every worker would fail alike: hand out nothing more, and let the idle
                // workers go (the busy ones end after their current file).
                aborted = true;
                // With the queue used up, dispatch() takes its closing branch. A worker still
                // loading is dismissed here as well; should it report ready later, dispatch()
                // returns at once because cmd_fd is already -1.
                next = queue.size();
                for (Worker &other : workers)
                    if (other.current < 0) dispatch(other);
                break;
            case MSG_STARTED:
                status.started((int)slots[k], display_name(o.files[(size_t)h.index]), h.duration_s);
                break;
            case MSG_DONE:
            case MSG_FAILED: {
                const std::string &file = o.files[(size_t)h.index];
                status.finished((int)slots[k]);
                if (h.type == MSG_FAILED) {
                    say_error(status, file, text);
                    ++failed;
                } else {
                    status.print(stdout, o.json ? text + "\n" : result_text(file, parse_flat(text)));
                }
                // Also replaces or clears current, so that the worker's end after its last file is
                // not taken for a failure.
                dispatch(w);
                break;
            }
            }
        }
    }
    for (Worker &w : workers)
        if (w.pid > 0) waitpid(w.pid, nullptr, 0);
    if (aborted) return -1;
    // Files never handed out (all workers died) count as failed.
    for (size_t i = next; i < queue.size(); ++i) {
        say_error(status, o.files[(size_t)queue[i]], "not separated: no worker left");
        ++failed;
    }
    return failed;
}

int cmd_separate(const Options &o, bool on_terminal) {
    Status status(on_terminal);
    status.set_total((int)o.files.size());
    // A single file runs in this process whatever --jobs says, as there is nothing to share out.
    int failed = o.jobs > 1 && o.files.size() > 1 ? separate_parallel(o, status) : separate_inline(o, status);
    // Comes before the fprintf() below, which can then write to stderr directly: the status line
    // is gone and the capture undone.
    status.stop();
    if (failed < 0) return EXIT_FAILED;  // the models did not load: nothing was attempted
    if (failed > 0 && o.files.size() > 1)
        fprintf(stderr, "stemforge: %d of %zu files failed\n", failed, o.files.size());
    return failed ? EXIT_FAILED : EXIT_OK;
}

int cmd_mute(const Options &o, bool on_terminal) {
    Status status(on_terminal);
    status.start();
    const std::string &file = o.files[0];
    // Stays a failure unless the mute itself succeeds. Trouble with removing a stem afterwards is
    // reported but does not change it.
    int rc = EXIT_FAILED;
    if (init_models(status, o)) {
        status.started(0, display_name(file), probe_duration(file));
        const char *json = nullptr;
        int r = stemforge_mute(file.c_str(), o.output.c_str(), o.mode.c_str(), &json);
        std::string text = r == 0 ? json : stemforge_last_error();
        status.finished(0);
        if (r != 0) {
            say_error(status, file, text);
        } else {
            std::vector<Member> ms = parse_flat(text);
            // A karaoke mute leaves the other, bass and drums stems beside the output;
            // unless asked to keep them, they go, and so do their entries in the report.
            std::vector<Member> kept;
            for (const Member &m : ms) {
                // The same test as in result_text(): string members other than these two are files
                // that the mute wrote.
                bool stem = m.is_string && m.key != "path" && m.key != "mode";
                if (stem && !o.keep_stems) {
                    // A file that is already gone is what was wanted, so ENOENT is not reported.
                    if (unlink(m.value.c_str()) != 0 && errno != ENOENT)
                        say_error(status, m.value, std::string("cannot remove: ") + strerror(errno));
                    continue;
                }
                kept.push_back(m);
            }
            std::string out;
            if (o.json) {
                out = "{";
                // Joins the members as the library wrote them, leaving out the removed stems; no
                // escaping is needed.
                for (size_t i = 0; i < kept.size(); ++i) out += (i ? "," : "") + kept[i].raw;
                out += "}\n";
            } else {
                out = result_text(file, kept);
            }
            status.print(stdout, out);
            rc = EXIT_OK;
        }
        // Reached only when the models were loaded, whether or not the mute succeeded.
        stemforge_cleanup();
    }
    status.stop();
    return rc;
}

// ---------------------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------------------

std::string stems_to_json(const std::string &list) {
    // Names can be quoted as they are, because only those in STEMS get through. Empty pieces are
    // skipped, so "vocals,,drums," becomes ["vocals","drums"]; after the last piece, start is set
    // past the end to stop the loop.
    std::string json = "[";
    size_t start = 0;
    int count = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (name.empty()) continue;
        bool known = false;
        for (const char *s : STEMS) known |= name == s;
        if (!known)
            usage_error("unknown stem '%s' in --stems (choose from vocals, drums, bass, other, instrumental)",
                        name.c_str());
        json += (count++ ? ",\"" : "\"") + name + "\"";
    }
    // Refused rather than passed on, since leaving stems_json empty would select all stems.
    if (count == 0) usage_error("--stems names no stem");
    return json + "]";
}

// Options may stand before, between or after the other words: the first plain word is the command
// and the rest are files. Whether an option suits the command is therefore checked only after the
// loop, when the command is known.
Options parse_args(int argc, char **argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    bool only_files = false;
    bool have_mode = false;
    std::string stems_list;
    bool have_stems = false;
    bool jobs_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        // An empty argument and a lone "-" count as plain words, as does everything after "--",
        // which is how a file whose name begins with a dash can be given.
        if (only_files || a.empty() || a[0] != '-' || a == "-") {
            if (o.command.empty())
                o.command = a;
            else
                o.files.push_back(a);
            continue;
        }
        if (a == "--") {
            only_files = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        size_t eq = a.find('=');
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        } else if (a.size() > 2 && a[1] != '-' && (a[1] == 'o' || a[1] == 'j')) {
            name = a.substr(0, 2);  // -oDIR, -j4
            value = a.substr(2);
            inline_value = true;
        }
        // Steps i over a value taken from the next argument, so each option may call it only once.
        auto take_value = [&]() -> std::string {
            if (inline_value) return value;
            if (i + 1 >= args.size()) usage_error("%s needs a value", name.c_str());
            return args[++i];
        };
        if (name == "-h" || name == "--help") {
            fputs(USAGE, stdout);
            fputs("\n", stdout);
            fputs(HELP, stdout);
            exit(EXIT_OK);
        } else if (name == "--version") {
            printf("stemforge %s\n", stemforge_version());
            exit(EXIT_OK);
        } else if (name == "-o" || name == "--output") {
            o.output = take_value();
        } else if (name == "--stems") {
            stems_list = take_value();
            have_stems = true;
        } else if (name == "--mode") {
            o.mode = take_value();
            have_mode = true;
        } else if (name == "--models") {
            o.models = take_value();
        } else if (name == "-j" || name == "--jobs") {
            std::string v = take_value();
            char *end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            // A number too large for long comes back from strtol as LONG_MAX and is refused by the
            // upper bound.
            if (v.empty() || *end != '\0' || n < 1 || n > 64) usage_error("--jobs wants a number from 1 to 64, not '%s'", v.c_str());
            o.jobs = (int)n;
            jobs_given = true;
        } else if (name == "--json") {
            o.json = true;
        } else if (name == "--keep-stems") {
            o.keep_stems = true;
        } else {
            usage_error("unknown option %s", a.c_str());
        }
    }
    if (o.command.empty()) usage_error("no command given");
    if (o.command == "help") {
        fputs(USAGE, stdout);
        fputs("\n", stdout);
        fputs(HELP, stdout);
        exit(EXIT_OK);
    }
    const std::string &c = o.command;
    if (c != "probe" && c != "separate" && c != "mute") usage_error("unknown command '%s'", c.c_str());
    if (o.files.empty()) usage_error("%s needs at least one input file", c.c_str());
    // The flags passed in here tell an option that was given from its default: --jobs 1 looks like
    // no --jobs in o.jobs, and an empty --stems= still has to reach stems_to_json() to be refused.
    auto refuse = [&](bool given, const char *opt) {
        if (given) usage_error("%s does not apply to %s", opt, c.c_str());
    };
    refuse(have_stems && c != "separate", "--stems");
    refuse(jobs_given && c != "separate", "--jobs");
    refuse(have_mode && c != "mute", "--mode");
    refuse(o.keep_stems && c != "mute", "--keep-stems");
    refuse(!o.output.empty() && c == "probe", "--output");
    refuse(!o.models.empty() && c == "probe", "--models");
    if (c == "separate" || c == "mute") {
        if (o.output.empty())
            usage_error("%s needs -o %s", c.c_str(), c == "separate" ? "DIR" : "OUT");
    }
    if (c == "separate" && have_stems) o.stems_json = stems_to_json(stems_list);
    if (c == "mute") {
        if (o.files.size() != 1) usage_error("mute takes one input file");
        if (!have_mode) usage_error("mute needs --mode vocal|instrumental (or karaoke|acapella)");
        // From here on only two names exist, so the library never sees the aliases.
        if (o.mode == "karaoke") o.mode = "vocal";
        else if (o.mode == "acapella") o.mode = "instrumental";
        else if (o.mode != "vocal" && o.mode != "instrumental")
            usage_error("unknown mode '%s' (choose vocal, instrumental, karaoke or acapella)", o.mode.c_str());
        // Found out here, before the models are loaded and the song is worked through for nothing.
        if (is_dir(o.output)) usage_error("mute -o names the output file, and %s is a directory", o.output.c_str());
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse_args(argc, argv);
    signal(SIGPIPE, SIG_IGN);  // a dead worker's pipe reports EPIPE instead
    if (o.command == "probe") return cmd_probe(o);
    bool on_terminal = isatty(STDERR_FILENO);
    // Without a terminal there is no status line to clear, so the signals keep their default
    // action. Until a Status takes over stderr, the handler writes to stderr itself.
    if (on_terminal) {
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
    }
    return o.command == "separate" ? cmd_separate(o, on_terminal) : cmd_mute(o, on_terminal);
}
