// The models that ship in models/: they load through stemforge_init and separate a signal.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "stemforge.h"
#include "support.h"

// Loads the real models from the source tree, separates four seconds of a 110 Hz tone mixed with
// noise into every output, and checks each file's length. Quality is not judged: the bass stem
// only has to be non-silent.
TEST(TrainedModels, LoadAndSeparate) {
    const std::string models = std::string(STEMFORGE_SOURCE_DIR) + "/models";
    ASSERT_EQ(stemforge_init(models.c_str()), 0) << stemforge_last_error();
    std::string in = fixture::media(
        "trained_in.wav",
        "-f lavfi -i sine=frequency=110:sample_rate=44100:duration=4 -f lavfi -i anoisesrc=d=4:a=0.05:r=44100 "
        "-filter_complex amix=inputs=2 -ac 2");
    std::string dir = fixture::scratch("trained");
    const char *json = nullptr;
    ASSERT_EQ(stemforge_separate(in.c_str(), dir.c_str(), nullptr, &json), 0) << stemforge_last_error();
    for (const std::string &stem : fixture::all_outputs()) {
        fixture::Wav w;
        ASSERT_TRUE(fixture::read_wav(dir + "/trained_in_" + stem + ".wav", &w)) << stem;
        EXPECT_EQ(w.frames(), 4 * 44100) << stem;
    }
    fixture::Wav bass;
    ASSERT_TRUE(fixture::read_wav(dir + "/trained_in_bass.wav", &bass));
    double energy = 0;
    // Summed in double because two full-scale samples squared, 2^30 each, would already overflow a
    // 32-bit int.
    for (int16_t v : bass.samples) energy += (double)v * v;
    EXPECT_GT(energy, 0.0) << "a 110 Hz tone must leave something in the bass stem";
    stemforge_cleanup();
}

// Near the two ends of a file every position is under as many frames as in the middle, so
// no stem rises above the input's peak there by more than it does elsewhere: an excerpt
// that ends loud (a bass line under noise, cut off in full play) keeps its stems below it.
TEST(TrainedModels, EndsNoLouderThanTheMiddle) {
    const std::string models = std::string(STEMFORGE_SOURCE_DIR) + "/models";
    ASSERT_EQ(stemforge_init(models.c_str()), 0) << stemforge_last_error();
    std::string in = fixture::media(
        "trained_cut.wav",
        "-f lavfi -i \"aevalsrc='0.2*sin(2*PI*55*t)+0.08*sin(2*PI*440*t)*(1+sin(2*PI*2*t))|"
        "0.2*sin(2*PI*55*t+1)+0.08*sin(2*PI*660*t)':s=44100:d=8\" -f lavfi -i anoisesrc=d=8:a=0.03:r=44100:seed=7 "
        "-filter_complex amix=inputs=2:normalize=0 -ac 2");
    fixture::Wav x;
    ASSERT_TRUE(fixture::read_wav(in, &x));
    std::string dir = fixture::scratch("trained_ends");
    const char *json = nullptr;
    ASSERT_EQ(stemforge_separate(in.c_str(), dir.c_str(), nullptr, &json), 0) << stemforge_last_error();
    const int64_t n = x.frames(), edge = 4096;
    auto peak = [](const fixture::Wav &w, int64_t from, int64_t to) {
        int p = 0;
        for (int64_t i = 2 * from; i < 2 * to; i++) p = std::max(p, abs((int)w.samples[i]));
        return (double)p;
    };
    for (const std::string &stem : fixture::all_outputs()) {
        fixture::Wav s;
        ASSERT_TRUE(fixture::read_wav(dir + "/trained_cut_" + stem + ".wav", &s)) << stem;
        ASSERT_EQ(s.frames(), n);
        const double middle = peak(s, edge, n - edge) / peak(x, edge, n - edge);
        const double first = peak(s, 0, edge) / peak(x, 0, edge);
        const double last = peak(s, n - edge, n) / peak(x, n - edge, n);
        printf("%-12s stem peak over input peak: first %.3f, middle %.3f, last %.3f\n", stem.c_str(), first, middle,
               last);
        // A stem above the input's own peak is what a small window-square sum made of the
        // frames' disagreement; a louder drums stem at a cut is the model hearing the cut.
        const double allowed = std::max(1.0, middle) + 0.02;
        EXPECT_LE(first, allowed) << stem << " at the start";
        EXPECT_LE(last, allowed) << stem << " at the end";
    }
    stemforge_cleanup();
}
