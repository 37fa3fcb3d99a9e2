// The models that ship in models/: they load through stemforge_init and separate a signal.
#include <gtest/gtest.h>

#include <math.h>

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
