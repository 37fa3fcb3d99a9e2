// The terminal: results on stdout; errors, progress and the status lines on stderr.
//
// On a terminal, one status line per running file with its share done and the time left,
// estimated from the file's duration and the speed measured on this machine: in this run,
// else in earlier runs of the same set-up (kept in $XDG_CACHE_HOME/stemforge/speed); until
// there is a figure the line says "estimating". Every other write to the terminal goes
// through this file, so the lines are erased first and drawn again afterwards; whatever else
// reaches stderr (the model runtime's messages, in this process and in the workers, which
// share the pipe) is captured and passed on line by line. Off a terminal: one plain line per
// finished file.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where the status lines are, and how many are drawn: read by the signal handler.
volatile sig_atomic_t g_term_fd = STDERR_FILENO;
volatile sig_atomic_t g_drawn_lines = 0;

struct Running {
    bool active = false;
    int index = 0;
    std::string name;
    double duration_s = -1;
    double models = 1;
    Clock::time_point start;
    std::string watch_dir;      // where its outputs grow
    double expected_bytes = 0;  // what they hold when complete
};

// The bytes of the files in dir and in its folders, one level down (a mute's own).
double bytes_in(const std::string &dir, int depth = 0) {
    double total = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) total += (double)st.st_size;
        if (S_ISDIR(st.st_mode) && depth < 1) total += bytes_in(path, depth + 1);
    }
    closedir(d);
    return total;
}

// The columns a UTF-8 text takes on a terminal: wide East Asian characters and emoji two,
// combining marks none, every other character one.
int char_width(uint32_t c) {
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD))
        return 2;
    return 1;
}

// Splits text into characters: (byte offset, columns) of each.
std::vector<std::pair<size_t, int>> characters(const std::string &text) {
    std::vector<std::pair<size_t, int>> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = (unsigned char)text[i];
        const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        uint32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
        for (int k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | ((unsigned char)text[i + k] & 0x3F);
        out.emplace_back(i, char_width(c));
        i += (size_t)len;
    }
    return out;
}

int display_width(const std::string &text) {
    int w = 0;
    for (const auto &ch : characters(text)) w += ch.second;
    return w;
}

// text cut to at most `columns` columns, on a character boundary.
std::string cut_to(const std::string &text, int columns) {
    int w = 0;
    for (const auto &ch : characters(text)) {
        if (w + ch.second > columns) return text.substr(0, ch.first);
        w += ch.second;
    }
    return text;
}

}  // namespace

class Progress {
  public:
    Progress(bool terminal, bool quiet, int total, const std::string &key)
        : terminal_(terminal), quiet_(quiet), total_(total), key_(key), cached_rate_(cached_speed(key)) {
        if (!terminal_) return;
        int fds[2];
        int term = dup(STDERR_FILENO);
        if (term >= 0 && pipe(fds) == 0) {
            fcntl(term, F_SETFD, FD_CLOEXEC);
            fcntl(fds[0], F_SETFD, FD_CLOEXEC);
            fflush(stderr);
            dup2(fds[1], STDERR_FILENO);
            close(fds[1]);
            term_fd_ = g_term_fd = term;
            capture_fd_ = fds[0];
        } else if (term >= 0) {
            close(term);
        }
    }
    ~Progress() { stop(); }

    // Starts redrawing and passing on the captured output. Worker processes are best forked
    // before this, while the program has no other thread.
    void start() {
        if (!terminal_ || started_) return;
        started_ = true;
        sigset_t block, old;  // the threads leave SIGINT and SIGTERM to the main thread
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        if (capture_fd_ >= 0) reader_ = std::thread([this] { forward(); });
        ticker_ = std::thread([this] { tick(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    // Erases the lines and gives stderr back. Call after every worker has ended: the captured
    // output ends only when no process holds the pipe any more.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            stopping_ = true;
            if (terminal_) put(erase_text());
        }
        cv_.notify_all();
        if (ticker_.joinable()) ticker_.join();
        if (capture_fd_ >= 0) {
            fflush(stderr);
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

    void started(int slot, int index, const std::string &name, double duration_s, double models) {
        std::lock_guard<std::mutex> lock(mu_);
        if ((int)running_.size() <= slot) running_.resize((size_t)slot + 1);
        Running &r = running_[(size_t)slot];
        r.active = true;
        r.index = index;
        r.name = name;
        r.duration_s = duration_s;
        r.models = models;
        r.start = Clock::now();
        redraw_locked();
    }

    void finished(int slot, bool ok, double duration_s, double models, double wall_s) {
        std::lock_guard<std::mutex> lock(mu_);
        std::string name;
        if (slot >= 0 && slot < (int)running_.size()) {
            name = running_[(size_t)slot].name;
            running_[(size_t)slot].active = false;
        }
        ++done_;
        if (ok && duration_s > 0 && wall_s > 0) {
            work_s_ += duration_s * models;
            wall_s_ += wall_s;
            store_speed(key_, work_s_ / wall_s_);
        }
        if (ok && !terminal_ && !quiet_ && !name.empty()) {
            char line[512];
            snprintf(line, sizeof line, "stemforge: done %d of %d: %s (%s of audio in %.1f s)\n", done_, total_,
                     name.c_str(), clock_text(duration_s).c_str(), wall_s);
            put(line);
        }
        redraw_locked();
    }

    void watch(int slot, const std::string &dir, double expected_bytes) {
        std::lock_guard<std::mutex> lock(mu_);
        if (slot < 0 || slot >= (int)running_.size()) return;
        running_[(size_t)slot].watch_dir = dir;
        running_[(size_t)slot].expected_bytes = expected_bytes;
    }

    void skipped(const std::string &name) {
        std::lock_guard<std::mutex> lock(mu_);
        ++done_;
        if (terminal_ || quiet_) return;
        char line[512];
        snprintf(line, sizeof line, "stemforge: skipped %d of %d: %s (its outputs are there)\n", done_, total_,
                 name.c_str());
        put(line);
    }

    void print(bool to_stdout, const std::string &text) {
        std::lock_guard<std::mutex> lock(mu_);
        std::string erase = erase_text();
        if (to_stdout) {
            put(erase);
            fputs(text.c_str(), stdout);
            fflush(stdout);
            put(draw_text());
        } else {
            std::string draw = draw_text();
            put(erase + text + draw);
        }
    }

    std::mutex mu_;

  private:
    void put(const std::string &text) {
        int fd = terminal_ ? term_fd_ : STDERR_FILENO;
        const char *p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            p += n;
            left -= (size_t)n;
        }
    }

    void tick() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stopping_) {
            cv_.wait_for(lock, std::chrono::seconds(1));
            if (!stopping_) redraw_locked();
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
            size_t nl = pending.rfind('\n');
            if (nl == std::string::npos && pending.size() < 4096) continue;
            size_t take = nl == std::string::npos ? pending.size() : nl + 1;
            print(false, pending.substr(0, take));
            pending.erase(0, take);
        }
        if (!pending.empty()) print(false, pending + "\n");
    }

    // The text that takes the drawn lines off the screen, leaving the cursor where the first was.
    std::string erase_text() {
        std::string text;
        for (int i = 0; i < drawn_; ++i) text += i ? "\033[A\r\033[K" : "\r\033[K";
        drawn_ = g_drawn_lines = 0;
        return text;
    }

    void redraw_locked() {
        if (!terminal_ || stopping_) return;
        std::string erase = erase_text();  // before the drawing, which counts the new lines
        put(erase + draw_text());
    }

    // The share of a file's work done, from its outputs' growth: 0 before the first bytes,
    // below 1 until it has finished.
    double share_done(const Running &r) {
        if (r.watch_dir.empty() || !(r.expected_bytes > 0)) return 0;
        return std::min(0.99, bytes_in(r.watch_dir) / r.expected_bytes);
    }

    // The line of a running file: "[i/N] name  m:ss of audio  p%, m:ss left". The share done
    // comes from the work done, the time left from the time that share took (before the
    // first bytes, from the speed measured before, if any). On a narrow terminal the name
    // gives way first, then the duration; the share and the time left stay.
    std::string line_for(const Running &r, Clock::time_point now, int width) {
        const std::string head =
            total_ > 1 ? "[" + std::to_string(r.index + 1) + "/" + std::to_string(total_) + "] " : "";
        const std::string audio = r.duration_s >= 0 ? "  " + clock_text(r.duration_s) + " of audio" : "";
        const double rate = wall_s_ > 0 ? work_s_ / wall_s_ : cached_rate_;
        const double elapsed = std::chrono::duration<double>(now - r.start).count();
        const double share = share_done(r);
        std::string status;
        if (share > 0.005) {
            const double left = elapsed * (1 - share) / share;
            status = "  " + std::to_string((int)std::floor(100 * share)) + "%, " + clock_text(std::ceil(left)) + " left";
        } else if (rate > 0 && r.duration_s > 0) {
            const double need = r.duration_s * r.models / rate;
            status = "  0%, " + clock_text(std::max(0.0, std::ceil(need - elapsed))) + " left";
        } else {
            status = "  estimating";
        }
        const int room = width - 1;  // the last column stays free
        std::string tail = audio + status;
        if (display_width(head) + display_width(tail) + 1 > room) tail = status;
        const int name_room = room - display_width(head) - display_width(tail);
        return cut_to(head + cut_to(r.name, std::max(0, name_room)) + tail, room);
    }

    // One line per running file, in input order, none wider than the terminal.
    std::string draw_text() {
        if (!terminal_ || stopping_ || quiet_) return "";
        std::vector<const Running *> active;
        for (const Running &r : running_)
            if (r.active) active.push_back(&r);
        std::sort(active.begin(), active.end(), [](const Running *a, const Running *b) { return a->index < b->index; });
        struct winsize ws;
        size_t width = 80;
        if (ioctl(term_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
        Clock::time_point now = Clock::now();
        std::string text;
        for (size_t i = 0; i < active.size(); ++i)
            text += (i ? "\n\r\033[K" : "\r\033[K") + line_for(*active[i], now, (int)width);
        drawn_ = g_drawn_lines = (int)active.size();
        return text;
    }

    bool terminal_;
    bool quiet_;
    int total_;
    std::string key_;
    double cached_rate_;
    double work_s_ = 0, wall_s_ = 0;  // model-seconds of audio and wall seconds of this run
    std::condition_variable cv_;
    std::thread ticker_, reader_;
    int term_fd_ = STDERR_FILENO;
    int capture_fd_ = -1;
    bool started_ = false;
    bool stopping_ = false;
    int drawn_ = 0;
    int done_ = 0;
    std::vector<Running> running_;
};

Progress *progress_new(bool terminal, bool quiet, int total, const std::string &speed_key) {
    return new Progress(terminal, quiet, total, speed_key);
}
void progress_start(Progress *p) { p->start(); }
void progress_started(Progress *p, int slot, int index, const std::string &name, double duration_s, double models) {
    p->started(slot, index, name, duration_s, models);
}
void progress_finished(Progress *p, int slot, bool ok, double duration_s, double models, double wall_s) {
    p->finished(slot, ok, duration_s, models, wall_s);
}
void progress_watch(Progress *p, int slot, const std::string &dir, double expected_bytes) {
    p->watch(slot, dir, expected_bytes);
}
void progress_skipped(Progress *p, const std::string &name) { p->skipped(name); }
void progress_print(Progress *p, bool to_stdout, const std::string &text) { p->print(to_stdout, text); }
void progress_error(Progress *p, const std::string &file, const std::string &message) {
    p->print(false, "stemforge: " + (file.empty() ? "" : file + ": ") + message + "\n");
}
void progress_lock(Progress *p) { p->mu_.lock(); }
void progress_unlock(Progress *p) { p->mu_.unlock(); }
void progress_stop(Progress *p) { p->stop(); }
void progress_free(Progress *p) { delete p; }

// Takes the status lines off the screen from a signal handler (write() only).
void progress_erase_now() {
    static const char first[] = "\r\033[K";
    static const char up[] = "\033[A\r\033[K";
    int lines = g_drawn_lines;
    for (int i = 0; i < lines; ++i) {
        ssize_t ignored = i ? write(g_term_fd, up, sizeof up - 1) : write(g_term_fd, first, sizeof first - 1);
        (void)ignored;
    }
    g_drawn_lines = 0;
}

int progress_terminal_fd() { return g_term_fd; }
