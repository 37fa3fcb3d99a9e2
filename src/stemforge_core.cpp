// stemforge core. The banners stand in layers, each using only those above it: boundary and
// state, window tables, model runtime, decoding and probe, WAV writer, separation engine,
// operations. A request enters at the bottom, in the operations, and climbs: read from there
// up to follow one, or from the top down to meet every name before its use (ARCHITECTURE.md).
#include "stemforge.h"
#include "stemforge_internal.h"
#include "fft.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <dirent.h>
#include <fcntl.h>

#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}
#include <onnxruntime_c_api.h>

// =====================================================================================
// Boundary and state
// =====================================================================================

int g_ready = 0;
char g_err[1024];
char *g_json_sink = nullptr;
static const size_t JSON_SINK_START = 8192;

static const char VERSION[] = "1.0.0";
static const char NOT_READY[] = "not initialized \xE2\x80\x94 call stemforge_init first";

// While a thread of a separation run works on a task, its messages go to the task's own
// buffer; the run hands the first failure's message on to g_err.
static thread_local char *t_err = nullptr;

ErrTarget::ErrTarget(char *buf) : previous(t_err) { t_err = buf; }
ErrTarget::~ErrTarget() { t_err = previous; }

void set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_err ? t_err : g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

namespace {
struct DocFree {
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using DocPtr = std::unique_ptr<yyjson_mut_doc, DocFree>;

// A new result document whose root is an empty object; the root is null when memory ran out.
DocPtr new_result_doc(yyjson_mut_val **root) {
    DocPtr doc(yyjson_mut_doc_new(nullptr));
    *root = nullptr;
    if (doc) {
        yyjson_mut_val *obj = yyjson_mut_obj(doc.get());
        if (obj) {
            yyjson_mut_doc_set_root(doc.get(), obj);
            *root = obj;
        }
    }
    return doc;
}

// Runs one exported operation so that no C++ exception crosses the C boundary.
template <typename F>
int guarded(F &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        set_err("oom");
    } catch (...) {
        set_err("internal error");
    }
    return -1;
}
}  // namespace

int finish_json(yyjson_mut_doc *doc, const char **out_json) {
    DocPtr owned(doc);
    yyjson_mut_val *root = doc ? yyjson_mut_doc_get_root(doc) : nullptr;
    char *text = root ? yyjson_mut_val_write_opts(root, 0, nullptr, nullptr, nullptr) : nullptr;
    owned.reset();
    if (!text) {
        set_err("json build failed");
        return -1;
    }
    // The result buffer grows to whatever length the report's paths need; the previous
    // result stays in it until the new one is complete.
    static size_t capacity = 0;
    const size_t len = strlen(text);
    if (len + 1 > capacity) {
        const size_t grown = len + 1 > JSON_SINK_START ? len + 1 : JSON_SINK_START;
        char *p = (char *)realloc(g_json_sink, grown);
        if (!p) {
            free(text);
            set_err("oom (result text)");
            return -1;
        }
        g_json_sink = p;
        capacity = grown;
    }
    memcpy(g_json_sink, text, len + 1);
    free(text);
    *out_json = g_json_sink;
    return 0;
}

std::string join_path(const std::string &dir, const std::string &name) {
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
    return dir + "/" + name;
}

void join_path(char *buf, size_t size, const char *dir, const char *name) {
    size_t len = strlen(dir);
    const char *fmt = (len > 0 && (dir[len - 1] == '/' || dir[len - 1] == '\\')) ? "%s%s" : "%s/%s";
    snprintf(buf, size, fmt, dir, name);
}

extern "C" STEMFORGE_API const char *stemforge_version(void) { return VERSION; }

extern "C" STEMFORGE_API const char *stemforge_last_error(void) { return g_err; }

// =====================================================================================
// Window tables
// =====================================================================================

float g_win[FFT_SIZE];
float g_win2[FFT_SIZE];

// 2 pi rounded to float: the window's angle is computed in float, as it always was.
constexpr float TWO_PI = 6.2831855f;

void build_windows() {
    for (int k = 0; k < FFT_SIZE; k++) {
        float theta = ((float)k * TWO_PI) * (1.0f / (float)FFT_SIZE);
        float c = k == 0 ? 1.0f : cosf(theta);
        g_win[k] = (1.0f - c) * 0.5f;
    }
    for (int k = 0; k < FFT_SIZE; k++) g_win2[k] = g_win[k] * g_win[k];
}

// =====================================================================================
// Model runtime
// =====================================================================================

static const int ORT_API_VERSION_USED = 27;
static const OrtApi *api = nullptr;
static OrtEnv *g_env = nullptr;
static OrtSession *g_sess[NUM_STEMS] = {nullptr, nullptr, nullptr, nullptr};
// The optional joint model (JOINT_MODEL_FILE): null when the model directory has none.
static OrtSession *g_joint = nullptr;
static OrtAllocator *g_alloc = nullptr;
static const char NO_API[] = "onnx runtime does not provide API version 27";

static const OrtApi *ort_api() {
    if (!api) {
        const OrtApiBase *base = OrtGetApiBase();
        if (base) api = base->GetApi(ORT_API_VERSION_USED);
    }
    return api;
}

static void ort_fail(const char *label, OrtStatus *status) {
    if (!status) {
        set_err("%s: %s", label, "?");
        return;
    }
    const char *msg = ort_api()->GetErrorMessage(status);
    set_err("%s: %s", label, msg ? msg : "unknown");
    ort_api()->ReleaseStatus(status);
}

namespace {
struct ValueFree {
    void operator()(OrtValue *v) const { ort_api()->ReleaseValue(v); }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueFree>;

struct OptionsFree {
    void operator()(OrtSessionOptions *o) const { ort_api()->ReleaseSessionOptions(o); }
};
using OptionsPtr = std::unique_ptr<OrtSessionOptions, OptionsFree>;

struct NameFree {
    void operator()(char *name) const {
        OrtStatus *st = ort_api()->AllocatorFree(g_alloc, name);
        if (st) ort_api()->ReleaseStatus(st);
    }
};
using NamePtr = std::unique_ptr<char, NameFree>;

struct MemoryInfoFree {
    void operator()(OrtMemoryInfo *i) const { ort_api()->ReleaseMemoryInfo(i); }
};
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, MemoryInfoFree>;

struct TypeInfoFree {
    void operator()(OrtTensorTypeAndShapeInfo *i) const { ort_api()->ReleaseTensorTypeAndShapeInfo(i); }
};
using TypeInfoPtr = std::unique_ptr<OrtTensorTypeAndShapeInfo, TypeInfoFree>;

// The labels of one use of the run sequence: a model run, or the warm-up.
struct RunLabels {
    const char *create_tensor, *input_data, *output_name, *run, *output_data;
};
const RunLabels RUN_LABELS = {"OrtCreateTensorAsOrtValue", "OrtGetTensorMutableData", "OrtSessionGetOutputName",
                              "OrtRun", "OrtRun out ptr"};
const RunLabels WARMUP_LABELS = {"warmup CreateTensorAsOrtValue", "warmup GetTensorMutableData",
                                 "warmup SessionGetOutputName", "warmup OrtRun", "warmup out ptr"};

// Checks that a model's output is the float tensor the engine copies: values floats, and
// for the joint model the shape JOINT_OUTPUT_SHAPE. what names the model in the messages.
int check_output(const char *what, size_t values, bool joint, const OrtValue *value) {
    const OrtApi *a = ort_api();
    OrtTensorTypeAndShapeInfo *raw = nullptr;
    OrtStatus *st = a->GetTensorTypeAndShape(value, &raw);
    if (st) {
        ort_fail("OrtGetTensorTypeAndShape", st);
        return -1;
    }
    TypeInfoPtr info(raw);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t count = 0;
    if ((st = a->GetTensorElementType(info.get(), &type)) != nullptr) {
        ort_fail("OrtGetTensorElementType", st);
        return -1;
    }
    if ((st = a->GetTensorShapeElementCount(info.get(), &count)) != nullptr) {
        ort_fail("OrtGetTensorShapeElementCount", st);
        return -1;
    }
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        set_err("model output for %s is not a float tensor", what);
        return -1;
    }
    if (count != values) {
        set_err("model output for %s has %zu values, expected %zu", what, count, values);
        return -1;
    }
    if (!joint) return 0;
    size_t dims = 0;
    int64_t shape[JOINT_OUTPUT_DIMS] = {};
    if ((st = a->GetDimensionsCount(info.get(), &dims)) == nullptr && dims == JOINT_OUTPUT_DIMS)
        st = a->GetDimensions(info.get(), shape, JOINT_OUTPUT_DIMS);
    if (st) {
        ort_fail("OrtGetDimensions", st);
        return -1;
    }
    if (dims != JOINT_OUTPUT_DIMS || memcmp(shape, JOINT_OUTPUT_SHAPE, sizeof shape) != 0) {
        set_err("model output for %s is not shaped [1, %d, 2, %d, %d]", what, NUM_STEMS, NUM_BINS, CHUNK_FRAMES);
        return -1;
    }
    return 0;
}

// The model that one pass of the run sequence runs: a stem's file or the joint file.
struct Model {
    OrtSession *session;
    const char *what;  // its name in messages
    bool joint;
};
Model stem_model(int stem) { return {g_sess[stem], STEM_NAMES[stem], false}; }
Model joint_model() { return {g_joint, JOINT_MODEL_FILE, true}; }

// A tensor over the caller's buffer of floats, for a joint model's run: its input read and
// its output written in place. (Tensors of that size allocated and freed for every chunk
// leave the heap growing over a long input.)
int wrap_buffer(float *buffer, const int64_t *shape, size_t dims, size_t values, ValuePtr *out) {
    const OrtApi *a = ort_api();
    OrtMemoryInfo *raw_info = nullptr;
    OrtStatus *st = a->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &raw_info);
    if (st) {
        ort_fail("OrtCreateCpuMemoryInfo", st);
        return -1;
    }
    MemoryInfoPtr info(raw_info);
    OrtValue *raw = nullptr;
    st = a->CreateTensorWithDataAsOrtValue(info.get(), buffer, sizeof(float) * values, shape, dims,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw);
    if (st) {
        ort_fail("OrtCreateTensorWithDataAsOrtValue", st);
        return -1;
    }
    out->reset(raw);
    return 0;
}

// One pass of a model over one chunk: input tensor, output name, Run, output data. A null
// input runs on zeros (the warm-up). The output is checked (a joint model's always, so its
// warm-up checks its shape), then a stem's MODEL_VALUES values are copied to output; a null
// output copies nothing. With a non-null joint_output the joint model's run writes its whole
// output there instead, shape-checked by the runtime.
int run_sequence(const Model &model, const float *input, float *output, const RunLabels &labels,
                 float *joint_output = nullptr) {
    const OrtApi *a = ort_api();
    static const int64_t shape[4] = {1, 2, NUM_BINS, CHUNK_FRAMES};
    OrtStatus *st = nullptr;
    ValuePtr in;
    if (joint_output && input) {  // Run only reads its input
        if (wrap_buffer(const_cast<float *>(input), shape, 4, MODEL_VALUES, &in) != 0) return -1;
    } else {
        OrtValue *raw_in = nullptr;
        st = a->CreateTensorAsOrtValue(g_alloc, shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_in);
        if (st) {
            ort_fail(labels.create_tensor, st);
            return -1;
        }
        in.reset(raw_in);
        float *in_data = nullptr;
        if ((st = a->GetTensorMutableData(in.get(), (void **)&in_data)) != nullptr) {
            ort_fail(labels.input_data, st);
            return -1;
        }
        if (input)
            memcpy(in_data, input, sizeof(float) * MODEL_VALUES);
        else
            memset(in_data, 0, sizeof(float) * MODEL_VALUES);
    }

    char *raw_name = nullptr;
    if ((st = a->SessionGetOutputName(model.session, 0, g_alloc, &raw_name)) != nullptr) {
        ort_fail(labels.output_name, st);
        return -1;
    }
    NamePtr name(raw_name);
    const char *in_names[1] = {"spectrogram"};
    const char *out_names[1] = {name.get()};
    const OrtValue *inputs[1] = {in.get()};
    ValuePtr direct;
    if (joint_output &&
        wrap_buffer(joint_output, JOINT_OUTPUT_SHAPE, JOINT_OUTPUT_DIMS, NUM_STEMS * MODEL_VALUES, &direct) != 0)
        return -1;
    OrtValue *raw_out = direct.release();
    st = a->Run(model.session, nullptr, in_names, inputs, 1, out_names, 1, &raw_out);
    in.reset();
    ValuePtr out(raw_out);
    if (st) {
        ort_fail(labels.run, st);
        return -1;
    }
    if (joint_output) return 0;
    float *out_data = nullptr;
    if ((st = a->GetTensorMutableData(out.get(), (void **)&out_data)) != nullptr) {
        ort_fail(labels.output_data, st);
        return -1;
    }
    const size_t values = (size_t)MODEL_VALUES * (model.joint ? NUM_STEMS : 1);
    if ((output || model.joint) && check_output(model.what, values, model.joint, out.get()) != 0) return -1;
    if (output) memcpy(output, out_data, sizeof(float) * MODEL_VALUES);
    return 0;
}

void release_sessions() {
    for (int s = 0; s < NUM_STEMS; s++) {
        if (g_sess[s]) {
            ort_api()->ReleaseSession(g_sess[s]);
            g_sess[s] = nullptr;
        }
    }
    if (g_joint) {
        ort_api()->ReleaseSession(g_joint);
        g_joint = nullptr;
    }
}

void release_env() {
    if (g_env) {
        ort_api()->ReleaseEnv(g_env);
        g_env = nullptr;
    }
}

// Undo a partly done initialisation unless it completed: the sessions in slot order,
// then (through its own holder, declared between) the options, then the environment.
struct EnvGuard {
    bool keep = false;
    ~EnvGuard() {
        if (!keep) release_env();
    }
};
struct SessionsGuard {
    bool keep = false;
    ~SessionsGuard() {
        if (!keep) release_sessions();
    }
};
}  // namespace

int run_stem_model(int stem, const float *input, float *output) {
    return run_sequence(stem_model(stem), input, output, RUN_LABELS);
}

int run_joint_model(const float *input, const int *stems, int count, float *output) {
    if (run_sequence(joint_model(), input, nullptr, RUN_LABELS, output) != 0) return -1;
    for (int i = 0; i < count; i++)  // stems ascend, so stems[i] >= i: no block is overwritten unread
        if (stems[i] != i)
            memmove(output + (size_t)i * MODEL_VALUES, output + (size_t)stems[i] * MODEL_VALUES,
                    sizeof(float) * MODEL_VALUES);
    return 0;
}

bool joint_model_loaded() { return g_joint != nullptr; }

namespace {
// Loads and warms up the joint model when the model directory holds one. Its failures name
// its path (the runtime's own words do not always).
int load_joint_model(const char *model_dir, const OrtSessionOptions *opts) {
    char path[1024];
    join_path(path, sizeof path, model_dir, JOINT_MODEL_FILE);
    struct stat st_buf;
    if (stat(path, &st_buf) != 0) return 0;
    const OrtApi *a = ort_api();
    int rc = 0;
    OrtStatus *st = a->CreateSession(g_env, path, opts, &g_joint);
    if (st) {
        g_joint = nullptr;
        ort_fail("OrtCreateSession", st);
        rc = -1;
    } else {
        rc = run_sequence(joint_model(), nullptr, nullptr, WARMUP_LABELS);
    }
    if (rc != 0 && !strstr(g_err, path)) {
        char why[sizeof g_err];
        snprintf(why, sizeof why, "%s", g_err);
        set_err("%s: %s", path, why);
    }
    return rc;
}
}  // namespace

static int init_runtime(const char *model_dir) {
    const OrtApi *a = ort_api();
    if (!a) {
        set_err("%s", NO_API);
        return -1;
    }
    EnvGuard env_guard;
    // The runtime records usage events under the user's home unless told not to; a library
    // that hosts embed sends nothing about them. A host's own setting stands.
    setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    OrtStatus *st = a->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "morvane-stemforge", &g_env);
    if (st) {
        g_env = nullptr;
        ort_fail("OrtEnvCreate", st);
        return -1;
    }
    if ((st = a->DisableTelemetryEvents(g_env)) != nullptr) a->ReleaseStatus(st);
    OrtSessionOptions *raw_opts = nullptr;
    if ((st = a->CreateSessionOptions(&raw_opts)) != nullptr) {
        ort_fail("OrtSessionOptionsCreate", st);
        return -1;
    }
    OptionsPtr opts(raw_opts);
    // The setters' outcomes do not stop the initialisation.
    if ((st = a->SetIntraOpNumThreads(opts.get(), 2)) != nullptr) a->ReleaseStatus(st);
    if ((st = a->SetSessionExecutionMode(opts.get(), ORT_SEQUENTIAL)) != nullptr) a->ReleaseStatus(st);
    if ((st = a->SetSessionGraphOptimizationLevel(opts.get(), ORT_ENABLE_ALL)) != nullptr) a->ReleaseStatus(st);
    // The engine runs the stems' models side by side: the runtime's threads wait for work
    // asleep rather than spinning on cores that other runs need.
    if ((st = a->AddSessionConfigEntry(opts.get(), "session.intra_op.allow_spinning", "0")) != nullptr)
        a->ReleaseStatus(st);
    if ((st = a->GetAllocatorWithDefaultOptions(&g_alloc)) != nullptr) {
        ort_fail("OrtGetAllocatorWithDefaultOptions", st);
        return -1;
    }
    SessionsGuard sessions_guard;
    for (int s = 0; s < NUM_STEMS; s++) {
        char file[64], path[1024];
        snprintf(file, sizeof file, "umxl_%s.onnx", STEM_NAMES[s]);
        join_path(path, sizeof path, model_dir, file);
        if ((st = a->CreateSession(g_env, path, opts.get(), &g_sess[s])) != nullptr) {
            g_sess[s] = nullptr;
            ort_fail("OrtCreateSession", st);
            return -1;
        }
    }
    for (int s = 0; s < NUM_STEMS; s++)
        if (run_sequence(stem_model(s), nullptr, nullptr, WARMUP_LABELS) != 0) return -1;
    if (load_joint_model(model_dir, opts.get()) != 0) return -1;
    sessions_guard.keep = true;
    env_guard.keep = true;
    return 0;
}

extern "C" STEMFORGE_API int stemforge_init(const char *model_dir) {
    if (g_ready) return 0;
    if (!model_dir || !*model_dir) {
        set_err("model_dir is empty");
        return -1;
    }
    build_windows();
    if (fft_plan_build() != 0) {
        set_err("oom (fft plan)");
        return -1;
    }
    if (init_runtime(model_dir) != 0) return -1;
    g_err[0] = '\0';
    g_ready = 1;
    return 0;
}

extern "C" STEMFORGE_API void stemforge_cleanup(void) {
    if (ort_api()) {
        release_sessions();
        release_env();
    }
    fft_plan_release();
    g_ready = 0;
}

// =====================================================================================
// Decoding and probe
// =====================================================================================

namespace {
// Holders for FFmpeg objects whose free function takes the address of the pointer.
template <typename T, void (*Free)(T **)>
struct FreeRef {
    void operator()(T *p) const { Free(&p); }
};
using InputPtr = std::unique_ptr<AVFormatContext, FreeRef<AVFormatContext, avformat_close_input>>;
using CodecPtr = std::unique_ptr<AVCodecContext, FreeRef<AVCodecContext, avcodec_free_context>>;
using SwrPtr = std::unique_ptr<SwrContext, FreeRef<SwrContext, swr_free>>;
using FramePtr = std::unique_ptr<AVFrame, FreeRef<AVFrame, av_frame_free>>;
using PacketPtr = std::unique_ptr<AVPacket, FreeRef<AVPacket, av_packet_free>>;
struct MemFree {
    void operator()(void *p) const { free(p); }
};
using FloatBuf = std::unique_ptr<float, MemFree>;

// Opens a media file and picks its best audio stream, as the probe and the decoder both do.
int open_audio_input(const char *path, InputPtr *input, int *stream_index) {
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0) {
        set_err("cannot open %s", path);
        return -1;
    }
    InputPtr in(fmt);
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        set_err("no stream info for %s", path);
        return -1;
    }
    int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (idx < 0) {
        set_err("no audio stream in %s", path);
        return -1;
    }
    *input = std::move(in);
    *stream_index = idx;
    return 0;
}

// The input side the resampler is set up for.
struct ResampleInput {
    AVChannelLayout layout;
    AVSampleFormat format;
    int rate;
};

// Mono and stereo streams take the layout their channel count names; a stream of more
// channels keeps its own layout so the resampler downmixes all of them.
void stream_layout(int channels, const AVChannelLayout &decoded, AVChannelLayout *out) {
    if (channels == 1) {
        *out = AV_CHANNEL_LAYOUT_MONO;
    } else if (channels > 2 && decoded.nb_channels == channels && decoded.order != AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_copy(out, &decoded);
    } else if (channels > 2) {
        av_channel_layout_default(out, channels);
    } else {
        *out = AV_CHANNEL_LAYOUT_STEREO;
    }
}

// No real recording runs faster than 768 kHz. A damaged header that claims a rate near
// 1 GHz would have the resampler build a filter of about a gigabyte for a few bytes of
// audio, so such a stream is refused like any other the resampler cannot take.
constexpr int MAX_INPUT_RATE = 768000;

SwrContext *make_resampler(const ResampleInput &in) {
    if (in.rate > MAX_INPUT_RATE) return nullptr;
    SwrContext *swr = nullptr;
    AVChannelLayout out_layout = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, SAMPLE_RATE,
                            const_cast<AVChannelLayout *>(&in.layout), in.format, in.rate, 0, nullptr) < 0 ||
        !swr)
        return nullptr;
    if (swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

// Accumulates the resampled signal in one buffer that grows by doubling.
struct PcmBuilder {
    FloatBuf buf;
    int64_t capacity = 0;
    int64_t held = 0;
    int64_t grow = DECODE_GROW_FRAMES;  // the first capacity; later ones double it

    int reserve(int64_t room) {
        if (held + room <= capacity) return 0;
        int64_t cap = grow;
        while (cap < held + room) cap *= 2;
        void *p = realloc(buf.get(), (size_t)cap * 2 * sizeof(float));
        if (!p) {
            set_err("oom (audio buffer)");
            return -1;
        }
        buf.release();
        buf.reset((float *)p);
        capacity = cap;
        return 0;
    }
    float *end() { return buf.get() + 2 * held; }
};

struct Decoder {
    AVCodecContext *codec;
    int channels;  // as the stream parameters report them
    ResampleInput cfg;
    SwrPtr swr;
    PcmBuilder pcm;
    int64_t total;  // frames produced since the start, whether still held or handed on

    // Counts got more frames as held; the signal must stay countable in an int.
    int add(int got) {
        pcm.held += got;
        total += got;
        if (total > MAX_SIGNAL_FRAMES) {
            set_err("audio too long (%lld samples)", (long long)total);
            return -1;
        }
        return 0;
    }

    ~Decoder() { av_channel_layout_uninit(&cfg.layout); }

    // Lets out what the resampler still holds before it is set up anew.
    int drain_resampler() {
        for (;;) {
            int pending = swr_get_out_samples(swr.get(), 0);
            if (pending <= 0) return 0;
            if (pcm.reserve(pending) != 0) return -1;
            uint8_t *out[1] = {(uint8_t *)pcm.end()};
            int got = swr_convert(swr.get(), out, pending, nullptr, 0);
            if (got < 0) {
                set_err("resample failed");
                return -1;
            }
            if (got == 0) return 0;
            if (add(got) != 0) return -1;
        }
    }

    // A frame whose rate, format or layout differs from the resampler's set-up gets a new one.
    int match_frame(const AVFrame *frame) {
        int rate = frame->sample_rate > 0 ? frame->sample_rate : cfg.rate;
        AVSampleFormat format = (AVSampleFormat)frame->format;
        bool same_layout = frame->ch_layout.nb_channels == 0 ||
                           (frame->ch_layout.nb_channels <= 2
                                ? frame->ch_layout.nb_channels == cfg.layout.nb_channels
                                : av_channel_layout_compare(&frame->ch_layout, &cfg.layout) == 0);
        if (rate == cfg.rate && format == cfg.format && same_layout) return 0;
        if (drain_resampler() != 0) return -1;
        ResampleInput next = {};
        if (same_layout)
            av_channel_layout_copy(&next.layout, &cfg.layout);
        else
            stream_layout(frame->ch_layout.nb_channels, frame->ch_layout, &next.layout);
        next.format = format;
        next.rate = rate;
        swr.reset(make_resampler(next));
        av_channel_layout_uninit(&cfg.layout);
        cfg = next;
        if (!swr) {
            set_err("resampler init failed");
            return -1;
        }
        return 0;
    }

    int take_frame(const AVFrame *frame) {
        if (match_frame(frame) != 0) return -1;
        int64_t room = (int64_t)frame->nb_samples * SAMPLE_RATE / cfg.rate + RESAMPLE_HEADROOM;
        if (pcm.reserve(room) != 0) return -1;
        uint8_t *out[1] = {(uint8_t *)pcm.end()};
        int got = swr_convert(swr.get(), out, (int)room, (const uint8_t **)frame->extended_data, frame->nb_samples);
        if (got < 0) {
            set_err("resample failed");
            return -1;
        }
        return add(got);
    }

    int receive_all(AVFrame *frame) {
        while (avcodec_receive_frame(codec, frame) == 0) {
            int rc = take_frame(frame);
            av_frame_unref(frame);
            if (rc != 0) return -1;
        }
        return 0;
    }
};

// An input being decoded: the demuxer, the decoder and resampler, and the frames produced
// by the last pump that the reader has not taken yet (decoder.pcm).
struct AudioStream {
    InputPtr input;
    int idx = -1;
    CodecPtr codec;
    FramePtr frame;
    PacketPtr packet;
    Decoder d{nullptr, 0, {}, nullptr, {}, 0};
    bool ended = false;  // the input, the decoder and the resampler are drained
};

int too_short(int64_t frames) {
    set_err("audio too short (%lld samples)", (long long)frames);
    return -1;
}

// Opens path for decoding; grow is the first capacity of the frame buffer.
int open_stream(const char *path, AudioStream *s, int64_t grow) {
    if (open_audio_input(path, &s->input, &s->idx) != 0) return -1;
    AVStream *stream = s->input->streams[s->idx];
    const AVCodec *dec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!dec) {
        set_err("no decoder for codec id %d", (int)stream->codecpar->codec_id);
        return -1;
    }
    s->codec.reset(avcodec_alloc_context3(dec));
    if (!s->codec) {
        set_err("oom");
        return -1;
    }
    AVCodecContext *codec = s->codec.get();
    avcodec_parameters_to_context(codec, stream->codecpar);
    if (avcodec_open2(codec, dec, nullptr) < 0) {
        set_err("decoder open failed");
        return -1;
    }

    Decoder &d = s->d;
    d.codec = codec;
    d.channels = stream->codecpar->ch_layout.nb_channels;
    d.pcm.grow = grow;
    d.cfg.rate = codec->sample_rate > 0 ? codec->sample_rate : SAMPLE_RATE;
    d.cfg.format = codec->sample_fmt;
    stream_layout(d.channels, codec->ch_layout, &d.cfg.layout);
    d.swr.reset(make_resampler(d.cfg));
    if (!d.swr) {
        set_err("resampler init failed");
        return -1;
    }
    s->frame.reset(av_frame_alloc());
    s->packet.reset(av_packet_alloc());
    if (!s->frame || !s->packet) {
        set_err("oom");
        return -1;
    }
    return 0;
}

// Reads packets until the decoder gave frames or the input ended; at the end drains the
// decoder and lets out what the resampler still holds back, which belongs to the signal.
int pump_stream(AudioStream *s) {
    AVPacket *packet = s->packet.get();
    const int64_t before = s->d.pcm.held;
    while (s->d.pcm.held == before) {
        if (av_read_frame(s->input.get(), packet) < 0) {
            avcodec_send_packet(s->codec.get(), nullptr);
            if (s->d.receive_all(s->frame.get()) != 0 || s->d.drain_resampler() != 0) return -1;
            s->ended = true;
            return 0;
        }
        if (packet->stream_index != s->idx) {
            av_packet_unref(packet);
            continue;
        }
        avcodec_send_packet(s->codec.get(), packet);
        av_packet_unref(packet);
        if (s->d.receive_all(s->frame.get()) != 0) return -1;
    }
    return 0;
}
}  // namespace

int decode_audio(const char *path, float **out_pcm, int *out_frames) {
    AudioStream s;
    if (open_stream(path, &s, DECODE_GROW_FRAMES) != 0) return -1;
    while (!s.ended)
        if (pump_stream(&s) != 0) return -1;
    if (s.d.pcm.held < MIN_FRAMES) return too_short(s.d.pcm.held);
    *out_frames = (int)s.d.pcm.held;
    *out_pcm = s.d.pcm.buf.release();
    return 0;
}

extern "C" STEMFORGE_API int stemforge_probe(const char *path, const char **out_json) {
    return guarded([&]() -> int {
        if (!path || !*path) {
            set_err("empty input path");
            return -1;
        }
        InputPtr input;
        int idx = -1;
        if (open_audio_input(path, &input, &idx) != 0) return -1;
        const AVStream *st = input->streams[idx];
        const AVCodecParameters *par = st->codecpar;
        double duration = 0.0;
        if (input->duration > 0)
            duration = (double)input->duration / AV_TIME_BASE;
        else if (st->duration != AV_NOPTS_VALUE && st->time_base.den != 0)
            duration = (double)st->duration * st->time_base.num / st->time_base.den;

        yyjson_mut_val *root = nullptr;
        DocPtr doc = new_result_doc(&root);
        if (root) {
            yyjson_mut_doc *dp = doc.get();
            yyjson_mut_obj_add_real(dp, root, "duration_s", duration);
            yyjson_mut_obj_add_int(dp, root, "sample_rate", par->sample_rate);
            yyjson_mut_obj_add_int(dp, root, "channels", par->ch_layout.nb_channels);
            const char *codec_name = avcodec_get_name(par->codec_id);
            if (codec_name) yyjson_mut_obj_add_strcpy(dp, root, "codec", codec_name);
            yyjson_mut_obj_add_int(dp, root, "bitrate", input->bit_rate > 0 ? input->bit_rate : 0);
        }
        return finish_json(doc.release(), out_json);
    });
}

// =====================================================================================
// WAV writer
// =====================================================================================

namespace {
void wav_reset(WavWriter *w) {
    w->format_ctx = nullptr;
    w->stream = nullptr;
    w->encoder_ctx = nullptr;
    w->next_pts = 0;
}

// Full scale of a 16-bit sample: +1.0 and -1.0 map to +32767 and -32767, symmetrically.
constexpr float PCM16_FULL_SCALE = 32767.0f;

int16_t to_pcm16(float x) {
    if (x != x) return 0;
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    return (int16_t)lrintf(x * PCM16_FULL_SCALE);
}

// Hands every packet the encoder has ready to the muxer; -1 when the muxer refuses one.
int wav_drain(WavWriter *w, AVPacket *pkt) {
    int rc = 0;
    while (avcodec_receive_packet(w->encoder_ctx, pkt) == 0) {
        av_packet_rescale_ts(pkt, w->encoder_ctx->time_base, w->stream->time_base);
        pkt->stream_index = 0;
        if (av_interleaved_write_frame(w->format_ctx, pkt) < 0) {
            av_packet_unref(pkt);
            rc = -1;
            break;
        }
        av_packet_unref(pkt);
    }
    return rc;
}
}  // namespace

int wav_open(WavWriter *w, const char *path) { return wav_open_as(w, path, path); }

int wav_open_as(WavWriter *w, const char *path, const char *shown) {
    wav_reset(w);
    const AVOutputFormat *fmt = av_guess_format("wav", path, nullptr);
    if (!fmt) {
        set_err("wav muxer not available");
        return -1;
    }
    AVFormatContext *raw = nullptr;
    if (avformat_alloc_output_context2(&raw, fmt, "wav", path) < 0 || !raw) {
        set_err("cannot create wav context for %s", shown);
        return -1;
    }
    struct OutputFree {
        void operator()(AVFormatContext *f) const {
            if (f->pb) avio_closep(&f->pb);
            avformat_free_context(f);
        }
    };
    std::unique_ptr<AVFormatContext, OutputFree> out(raw);
    AVStream *stream = avformat_new_stream(raw, nullptr);
    const AVCodec *enc = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    if (!stream || !enc) {
        set_err("pcm_s16le encoder not available");
        return -1;
    }
    CodecPtr ctx(avcodec_alloc_context3(enc));
    if (!ctx) {
        set_err("oom");
        return -1;
    }
    ctx->sample_rate = SAMPLE_RATE;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    ctx->time_base = AVRational{1, SAMPLE_RATE};
    if (avcodec_open2(ctx.get(), enc, nullptr) < 0) {
        set_err("pcm encoder open failed");
        return -1;
    }
    avcodec_parameters_from_context(stream->codecpar, ctx.get());
    stream->time_base = ctx->time_base;
    // Through the file protocol by name: an output path is always a file, never a protocol
    // address ("pipe:", "x:y/..." in a relative directory).
    const std::string file_url = std::string("file:") + path;
    if (!(fmt->flags & AVFMT_NOFILE) && avio_open(&raw->pb, file_url.c_str(), AVIO_FLAG_WRITE) < 0) {
        set_err("cannot open %s for writing", shown);
        return -1;
    }
    if (avformat_write_header(raw, nullptr) < 0) {
        set_err("wav header write failed for %s", shown);
        return -1;
    }
    w->format_ctx = out.release();
    w->stream = stream;
    w->encoder_ctx = ctx.release();
    w->shown = shown;
    return 0;
}

// Records that the file named w->shown did not take all its bytes, with the system's
// reason when the output's error code carries one (a full disk, a file size limit).
static int wav_failed(const WavWriter *w, int io_error) {
    const int e = AVUNERROR(io_error);
    const char *why = io_error < 0 && e > 0 && e < 4096 ? strerror(e) : "the file did not take all the data";
    set_err("wav write failed for %s: %s", w->shown.c_str(), why);
    return -1;
}

int wav_write(WavWriter *w, const float *samples, int frames) {
    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!frame || !pkt) {
        set_err("oom");
        return -1;
    }
    frame->format = AV_SAMPLE_FMT_S16;
    frame->nb_samples = frames;
    frame->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    frame->sample_rate = SAMPLE_RATE;
    frame->pts = w->next_pts;
    if (frames <= 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
        set_err("oom (frame)");
        return -1;
    }
    int16_t *dst = (int16_t *)frame->data[0];
    for (int i = 0; i < 2 * frames; i++) dst[i] = to_pcm16(samples[i]);
    if (avcodec_send_frame(w->encoder_ctx, frame.get()) < 0) {
        set_err("pcm encode failed");
        return -1;
    }
    w->next_pts += frames;
    if (wav_drain(w, pkt.get()) != 0) return wav_failed(w, w->format_ctx->pb ? w->format_ctx->pb->error : 0);
    return 0;
}

// Drains the encoder, writes the trailer and closes the file; -1 when any of it failed
// (the bytes did not all reach the file), with *io_error the output's error code if it has
// one. The writer is empty afterwards either way.
static int wav_end(WavWriter *w, int *io_error) {
    *io_error = 0;
    if (!w->format_ctx) return 0;
    int rc = 0;
    avcodec_send_frame(w->encoder_ctx, nullptr);
    PacketPtr pkt(av_packet_alloc());
    if (!pkt || wav_drain(w, pkt.get()) != 0) rc = -1;
    if (av_write_trailer(w->format_ctx) < 0) rc = -1;
    if (w->format_ctx->pb) {
        if (w->format_ctx->pb->error < 0) rc = -1, *io_error = w->format_ctx->pb->error;
        const int closed = avio_closep(&w->format_ctx->pb);
        if (closed < 0) {
            rc = -1;
            if (*io_error == 0) *io_error = closed;
        }
    }
    avcodec_free_context(&w->encoder_ctx);
    avformat_free_context(w->format_ctx);
    wav_reset(w);
    return rc;
}

void wav_close(WavWriter *w) {
    int io_error;
    wav_end(w, &io_error);
}

int wav_finish(WavWriter *w) {
    int io_error;
    if (wav_end(w, &io_error) != 0) return wav_failed(w, io_error);
    return 0;
}

// =====================================================================================
// Separation engine
// =====================================================================================

ChunkPlan make_chunk_plan(int n) {
    ChunkPlan p;
    if (n <= FFT_SIZE) {
        p.frame_count = 1;
        p.chunk_count = 1;
        p.last_frame = 0;
        p.analysed_length = FFT_SIZE;
        return p;
    }
    int h = (n - FFT_SIZE) / HOP_SIZE;
    p.frame_count = h + 1;
    p.last_frame = h;
    p.analysed_length = (h + 4) * HOP_SIZE;
    p.chunk_count = 1 + (h - (CHUNK_FRAMES - CHUNK_STEP - 1)) / CHUNK_STEP;
    return p;
}

// The later of the last slash and the last backslash: both separate on every platform.
static const char *last_separator(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *back = strrchr(path, '\\');
    return slash > back ? slash : back;
}

const char *const ENGINE_STAGE_NAMES[ENGINE_STAGES] = {"decode", "analyse", "model", "resynth", "write"};
EngineStats g_engine_stats;

namespace {
// Working limits of one run: the threads it may use and the chunks it keeps in flight.
constexpr int MAX_THREADS = 16;
constexpr int MAX_IN_FLIGHT = 8;
// From this many threads on, a session runs two chunks at a time: four stems' runs of two
// runtime threads each would leave the other cores idle. (Either way the outputs are the
// same: a run's result does not depend on what else the session does.)
constexpr int RUNS_PER_SESSION_FROM = 8;
// Frames a stream's decoder buffer starts with, and at most decoded per decoding task.
constexpr int64_t STREAM_GROW_FRAMES = 65536;
constexpr int64_t DECODE_STEP_FRAMES = 131072;
// Outputs of one run: one per stem, and the instrumental mix.
constexpr int MAX_OUTPUTS = NUM_STEMS + 1;

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Creates every level of dir with mode 0755; failures show up when a file is opened there.
void make_dirs(const char *dir) {
    if (!dir || !*dir) return;
    std::string path(dir);
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/') continue;
        path[i] = '\0';
        mkdir(path.c_str(), 0755);
        path[i] = '/';
    }
    mkdir(path.c_str(), 0755);
}

// The first position after chunk k's input: the end of its last frame slot.
int64_t chunk_input_end(int k) { return ((int64_t)CHUNK_STEP * k + CHUNK_FRAMES + 3) * HOP_SIZE; }

// One chunk in flight: its plan and the buffers of its three stages.
struct ChunkSlot {
    int chunk = -1;   // -1: free
    int own = 0;      // the chunk's own frame count U
    int overlap = 0;  // its first resynthesised slot o
    bool analysed = false;
    bool model_started[NUM_STEMS] = {};
    bool model_done[NUM_STEMS] = {};
    FloatBuf spec;    // [2][CHUNK_FRAMES][2 * NUM_BINS]
    FloatBuf mag;     // [2][NUM_BINS][CHUNK_FRAMES], the model input
    FloatBuf masked;  // [S][2][NUM_BINS][CHUNK_FRAMES], the model outputs by request position
};

// One output file: written under a temporary name beside its final one, renamed into
// place when complete.
struct Output {
    const char *key;       // report key: a name of STEM_NAMES or INSTRUMENTAL
    std::string path;      // final path
    std::string temp;      // temporary path
    int lanes[NUM_STEMS];  // request positions summed into it, in order
    int count = 0;
    WavWriter w{};
    bool opened = false;
};

// The stages, in the order of ENGINE_STAGE_NAMES.
enum TaskKind { TASK_DECODE, TASK_ANALYSE, TASK_MODEL, TASK_RESYNTH, TASK_WRITE };
constexpr int JOINT_TASK = -1;
struct Task {
    TaskKind kind;
    int chunk;
    int t;           // request position (model, resynthesis); JOINT_TASK: all, by the joint model
    int ch;          // channel (resynthesis)
    int64_t from;    // decoding, writing: first position; analysis: the signal's length if known
    int64_t to;      // decoding: end of the free room; writing: end of the positions
    int last_frame;  // writing: the last resynthesised frame, INT_MAX while unknown
};

// One separation run: what it reads, what it fills, and the schedule of its stages. A
// lane is one request position and one channel: its frames are resynthesised and added
// into its accumulator ring chunk after chunk, so every position sums its frames in the
// order of the frames, whichever thread does the work. A position is written once every
// lane is past the last chunk that covers it.
struct Engine {
    // Input: the whole signal (in_mask all ones), or a ring that a stream is decoded into.
    const float *in = nullptr;
    int64_t in_mask = -1;
    AudioStream *stream = nullptr;
    FloatBuf in_ring;
    int64_t pending_at = 0;  // frames of the stream's buffer already moved into the ring
    int64_t avail = 0;       // positions decoded so far
    bool ended = false;      // avail is the whole signal: n and plan hold
    int n = 0;
    ChunkPlan plan{};  // of the padded signal

    int S = 0;
    int stem_order[NUM_STEMS] = {};
    int in_flight = 1;
    int runs_per_session = 1;
    FloatBuf acc[2 * NUM_STEMS];  // one ring per lane: 2t left, 2t + 1 right
    FloatBuf block;               // one block of one output, interleaved
    Output out[MAX_OUTPUTS];
    int outputs = 0;

    std::mutex mu;
    std::condition_variable cv;
    ChunkSlot slots[MAX_IN_FLIGHT];
    int next_analyse = 0;
    int lane_next[2 * NUM_STEMS] = {};
    bool lane_busy[2 * NUM_STEMS] = {};
    int session_runs[NUM_STEMS] = {};  // model runs in progress per session
    // The joint model runs in place of the stems' own: once per chunk, for every request
    // position, when it is loaded and the run needs two or more stems.
    bool joint = false;
    int joint_runs = 0;  // its runs in progress
    bool decoding = false;
    bool writing = false;
    int64_t written = FRAME_PAD;  // padded positions written to every file
    int running = 0;
    bool failed = false;
    char err[sizeof g_err] = "";
    EngineStats stats{};

    ChunkSlot &slot(int k) { return slots[k % in_flight]; }
    int lanes() const { return 2 * S; }
    // The first chunk that some lane has still to resynthesise.
    int oldest() const {
        int k = INT_MAX;
        for (int l = 0; l < lanes(); l++) k = lane_next[l] < k ? lane_next[l] : k;
        return k;
    }
    // Whether chunk k is known to exist with its input complete (1), known not to exist
    // (-1), or not known yet (0). Before the end, a chunk whose slots are all inside the
    // decoded signal exists and has 100 own frames.
    int chunk_ready(int k) const {
        if (ended) return k < plan.chunk_count ? 1 : -1;
        return FRAME_PAD + avail >= chunk_input_end(k) ? 1 : 0;
    }
    // The end of the output in padded positions: the signal's last position plus one.
    int64_t output_end() const { return FRAME_PAD + (int64_t)n; }
    // Positions below this are final: every frame that covers them has been added.
    int64_t final_end() const {
        const int d = oldest() - 1;
        if (ended && d >= plan.chunk_count - 1) return output_end();
        if (d < 0) return 0;
        const int64_t end = ((int64_t)CHUNK_STEP * d + CHUNK_FRAMES) * HOP_SIZE;
        return ended && end > output_end() ? output_end() : end;  // the padding after the end is not output
    }
    // Input positions below this are no longer needed: the first chunk not yet analysed.
    int64_t input_low() const {
        int k = oldest();
        while (k < next_analyse && slot_analysed(k)) k++;
        return (int64_t)CHUNK_STEP * (k == INT_MAX ? next_analyse : k) * HOP_SIZE;
    }
    bool slot_analysed(int k) const {
        const ChunkSlot &sl = slots[k % in_flight];
        return sl.chunk != k || sl.analysed;
    }
    bool done() const { return ended && written >= output_end(); }
};

// The number of threads a run uses: the cores this process may run on, at most
// MAX_THREADS, and at most STEMFORGE_THREADS when that holds a positive number.
int engine_threads() {
    int cores = 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
    else
        cores = (int)sysconf(_SC_NPROCESSORS_ONLN);
    if (cores > MAX_THREADS) cores = MAX_THREADS;
    if (cores < 1) cores = 1;
    const char *cap = getenv(THREADS_VARIABLE);
    if (cap && *cap) {
        char *end = nullptr;
        long v = strtol(cap, &end, 10);
        if (*end == '\0' && v >= 1 && v < cores) cores = (int)v;
    }
    return cores;
}

// Moves decoded frames into the input ring at positions from .. to - 1 (as far as the
// stream gives them, at most DECODE_STEP_FRAMES); *moved gets their count.
int decode_into_ring(Engine &e, int64_t from, int64_t to, int64_t *moved) {
    AudioStream &s = *e.stream;
    PcmBuilder &pending = s.d.pcm;
    int64_t limit = to - from < DECODE_STEP_FRAMES ? to - from : DECODE_STEP_FRAMES;
    *moved = 0;
    while (*moved < limit) {
        const int64_t left = pending.held - e.pending_at;
        if (left > 0) {
            int64_t count = left < limit - *moved ? left : limit - *moved;
            const float *src = pending.buf.get() + 2 * e.pending_at;
            float *ring = e.in_ring.get();
            for (int64_t i = 0; i < count; i++) {
                const int64_t at = (from + *moved + i) & e.in_mask;
                ring[2 * at] = src[2 * i];
                ring[2 * at + 1] = src[2 * i + 1];
            }
            e.pending_at += count;
            *moved += count;
            continue;
        }
        pending.held = 0;
        e.pending_at = 0;
        if (s.ended) break;
        if (pump_stream(&s) != 0) return -1;
    }
    return 0;
}

// Whether the stream has nothing more to give: ended, and its buffer all moved.
bool stream_drained(const Engine &e) { return e.stream->ended && e.pending_at >= e.stream->d.pcm.held; }

// Publishes frames that a decoding step added, under the lock (or before the threads
// start); at the end of the signal fixes n and the chunk plan.
void take_decoded(Engine &e, int64_t moved) {
    e.avail += moved;
    if (stream_drained(e)) {
        e.ended = true;
        e.n = (int)e.avail;
        e.plan = make_chunk_plan(padded_length(e.n));
    }
}

// Windows and transforms the 100 frames of chunk k into the slot's spectra and magnitudes.
// The frames run over the padded signal: zeros before the input and after its end n.
void analyse_chunk(const Engine &e, int k, ChunkSlot &sl, int64_t n) {
    float frame_l[FFT_SIZE], frame_r[FFT_SIZE];
    const int s = CHUNK_STEP * k;
    float *spec = sl.spec.get();
    for (int j = 0; j < CHUNK_FRAMES; j++) {
        const int64_t q = (int64_t)(s + j) * HOP_SIZE - FRAME_PAD;  // input position of the frame's start
        const int64_t r = n >= q + FFT_SIZE ? (int64_t)FFT_SIZE : n - q;  // n may be INT64_MAX: no overflow
        const int from = q < 0 ? (int)-q : 0;
        const int m = r <= 0 ? 0 : (int)r;
        for (int i = 0; i < FFT_SIZE; i++) {
            if (i < from || i >= m) {
                frame_l[i] = frame_r[i] = 0.0f;
                continue;
            }
            const float *x = e.in + 2 * ((q + i) & e.in_mask);
            frame_l[i] = x[0] * g_win[i];
            frame_r[i] = x[1] * g_win[i];
        }
        stemforge_fft_forward(frame_l, FFT_SIZE, spec + (0 * CHUNK_FRAMES + j) * 2 * NUM_BINS);
        stemforge_fft_forward(frame_r, FFT_SIZE, spec + (1 * CHUNK_FRAMES + j) * 2 * NUM_BINS);
    }
    float *mag = sl.mag.get();
    for (int ch = 0; ch < 2; ch++)
        for (int b = 0; b < NUM_BINS; b++)
            for (int j = 0; j < CHUNK_FRAMES; j++) {
                const float *x = spec + (ch * CHUNK_FRAMES + j) * 2 * NUM_BINS;
                const float re = x[2 * b], im = x[2 * b + 1];
                mag[(ch * NUM_BINS + b) * CHUNK_FRAMES + j] = sqrtf(re * re + im * im);
            }
}

// A mixture bin of less power has no phase to lend: the stem's bin is set to zero.
constexpr float SILENT_BIN_POWER = 1e-18f;

// Gives the model magnitudes of request position t the mixture phase, transforms the
// chunk's resynthesised frames of channel ch back and overlap-adds them into the lane.
void resynthesise_lane(const Engine &e, int k, int t, int ch, const ChunkSlot &sl) {
    float y[2 * NUM_BINS];
    float ybuf[FFT_SIZE] = {};
    const float *masked = sl.masked.get() + (size_t)t * MODEL_VALUES + (size_t)ch * NUM_BINS * CHUNK_FRAMES;
    float *acc = e.acc[2 * t + ch].get();
    for (int j = sl.overlap; j < sl.own; j++) {
        const float *x = sl.spec.get() + (ch * CHUNK_FRAMES + j) * 2 * NUM_BINS;
        for (int b = 0; b < NUM_BINS; b++) {
            const float re = x[2 * b], im = x[2 * b + 1];
            const float m = masked[b * CHUNK_FRAMES + j];
            const float p = re * re + im * im;
            if (p > SILENT_BIN_POWER) {
                const float g = 1.0f / sqrtf(p);
                y[2 * b] = (re * m) * g;
                y[2 * b + 1] = (im * m) * g;
            } else {
                y[2 * b] = y[2 * b + 1] = 0.0f;
            }
        }
        stemforge_ifft_inverse(y, FFT_SIZE, ybuf);
        const int64_t q = (int64_t)(CHUNK_STEP * k + j) * HOP_SIZE;
        // The padding before the input is never written, so it is never added either.
        for (int i = q < FRAME_PAD ? (int)(FRAME_PAD - q) : 0; i < FFT_SIZE; i++)
            acc[(q + i) & (ACC_RING - 1)] += ybuf[i] * g_win[i];
    }
}

// The window-square sum at position p: the squared windows of the frames that cover it,
// summed in the order of the frames.
float window_square_sum(int64_t p, int last_frame) {
    const int64_t top = p / HOP_SIZE;
    const int64_t f0 = top - 3 > 0 ? top - 3 : 0;
    const int64_t f1 = top < last_frame ? top : last_frame;
    float sum = 0.0f;
    for (int64_t f = f0; f <= f1; f++) sum += g_win2[p - HOP_SIZE * f];
    return sum;
}

// Where the squared windows sum to less (the edges of the signal, under the tail of a single
// window), dividing would blow up rounding noise: the position is written as silence.
constexpr float MIN_WINDOW_SQUARE_SUM = 1e-4f;

// Writes the final positions from .. to - 1 to every output, each normalised by the
// window-square sum (the instrumental mix sums its stems, each divided first), then
// clears them in the rings for the positions that come after.
int write_positions(Engine &e, int64_t from, int64_t to, int last_frame) {
    float *o = e.block.get();
    for (int64_t off = from; off < to; off += WRITE_BLOCK_FRAMES) {
        const int frames = (int)(to - off < (int64_t)WRITE_BLOCK_FRAMES ? to - off : (int64_t)WRITE_BLOCK_FRAMES);
        for (int f = 0; f < e.outputs; f++) {
            const Output &out = e.out[f];
            for (int i = 0; i < frames; i++) {
                const int64_t p = off + i;
                const int64_t at = p & (ACC_RING - 1);
                const float ws = window_square_sum(p, last_frame);
                float l = 0.0f, r = 0.0f;
                if (ws > MIN_WINDOW_SQUARE_SUM)
                    for (int c = 0; c < out.count; c++) {
                        l += e.acc[2 * out.lanes[c]].get()[at] / ws;
                        r += e.acc[2 * out.lanes[c] + 1].get()[at] / ws;
                    }
                o[2 * i] = l;
                o[2 * i + 1] = r;
            }
            if (wav_write(&e.out[f].w, o, frames) != 0) return -1;
        }
    }
    for (int l = 0; l < e.lanes(); l++) {
        float *acc = e.acc[l].get();
        for (int64_t p = from; p < to; p++) acc[p & (ACC_RING - 1)] = 0.0f;
    }
    return 0;
}

// Picks the next task, under the lock, the stages nearest the files first: writing the
// final positions, then the resynthesis of the oldest chunk, model runs (at most
// runs_per_session at a time per session), the analysis of the next chunk, and decoding
// more of the input.
bool pick_task(Engine &e, Task *task) {
    if (!e.writing) {
        int64_t end = e.final_end();
        // Whole blocks, until the last positions of the signal.
        if (!(e.ended && end == e.output_end())) end -= (end - e.written) % WRITE_BLOCK_FRAMES;
        if (end > e.written) {
            e.writing = true;
            *task = {TASK_WRITE, 0, 0, 0, e.written, end, e.ended ? e.plan.last_frame : INT_MAX};
            return true;
        }
    }
    int best = -1;
    for (int l = 0; l < e.lanes(); l++) {
        const int k = e.lane_next[l];
        if (e.lane_busy[l] || e.chunk_ready(k) < 0) continue;
        const ChunkSlot &sl = e.slot(k);
        if (sl.chunk != k || !sl.model_done[l / 2]) continue;
        if (chunk_input_end(k) > e.written + ACC_RING) continue;  // its positions are not free yet
        if (best < 0 || k < e.lane_next[best]) best = l;
    }
    if (best >= 0) {
        e.lane_busy[best] = true;
        *task = {TASK_RESYNTH, e.lane_next[best], best / 2, best % 2, 0, 0, 0};
        return true;
    }
    for (int k = e.oldest(); k < e.next_analyse; k++) {
        ChunkSlot &sl = e.slot(k);
        if (sl.chunk != k || !sl.analysed) continue;
        if (e.joint) {  // as many runs at a time as the stems' own sessions would make
            if (sl.model_started[0] || e.joint_runs >= e.S * e.runs_per_session) continue;
            sl.model_started[0] = true;
            e.joint_runs++;
            *task = {TASK_MODEL, k, JOINT_TASK, 0, 0, 0, 0};
            return true;
        }
        for (int t = 0; t < e.S; t++) {
            if (sl.model_started[t] || e.session_runs[e.stem_order[t]] >= e.runs_per_session) continue;
            sl.model_started[t] = true;
            e.session_runs[e.stem_order[t]]++;
            *task = {TASK_MODEL, k, t, 0, 0, 0, 0};
            return true;
        }
    }
    const int k = e.next_analyse;
    if (e.chunk_ready(k) > 0 && e.slot(k).chunk < 0) {
        ChunkSlot &sl = e.slot(k);
        const int first = CHUNK_STEP * k;
        sl.chunk = k;
        sl.own = !e.ended || first + CHUNK_FRAMES - 1 < e.plan.frame_count ? CHUNK_FRAMES : e.plan.frame_count - first;
        sl.overlap = k == 0 ? 0 : (sl.own < CHUNK_OVERLAP ? sl.own : CHUNK_OVERLAP);
        e.next_analyse++;
        *task = {TASK_ANALYSE, k, 0, 0, e.ended ? e.n : INT64_MAX, 0, 0};
        return true;
    }
    if (e.stream && !e.ended && !e.decoding) {
        const int64_t low = e.input_low() - FRAME_PAD;
        const int64_t room_end = (low > 0 ? low : 0) + INPUT_RING;
        if (room_end > e.avail) {
            e.decoding = true;
            *task = {TASK_DECODE, 0, 0, 0, e.avail, room_end, 0};
            return true;
        }
    }
    return false;
}

// Does one task outside the lock; what it produced is published by finish_task.
int run_task(Engine &e, const Task &task, int64_t *moved) {
    switch (task.kind) {
    case TASK_DECODE: return decode_into_ring(e, task.from, task.to, moved);
    case TASK_ANALYSE: analyse_chunk(e, task.chunk, e.slot(task.chunk), task.from); return 0;
    case TASK_MODEL: {
        ChunkSlot &sl = e.slot(task.chunk);
        if (task.t == JOINT_TASK) return run_joint_model(sl.mag.get(), e.stem_order, e.S, sl.masked.get());
        return run_stem_model(e.stem_order[task.t], sl.mag.get(), sl.masked.get() + (size_t)task.t * MODEL_VALUES);
    }
    case TASK_RESYNTH: resynthesise_lane(e, task.chunk, task.t, task.ch, e.slot(task.chunk)); return 0;
    case TASK_WRITE: return write_positions(e, task.from, task.to, task.last_frame);
    }
    return -1;
}

// Records a finished task, under the lock; a slot is free again once every lane is past it.
void finish_task(Engine &e, const Task &task, int rc, const char *err, int64_t moved) {
    if (rc != 0 && !e.failed) {
        e.failed = true;
        snprintf(e.err, sizeof e.err, "%s", err);
    }
    switch (task.kind) {
    case TASK_DECODE:
        e.decoding = false;
        if (rc == 0) take_decoded(e, moved);
        break;
    case TASK_ANALYSE: e.slot(task.chunk).analysed = true; break;
    case TASK_MODEL:
        if (task.t == JOINT_TASK) {
            for (int t = 0; t < e.S; t++) e.slot(task.chunk).model_done[t] = true;
            e.joint_runs--;
            break;
        }
        e.slot(task.chunk).model_done[task.t] = true;
        e.session_runs[e.stem_order[task.t]]--;
        break;
    case TASK_RESYNTH: {
        const int l = 2 * task.t + task.ch;
        ChunkSlot &sl = e.slot(task.chunk);
        e.lane_next[l]++;
        e.lane_busy[l] = false;
        if (e.oldest() > sl.chunk) {
            sl.chunk = -1;
            sl.analysed = false;
            for (int t = 0; t < NUM_STEMS; t++) sl.model_started[t] = sl.model_done[t] = false;
        }
        break;
    }
    case TASK_WRITE:
        e.writing = false;
        if (rc == 0) e.written = task.to;
        break;
    }
}

// The loop of every thread of a run, the caller's included: take a task, do it, record it,
// until the run is complete or has failed.
void work(Engine &e) {
    char err[sizeof g_err];
    ErrTarget target(err);
    std::unique_lock<std::mutex> lock(e.mu);
    for (;;) {
        if (e.failed || e.done()) break;
        Task task;
        if (!pick_task(e, &task)) {
            if (e.running == 0) {  // nothing runs that could make a task ready
                e.failed = true;
                snprintf(e.err, sizeof e.err, "internal error (engine stalled)");
                break;
            }
            e.cv.wait(lock);
            continue;
        }
        e.running++;
        lock.unlock();
        err[0] = '\0';
        int64_t moved = 0;
        int rc;
        const double began = now_seconds();
        try {
            rc = run_task(e, task, &moved);
        } catch (...) {
            snprintf(err, sizeof err, "oom");
            rc = -1;
        }
        const double took = now_seconds() - began;
        lock.lock();
        e.stats.busy_s[task.kind] += took;
        e.running--;
        finish_task(e, task, rc, err, moved);
        e.cv.notify_all();
    }
    e.cv.notify_all();
}

// Runs the whole signal through the stages on the caller's thread and up to threads - 1
// more; 0 when every position is written, else -1 with the message set.
int run_stages(Engine &e, int threads) {
    std::vector<std::thread> pool;
    try {
        pool.reserve(threads - 1);
        for (int i = 1; i < threads; i++) pool.emplace_back(work, std::ref(e));
    } catch (...) {
        // Fewer threads than asked: the ones that started do the work.
    }
    work(e);
    for (std::thread &th : pool) th.join();
    e.stats.threads = 1 + (int)pool.size();
    g_engine_stats = e.stats;
    if (e.failed) {
        set_err("%s", e.err);
        return -1;
    }
    return 0;
}

// Allocates the chunk slots, the accumulator rings and the output block.
int alloc_buffers(Engine &e) {
    bool ok = true;
    for (int i = 0; ok && i < e.in_flight; i++) {
        ChunkSlot &sl = e.slots[i];
        sl.spec.reset((float *)malloc(sizeof(float) * SPEC_VALUES));
        sl.mag.reset((float *)malloc(sizeof(float) * MODEL_VALUES));
        // the joint model writes all four stems, then keeps the requested ones
        sl.masked.reset((float *)malloc(sizeof(float) * MODEL_VALUES * (size_t)(e.joint ? NUM_STEMS : e.S)));
        ok = sl.spec && sl.mag && sl.masked;
    }
    for (int l = 0; ok && l < e.lanes(); l++) {
        e.acc[l].reset((float *)calloc((size_t)ACC_RING, sizeof(float)));
        ok = e.acc[l] != nullptr;
    }
    if (ok) {
        e.block.reset((float *)malloc(sizeof(float) * 2 * WRITE_BLOCK_FRAMES));
        ok = e.block != nullptr;
    }
    if (!ok) {
        set_err("out of memory");
        return -1;
    }
    return 0;
}

// Names the run's outputs and opens each under a temporary name in the output directory.
// An output whose final name is taken by a directory, or too long for the file system,
// could never be put in place: the run fails before anything is written.
int open_outputs(Engine &e, const int *stem_flags, const char *out_dir, const char *base) {
    static unsigned serial = 0;  // one run at a time
    const std::string dir(out_dir ? out_dir : "");
    const std::string stem_base(base ? base : "");
    for (int t = 0; t < e.S; t++) {
        Output &o = e.out[e.outputs++];
        o.key = STEM_NAMES[e.stem_order[t]];
        o.path = join_path(dir, stem_base + "_" + o.key + ".wav");
        o.lanes[o.count++] = t;
    }
    if (stem_flags[1] && stem_flags[2] && stem_flags[3]) {
        Output &o = e.out[e.outputs++];
        o.key = INSTRUMENTAL;
        o.path = join_path(dir, stem_base + "_" + INSTRUMENTAL + ".wav");
        for (int t = 0; t < e.S; t++)
            if (e.stem_order[t] != 0) o.lanes[o.count++] = t;
    }
    const long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    for (int f = 0; f < e.outputs; f++) {
        Output &o = e.out[f];
        struct stat st;
        const char *sep = last_separator(o.path.c_str());
        const size_t name_len = strlen(sep ? sep + 1 : o.path.c_str());
        if ((stat(o.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) || (name_max > 0 && name_len > (size_t)name_max)) {
            set_err("cannot open %s for writing", o.path.c_str());
            return -1;
        }
        o.temp = join_path(dir, ".stemforge-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".tmp");
        if (wav_open_as(&o.w, o.temp.c_str(), o.path.c_str()) != 0) return -1;
        o.opened = true;
    }
    return 0;
}

// Closes every output and removes what was not renamed into place.
void discard_outputs(Engine &e) {
    for (int f = 0; f < e.outputs; f++) {
        Output &o = e.out[f];
        if (!o.opened) continue;
        wav_close(&o.w);
        unlink(o.temp.c_str());
        o.opened = false;
    }
}

// Completes every output, then renames them into place in order, each reported under its
// key once it is there.
int commit_outputs(Engine &e, yyjson_mut_doc *doc, yyjson_mut_val *root) {
    for (int f = 0; f < e.outputs; f++)
        if (wav_finish(&e.out[f].w) != 0) return -1;
    for (int f = 0; f < e.outputs; f++) {
        Output &o = e.out[f];
        if (rename(o.temp.c_str(), o.path.c_str()) != 0) {
            set_err("cannot rename %s -> %s", o.temp.c_str(), o.path.c_str());
            return -1;
        }
        o.opened = false;
        if (doc && root && yyjson_mut_is_obj(root))
            yyjson_mut_obj_add_strncpy(doc, root, o.key, o.path.c_str(), o.path.size());
    }
    return 0;
}

}  // namespace

StageDir::~StageDir() {
    if (path.empty()) return;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *entry = readdir(d))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, ".."))
                unlink(join_path(path, entry->d_name).c_str());
        closedir(d);
    }
    rmdir(path.c_str());
}

int StageDir::make(const char *parent) {
    // Named after the process, as the tool names its own folders, so that a later run of
    // the tool can tell one whose process is gone.
    std::string pattern = join_path(std::string(parent && *parent ? parent : "."),
                                    ".stemforge-" + std::to_string(getpid()) + "-stage-XXXXXX");
    if (!mkdtemp(&pattern[0])) {
        set_err("cannot create a folder in %s: %s", parent, strerror(errno));
        return -1;
    }
    path = pattern;
    return 0;
}

namespace {
// The separation run of do_separate and of the operations, from an engine whose input is
// set up: decodes at least the shortest input first, so that a too short or undecodable
// input leaves the file system untouched; then creates the directory, opens the outputs
// (inside a private folder made there, when stage is given) and runs the stages.
int separate(Engine &e, const int *stem_flags, const char *out_dir, const char *base, yyjson_mut_doc *doc,
             yyjson_mut_val *root, StageDir *stage = nullptr) {
    while (!e.ended && e.avail < MIN_FRAMES) {
        int64_t moved = 0;
        if (decode_into_ring(e, e.avail, e.avail + INPUT_RING, &moved) != 0) return -1;
        take_decoded(e, moved);
    }
    if (e.ended && e.n < MIN_FRAMES) return too_short(e.n);
    make_dirs(out_dir);
    if (stage) {
        if (stage->make(out_dir) != 0) return -1;
        out_dir = stage->path.c_str();
    }

    for (int s = 0; s < NUM_STEMS; s++)
        if (stem_flags[s]) e.stem_order[e.S++] = s;
    e.joint = joint_model_loaded() && e.S >= 2;
    const int threads = engine_threads();
    e.in_flight = threads < 2 ? 2 : (threads > MAX_IN_FLIGHT ? MAX_IN_FLIGHT : threads);
    e.runs_per_session = threads >= RUNS_PER_SESSION_FROM ? 2 : 1;
    if (alloc_buffers(e) != 0) return -1;
    struct Discard {
        Engine &e;
        ~Discard() { discard_outputs(e); }
    } discard{e};
    if (open_outputs(e, stem_flags, out_dir, base) != 0) return -1;

    const double start = now_seconds();
    if (run_stages(e, threads) != 0) return -1;
    for (int i = 0; i < e.in_flight; i++) {
        e.slots[i].spec.reset();
        e.slots[i].mag.reset();
        e.slots[i].masked.reset();
    }
    if (commit_outputs(e, doc, root) != 0) return -1;
    if (doc && root && yyjson_mut_is_obj(root)) {
        yyjson_mut_obj_add_real(doc, root, "duration_s", e.n / (double)SAMPLE_RATE);
        yyjson_mut_obj_add_int(doc, root, "chunks", e.plan.chunk_count);
        yyjson_mut_obj_add_real(doc, root, "elapsed_s", now_seconds() - start);
    }
    g_err[0] = '\0';
    return 0;
}

// Decodes in_path while separating it: the decoder fills the input ring as the chunks
// take it.
int separate_file(const char *in_path, const int *stem_flags, const char *out_dir, const char *base,
                  yyjson_mut_doc *doc, yyjson_mut_val *root, StageDir *stage) {
    AudioStream stream;
    if (open_stream(in_path, &stream, STREAM_GROW_FRAMES) != 0) return -1;
    Engine e;
    e.stream = &stream;
    e.in_ring.reset((float *)malloc(sizeof(float) * 2 * (size_t)INPUT_RING));
    if (!e.in_ring) {
        set_err("out of memory");
        return -1;
    }
    e.in = e.in_ring.get();
    e.in_mask = INPUT_RING - 1;
    return separate(e, stem_flags, out_dir, base, doc, root, stage);
}
}  // namespace

int do_separate(const float *pcm, int n, const int *stem_flags, const char *out_dir, const char *base,
                yyjson_mut_doc *doc, yyjson_mut_val *root) {
    Engine e;
    e.in = pcm;
    e.avail = e.n = n;
    e.ended = true;
    e.plan = make_chunk_plan(padded_length(n));
    return separate(e, stem_flags, out_dir, base, doc, root);
}

// =====================================================================================
// Operations
// =====================================================================================

void base_name(const char *path, char *out) {
    const char *sep = last_separator(path);
    const char *name = sep ? sep + 1 : path;
    snprintf(out, BASE_NAME_SIZE, "%s", name);
    char *dot = strrchr(out, '.');
    if (dot && dot != out) *dot = '\0';
}

std::string mute_stem_dir(const char *out_path) {
    const char *sep = last_separator(out_path);
    if (sep && sep != out_path) return std::string(out_path, sep - out_path);
    return ".";
}

namespace {
const char STEMS_MSG[] = "stems_json must be a JSON array, e.g. [\"vocals\",\"instrumental\"]";

int parse_stems(const char *stems_json, int flags[NUM_STEMS]) {
    if (!stems_json || !*stems_json) {
        for (int s = 0; s < NUM_STEMS; s++) flags[s] = 1;
        return 0;
    }
    for (int s = 0; s < NUM_STEMS; s++) flags[s] = 0;
    struct ReadDocFree {
        void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
    };
    std::unique_ptr<yyjson_doc, ReadDocFree> doc(
        yyjson_read_opts(const_cast<char *>(stems_json), strlen(stems_json), 0, nullptr, nullptr));
    yyjson_val *arr = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!arr || !yyjson_is_arr(arr)) {
        set_err("%s", STEMS_MSG);
        return -1;
    }
    size_t count = yyjson_arr_size(arr);
    for (size_t i = 0; i < count; i++) {
        yyjson_val *v = yyjson_arr_get(arr, i);
        if (!yyjson_is_str(v)) continue;
        const char *s = yyjson_get_str(v);
        size_t len = yyjson_get_len(v);
        if (strlen(s) != len) continue;  // an embedded NUL matches no keyword
        if (strcmp(s, INSTRUMENTAL) == 0) {
            flags[1] = flags[2] = flags[3] = 1;
            continue;
        }
        for (int st = 0; st < NUM_STEMS; st++)
            if (strcmp(s, STEM_NAMES[st]) == 0) flags[st] = 1;
    }
    doc.reset();
    if (!flags[0] && !flags[1] && !flags[2] && !flags[3]) {
        set_err("no valid stems requested (use vocals/instrumental/other/bass/drums)");
        return -1;
    }
    return 0;
}

// Whether text is valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF), as
// the JSON report's strings must be.
bool is_utf8(const char *text) {
    const unsigned char *p = (const unsigned char *)text;
    while (*p) {
        const unsigned c = *p;
        int more;
        unsigned min;
        if (c < 0x80) {
            p++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000;
        } else {
            return false;
        }
        unsigned v = c & (0x3F >> more);
        for (int i = 1; i <= more; i++) {
            if ((p[i] & 0xC0) != 0x80) return false;
            v = (v << 6) | (p[i] & 0x3F);
        }
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        p += 1 + more;
    }
    return true;
}

// The report names its files: a name it could not hold is refused before any work.
int check_report_name(const char *name, const char *path) {
    if (is_utf8(name)) return 0;
    set_err("the name of %s is not UTF-8, which the JSON report cannot hold", path);
    return -1;
}

// Decodes in_path while separating it into out_dir under base; on success the filled
// document is handed back through doc_out. Without a document nothing is written: the
// run could not report what it wrote.
int decode_and_separate(const char *in_path, const int flags[NUM_STEMS], const char *out_dir, const char *base,
                        DocPtr *doc_out, StageDir *stage = nullptr) {
    yyjson_mut_val *root = nullptr;
    DocPtr doc = new_result_doc(&root);
    if (!root) {
        set_err("oom (report)");
        return -1;
    }
    if (separate_file(in_path, flags, out_dir, base, doc.get(), root, stage) != 0) return -1;
    *doc_out = std::move(doc);
    return 0;
}

bool is_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether two paths name the same file (through links and relative forms alike).
bool same_file(const char *a, const char *b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The file name of a stem that a mute leaves beside its output: <dir>/<base>_<stem>.wav.
std::string side_stem_path(const std::string &dir, const char *base, const char *stem) {
    return join_path(dir, std::string(base) + "_" + stem + ".wav");
}

// The checks of a mute's output made before any work, so that a refused request writes
// nothing: a folder, a name that would not hold WAV data, a name the report cannot hold, the
// input itself, and (mode vocal) a file already in place of a stem left beside the output.
int check_mute_output(const char *in_path, const char *out_path, const int flags[NUM_STEMS], const char *kept) {
    const size_t len = strlen(out_path);
    if (out_path[len - 1] == '/' || out_path[len - 1] == '\\' || is_directory(out_path)) {
        set_err("cannot write %s: it is a folder; name the output file", out_path);
        return -1;
    }
    char base[BASE_NAME_SIZE];
    base_name(out_path, base);
    const char *sep = last_separator(out_path);
    const char *name = sep ? sep + 1 : out_path;
    const char *dot = strrchr(name, '.');
    if (dot && dot != name && strcasecmp(dot, ".wav") != 0) {
        set_err("cannot write %s: the output is a WAV file, so its name must end in .wav", out_path);
        return -1;
    }
    if (check_report_name(out_path, out_path) != 0) return -1;
    if (same_file(in_path, out_path)) {
        set_err("cannot write %s: it is the input file; choose another output", out_path);
        return -1;
    }
    const std::string dir = mute_stem_dir(out_path);
    for (int s = 0; s < NUM_STEMS; s++) {
        if (!flags[s] || strcmp(STEM_NAMES[s], kept) == 0) continue;
        const std::string side = side_stem_path(dir, base, STEM_NAMES[s]);
        struct stat st;
        if (lstat(side.c_str(), &st) == 0) {
            set_err("cannot write %s: the file exists, and a vocal mute leaves its %s stem there", side.c_str(),
                    STEM_NAMES[s]);
            return -1;
        }
    }
    return 0;
}

// Moves a file to a name that must be free: never replaces what is there.
int move_no_replace(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a hard link is made only where no name is.
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

// The files a mute has put in place so far; removed again unless the mute completes.
struct Placed {
    std::vector<std::string> paths;
    bool keep = false;
    ~Placed() {
        if (!keep)
            for (const std::string &p : paths) unlink(p.c_str());
    }
};
}  // namespace

extern "C" STEMFORGE_API int stemforge_separate(const char *in_path, const char *out_dir, const char *stems_json,
                                                const char **out_json) {
    return guarded([&]() -> int {
        if (!g_ready) {
            set_err("%s", NOT_READY);
            return -1;
        }
        if (!in_path || !*in_path || !out_dir || !*out_dir) {
            set_err("empty in_path or out_dir");
            return -1;
        }
        int flags[NUM_STEMS];
        if (parse_stems(stems_json, flags) != 0) return -1;
        char base[BASE_NAME_SIZE];
        base_name(in_path, base);
        if (check_report_name(out_dir, out_dir) != 0 || check_report_name(base, in_path) != 0) return -1;
        DocPtr doc;
        if (decode_and_separate(in_path, flags, out_dir, base, &doc) != 0) return -1;
        return finish_json(doc.release(), out_json);
    });
}

extern "C" STEMFORGE_API int stemforge_mute(const char *in_path, const char *out_path, const char *mode,
                                            const char **out_json) {
    return guarded([&]() -> int {
        if (!g_ready) {
            set_err("%s", NOT_READY);
            return -1;
        }
        if (!in_path || !*in_path || !out_path || !*out_path || !mode || !*mode) {
            set_err("empty path or mode");
            return -1;
        }
        int flags[NUM_STEMS] = {0, 0, 0, 0};
        const char *kept;
        if (strcmp(mode, "vocal") == 0) {
            flags[1] = flags[2] = flags[3] = 1;
            kept = INSTRUMENTAL;
        } else if (strcmp(mode, "instrumental") == 0) {
            flags[0] = 1;
            kept = STEM_NAMES[0];
        } else {
            set_err("mode must be 'vocal' or 'instrumental'");
            return -1;
        }
        if (check_mute_output(in_path, out_path, flags, kept) != 0) return -1;
        // The stems are written into a private folder beside the output, so that no file of
        // the user's is touched: the kept one is moved onto out_path, the others (mode vocal)
        // to their names beside it, which the check above found free.
        const std::string dir = mute_stem_dir(out_path);
        char base[BASE_NAME_SIZE];
        base_name(out_path, base);
        StageDir stage;
        DocPtr doc;
        if (decode_and_separate(in_path, flags, dir.c_str(), base, &doc, &stage) != 0) return -1;
        yyjson_mut_doc *d = doc.get();
        yyjson_mut_val *root = yyjson_mut_doc_get_root(d);
        Placed placed;
        for (int s = 0; s < NUM_STEMS; s++) {
            if (!flags[s] || strcmp(STEM_NAMES[s], kept) == 0) continue;
            yyjson_mut_val *val = yyjson_mut_obj_get(root, STEM_NAMES[s]);
            const std::string side = side_stem_path(dir, base, STEM_NAMES[s]);
            yyjson_mut_val *copy = yyjson_mut_strncpy(d, side.c_str(), side.size());
            if (!val || !yyjson_mut_is_str(val) || !copy) {
                set_err("internal: missing %s stem path", STEM_NAMES[s]);
                return -1;
            }
            if (move_no_replace(yyjson_mut_get_str(val), side.c_str()) != 0) {
                set_err("cannot rename %s -> %s", yyjson_mut_get_str(val), side.c_str());
                return -1;
            }
            placed.paths.push_back(side);
            yyjson_mut_set_strn(val, yyjson_mut_get_str(copy), side.size());
        }
        yyjson_mut_val *kept_val = yyjson_mut_obj_get(root, kept);
        if (!kept_val || !yyjson_mut_is_str(kept_val)) {
            set_err("internal: missing %s stem path", kept);
            return -1;
        }
        const std::string stem_path(yyjson_mut_get_str(kept_val), yyjson_mut_get_len(kept_val));
        if (rename(stem_path.c_str(), out_path) != 0) {
            set_err("cannot rename %s -> %s", stem_path.c_str(), out_path);
            return -1;
        }
        placed.keep = true;
        yyjson_mut_obj_remove_key(root, kept);
        yyjson_mut_obj_add_strcpy(d, root, "path", out_path);
        yyjson_mut_obj_add_strcpy(d, root, "mode", mode);
        return finish_json(doc.release(), out_json);
    });
}
