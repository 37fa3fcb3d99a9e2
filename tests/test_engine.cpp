// The separation engine: chunk plan, reconstruction through gain models, masking of
// silent bins, request order, output files and report entries.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

namespace {
// One expected chunk plan. The input length n counts stereo positions, not single samples, and the
// other fields are what make_chunk_plan must return for it.
struct PlanRow {
    int n, frame_count, chunk_count, analysed_length;
};
// The numbers follow from a 4096-sample frame moved on by 1024. For 10000 that is 1 + 5904 / 1024
// = 6 frames, which end at 4096 + 5 * 1024 = 9216; the 784 positions left over make no frame.
// 105472 is exactly 99 hops past the first frame, and its 100 frames are planned as two chunks,
// while 94 frames fit in one.
const PlanRow PLAN_ROWS[] = {
    {4410, 1, 1, 4096},       {10000, 6, 1, 9216},      {100000, 94, 1, 99328},
    {105472, 100, 2, 105472}, {441000, 427, 6, 440320}, {13230000, 12916, 172, 13229056},
    {4096, 1, 1, 4096},       {4097, 1, 1, 4096},
};

// Deterministic music-like test signal: two tones and some noise, different per channel.
std::vector<float> signal(int n, unsigned seed) {
    // The fixed seed makes reruns on one standard library use the same input. The standard leaves
    // the algorithm of normal_distribution open, so another library may give other noise, and
    // tests must compute expectations from x rather than store sample values.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<float> x(2 * (size_t)n);
    for (int i = 0; i < n; i++) {
        // Left and right are interleaved. Tones of 0.4 and 0.3 with noise of deviation 0.05 stay
        // well below full scale, so gains up to 1 don't clip and the tests can compare samples
        // directly.
        x[2 * i] = 0.4f * sinf(i * 0.0312f) + g(rng);
        x[2 * i + 1] = 0.3f * sinf(i * 0.0173f + 1.0f) + g(rng);
    }
    return x;
}

// The outcome of one run. json stays empty unless the separation succeeded and its report could be
// finished.
struct RunResult {
    int rc;
    std::string json;
};

// Drives do_separate directly, without decoding a file, on interleaved stereo samples; the four
// flags stand for vocals, other, bass and drums in that order. A fresh document collects the
// report entries, and a failed call leaves its message in stemforge_last_error.
RunResult separate(const std::vector<float> &pcm, const int flags[4], const std::string &dir, const char *base) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    RunResult r;
    r.rc = do_separate(pcm.data(), (int)(pcm.size() / 2), flags, dir.c_str(), base, doc, root);
    const char *out = nullptr;
    // finish_json takes the document over, so this function frees it only when the run failed and
    // finish_json was not called. The text is copied into the result, which then doesn't depend on
    // the library's buffer.
    if (r.rc == 0 && finish_json(doc, &out) == 0)
        r.json = out;
    else if (r.rc != 0)
        yyjson_mut_doc_free(doc);
    return r;
}

fixture::Wav wav_at(const std::string &path) {
    fixture::Wav w;
    std::string why;
    // The ASSERT macros need a function returning void, so a failed read is only recorded here and
    // w is returned as it stands. Asserting frames() before a loop over the samples keeps that
    // loop in bounds.
    EXPECT_TRUE(fixture::read_wav(path, &w, &why)) << path << ": " << why;
    return w;
}

class Engine : public ::testing::Test {
  protected:
    // In kinds, the first word is the model for the stems, name=kind replaces it for one stem, and
    // joint=kind adds a joint model. A failed assertion leaves only this helper, not the calling
    // test, so the test's own checks have to stop it.
    void init(const std::string &kinds) {
        ASSERT_EQ(stemforge_init(fixture::models(kinds).c_str()), 0) << stemforge_last_error();
    }
    // Runs after failed tests too, so the next test starts with no models loaded. It may follow a
    // cleanup the test has already made, so stemforge_cleanup has to bear a second call.
    void TearDown() override { stemforge_cleanup(); }
};
}  // namespace

TEST(ChunkPlan, Table) {
    for (const PlanRow &r : PLAN_ROWS) {
        ChunkPlan p = make_chunk_plan(r.n);
        EXPECT_EQ(p.frame_count, r.frame_count) << "n = " << r.n;
        EXPECT_EQ(p.last_frame, r.frame_count - 1) << "n = " << r.n;
        EXPECT_EQ(p.chunk_count, r.chunk_count) << "n = " << r.n;
        EXPECT_EQ(p.analysed_length, r.analysed_length) << "n = " << r.n;
        // Every frame is resynthesised once: the last chunk reaches the last frame.
        int last_start = 75 * (p.chunk_count - 1);
        // Chunks start 75 frames apart and span 100. With 427 frames, the sixth starts at 375,
        // within the last frame 426, and reaches 474; five chunks would end at 399 and leave 27
        // frames out.
        EXPECT_LE(last_start, p.last_frame) << "n = " << r.n;
        EXPECT_GE(last_start + 99, p.last_frame) << "n = " << r.n;
    }
}

TEST_F(Engine, GainModelsReconstructScaledInput) {
    // Each stem's model returns a different multiple of the mixture magnitude.
    init("gain:0.1 other=gain:0.2 bass=gain:0.3 drums=gain:0.4");
    // Ten seconds at 44.1 kHz, which gives the duration of 10.0 and the six chunks expected in the
    // report below.
    const int n = 441000;
    std::vector<float> x = signal(n, 7);
    // The scratch directory exists but its "out" does not, so the run must create it. The exact
    // listing below also shows that no temporary file remains.
    std::string dir = fixture::scratch("engine_gain") + "/out";
    int all[4] = {1, 1, 1, 1};
    RunResult r = separate(x, all, dir, "song");
    ASSERT_EQ(r.rc, 0) << stemforge_last_error();
    EXPECT_STREQ(stemforge_last_error(), "");
    EXPECT_EQ(fixture::list_dir(dir),
              (std::vector<std::string>{"song_bass.wav", "song_drums.wav", "song_instrumental.wav", "song_other.wav",
                                        "song_vocals.wav"}));
    // rfind with start 0 is a prefix test. The expected text stops right before the elapsed time,
    // which changes from run to run, and it fixes the order of the report's keys.
    EXPECT_EQ(r.json.rfind("{\"vocals\":\"" + dir + "/song_vocals.wav\",\"other\":\"" + dir +
                               "/song_other.wav\",\"bass\":\"" + dir + "/song_bass.wav\",\"drums\":\"" + dir +
                               "/song_drums.wav\",\"instrumental\":\"" + dir +
                               "/song_instrumental.wav\",\"duration_s\":10.0,\"chunks\":6,\"elapsed_s\":",
                           0),
              0u)
        << r.json;

    // An output and the gain that maps the input onto it. The instrumental has no model here: it
    // must be the sum of the other three, 0.2 + 0.3 + 0.4 = 0.9.
    struct Out {
        const char *file;
        float gain;
    } outs[] = {{"song_vocals.wav", 0.1f},
                {"song_other.wav", 0.2f},
                {"song_bass.wav", 0.3f},
                {"song_drums.wav", 0.4f},
                {"song_instrumental.wav", 0.9f}};
    for (const Out &o : outs) {
        fixture::Wav w = wav_at(dir + "/" + o.file);
        ASSERT_EQ(w.frames(), n) << o.file;
        int worst = 0, worst_at = -1;
        for (int p = 0; p < n; p++) {
            for (int ch = 0; ch < 2; ch++) {
                // The expectation is rounded to a 16-bit step as well. An input of 0.4 at gain 0.1
                // gives 1310.68, so 1311 is wanted and 1310 to 1312 pass.
                int want = (int)lrintf(o.gain * x[2 * p + ch] * 32767.0f);
                int err = abs(w.samples[2 * p + ch] - want);
                if (err > worst) worst = err, worst_at = p;
            }
        }
        EXPECT_LE(worst, 1) << o.file << ": largest error in 16-bit steps, at position " << worst_at;
    }
}

// The padded signal puts every input position under four frames, the first and the last too.
TEST(ChunkPlan, PaddedLengthCoversEveryPosition) {
    // The lengths sit on both sides of frame boundaries: 5119 holds one whole frame unpadded, 5120
    // = 4096 + 1024 holds two, and 105472 ends exactly with a frame.
    for (int n : {4410, 4411, 5119, 5120, 10000, 105472, 441000, 13230000}) {
        const ChunkPlan p = make_chunk_plan(padded_length(n));
        const int64_t last = FRAME_PAD + (int64_t)n - 1;  // the last input position, padded
        // last / HOP_SIZE is the last frame that starts at or before the final input position. If
        // the plan stopped earlier, that position would get fewer overlapping frames than the
        // others.
        EXPECT_GE(p.last_frame, last / HOP_SIZE) << "n = " << n;
        EXPECT_GE(p.analysed_length, last + 1) << "n = " << n;
        // The difference is the padding after the input. The bound keeps padded_length from adding
        // whole frames of needless silence to be analysed.
        EXPECT_LT(padded_length(n) - (last + 1), 2 * FFT_SIZE) << "n = " << n;
    }
}

// A model that returns its input reproduces the input at every position, the first and the
// last included: the attack of a one-shot that starts at full level, and an excerpt that
// ends loud, lose nothing.
TEST_F(Engine, IdentityKeepsBothEnds) {
    init("identity");
    for (int n : {4410, 5120, 10000, 105472, 105473, 180001}) {
        std::vector<float> x = signal(n, (unsigned)n);
        for (int i = 0; i < 2000 && i < n; i++) {  // a loud decaying burst at the very start
            const float env = 0.9f * expf(-i / 400.0f);
            // Three samples up and four down give hard edges from sample 0 on, with the right
            // channel inverted. The level falls from 0.9 to about 0.33 at sample 400 and 0.006 at
            // 1999, where the plain signal takes over.
            x[2 * i] = env * (i % 7 < 3 ? 1.0f : -1.0f);
            x[2 * i + 1] = -x[2 * i];
        }
        for (float &v : x) v = lrintf(v * 32767.0f) / 32767.0f;  // 16-bit values, as a decoded file gives
        std::string dir = fixture::scratch("engine_ends");
        int vocals[4] = {1, 0, 0, 0};
        ASSERT_EQ(separate(x, vocals, dir, "e").rc, 0) << stemforge_last_error();
        fixture::Wav w = wav_at(dir + "/e_vocals.wav");
        ASSERT_EQ(w.frames(), n);
        int worst = 0, worst_at = -1;
        // i runs over single interleaved samples, so i / 2 is the position reported. No margin is
        // left out at the ends, since those are what this test is about.
        for (int i = 0; i < 2 * n; i++) {
            const int err = abs(w.samples[i] - (int)lrintf(x[i] * 32767.0f));
            if (err > worst) worst = err, worst_at = i / 2;
        }
        EXPECT_LE(worst, 1) << "n = " << n << ": largest error in 16-bit steps, at position " << worst_at;
    }
}

TEST_F(Engine, RequestOrderPicksEachStemsModel) {
    init("gain:0.1 other=gain:0.2 bass=gain:0.3 drums=gain:0.4");
    std::vector<float> x = signal(20000, 3);
    std::string dir = fixture::scratch("engine_order");
    // Drums are the second stem requested but have index 3. Code that confused the two would pick
    // the wrong model, which the different gains expose.
    int vocals_drums[4] = {1, 0, 0, 1};
    RunResult r = separate(x, vocals_drums, dir, "t");
    ASSERT_EQ(r.rc, 0) << stemforge_last_error();
    EXPECT_EQ(fixture::list_dir(dir), (std::vector<std::string>{"t_drums.wav", "t_vocals.wav"}));
    fixture::Wav drums = wav_at(dir + "/t_drums.wav");
    int p = 8000;
    // The tone at 8000 is about -0.395 before noise, so the drums gain gives roughly -5180 and the
    // gain of "other" only -2590. The wanted value is not rounded, hence a tolerance of 1.5 rather
    // than 1.
    EXPECT_NEAR(drums.samples[2 * p], 0.4f * x[2 * p] * 32767.0f, 1.5)
        << "the drums file must come from the drums model";
    // With the key present, both searches meet at the same position only if its value is 1; the
    // comma rules out 10 and the like.
    EXPECT_EQ(r.json.find("\"chunks\":1,"), r.json.find("\"chunks\""));
}

TEST_F(Engine, SilenceStaysSilentWhateverTheModelSays) {
    init("gain:1000");
    std::vector<float> zeros(2 * 10000, 0.0f);
    std::string dir = fixture::scratch("engine_silence");
    int all[4] = {1, 1, 1, 1};
    ASSERT_EQ(separate(zeros, all, dir, "z").rc, 0) << stemforge_last_error();
    for (const char *f : {"z_vocals.wav", "z_other.wav", "z_bass.wav", "z_drums.wav", "z_instrumental.wav"}) {
        fixture::Wav w = wav_at(dir + "/" + f);
        ASSERT_EQ(w.frames(), 10000);
        // No tolerance here: even a gain of 1000 must not raise one rounding step out of digital
        // silence, in the summed instrumental either.
        for (int16_t v : w.samples) ASSERT_EQ(v, 0) << f;
    }
}

TEST_F(Engine, ZeroModelGivesSilence) {
    init("zeros");
    std::vector<float> x = signal(10000, 5);
    std::string dir = fixture::scratch("engine_zero");
    int bass[4] = {0, 0, 1, 0};
    ASSERT_EQ(separate(x, bass, dir, "z").rc, 0);
    // samples is a data member, so the loop's reference keeps the temporary Wav alive. Were it a
    // function returning a reference, the Wav would be gone before the first pass.
    for (int16_t v : wav_at(dir + "/z_bass.wav").samples) ASSERT_EQ(v, 0);
}

TEST_F(Engine, InstrumentalOnlyWithAllThreeAccompanimentStems) {
    init("identity");
    std::vector<float> x = signal(5000, 1);
    struct Case {
        int flags[4];
        std::vector<std::string> files;
    } cases[] = {
        {{0, 1, 1, 1}, {"s_bass.wav", "s_drums.wav", "s_instrumental.wav", "s_other.wav"}},
        {{0, 1, 0, 1}, {"s_drums.wav", "s_other.wav"}},
        {{1, 0, 1, 1}, {"s_bass.wav", "s_drums.wav", "s_vocals.wav"}},
    };
    for (const Case &c : cases) {
        // The same scratch name is used for each case, and a later case expects fewer files than
        // the first, so the fixture has to hand out an empty directory each time.
        std::string dir = fixture::scratch("engine_instr");
        RunResult r = separate(x, c.flags, dir, "s");
        ASSERT_EQ(r.rc, 0) << stemforge_last_error();
        EXPECT_EQ(fixture::list_dir(dir), c.files);
        // The report must agree with the files: the instrumental is listed exactly when other,
        // bass and drums were all requested, whether or not vocals were.
        EXPECT_EQ(r.json.find("instrumental") != std::string::npos, c.flags[1] && c.flags[2] && c.flags[3]) << r.json;
    }
}

TEST_F(Engine, DirectoriesNullDocumentAndLongNames) {
    init("identity");
    std::vector<float> x = signal(4410, 2);
    int vocals[4] = {1, 0, 0, 0};

    // Every level is created; a null document still writes the files.
    std::string top = fixture::scratch("engine_dirs");
    // The path ends in a slash on purpose; the file must still be found under the plain path.
    std::string dir = top + "/a/b/c/";
    ASSERT_EQ(do_separate(x.data(), 4410, vocals, dir.c_str(), "n", nullptr, nullptr), 0) << stemforge_last_error();
    EXPECT_TRUE(fixture::exists(top + "/a/b/c/n_vocals.wav"));
    EXPECT_EQ(wav_at(top + "/a/b/c/n_vocals.wav").frames(), 4410);

    // Names of any length keep their suffix, so the outputs of one run never collide.
    std::string base(200, 'b');
    int all[4] = {1, 1, 1, 1};
    std::string dir2 = fixture::scratch("engine_long");
    RunResult r = separate(x, all, dir2, base.c_str());
    ASSERT_EQ(r.rc, 0) << stemforge_last_error();
    EXPECT_EQ(fixture::list_dir(dir2).size(), 5u);
    // 200 characters and the 17 of "_instrumental.wav" make 217, within the usual limit of 255
    // bytes for a file name. The 300-character name below exceeds it with any suffix.
    EXPECT_NE(r.json.find(base + "_instrumental.wav"), std::string::npos);

    // A name the file system cannot take fails before anything is lost.
    std::string too_long(300, 'x');
    EXPECT_EQ(separate(x, vocals, dir2, too_long.c_str()).rc, -1);
    EXPECT_EQ(stemforge_last_error(), msg::cannot_write(dir2 + "/" + too_long + "_vocals.wav"));
    // The five files of the earlier run are still there and nothing was added by the refused one.
    EXPECT_EQ(fixture::list_dir(dir2).size(), 5u);
}

TEST_F(Engine, ModelFailureEndsTheRunBeforeAnyFile) {
    init("identity drums=failing");
    std::vector<float> x = signal(10000, 4);
    std::string dir = fixture::scratch("engine_fail") + "/out";
    int all[4] = {1, 1, 1, 1};
    EXPECT_EQ(separate(x, all, dir, "f").rc, -1);
    EXPECT_EQ(std::string(stemforge_last_error()).rfind(msg::ORT_RUN, 0), 0u) << stemforge_last_error();
    EXPECT_TRUE(fixture::exists(dir)) << "the output directory stays";
    EXPECT_TRUE(fixture::list_dir(dir).empty());
    // A failed run must not unload the models: the library stays initialised and can take the next
    // request.
    EXPECT_EQ(g_ready, 1);
}

// The joint model runs in place of the stems' own files when a run needs two or more
// stems. Here the stems' files return zeros and the joint model gains, so every file shows
// which model made it.
TEST_F(Engine, JointModelRunsForTwoOrMoreStemsAndTheStemsFileForOne) {
    init("zeros joint=gains:0.1/0.2/0.3/0.4");
    const int n = 200000;  // three chunks
    std::vector<float> x = signal(n, 11);
    const float gains[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    struct Case {
        int flags[4];
        bool joint;
    } cases[] = {
        {{1, 1, 1, 1}, true}, {{1, 0, 0, 1}, true}, {{0, 1, 1, 1}, true}, {{1, 0, 0, 0}, false}, {{0, 0, 1, 0}, false},
    };
    for (const Case &c : cases) {
        std::string dir = fixture::scratch("engine_joint");
        ASSERT_EQ(separate(x, c.flags, dir, "j").rc, 0) << stemforge_last_error();
        for (int s = 0; s < NUM_STEMS; s++) {
            if (!c.flags[s]) continue;
            fixture::Wav w = wav_at(dir + "/j_" + STEM_NAMES[s] + ".wav");
            ASSERT_EQ(w.frames(), n);
            float worst = 0.0f;
            // Checks positions 97 apart and leaves out both ends. 97 shares no factor with the
            // 1024 hop, so the points fall at changing offsets within the frames.
            for (int p = 3072; p < n - 4096; p += 97)
                for (int ch = 0; ch < 2; ch++) {
                    // The gains are listed in the order of STEM_NAMES, so a joint model's output
                    // written to the wrong stem shows as a wrong level. Silence in a joint case
                    // would mean the stem's own file had run.
                    const float want = c.joint ? gains[s] * x[2 * p + ch] * 32767.0f : 0.0f;
                    worst = std::max(worst, fabsf(w.samples[2 * p + ch] - want));
                }
            EXPECT_LE(worst, 1.5f) << STEM_NAMES[s] << " of a run of " << (c.joint ? "several stems" : "one stem")
                                   << ": largest error in 16-bit steps";
        }
    }
}

// The joint model and the stems' files that compute the same stems give the same files, bit
// for bit (the tolerance for models that compute alike is nothing).
TEST_F(Engine, JointModelAndStemFilesGiveTheSameStems) {
    const std::string stems = "gain:0.1 other=gain:0.2 bass=gain:0.3 drums=gain:0.4";
    std::vector<float> x = signal(200000, 13);
    int all[4] = {1, 1, 1, 1};
    std::string dirs[2];
    for (int joint = 0; joint < 2; joint++) {
        init(stems + (joint ? " joint=gains:0.1/0.2/0.3/0.4" : ""));
        // Without this check, a joint model that was silently not loaded would make the test
        // compare the stem files with themselves and pass.
        ASSERT_EQ(joint_model_loaded(), joint == 1);
        dirs[joint] = fixture::scratch(joint ? "engine_same_joint" : "engine_same_stems");
        ASSERT_EQ(separate(x, all, dirs[joint], "s").rc, 0) << stemforge_last_error();
        stemforge_cleanup();
    }
    for (const std::string &f : fixture::list_dir(dirs[0]))
        EXPECT_EQ(fixture::read_file(dirs[1] + "/" + f), fixture::read_file(dirs[0] + "/" + f)) << f;
    // The loop above compares only the names found in the first directory; this also catches a
    // file that only the joint run wrote.
    EXPECT_EQ(fixture::list_dir(dirs[1]), fixture::list_dir(dirs[0]));
}

TEST_F(Engine, JointModelFailureEndsTheRunBeforeAnyFile) {
    init("identity joint=failing");  // passes its warm-up, fails on any sound
    std::vector<float> x = signal(10000, 4);
    std::string dir = fixture::scratch("engine_joint_fail") + "/out";
    int two[4] = {1, 0, 0, 1}, one[4] = {0, 0, 0, 1};
    EXPECT_EQ(separate(x, two, dir, "f").rc, -1);
    EXPECT_EQ(std::string(stemforge_last_error()).rfind(msg::ORT_RUN, 0), 0u) << stemforge_last_error();
    EXPECT_TRUE(fixture::list_dir(dir).empty());
    EXPECT_EQ(g_ready, 1);
    // Uses the library again after the failed joint run without a new init, so it also shows that
    // the failure left the stem models usable.
    ASSERT_EQ(separate(x, one, dir, "f").rc, 0) << "one stem runs its own file: " << stemforge_last_error();
    EXPECT_EQ(fixture::list_dir(dir), (std::vector<std::string>{"f_drums.wav"}));
}
