// The command-line host's shared declarations: options, the run plan, the file jobs, media
// encoding, reports, the speed cache, the terminal and the worker pool. Each group is defined in the source
// file named beside it; only include/stemforge.h is used from the library.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

// ---- options.cpp: the command line --------------------------------------------------------

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;

// The library's stems in its own order (STEM_NAMES of src/stemforge_internal.h, which a
// host may not include), then the mix it writes from the last three. Every other list of
// stems in the tool and the server comes from this one.
extern const char *const STEM_NAMES[5];
// The file of a stem's model in a models folder: umxl_<stem>.onnx.
std::string model_file(const char *stem);
// The stem that --two-stems writes beside the vocals: the input minus the vocals.
extern const char *const NO_VOCALS;

struct Options {
    std::string command;
    std::vector<std::string> inputs;  // as given: files and folders
    std::vector<std::string> listed;  // read from --from-list: files only, after the inputs
    std::string from_list;
    std::string manifest;
    bool skip_existing = false;
    std::string output;
    std::string tmp;  // --tmp: the folder of the library's WAV files while a file is made
    std::string stems_json;  // "" selects all
    std::string mode;
    std::string models;
    std::string format;    // wav, flac, mp3 or ogg
    int bitrate_kbps = 0;  // lossy formats; 0 takes the default
    std::string name = "{track}_{stem}.{ext}";
    int jobs = 1;
    int threads = 0;  // per worker; 0 takes the default
    bool json = false;
    bool keep_stems = false;
    bool two_stems = false;
    bool include_stems = false;
    bool rescale = false;  // --clip-mode rescale: one gain for all outputs, so that none clips  // separate: a folder's files named as stems are inputs too
    bool quiet = false;
    bool verbose = false;
    bool version = false;  // --version: nothing after it is read but --models
};

Options parse_args(int argc, char **argv);
// Prints "stemforge: <message>" and exits with the usage status, without the usage text.
[[noreturn]] void refuse_run(const std::string &message);

// ---- plan.cpp: inputs, output names, and the checks made before any work ------------------

struct Output {
    std::string stem;  // the report key: a stem name, "instrumental" or NO_VOCALS
    std::string path;  // the final path
};

struct Input {
    std::string path;
    std::vector<Output> outputs;  // in the library's stem order
    bool present = false;         // --skip-existing found every output: nothing to do
    std::string error;            // set when the input fails before it is tried
    bool to_do() const { return !present && error.empty(); }
};

// Expands folders, names every output and refuses (exit 2) a run whose outputs clash or
// would replace an input.
std::vector<Input> plan_run(const Options &o);
// The stems a separate run writes, in the library's order.
std::vector<std::string> planned_stems(const Options &o);
// The file name of a path without its folder and extension, as the library names outputs.
std::string track_name(const std::string &path);
std::string display_name(const std::string &path);
bool same_file(const std::string &a, const std::string &b);
std::string parent_dir(const std::string &path);
// mkdir -p; returns false with errno set when a level cannot be made.
bool make_dirs(const std::string &dir);

// ---- batch.cpp: lists of inputs, outputs already there, the shared manifest --------------

// The names in a list file ("-": stdin), one a line; returns "" or an error text.
std::string read_list(const std::string &path, std::vector<std::string> *names);
// Every output of the input is there under its final name. Files get their final names only
// once complete, so a present file is a finished one.
bool outputs_present(const Input &in);
size_t inputs_to_do(const std::vector<Input> &inputs);
// Opens the manifest for appending (created if missing); returns "" or an error text.
std::string manifest_open(const std::string &path);
// Appends one line (ending in a newline); returns "" or, the first time one fails, the error.
std::string manifest_append(const std::string &line);
bool manifest_failed();

// ---- media.cpp: FFmpeg's libraries on the host side ----------------------------------------

struct Format {
    const char *name;     // wav, flac, mp3, ogg: also the extension
    const char *encoder;  // FFmpeg encoder
    const char *muxer;
    bool lossy;
};
const Format *find_format(const std::string &name);
extern const int DEFAULT_BITRATE_KBPS;
// The format's encoder, or an error text when this FFmpeg cannot write it.
std::string check_encoder(const Format &f);

// Full scale of the library's 16-bit samples: +1.0 and -1.0 are +32767 and -32767.
constexpr float PCM16_FULL_SCALE = 32767.0f;
// A source of interleaved 16-bit stereo at 44,100 Hz, a block at a time: fills block (left
// empty at the end) and returns "" or an error text.
using BlockSource = std::function<std::string(std::vector<int16_t> *block)>;
// Writes the source's signal to path in the format, a block at a time, so that it is never
// held whole; title, unless empty, is the metadata naming the stem. Returns "" or an error text.
std::string encode_stream(const BlockSource &next, const std::string &path, const Format &f, int bitrate_kbps,
                          const std::string &title);
// A WAV file that the library wrote.
BlockSource wav16_blocks(const std::string &path);
// The input decoded as the library decodes it, minus the vocals the library wrote, over the
// vocals' length (so that both stems are as long as the library's output).
BlockSource no_vocals_blocks(const std::string &input, const std::string &vocals_wav);
// The source with every sample times gain (rounded, within 16 bits).
BlockSource scaled_blocks(BlockSource source, double gain);
// The largest magnitude of the source's samples, raised into *peak; "" or an error text.
std::string peak_of(const BlockSource &source, int *peak);
// Writes the input, decoded as the library decodes it and times gain, as a 32-bit float WAV
// file at path (--clip-mode rescale hands the library this quieter copy); "" or an error.
std::string write_scaled_input(const std::string &input, double gain, const std::string &path);
void set_ffmpeg_verbose(bool verbose);

// ---- job.cpp: one input, from the library's call to the final names ---------------------

// Loads the models in this process: the one path of inline and worker runs. Sets the
// library's thread count first. Returns "" or the message to print.
std::string load_models(const Options &o);
// The line --version prints for the models a run would load: the name of their set from
// the VERSION file beside them (models/VERSION), or that there is none.
std::string models_version_line(const Options &o);
// Cores this process may use.
int available_cores();
// Threads of each worker when --threads is not given.
int default_threads(const Options &o, size_t workers);

struct Result {
    bool ok = false;
    std::string report;  // JSON object text: the tool's report with the final paths
    std::string error;
    double wall_s = 0;
};
// Separates (or mutes) one input; slot names the worker's cleanup record.
Result run_separate(const Options &o, const Input &in, int slot);
Result run_mute(const Options &o, const Input &in);

// Cleanup on a signal: each slot's private folder, removed with async-signal-safe calls.
void cleanup_register(int slot, const std::string &temp_dir);
void cleanup_clear(int slot);
void cleanup_all_now();           // async-signal-safe
void cleanup_slot_now(int slot);  // the folder of a worker that died
// Registers the folders of a pool's slots, which the workers create and the parent removes
// when a worker is stopped.
void register_worker_dirs(const Options &o, int slots);
// Where a run's library writes its WAV files for outputs in output_dir: --tmp, else there.
std::string staging_dir(const Options &o, const std::string &output_dir);
// Removes the private folders in dir (.stemforge-PID-N) of runs that are gone: killed
// outright, they could not remove their own. A folder a live run holds stays.
void remove_abandoned_temp_dirs(const std::string &dir);
// The private folder of a slot's runs inside dir.
std::string temp_dir_path(const std::string &dir, int slot);
// The bytes the library writes for a file of duration_s seconds into `outputs` WAV files.
double library_bytes(double duration_s, int outputs);
constexpr int MAX_SLOTS = 64;

// ---- report.cpp: reports through yyjson ----------------------------------------------------

double report_number(const std::string &json, const char *key, double fallback);
std::string report_string(const std::string &json, const char *key);
// The stem entries (string values other than "path" and "mode") in report order.
using LibraryFiles = std::vector<std::pair<std::string, std::string>>;
LibraryFiles report_paths(const std::string &json);
// The tool's report: the stems given with their final paths, then the library's other
// entries (its own stem paths, inside the private folder, left out).
// path replaces the library's "path" entry (a mute's output).
// gain, when not negative, is added as "gain" (--clip-mode rescale).
std::string rebuild_report(const std::string &library_json, const std::vector<Output> &stems, const std::string &path,
                           double gain = -1);
std::string json_line(const std::string &input, const Result &r);
bool is_utf8(const std::string &text);
// "the name is not UTF-8, which HOLDER cannot hold".
std::string not_utf8(const char *holder);
// The --json line of an input whose outputs were all there.
std::string skipped_json_line(const Input &in);
// The manifest's line: status "done", "skipped" or "failed"; duration < 0 writes null.
std::string manifest_line(const Input &in, const char *status, const Result &r, double duration_s, double elapsed_s);
std::string probe_text(const std::string &file, const std::string &json);
std::string result_text(const std::string &file, const std::string &json);
std::string clock_text(double seconds);

// ---- speed.cpp: the speed of earlier runs ----------------------------------------------------

// The tool's cache folder, $XDG_CACHE_HOME/stemforge or ~/.cache/stemforge ("" without either).
std::string user_cache_dir();
// Model-seconds of audio per second measured for a set-up in an earlier run; 0 when none.
double cached_speed(const std::string &key);
// Keeps the figure for the set-up, replacing its earlier one.
void store_speed(const std::string &key, double rate);

// ---- progress.cpp: the terminal ------------------------------------------------------------

class Progress;
Progress *progress_new(bool terminal, bool quiet, int total, const std::string &speed_key);
void progress_start(Progress *p);
void progress_started(Progress *p, int slot, int index, const std::string &name, double duration_s, double models);
void progress_finished(Progress *p, int slot, bool ok, double duration_s, double models, double wall_s);
// The slot's file is written into dir, expected_bytes in all: its share done is how much of
// that is there (the library writes its outputs as it goes, all of them together).
void progress_watch(Progress *p, int slot, const std::string &dir, double expected_bytes);
void progress_skipped(Progress *p, const std::string &name);
void progress_print(Progress *p, bool to_stdout, const std::string &text);
void progress_error(Progress *p, const std::string &file, const std::string &message);
// Runs around a fork so that the child inherits no lock held by another thread.
void progress_lock(Progress *p);
void progress_unlock(Progress *p);
void progress_stop(Progress *p);
void progress_free(Progress *p);
void progress_erase_now();  // async-signal-safe
// Where the terminal's stderr is while stderr itself is captured (async-signal-safe).
int progress_terminal_fd();

// ---- workers.cpp: the runs ------------------------------------------------------------------

// Separates every input, inline or in worker processes; returns the number that failed, or
// -1 when the models did not load.
int separate_all(const Options &o, const std::vector<Input> &inputs, Progress *p);
double probe_duration(const std::string &file);
// Installs the handlers that end a run cleanly on SIGINT and SIGTERM.
void install_interrupt_handlers(int total);
