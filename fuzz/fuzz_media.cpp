// Fuzz target: the probe and the decoder on mutated media files. Each input is written to
// a file in /dev/shm and handed to stemforge_probe and to decode_audio, as a host would.
// Checked besides the sanitizers: the 0 / -1 convention, a message on every failure, the
// result pointers untouched on failure, a report that parses, and the length floor.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "stemforge.h"
#include "stemforge_internal.h"

#include "fuzz_check.h"

static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET);
    g_path = "/dev/shm/stemforge-fuzz-media." + std::to_string(getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(g_path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    static const char SENTINEL[] = "untouched";
    const char *json = SENTINEL;
    g_err[0] = '\0';
    int rc = stemforge_probe(g_path.c_str(), &json);
    CHECK(rc == 0 || rc == -1);
    if (rc == 0) {
        CHECK(json == g_json_sink);
        yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
        CHECK(doc && yyjson_is_obj(yyjson_doc_get_root(doc)));
        CHECK(yyjson_obj_get(yyjson_doc_get_root(doc), "sample_rate") != nullptr);
        yyjson_doc_free(doc);
    } else {
        CHECK(json == SENTINEL);
        CHECK(g_err[0] != '\0');
    }

    float *pcm = (float *)SENTINEL;
    int frames = -7;
    g_err[0] = '\0';
    rc = decode_audio(g_path.c_str(), &pcm, &frames);
    CHECK(rc == 0 || rc == -1);
    if (rc == 0) {
        CHECK(frames >= MIN_FRAMES);
        CHECK(pcm != nullptr && pcm != (float *)SENTINEL);
        // Touch the first and the last frame, so a short buffer shows up under ASan.
        volatile float edge = pcm[0] + pcm[2 * (size_t)frames - 1];
        (void)edge;
        free(pcm);
    } else {
        CHECK(pcm == (float *)SENTINEL && frames == -7);
        CHECK(g_err[0] != '\0');
    }
    return 0;
}
