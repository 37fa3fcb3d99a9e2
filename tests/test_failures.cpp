// Every failure the library can be driven into from outside, one row per case: the call
// returns -1, the message is exact (or, for the inference runtime's own words, starts with
// the label), the caller's result pointer and the result buffer stay as they were, and what
// must stay on disk stays while what must not be written is not. Rows that can only be
// reached by a failing allocation run with the allocation hook (left out under the
// sanitizers); rows that would need a faked FFmpeg or a faked runtime are not here.
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "failures_support.h"
#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

namespace {

using failures::Untouched;

// The tone every end-to-end row separates: 2 s, long enough that a stem spans more than
// the 256 KiB the muxer buffers, so a failing disk shows up inside the block loop.
const int TONE_FRAMES = 88200;
// The length here and TONE_FRAMES belong together: 2.0 * 44100 = 88200. At four bytes a frame, a
// stem is 352,800 bytes, above the muxer's 262,144.
std::string tone() { return failures::tone("tone.wav", 2.0); }

// Follows symbolic links, and is false for a path that does not exist, so it tests existence and
// type in one.
bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A complete stem file: a 16-bit stereo 44.1 kHz WAV of exactly `frames` frames.
::testing::AssertionResult complete_wav(const std::string &path, int64_t frames = TONE_FRAMES) {
    // Returns an AssertionResult instead of asserting, so callers can wrap it in EXPECT_TRUE and
    // still get the reason in the failure text.
    fixture::Wav w;
    std::string why;
    if (!fixture::read_wav(path, &w, &why)) return ::testing::AssertionFailure() << path << ": " << why;
    if (w.channels != 2 || w.rate != 44100 || w.bits != 16)
        return ::testing::AssertionFailure() << path << ": not 16-bit stereo 44.1 kHz";
    if (w.frames() != frames)
        return ::testing::AssertionFailure() << path << ": " << w.frames() << " frames, expected " << frames;
    return ::testing::AssertionSuccess();
}

// What the row sets up before the call, and what every row checks after it.
struct Ctx {
    std::string dir;  // this row's scratch directory
    // Holds the result pointer that the calls are given, together with what is needed to tell
    // afterwards whether it or the library's result buffer was written.
    Untouched keep;
    std::string out(const std::string &name) const { return dir + "/" + name; }
};

// What the driver does before the call: Ready cleans up and loads the row's models, NotReady only
// cleans up, and Any does neither, for calls that don't depend on the models.
enum class State { Any, NotReady, Ready };
// Exact compares the whole message. Prefix is for errors whose tail is the inference runtime's own
// text, which is not fixed here; the driver then also demands that some text follows.
enum class Match { Exact, Prefix };

// One failure case. The work sits in functions, because the table is built while tests are being
// registered, long before the row's directory and models exist.
struct Row {
    std::string name;
    State state;
    const char *models;  // model kinds for State::Ready
    std::function<int(Ctx &)> call;
    // Evaluated before call. Some of these functions create the input file to learn its path, so
    // they must give the same path each time they run.
    std::function<std::string(Ctx &)> message;
    Match match;
    std::function<void(Ctx &)> after;  // checks on disk and state; may be empty
    // Such a row is skipped, not failed, where the allocation hook is unavailable.
    bool needs_hook;
};

// Wraps a fixed message as a row's message function. The string is captured by copy, because the
// argument is often a temporary that is gone when the row runs.
std::function<std::string(Ctx &)> text(const std::string &s) {
    return [s](Ctx &) { return s; };
}

const char *IDENTITY = "identity";

// For calls that must be refused before they create even the output directory, which is stricter
// than finding it empty.
void nothing_in(const std::string &dir) {
    EXPECT_FALSE(fixture::exists(dir)) << dir << " was created by a call that failed before touching the file system";
}

// A signal the engine can be handed directly: a 1 s stereo tone.
std::vector<float> sine_pcm(int frames) {
    std::vector<float> v(2 * (size_t)frames);
    // Both channels carry the same tone; 0.0627 radians a sample is about 440 Hz at 44.1 kHz.
    for (int i = 0; i < frames; i++) v[2 * i] = v[2 * i + 1] = 0.25f * sinf(0.0627f * i);
    return v;
}

// The engine on a generated signal, all four stems, into ctx.dir/out with base "sig".
int separate_direct(Ctx &ctx, const alloc_hook::Rule &rule) {
    // Static, so the signal is made once, and before the hook is armed. Otherwise its own
    // allocation could be counted or made to fail.
    static std::vector<float> pcm = sine_pcm(44100);
    const int flags[NUM_STEMS] = {1, 1, 1, 1};
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    int rc;
    {
        // The inner scope limits the hook to the engine call: the document is built before it and
        // freed after it. do_separate doesn't take the document over, so it is freed here on
        // success and failure alike.
        alloc_hook::Armed armed(rule);
        rc = do_separate(pcm.data(), 44100, flags, ctx.out("out").c_str(), "sig", doc, root);
    }
    yyjson_mut_doc_free(doc);
    return rc;
}

// A rule for allocations of exactly this many bytes, which singles out one buffer by its size. The
// first skip matches go through before one fails. If two buffers came to have the same size, the
// rule could hit the wrong one.
alloc_hook::Rule sized(int kinds, size_t bytes, long skip = 0) {
    alloc_hook::Rule r;
    r.kinds = kinds;
    r.min = r.max = bytes;
    r.skip = skip;
    return r;
}

// Every allocation made from inside the JSON library fails.
alloc_hook::Rule from_yyjson() {
    alloc_hook::Rule r;
    // Selects allocations by the address they are made from, here the JSON library's code, so
    // neither sizes nor counts matter. The negative fail value lifts the limit on how many are
    // refused.
    alloc_hook::library_range("libyyjson", &r.lo, &r.hi);
    r.fail = -1;
    return r;
}

// Adds components of 200 characters, each below the usual 255-byte name limit, so only the total
// length is unusual. From a base of 30 bytes and a goal of 2000, ten are added and the result has
// 2040.
std::string long_dir(const std::string &base, size_t bytes) {
    std::string d = base;
    while (d.size() < bytes) d += "/" + std::string(200, 'd');
    return d;
}

// Runs at registration, before the first test body. The helper lambdas below are locals that are
// gone when a row runs, so the rows must capture them by value; a capture by reference would
// dangle.
std::vector<Row> rows() {
    std::vector<Row> r;

    // ---- Library boundary: finish_json --------------------------------------------------
    r.push_back({"boundary_json_build_failed_no_document", State::Any, nullptr,
                 [](Ctx &c) { return finish_json(nullptr, &c.keep.out_json); }, text(msg::JSON_BUILD_FAILED),
                 Match::Exact, nullptr, false});
    // JSON has no way to write NaN, so the value can be added to the document and the failure
    // appears only when finish_json turns it into text.
    r.push_back({"boundary_json_build_failed_nan", State::Any, nullptr,
                 [](Ctx &c) {
                     yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
                     yyjson_mut_val *root = yyjson_mut_obj(doc);
                     yyjson_mut_doc_set_root(doc, root);
                     yyjson_mut_obj_add_real(doc, root, "duration_s", NAN);
                     return finish_json(doc, &c.keep.out_json);
                 },
                 text(msg::JSON_BUILD_FAILED), Match::Exact, nullptr, false});
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. Adding the string merely copies it;
    // the writer is what refuses it.
    r.push_back({"boundary_json_build_failed_bad_utf8", State::Any, nullptr,
                 [](Ctx &c) {
                     yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
                     yyjson_mut_val *root = yyjson_mut_obj(doc);
                     yyjson_mut_doc_set_root(doc, root);
                     yyjson_mut_obj_add_strcpy(doc, root, "vocals", "out/\xff\xfe_vocals.wav");
                     return finish_json(doc, &c.keep.out_json);
                 },
                 text(msg::JSON_BUILD_FAILED), Match::Exact, nullptr, false});
    // ---- Model runtime: init ------------------------------------------------------------
    auto not_ready_after = [](Ctx &c) {
        // A failed init must leave the library not ready. This check comes first, because the init
        // below sets the flag again.
        EXPECT_EQ(g_ready, 0);
        // A later init with good models succeeds: nothing of the failed one is left behind.
        EXPECT_EQ(stemforge_init(fixture::models(IDENTITY).c_str()), 0) << stemforge_last_error();
        // Releases the models loaded just above, so the next row doesn't inherit them.
        stemforge_cleanup();
        (void)c;
    };
    r.push_back({"init_null_dir", State::NotReady, nullptr, [](Ctx &) { return stemforge_init(nullptr); },
                 text(msg::EMPTY_MODEL_DIR), Match::Exact, not_ready_after, false});
    r.push_back({"init_empty_dir", State::NotReady, nullptr, [](Ctx &) { return stemforge_init(""); },
                 text(msg::EMPTY_MODEL_DIR), Match::Exact, not_ready_after, false});
    // A missing directory has no message of its own: it shows when the runtime cannot create a
    // session for a model in it.
    r.push_back({"init_missing_dir", State::NotReady, nullptr,
                 [](Ctx &c) { return stemforge_init(c.out("no-such-models").c_str()); }, text(msg::ORT_CREATE_SESSION),
                 Match::Prefix, not_ready_after, false});
    // The models are copied into the row's directory first, since removing the file from the
    // shared fixture would break other tests. The later init on the intact fixture shows that the
    // sessions created before the failure were released.
    r.push_back({"init_missing_bass_model", State::NotReady, nullptr,
                 [](Ctx &c) {
                     fixture::sh("cp -r '" + fixture::models(IDENTITY) + "' '" + c.out("m") + "' && rm '" + c.out("m") +
                                 "/umxl_bass.onnx'");
                     return stemforge_init(c.out("m").c_str());
                 },
                 text(msg::ORT_CREATE_SESSION), Match::Prefix, not_ready_after, false});
    // The file exists but holds plain text, so this fails inside the runtime's parser rather than
    // at opening, with the same label.
    r.push_back({"init_model_not_onnx", State::NotReady, nullptr,
                 [](Ctx &c) {
                     fixture::sh("cp -r '" + fixture::models(IDENTITY) + "' '" + c.out("m") +
                                 "' && echo not a model > '" + c.out("m") + "/umxl_drums.onnx'");
                     return stemforge_init(c.out("m").c_str());
                 },
                 text(msg::ORT_CREATE_SESSION), Match::Prefix, not_ready_after, false});
    r.push_back({"init_model_dir_over_1023_bytes", State::NotReady, nullptr,
                 [](Ctx &c) { return stemforge_init(long_dir(c.dir, 2000).c_str()); }, text(msg::ORT_CREATE_SESSION),
                 Match::Prefix,
                 [=](Ctx &c) {
                     // The path alone is longer than the message buffer can hold. The message has
                     // to be cut to 1023 characters and its terminator, while the label at its
                     // start must survive for the prefix match.
                     EXPECT_LE(strlen(g_err), 1023u);
                     not_ready_after(c);
                 },
                 false});
    // This model loads but its trial run fails, so the message carries the warm-up label. It shows
    // that init runs the models once before it declares the library ready.
    r.push_back({"init_warmup_fails", State::NotReady, nullptr,
                 [](Ctx &) { return stemforge_init(fixture::models("identity bass=badinput").c_str()); },
                 text(msg::WARMUP_ORT_RUN), Match::Prefix, not_ready_after, false});
    r.push_back({"init_fft_plan_not_allocated", State::NotReady, nullptr,
                 [](Ctx &) {
                     // The models are prepared before the hook is armed, so the fixture's own work
                     // can neither fail nor use up the rule.
                     const std::string dir = fixture::models(IDENTITY);
                     // The transforms' plan is the first aligned allocation of an init.
                     alloc_hook::Rule rule;
                     rule.kinds = alloc_hook::ALIGNED;
                     alloc_hook::Armed armed(rule);
                     return stemforge_init(dir.c_str());
                 },
                 text(msg::OOM_FFT_PLAN), Match::Exact, not_ready_after, true});

    // ---- Model runtime and engine: a model run fails -----------------------------------
    auto still_ready = [](Ctx &c) {
        // A failed run leaves the library usable. The directory was created before the models ran,
        // so it remains, but it must be empty, temporary files included.
        EXPECT_EQ(g_ready, 1);
        EXPECT_TRUE(is_dir(c.out("out"))) << "the output directory stays";
        EXPECT_TRUE(fixture::list_dir(c.out("out")).empty()) << "no stem file is written before the chunk loop ends";
    };
    // The vocals model works and "other" fails, so the failure arrives after part of the run's
    // work is done.
    r.push_back(
        {"run_model_fails_inside_run", State::Ready, "identity other=failing",
         [](Ctx &c) { return stemforge_separate(tone().c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json); },
         text(msg::ORT_RUN), Match::Prefix, still_ready, false});
    // A model that fails on a later chunk, after the outputs have grown for seconds: the
    // run removes them, so the directory holds neither a stem nor a temporary file.
    r.push_back({"run_model_fails_on_a_later_chunk", State::Ready, "identity other=failing",
                 [](Ctx &c) {
                     // Sound begins at sample 8 * 44100 = 352,800, near frame 344. The fourth
                     // chunk ends at frame 324, so the first four see silence, which the failing
                     // model accepts, and the fifth brings the error.
                     std::string late = fixture::media(
                         "late_tone.wav",
                         "-f lavfi -i \"aevalsrc='if(lt(t,8),0,0.3*sin(2*PI*440*t))':s=44100:d=10\" "
                         "-ac 2 -c:a pcm_s16le");
                     return stemforge_separate(late.c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json);
                 },
                 text(msg::ORT_RUN), Match::Prefix, still_ready, false});
    // The expected size is 2 channels * 2049 bins * 100 frames = 409,800 values, and this model
    // returns half. The run has to compare the sizes before it reads the output, or it would read
    // past the end.
    r.push_back(
        {"run_model_output_wrong_size", State::Ready, "identity bass=half",
         [](Ctx &c) { return stemforge_separate(tone().c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json); },
         text(msg::model_output_size("bass", 204900, 409800)), Match::Exact, still_ready, false});

    // ---- Decoding ----------------------------------------------------------------------
    // decode_audio itself: its outputs stay as they were.
    auto decode = [](std::function<std::string(Ctx &)> path) {
        return [path](Ctx &c) {
            // The address of the context serves as a recognisable non-null marker and is not
            // dereferenced. Together with -7 it shows whether decode_audio wrote its outputs; a
            // null pointer or zero could not reveal a reset.
            float *pcm = (float *)&c;
            int frames = -7;
            int rc = decode_audio(path(c).c_str(), &pcm, &frames);
            EXPECT_EQ(pcm, (float *)&c);
            EXPECT_EQ(frames, -7);
            return rc;
        };
    };
    // These input makers are called by the row's message and again by its call, so they return the
    // same path both times. The missing file is simply not created.
    auto missing = [](Ctx &c) { return c.out("missing.mp3"); };
    // A picture opens and its stream can be described, but it isn't audio, so the decoder lookup
    // is not reached.
    auto still = [](Ctx &) { return fixture::media("still.png", "-f lavfi -i color=red:size=8x8 -frames:v 1"); };
    // The format tag belongs to no known codec, so the stream's codec id stays 0, and that is the
    // number the message reports.
    auto unknown_codec = [](Ctx &) { return failures::wav_header_file("tag7777.wav", 0x7777, 2, 44100, 16, 4, 5000); };
    // ADPCM has a decoder, so the lookup succeeds; the nine channels are what it refuses when it
    // is opened.
    auto adpcm_9ch = [](Ctx &) { return failures::wav_header_file("adpcm9.wav", 2, 9, 44100, 4, 1024, 50); };
    // Plain PCM with a consistent header: 100 channels * 2 bytes = 200 bytes a block. The decoder
    // accepts it and the failure moves on to the resampler.
    auto ch100 = [](Ctx &) { return failures::wav_header_file("ch100.wav", 1, 100, 44100, 16, 200, 5000); };
    // One frame below the minimum of 4410, to test the limit exactly; test_engine.cpp has 4410
    // itself succeed.
    auto short4409 = [](Ctx &) { return fixture::wav16("short4409.wav", std::vector<int16_t>(2 * 4409, 100)); };
    // A damaged MPEG-TS file (found by the media fuzzer): one 204-byte packet that the
    // demuxer takes but whose streams it cannot describe.
    auto bad_ts = [](Ctx &c) {
        std::string bytes(204, '\0');
        bytes[3] = 0x47;
        bytes[6] = 0x1a;
        std::string path = c.out("damaged.ts");
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    };
    // A valid header with no data: the file opens and has an audio stream, and decoding ends with
    // zero frames.
    auto empty_data = [](Ctx &) { return failures::wav_header_file("nodata.wav", 1, 2, 44100, 16, 4, 0); };
    r.push_back({"decode_cannot_open", State::Any, nullptr, decode(missing),
                 [=](Ctx &c) { return msg::cannot_open(missing(c)); }, Match::Exact, nullptr, false});
    r.push_back({"decode_no_stream_info", State::Any, nullptr, decode(bad_ts),
                 [=](Ctx &c) { return msg::no_stream_info(bad_ts(c)); }, Match::Exact, nullptr, false});
    r.push_back({"decode_no_audio_stream", State::Any, nullptr, decode(still),
                 [=](Ctx &c) { return msg::no_audio_stream(still(c)); }, Match::Exact, nullptr, false});
    // The container is one that can carry sound but has only a video stream. The ffmpeg arguments
    // here and in the message must stay the same, since both have to name the same file.
    r.push_back({"decode_video_without_sound", State::Any, nullptr, decode([](Ctx &) {
                     return fixture::media("silent_video.mkv",
                                           "-f lavfi -i testsrc=size=32x24:rate=5:duration=0.4 -c:v mjpeg");
                 }),
                 [](Ctx &) {
                     return msg::no_audio_stream(fixture::media(
                         "silent_video.mkv", "-f lavfi -i testsrc=size=32x24:rate=5:duration=0.4 -c:v mjpeg"));
                 },
                 Match::Exact, nullptr, false});
    r.push_back({"decode_no_decoder", State::Any, nullptr, decode(unknown_codec), text(msg::no_decoder(0)),
                 Match::Exact, nullptr, false});
    r.push_back({"decode_decoder_open_failed", State::Any, nullptr, decode(adpcm_9ch), text(msg::DECODER_OPEN_FAILED),
                 Match::Exact, nullptr, false});
    r.push_back({"decode_resampler_init_failed", State::Any, nullptr, decode(ch100), text(msg::RESAMPLER_INIT_FAILED),
                 Match::Exact, nullptr, false});
    // Found by the media fuzzer: a header claiming about 1 GHz once cost the resampler's
    // set-up 1.2 GB and 11 s for a 3 KB file.
    r.push_back({"decode_absurd_sample_rate", State::Any, nullptr,
                 decode([](Ctx &) { return failures::wav_header_file("rate1g.wav", 1, 3, 1073749824, 16, 6, 500); }),
                 text(msg::RESAMPLER_INIT_FAILED), Match::Exact, nullptr, false});
    // The message gives the number of decoded frames, which shows that the length is judged after
    // decoding and not from the header.
    r.push_back({"decode_audio_too_short", State::Any, nullptr, decode(short4409), text(msg::audio_too_short(4409)),
                 Match::Exact, nullptr, false});
    r.push_back({"decode_audio_empty", State::Any, nullptr, decode(empty_data), text(msg::audio_too_short(0)),
                 Match::Exact, nullptr, false});
    r.push_back({"decode_buffer_cannot_grow", State::Any, nullptr,
                 [=](Ctx &c) {
                     alloc_hook::Rule rule;
                     rule.kinds = alloc_hook::REALLOC;
                     // Only a lower bound: one growth step of stereo floats or more. Smaller
                     // reallocations inside the decoding library pass, so the failure hits the
                     // sample buffer.
                     rule.min = (size_t)DECODE_GROW_FRAMES * 2 * sizeof(float);
                     std::string path = tone();
                     alloc_hook::Armed armed(rule);
                     // The small function objects made here while the hook is armed are not
                     // touched, since the rule matches only large reallocations.
                     return decode([path](Ctx &) { return path; })(c);
                 },
                 text(msg::OOM_AUDIO_BUFFER), Match::Exact, nullptr, true});

    // ---- Probe -------------------------------------------------------------------------
    r.push_back({"probe_null_path", State::Any, nullptr,
                 [](Ctx &c) { return stemforge_probe(nullptr, &c.keep.out_json); }, text(msg::EMPTY_INPUT_PATH),
                 Match::Exact, nullptr, false});
    r.push_back({"probe_empty_path", State::Any, nullptr, [](Ctx &c) { return stemforge_probe("", &c.keep.out_json); },
                 text(msg::EMPTY_INPUT_PATH), Match::Exact, nullptr, false});
    // The probe gives the same messages as the decoder for the same bad inputs, so the three rows
    // here reuse the inputs made above.
    r.push_back({"probe_cannot_open", State::Any, nullptr,
                 [=](Ctx &c) { return stemforge_probe(missing(c).c_str(), &c.keep.out_json); },
                 [=](Ctx &c) { return msg::cannot_open(missing(c)); }, Match::Exact, nullptr, false});
    r.push_back({"probe_no_stream_info", State::Any, nullptr,
                 [=](Ctx &c) { return stemforge_probe(bad_ts(c).c_str(), &c.keep.out_json); },
                 [=](Ctx &c) { return msg::no_stream_info(bad_ts(c)); }, Match::Exact, nullptr, false});
    r.push_back({"probe_no_audio_stream", State::Any, nullptr,
                 [=](Ctx &c) { return stemforge_probe(still(c).c_str(), &c.keep.out_json); },
                 [=](Ctx &c) { return msg::no_audio_stream(still(c)); }, Match::Exact, nullptr, false});
    r.push_back({"probe_document_not_created", State::Any, nullptr,
                 [](Ctx &c) {
                     // The tone is prepared first. From then on the JSON library gets no memory,
                     // so the probe cannot even create its document; a member that merely cannot
                     // be added is left out instead, as the sweep below allows.
                     std::string path = tone();
                     alloc_hook::Armed armed(from_yyjson());
                     return stemforge_probe(path.c_str(), &c.keep.out_json);
                 },
                 text(msg::JSON_BUILD_FAILED), Match::Exact, nullptr, true});

    // ---- WAV writer --------------------------------------------------------------------
    auto open_fails = [](std::function<std::string(Ctx &)> path) {
        return [path](Ctx &c) {
            WavWriter w;
            // Puts a bogus pointer into the writer before the call. A wav_open that returned early
            // without clearing its fields would leave it there, and a later wav_close would treat
            // it as an open file.
            w.format_ctx = (AVFormatContext *)&c;
            int rc = wav_open(&w, path(c).c_str());
            EXPECT_TRUE(!w.format_ctx && !w.stream && !w.encoder_ctx && w.next_pts == 0) << "writer not empty";
            return rc;
        };
    };
    auto in_missing_dir = [](Ctx &c) { return c.out("no-such-dir/x.wav"); };
    // Creates a directory where the file should go. The row's message builds the path itself
    // instead of calling this, as only the call needs the directory.
    auto onto_dir = [](Ctx &c) {
        fixture::sh("mkdir -p '" + c.out("a_dir.wav") + "'");
        return c.out("a_dir.wav");
    };
    r.push_back({"wav_open_missing_directory", State::Any, nullptr, open_fails(in_missing_dir),
                 [=](Ctx &c) { return msg::cannot_write(in_missing_dir(c)); }, Match::Exact, nullptr, false});
    r.push_back({"wav_open_onto_directory", State::Any, nullptr, open_fails(onto_dir),
                 [=](Ctx &c) { return msg::cannot_write(c.out("a_dir.wav")); }, Match::Exact, nullptr, false});
    // Writes that fail leave the writer open: a later block and the close still work.
    auto write_then = [](std::function<void(WavWriter &)> spoil, const char *path_name, bool then_ok) {
        return [=](Ctx &c) {
            // The device path must be used as it is; other names are placed in the row's
            // directory.
            std::string path = strcmp(path_name, "/dev/full") ? c.out(path_name) : path_name;
            WavWriter w;
            EXPECT_EQ(wav_open(&w, path.c_str()), 0) << g_err;
            // The hook point for damage: it runs after a successful open, so a failure from here
            // on belongs to the writing and not to the opening.
            spoil(w);
            std::vector<float> block(2 * WRITE_BLOCK_FRAMES, 0.5f);
            int rc = 0;
            // The muxer buffers its output, so a failing device may not show on the first block.
            // The loop goes on for up to 20 blocks and stops at the first error, which becomes the
            // row's result.
            for (int i = 0; i < 20 && rc == 0; i++) rc = wav_write(&w, block.data(), WRITE_BLOCK_FRAMES);
            // Saved before the close, to show afterwards that closing a spoiled writer doesn't
            // replace the message the caller still has to read.
            std::string msg = g_err;
            EXPECT_NE(w.format_ctx, nullptr) << "writer still open";
            if (then_ok) {
                EXPECT_EQ(wav_write(&w, block.data(), WRITE_BLOCK_FRAMES), 0);
            }
            wav_close(&w);
            EXPECT_EQ(w.format_ctx, nullptr);
            EXPECT_EQ(msg, g_err) << "wav_close reports nothing";
            return rc;
        };
    };
    // Allocations inside FFmpeg, picked by size while only the writer runs: the first codec
    // context is the one avformat_new_stream makes for the stream, the second is ours.
    auto open_with_failing = [=](size_t bytes, long skip) {
        // The rule finds FFmpeg's codec contexts by their size. That size is no stable part of
        // FFmpeg's interface, so this works only while the headers compiled against match the
        // library loaded.
        return [=](Ctx &c) {
            alloc_hook::Rule rule = sized(alloc_hook::ALIGNED, bytes, skip);
            std::string path = c.out("x.wav");
            alloc_hook::Armed armed(rule);
            return open_fails([path](Ctx &) { return path; })(c);
        };
    };
    // Skip 0 refuses the first context, the one made with the stream, so no stream exists. The
    // missing file shows that this happens before the output is created, or that it is removed.
    r.push_back({"wav_open_no_stream", State::Any, nullptr, open_with_failing(sizeof(AVCodecContext), 0),
                 text(msg::NO_PCM_ENCODER), Match::Exact, [](Ctx &c) { EXPECT_FALSE(fixture::exists(c.out("x.wav"))); },
                 true});
    // Skip 1 lets the stream's context through and refuses the encoder's. The message must be the
    // one for lack of memory, unlike in the row above.
    r.push_back({"wav_open_encoder_context_not_allocated", State::Any, nullptr,
                 open_with_failing(sizeof(AVCodecContext), 1), text(msg::OOM), Match::Exact,
                 [](Ctx &c) { EXPECT_FALSE(fixture::exists(c.out("x.wav"))); }, true});
    r.push_back({"wav_write_frame_not_allocated", State::Any, nullptr,
                 [](Ctx &c) {
                     WavWriter w;
                     // Opened before the hook is armed, so the sized rule meets only the frame
                     // that wav_write allocates.
                     EXPECT_EQ(wav_open(&w, c.out("f.wav").c_str()), 0);
                     std::vector<float> block(2 * WRITE_BLOCK_FRAMES, 0.25f);
                     int rc;
                     {
                         alloc_hook::Armed armed(sized(alloc_hook::ALIGNED, sizeof(AVFrame)));
                         rc = wav_write(&w, block.data(), WRITE_BLOCK_FRAMES);
                     }
                     EXPECT_NE(w.format_ctx, nullptr) << "writer still open";
                     // The same block is written again without the hook. The file must then hold
                     // exactly one block, which shows that the failed write added no samples and
                     // left no gap in the timestamps.
                     EXPECT_EQ(wav_write(&w, block.data(), WRITE_BLOCK_FRAMES), 0);
                     wav_close(&w);
                     EXPECT_TRUE(complete_wav(c.out("f.wav"), WRITE_BLOCK_FRAMES));
                     return rc;
                 },
                 text(msg::OOM), Match::Exact, nullptr, true});
    r.push_back({"wav_write_frame_buffer_not_obtained", State::Any, nullptr,
                 [](Ctx &c) {
                     WavWriter w;
                     EXPECT_EQ(wav_open(&w, c.out("zero.wav").c_str()), 0);
                     float x[2] = {0, 0};
                     // A frame of zero samples cannot be given a buffer, so this reaches the error
                     // without the hook. The single frame written next must be the file's whole
                     // content.
                     int rc = wav_write(&w, x, 0);
                     EXPECT_NE(w.format_ctx, nullptr);
                     EXPECT_EQ(wav_write(&w, x, 1), 0) << "writer still open";
                     wav_close(&w);
                     EXPECT_TRUE(complete_wav(c.out("zero.wav"), 1));
                     return rc;
                 },
                 text(msg::OOM_FRAME), Match::Exact, nullptr, false});
    // A null frame tells the encoder that the input has ended. It then refuses further frames, so
    // the first wav_write fails in the encoder before the file is involved.
    r.push_back({"wav_write_encoder_refuses_frame", State::Any, nullptr,
                 write_then([](WavWriter &w) { avcodec_send_frame(w.encoder_ctx, nullptr); }, "flushed.wav", false),
                 text(msg::PCM_ENCODE_FAILED), Match::Exact, nullptr, false});
    // /dev/full accepts an open but answers writes with "no space left", which stands in for a
    // full disk. Nothing is spoiled beforehand; enough blocks to overflow the muxer's buffer bring
    // the error.
    r.push_back({"wav_write_muxer_refuses_packet", State::Any, nullptr,
                 write_then([](WavWriter &) {}, "/dev/full", false), text(msg::wav_write_failed("/dev/full", msg::NO_SPACE)), Match::Exact, nullptr,
                 false});

    // ---- Engine: buffers and output files ----------------------------------------------
    auto dir_stays_empty = [](Ctx &c) {
        // Weaker than nothing_in: the directory must exist, because the run got as far as creating
        // it, but it must hold no output and no temporary file.
        EXPECT_TRUE(is_dir(c.out("out")));
        EXPECT_TRUE(fixture::list_dir(c.out("out")).empty());
    };
    // The run's buffers: a chunk slot's spectra, an accumulator ring, the output block, and
    // (for a file) the input ring. None is taken before the directory exists, and a failure
    // leaves it empty.
    struct BufferCase {
        const char *name;
        int kinds;
        // Found by size, so these expressions must follow the engine's own: if a buffer changes
        // its size, the rule matches nothing and the row fails because the run succeeds.
        size_t bytes;
        // Samples handed over in memory need no input ring, so that case has to go through a real
        // file.
        bool from_file;
    };
    for (BufferCase bc : std::vector<BufferCase>{
             {"engine_chunk_slot_not_allocated", alloc_hook::MALLOC, sizeof(float) * SPEC_VALUES, false},
             {"engine_accumulator_ring_not_allocated", alloc_hook::CALLOC, sizeof(float) * ACC_RING, false},
             {"engine_output_block_not_allocated", alloc_hook::MALLOC, sizeof(float) * 2 * WRITE_BLOCK_FRAMES, false},
             {"engine_input_ring_not_allocated", alloc_hook::MALLOC, sizeof(float) * 2 * INPUT_RING, true},
         }) {
        r.push_back({bc.name, State::Ready, IDENTITY,
                     [bc](Ctx &c) {
                         // The direct route avoids decoding, so the media library makes no
                         // allocations that could match the size by chance.
                         if (!bc.from_file) return separate_direct(c, sized(bc.kinds, bc.bytes));
                         std::string in = tone();
                         // The tone is made before the hook is armed; the rule then covers the
                         // whole separation, decoding included.
                         alloc_hook::Armed armed(sized(bc.kinds, bc.bytes));
                         return stemforge_separate(in.c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json);
                     },
                     text(msg::OUT_OF_MEMORY), Match::Exact,
                     [bc, dir_stays_empty](Ctx &c) {
                         // The input ring is needed before the output directory is made, so this
                         // case must leave no directory at all. The others fail after it was
                         // created and must leave it empty.
                         if (bc.from_file)
                             nothing_in(c.out("out"));
                         else
                             dir_stays_empty(c);
                     },
                     true});
    }
    // A regular file stands where a parent directory is needed, so the path cannot be created. The
    // message names the first stem's file in it, not the directory.
    r.push_back({"engine_output_directory_not_made", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     fixture::sh("touch '" + c.out("file") + "'");
                     return stemforge_separate(tone().c_str(), c.out("file/sub").c_str(), nullptr, &c.keep.out_json);
                 },
                 [](Ctx &c) { return msg::cannot_write(c.out("file/sub/tone_vocals.wav")); }, Match::Exact, nullptr,
                 false});
    // A directory already has the name of the third stem. The run must notice this before it puts
    // the first two stems in place.
    r.push_back({"engine_stem_file_not_opened", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     fixture::sh("mkdir -p '" + c.out("out/tone_bass.wav") + "'");
                     return stemforge_separate(tone().c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json);
                 },
                 [](Ctx &c) { return msg::cannot_write(c.out("out/tone_bass.wav")); }, Match::Exact,
                 [](Ctx &c) {
                     // Found before anything is written: no other output, no temporary file.
                     EXPECT_EQ(fixture::list_dir(c.out("out")), std::vector<std::string>{"tone_bass.wav"});
                 },
                 false});
    // The same check for the instrumental, which has no model of its own: its path must be
    // examined along with those of the stems.
    r.push_back(
        {"engine_instrumental_not_opened", State::Ready, IDENTITY,
         [](Ctx &c) {
             fixture::sh("mkdir -p '" + c.out("out/tone_instrumental.wav") + "'");
             return stemforge_separate(tone().c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json);
         },
         [](Ctx &c) { return msg::cannot_write(c.out("out/tone_instrumental.wav")); }, Match::Exact,
         [](Ctx &c) { EXPECT_EQ(fixture::list_dir(c.out("out")), std::vector<std::string>{"tone_instrumental.wav"}); },
         false});
    // Files that cannot grow past a size, as on a full disk: the outputs grow together, so
    // every one fails part way; none appears under its name and no temporary file stays.
    // Past the muxer's buffer, the failure shows in the block loop; below it, only when
    // the file is closed, which must count as a failure too.
    r.push_back({"engine_blocks_not_written", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     // The tone and the directory are made before the limit takes effect, so the
                     // limit meets only what the separation writes.
                     std::string in = tone();
                     fixture::sh("mkdir -p '" + c.out("out") + "'");
                     // 200,000 bytes lie below both a full stem of 352,800 and the 262,144 that
                     // the muxer collects, so the first flush already fails. Vocals are the first
                     // output, hence the name in the message.
                     failures::FileSizeLimit small(200000);
                     return stemforge_separate(in.c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json);
                 },
                 [](Ctx &c) { return msg::wav_write_failed(c.out("out/tone_vocals.wav"), msg::FILE_TOO_LARGE); }, Match::Exact, dir_stays_empty, false});
    r.push_back({"engine_file_not_completed_at_close", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     // 4410 frames are 17,684 bytes: the muxer holds them all until the close.
                     static std::vector<float> pcm = sine_pcm(MIN_FRAMES);
                     const int vocals[NUM_STEMS] = {1, 0, 0, 0};
                     fixture::sh("mkdir -p '" + c.out("out") + "'");
                     // The limit is below the 44 header bytes plus 4410 * 4 = 17,684. No write
                     // during the blocks can fail, so success must not be reported before the
                     // close has been checked.
                     failures::FileSizeLimit small(10000);
                     return do_separate(pcm.data(), MIN_FRAMES, vocals, c.out("out").c_str(), "sig", nullptr, nullptr);
                 },
                 [](Ctx &c) { return msg::wav_write_failed(c.out("out/sig_vocals.wav"), msg::FILE_TOO_LARGE); }, Match::Exact, dir_stays_empty, false});
    // Earlier outputs of the same name stay as they were when a run fails.
    r.push_back({"engine_failure_keeps_earlier_files", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     std::string in = tone();
                     // The earlier file is plain text, so the comparison after the run would
                     // reveal even a partial overwrite; the new output may take the name only once
                     // it is complete.
                     fixture::sh("mkdir -p '" + c.out("out") + "' && echo earlier > '" + c.out("out/tone_vocals.wav") +
                                 "'");
                     failures::FileSizeLimit small(200000);
                     return stemforge_separate(in.c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json);
                 },
                 [](Ctx &c) { return msg::wav_write_failed(c.out("out/tone_vocals.wav"), msg::FILE_TOO_LARGE); }, Match::Exact,
                 [](Ctx &c) {
                     // The earlier file must be the only one left: the other stems that had been
                     // started are gone too.
                     EXPECT_EQ(fixture::list_dir(c.out("out")), std::vector<std::string>{"tone_vocals.wav"});
                     EXPECT_EQ(fixture::read_file(c.out("out/tone_vocals.wav")), "earlier\n");
                 },
                 false});

    // ---- Separate operation ------------------------------------------------------------
    auto sep = [](const char *in, const char *out, const char *stems) {
        // Builds a call from short names: "TONE" is the shared tone, other names lie in the row's
        // directory, and null or empty strings are passed on unchanged. The pointers are captured
        // as they are, so the arguments must be literals or otherwise outlive the table.
        return [=](Ctx &c) {
            std::string i = in && *in ? (strcmp(in, "TONE") ? c.out(in) : tone()) : std::string(in ? in : "");
            std::string o = out && *out ? c.out(out) : std::string(out ? out : "");
            // The null test looks at the original pointer, because the strings above turn null
            // into empty and the two would otherwise become the same case.
            return stemforge_separate(in ? i.c_str() : nullptr, out ? o.c_str() : nullptr, stems, &c.keep.out_json);
        };
    };
    auto no_out = [](Ctx &c) { nothing_in(c.out("out")); };
    // The arguments are wrong as well, yet the expected message is about readiness, so that check
    // has to come first.
    r.push_back({"separate_not_ready_all_null", State::NotReady, nullptr,
                 [](Ctx &c) { return stemforge_separate(nullptr, nullptr, nullptr, &c.keep.out_json); },
                 text(msg::NOT_READY), Match::Exact, nullptr, false});
    r.push_back({"separate_not_ready_valid_request", State::NotReady, nullptr, sep("TONE", "out", nullptr),
                 text(msg::NOT_READY), Match::Exact, no_out, false});
    // The four rows from here cover null and empty for both paths. They share one message, and the
    // library is ready, so only the arguments can be at fault.
    r.push_back({"separate_in_null", State::Ready, IDENTITY, sep(nullptr, "out", nullptr),
                 text(msg::EMPTY_SEPARATE_ARGS), Match::Exact, no_out, false});
    r.push_back({"separate_in_empty", State::Ready, IDENTITY, sep("", "out", nullptr), text(msg::EMPTY_SEPARATE_ARGS),
                 Match::Exact, no_out, false});
    r.push_back({"separate_out_null", State::Ready, IDENTITY, sep("TONE", nullptr, nullptr),
                 text(msg::EMPTY_SEPARATE_ARGS), Match::Exact, nullptr, false});
    r.push_back({"separate_out_empty", State::Ready, IDENTITY, sep("TONE", "", nullptr), text(msg::EMPTY_SEPARATE_ARGS),
                 Match::Exact, nullptr, false});
    // The table separates two errors. Text that is not a strict JSON array gets BAD_LIST; a valid
    // array without a known stem name at its top level gets NO_STEMS. Names are case-sensitive.
    // The escaped NUL gives a seven-byte string that a plain C comparison would take for "vocals".
    struct ListCase {
        const char *name, *list, *message;
    };
    for (ListCase lc : std::vector<ListCase>{
             {"separate_list_string", "\"vocals\"", msg::BAD_LIST},
             {"separate_list_number", "1", msg::BAD_LIST},
             {"separate_list_object", "{\"vocals\":1}", msg::BAD_LIST},
             {"separate_list_bare_word", "vocals", msg::BAD_LIST},
             {"separate_list_spaces_only", "   ", msg::BAD_LIST},
             {"separate_list_trailing_comma", "[\"vocals\",]", msg::BAD_LIST},
             {"separate_list_comment", "[\"vocals\" /* lead */]", msg::BAD_LIST},
             {"separate_list_byte_order_mark", "\xEF\xBB\xBF[\"vocals\"]", msg::BAD_LIST},
             {"separate_list_nan_literal", "[NaN,\"vocals\"]", msg::BAD_LIST},
             {"separate_list_trailing_text", "[\"vocals\"] x", msg::BAD_LIST},
             {"separate_list_bad_utf8", "[\"voc\xFF\"]", msg::BAD_LIST},
             {"separate_list_empty_array", "[]", msg::NO_STEMS},
             {"separate_list_capital_v", "[\"Vocals\"]", msg::NO_STEMS},
             {"separate_list_nested_only", "[[\"vocals\"],{\"bass\":\"drums\"},1,null,true]", msg::NO_STEMS},
             {"separate_list_embedded_nul", "[\"vocals\\u0000\"]", msg::NO_STEMS},
         }) {
        // The tone is valid here, so the list alone is wrong, and it must be refused before the
        // output directory appears.
        r.push_back({lc.name, State::Ready, IDENTITY, sep("TONE", "out", lc.list), text(lc.message), Match::Exact,
                     no_out, false});
    }
    // Both the list and the input are bad. The list has to be reported, so it is parsed before the
    // file is opened.
    r.push_back({"separate_bad_list_and_missing_input", State::Ready, IDENTITY,
                 sep("missing.wav", "out", "[\"vocals\",]"), text(msg::BAD_LIST), Match::Exact, no_out, false});
    r.push_back({"separate_decode_fails", State::Ready, IDENTITY, sep("missing.wav", "out", nullptr),
                 [](Ctx &c) { return msg::cannot_open(c.out("missing.wav")); }, Match::Exact, no_out, false});
    // The same limit as in the decoder row, seen through the public call; the output directory
    // must not be created for an input that turns out too short.
    r.push_back({"separate_input_too_short", State::Ready, IDENTITY,
                 [=](Ctx &c) {
                     return stemforge_separate(short4409(c).c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json);
                 },
                 text(msg::audio_too_short(4409)), Match::Exact, no_out, false});
    r.push_back({"separate_report_not_utf8", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     // The file exists and could be decoded; only its name cannot go into a JSON
                     // report. The run must find that out at the start, not after the separation
                     // when the report is built.
                     std::string in = c.out("t\xff\xfe.wav");
                     fixture::sh("cp '" + tone() + "' '" + in + "'");
                     return stemforge_separate(in.c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json);
                 },
                 [](Ctx &c) { return msg::not_utf8(c.out("t\xff\xfe.wav")); }, Match::Exact, no_out, false});
    // The same rule for the output directory, which becomes part of the reported paths. Its check
    // looks for this odd name itself, since "out" is not used here.
    r.push_back({"separate_out_dir_not_utf8", State::Ready, IDENTITY, sep("TONE", "o\xff", nullptr),
                 [](Ctx &c) { return msg::not_utf8(c.out("o\xff")); }, Match::Exact,
                 [](Ctx &c) { nothing_in(c.out("o\xff")); }, false});
    // No list is passed, so there is none to parse and the report's document is what fails. Its
    // message differs from the one the probe gives for the same cause.
    r.push_back({"separate_document_not_created", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     std::string in = tone();
                     alloc_hook::Armed armed(from_yyjson());
                     return stemforge_separate(in.c_str(), c.out("out").c_str(), nullptr, &c.keep.out_json);
                 },
                 text(msg::OOM_REPORT), Match::Exact, no_out, true});

    // ---- Mute operation ----------------------------------------------------------------
    auto mute = [](const char *in, const char *out, const char *mode) {
        // The counterpart of the separate helper, with a mode in place of the stem list. The
        // output here is a file path, not a directory.
        return [=](Ctx &c) {
            std::string i = in && *in ? (strcmp(in, "TONE") ? c.out(in) : tone()) : std::string(in ? in : "");
            std::string o = out && *out ? c.out(out) : std::string(out ? out : "");
            return stemforge_mute(in ? i.c_str() : nullptr, out ? o.c_str() : nullptr, mode, &c.keep.out_json);
        };
    };
    // Covers the nested output and one directly in the row's directory. Without "k" there can be
    // no output, side stem or temporary file in it either.
    auto nothing_written = [](Ctx &c) {
        nothing_in(c.out("k"));
        EXPECT_FALSE(fixture::exists(c.out("song.wav")));
    };
    // A valid request, so the missing init is the only reason for the refusal.
    r.push_back({"mute_not_ready", State::NotReady, nullptr, mute("TONE", "k/song.wav", "vocal"), text(msg::NOT_READY),
                 Match::Exact, nothing_written, false});
    // One row for null and one for empty for each of the three arguments. They share a message, so
    // the mode is checked for emptiness apart from being checked for a known value.
    struct EmptyCase {
        const char *name, *in, *out, *mode;
    };
    for (EmptyCase ec : std::vector<EmptyCase>{
             {"mute_in_null", nullptr, "k/song.wav", "vocal"},
             {"mute_in_empty", "", "k/song.wav", "vocal"},
             {"mute_out_null", "TONE", nullptr, "vocal"},
             {"mute_out_empty", "TONE", "", "vocal"},
             {"mute_mode_null", "TONE", "k/song.wav", nullptr},
             {"mute_mode_empty", "TONE", "k/song.wav", ""},
         }) {
        r.push_back({ec.name, State::Ready, IDENTITY, mute(ec.in, ec.out, ec.mode), text(msg::EMPTY_MUTE_ARGS),
                     Match::Exact, nothing_written, false});
    }
    // Near misses of the two modes "vocal" and "instrumental": wrong case, a plural, a trailing
    // blank and an abbreviation. The comparison must be exact, with no trimming or prefix match.
    for (const char *mode : {"Vocal", "vocals", "instrumental ", "VOCAL", "instr"}) {
        // GoogleTest allows only letters, digits and underscores in these names, so the mode with
        // the blank gets a spelled-out one.
        const std::string name = std::string("mute_mode_") +
                                 (strcmp(mode, "instrumental ") == 0 ? "trailing_blank" : mode);
        // The input does not exist: the mode is examined before anything is decoded.
        r.push_back({name, State::Ready, IDENTITY, mute("missing.wav", "k/song.wav", mode), text(msg::BAD_MODE),
                     Match::Exact, nothing_written, false});
    }
    r.push_back({"mute_decode_fails", State::Ready, IDENTITY, mute("missing.wav", "k/song.wav", "vocal"),
                 [](Ctx &c) { return msg::cannot_open(c.out("missing.wav")); }, Match::Exact, nothing_written, false});
    // The drums model fails in the middle of the separation behind the mute. The output's
    // directory has been created by then and stays, but no stem and no mixed file may be left in
    // it.
    r.push_back({"mute_separation_fails", State::Ready, "identity drums=failing", mute("TONE", "k/song.wav", "vocal"),
                 text(msg::ORT_RUN), Match::Prefix,
                 [](Ctx &c) {
                     EXPECT_TRUE(is_dir(c.out("k")));
                     EXPECT_TRUE(fixture::list_dir(c.out("k")).empty());
                 },
                 false});
    r.push_back({"mute_document_not_created", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     std::string in = tone();
                     // The rule matches only calls from the JSON library, so the path strings
                     // built in the next statement are unaffected.
                     alloc_hook::Armed armed(from_yyjson());
                     return stemforge_mute(in.c_str(), c.out("k/song.wav").c_str(), "vocal", &c.keep.out_json);
                 },
                 text(msg::OOM_REPORT), Match::Exact, nothing_written, true});
    // Outputs that could never be written, or would lose a file: refused before any work.
    r.push_back({"mute_onto_directory", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     // The directory holds a file, so an attempt to replace it, or to delete it
                     // first, would be noticed.
                     fixture::sh("mkdir -p '" + c.out("k/song.wav") + "' && touch '" + c.out("k/song.wav/keep") + "'");
                     return stemforge_mute(tone().c_str(), c.out("k/song.wav").c_str(), "vocal", &c.keep.out_json);
                 },
                 [](Ctx &c) { return msg::output_is_folder(c.out("k/song.wav")); }, Match::Exact,
                 [](Ctx &c) {
                     EXPECT_EQ(fixture::list_dir(c.out("k")), std::vector<std::string>{"song.wav"});
                     EXPECT_EQ(fixture::list_dir(c.out("k/song.wav")), std::vector<std::string>{"keep"});
                 },
                 false});
    // "k" does not exist, so the trailing slash alone marks the path as a folder. It must be
    // refused by its form, and "k" must not be created.
    r.push_back({"mute_path_ends_in_separator", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     return stemforge_mute(tone().c_str(), (c.out("k") + "/").c_str(), "instrumental",
                                           &c.keep.out_json);
                 },
                 [](Ctx &c) { return msg::output_is_folder(c.out("k") + "/"); }, Match::Exact, nothing_written, false});
    // The output is WAV whatever its name, so another extension is refused instead of giving a
    // file with a misleading name.
    r.push_back({"mute_extension_not_wav", State::Ready, IDENTITY, mute("TONE", "k/song.m4a", "vocal"),
                 [](Ctx &c) { return msg::output_not_wav(c.out("k/song.m4a")); }, Match::Exact, nothing_written,
                 false});
    // The name ends in ".wav" and the mode is valid, so the two bytes that are not UTF-8 are the
    // only obstacle.
    r.push_back({"mute_report_not_utf8", State::Ready, IDENTITY, mute("TONE", "k/s\xff\xfe.wav", "instrumental"),
                 [](Ctx &c) { return msg::not_utf8(c.out("k/s\xff\xfe.wav")); }, Match::Exact, nothing_written,
                 false});
    // The input itself, under another name: the same file, left as it was.
    struct SameCase {
        // make is a shell command that gives the input a second name, empty if none is needed, and
        // out is the path then used as output.
        const char *name, *make, *out;
    };
    for (SameCase sc : std::vector<SameCase>{
             {"mute_onto_input_same_name", "", "in.wav"},
             {"mute_onto_input_through_dot", "", "./in.wav"},
             {"mute_onto_input_symlink", "ln -s in.wav link.wav", "link.wav"},
             {"mute_onto_input_hard_link", "ln in.wav hard.wav", "hard.wav"},
         }) {
        r.push_back({sc.name, State::Ready, IDENTITY,
                     [sc](Ctx &c) {
                         // The command changes into the directory first, so that the symbolic link
                         // holds a relative name which resolves beside it. The shared tone is
                         // copied, because a wrong overwrite would otherwise spoil it for other
                         // rows.
                         fixture::sh("cd '" + c.dir + "' && cp '" + tone() + "' in.wav" +
                                     (*sc.make ? std::string(" && ") + sc.make : ""));
                         // Comparing path strings would miss three of the four cases: the dot, the
                         // symbolic link and the hard link differ in text but lead to the same
                         // file.
                         return stemforge_mute(c.out("in.wav").c_str(), (c.dir + "/" + sc.out).c_str(), "vocal",
                                               &c.keep.out_json);
                     },
                     [sc](Ctx &c) { return msg::output_is_input(c.dir + "/" + sc.out); }, Match::Exact,
                     [](Ctx &c) {
                         // A byte comparison with the tone it was copied from. The loop after it
                         // rejects other names, such as side stems or temporary files.
                         EXPECT_EQ(fixture::read_file(c.out("in.wav")), fixture::read_file(tone()));
                         for (const std::string &f : fixture::list_dir(c.dir))
                             EXPECT_TRUE(f == "in.wav" || f == "link.wav" || f == "hard.wav") << f;
                     },
                     false});
    }
    // A file where a vocal mute would leave a stem: kept as it is.
    r.push_back({"mute_side_stem_taken", State::Ready, IDENTITY,
                 [](Ctx &c) {
                     // A vocal mute leaves other, bass and drums beside its output, named after
                     // it. Only the bass name is taken here, and that must be enough to refuse the
                     // run.
                     fixture::sh("mkdir -p '" + c.out("k") + "' && echo mine > '" + c.out("k/song_bass.wav") + "'");
                     return stemforge_mute(tone().c_str(), c.out("k/song.wav").c_str(), "vocal", &c.keep.out_json);
                 },
                 [](Ctx &c) { return msg::side_stem_taken(c.out("k/song_bass.wav"), "bass"); }, Match::Exact,
                 [](Ctx &c) {
                     EXPECT_EQ(fixture::list_dir(c.out("k")), std::vector<std::string>{"song_bass.wav"});
                     // The user's file must keep its content, and the listing above shows that no
                     // other side stem was written before the refusal.
                     EXPECT_EQ(fixture::read_file(c.out("k/song_bass.wav")), "mine\n");
                 },
                 false});
    return r;
}

// GoogleTest finds this through the namespace of Row and uses it in failure texts; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class FailureRow : public ::testing::TestWithParam<Row> {};

// The driver for the whole table. The order matters: prepare the library, work out the expected
// message, make the call, compare the message, check the caller's data, and only then run the
// row's own checks, which may call the library again.
TEST_P(FailureRow, FailsCleanly) {
    const Row &row = GetParam();
    if (row.needs_hook && !ALLOC_HOOK_AVAILABLE) GTEST_SKIP() << "needs the allocation hook (not under sanitizers)";
    if (row.state == State::Ready) {
        // Unloads whatever is loaded before loading this row's models, so a row gives the same
        // result alone, in another order or after one that stopped early.
        stemforge_cleanup();
        ASSERT_EQ(stemforge_init(fixture::models(row.models).c_str()), 0) << stemforge_last_error();
    } else if (row.state == State::NotReady) {
        stemforge_cleanup();
    }
    Ctx ctx;
    // The name is both the directory and the test's name, so two rows must not share one.
    ctx.dir = fixture::scratch(row.name);
    ASSERT_FALSE(ctx.dir.empty());
    // Has to come before the call, and before the stale text is set, since these functions may
    // create files. What they create is therefore already there when the call runs.
    const std::string want = row.message(ctx);
    // Planted so that a call which returns -1 without setting a message fails the comparison,
    // instead of passing on an old but fitting text.
    snprintf(g_err, sizeof g_err, "stale message");

    int rc = row.call(ctx);

    EXPECT_EQ(rc, -1);
    if (row.match == Match::Exact) {
        EXPECT_EQ(std::string(g_err), want);
    } else {
        EXPECT_EQ(std::string(g_err).substr(0, want.size()), want);
        // The prefix alone is not enough: a message of just the label would hide the runtime's
        // reason from the user.
        EXPECT_GT(strlen(g_err), want.size()) << "the runtime's own words follow the label";
    }
    EXPECT_TRUE(ctx.keep.result_untouched()) << "the caller's result pointer was written";
    EXPECT_TRUE(ctx.keep.sink_untouched()) << "g_json_sink changed: " << g_json_sink;
    // Last, because some of these checks start the library again, which changes the message and
    // the state compared above.
    if (row.after) row.after(ctx);
    stemforge_cleanup();
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureRow, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

}  // namespace

namespace {

// Every allocation that our code and the JSON library make during a probe, a decode, a
// separation and a mute,
// made to fail one at a time: each attempt either succeeds (the probe leaves a member out)
// or fails with one of the table's messages, and never crashes. FFmpeg's own allocations
// are left alone: FFmpeg 5.1 itself dereferences a null pointer inside avformat_open_input
// when one of them fails. So is the scratch of a real transform (16 KiB, one per frame),
// whose failure by design reports nothing. A stem list that cannot be parsed for lack of
// memory reads as a list that is not an array.
struct Sweep {
    const char *what;
    // An entry is made by passing "*" to the message builders, so the patterns follow the messages
    // if their wording changes.
    std::vector<std::string> allowed;  // messages; a '*' stands for any text (a path, a count)
    // Runs once to count and then once for each counted allocation, so it must reset its own
    // outputs at the start.
    std::function<int()> call;
    std::function<void(int)> check;  // run after the call, with the hook disarmed
};

// Whether text matches pattern, in which each '*' stands for any run of characters.
bool matches(const std::string &pattern, const std::string &text) {
    size_t star = pattern.find('*');
    if (star == std::string::npos) return pattern == text;
    // The text before the star must match exactly. If the message is shorter than that part, the
    // comparison fails as well.
    if (text.compare(0, star, pattern, 0, star) != 0) return false;
    const std::string rest = pattern.substr(star + 1);
    // Tries each possible end of the star's run and matches the rest recursively. For "a*c" and
    // "abbc" the rest "c" is tried on "bbc", "bc" and "c", where it fits. The loop includes the
    // end of the text, so a final star may match nothing.
    for (size_t from = star; from <= text.size(); from++)
        if (matches(rest, text.substr(from))) return true;
    return false;
}

bool allowed_message(const std::vector<std::string> &allowed, const std::string &message) {
    for (const std::string &a : allowed)
        if (matches(a, message)) return true;
    return false;
}

TEST(FailureSweep, EveryAllocationOfOurs) {
    if (!ALLOC_HOOK_AVAILABLE) GTEST_SKIP() << "needs the allocation hook (not under sanitizers)";
    // 0.15 s is 6615 frames, a little above the minimum of 4410. The whole operation is repeated
    // for each allocation, so a longer input would make the sweep slow.
    const std::string wav = failures::tone("sweep.wav", 0.15);
    const std::string out = fixture::scratch("sweep");
    // The calls only record what they got; it is checked once the hook is disarmed, since
    // the checks allocate too.
    const char *json = nullptr;
    // These variables are captured by reference: the call writes them and the check reads them, so
    // a check must run before the next call.
    float *pcm = nullptr;
    int frames = 0;
    std::vector<Sweep> sweeps = {
        {"probe",
         {msg::cannot_open("*"), msg::no_stream_info("*"), msg::no_audio_stream("*"), msg::JSON_BUILD_FAILED},
         [&]() {
             // A literal as marker: after a failure the pointer must still lead to this text,
             // which shows that the caller's result was not assigned.
             json = "untouched";
             return stemforge_probe(wav.c_str(), &json);
         },
         [&](int rc) {
             if (rc == 0) {
                 // Whatever was left out, the report is whole JSON with no key lacking its value.
                 yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
                 // Success is allowed here even though an allocation failed, so the text is parsed
                 // again. Freeing a null document, if the parse failed, does nothing.
                 EXPECT_TRUE(doc && yyjson_is_obj(yyjson_doc_get_root(doc))) << json;
                 yyjson_doc_free(doc);
             } else {
                 EXPECT_STREQ(json, "untouched");
             }
         }},
        {"decode",
         {msg::cannot_open("*"), msg::no_stream_info("*"), msg::no_audio_stream("*"), msg::no_decoder("*"), msg::OOM,
          msg::DECODER_OPEN_FAILED, msg::RESAMPLER_INIT_FAILED, msg::OOM_AUDIO_BUFFER, msg::RESAMPLE_FAILED,
          msg::audio_too_short("*")},
         [&]() {
             pcm = nullptr;
             frames = 0;
             return decode_audio(wav.c_str(), &pcm, &frames);
         },
         [&](int rc) {
             if (rc == 0) {
                 EXPECT_GE(frames, MIN_FRAMES);
                 // On success the caller owns the samples. Each of the many attempts must free
                 // them, or the sweep would pile up memory.
                 free(pcm);
             } else {
                 // A failed decode must free its own buffer and not hand it out; the pointer was
                 // null before the call and has to stay so.
                 EXPECT_EQ(pcm, nullptr);
             }
         }},
        {"separate",
         {msg::OOM, msg::OUT_OF_MEMORY, msg::OOM_AUDIO_BUFFER, msg::JSON_BUILD_FAILED, msg::BAD_LIST, msg::OOM_REPORT,
          msg::OOM_RESULT_TEXT},
         [&]() {
             json = "untouched";
             // A stem list is passed on purpose, so that the allocations for parsing it are part
             // of the sweep.
             return stemforge_separate(wav.c_str(), out.c_str(), "[\"vocals\",\"instrumental\"]", &json);
         },
         [&](int rc) {
             if (rc != 0) {
                 // Only failures are checked further here. A success means that the code recovered
                 // from the missing memory.
                 EXPECT_STREQ(json, "untouched");
             }
         }},
        {"mute",
         {msg::OOM, msg::OUT_OF_MEMORY, msg::OOM_AUDIO_BUFFER, msg::JSON_BUILD_FAILED, msg::OOM_REPORT,
          msg::OOM_RESULT_TEXT, msg::missing_stem_path("*"), msg::cannot_rename("*", "*")},
         [&]() {
             json = "untouched";
             // The stems an earlier attempt left beside the output would refuse this one.
             for (const char *s : {"other", "bass", "drums"}) unlink((out + "/k_" + s + ".wav").c_str());
             return stemforge_mute(wav.c_str(), (out + "/k.wav").c_str(), "vocal", &json);
         },
         [&](int rc) {
             if (rc != 0) {
                 EXPECT_STREQ(json, "untouched");
             }
         }},
    };
    // Loaded once, outside the hook, and used by the four sweeps. Each failed attempt must
    // therefore leave the models in working order for the next.
    ASSERT_EQ(stemforge_init(fixture::models("identity").c_str()), 0) << g_err;
    for (const Sweep &s : sweeps) {
        alloc_hook::Rule ours;
        // Two address ranges, one for our code and one for the JSON library. Allocations made from
        // elsewhere, FFmpeg and the inference runtime included, are neither counted nor refused.
        ASSERT_TRUE(alloc_hook::library_range("", &ours.lo, &ours.hi));
        ASSERT_TRUE(alloc_hook::library_range("libyyjson", &ours.lo2, &ours.hi2));
        // With 4096-sample frames this is 4 * 2 * 2048 = 16,384 bytes. Another allocation of ours
        // of exactly that size would be passed over too.
        ours.except = sizeof(float) * 2 * (FFT_SIZE / 2);
        alloc_hook::Rule count = ours;
        // With a skip this large no allocation is refused. The pass only counts matches and shows
        // that the operation succeeds when memory is available.
        count.skip = LONG_MAX;
        long total;
        {
            alloc_hook::Armed armed(count);
            int rc = s.call();
            // Read while the hook is still armed and before the checks, whose own allocations must
            // not be included.
            total = alloc_hook::g_matched;
            // Disarmed by hand, since the assertion and the check below are still inside the scope
            // of the guard and allocate memory themselves.
            alloc_hook::disarm();
            ASSERT_EQ(rc, 0) << s.what << ": " << g_err;
            s.check(rc);
        }
        // A count of zero would mean that the address ranges matched nothing, and the loop below
        // would pass without testing.
        ASSERT_GT(total, 0);
        int failures = 0;
        for (long n = 0; n < total; n++) {
            alloc_hook::Rule rule = ours;
            // Attempt n lets n matches pass and refuses the next, so with a total of 3 the skips
            // 0, 1 and 2 hit each allocation once. The sequence shortens or changes after a
            // failure, but up to that point it should repeat the counting pass.
            rule.skip = n;
            // Cleared so that a failure without a message shows up as an empty text, which the
            // list doesn't allow, rather than as the message of the attempt before.
            g_err[0] = '\0';
            int rc;
            {
                alloc_hook::Armed armed(rule);
                rc = s.call();
            }
            // Runs after the guard's scope has ended, so the hook no longer affects it, and for
            // both outcomes: it also frees what a successful decode returned.
            s.check(rc);
            if (rc != 0) {
                failures++;
                // An unlisted message points to an error reported under the wrong name. The
                // allocation's number in the text is the skip value that reproduces the case.
                EXPECT_TRUE(allowed_message(s.allowed, g_err))
                    << s.what << ", allocation " << n << " of " << total << " failed: \"" << g_err << "\"";
            }
        }
        // The gap between the two numbers is the count of attempts that succeeded in spite of the
        // refused allocation.
        printf("%s: %ld allocations, %d of the failures reported\n", s.what, total, failures);
    }
    stemforge_cleanup();
}

}  // namespace
