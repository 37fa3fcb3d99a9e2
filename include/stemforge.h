/*
 * stemforge: split recorded music into vocals, other, bass, drums and an instrumental mix.
 *
 * Usage:
 *
 *     if (stemforge_init("models") != 0)            load the four models once
 *         fprintf(stderr, "%s\n", stemforge_last_error());
 *     const char *json;
 *     stemforge_probe("song.mp3", &json);           describe a file (works in any state)
 *     stemforge_separate("song.mp3", "out", "[\"vocals\",\"instrumental\"]", &json);
 *     stemforge_mute("song.mp3", "karaoke.wav", "vocal", &json);
 *     stemforge_cleanup();                          release the models
 *
 * Threading: the library is one process-wide instance with static state. Make one call at
 * a time; a host that calls from several threads serialises every call, including the
 * reading of a returned text, since the next call may overwrite it. Inside a call, a
 * separation (stemforge_separate, stemforge_mute) starts threads of its own and joins them
 * before it returns: one per core this process may run on (its CPU affinity), at most 16.
 * The environment variable STEMFORGE_THREADS, a positive number, caps that count, so that
 * a host running several processes can share the cores; it is read at every call. The
 * inference runtime adds two threads per model run. The output does not depend on the
 * thread count.
 *
 * Results: the functions that return int give 0 on success and -1 on failure. After -1,
 * stemforge_last_error() says why and *out_json is left as it was. After 0, *out_json
 * points into the library's own result buffer (compact JSON, as long as the paths in it
 * need), valid until the next
 * successful probe, separate or mute. Nothing the library hands out is ever freed or
 * modified by the host.
 *
 * Privacy: the library sends and records nothing about its host. Before the inference
 * runtime starts, stemforge_init sets ORT_DISABLE_TELEMETRY=1 in the process environment
 * unless the host has set it already, and turns the runtime's usage events off.
 *
 * Paths are byte strings passed to the file system and FFmpeg as given; reports are JSON,
 * so an output path (or, for a separation, the input's file name) that is not valid UTF-8
 * is refused before any work.
 *
 * Framing: the outputs have exactly as many frames as the decoded input, and every one of
 * them, the first and the last included, lies under the full overlap of four analysis
 * frames (the signal is padded with silence on both sides for the analysis).
 */
#ifndef STEMFORGE_H
#define STEMFORGE_H

#if defined(__GNUC__)
#define STEMFORGE_API __attribute__((visibility("default")))
#else
#define STEMFORGE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version text, "1.0.0". Static storage, valid while the library is loaded. */
STEMFORGE_API const char *stemforge_version(void);

/* The message of the last failure; empty before any failure, after a successful init and
 * after a successful separation. Valid until the next call that records or clears one. */
STEMFORGE_API const char *stemforge_last_error(void);

/* Loads the four models umxl_vocals.onnx, umxl_other.onnx, umxl_bass.onnx and
 * umxl_drums.onnx from model_dir, and the joint model umxl_joint.onnx when model_dir holds
 * one (all four stems in one run, used by requests of two or more stems), and runs each once.
 * A joint file that fails to load or does not fit fails the init with a message naming it.
 *   model_dir  [in] directory; null or "" fails with "model_dir is empty".
 * Returns 0 when ready (also at once, without reading model_dir, if already ready), -1 on
 * failure, with every partly created runtime object released. */
STEMFORGE_API int stemforge_init(const char *model_dir);

/* Releases the models; the library is not ready until the next successful init.
 * Callable at any time, any number of times. */
STEMFORGE_API void stemforge_cleanup(void);

/* Describes the main audio stream of a media file. Needs no init.
 *   path      [in]  file to open; null or "" fails with "empty input path".
 *   out_json  [out] receives {"duration_s":…,"sample_rate":…,"channels":…,"codec":…,"bitrate":…}.
 * Returns 0 or -1. */
STEMFORGE_API int stemforge_probe(const char *path, const char **out_json);

/* Separates in_path into stems written as 16-bit stereo 44.1 kHz WAV files
 * out_dir/<name>_<stem>.wav, <name> being the input's file name without extension.
 *   in_path     [in]  media file; must not be null or "".
 *   out_dir     [in]  output directory, created with its parents; must not be null or "".
 *   stems_json  [in]  JSON array of "vocals", "other", "bass", "drums", "instrumental";
 *                     null or "" selects all. Other, bass and drums together also write
 *                     <name>_instrumental.wav.
 *   out_json    [out] receives the report: one path per stem written, then "duration_s",
 *                     "chunks" and "elapsed_s".
 * The input is decoded while it is separated, in memory that does not grow with its
 * length. Each output is written under a temporary name (.stemforge-<pid>-<n>.tmp) in
 * out_dir and renamed into place once complete, the stems first and the instrumental mix
 * last; after a failure no output appears under its name and no temporary file remains.
 * Needs init. Returns 0 or -1. */
STEMFORGE_API int stemforge_separate(const char *in_path, const char *out_dir, const char *stems_json,
                                     const char **out_json);

/* Writes a copy of in_path without its vocals (mode "vocal") or without its accompaniment
 * (mode "instrumental") to out_path, as a 16-bit stereo 44.1 kHz WAV file. In mode "vocal"
 * the other, bass and drums stems stay beside out_path, as <name>_other.wav and so on,
 * <name> being out_path's file name without extension.
 *   in_path, out_path, mode  [in] none may be null or "".
 *   out_json                 [out] receives the report: the stems left beside out_path,
 *                            "duration_s", "chunks", "elapsed_s", "path" and "mode".
 * Refused before any work: an out_path that is a folder or ends in a separator, one whose
 * extension is not .wav (any case; none is fine), one that is in_path itself (the same
 * file, by any name or link), and in mode "vocal" a file already at the name of a stem left
 * beside it. The stems are written into a private folder beside out_path (removed on every
 * path); only the kept one is moved onto out_path (replacing a file there) and the others
 * to their free names beside it. A failure leaves no new file, and an earlier file at
 * out_path as it was.
 * Needs init. Returns 0 or -1. */
STEMFORGE_API int stemforge_mute(const char *in_path, const char *out_path, const char *mode, const char **out_json);

#ifdef __cplusplus
}
#endif

#endif /* STEMFORGE_H */
