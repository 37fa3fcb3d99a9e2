// Loading, warming up, running and releasing the four stem models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

namespace {
// Exercises the model layer directly: init loads the stem models and the optional joint model and
// warms them up, the run functions fill caller-owned buffers, and cleanup releases everything. The
// checks read the process-wide state, namely the ready flag, the window table and the error text,
// so a test that gets the library ready also cleans up before it ends. After a failed init,
// several tests start again with good models to show that nothing stale blocks the next attempt.
bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<float> ramp() {
    std::vector<float> in(MODEL_VALUES);
    // The values run from 0 to 9.76 and repeat after 977 entries, so entry 1013 holds 0.36. A
    // shifted or partial copy therefore shows up as wrong values, and none equals the -1 that
    // fills the output buffers.
    for (int i = 0; i < MODEL_VALUES; i++) in[i] = (float)(i % 977) * 0.01f;
    return in;
}
}  // namespace

TEST(Runtime, InitLoadsWarmsAndClearsTheError) {
    // Plants an error text so that the empty one after init proves it was cleared.
    set_err("an earlier failure");
    ASSERT_EQ(stemforge_init(fixture::models("identity").c_str()), 0) << stemforge_last_error();
    EXPECT_STREQ(stemforge_last_error(), "");
    EXPECT_EQ(g_ready, 1);
    EXPECT_EQ(g_win[2048], 1.0f) << "init builds the window tables";

    // Already ready: the argument is not looked at and the error text stays.
    set_err("kept");
    // A null directory is an error for a library that is not ready, so success here shows that the
    // ready check comes first.
    EXPECT_EQ(stemforge_init(nullptr), 0);
    EXPECT_EQ(stemforge_init("/no/such/dir"), 0);
    EXPECT_STREQ(stemforge_last_error(), "kept");

    stemforge_cleanup();
    EXPECT_EQ(g_ready, 0);
    // A second cleanup in a row must do nothing harmful.
    stemforge_cleanup();
    EXPECT_STREQ(stemforge_last_error(), "kept") << "cleanup leaves the error text";
    ASSERT_EQ(stemforge_init((fixture::models("identity") + "/").c_str()), 0)
        << "a trailing slash loads the same files";
    stemforge_cleanup();
}

TEST(Runtime, EmptyDirectory) {
    // The cast gives both list elements the same type; without it the braced list would not
    // compile.
    for (const char *dir : {(const char *)nullptr, ""}) {
        EXPECT_EQ(stemforge_init(dir), -1);
        EXPECT_STREQ(stemforge_last_error(), msg::EMPTY_MODEL_DIR);
        EXPECT_EQ(g_ready, 0);
    }
    // A successful init sets this entry to 1, so zero shows that the refusal came before the
    // tables were built. The check needs the table to be blank when the test starts.
    EXPECT_EQ(g_win[2048], 0.0f) << "a refused init builds no window";
}

TEST(Runtime, MissingModelThenPresent) {
    std::string dir = fixture::scratch("runtime_missing");
    std::string src = fixture::models("identity");
    // Copies three of the four models; bass is left out, so init fails on a directory that is
    // otherwise good.
    ASSERT_EQ(
        fixture::sh("cp " + src + "/umxl_vocals.onnx " + src + "/umxl_other.onnx " + src + "/umxl_drums.onnx " + dir),
        0);
    EXPECT_EQ(stemforge_init(dir.c_str()), -1);
    EXPECT_TRUE(starts_with(stemforge_last_error(), msg::ORT_CREATE_SESSION)) << stemforge_last_error();
    EXPECT_EQ(g_ready, 0);
    const char *json = "keep";
    EXPECT_EQ(stemforge_separate("a.wav", "out", nullptr, &json), -1);
    EXPECT_STREQ(stemforge_last_error(), msg::NOT_READY);

    // Completing the same directory must be enough for a retry, without a cleanup in between.
    ASSERT_EQ(fixture::sh("cp " + src + "/umxl_bass.onnx " + dir), 0);
    ASSERT_EQ(stemforge_init(dir.c_str()), 0) << stemforge_last_error();
    EXPECT_STREQ(stemforge_last_error(), "");
    stemforge_cleanup();
}

TEST(Runtime, WarmupFailureUnwinds) {
    // A model whose input has another name fails on its first run, the warm-up.
    EXPECT_EQ(stemforge_init(fixture::models("identity drums=badinput").c_str()), -1);
    EXPECT_TRUE(starts_with(stemforge_last_error(), msg::WARMUP_ORT_RUN)) << stemforge_last_error();
    EXPECT_EQ(g_ready, 0);
    ASSERT_EQ(stemforge_init(fixture::models("identity").c_str()), 0) << "nothing of the failed attempt remains";
    stemforge_cleanup();
}

TEST(Runtime, RunCopiesOutputZeroWhateverItsName) {
    // Model 0, vocals, halves its input; model 1, other, returns it unchanged under a different
    // output name, so the result has to be fetched by position.
    ASSERT_EQ(stemforge_init(fixture::models("gain:0.5 other=renamed").c_str()), 0) << stemforge_last_error();
    std::vector<float> in = ramp(), out(MODEL_VALUES, -1.0f);
    ASSERT_EQ(run_stem_model(0, in.data(), out.data()), 0) << stemforge_last_error();
    // Halving a float is exact here, so the values can be compared for equality.
    for (int i = 0; i < MODEL_VALUES; i += 1013) ASSERT_EQ(out[i], in[i] * 0.5f) << "value " << i;
    ASSERT_EQ(run_stem_model(1, in.data(), out.data()), 0) << stemforge_last_error();
    EXPECT_EQ(out, in);
    stemforge_cleanup();
}

TEST(Runtime, RunFailuresLeaveTheLibraryReady) {
    ASSERT_EQ(stemforge_init(fixture::models("identity vocals=failing bass=half").c_str()), 0)
        << stemforge_last_error();
    std::vector<float> in = ramp(), out(MODEL_VALUES, -1.0f);

    EXPECT_EQ(run_stem_model(0, in.data(), out.data()), -1);
    EXPECT_TRUE(starts_with(stemforge_last_error(), msg::ORT_RUN)) << stemforge_last_error();

    // Index 2 is bass, whose model returns 204900 values instead of 409800. The size is checked
    // before the copy, so the buffer keeps its -1 fill.
    EXPECT_EQ(run_stem_model(2, in.data(), out.data()), -1);
    EXPECT_EQ(stemforge_last_error(), msg::model_output_size("bass", 204900, 409800));
    EXPECT_EQ(out[0], -1.0f) << "nothing is copied from an output of the wrong size";

    EXPECT_EQ(g_ready, 1);
    // A failed run does not undo init: another stem still runs without loading again.
    ASSERT_EQ(run_stem_model(1, in.data(), out.data()), 0) << stemforge_last_error();
    EXPECT_EQ(out, in);
    stemforge_cleanup();
}

TEST(Runtime, JointModelLoadsWhenPresentAndRunsAllStemsAtOnce) {
    ASSERT_EQ(stemforge_init(fixture::models("identity").c_str()), 0) << stemforge_last_error();
    EXPECT_FALSE(joint_model_loaded()) << "a directory without the joint file loads the four alone";
    stemforge_cleanup();

    ASSERT_EQ(stemforge_init(fixture::models("identity joint=gains:0.1/0.2/0.3/0.4").c_str()), 0)
        << stemforge_last_error();
    EXPECT_TRUE(joint_model_loaded());
    EXPECT_STREQ(stemforge_last_error(), "");
    std::vector<float> in = ramp(), out(NUM_STEMS * (size_t)MODEL_VALUES, -1.0f);
    // Results are packed in the order of this list, not placed by stem index: other fills the
    // first block of MODEL_VALUES and drums the second. With the four gains above, index 1 scales
    // by 0.2 and index 3 by 0.4.
    const int other_drums[2] = {1, 3};
    ASSERT_EQ(run_joint_model(in.data(), other_drums, 2, out.data()), 0) << stemforge_last_error();
    for (int i = 0; i < MODEL_VALUES; i += 1013) {
        ASSERT_EQ(out[i], in[i] * 0.2f) << "other, value " << i;
        ASSERT_EQ(out[MODEL_VALUES + i], in[i] * 0.4f) << "drums, value " << i;
    }
    stemforge_cleanup();
    EXPECT_FALSE(joint_model_loaded()) << "cleanup releases the joint model";
}

TEST(Runtime, BrokenOrMismatchedJointModelFailsInitNamingTheFile) {
    // Every message names the file; the runtime's own words follow a label.
    struct Case {
        const char *kind;
        bool path_first;   // the message begins with the file's path and ": "
        std::string rest;  // what follows it
        bool exact;        // the whole rest, not only its beginning
    } cases[] = {
        {"single", true, msg::model_output_size(JOINT_MODEL_FILE, MODEL_VALUES, 4 * MODEL_VALUES), true},
        {"flat", true, msg::joint_output_shape(JOINT_MODEL_FILE), true},
        {"badinput", true, msg::WARMUP_ORT_RUN, false},
        {"garbage", false, msg::ORT_CREATE_SESSION, false},  // the runtime's words name the path
    };
    for (const Case &c : cases) {
        const std::string dir = fixture::models(std::string("identity joint=") + c.kind);
        const std::string path = dir + "/" + JOINT_MODEL_FILE;
        EXPECT_EQ(stemforge_init(dir.c_str()), -1) << c.kind;
        const std::string err = stemforge_last_error(), want = (c.path_first ? path + ": " : "") + c.rest;
        // Looks for the path anywhere in the message, because for "garbage" it stands inside the
        // runtime's own words, after the label.
        EXPECT_NE(err.find(path), std::string::npos) << c.kind << ": " << err;
        // Messages worded by the library are compared whole; where the runtime's text follows a
        // label, only the beginning is fixed.
        if (c.exact)
            EXPECT_EQ(err, want) << c.kind;
        else
            EXPECT_TRUE(starts_with(err, want)) << c.kind << ": " << err;
        EXPECT_EQ(g_ready, 0) << c.kind;
        EXPECT_FALSE(joint_model_loaded()) << c.kind;
        // Loads the four models without a joint file, which would fail or return early if the
        // failed attempt had left sessions or the ready flag behind.
        ASSERT_EQ(stemforge_init(fixture::models("identity").c_str()), 0)
            << c.kind << ": nothing of the failed attempt remains";
        stemforge_cleanup();
    }
}
