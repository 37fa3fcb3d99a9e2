// The media probe on files made by the ffmpeg tool.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "messages.h"
#include "stemforge.h"
#include "support.h"

namespace {
// Runs stemforge_probe on small generated media and checks the JSON text it hands back. The
// parameterised test goes through PROBE_CASES and picks its checks by whether a case carries
// expected text, then by the case's name. The error tests take their ffmpeg arguments from the
// first two table entries by index, so reordering the table changes them too. They also pin down
// how the result pointer, the result buffer and the last error behave from one call to the next.
struct ProbeCase {
    const char *name;
    const char *file;
    const char *ffmpeg_args;
    // Compared as a prefix only, so it may stop inside the bit rate; null sends the case to the
    // looser checks chosen by name.
    const char *json;  // exact result
};

const ProbeCase PROBE_CASES[] = {
    {"wav_stereo", "probe_stereo.wav",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a pcm_s16le",
     "{\"duration_s\":2.0,\"sample_rate\":44100,\"channels\":2,\"codec\":\"pcm_s16le\",\"bitrate\":14"},
    {"mp3_mono_48k", "probe_mono.mp3",
     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -ac 1 -c:a libmp3lame -b:a 64k", nullptr},
    {"video_with_sound", "probe_video.mkv",
     "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=sample_rate=32000:duration=2 "
     "-c:v mpeg4 -c:a flac -ac 2",
     nullptr},
};

// googletest finds this overload by argument type and shows the case name in a failure instead of
// the struct's raw bytes.
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class Probe : public ::testing::TestWithParam<ProbeCase> {};
}  // namespace

TEST_P(Probe, DescribesTheAudioStream) {
    const ProbeCase &c = GetParam();
    std::string path = fixture::media(c.file, c.ffmpeg_args);
    const char *json = nullptr;
    ASSERT_EQ(stemforge_probe(path.c_str(), &json), 0) << stemforge_last_error();
    std::string got(json);
    if (c.json) {
        // The container's bit rate counts the header too: 1,411,200 b/s of samples and a little more.
        EXPECT_EQ(got.substr(0, strlen(c.json)), c.json);
        // The key with its quotes and colon is 10 characters long, so atol starts at the first
        // digit and stops at the closing brace.
        long bitrate = atol(got.c_str() + got.find("\"bitrate\":") + 10);
        EXPECT_GE(bitrate, 1411200);
        // Under 800 b/s of excess, which over two seconds is less than 200 bytes of header.
        EXPECT_LT(bitrate, 1412000);
        EXPECT_EQ(got.back(), '}');
    } else if (std::string(c.name) == "mp3_mono_48k") {
        EXPECT_NE(got.find("\"sample_rate\":48000,\"channels\":1,\"codec\":\"mp3\",\"bitrate\":64"), std::string::npos)
            << got;
        EXPECT_EQ(got.rfind("{\"duration_s\":3.0", 0), 0u) << got;
    } else {
        EXPECT_NE(got.find("\"sample_rate\":32000,\"channels\":2,\"codec\":\"flac\""), std::string::npos) << got;
        // Only the whole seconds are fixed: the container may report slightly more than 2.0.
        EXPECT_EQ(got.rfind("{\"duration_s\":2.", 0), 0u) << got;
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, Probe, ::testing::ValuesIn(PROBE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProbeErrors, MessagesAndUntouchedResult) {
    std::string image = fixture::media("still.png", "-f lavfi -i color=c=red:size=16x16 -frames:v 1");
    std::string missing = fixture::scratch("probe_missing") + "/nothing here.wav";
    struct Case {
        const char *path;
        std::string message;
    } cases[] = {
        {nullptr, msg::EMPTY_INPUT_PATH},
        {"", msg::EMPTY_INPUT_PATH},
        {missing.c_str(), msg::cannot_open(missing)},
        {image.c_str(), msg::no_audio_stream(image)},
    };
    for (const Case &c : cases) {
        // A marker that must survive: a failed probe may not write to the result pointer.
        const char *json = "previous";
        EXPECT_EQ(stemforge_probe(c.path, &json), -1);
        EXPECT_EQ(stemforge_last_error(), c.message);
        EXPECT_STREQ(json, "previous");
    }
}

TEST(ProbeErrors, SuccessKeepsEarlierMessageAndReusesBuffer) {
    std::string a = fixture::media("probe_stereo.wav", PROBE_CASES[0].ffmpeg_args);
    std::string b = fixture::media("probe_mono.mp3", PROBE_CASES[1].ffmpeg_args);
    const char *first = nullptr, *second = nullptr;
    EXPECT_EQ(stemforge_probe("", &first), -1);
    ASSERT_EQ(stemforge_probe(a.c_str(), &first), 0);
    EXPECT_STREQ(stemforge_last_error(), msg::EMPTY_INPUT_PATH);
    // Copied before the second probe, which overwrites the text that first points to.
    std::string first_text = first;
    ASSERT_EQ(stemforge_probe(b.c_str(), &second), 0);
    // Both are plain char pointers, so this compares addresses; the next check compares the texts.
    EXPECT_EQ(first, second) << "every result comes in the same buffer";
    EXPECT_NE(first_text, second);
}

TEST(ProbeErrors, WorksAfterCleanup) {
    stemforge_cleanup();
    std::string a = fixture::media("probe_stereo.wav", PROBE_CASES[0].ffmpeg_args);
    const char *json = nullptr;
    EXPECT_EQ(stemforge_probe(a.c_str(), &json), 0);
}
