// Test fixtures made at test time: model directories, media files, scratch directories,
// and an independent WAV reader.
#ifndef STEMFORGE_TEST_SUPPORT_H
#define STEMFORGE_TEST_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace fixture {

// A directory of the four stem models, made once per build tree by make_models.py:
// kinds as "identity", "gain:0.5", "zeros", or with overrides "identity vocals=failing".
std::string models(const std::string &kinds);

// A media file made once by the ffmpeg tool with the given arguments (output appended).
std::string media(const std::string &name, const std::string &ffmpeg_args);

// A stereo 16-bit 44.1 kHz WAV of the given frames, written by this reader's own code.
std::string wav16(const std::string &name, const std::vector<int16_t> &interleaved);

// A fresh, empty scratch directory for one test.
std::string scratch(const std::string &name);

// Runs a shell command; returns its exit status.
int sh(const std::string &cmd);

// The names of every output of a full run, in report order: the stems of STEM_NAMES, then
// the instrumental.
std::vector<std::string> all_outputs();

bool exists(const std::string &path);
std::vector<std::string> list_dir(const std::string &dir);  // sorted names
std::string read_file(const std::string &path);

// A PCM WAV file as an independent reader sees it: the chunks walked, fmt checked.
struct Wav {
    int channels = 0, rate = 0, bits = 0, format_tag = 0;
    std::vector<int16_t> samples;  // interleaved
    int64_t frames() const { return channels ? (int64_t)samples.size() / channels : 0; }
};
bool read_wav(const std::string &path, Wav *out, std::string *why = nullptr);

// Decoded samples of a file as float stereo 44.1 kHz, by the ffmpeg tool.
std::vector<float> ffmpeg_decode(const std::string &path);

}  // namespace fixture

#endif
