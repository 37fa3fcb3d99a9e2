// Decoding media files to 44.1 kHz stereo float.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

namespace {
struct Decoded {
    int rc = -1;
    int frames = -1;
    std::vector<float> pcm;
};

Decoded decode(const std::string &path) {
    Decoded d;
    float *buf = nullptr;
    d.rc = decode_audio(path.c_str(), &buf, &d.frames);
    if (d.rc == 0) {
        d.pcm.assign(buf, buf + 2 * (size_t)d.frames);
        free(buf);
    }
    return d;
}

std::vector<int16_t> tone(int frames) {
    std::vector<int16_t> v(2 * frames);
    for (int i = 0; i < frames; i++) {
        v[2 * i] = (int16_t)(i % 2000 - 1000);
        v[2 * i + 1] = (int16_t)(-3 * (i % 700));
    }
    return v;
}

double rms(const std::vector<float> &pcm, int ch, size_t from) {
    double s = 0;
    size_t n = 0;
    for (size_t i = 2 * from + ch; i < pcm.size(); i += 2, n++) s += pcm[i] * pcm[i];
    return n ? sqrt(s / n) : 0;
}
}  // namespace

TEST(Decode, ExactSamplesAndTheLengthLimit) {
    Decoded d = decode(fixture::wav16("dec_4410.wav", tone(4410)));
    ASSERT_EQ(d.rc, 0) << stemforge_last_error();
    EXPECT_EQ(d.frames, 4410);
    std::vector<int16_t> want = tone(4410);
    for (int i = 0; i < 2 * 4410; i++) ASSERT_EQ(d.pcm[i], want[i] / 32768.0f) << "sample " << i;

    struct Case {
        const char *name;
        int frames;
        std::string message;
    } cases[] = {{"dec_4409.wav", 4409, msg::audio_too_short(4409)}, {"dec_0.wav", 0, msg::audio_too_short(0)}};
    for (const Case &c : cases) {
        int out_frames = 77;
        float *buf = (float *)&out_frames;
        EXPECT_EQ(decode_audio(fixture::wav16(c.name, tone(c.frames)).c_str(), &buf, &out_frames), -1);
        EXPECT_EQ(stemforge_last_error(), c.message);
        EXPECT_EQ(out_frames, 77) << "nothing is handed over on failure";
        EXPECT_EQ(buf, (float *)&out_frames);
    }
}

TEST(Decode, MonoBecomesTwoEqualChannels) {
    Decoded d = decode(
        fixture::media("dec_mono.wav", "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=1 -ac 1"));
    ASSERT_EQ(d.rc, 0) << stemforge_last_error();
    EXPECT_EQ(d.frames, 44100);
    for (int i = 0; i < d.frames; i++) ASSERT_EQ(d.pcm[2 * i], d.pcm[2 * i + 1]) << "frame " << i;
    EXPECT_GT(rms(d.pcm, 0, 0), 0.05);
}

TEST(Decode, ResamplesAnMp3) {
    // 48 kHz mono MP3 of 2 s: about 88,200 frames, give or take the codec's padding.
    Decoded d = decode(fixture::media(
        "dec_48k.mp3", "-f lavfi -i sine=frequency=500:sample_rate=48000:duration=2 -ac 1 -c:a libmp3lame"));
    ASSERT_EQ(d.rc, 0) << stemforge_last_error();
    EXPECT_LE(d.frames, 88200 + 1152);
    EXPECT_GE(d.frames, 88200 - 2000);
}

// Resampled inputs keep their whole length: the resampler's last samples are let out at the
// end of the stream, so the frame count is exactly the duration at 44.1 kHz.
TEST(Decode, ResampledLengthIsExact) {
    struct Case {
        const char *name;
        int rate;
        int seconds;
        int frames;
    };
    for (Case c : {Case{"dec_len_48k.wav", 48000, 20, 882000}, Case{"dec_len_96k.wav", 96000, 5, 220500},
                   Case{"dec_len_22k.wav", 22050, 3, 132300}, Case{"dec_len_44k.wav", 44100, 3, 132300}}) {
        Decoded d = decode(
            fixture::media(c.name, "-f lavfi -i sine=frequency=500:sample_rate=" + std::to_string(c.rate) +
                                       ":duration=" + std::to_string(c.seconds) + " -ac 2 -c:a pcm_s16le"));
        ASSERT_EQ(d.rc, 0) << c.name << ": " << stemforge_last_error();
        EXPECT_EQ(d.frames, c.frames) << c.name;
        // The tail is signal, not padding: the last tenth of a second still carries the tone.
        double sum = 0;
        for (int i = d.frames - 4410; i < d.frames - 100; i++) sum += d.pcm[2 * i] * d.pcm[2 * i];
        EXPECT_GT(sqrt(sum / 4310), 0.05) << c.name;
    }
}

TEST(Decode, VideoFileGivesItsSoundTrack) {
    Decoded d = decode(fixture::media(
        "dec_video.mp4",
        "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=frequency=700:sample_rate=44100:duration=2 "
        "-c:v mpeg4 -c:a aac -ac 2 -shortest"));
    ASSERT_EQ(d.rc, 0) << stemforge_last_error();
    EXPECT_GT(d.frames, 80000);
    EXPECT_GT(rms(d.pcm, 0, 4410), 0.05);
}

TEST(Decode, SurroundCentreReachesBothChannels) {
    // A 5.1 file with sound only in the centre channel, where a film mix keeps its voices.
    Decoded d = decode(fixture::media("dec_51.mkv",
                                      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                                      "-af 'pan=5.1|FL=0*c0|FR=0*c0|FC=c0|LFE=0*c0|BL=0*c0|BR=0*c0' -c:a flac"));
    ASSERT_EQ(d.rc, 0) << stemforge_last_error();
    double l = rms(d.pcm, 0, 4410), r = rms(d.pcm, 1, 4410);
    EXPECT_GT(l, 0.03) << "the centre channel is missing from the left output";
    EXPECT_GT(r, 0.03) << "the centre channel is missing from the right output";
    EXPECT_NEAR(l, r, 1e-3);
}

TEST(Decode, SurroundDownmixUsesEveryChannel) {
    // Six channels of different tones: each one must reach the stereo downmix (not only
    // the first two planes).
    Decoded d = decode(fixture::media("dec_51_rear.wav",
                                      "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                                      "-af 'pan=5.1|FL=0*c0|FR=0*c0|FC=0*c0|LFE=0*c0|BL=c0|BR=0*c0' -c:a pcm_s16le"));
    ASSERT_EQ(d.rc, 0) << stemforge_last_error();
    EXPECT_GT(rms(d.pcm, 0, 4410), 0.03) << "the back-left channel is missing from the downmix";
}

TEST(Decode, TruncatedFileDecodesUpToTheDamage) {
    std::string full = fixture::media(
        "dec_full.mp3", "-f lavfi -i sine=frequency=500:sample_rate=44100:duration=3 -ac 2 -c:a libmp3lame");
    std::string cut = fixture::scratch("dec_cut") + "/cut.mp3";
    std::string bytes = fixture::read_file(full);
    FILE *f = fopen(cut.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size() / 2, f);
    fclose(f);
    Decoded whole = decode(full), half = decode(cut);
    ASSERT_EQ(half.rc, 0) << stemforge_last_error();
    EXPECT_GT(half.frames, whole.frames / 3);
    EXPECT_LT(half.frames, whole.frames * 2 / 3);
}

TEST(Decode, OpenFailures) {
    std::string missing = fixture::scratch("dec_missing") + "/absent.flac";
    std::string image = fixture::media("still.png", "-f lavfi -i color=c=red:size=16x16 -frames:v 1");
    struct Case {
        std::string path, message;
    } cases[] = {{missing, msg::cannot_open(missing)}, {image, msg::no_audio_stream(image)}};
    for (const Case &c : cases) {
        EXPECT_EQ(decode(c.path).rc, -1);
        EXPECT_EQ(stemforge_last_error(), c.message);
    }
}

TEST(Decode, FramesThatChangeRateMidStreamAreResampledAnew) {
    // Two MP3 files joined byte by byte, 1 s at 44.1 kHz then 1 s at 48 kHz: the decoder
    // delivers frames of both rates, and every frame must be resampled from its own rate, as
    // the ffmpeg tool's own conversion does.
    std::string a = fixture::media("dec_join_a.mp3",
                                   "-f lavfi -i sine=frequency=400:sample_rate=44100:duration=1 -ac 2 -c:a libmp3lame");
    std::string b = fixture::media("dec_join_b.mp3",
                                   "-f lavfi -i sine=frequency=400:sample_rate=48000:duration=1 -ac 2 -c:a libmp3lame");
    std::string joined = fixture::scratch("dec_join") + "/joined.mp3";
    ASSERT_EQ(fixture::sh("cat " + a + " " + b + " > " + joined), 0);
    Decoded d = decode(joined);
    ASSERT_EQ(d.rc, 0) << stemforge_last_error();
    const long reference = (long)fixture::ffmpeg_decode(joined).size() / 2;
    // Taking a second at the wrong rate is thousands of frames off; the two conversions differ
    // only in the resampler's tail at the switch and at the end (the ffmpeg tool lets out a
    // little less there).
    EXPECT_NEAR(d.frames, reference, 48) << "frames of one rate were taken as the other";
}
