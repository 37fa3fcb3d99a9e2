// The library's messages as the tests expect them, written out here once and never taken
// from src/: a message changed in the library fails the tests that expect the old words.
// Messages that name a path or a count are functions of it; passing "*" gives the pattern
// that the allocation sweep of test_failures.cpp matches. The inference runtime's own words
// follow a label, so for those only the label is given (a prefix).
// Included by the tests and by the fuzz targets.
#ifndef STEMFORGE_TESTS_MESSAGES_H
#define STEMFORGE_TESTS_MESSAGES_H

#include <string>

namespace msg {

// The calls
inline constexpr char NOT_READY[] = "not initialized \xE2\x80\x94 call stemforge_init first";
inline constexpr char EMPTY_MODEL_DIR[] = "model_dir is empty";
inline constexpr char EMPTY_INPUT_PATH[] = "empty input path";
inline constexpr char EMPTY_SEPARATE_ARGS[] = "empty in_path or out_dir";
inline constexpr char EMPTY_MUTE_ARGS[] = "empty path or mode";
inline constexpr char BAD_LIST[] = "stems_json must be a JSON array, e.g. [\"vocals\",\"instrumental\"]";
inline constexpr char NO_STEMS[] = "no valid stems requested (use vocals/instrumental/other/bass/drums)";
inline constexpr char BAD_MODE[] = "mode must be 'vocal' or 'instrumental'";

// The JSON report
inline constexpr char JSON_BUILD_FAILED[] = "json build failed";

// Memory
inline constexpr char OOM[] = "oom";
inline constexpr char OOM_FFT_PLAN[] = "oom (fft plan)";
inline constexpr char OOM_AUDIO_BUFFER[] = "oom (audio buffer)";
inline constexpr char OOM_FRAME[] = "oom (frame)";
inline constexpr char OOM_REPORT[] = "oom (report)";
inline constexpr char OOM_RESULT_TEXT[] = "oom (result text)";
inline constexpr char OUT_OF_MEMORY[] = "out of memory";

// Decoding
inline constexpr char DECODER_OPEN_FAILED[] = "decoder open failed";
inline constexpr char RESAMPLER_INIT_FAILED[] = "resampler init failed";
inline constexpr char RESAMPLE_FAILED[] = "resample failed";
inline std::string cannot_open(const std::string &path) { return "cannot open " + path; }
inline std::string no_stream_info(const std::string &path) { return "no stream info for " + path; }
inline std::string no_audio_stream(const std::string &path) { return "no audio stream in " + path; }
inline std::string no_decoder(const std::string &codec_id) { return "no decoder for codec id " + codec_id; }
inline std::string no_decoder(long long codec_id) { return no_decoder(std::to_string(codec_id)); }
inline std::string audio_too_short(const std::string &samples) { return "audio too short (" + samples + " samples)"; }
inline std::string audio_too_short(long long samples) { return audio_too_short(std::to_string(samples)); }

// Writing
inline constexpr char NO_PCM_ENCODER[] = "pcm_s16le encoder not available";
inline constexpr char PCM_ENCODE_FAILED[] = "pcm encode failed";
inline std::string wav_write_failed(const std::string &path, const std::string &why) {
    return "wav write failed for " + path + ": " + why;
}
inline constexpr char NO_SPACE[] = "No space left on device";
inline constexpr char FILE_TOO_LARGE[] = "File too large";
inline std::string cannot_write(const std::string &path) { return "cannot open " + path + " for writing"; }
inline std::string cannot_rename(const std::string &from, const std::string &to) {
    return "cannot rename " + from + " -> " + to;
}
inline std::string cannot_make_folder(const std::string &parent, const std::string &why) {
    return "cannot create a folder in " + parent + ": " + why;
}
inline std::string not_utf8(const std::string &path) {
    return "the name of " + path + " is not UTF-8, which the JSON report cannot hold";
}
inline std::string output_is_folder(const std::string &path) {
    return "cannot write " + path + ": it is a folder; name the output file";
}
inline std::string output_not_wav(const std::string &path) {
    return "cannot write " + path + ": the output is a WAV file, so its name must end in .wav";
}
inline std::string output_is_input(const std::string &path) {
    return "cannot write " + path + ": it is the input file; choose another output";
}
inline std::string side_stem_taken(const std::string &path, const std::string &stem) {
    return "cannot write " + path + ": the file exists, and a vocal mute leaves its " + stem + " stem there";
}
inline std::string missing_stem_path(const std::string &stem) { return "internal: missing " + stem + " stem path"; }

// The models: labels that the runtime's own words follow
inline constexpr char ORT_CREATE_SESSION[] = "OrtCreateSession: ";
inline constexpr char ORT_RUN[] = "OrtRun: ";
inline constexpr char WARMUP_ORT_RUN[] = "warmup OrtRun: ";
inline std::string model_output_size(const std::string &stem, long long values, long long expected) {
    return "model output for " + stem + " has " + std::to_string(values) + " values, expected " +
           std::to_string(expected);
}
inline std::string joint_output_shape(const std::string &file) {
    return "model output for " + file + " is not shaped [1, 4, 2, 2049, 100]";
}

}  // namespace msg

#endif
