// The separate and mute operations end to end on media files.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

namespace {

// Runs the separate and mute operations through the library's C interface on generated media and
// checks four results together: the return code, the JSON report, the files left on disk and the
// last-error text. The two table tests pin the path helpers from which output names and stem
// folders are built. The library keeps one process-wide state, so the Ops fixture brackets its
// tests with init and cleanup, while the plain tests run without init and one of them depends on
// the library not being ready. The keys and value helpers parse a report again on each call, so
// tests compare key order and paths rather than raw text.
std::string song() {
    return fixture::media("song.mp3",
                          "-f lavfi -i sine=frequency=330:sample_rate=44100:duration=3 -ac 2 -c:a libmp3lame");
}

// The keys of a flat JSON object, in order.
std::vector<std::string> keys(const std::string &json) {
    // Text that does not parse, or a root that is not an object, gives an empty list: yyjson's
    // accessors accept null and the iterator then yields nothing.
    std::vector<std::string> out;
    yyjson_doc *doc = yyjson_read(json.c_str(), json.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    while (yyjson_val *k = yyjson_obj_iter_next(&it)) out.push_back(yyjson_get_str(k));
    // The key strings belong to the document, so they are copied into the vector before it is
    // freed.
    yyjson_doc_free(doc);
    return out;
}

// Gives the string member under key. A missing key and a member that is not a string, such as a
// number, both come back as an empty string, so this helper suits the path and mode members but
// not duration_s or chunks.
std::string value(const std::string &json, const char *key) {
    yyjson_doc *doc = yyjson_read(json.c_str(), json.size(), 0);
    const char *s = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), key));
    // The copy has to be made before the free below, because s points into the document.
    std::string v = s ? s : "";
    yyjson_doc_free(doc);
    return v;
}

// Gives a test a ready library with identity stem models. A failed assertion in SetUp makes
// GoogleTest skip the test body but still run TearDown, so a half-done start does not leak into
// the next test.
class Ops : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(stemforge_init(fixture::models("identity").c_str()), 0) << stemforge_last_error();
    }
    void TearDown() override { stemforge_cleanup(); }
};

using Strings = std::vector<std::string>;
}  // namespace

TEST(BaseName, Table) {
    // The name starts after the last slash or backslash and loses its last extension; a leading
    // dot does not count as one, nor does a dot in a directory. The two long rows fix the order of
    // the steps: the name is cut to BASE_NAME_SIZE - 1 characters first. In the last row the cut
    // drops ".mp3", so the dot between the n's and the m's becomes the last one and 300 n's
    // remain.
    struct Row {
        std::string path, want;
    } rows[] = {
        {"/data/song.mp3", "song"},
        {"C:\\audio\\track.flac", "track"},
        {"My.Song.flac", "My.Song"},
        {"archive.tar.gz", "archive.tar"},
        {".hidden", ".hidden"},
        {"dir.old/track", "track"},
        {"out/", ""},
        {"a\\b/c.d\\e.wav", "e"},
        {"", ""},
        {std::string(600, 'n') + ".mp3", std::string(BASE_NAME_SIZE - 1, 'n')},
        {std::string(300, 'n') + "." + std::string(300, 'm') + ".mp3", std::string(300, 'n')},
    };
    for (const Row &r : rows) {
        char out[BASE_NAME_SIZE];
        base_name(r.path.c_str(), out);
        // Since want is a std::string, the buffer is compared by content. The path is shortened to
        // 60 characters to keep a failure on a 600-character row readable.
        EXPECT_EQ(out, r.want) << "path " << r.path.substr(0, 60);
    }
}

// Both separators count and the last one of either kind ends the directory: "a/b\c.wav" gives
// "a/b". A bare file name gives ".", which is why a mute report can hold paths that start with
// "./".
TEST(MuteStemDir, Table) {
    struct Row {
        const char *path, *want;
    } rows[] = {{"/data/karaoke/song.wav", "/data/karaoke"},
                {"song_karaoke.wav", "."},
                {"/song.wav", "."},
                {"out/", "out"},
                {"C:\\k\\x.wav", "C:\\k"},
                {"a/b\\c.wav", "a/b"}};
    for (const Row &r : rows) EXPECT_EQ(mute_stem_dir(r.path), r.want) << r.path;
}

// Deliberately not a fixture test: it needs a library that is not initialised. The null arguments
// would be an error of their own, so getting NOT_READY shows that readiness is checked first. The
// report pointer must keep its old value on failure.
TEST(OpsNotReady, RefusesBeforeLookingAtArguments) {
    const char *json = "keep";
    EXPECT_EQ(stemforge_separate(nullptr, nullptr, nullptr, &json), -1);
    EXPECT_STREQ(stemforge_last_error(), msg::NOT_READY);
    EXPECT_EQ(stemforge_mute("a.wav", "b.wav", "vocal", &json), -1);
    EXPECT_STREQ(stemforge_last_error(), msg::NOT_READY);
    EXPECT_STREQ(json, "keep");
}

TEST_F(Ops, SeparateStemListTable) {
    // stem_keys lists the expected report keys in report order, which is fixed and does not follow
    // the request: asking for drums then bass reports bass, drums. A null or empty list means
    // every output. The instrumental is mixed from other, bass and drums, so asking for it
    // delivers those three too, and asking for the three delivers the mix. Elements that are not
    // strings are skipped without looking inside them, and repeats count once.
    struct Row {
        const char *name;
        const char *stems;
        Strings stem_keys;
    } rows[] = {
        {"null", nullptr, {"vocals", "other", "bass", "drums", "instrumental"}},
        {"empty", "", {"vocals", "other", "bass", "drums", "instrumental"}},
        {"vocals", "[\"vocals\"]", {"vocals"}},
        {"instrumental", "[\"instrumental\"]", {"other", "bass", "drums", "instrumental"}},
        {"vocals_instrumental", "[\"vocals\",\"instrumental\"]", {"vocals", "other", "bass", "drums", "instrumental"}},
        {"drums_bass", "[\"drums\",\"bass\"]", {"bass", "drums"}},
        {"three", " [ \"other\" , \"bass\", \"drums\" ] ", {"other", "bass", "drums", "instrumental"}},
        {"mixed_elements", "[1,null,\"bass\",[\"vocals\"],{\"drums\":1}]", {"bass"}},
        {"repeats", "[\"instrumental\",\"instrumental\",\"other\"]", {"other", "bass", "drums", "instrumental"}},
    };
    std::string in = song();
    for (const Row &r : rows) {
        std::string dir = fixture::scratch(std::string("sep_") + r.name);
        const char *json = nullptr;
        ASSERT_EQ(stemforge_separate(in.c_str(), dir.c_str(), r.stems, &json), 0)
            << r.name << ": " << stemforge_last_error();
        // One row gives two expectations: the report keys in report order, and the file names
        // sorted to match the directory listing. For drums_bass these are bass, drums and
        // song_bass.wav, song_drums.wav.
        Strings want = r.stem_keys, files;
        for (const std::string &k : r.stem_keys) files.push_back("song_" + k + ".wav");
        std::sort(files.begin(), files.end());
        EXPECT_EQ(fixture::list_dir(dir), files) << r.name;
        // The three measurements follow the stem paths in the report, so they are appended after
        // the file names have been derived.
        want.insert(want.end(), {"duration_s", "chunks", "elapsed_s"});
        EXPECT_EQ(keys(json), want) << r.name;
        EXPECT_EQ(value(json, r.stem_keys[0].c_str()), dir + "/song_" + r.stem_keys[0] + ".wav") << r.name;
    }
}

TEST_F(Ops, SeparateArgumentErrors) {
    std::string in = song();
    // The output folder is a path inside the fresh scratch directory that is not created here, so
    // its mere existence after a call would show that work began too early.
    std::string dir = fixture::scratch("sep_errors");
    std::string missing = dir + "/missing.wav";
    std::string out = dir + "/out";
    // The pointers refer to the strings declared above, which must stay unchanged while the table
    // is in use. Text that is not one strict JSON array gives BAD_LIST, while a valid array
    // without a known stem name gives NO_STEMS; names are case-sensitive. Row 2.13 has both a bad
    // list and a missing input, and the list error wins.
    struct Row {
        const char *name;
        const char *in, *out, *stems;
        std::string message;
    } rows[] = {
        {"separate-2.1 null input", nullptr, out.c_str(), nullptr, msg::EMPTY_SEPARATE_ARGS},
        {"separate-2.2 empty output", in.c_str(), "", nullptr, msg::EMPTY_SEPARATE_ARGS},
        {"separate-2.3 list a string", in.c_str(), out.c_str(), "\"vocals\"", msg::BAD_LIST},
        {"separate-2.4 list a number", in.c_str(), out.c_str(), "3", msg::BAD_LIST},
        {"separate-2.5 list an object", in.c_str(), out.c_str(), "{\"vocals\":true}", msg::BAD_LIST},
        {"separate-2.6 list a bare word", in.c_str(), out.c_str(), "vocals", msg::BAD_LIST},
        {"separate-2.7 list of spaces", in.c_str(), out.c_str(), "   ", msg::BAD_LIST},
        {"separate-2.8 trailing comma", in.c_str(), out.c_str(), "[\"vocals\",]", msg::BAD_LIST},
        {"separate-2.9 comment", in.c_str(), out.c_str(), "[\"vocals\" /* lead */]", msg::BAD_LIST},
        {"separate-2.10 two values", in.c_str(), out.c_str(), "[\"vocals\"] []", msg::BAD_LIST},
        {"separate-2.11 empty array", in.c_str(), out.c_str(), "[]", msg::NO_STEMS},
        {"separate-2.12 capital", in.c_str(), out.c_str(), "[\"Vocals\"]", msg::NO_STEMS},
        {"separate-2.13 list before input", missing.c_str(), out.c_str(), "[\"vocals\",]", msg::BAD_LIST},
        {"separate-2.14 missing input", missing.c_str(), out.c_str(), nullptr, msg::cannot_open(missing)},
    };
    for (const Row &r : rows) {
        const char *json = "keep";
        // Taken as a copy, not a pointer, so that a change to the sink's text during the call
        // would show. The sink may still be null if no report has been made, and null is treated
        // as empty text.
        const std::string sink_before = g_json_sink ? g_json_sink : "";
        EXPECT_EQ(stemforge_separate(r.in, r.out, r.stems, &json), -1) << r.name;
        EXPECT_EQ(stemforge_last_error(), r.message) << r.name;
        EXPECT_STREQ(json, "keep") << r.name;
        EXPECT_EQ(sink_before, g_json_sink ? g_json_sink : "") << r.name;
        EXPECT_FALSE(fixture::exists(out)) << r.name << ": nothing may be written before the checks pass";
    }
}

TEST_F(Ops, SeparateClearsAnEarlierError) {
    std::string dir = fixture::scratch("sep_clear");
    const char *json = nullptr;
    // An empty path makes the probe fail, which leaves an error text for the next call to clear.
    EXPECT_EQ(stemforge_probe("", &json), -1);
    ASSERT_EQ(stemforge_separate(song().c_str(), dir.c_str(), "[\"bass\"]", &json), 0);
    EXPECT_STREQ(stemforge_last_error(), "");
    // This compares addresses: the caller receives the library's own sink, not a copy, so the text
    // is not the caller's to free.
    EXPECT_EQ(json, g_json_sink);
}

TEST_F(Ops, SeparateVideoFile) {
    std::string video = fixture::media(
        "ops_video.mp4",
        "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=frequency=500:sample_rate=48000:duration=2 "
        "-c:v mpeg4 -c:a aac -ac 2 -shortest");
    std::string dir = fixture::scratch("sep_video");
    const char *json = nullptr;
    ASSERT_EQ(stemforge_separate(video.c_str(), dir.c_str(), "[\"vocals\"]", &json), 0) << stemforge_last_error();
    fixture::Wav w;
    ASSERT_TRUE(fixture::read_wav(dir + "/ops_video_vocals.wav", &w));
    // Two seconds at 44100 frames a second are 88200 frames. The looser bound leaves room for the
    // audio codec and -shortest to change the length a little.
    EXPECT_GT(w.frames(), 80000);
}

TEST_F(Ops, MuteModes) {
    std::string in = song();
    // The mode names what is taken away. Muting the vocal puts the instrumental mix on the output
    // path and keeps other, bass and drums beside it, named after the output; muting the
    // instrumental leaves the output file alone. The kept result is reported under path, not under
    // a stem key.
    struct Row {
        const char *mode;
        Strings report_keys, left_files;
    } rows[] = {
        {"vocal",
         {"other", "bass", "drums", "duration_s", "chunks", "elapsed_s", "path", "mode"},
         {"k.wav", "k_bass.wav", "k_drums.wav", "k_other.wav"}},
        {"instrumental", {"duration_s", "chunks", "elapsed_s", "path", "mode"}, {"k.wav"}},
    };
    for (const Row &r : rows) {
        // Neither "new" nor "dir" exists yet, so the mute has to create nested folders for its
        // output.
        std::string dir = fixture::scratch(std::string("mute_") + r.mode) + "/new/dir";
        std::string out = dir + "/k.wav";
        const char *json = nullptr;
        ASSERT_EQ(stemforge_mute(in.c_str(), out.c_str(), r.mode, &json), 0)
            << r.mode << ": " << stemforge_last_error();
        EXPECT_EQ(keys(json), r.report_keys) << r.mode;
        EXPECT_EQ(value(json, "path"), out);
        EXPECT_EQ(value(json, "mode"), r.mode);
        EXPECT_EQ(fixture::list_dir(dir), r.left_files) << r.mode;
        fixture::Wav w;
        ASSERT_TRUE(fixture::read_wav(out, &w));
        // The length must be exactly 132300 frames, so padding added by the MP3 encoder may not
        // reach the output.
        EXPECT_EQ(w.frames(), 3 * 44100) << r.mode;
    }
}

TEST_F(Ops, MuteOutputPlaces) {
    std::string in = song();
    const char *json = nullptr;

    // No directory part: the stems go into the current directory.
    std::string cwd = fixture::scratch("mute_cwd");
    char old[4096];
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the result is asserted. The input is opened after the change of directory, so its path must
    // be absolute.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    // The result is kept instead of asserted at once: a fatal assertion returns from the test and
    // would leave later tests in the scratch directory.
    int rc = stemforge_mute(in.c_str(), "song_karaoke.wav", "vocal", &json);
    // json is read only on success; on failure it is still null and the error text is used
    // instead.
    std::string report = rc == 0 ? json : stemforge_last_error();
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(rc, 0) << report;
    EXPECT_EQ(value(report, "other"), "./song_karaoke_other.wav");
    EXPECT_EQ(fixture::list_dir(cwd), (Strings{"song_karaoke.wav", "song_karaoke_bass.wav", "song_karaoke_drums.wav",
                                               "song_karaoke_other.wav"}));

    // Over an existing file: replaced; a name without an extension or in capitals is a WAV
    // name too.
    std::string dir = fixture::scratch("mute_over");
    for (const char *name : {"exists.wav", "noext", "LOUD.WAV"}) {
        std::string existing = dir + "/" + name;
        // The earlier content is plain text, so a file that reads as a WAV afterwards must have
        // been replaced.
        ASSERT_EQ(fixture::sh("echo earlier > " + existing), 0);
        ASSERT_EQ(stemforge_mute(in.c_str(), existing.c_str(), "instrumental", &json), 0) << stemforge_last_error();
        fixture::Wav w;
        EXPECT_TRUE(fixture::read_wav(existing, &w)) << name;
    }
    // Capitals sort first in the listing. No ".wav" is added to "noext", and this mode leaves no
    // stems.
    EXPECT_EQ(fixture::list_dir(dir), (Strings{"LOUD.WAV", "exists.wav", "noext"}));
}

// A mute writes its stems in a private folder beside the output: files of the same names as
// its working files stay as they were, and only the kept stem lands on the output.
TEST_F(Ops, MuteLeavesFilesBesideItsOutput) {
    std::string in = song();
    // present holds names that this mode does not deliver but that look like stems of the output.
    // left is those files plus the output and, for a muted vocal, its three delivered stems.
    struct Row {
        const char *mode;
        Strings present, left;
    } rows[] = {
        {"vocal",
         {"karaoke_instrumental.wav", "voice_vocals.wav", "karaoke_vocals.wav"},
         {"karaoke.wav", "karaoke_bass.wav", "karaoke_drums.wav", "karaoke_instrumental.wav", "karaoke_other.wav",
          "karaoke_vocals.wav", "voice_vocals.wav"}},
        {"instrumental",
         {"karaoke_vocals.wav", "karaoke_other.wav", "karaoke_instrumental.wav", "karaoke_bass.wav"},
         {"karaoke.wav", "karaoke_bass.wav", "karaoke_instrumental.wav", "karaoke_other.wav", "karaoke_vocals.wav"}},
    };
    for (const Row &r : rows) {
        std::string dir = fixture::scratch(std::string("mute_beside_") + r.mode);
        // Each file contains its own name, so an overwritten or swapped file is noticed when the
        // contents are read back.
        for (const std::string &f : r.present) ASSERT_EQ(fixture::sh("echo " + f + " > " + dir + "/" + f), 0);
        const char *json = nullptr;
        ASSERT_EQ(stemforge_mute(in.c_str(), (dir + "/karaoke.wav").c_str(), r.mode, &json), 0)
            << r.mode << ": " << stemforge_last_error();
        EXPECT_EQ(fixture::list_dir(dir), r.left) << r.mode << ": the private folder is gone too";
        for (const std::string &f : r.present) EXPECT_EQ(fixture::read_file(dir + "/" + f), f + "\n") << f;
        fixture::Wav w;
        EXPECT_TRUE(fixture::read_wav(dir + "/karaoke.wav", &w)) << r.mode;
        for (const std::string &k : keys(json)) {
            // What remains after these keys are skipped are path and the stem keys, whose values
            // must name readable WAV files. This catches a report that still points into the
            // removed private folder.
            if (k == "duration_s" || k == "chunks" || k == "elapsed_s" || k == "mode") continue;
            EXPECT_TRUE(fixture::read_wav(value(json, k.c_str()), &w)) << r.mode << " " << k;
        }
    }
}

// Reports whose paths are long are delivered whole, after the files are in place.
TEST_F(Ops, LongPathsGiveACompleteReport) {
    std::string in = song();
    std::string dir = fixture::scratch("long_report");
    // Nine levels of 201 characters add 1809 to the path, while each component stays under the
    // usual 255-byte limit for a name.
    for (int i = 0; i < 9; i++) dir += "/" + std::string(200, 'd');
    const std::string name(200, 'n');
    std::string track = dir + "/" + name + ".mp3";
    ASSERT_EQ(fixture::sh("mkdir -p " + dir + " && cp " + in + " " + track), 0);
    const char *json = nullptr;
    ASSERT_EQ(stemforge_separate(track.c_str(), (dir + "/out").c_str(), nullptr, &json), 0) << stemforge_last_error();
    // Five outputs with paths of more than 2000 characters each give a report of over 10000
    // characters, so a fixed buffer of 8192 would not hold it.
    ASSERT_GT(strlen(json), 8192u);
    for (const std::string &s : fixture::all_outputs())
        EXPECT_EQ(value(json, s.c_str()), dir + "/out/" + name + "_" + s + ".wav") << s;
    ASSERT_EQ(stemforge_mute(track.c_str(), (dir + "/k/" + name + ".wav").c_str(), "vocal", &json), 0)
        << stemforge_last_error();
    EXPECT_EQ(value(json, "path"), dir + "/k/" + name + ".wav");
    EXPECT_EQ(value(json, "drums"), dir + "/k/" + name + "_drums.wav");
}

TEST_F(Ops, MuteFailures) {
    std::string in = song();
    std::string dir = fixture::scratch("mute_fail");
    ASSERT_EQ(fixture::sh("mkdir -p " + dir + "/taken"), 0);
    const std::string a = dir + "/a.wav", taken = dir + "/taken", m4a = dir + "/k.m4a";
    // left is the expected listing after the refused call: just the folder made above. Modes must
    // match exactly, so a capital, a plural or a trailing blank is refused. Another extension such
    // as .m4a is refused too, although a name with no extension is accepted.
    struct Row {
        const char *name;
        const char *in, *out, *mode;
        std::string message;
        Strings left;
    } rows[] = {
        {"mute-3.1 empty mode", in.c_str(), a.c_str(), "", msg::EMPTY_MUTE_ARGS, {"taken"}},
        {"mute-3.2 null output", in.c_str(), nullptr, "vocal", msg::EMPTY_MUTE_ARGS, {"taken"}},
        {"mute-3.3 mode Vocal", in.c_str(), a.c_str(), "Vocal", msg::BAD_MODE, {"taken"}},
        {"mute-3.4 mode vocals", in.c_str(), a.c_str(), "vocals", msg::BAD_MODE, {"taken"}},
        {"mute-3.5 mode with a blank", in.c_str(), a.c_str(), "instrumental ", msg::BAD_MODE, {"taken"}},
        {"mute-3.6 onto a directory", in.c_str(), taken.c_str(), "instrumental", msg::output_is_folder(taken),
         {"taken"}},
        {"mute-3.7 not a WAV name", in.c_str(), m4a.c_str(), "vocal", msg::output_not_wav(m4a),
         {"taken"}},
    };
    for (const Row &r : rows) {
        const char *json = "keep";
        EXPECT_EQ(stemforge_mute(r.in, r.out, r.mode, &json), -1) << r.name;
        EXPECT_EQ(stemforge_last_error(), r.message) << r.name;
        EXPECT_STREQ(json, "keep") << r.name;
        EXPECT_EQ(fixture::list_dir(dir), r.left) << r.name;
    }
    // Ending in a separator: a folder, refused before any work.
    const char *json = "keep";
    // The folder "sub" does not exist, so the trailing separator alone has to identify the path as
    // a folder, and the refusal must not create it.
    std::string slash = dir + "/sub/";
    EXPECT_EQ(stemforge_mute(in.c_str(), slash.c_str(), "vocal", &json), -1);
    EXPECT_EQ(stemforge_last_error(), msg::output_is_folder(slash));
    EXPECT_FALSE(fixture::exists(dir + "/sub"));
}
