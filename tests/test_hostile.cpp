// Hostile paths and names: bytes that are not UTF-8, blanks, quotes, newlines, percent signs,
// names that look like FFmpeg protocols, long names, relative and absolute directories, a
// read-only directory and a full file system. Every file the library reports is where the
// report says and complete; every failure names the path exactly as the host gave it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "failures_support.h"
#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

namespace {

const int FRAMES = 88200;  // the 2 s tone

std::string tone() { return failures::tone("tone.wav", 2.0); }

::testing::AssertionResult complete_wav(const std::string &path, int64_t frames = FRAMES) {
    fixture::Wav w;
    std::string why;
    if (!fixture::read_wav(path, &w, &why)) return ::testing::AssertionFailure() << path << ": " << why;
    if (w.channels != 2 || w.rate != 44100 || w.bits != 16 || w.frames() != frames)
        return ::testing::AssertionFailure()
               << path << ": " << w.frames() << " frames of " << w.channels << " channels at " << w.rate << " Hz";
    return ::testing::AssertionSuccess();
}

void copy_file(const std::string &from, const std::string &to) {
    std::string bytes = fixture::read_file(from);
    FILE *f = fopen(to.c_str(), "wb");
    ASSERT_NE(f, nullptr) << to;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The report's string members, in order, as key / value pairs.
std::vector<std::pair<std::string, std::string>> report_strings(const char *json) {
    std::vector<std::pair<std::string, std::string>> out;
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc) : nullptr;
    size_t i, n;
    yyjson_val *k, *v;
    if (root) {
        yyjson_obj_foreach(root, i, n, k, v) {
            if (yyjson_is_str(v))
                out.emplace_back(yyjson_get_str(k), std::string(yyjson_get_str(v), yyjson_get_len(v)));
        }
    }
    yyjson_doc_free(doc);
    return out;
}

std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char ch : s) {
        char b[8];
        if (ch < 0x20 || ch >= 0x7f) {
            snprintf(b, sizeof b, "\\x%02x", ch);
            out += b;
        } else {
            out += (char)ch;
        }
    }
    return out;
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(stemforge_init(fixture::models("identity").c_str()), 0) << stemforge_last_error();
    }
    void TearDown() override {
        if (!cwd_.empty()) {
            EXPECT_EQ(chdir(cwd_.c_str()), 0);
        }
        stemforge_cleanup();
    }
    // Runs the rest of the test inside dir, so relative paths land there.
    void enter(const std::string &dir) {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        cwd_ = buf;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    std::string cwd_;
};

// ---------------------------------------------------------------------------------------
// Names: the input's file name and the output directory, both relative to a scratch
// directory that becomes the working directory, or absolute.
// ---------------------------------------------------------------------------------------
struct NameCase {
    std::string label;
    std::string base;     // the input's file name without ".wav": the stem of every output name
    std::string out_dir;  // "@" stands for the scratch directory's absolute path
    bool utf8;            // true: the report is delivered; false: refused before any work
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class HostileNames : public Hostile, public ::testing::WithParamInterface<NameCase> {};

TEST_P(HostileNames, EveryOutputKeepsItsOwnFullName) {
    const NameCase &c = GetParam();
    const std::string dir = fixture::scratch("names_" + c.label);
    enter(dir);
    std::string out_dir = c.out_dir;
    if (out_dir.rfind("@", 0) == 0) out_dir = dir + out_dir.substr(1);
    // The input by its absolute path: input paths go to FFmpeg as given, so a relative one
    // with a colon would name a protocol; output paths are always files.
    const std::string in = dir + "/" + c.base + ".wav";
    copy_file(tone(), in);

    const char *json = "untouched";
    int rc = stemforge_separate(in.c_str(), out_dir.c_str(), nullptr, &json);

    // The expected paths: the directory as given, one separator, the full name.
    const bool ends_in_sep = !out_dir.empty() && (out_dir.back() == '/' || out_dir.back() == '\\');
    std::vector<std::pair<std::string, std::string>> want;
    for (const std::string &s : fixture::all_outputs())
        want.emplace_back(s, out_dir + (ends_in_sep ? "" : "/") + c.base + "_" + s + ".wav");
    if (c.utf8) {
        for (auto &kv : want) EXPECT_TRUE(complete_wav(kv.second)) << printable(kv.second);
        ASSERT_EQ(rc, 0) << printable(stemforge_last_error());
        EXPECT_EQ(report_strings(json), want);
    } else {
        // A name the report could not hold is refused before anything is written.
        for (auto &kv : want) EXPECT_FALSE(fixture::exists(kv.second)) << printable(kv.second);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(std::string(stemforge_last_error()), msg::not_utf8(c.label == "not_utf8_dir" ? out_dir : in));
        EXPECT_STREQ(json, "untouched");
    }
}

std::vector<NameCase> name_cases() {
    return {
        {"plain_relative", "song", "out", true},
        {"absolute", "song", "@/abs/out", true},
        {"trailing_separator", "song", "out/", true},
        {"dot_and_double_slashes", "song", "./a//b/", true},
        {"blanks", "my song  ", "out dir/with blanks", true},
        {"quotes", "it's \"the\" song", "o'ut/\"q\"", true},
        {"newline_and_tab", "line\nbreak\tsong", "new\nline", true},
        {"percent_signs", "%s%n%d%%%x", "%s/%n%p", true},
        {"backslash_dir", "song", "dir\\sub\\", true},
        {"utf8_names", "Chanson d\xC3\xA9j\xC3\xA0 vu \xE2\x99\xAA", "\xE6\xAD\x8C", true},
        {"looks_like_protocol_dir", "song", "pipe:", true},
        {"looks_like_protocol_name", "file:song", "x:y", true},
        {"long_base_200", std::string(200, 'n'), "out", true},
        {"not_utf8_base", "song\xFF\xFE", "out", false},
        {"not_utf8_dir", "song", "out\xC3(", false},
    };
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, ::testing::ValuesIn(name_cases()),
                         [](const ::testing::TestParamInfo<NameCase> &i) { return i.param.label; });

// A name the file system cannot take: a 240-byte stem gives 251-byte stem names, which fit,
// and a 257-byte instrumental name, which does not. The four stems are written whole and the
// failure names the one that could not be opened; nothing is cut or overwritten.
TEST_F(Hostile, NameTooLongForTheFileSystemFailsBeforeWriting) {
    const std::string dir = fixture::scratch("long_name");
    const std::string base(240, 'L');
    const std::string in = dir + "/" + base + ".wav";
    copy_file(tone(), in);
    const char *json = "untouched";
    EXPECT_EQ(stemforge_separate(in.c_str(), (dir + "/out").c_str(), nullptr, &json), -1);
    EXPECT_EQ(std::string(stemforge_last_error()), msg::cannot_write(dir + "/out/" + base + "_instrumental.wav"));
    // Found before anything is written: the stems whose names fit are not written either.
    EXPECT_TRUE(fixture::list_dir(dir + "/out").empty());
}

// Percent signs in a path never reach a format: the messages carry them literally.
TEST_F(Hostile, PercentSignsInMessagesAreLiteral) {
    const std::string dir = fixture::scratch("percent");
    const std::string missing = dir + "/%s%n%s%n%08x%.9999d.wav";
    const char *json = "untouched";
    EXPECT_EQ(stemforge_probe(missing.c_str(), &json), -1);
    EXPECT_EQ(std::string(stemforge_last_error()), msg::cannot_open(missing));
    EXPECT_EQ(stemforge_separate(missing.c_str(), (dir + "/%n").c_str(), nullptr, &json), -1);
    EXPECT_EQ(std::string(stemforge_last_error()), msg::cannot_open(missing));
    EXPECT_EQ(stemforge_mute(missing.c_str(), (dir + "/%n/%s.wav").c_str(), "vocal", &json), -1);
    EXPECT_EQ(std::string(stemforge_last_error()), msg::cannot_open(missing));
    EXPECT_EQ(stemforge_init("%s%n%s"), 0) << "already ready: returns at once";
    stemforge_cleanup();
    EXPECT_EQ(stemforge_init("/nonexistent/%s%n%s%n"), -1);
    EXPECT_EQ(std::string(stemforge_last_error()).rfind(msg::ORT_CREATE_SESSION, 0), 0u);
    EXPECT_STREQ(json, "untouched");
    ASSERT_EQ(stemforge_init(fixture::models("identity").c_str()), 0);
}

// The mute operation with hostile output paths: the stems lie beside out_path under its
// name, and the report's "path" is out_path byte for byte.
TEST_F(Hostile, MuteKeepsHostileOutputPaths) {
    const std::string dir = fixture::scratch("mute_names");
    enter(dir);
    for (std::string out : {std::string("karaoke 'one' \"%s\".wav"), std::string("sub dir/new\nline.wav"),
                            dir + "/abs/pipe:x.wav", std::string("x:y/z.wav")}) {
        const char *json = "untouched";
        ASSERT_EQ(stemforge_mute(tone().c_str(), out.c_str(), "vocal", &json), 0)
            << printable(out) << ": " << printable(stemforge_last_error());
        EXPECT_TRUE(complete_wav(out)) << printable(out);
        auto report = report_strings(json);
        ASSERT_EQ(report.size(), 5u);
        EXPECT_EQ(report[3], std::make_pair(std::string("path"), out));
        for (size_t i = 0; i < 3; i++) EXPECT_TRUE(complete_wav(report[i].second)) << printable(report[i].second);
    }
    // No separator: the stems go to "." and the report says so.
    const char *json = "untouched";
    ASSERT_EQ(stemforge_mute(tone().c_str(), "plain.wav", "vocal", &json), 0) << stemforge_last_error();
    EXPECT_EQ(report_strings(json)[0].second, "./plain_other.wav");
    EXPECT_TRUE(complete_wav("plain.wav"));
}

// ---------------------------------------------------------------------------------------
// File systems that refuse
// ---------------------------------------------------------------------------------------

// A read-only output directory: nothing can be created, and the first stem names the path.
TEST_F(Hostile, ReadOnlyOutputDirectory) {
    const std::string dir = fixture::scratch("read_only");
    const std::string ro = dir + "/ro";
    std::unique_ptr<failures::Tmpfs> mount;
    if (geteuid() == 0) {
        // The superuser writes through permission bits, so only a read-only mount refuses.
        mount.reset(new failures::Tmpfs(ro, 1 << 20, true));
        if (!mount->ok) GTEST_SKIP() << "cannot mount a read-only tmpfs here";
    } else {
        fixture::sh("mkdir -p '" + ro + "' && chmod 0555 '" + ro + "'");
    }
    const char *json = "untouched";
    for (std::string out : {ro, ro + "/new/sub"}) {
        EXPECT_EQ(stemforge_separate(tone().c_str(), out.c_str(), "[\"vocals\"]", &json), -1);
        EXPECT_EQ(std::string(stemforge_last_error()), msg::cannot_write(out + "/tone_vocals.wav"));
    }
    EXPECT_EQ(stemforge_mute(tone().c_str(), (ro + "/k.wav").c_str(), "instrumental", &json), -1);
    // The mute's private folder is the first thing it cannot create.
    EXPECT_EQ(std::string(stemforge_last_error()),
              msg::cannot_make_folder(ro, geteuid() == 0 ? "Read-only file system" : "Permission denied"));
    EXPECT_STREQ(json, "untouched");
    EXPECT_TRUE(fixture::list_dir(ro).empty());
    if (geteuid() != 0) fixture::sh("chmod 0755 '" + ro + "'");
}

// A full file system: the files written before the disk filled stay complete, the one being
// written is closed with what the disk took, and the writer's message comes back.
TEST_F(Hostile, FullFileSystem) {
    const std::string dir = fixture::scratch("full_disk");
    // One stem of the 2 s tone is 352,844 bytes: room for one and a part of the next, and
    // the five outputs grow together.
    failures::Tmpfs small(dir + "/small", 600 * 1024, false);
    if (!small.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
    const char *json = "untouched";
    EXPECT_EQ(stemforge_separate(tone().c_str(), small.dir.c_str(), nullptr, &json), -1);
    // The message names the file and the reason.
    EXPECT_EQ(std::string(stemforge_last_error()), msg::wav_write_failed(small.dir + "/tone_bass.wav", msg::NO_SPACE));
    EXPECT_STREQ(json, "untouched");
    // The outputs grow together and fail together; none is left, under any name.
    EXPECT_TRUE(fixture::list_dir(small.dir).empty());
}

}  // namespace
