// INTERNAL: the library's names inside the C API, in one header. What the sections of
// src/stemforge_core.cpp and src/fft.cpp share, and every name the tests (tests/) and the
// fuzz targets (fuzz/) reach inside the library: they include this header and no other of
// src/. The transforms' interface, src/fft.h, comes with it. Never installed; nothing
// declared here is exported (src/stemforge.map lists the seven functions that are). The
// groups below follow the banners of src/stemforge_core.cpp.
#ifndef STEMFORGE_INTERNAL_H
#define STEMFORGE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <yyjson.h>

#include "fft.h"

static_assert(YYJSON_VERSION_HEX >= 0x000A00, "yyjson 0.10 or later is needed");

enum {
    SAMPLE_RATE = 44100,
    FFT_SIZE = 4096,
    HOP_SIZE = 1024,
    NUM_BINS = 2049,
    CHUNK_FRAMES = 100,
    CHUNK_STEP = 75,
    CHUNK_OVERLAP = 25,
    NUM_STEMS = 4,
    WRITE_BLOCK_FRAMES = 4410,
    MIN_FRAMES = 4410,
};
// One model tensor: [1, 2, NUM_BINS, CHUNK_FRAMES] floats, frame index fastest.
constexpr int MODEL_VALUES = 2 * NUM_BINS * CHUNK_FRAMES;
constexpr int64_t DECODE_GROW_FRAMES = 4194304;
constexpr int RESAMPLE_HEADROOM = 8;

// The stems in the library's order, the one order of every list of stems in the tree: the
// models (umxl_<stem>.onnx), the lanes of a run and the entries of a report go in it, and
// the instrumental, the mix of the last three, comes after them. The tool (tools/cli/
// options.cpp) restates it, as a host may not include this header, and so does the Python
// side (bindings/python/stemforge/shared.py); the binding's tests compare both with this.
inline constexpr const char *STEM_NAMES[NUM_STEMS] = {"vocals", "other", "bass", "drums"};
inline constexpr const char INSTRUMENTAL[] = "instrumental";

// Boundary and state.
extern int g_ready;
extern char g_err[1024];
extern char *g_json_sink;  // the last result text, of any length (null before the first)
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Sends this thread's set_err messages to buf while it lives (the threads of a run).
struct ErrTarget {
    explicit ErrTarget(char *buf);
    ~ErrTarget();
    ErrTarget(const ErrTarget &) = delete;
    ErrTarget &operator=(const ErrTarget &) = delete;
    char *previous;
};
int finish_json(yyjson_mut_doc *doc, const char **out_json);
void join_path(char *buf, size_t size, const char *dir, const char *name);
std::string join_path(const std::string &dir, const std::string &name);

// Window tables.
extern float g_win[FFT_SIZE];
extern float g_win2[FFT_SIZE];
void build_windows();

// Model runtime.
int run_stem_model(int stem, const float *input, float *output);
// The optional joint model beside the four: the input of a stem's model, all four stems'
// magnitudes out in one run, output 0 of shape JOINT_OUTPUT_SHAPE ([1][stem in STEM_NAMES
// order][2][NUM_BINS][CHUNK_FRAMES], NUM_STEMS * MODEL_VALUES floats). stemforge_init loads
// it when the model directory holds it.
inline constexpr const char JOINT_MODEL_FILE[] = "umxl_joint.onnx";
constexpr int JOINT_OUTPUT_DIMS = 5;
inline constexpr int64_t JOINT_OUTPUT_SHAPE[JOINT_OUTPUT_DIMS] = {1, NUM_STEMS, 2, NUM_BINS, CHUNK_FRAMES};
bool joint_model_loaded();
// Runs the joint model once on one chunk into output, which has room for all four stems
// (NUM_STEMS * MODEL_VALUES floats), then moves stem stems[i] to output + i * MODEL_VALUES
// for i < count; stems ascend.
int run_joint_model(const float *input, const int *stems, int count, float *output);

// Decoding.
int decode_audio(const char *path, float **out_pcm, int *out_frames);

// WAV writer.
struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct WavWriter {
    AVFormatContext *format_ctx;
    AVStream *stream;
    AVCodecContext *encoder_ctx;
    int64_t next_pts;  // frames written so far: the timestamp of the next block
    std::string shown; // the file's name in messages
};
int wav_open(WavWriter *w, const char *path);
// As wav_open, with shown in the messages in place of path (a file written under a
// temporary name is reported under its final one).
int wav_open_as(WavWriter *w, const char *path, const char *shown);
int wav_write(WavWriter *w, const float *samples, int frames);
// Closes the file whatever happens and reports nothing.
void wav_close(WavWriter *w);
// Closes the file whatever happens; -1 with "wav write failed for <file>: <reason>" when
// the encoder, the trailer or the file refused bytes, so the file is not complete.
int wav_finish(WavWriter *w);

// Separation engine.
struct ChunkPlan {
    int frame_count;
    int chunk_count;
    int last_frame;
    int analysed_length;
};
ChunkPlan make_chunk_plan(int n);
// A run analyses the signal padded with zeros so that every input position lies under
// four overlapping frames, where the window-square sum is full: FRAME_PAD positions before
// the input, and after it enough that its last position is covered by the last frame. The
// outputs hold the input's positions only. padded_length gives the padded signal's length
// (the chunk plan of a run is that of the padded length).
constexpr int FRAME_PAD = FFT_SIZE - HOP_SIZE;
constexpr int64_t padded_length_of(int64_t n) {
    return FFT_SIZE + (int64_t)HOP_SIZE * ((FRAME_PAD + n - 1) / HOP_SIZE);
}
inline int padded_length(int n) { return (int)padded_length_of(n); }
// The longest signal a run takes: its padded length still fits an int.
constexpr int64_t MAX_SIGNAL_FRAMES = 2147483647 - 2 * FFT_SIZE;
// The mixture spectra of one chunk in flight: [2 channels][CHUNK_FRAMES][NUM_BINS complex].
constexpr int SPEC_VALUES = 2 * CHUNK_FRAMES * 2 * NUM_BINS;
// Ring sizes of a run, in positions (powers of two). The input ring holds the decoded
// signal from the first chunk not yet analysed on; an accumulator ring, one per stem and
// channel, the positions from the first not yet written on. 1024 hops hold the
// 75 x 8 + 103 hops that eight chunks in flight span, with room for decoding ahead.
constexpr int64_t INPUT_RING = (int64_t)1024 * HOP_SIZE;
constexpr int64_t ACC_RING = (int64_t)1024 * HOP_SIZE;
// Where the threads of the last separation run spent their time: the wall time of its
// tasks summed by stage, and the number of threads it ran on (for the benchmarks).
constexpr int ENGINE_STAGES = 5;
extern const char *const ENGINE_STAGE_NAMES[ENGINE_STAGES];
struct EngineStats {
    double busy_s[ENGINE_STAGES];
    int threads;
};
extern EngineStats g_engine_stats;
// The environment variable that caps the threads of a separation run.
constexpr const char *THREADS_VARIABLE = "STEMFORGE_THREADS";
// Separates a whole signal held in memory: the engine that the operations run on a stream
// (the input decoded as the chunks take it), with the same outputs, temporary names and
// report entries.
int do_separate(const float *pcm, int n, const int *stem_flags, const char *out_dir, const char *base,
                yyjson_mut_doc *doc, yyjson_mut_val *root);

// A private folder that a run writes its outputs into before they are moved to their
// final names; removed with whatever it still holds when the holder goes.
struct StageDir {
    std::string path;  // empty until made
    // Creates a uniquely named folder inside parent; -1 with the message set.
    int make(const char *parent);
    StageDir() = default;
    StageDir(const StageDir &) = delete;
    StageDir &operator=(const StageDir &) = delete;
    ~StageDir();
};

// Operations.
// The file-name stem of path: its last component, cut to BASE_NAME_SIZE - 1 bytes, without
// its last extension. out holds BASE_NAME_SIZE bytes.
constexpr size_t BASE_NAME_SIZE = 512;
void base_name(const char *path, char *out);
std::string mute_stem_dir(const char *out_path);

#endif
