// The runs: every input separated in this process, one after another (the models load once),
// or by --jobs N worker processes that each load the models and take the next input from
// the parent as soon as they are free. The parent alone writes to the terminal, and alone
// ends the run on SIGINT or SIGTERM: it stops the workers, removes their private folders,
// says how many files were done and exits with 130.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "host.h"
#include "stemforge.h"

namespace {

// ---- interrupts ------------------------------------------------------------------------------

volatile sig_atomic_t g_worker_pid[MAX_SLOTS];
// Counts the inputs that are settled, whether separated, failed or skipped. The type lets the
// handler read it whole even if it interrupts the update.
volatile sig_atomic_t g_files_done = 0;
// A plain int will do, as it is set before the handler that reads it is installed.
int g_files_total = 0;

// "N" in decimal into buf, for the signal handler.
char *put_number(char *p, long n) {
    // The digits come out lowest first and are then copied backwards: 205 gives '5', '0', '2' and
    // is written as "205". The do loop makes 0 print as "0". n must not be negative. No terminator
    // is written; the returned pointer is where the next piece goes.
    char digits[24];
    int k = 0;
    do digits[k++] = (char)('0' + n % 10);
    while ((n /= 10) > 0);
    while (k > 0) *p++ = digits[--k];
    return p;
}

// Copies without the terminating zero and returns the new end, so calls can be chained. The caller
// provides the room.
char *put_text(char *p, const char *s) {
    while (*s) *p++ = *s++;
    return p;
}

// Runs in the parent, at any point of its work, so it keeps to plain system calls and its own
// number formatting: stdio or malloc could be in the middle of a call in the interrupted code. All
// workers are killed first and then waited for, so that they end side by side.
void on_interrupt(int) {
    for (int s = 0; s < MAX_SLOTS; ++s)
        if (g_worker_pid[s] > 0) kill((pid_t)g_worker_pid[s], SIGKILL);
    // SIGKILL takes effect on its own time. Without this wait a worker could still be writing into
    // a folder while it is being removed.
    for (int s = 0; s < MAX_SLOTS; ++s)
        if (g_worker_pid[s] > 0) waitpid((pid_t)g_worker_pid[s], nullptr, 0);
    cleanup_all_now();
    progress_erase_now();
    // The fixed text takes 40 bytes and two numbers of up to ten digits 20 more, so 96 is enough.
    char line[96];
    char *p = put_text(line, "stemforge: interrupted: ");
    p = put_number(p, g_files_done);
    p = put_text(p, " of ");
    p = put_number(p, g_files_total);
    p = put_text(p, " files done\n");
    // Goes straight to the terminal: stderr may be the capture pipe by now, and its reader thread
    // would end with the process before passing the line on.
    ssize_t ignored = write(progress_terminal_fd(), line, (size_t)(p - line));
    (void)ignored;
    // Unlike exit(), this runs no destructors or exit handlers, which could wait for a lock the
    // interrupted code holds.
    _exit(EXIT_INTERRUPTED);
}

// ---- the worker protocol ---------------------------------------------------------------------

enum MessageType : int32_t { MSG_READY = 1, MSG_INIT_FAILED, MSG_STARTED, MSG_DONE, MSG_FAILED };
// Sent as raw bytes, which works because both ends are forks of one process and share the layout.
// len bytes of text follow: the report, or the error. index is -1 in messages that concern no
// input.
struct MessageHeader {
    int32_t type;
    int32_t index;
    double duration_s;
    double wall_s;
    uint32_t len;
};

// A pipe may take less than was offered, so this goes on until everything is written or an error
// comes up.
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

// End of file gives false as well, even in the middle of the data. Both sides rely on this: the
// worker sees that its command pipe was closed, the parent that a worker has gone.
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

// The header and the text are two writes. They cannot mix with another worker's, since each worker
// has a message pipe of its own.
bool send_message(int fd, MessageType type, int index, double duration_s, double wall_s, const std::string &text) {
    MessageHeader h{type, index, duration_s, wall_s, (uint32_t)text.size()};
    return write_all(fd, &h, sizeof h) && write_all(fd, text.data(), text.size());
}

// Models run per file, for the estimate of the time left.
double models_per_file(const Options &o) {
    const std::vector<std::string> stems = planned_stems(o);
    int n = 0;
    for (int s = 0; s < 4; ++s)
        n += std::find(stems.begin(), stems.end(), STEM_NAMES[s]) != stems.end() ||
             (s > 0 && std::find(stems.begin(), stems.end(), STEM_NAMES[4]) != stems.end());
    return n > 0 ? n : 1;
}

// The WAV files the library writes for each input: a stem per model, and the mix.
int library_outputs(const Options &o) {
    const std::vector<std::string> stems = planned_stems(o);
    auto has = [&](const char *s) { return std::find(stems.begin(), stems.end(), s) != stems.end(); };
    const bool mix = has(STEM_NAMES[4]) || (has(STEM_NAMES[1]) && has(STEM_NAMES[2]) && has(STEM_NAMES[3]));
    return (int)models_per_file(o) + (mix ? 1 : 0);
}

// The results of a run: text as each file finishes, --json lines in input order, a manifest
// line per input.
struct Results {
    using Clock = std::chrono::steady_clock;
    // Options and inputs are held by reference and must outlive this object.
    const Options &o;
    const std::vector<Input> &inputs;
    Progress *p;
    std::vector<std::string> lines;
    std::vector<bool> ready;
    std::vector<Clock::time_point> began;
    // Index of the first line not yet printed; the ones before it are out.
    size_t printed = 0;
    int failed = 0;

    Results(const Options &opt, const std::vector<Input> &in, Progress *pr)
        : o(opt), inputs(in), p(pr), lines(in.size()), ready(in.size(), false), began(in.size()) {}

    // The inputs settled before any work: outputs all there, or failed already.
    void settle_before_work() {
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (inputs[i].present) {
                skipped(i);
            } else if (!inputs[i].error.empty()) {
                Result r;
                r.error = inputs[i].error;
                finished(-1, i, r, -1);
            }
        }
    }
    void started(int slot, size_t index, double duration_s) {
        began[index] = Clock::now();
        progress_started(p, slot, (int)index, display_name(inputs[index].path), duration_s, models_per_file(o));
        progress_watch(p, slot, temp_dir_path(staging_dir(o, o.output), slot),
                       library_bytes(duration_s, library_outputs(o)));
    }
    void finished(int slot, size_t index, const Result &r, double duration_s) {
        const std::string &file = inputs[index].path;
        // The duration the library decoded, not the container's claim (a cut-off file
        // claims its whole length): the summary, the speed figure and the report agree.
        if (r.ok) duration_s = report_number(r.report, "duration_s", duration_s);
        progress_finished(p, slot, r.ok, duration_s, models_per_file(o), r.wall_s);
        g_files_done = g_files_done + 1;
        if (!r.ok) {
            progress_error(p, file, r.error);
            ++failed;
        } else if (!o.json && !o.quiet) {
            progress_print(p, true, result_text(file, r.report));
        }
        double elapsed = began[index] == Clock::time_point()
                             ? 0
                             : std::chrono::duration<double>(Clock::now() - began[index]).count();
        record(index, manifest_line(inputs[index], r.ok ? "done" : "failed", r, duration_s, elapsed),
               json_line(file, r));
    }
    void skipped(size_t index) {
        const Input &in = inputs[index];
        g_files_done = g_files_done + 1;
        progress_skipped(p, display_name(in.path));
        if (!o.json && !o.quiet) {
            size_t n = in.outputs.size();
            progress_print(p, true,
                           in.path + ": skipped: its " + std::to_string(n) + (n == 1 ? " output is" : " outputs are") +
                               " there\n");
        }
        record(index, manifest_line(in, "skipped", Result(), -1, 0), skipped_json_line(in));
    }
    void record(size_t index, const std::string &manifest, const std::string &json) {
        if (!o.manifest.empty()) {
            std::string err = manifest_append(manifest);
            if (!err.empty()) progress_error(p, "", err);
        }
        if (!o.json) return;
        lines[index] = json;
        ready[index] = true;
        std::string out;
        while (printed < ready.size() && ready[printed]) out += lines[printed++];
        if (!out.empty()) progress_print(p, true, out);
    }
};

// pid above 0 means not yet reaped, an open msg_fd that the worker is still polled, and an open
// cmd_fd that it may get more work. current is -1 while it has no input.
struct Worker {
    pid_t pid = -1;
    int cmd_fd = -1;   // the parent writes input indices
    int msg_fd = -1;   // the parent reads messages
    int current = -1;  // the input being separated
    double duration_s = -1;
};

// The worker: loads the models, then separates each input whose index the parent sends.
[[noreturn]] void worker_main(const Options &o, const std::vector<Input> &inputs, int slot, int cmd_fd, int msg_fd) {
    // The error travels as a message instead of being printed, because the parent does the
    // reporting.
    std::string err = load_models(o);
    if (!err.empty()) {
        send_message(msg_fd, MSG_INIT_FAILED, -1, 0, 0, err);
        _exit(EXIT_FAILED);
    }
    send_message(msg_fd, MSG_READY, -1, 0, 0, "");
    int32_t index;
    // The usual end of this loop is the parent closing the command pipe, which makes read_all()
    // return false.
    while (read_all(cmd_fd, &index, sizeof index) && index >= 0) {
        const Input &in = inputs[(size_t)index];
        send_message(msg_fd, MSG_STARTED, index, probe_duration(in.path), 0, "");
        Result r = run_separate(o, in, slot);
        // If the message cannot be sent, nobody is left to take results, so the worker stops.
        if (!send_message(msg_fd, r.ok ? MSG_DONE : MSG_FAILED, index, 0, r.wall_s, r.ok ? r.report : r.error)) break;
    }
    // Called by hand, as _exit() below skips destructors and exit handlers; those inherited
    // through the fork belong to the parent.
    stemforge_cleanup();
    _exit(EXIT_OK);
}

void close_pipe(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

// Returns in the parent alone. On success the slot's entry is overwritten, so a previous worker
// must be retired and reaped first; on failure the entry is left as it was.
bool spawn_worker(const Options &o, const std::vector<Input> &inputs, Progress *p, std::vector<Worker> &workers,
                  size_t slot) {
    int cmd[2], msg[2];
    if (pipe(cmd) != 0) return false;
    if (pipe(msg) != 0) {
        close_pipe(cmd);
        return false;
    }
    // Text still in the stdio buffers would be copied by the fork and could come out twice.
    fflush(stdout);
    fflush(stderr);
    // When a worker is replaced, the progress threads are already running. Holding their lock
    // across the fork means that none of them has it at that moment; otherwise the child's copy
    // would stay locked for good. Both processes then release their own.
    progress_lock(p);
    pid_t pid = fork();
    progress_unlock(p);
    if (pid < 0) {
        close_pipe(cmd);
        close_pipe(msg);
        return false;
    }
    if (pid == 0) {
        // The parent ends the run on a signal: it stops this worker and removes its folder.
        signal(SIGINT, SIG_IGN);
        // Handlers are inherited by the fork. on_interrupt must not run here, where the copied
        // table of pids lists the other workers.
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // Covers a parent that dies without stopping its workers, for example by SIGKILL.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // A copy of another worker's command pipe kept open here would hide the parent's closing
        // of it, and that worker would wait for ever.
        for (const Worker &w : workers) {  // the other workers' pipes are not this one's
            if (w.cmd_fd >= 0) close(w.cmd_fd);
            if (w.msg_fd >= 0) close(w.msg_fd);
        }
        // For the same reason the worker gives up its own copy of the writing end, or its read
        // would not reach the end of file.
        close(cmd[1]);
        close(msg[0]);
        // Keeps the worker from taking input meant for the parent.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            close(devnull);
        }
        worker_main(o, inputs, (int)slot, cmd[0], msg[1]);
    }
    // With the worker's ends closed here, the death of the worker shows up as end of file on its
    // message pipe.
    close(cmd[0]);
    close(msg[1]);
    fcntl(cmd[1], F_SETFD, FD_CLOEXEC);
    fcntl(msg[0], F_SETFD, FD_CLOEXEC);
    workers[slot] = Worker{pid, cmd[1], msg[0], -1, -1};
    // From here on the signal handler can find the worker.
    g_worker_pid[slot] = pid;
    return true;
}

// May be called twice, since closed descriptors are set to -1. Closing the command pipe tells an
// idle worker to end; the process itself still has to be reaped.
void retire(Worker &w) {
    if (w.cmd_fd >= 0) close(w.cmd_fd);
    if (w.msg_fd >= 0) close(w.msg_fd);
    w.cmd_fd = w.msg_fd = -1;
}

// Blocks until the worker has ended, so its pipes are closed first. The pid leaves the handler's
// table before waitpid(), as the system may give the number to another process once it is reaped.
std::string reap(Worker &w, size_t slot) {
    int st = 0;
    pid_t pid = w.pid;
    w.pid = -1;
    g_worker_pid[slot] = 0;
    if (waitpid(pid, &st, 0) < 0) return "worker lost";
    if (WIFSIGNALED(st)) return std::string("worker died: ") + strsignal(WTERMSIG(st));
    return "worker exited with status " + std::to_string(WEXITSTATUS(st));
}

// Progress starts before the models load, so that messages from loading pass through the capture.
// -1 means the run could not start; otherwise the result is the number of failed files.
int separate_inline(const Options &o, const std::vector<Input> &inputs, Results &results, Progress *p) {
    progress_start(p);
    std::string err = load_models(o);
    if (!err.empty()) {
        progress_error(p, "", err);
        return -1;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].to_do()) continue;
        double duration = probe_duration(inputs[i].path);
        results.started(0, i, duration);
        results.finished(0, i, run_separate(o, inputs[i], 0), duration);
    }
    stemforge_cleanup();
    return results.failed;
}

int separate_parallel(const Options &o, const std::vector<Input> &inputs, Results &results, Progress *p) {
    size_t next = 0;
    size_t nworkers = std::min<size_t>((size_t)o.jobs, inputs_to_do(inputs));
    register_worker_dirs(o, (int)nworkers);
    std::vector<Worker> workers(nworkers);
    for (size_t s = 0; s < nworkers; ++s)
        if (!spawn_worker(o, inputs, p, workers, s)) {
            progress_error(p, "", std::string("cannot start a worker: ") + strerror(errno));
            for (size_t k = 0; k < workers.size(); ++k) {  // the ones started end at the closed pipe
                retire(workers[k]);
                if (workers[k].pid > 0) reap(workers[k], k);
            }
            return -1;
        }
    progress_start(p);  // only now, so that the workers were forked from a single thread
    auto dispatch = [&](Worker &w) {
        if (w.cmd_fd < 0) return;
        while (next < inputs.size() && !inputs[next].to_do()) ++next;
        int32_t index = next < inputs.size() ? (int32_t)next : -1;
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
        for (size_t s = 0; s < workers.size(); ++s)
            if (workers[s].msg_fd >= 0) {
                fds.push_back({workers[s].msg_fd, POLLIN, 0});
                slots.push_back(s);
            }
        if (fds.empty()) break;
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            size_t slot = slots[k];
            Worker &w = workers[slot];
            MessageHeader h;
            std::string text;
            bool ok = read_all(w.msg_fd, &h, sizeof h);
            if (ok && h.len > 0) {
                text.resize(h.len);
                ok = read_all(w.msg_fd, &text[0], h.len);
            }
            if (!ok) {  // the worker is gone
                retire(w);
                std::string why = reap(w, slot);
                cleanup_slot_now((int)slot);  // what it had started
                if (w.current >= 0) {
                    Result r;
                    r.error = why;
                    results.finished((int)slot, (size_t)w.current, r, w.duration_s);
                    w.current = -1;
                    if (!aborted && next < inputs.size()) spawn_worker(o, inputs, p, workers, slot);
                }
                continue;
            }
            switch (h.type) {
            case MSG_READY: dispatch(w); break;
            case MSG_INIT_FAILED:
                if (!aborted) progress_error(p, "", text);
                // Every worker would fail alike: hand out nothing more, and let the idle
                // workers go (the busy ones end after their current file).
                aborted = true;
                next = inputs.size();
                for (Worker &other : workers)
                    if (other.current < 0) dispatch(other);
                break;
            case MSG_STARTED:
                w.duration_s = h.duration_s;
                results.started((int)slot, (size_t)h.index, h.duration_s);
                break;
            case MSG_DONE:
            case MSG_FAILED: {
                Result r;
                r.ok = h.type == MSG_DONE;
                (r.ok ? r.report : r.error) = text;
                r.wall_s = h.wall_s;
                w.current = -1;
                results.finished((int)slot, (size_t)h.index, r, w.duration_s);
                dispatch(w);
                break;
            }
            }
        }
    }
    for (size_t s = 0; s < workers.size(); ++s)
        if (workers[s].pid > 0) reap(workers[s], s);
    if (aborted) return -1;
    // Inputs never handed out (all workers died) count as failed.
    for (size_t i = next; i < inputs.size(); ++i) {
        if (!inputs[i].to_do()) continue;
        Result r;
        r.error = "not separated: no worker left";
        results.finished(-1, i, r, -1);
    }
    return results.failed;
}

}  // namespace

// -1 stands for an unknown duration: the status line then says "estimating" and the manifest holds
// null, unless the report supplies one.
double probe_duration(const std::string &file) {
    const char *json = nullptr;
    if (stemforge_probe(file.c_str(), &json) != 0) return -1;
    return report_number(json, "duration_s", -1);
}

void install_interrupt_handlers(int total) {
    g_files_total = total;
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    // Blocks other signals while the handler runs, so a SIGTERM cannot break into the clean-up
    // begun by SIGINT.
    sigfillset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Returns the number of failed inputs, those that had failed before any work included, or -1 when
// the run itself broke off.
int separate_all(const Options &o, const std::vector<Input> &inputs, Progress *p) {
    Results results(o, inputs, p);
    results.settle_before_work();
    size_t to_do = inputs_to_do(inputs);
    if (to_do == 0) return results.failed;  // no models to load
    // A single file left to do runs in this process even with several jobs, as a second worker
    // would have nothing to take.
    int rc = o.jobs > 1 && to_do > 1 ? separate_parallel(o, inputs, results, p)
                                     : separate_inline(o, inputs, results, p);
    return rc < 0 ? rc : results.failed;
}
