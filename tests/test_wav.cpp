// The WAV writer, checked with this suite's own reader and with the ffmpeg tool.
#include <gtest/gtest.h>

#include <math.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

namespace {
// Writes interleaved stereo floats through wav_open, wav_write and wav_close, then reads the file
// back and compares 16-bit samples. The helper that reads also checks the fixed format, and it
// does not stop the test on failure, so callers check the frame count before they index samples.
// Files are read only after wav_close. The last tests cover empty writers, refused blocks and a
// failed open.
fixture::Wav read_back(const std::string &path) {
    fixture::Wav wav;
    std::string why;
    EXPECT_TRUE(fixture::read_wav(path, &wav, &why)) << path << ": " << why;
    EXPECT_EQ(wav.format_tag, 1);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(wav.bits, 16);
    return wav;
}
}  // namespace

TEST(Wav, SampleValueTable) {
    // Values are clamped to ±1, scaled by 32767 and rounded: 0.25 gives 8191.75, so 8192, and 0.5
    // gives 16383.5, which goes to the even 16384. The lowest result is -32767, never -32768, and
    // NaN becomes 0.
    struct Row {
        float in;
        int16_t out;
    } rows[] = {{1.0f, 32767},         {-1.0f, -32767},     {1.5f, 32767},
                {-2.0f, -32767},       {0.5f, 16384},       {-0.5f, -16384},
                {0.25f, 8192},         {0.0f, 0},           {NAN, 0},
                {INFINITY, 32767},     {-INFINITY, -32767}, {1.0f / 32767.0f, 1},
                {-0.49f / 32767.0f, 0}};
    std::vector<float> block;
    for (const Row &r : rows) {
        block.push_back(r.in);
        // The right channel carries the negated value, so each row tests both signs and a channel
        // swap would show.
        block.push_back(-r.in);
    }
    std::string path = fixture::scratch("wav_table") + "/table.wav";
    WavWriter w;
    ASSERT_EQ(wav_open(&w, path.c_str()), 0) << stemforge_last_error();
    ASSERT_EQ(wav_write(&w, block.data(), (int)block.size() / 2), 0) << stemforge_last_error();
    wav_close(&w);
    fixture::Wav wav = read_back(path);
    ASSERT_EQ(wav.frames(), (int64_t)(sizeof rows / sizeof rows[0]));
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        EXPECT_EQ(wav.samples[2 * i], rows[i].out) << "input " << rows[i].in;
        // Only NaN differs from itself, and its negation is still NaN, so 0 is expected on both
        // channels.
        EXPECT_EQ(wav.samples[2 * i + 1], rows[i].in != rows[i].in ? 0 : -rows[i].out) << "input " << -rows[i].in;
    }
}

TEST(Wav, BlocksFollowEachOtherAndAnotherReaderAgrees) {
    std::string path = fixture::scratch("wav_blocks") + "/blocks.mp3";  // the extension does not matter
    std::vector<float> all;
    // The peak of 0.8 stays clear of clipping, so the check below needs only scaling and rounding.
    for (int i = 0; i < 2 * 10000; i++) all.push_back(sinf(i * 0.001f) * 0.8f);
    WavWriter w;
    ASSERT_EQ(wav_open(&w, path.c_str()), 0) << stemforge_last_error();
    for (int off : {0, 4410, 8820}) {
        // Two blocks of 4410 frames leave 1180 for the last, so block sizes may vary.
        int frames = off == 8820 ? 10000 - 8820 : 4410;
        ASSERT_EQ(wav_write(&w, all.data() + 2 * off, frames), 0) << stemforge_last_error();
    }
    wav_close(&w);
    wav_close(&w);  // a second close does nothing
    fixture::Wav wav = read_back(path);
    ASSERT_EQ(wav.frames(), 10000);
    for (int i = 0; i < 2 * 10000; i++) ASSERT_EQ(wav.samples[i], (int16_t)lrintf(all[i] * 32767.0f)) << "sample " << i;
    std::vector<float> other = fixture::ffmpeg_decode(path);
    ASSERT_EQ(other.size(), (size_t)2 * 10000) << "the ffmpeg tool reads another length";
    // The tool divides by 32768 although the writer scales by 32767, so a written 1.0 would come
    // back as about 0.99997. Dividing by a power of two is exact, which allows plain equality.
    for (int i = 0; i < 2 * 10000; i++) ASSERT_EQ(other[i], wav.samples[i] / 32768.0f) << "sample " << i;
}

TEST(Wav, EmptyFileAndZeroFrameBlock) {
    std::string path = fixture::scratch("wav_empty") + "/empty.wav";
    WavWriter w;
    ASSERT_EQ(wav_open(&w, path.c_str()), 0) << stemforge_last_error();
    float x[2] = {0.1f, 0.2f};
    // A block of zero frames is refused with the frame allocation message, yet the writer can
    // still be closed into a valid file.
    EXPECT_EQ(wav_write(&w, x, 0), -1);
    EXPECT_STREQ(stemforge_last_error(), msg::OOM_FRAME);
    EXPECT_NE(w.format_ctx, nullptr) << "the writer stays open";
    wav_close(&w);
    EXPECT_EQ(w.format_ctx, nullptr);
    EXPECT_EQ(read_back(path).frames(), 0);

    WavWriter never = {};
    wav_close(&never);  // closing an empty writer does nothing
}

TEST(Wav, OpenInAMissingDirectory) {
    std::string path = fixture::scratch("wav_missing") + "/no/such/dir/x.wav";
    WavWriter w;
    EXPECT_EQ(wav_open(&w, path.c_str()), -1);
    EXPECT_EQ(stemforge_last_error(), msg::cannot_write(path));
    // A failed open leaves these pointers null, so nothing half-open is left for the caller to
    // release.
    EXPECT_EQ(w.format_ctx, nullptr);
    EXPECT_EQ(w.encoder_ctx, nullptr);
    EXPECT_EQ(w.stream, nullptr);
}
