// The streaming engine against the whole-signal algorithm it replaces: the same 16-bit
// samples, bit for bit, for short and long signals (the rings wrap many times), from a
// buffer or decoded from a file, at any thread count; and on failure nothing under a
// final name and no temporary file.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

namespace {

std::vector<float> signal(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<float> x(2 * (size_t)n);
    for (int i = 0; i < n; i++) {
        const float beat = (i / 11025) % 4 == 0 ? 1.0f : 0.3f;  // every chunk different
        x[2 * i] = beat * 0.4f * sinf(i * 0.0312f) + g(rng);
        x[2 * i + 1] = 0.3f * sinf(i * 0.0173f + 1.0f) + beat * g(rng);
    }
    return x;
}

int16_t pcm16(float x) {
    if (x != x) return 0;
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    return (int16_t)lrintf(x * 32767.0f);
}

// The whole-signal algorithm, one step after the other on this thread: every chunk is
// analysed, run through the models, resynthesised and added into accumulators as long as
// the signal; then each is divided by the window-square sum. Returns the 16-bit samples
// of every output, the stems in ascending index and then the instrumental mix.
std::vector<std::vector<int16_t>> reference(const std::vector<float> &input, const int flags[NUM_STEMS]) {
    // The signal padded with zeros, FRAME_PAD positions before it and up to its padded length.
    const int input_n = (int)(input.size() / 2);
    const int n = padded_length(input_n);
    std::vector<float> pcm(2 * (size_t)n, 0.0f);
    std::copy(input.begin(), input.end(), pcm.begin() + 2 * FRAME_PAD);
    const ChunkPlan plan = make_chunk_plan(n);
    const int64_t len = n > plan.analysed_length ? n : plan.analysed_length;
    std::vector<int> order;
    for (int s = 0; s < NUM_STEMS; s++)
        if (flags[s]) order.push_back(s);
    const int S = (int)order.size();
    std::vector<std::vector<float>> acc(S, std::vector<float>(2 * (size_t)len, 0.0f));
    std::vector<float> wsum(len, 0.0f);
    for (int64_t p = 0; p < plan.analysed_length; p++) {
        const int64_t top = p / HOP_SIZE;
        float sum = 0.0f;
        for (int64_t f = top - 3 > 0 ? top - 3 : 0; f <= (top < plan.last_frame ? top : plan.last_frame); f++)
            sum += g_win2[p - HOP_SIZE * f];
        wsum[p] = sum;
    }
    std::vector<float> spec(SPEC_VALUES), mag(MODEL_VALUES), masked((size_t)S * MODEL_VALUES);
    std::vector<float> fl(FFT_SIZE), fr(FFT_SIZE), y(2 * NUM_BINS), back(FFT_SIZE);
    auto sp = [&](int ch, int j) { return spec.data() + ((size_t)ch * CHUNK_FRAMES + j) * 2 * NUM_BINS; };
    for (int k = 0; k < plan.chunk_count; k++) {
        for (int j = 0; j < CHUNK_FRAMES; j++) {
            const int64_t q = (int64_t)(CHUNK_STEP * k + j) * HOP_SIZE;
            const int64_t r = n - q;
            const int m = r <= 0 ? 0 : (r < FFT_SIZE ? (int)r : FFT_SIZE);
            for (int i = 0; i < FFT_SIZE; i++) {
                fl[i] = i < m ? pcm[2 * (q + i)] * g_win[i] : 0.0f;
                fr[i] = i < m ? pcm[2 * (q + i) + 1] * g_win[i] : 0.0f;
            }
            stemforge_fft_forward(fl.data(), FFT_SIZE, sp(0, j));
            stemforge_fft_forward(fr.data(), FFT_SIZE, sp(1, j));
        }
        for (int ch = 0; ch < 2; ch++)
            for (int b = 0; b < NUM_BINS; b++)
                for (int j = 0; j < CHUNK_FRAMES; j++) {
                    const float re = sp(ch, j)[2 * b], im = sp(ch, j)[2 * b + 1];
                    mag[((size_t)ch * NUM_BINS + b) * CHUNK_FRAMES + j] = sqrtf(re * re + im * im);
                }
        for (int t = 0; t < S; t++)
            EXPECT_EQ(run_stem_model(order[t], mag.data(), masked.data() + (size_t)t * MODEL_VALUES), 0) << g_err;
        const int first = CHUNK_STEP * k;
        const int u = first + CHUNK_FRAMES - 1 < plan.frame_count ? CHUNK_FRAMES : plan.frame_count - first;
        const int o = k == 0 ? 0 : (u < CHUNK_OVERLAP ? u : CHUNK_OVERLAP);
        for (int t = 0; t < S; t++)
            for (int ch = 0; ch < 2; ch++)
                for (int j = o; j < u; j++) {
                    for (int b = 0; b < NUM_BINS; b++) {
                        const float re = sp(ch, j)[2 * b], im = sp(ch, j)[2 * b + 1];
                        const float mm =
                            masked[(size_t)t * MODEL_VALUES + ((size_t)ch * NUM_BINS + b) * CHUNK_FRAMES + j];
                        const float p = re * re + im * im;
                        if (p > 1e-18f) {
                            const float g = 1.0f / sqrtf(p);
                            y[2 * b] = (re * mm) * g;
                            y[2 * b + 1] = (im * mm) * g;
                        } else {
                            y[2 * b] = y[2 * b + 1] = 0.0f;
                        }
                    }
                    stemforge_ifft_inverse(y.data(), FFT_SIZE, back.data());
                    float *dst = acc[t].data() + 2 * ((int64_t)(first + j) * HOP_SIZE) + ch;
                    for (int i = 0; i < FFT_SIZE; i++) dst[2 * i] += back[i] * g_win[i];
                }
    }
    auto output = [&](const std::vector<int> &ts) {
        std::vector<int16_t> out(2 * (size_t)input_n);
        for (int64_t i = 0; i < input_n; i++) {
            const int64_t p = FRAME_PAD + i;
            const float ws = wsum[p];
            float l = 0.0f, r = 0.0f;
            if (ws > 1e-4f)
                for (int t : ts) {
                    l += acc[t][2 * p] / ws;
                    r += acc[t][2 * p + 1] / ws;
                }
            out[2 * i] = pcm16(l);
            out[2 * i + 1] = pcm16(r);
        }
        return out;
    };
    std::vector<std::vector<int16_t>> outs;
    std::vector<int> accompaniment;
    for (int t = 0; t < S; t++) {
        outs.push_back(output({t}));
        if (order[t] != 0) accompaniment.push_back(t);
    }
    if (flags[1] && flags[2] && flags[3]) outs.push_back(output(accompaniment));
    return outs;
}

// The file names a run writes, in the order of reference().
std::vector<std::string> output_names(const std::string &base, const int flags[NUM_STEMS]) {
    std::vector<std::string> names;
    for (int s = 0; s < NUM_STEMS; s++)
        if (flags[s]) names.push_back(base + "_" + STEM_NAMES[s] + ".wav");
    if (flags[1] && flags[2] && flags[3]) names.push_back(base + "_instrumental.wav");
    return names;
}

// Sets STEMFORGE_THREADS for its lifetime ("" unsets it), then restores what was there.
struct ThreadsSetting {
    std::string old;
    bool had;
    explicit ThreadsSetting(const char *value) {
        const char *v = getenv(THREADS_VARIABLE);
        had = v != nullptr;
        if (had) old = v;
        if (*value)
            setenv(THREADS_VARIABLE, value, 1);
        else
            unsetenv(THREADS_VARIABLE);
    }
    ~ThreadsSetting() {
        if (had)
            setenv(THREADS_VARIABLE, old.c_str(), 1);
        else
            unsetenv(THREADS_VARIABLE);
    }
};

class Streaming : public ::testing::Test {
  protected:
    void init(const std::string &kinds) {
        ASSERT_EQ(stemforge_init(fixture::models(kinds).c_str()), 0) << stemforge_last_error();
    }
    void TearDown() override { stemforge_cleanup(); }
};

TEST_F(Streaming, SameSamplesAsTheWholeSignalAlgorithm) {
    init("gain:0.5 vocals=identity bass=gain:1.5");
    struct Case {
        int n;
        int flags[NUM_STEMS];
        const char *threads;
    };
    const Case cases[] = {
        {MIN_FRAMES, {1, 1, 1, 1}, ""},       // one chunk, one frame
        {105472, {0, 1, 1, 1}, "1"},          // a second chunk that resynthesises nothing
        {441000, {1, 0, 0, 1}, "3"},          // six chunks, a partial last one
        {1200000, {1, 1, 1, 1}, ""},          // 27 s: the rings wrap
        {1200000 + 4095, {0, 1, 1, 1}, "2"},  // the last hop one frame short of a frame
    };
    for (const Case &c : cases) {
        const std::vector<float> x = signal(c.n, (unsigned)c.n);
        const std::vector<std::vector<int16_t>> want = reference(x, c.flags);
        const std::string dir = fixture::scratch("stream_ref_" + std::to_string(c.n));
        ThreadsSetting threads(c.threads);
        ASSERT_EQ(do_separate(x.data(), c.n, c.flags, dir.c_str(), "s", nullptr, nullptr), 0) << g_err;
        const std::vector<std::string> names = output_names("s", c.flags);
        EXPECT_EQ(fixture::list_dir(dir).size(), names.size()) << "only the outputs, no temporary file";
        for (size_t f = 0; f < names.size(); f++) {
            fixture::Wav w;
            ASSERT_TRUE(fixture::read_wav(dir + "/" + names[f], &w)) << names[f];
            EXPECT_EQ(w.frames(), c.n) << names[f];
            EXPECT_TRUE(w.samples == want[f]) << "n = " << c.n << ", " << names[f] << " differs";
        }
    }
}

// A file decoded while it is separated gives the bytes of the same file decoded whole and
// separated from the buffer, at every thread count: here a resampled 48 kHz input of 30 s.
TEST_F(Streaming, FileGivesTheBytesOfItsDecodedSignal) {
    init("gain:0.5 other=identity");
    const std::string in = fixture::media(
        "stream_48k_30s.flac",
        "-f lavfi -i \"aevalsrc='0.3*sin(2*PI*330*t)*(1+0.5*sin(2*PI*0.7*t))|0.2*sin(2*PI*220*t)"
        "+0.1*random(0)':s=48000:d=30\" -c:a flac");
    float *raw = nullptr;
    int n = 0;
    ASSERT_EQ(decode_audio(in.c_str(), &raw, &n), 0) << g_err;
    EXPECT_EQ(n, 30 * SAMPLE_RATE);
    const int all[NUM_STEMS] = {1, 1, 1, 1};
    const std::string whole = fixture::scratch("stream_whole");
    ASSERT_EQ(do_separate(raw, n, all, whole.c_str(), "stream_48k_30s", nullptr, nullptr), 0) << g_err;
    free(raw);
    for (const char *threads : {"1", "2", "5", ""}) {
        ThreadsSetting setting(threads);
        const std::string dir = fixture::scratch(std::string("stream_file_") + threads);
        const char *json = nullptr;
        ASSERT_EQ(stemforge_separate(in.c_str(), dir.c_str(), nullptr, &json), 0) << g_err;
        const std::vector<std::string> names = output_names("stream_48k_30s", all);
        EXPECT_EQ(fixture::list_dir(dir).size(), names.size());
        for (const std::string &name : names)
            EXPECT_TRUE(fixture::read_file(dir + "/" + name) == fixture::read_file(whole + "/" + name))
                << name << " with STEMFORGE_THREADS=" << threads;
    }
}

// A thread count that is not a positive number is ignored.
TEST_F(Streaming, UnusableThreadSettingIsIgnored) {
    init("identity");
    const std::vector<float> x = signal(200000, 3);
    const int vocals[NUM_STEMS] = {1, 0, 0, 0};
    const std::string want = fixture::scratch("stream_threads_default");
    ASSERT_EQ(do_separate(x.data(), 200000, vocals, want.c_str(), "t", nullptr, nullptr), 0);
    for (const char *value : {"0", "-3", "two", "4x", "99999999999999999999"}) {
        ThreadsSetting setting(value);
        const std::string dir = fixture::scratch("stream_threads_bad");
        ASSERT_EQ(do_separate(x.data(), 200000, vocals, dir.c_str(), "t", nullptr, nullptr), 0) << value;
        EXPECT_TRUE(fixture::read_file(dir + "/t_vocals.wav") == fixture::read_file(want + "/t_vocals.wav")) << value;
    }
}

// A mute whose separation fails part way leaves no file at the requested path, and an
// earlier file there as it was.
TEST_F(Streaming, MuteFailingPartWayLeavesThePathAlone) {
    init("identity bass=failing");
    const std::string late = fixture::media(
        "late_tone.wav",
        "-f lavfi -i \"aevalsrc='if(lt(t,8),0,0.3*sin(2*PI*440*t))':s=44100:d=10\" -ac 2 -c:a pcm_s16le");
    const std::string dir = fixture::scratch("stream_mute");
    for (bool earlier : {false, true}) {
        if (earlier) fixture::sh("echo earlier > '" + dir + "/karaoke.wav'");
        const char *json = "untouched";
        EXPECT_EQ(stemforge_mute(late.c_str(), (dir + "/karaoke.wav").c_str(), "vocal", &json), -1);
        EXPECT_EQ(std::string(g_err).rfind(msg::ORT_RUN, 0), 0u) << g_err;
        EXPECT_STREQ(json, "untouched");
        if (earlier) {
            EXPECT_EQ(fixture::list_dir(dir), std::vector<std::string>{"karaoke.wav"});
            EXPECT_EQ(fixture::read_file(dir + "/karaoke.wav"), "earlier\n");
        } else {
            EXPECT_TRUE(fixture::list_dir(dir).empty());
        }
    }
}

}  // namespace
