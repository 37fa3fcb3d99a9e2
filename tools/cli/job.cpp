// One input, from the library's call to the final names. The library writes into a private
// folder inside the output directory; the tool encodes each stem there and renames it into
// place only when it is complete, then removes the folder, also on failure and on a signal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "host.h"
#include "stemforge.h"

namespace {

// ---- the private folders, removable from a signal handler ----------------------------------

// Entry s: slot s's folder for the library's WAV files (in --tmp, else in the output
// folder); entry PARTS + s: with --tmp, its folder in the output folder for the finished
// files, which get their final names by a rename on the same file system.
constexpr int PARTS = MAX_SLOTS;
char g_temp[2 * MAX_SLOTS][PATH_MAX];
volatile sig_atomic_t g_temp_set[2 * MAX_SLOTS];

// Removes a folder and what it holds with system calls only (getdents64 by its raw number
// being the one listing that is async-signal-safe), so a signal handler may call it.
void remove_tree_at(int parent, const char *name, int depth) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        long n;
        while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
            for (long at = 0; at < n;) {
                struct dirent64 *e = (struct dirent64 *)(buf + at);
                at += e->d_reclen;
                const char *entry = e->d_name;
                if (entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'))) continue;
                if (unlinkat(fd, entry, 0) != 0 && errno == EISDIR && depth < 4) remove_tree_at(fd, entry, depth + 1);
            }
        }
        close(fd);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_tree(const char *path) { remove_tree_at(AT_FDCWD, path, 0); }

// Names the run's private folders after the process that plans it, so the parent of a pool
// knows each worker's folder.
pid_t g_run_pid = getpid();

std::string temp_dir_for(const std::string &dir, int slot) {
    std::string d = dir.empty() ? "." : dir;
    if (d.back() != '/') d += '/';
    return d + ".stemforge-" + std::to_string((long)g_run_pid) + "-" + std::to_string(slot);
}

// The file inside a private folder that its run holds locked while it lives: a later run
// takes a folder whose lock is free for one left by a run that was killed outright.
const char TEMP_LOCK[] = ".lock";
const char TEMP_PREFIX[] = ".stemforge-";
const int TEMP_LOCK_SETTLE_S = 10;

struct TempDir {
    std::string path;
    int slot;
    int lock_fd = -1;
    TempDir(const std::string &dir, int s) : path(temp_dir_for(dir, s)), slot(s) {
        cleanup_register(slot, path);
        remove_tree(path.c_str());  // left by a run that was killed outright
        ok = mkdir(path.c_str(), 0700) == 0;
        if (ok) {
            lock_fd = open((path + "/" + TEMP_LOCK).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock_fd >= 0) flock(lock_fd, LOCK_EX | LOCK_NB);
        }
    }
    bool ok;
    ~TempDir() {
        remove_tree(path.c_str());
        if (lock_fd >= 0) close(lock_fd);
        cleanup_clear(slot);
    }
};

// Whether a private folder's run is gone: the process its name gives (.stemforge-PID-N) no
// longer exists, or the lock that its run holds is free and was taken a while ago (the
// number now belongs to another process). A folder that is just being made has its lock
// file for a moment before its lock: it stays.
bool temp_owner_gone(const std::string &path, const char *name) {
    char *end = nullptr;
    const long pid = strtol(name + strlen(TEMP_PREFIX), &end, 10);
    if (pid <= 0 || !end || *end != '-') return false;  // not a folder of this tool's naming
    if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) return true;
    const std::string lock = path + "/" + TEMP_LOCK;
    struct stat st;
    int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free_lock = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);  // gives back what the test took
    return free_lock && stat(lock.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > TEMP_LOCK_SETTLE_S;
}

// ---- models ----------------------------------------------------------------------------------

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_models(const std::string &dir) {
    for (int s = 0; s < 4; ++s)
        if (!is_file(dir + "/" + model_file(STEM_NAMES[s]))) return false;
    return true;
}

std::string exe_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return parent_dir(buf);
}

std::string joined(const std::vector<std::string> &places) {
    std::string text;
    for (const std::string &p : places) text += (text.empty() ? "" : ", ") + p;
    return text;
}

// --models, then $STEMFORGE_MODELS, then the models installed beside the program
// (PREFIX/bin/stemforge -> PREFIX/share/stemforge/models), then the source tree's.
std::string find_models(const std::string &given, std::vector<std::string> *looked) {
    if (!given.empty()) return given;
    const char *env = getenv("STEMFORGE_MODELS");
    if (env && *env) return env;
    std::vector<std::string> candidates;
    std::string dir = exe_dir();
    if (!dir.empty()) {
        std::string rel = STEMFORGE_MODELS_FROM_BIN;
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

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string title_of(const std::string &input, const std::string &stem) {
    return track_name(input) + " (" + stem + ")";
}

// Encodes each output into the private folder, then renames them all into place. A WAV
// stem is the library's own file, moved as it is (copied, from --tmp); so WAV files carry
// no tags. Every other
// output is encoded as it is read, block by block: no_vocals from the input, decoded as the
// library decodes it, and the vocals file, so no signal is ever held whole.
// The 16-bit signal of an output as the library's files give it: a stem's own file, or
// no_vocals from the signal the library separated (mix) minus its vocals.
std::string output_source(const Output &out, const std::string &mix, const LibraryFiles &library_files,
                          BlockSource *source) {
    const bool no_vocals = out.stem == NO_VOCALS;
    const std::string stem = no_vocals ? STEM_NAMES[0] : out.stem;
    std::string file;
    for (const auto &lf : library_files)
        if (lf.first == stem) file = lf.second;
    if (file.empty()) return "the library wrote no " + stem + " stem";
    *source = no_vocals ? no_vocals_blocks(mix, file) : wav16_blocks(file);
    return "";
}

// --clip-mode rescale: the library separates a copy of the input at this gain, so that
// stems up to twice full scale are kept whole; the outputs then get one gain back.
constexpr double RESCALE_HEADROOM = 0.5;

// The one gain for all outputs that brings the largest sample among them to full scale, at
// most undoing the headroom.
std::string rescale_gain(const std::vector<Output> &outputs, const std::string &mix, const LibraryFiles &library_files,
                         double *gain) {
    int peak = 0;
    for (const Output &out : outputs) {
        BlockSource source;
        std::string err = output_source(out, mix, library_files, &source);
        if (err.empty()) err = peak_of(source, &peak);
        if (!err.empty()) return err;
    }
    *gain = peak > 0 ? std::min(1.0 / RESCALE_HEADROOM, (double)PCM16_FULL_SCALE / peak) : 1.0 / RESCALE_HEADROOM;
    return "";
}

std::string finish_outputs(const Options &o, const std::string &input, const std::string &mix, double gain,
                           const std::string &temp, bool move_wav, const std::vector<Output> &outputs,
                           const LibraryFiles &library_files) {
    const Format &f = *find_format(o.format);
    const bool wav = f.name == std::string("wav");
    std::vector<std::string> encoded;
    for (size_t k = 0; k < outputs.size(); ++k) {
        const Output &out = outputs[k];
        BlockSource source;
        std::string err = output_source(out, mix, library_files, &source);
        if (!err.empty()) return err;
        if (wav && out.stem != NO_VOCALS && move_wav && gain == 1.0) {
            for (const auto &lf : library_files)
                if (lf.first == out.stem) encoded.push_back(lf.second);
            continue;
        }
        const std::string part = temp + "/out-" + std::to_string(k) + "." + f.name;
        err = encode_stream(gain == 1.0 ? source : scaled_blocks(source, gain), part, f, o.bitrate_kbps,
                            wav ? "" : title_of(input, out.stem));
        if (!err.empty()) return err;
        encoded.push_back(part);
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
        const std::string &final_path = outputs[k].path;
        if (!make_dirs(parent_dir(final_path)))
            return "cannot create " + parent_dir(final_path) + ": " + strerror(errno);
        if (rename(encoded[k].c_str(), final_path.c_str()) != 0)
            return "cannot write " + final_path + ": " + strerror(errno);
    }
    return "";
}

}  // namespace

std::string temp_dir_path(const std::string &dir, int slot) { return temp_dir_for(dir, slot); }

double library_bytes(double duration_s, int outputs) {
    return duration_s > 0 ? duration_s * 44100.0 * 4.0 * outputs : 0;  // 16-bit stereo frames
}

void remove_abandoned_temp_dirs(const std::string &dir) {
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, TEMP_PREFIX, strlen(TEMP_PREFIX)) != 0) continue;
        const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && temp_owner_gone(path, e->d_name))
            gone.push_back(path);
    }
    closedir(d);
    for (const std::string &path : gone) remove_tree(path.c_str());
}

void cleanup_register(int slot, const std::string &temp_dir) {
    if (slot < 0 || slot >= 2 * MAX_SLOTS) return;
    g_temp_set[slot] = 0;
    snprintf(g_temp[slot], sizeof g_temp[slot], "%s", temp_dir.c_str());
    g_temp_set[slot] = 1;
}

void cleanup_clear(int slot) {
    if (slot >= 0 && slot < 2 * MAX_SLOTS) g_temp_set[slot] = 0;
}

// The folder is first renamed, so that a thread of the library that is still running can
// create nothing more in it; then it is removed.
void cleanup_slot_now(int slot) {
    static char gone[PATH_MAX + 8];
    if (slot < 0 || slot >= MAX_SLOTS) return;
    for (int entry : {slot, PARTS + slot}) {
        if (!g_temp_set[entry]) continue;
        size_t n = strnlen(g_temp[entry], PATH_MAX);
        memcpy(gone, g_temp[entry], n);
        memcpy(gone + n, ".gone", 6);
        remove_tree(rename(g_temp[entry], gone) == 0 ? gone : g_temp[entry]);
    }
}

void cleanup_all_now() {
    for (int s = 0; s < MAX_SLOTS; ++s) cleanup_slot_now(s);
}

std::string staging_dir(const Options &o, const std::string &output_dir) {
    return o.tmp.empty() ? output_dir : o.tmp;
}

void register_worker_dirs(const Options &o, int slots) {
    for (int s = 0; s < slots && s < MAX_SLOTS; ++s) {
        cleanup_register(s, temp_dir_for(staging_dir(o, o.output), s));
        if (!o.tmp.empty()) cleanup_register(PARTS + s, temp_dir_for(o.output, PARTS + s));
    }
}

int available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

int default_threads(const Options &o, size_t workers) {
    if (o.threads > 0) return o.threads;
    int per = available_cores() / (int)(workers > 0 ? workers : 1);
    return per > 0 ? per : 1;
}

std::string models_version_line(const Options &o) {
    std::vector<std::string> looked;
    std::string dir = find_models(o.models, &looked);
    if (dir.empty()) return "models: none found (looked in " + joined(looked) + ")";
    char buf[PATH_MAX];
    if (realpath(dir.c_str(), buf)) dir = buf;
    if (!has_models(dir)) return "models: none in " + dir + " (umxl_<stem>.onnx for each stem)";
    FILE *f = fopen((dir + "/VERSION").c_str(), "r");
    if (!f) return "models: " + dir + " (no VERSION file: the set is not named)";
    char line[256] = "";
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    std::string name = got ? line : "";
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.pop_back();
    if (name.empty()) return "models: " + dir + " (its VERSION file names no set)";
    return "models: " + name + " (" + dir + ")";
}

std::string load_models(const Options &o) {
    // The library reads its thread count at init.
    if (o.threads > 0) setenv("STEMFORGE_THREADS", std::to_string(o.threads).c_str(), 1);
    std::vector<std::string> looked;
    std::string dir = find_models(o.models, &looked);
    if (dir.empty())
        return "no models found (looked in " + joined(looked) + "); pass --models DIR or set STEMFORGE_MODELS";
    // Threads that the model runtime starts keep SIGINT and SIGTERM blocked, so the handler
    // runs on this thread, with the library's call suspended.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int rc = stemforge_init(dir.c_str());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return "cannot load the models from " + dir + ": " + stemforge_last_error();
    return "";
}

// The private folders of one run: the library's WAV files go into the first, in --tmp
// when it is given; the finished files into the second, in the output folder (with --tmp:
// a folder of its own there, else the same one).
struct RunDirs {
    TempDir stage;
    std::unique_ptr<TempDir> own_parts;
    std::string error;
    RunDirs(const Options &o, const std::string &output_dir, int slot)
        : stage(staging_dir(o, output_dir), slot),
          own_parts(o.tmp.empty() ? nullptr : new TempDir(output_dir, PARTS + slot)) {
        for (const TempDir *t : {&stage, own_parts.get()})
            if (t && !t->ok && error.empty()) error = "cannot create " + t->path + ": " + strerror(errno);
    }
    const std::string &parts() const { return own_parts ? own_parts->path : stage.path; }
    bool moves_library_files() const { return !own_parts; }
};

// Both folders exist, or the reason why not.
std::string make_run_dirs(const Options &o, const std::string &output_dir) {
    for (const std::string &d : {output_dir, o.tmp})
        if (!d.empty() && !make_dirs(d)) return "cannot create " + d + ": " + strerror(errno);
    return "";
}

// The library's files of one input made into its outputs: with --clip-mode rescale, first
// the one gain that keeps every output under full scale (*gain), then each output encoded
// or moved into place.
std::string finish_library_outputs(const Options &o, const Input &in, const std::string &mix, const RunDirs &dirs,
                                   const LibraryFiles &library_files, double *gain) {
    std::string error;
    if (o.rescale) error = rescale_gain(in.outputs, mix, library_files, gain);
    if (error.empty())
        error = finish_outputs(o, in.path, mix, *gain, dirs.parts(), dirs.moves_library_files(), in.outputs,
                               library_files);
    return error;
}

Result run_separate(const Options &o, const Input &in, int slot) {
    auto start = std::chrono::steady_clock::now();
    Result r;
    r.error = make_run_dirs(o, o.output);
    if (!r.error.empty()) return r;
    RunDirs dirs(o, o.output, slot);
    const TempDir &temp = dirs.stage;
    if (!dirs.error.empty()) {
        r.error = dirs.error;
        return r;
    }
    std::string stems = o.two_stems ? "[\"vocals\"]" : o.stems_json;
    // With --clip-mode rescale the library separates a quieter copy, named as the input.
    const std::string mix = o.rescale ? temp.path + "/" + track_name(in.path) + ".wav" : in.path;
    if (o.rescale && !(r.error = write_scaled_input(in.path, RESCALE_HEADROOM, mix)).empty()) return r;
    const char *json = nullptr;
    if (stemforge_separate(mix.c_str(), temp.path.c_str(), stems.empty() ? nullptr : stems.c_str(), &json) != 0) {
        r.error = stemforge_last_error();
        return r;
    }
    std::string library_json = json;
    double gain = 1.0;
    r.error = finish_library_outputs(o, in, mix, dirs, report_paths(library_json), &gain);
    r.ok = r.error.empty();
    if (r.ok) r.report = rebuild_report(library_json, in.outputs, "", o.rescale ? RESCALE_HEADROOM * gain : -1);
    r.wall_s = seconds_since(start);
    return r;
}

Result run_mute(const Options &o, const Input &in) {
    auto start = std::chrono::steady_clock::now();
    Result r;
    std::string dir = parent_dir(o.output);
    r.error = make_run_dirs(o, dir);
    if (!r.error.empty()) return r;
    RunDirs dirs(o, dir, 0);
    const TempDir &temp = dirs.stage;
    if (!dirs.error.empty()) {
        r.error = dirs.error;
        return r;
    }
    std::string kept = temp.path + "/" + track_name(o.output) + ".wav";
    const std::string mix = o.rescale ? temp.path + "/input.wav" : in.path;
    if (o.rescale && !(r.error = write_scaled_input(in.path, RESCALE_HEADROOM, mix)).empty()) return r;
    const char *json = nullptr;
    if (stemforge_mute(mix.c_str(), kept.c_str(), o.mode.c_str(), &json) != 0) {
        r.error = stemforge_last_error();
        return r;
    }
    std::string library_json = json;
    auto library_files = report_paths(library_json);
    library_files.emplace_back(in.outputs[0].stem, kept);
    double gain = 1.0;
    r.error = finish_library_outputs(o, in, mix, dirs, library_files, &gain);
    r.ok = r.error.empty();
    if (r.ok) {
        std::vector<Output> stems(in.outputs.begin() + 1, in.outputs.end());
        r.report = rebuild_report(library_json, stems, o.output, o.rescale ? RESCALE_HEADROOM * gain : -1);
    }
    r.wall_s = seconds_since(start);
    return r;
}
