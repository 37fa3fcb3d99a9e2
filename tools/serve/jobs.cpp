// The jobs: each upload lives in a folder named by a random id under the data folder, waits
// in a queue, and is separated by the stemforge tool run as a child process, at most --jobs
// at a time. A worker that crashes or is killed fails its job and nothing else. At start, one
// tiny separation checks that the models load ("loading" until it ends). Finished jobs are
// removed after --keep-hours.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host.h"
#include "serve.h"
#include "stemforge.h"

// Carries separation jobs from upload to removal through the one State behind g, which jobs_start
// has to set up first. jobs_reserve takes a waiting place, jobs_new_folder makes the folder and
// jobs_add turns the place into a queued job. A runner thread then takes the job, starts the tool
// through run_tool and spawn_child and writes the outcome back, and jobs_find copies it out. The
// mutex in State guards the map, the queue and the jobs' changing fields; its condition variable
// wakes the runners and the expiry thread. Runners stay idle until warm_up sets READY, and
// jobs_stop kills the children before it joins the threads.
extern char **environ;

const char *const MIX_KARAOKE = "karaoke";
const char *const DISK_FULL = "the server's disk is full; try again later";
const char *const MIX_ACAPELLA = "acapella";

// Compares the text of the mix and gives the name of the one stem that goes with it; any other
// text gives null, so a caller has to test the result.
const char *mix_stem(const std::string &mix) {
    if (mix == MIX_KARAOKE) return STEM_NAMES[4];
    if (mix == MIX_ACAPELLA) return STEM_NAMES[0];
    return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

// The models the tool runs for all five stems, for the estimate of the time left.
constexpr double MODELS_PER_JOB = 4;
// A job's files for each second of its song: five 16-bit stereo stems at 44,100 Hz, and as
// much again for the encodings and previews made of them.
constexpr uint64_t JOB_BYTES_PER_SECOND = 44100 * 4 * 5 * 2;
constexpr double DEFAULT_DISK_SHARE = 0.5;  // of the free space at start, when --max-disk is not given
const char *const WARMUP_DIR = ".warmup";

// The status goes from "queued" to "running" to "done" or "failed". The map, the queue and the
// runner share one Job, so it outlives its removal from the map while a worker still runs. The id,
// name, folder, input and duration are set before the job is shared and then stay as they are; the
// other fields change under State's mutex. A negative duration means unknown, and a pid of -1
// means there is no child to signal.
struct Job {
    std::string id, name, dir, input;
    std::string status = "queued";
    std::string error;
    double duration_s = -1;
    std::vector<std::string> stems;
    Clock::time_point started, ended;
    pid_t pid = -1;
    bool deleted = false;
};
using JobPtr = std::shared_ptr<Job>;

// The settings, thread count, speed key and quota are written in jobs_start before it creates the
// threads, so they are read without the mutex. What changes later, such as the jobs, the queue,
// the upload count and the rate, needs it.
struct State {
    Settings s;
    int threads = 1;
    std::string speed_key;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, JobPtr> jobs;
    std::deque<JobPtr> queue;
    int uploading = 0;
    bool stopping = false;
    Readiness readiness = Readiness::LOADING;
    std::string readiness_message;
    double rate = 0;  // model-seconds of audio per second, as the tool measured it
    std::vector<std::thread> threads_running;
    int lock_fd = -1;
    std::vector<pid_t> warmup_pid;
    uint64_t quota = 0;
};
State *g = nullptr;
std::mutex g_probe_mu;

// ---- the tool's speed figures -----------------------------------------------------------------

// Every worker here is one run of the tool with one file, so the tool's own figure for that
// set-up (cached_speed) is the one to estimate with.
std::string make_speed_key(const Settings &s, int threads) {
    char buf[PATH_MAX];
    const char *env = getenv("STEMFORGE_MODELS");
    // The option wins over the environment, and an empty variable counts as unset. realpath then
    // gives one key to different spellings of the same folder; where it fails, the text stays as
    // it was.
    std::string models = !s.models.empty() ? s.models : env && *env ? env : "default";
    if (realpath(models.c_str(), buf)) models = buf;
    return "jobs=1 threads=" + std::to_string(threads) + " models=" + models;
}

// ---- one run of the tool ------------------------------------------------------------------

struct ToolRun {
    bool ok = false;
    std::string error;
    std::vector<std::string> stems;
};

// Gives the last line that is not empty, without the tool's own prefix. A log that is missing or
// empty gives "", which run_tool replaces with the exit status.
std::string last_line(const std::string &path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    const std::string prefix = "stemforge: ";
    if (last.compare(0, prefix.size(), prefix) == 0) last = last.substr(prefix.size());
    return last;
}

}  // namespace

// Starts args[0] with its output on out_fd and its messages in log; a negative out_fd means
// /dev/null, and an empty log sends the messages where the output goes. Returns the child's id, or
// -1 with errno set when fork fails. The calling thread has to live until the child ends, because
// its own end is what triggers the kill. The argument array is built before fork, since allocating
// memory in the child could wait forever on a lock another thread held.
pid_t spawn_child(std::vector<std::string> args, int out_fd, const std::string &log) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The child dies with the server, even a killed one: the kernel sends it SIGKILL when the
    // thread that started it ends. Between fork and exec only async-signal-safe calls.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The server may die between fork and prctl, and then the death signal would never come; a
        // changed parent id shows that case.
        if (getppid() != parent) _exit(127);  // the server is already gone
        int in = open("/dev/null", O_RDONLY);
        int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
        int err = log.empty() ? out : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0)
            _exit(127);
        // The copies made by dup2 on 0 to 2 survive this, while the original descriptors go.
        close_range(3, ~0u, 0);  // no socket of the server's stays open in the child
        sigset_t none;           // the server blocks its signals in every thread; the child takes them again
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve does not search the PATH, so args[0] has to be a path that works from the current
        // folder. If it fails, the parent sees an ordinary exit with status 127.
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    return pid;
}

namespace {

// Runs `stemforge separate INPUT -o DIR/stems --json` with its messages in DIR/log; on_start
// receives the child's id as soon as it runs.
template <typename OnStart>
ToolRun run_tool(const std::string &input, const std::string &dir, OnStart on_start) {
    ToolRun r;
    std::string out_dir = dir + "/stems", log = dir + "/log";
    std::vector<std::string> args = {g->s.tool,
                                     "separate",
                                     input,
                                     "-o",
                                     out_dir,
                                     "--name",
                                     "{stem}.{ext}",
                                     "--json",
                                     "-q",
                                     "--threads",
                                     std::to_string(g->threads)};
    if (!g->s.models.empty()) {
        args.push_back("--models");
        args.push_back(g->s.models);
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.error = std::string("cannot start a worker: ") + strerror(errno);
        return r;
    }
    pid_t pid = spawn_child(args, out[1], log);
    // Kept at once, because the close that follows may overwrite errno.
    int spawn_errno = errno;
    // The parent has to give up its own writing end, or the read loop below would never see the
    // end of the output.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        r.error = std::string("cannot start a worker: ") + strerror(spawn_errno);
        return r;
    }
    // Called before the child is waited for, so the id still belongs to this child even if it has
    // already ended.
    on_start(pid);
    std::string text;
    char buf[4096];
    ssize_t n;
    // The output is drained before waitpid: a child that fills the pipe blocks until somebody
    // reads, so waiting first could hang both sides. An interrupted read is tried again.
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, (size_t)n);
    close(out[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(st)) {
        r.error = std::string("worker died: ") + strsignal(WTERMSIG(st));
        return r;
    }
    std::string error = report_string(text, "error");
    for (const auto &entry : report_paths(text))
        for (const char *stem : STEM_NAMES)
            if (entry.first == stem) r.stems.push_back(stem);
    // Success takes all three: exit status 0, no error in the report and at least one known stem.
    // A run that exits with 0 but lists no stem is therefore a failure.
    r.ok = WEXITSTATUS(st) == 0 && error.empty() && !r.stems.empty();
    if (!r.ok) {
        // The report's own error is preferred, then the last line of the log, then the bare exit
        // status, so a failed run always has some message.
        r.error = !error.empty() ? error : last_line(log);
        if (r.error.empty()) r.error = "worker exited with status " + std::to_string(WEXITSTATUS(st));
    }
    return r;
}

// A few of the library's messages in the words of a listener, not of a programmer.
std::string plain_words(const std::string &error) {
    long long samples = 0;
    // A result of 1 means the number was read. With 22050 samples the listener sees 0.50 s,
    // counted at 44,100 samples a second. Other messages pass through as they are.
    if (sscanf(error.c_str(), "audio too short (%lld samples)", &samples) == 1) {
        char text[96];
        snprintf(text, sizeof text, "the song is too short to separate (%.2f s)", samples / 44100.0);
        return text;
    }
    return error;
}

// ---- the disk ------------------------------------------------------------------------------

uint64_t free_bytes(const std::string &dir) {
    struct statvfs v;
    // f_bavail counts the blocks open to ordinary users, without the reserve for root. A failed
    // query gives the largest value, so an unknown amount of room is never taken for a full disk.
    return statvfs(dir.c_str(), &v) == 0 ? (uint64_t)v.f_bavail * v.f_frsize : UINT64_MAX;
}

// Adds up the sizes of the regular files at any depth. A file that vanishes during the walk is
// left out, and an error in the walk ends it with the sum so far, so a missing folder counts as 0.
uint64_t folder_bytes(const std::string &dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            uint64_t n = it->file_size(size_ec);
            if (!size_ec) total += n;
        }
    }
    return total;
}

// ---- the worker threads -------------------------------------------------------------------------

void runner() {
    for (;;) {
        JobPtr job;
        {
            std::unique_lock<std::mutex> lock(g->mu);
            // Stopping is tested first and wins over waiting jobs. If the warm-up failed,
            // readiness never becomes READY and the queue stays untouched.
            g->cv.wait(lock, [] { return g->stopping || (g->readiness == Readiness::READY && !g->queue.empty()); });
            if (g->stopping) return;
            job = g->queue.front();
            g->queue.pop_front();
            // Set under the same lock that took the job off the queue, so jobs_delete finds an
            // unfinished job either in the queue or "running", never in between.
            job->status = "running";
            job->started = Clock::now();
        }
        ToolRun r = run_tool(job->input, job->dir, [&](pid_t pid) {
            std::lock_guard<std::mutex> lock(g->mu);
            job->pid = pid;
            // The job may be deleted, or the server stopped, after the job left the queue but
            // before its pid was known. Neither jobs_delete nor jobs_stop had a pid to signal
            // then, so the kill falls to this callback.
            if (job->deleted || g->stopping) kill(pid, SIGKILL);
        });
        bool remove = false;
        {
            std::lock_guard<std::mutex> lock(g->mu);
            job->pid = -1;
            job->ended = Clock::now();
            job->status = r.ok ? "done" : "failed";
            // Server paths are taken out of the message. The input path goes first: if it lies in
            // the job's folder, cutting the folder beforehand would leave nothing for the full
            // path to match.
            job->error = plain_words(replace_all(
                replace_all(r.error, job->input, upload_file_name(job->input, job->name)), job->dir + "/", ""));
            // The tool cannot tell a full disk from another failed write: the room left can.
            if (!r.ok && !job->deleted && free_bytes(job->dir) < job_bytes(job->duration_s) / 2) job->error = DISK_FULL;
            job->stems = r.stems;
            if (r.ok) {
                double rate = cached_speed(g->speed_key);
                if (rate > 0) g->rate = rate;
            }
            // Decided under the lock: jobs_delete leaves the folder of a running job to this
            // thread, because the worker may still be writing there.
            remove = job->deleted || g->stopping;
        }
        if (remove) jobs_remove_folder(job->dir);
        g->cv.notify_all();
    }
}

// A second of silence, written as a 16-bit stereo WAV file.
bool write_silence(const std::string &path) {
    // One second is 44,100 frames of 4 bytes, so 176,400 bytes of samples.
    const uint32_t rate = 44100, frames = rate, data = frames * 4;
    std::string h = "RIFF";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h += (char)(v >> (8 * i) & 0xff);
    };
    auto u16 = [&](uint16_t v) {
        h += (char)(v & 0xff);
        h += (char)(v >> 8);
    };
    // The RIFF size leaves out its own 8-byte start: the 44-byte header less 8 is 36, and with the
    // samples 176,436. The helpers write the low byte first, as WAV needs, whatever the machine's
    // own order.
    u32(36 + data);
    h += "WAVEfmt ";
    u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
    h += "data";
    u32(data);
    std::ofstream out(path, std::ios::binary);
    out << h << std::string(data, '\0');
    return (bool)out;
}

// The check that the models load: one separation of a second of silence.
void warm_up() {
    std::string dir = g->s.data + "/" + WARMUP_DIR;
    std::string message;
    bool ok = false;
    if (!make_dirs(dir) || !write_silence(dir + "/silence.wav")) {
        message = "cannot write into " + g->s.data + ": " + strerror(errno);
    } else {
        ToolRun r = run_tool(dir + "/silence.wav", dir, [](pid_t pid) {
            std::lock_guard<std::mutex> lock(g->mu);
            g->warmup_pid.push_back(pid);
            if (g->stopping) kill(pid, SIGKILL);
        });
        ok = r.ok;
        message = r.error;
    }
    jobs_remove_folder(dir);
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(g->mu);
        // A warm-up that jobs_stop killed also ends as not ok, but that is no fault of the models
        // and is not printed.
        report = !ok && !g->stopping;
        g->warmup_pid.clear();
        g->readiness = ok ? Readiness::READY : Readiness::FAILED;
        g->readiness_message = ok ? "" : "the models did not load: " + message;
        // Gives the first real job a rate to estimate with; when it is 0, jobs_find makes no
        // estimate.
        g->rate = cached_speed(g->speed_key);
    }
    if (report) fprintf(stderr, "stemforge-serve: the models did not load: %s\n", message.c_str());
    g->cv.notify_all();
}

bool finished(const Job &j) { return j.status == "done" || j.status == "failed"; }

void expire() {
    const auto keep = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(g->s.keep_hours * 3600));
    // A quarter of the keeping time, held between 200 ms and 60 s: 24 hours would give 6 hours and
    // becomes 60 s, while 3.6 s gives 0.9 s.
    const auto tick = std::clamp<Clock::duration>(keep / 4, std::chrono::milliseconds(200), std::chrono::seconds(60));
    std::unique_lock<std::mutex> lock(g->mu);
    while (!g->stopping) {
        // There is no condition here, so any notify_all also starts a sweep; an early sweep only
        // finds less to remove.
        g->cv.wait_for(lock, tick);
        std::vector<std::string> dirs;
        for (auto it = g->jobs.begin(); it != g->jobs.end();) {
            const Job &j = *it->second;
            if (finished(j) && Clock::now() - j.ended >= keep) {
                dirs.push_back(j.dir);
                // The job leaves the map under the lock and its files go after the unlock, so a
                // slow removal does not hold up the other threads.
                it = g->jobs.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (const std::string &d : dirs) jobs_remove_folder(d);
        lock.lock();
    }
}

// Matches the names jobs_new_folder makes, 32 lower-case hex digits, so that the clearing at start
// leaves other things in the data folder alone.
bool is_job_name(const std::string &name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Returns "" on success or a message on failure; no thread has been started when it fails. The
// order matters: the folder lock comes before the leftovers are removed, and that before the
// warm-up makes its own folder.
std::string jobs_start(const Settings &s) {
    g = new State;
    g->s = s;
    int cores = std::max(1u, std::thread::hardware_concurrency());
    // hardware_concurrency may give 0, which counts as one core. With 8 cores and 3 jobs each
    // worker gets 2 threads, and with more jobs than cores it still gets 1.
    g->threads = s.threads > 0 ? s.threads : std::max(1, cores / s.jobs);
    g->speed_key = make_speed_key(s, g->threads);
    if (!make_dirs(s.data)) return "cannot make " + s.data + ": " + strerror(errno);
    // One server per data folder: the other's jobs would look like leftovers here.
    g->lock_fd = open((s.data + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (g->lock_fd < 0) return "cannot write into " + s.data + ": " + strerror(errno);
    if (flock(g->lock_fd, LOCK_EX | LOCK_NB) != 0) return "another stemforge-serve uses " + s.data;
    // Jobs do not outlive their server: a stopped server's folders go.
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(s.data, ec)) {
        std::string name = e.path().filename().string();
        if (is_job_name(name) || name == WARMUP_DIR) jobs_remove_folder(e.path().string());
    }
    // Measured after the leftovers are gone, so their space counts as free. A max_disk of 0 means
    // it was not given.
    g->quota = s.max_disk ? s.max_disk : (uint64_t)((double)free_bytes(s.data) * DEFAULT_DISK_SHARE);
    g->threads_running.emplace_back(warm_up);
    g->threads_running.emplace_back(expire);
    for (int i = 0; i < s.jobs; ++i) g->threads_running.emplace_back(runner);
    return "";
}

// Call it once no request can use the jobs any more: after the joins the map is emptied without
// the lock. A child started too late for the kills here is killed by its own start callback, which
// sees stopping. With its child dead, a runner's read ends and the join can finish.
void jobs_stop() {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lock(g->mu);
        g->stopping = true;
        for (auto &entry : g->jobs)
            if (entry.second->pid > 0) kill(entry.second->pid, SIGKILL);
        for (pid_t pid : g->warmup_pid) kill(pid, SIGKILL);
    }
    g->cv.notify_all();
    for (std::thread &t : g->threads_running) t.join();
    for (auto &entry : g->jobs) jobs_remove_folder(entry.second->dir);
    g->jobs.clear();
    // Closing the file gives up the folder lock, last of all, so that another server cannot start
    // there while folders are still being removed.
    close(g->lock_fd);
}

Readiness jobs_readiness(std::string *message) {
    std::lock_guard<std::mutex> lock(g->mu);
    if (message) *message = g->readiness_message;
    return g->readiness;
}

// Counts waiting jobs and uploads under way together, but not running jobs. With a limit of 16, 14
// waiting and 2 uploading, the next is refused. Each true has to be followed by exactly one
// jobs_add or jobs_release.
bool jobs_reserve() {
    std::lock_guard<std::mutex> lock(g->mu);
    if ((int)g->queue.size() + g->uploading >= g->s.queue) return false;
    ++g->uploading;
    return true;
}

void jobs_release() {
    std::lock_guard<std::mutex> lock(g->mu);
    --g->uploading;
}

// Turns 16 random bytes into 32 hex digits, high half first, so the byte 0xa7 becomes "a7".
// Returns "" when the random source or mkdir fails; mkdir also fails on an existing folder, so two
// jobs never share one.
std::string jobs_new_folder(std::string *id) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got += (size_t)n;
    }
    static const char hex[] = "0123456789abcdef";
    id->clear();
    for (unsigned char b : bytes) {
        *id += hex[b >> 4];
        *id += hex[b & 15];
    }
    std::string dir = g->s.data + "/" + *id;
    return mkdir(dir.c_str(), 0700) == 0 ? dir : "";
}

// The input has to be complete by now, since a runner may take the job at once. The upload's place
// is given up and the queue entry made under one lock, so no other upload can slip in between.
void jobs_add(const std::string &id, const std::string &name, const std::string &input, double duration_s) {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->name = name;
    job->dir = g->s.data + "/" + id;
    job->input = input;
    job->duration_s = duration_s;
    {
        std::lock_guard<std::mutex> lock(g->mu);
        --g->uploading;
        g->jobs[id] = job;
        g->queue.push_back(job);
    }
    g->cv.notify_all();
}

bool jobs_find(const std::string &id, JobInfo *out) {
    std::lock_guard<std::mutex> lock(g->mu);
    auto it = g->jobs.find(id);
    if (it == g->jobs.end()) return false;
    const Job &j = *it->second;
    *out = JobInfo{j.id, j.name, j.status, j.error, j.duration_s, 0, -1, j.stems, j.dir, 0};
    auto waiting = std::find(g->queue.begin(), g->queue.end(), it->second);
    if (waiting != g->queue.end()) out->queue_position = (int)(waiting - g->queue.begin()) + 1;
    if (j.status == "done") {
        out->progress = 1;
        out->eta_s = 0;
    } else if (j.status == "running" && g->rate > 0 && j.duration_s > 0) {
        // A 240 s song at a rate of 40 takes 240 * 4 / 40 = 24 s; after 6 s the progress is 0.25
        // with 18 s left. A run slower than that stays at 0.99 and 0 s until it really ends.
        double total = j.duration_s * MODELS_PER_JOB / g->rate;
        double elapsed = std::chrono::duration<double>(Clock::now() - j.started).count();
        out->progress = std::min(0.99, elapsed / total);
        out->eta_s = std::max(0.0, total - elapsed);
    }
    return true;
}

// An unknown duration counts as the longest song allowed, so the estimate errs on the high side.
uint64_t job_bytes(double duration_s) {
    double seconds = duration_s >= 0 ? duration_s : g->s.max_duration_s;
    return (uint64_t)(seconds * (double)JOB_BYTES_PER_SECOND);
}

uint64_t jobs_quota() { return g->quota; }

// Brings the use of the disk plus need under the quota by removing finished jobs, oldest first,
// and returns whether it fits. Unfinished jobs count with their full estimate on top of what they
// have already written, so the sum errs on the high side. The folders are measured without the
// lock.
bool jobs_make_room(uint64_t need) {
    std::vector<JobPtr> done;  // the finished jobs, oldest first
    uint64_t expected = 0;
    {
        std::lock_guard<std::mutex> lock(g->mu);
        for (const auto &entry : g->jobs)
            if (finished(*entry.second))
                done.push_back(entry.second);
            else
                expected += job_bytes(entry.second->duration_s);
    }
    std::sort(done.begin(), done.end(), [](const JobPtr &a, const JobPtr &b) { return a->ended < b->ended; });
    std::vector<uint64_t> sizes;
    uint64_t removable = 0;
    for (const JobPtr &j : done) removable += sizes.emplace_back(folder_bytes(j->dir));
    uint64_t used = folder_bytes(g->s.data) + expected;
    if (used + need <= g->quota) return true;
    // With a quota of 10 GB, 9 used, 3 removable and 5 needed, 11 would remain, so nothing is
    // deleted. The min keeps the unsigned subtraction from wrapping when the folders changed
    // between the two measurements.
    if (used - std::min(used, removable) + need > g->quota) return false;  // none need go in vain
    for (size_t i = 0; i < done.size() && used + need > g->quota; ++i) {
        {
            std::lock_guard<std::mutex> lock(g->mu);
            auto it = g->jobs.find(done[i]->id);
            // Its size is not taken off used here, so the loop may go on to the next job.
            if (it == g->jobs.end() || it->second != done[i]) continue;  // deleted meanwhile
            g->jobs.erase(it);
            done[i]->deleted = true;
        }
        jobs_remove_folder(done[i]->dir);
        used -= std::min(used, sizes[i]);
    }
    return used + need <= g->quota;
}

// Returns false for an unknown id. A waiting job also leaves the queue, so no runner takes it; a
// waiting or finished job loses its folder here, outside the lock.
bool jobs_delete(const std::string &id) {
    JobPtr job;
    {
        std::lock_guard<std::mutex> lock(g->mu);
        auto it = g->jobs.find(id);
        if (it == g->jobs.end()) return false;
        job = it->second;
        g->jobs.erase(it);
        job->deleted = true;
        auto q = std::find(g->queue.begin(), g->queue.end(), job);
        if (q != g->queue.end()) g->queue.erase(q);
        if (job->status == "running") {  // its runner removes the folder when the worker has gone
            if (job->pid > 0) kill(job->pid, SIGKILL);
            return true;
        }
    }
    jobs_remove_folder(job->dir);
    return true;
}

// The search goes on after the inserted text, so a replacement that contains the searched text
// cannot loop: "a" to "aa" turns "aba" into "aabaa". An empty search text changes nothing.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; !from.empty() && (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Gives the uploaded name the ending of the stored file: "/d/input.mp3" and "Song" make
// "Song.mp3". A dot in a folder's name does not count, and an input without a slash gives the bare
// name.
std::string upload_file_name(const std::string &input, const std::string &name) {
    size_t slash = input.rfind('/'), dot = input.rfind('.');
    return dot != std::string::npos && dot > slash ? name + input.substr(dot) : name;
}

// Errors are dropped, and a folder that is already gone is not one, so a second call for the same
// job does no harm.
void jobs_remove_folder(const std::string &dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Returns "" and sets the duration, or returns the library's message and leaves the duration
// alone. The lock is held until the report or the error text has been read, so another probe
// cannot come in between. A report without a duration gives -1, which the jobs take as unknown.
std::string probe_media(const std::string &path, double *duration_s) {
    std::lock_guard<std::mutex> lock(g_probe_mu);
    const char *json = nullptr;
    if (stemforge_probe(path.c_str(), &json) != 0) return stemforge_last_error();
    *duration_s = report_number(json, "duration_s", -1);
    return "";
}
