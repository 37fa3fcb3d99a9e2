/* The ONNX Runtime baseline of the leak check (scripts/check/leaks): the runtime calls that
 * one round of tests/leak_host.c makes through the library (two initialisations of four
 * sessions, each session run a few times, and one initialisation that fails to load a
 * model), straight on the runtime's C API with nothing of ours in between. What valgrind
 * finds lost here is the runtime's own.
 *   leak_ort_baseline MODEL_DIR ROUNDS */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <onnxruntime_c_api.h>

static const OrtApi *api;

static int check(OrtStatus *st, const char *what) {
    if (!st) return 0;
    fprintf(stderr, "leak_ort_baseline: %s: %s\n", what, api->GetErrorMessage(st));
    api->ReleaseStatus(st);
    return 1;
}

/* One initialisation: environment, options, sessions of up to four models, RUNS runs each
 * (the warm-up and the chunks of the host's separations). */
enum { RUNS = 5 };
static int init_round(const char *dir, int expect_fail) {
    /* The library's models in its order (STEM_NAMES, src/stemforge_internal.h), restated:
     * this baseline takes nothing of ours, and that header is C++. */
    static const char *const files[4] = {"umxl_vocals.onnx", "umxl_other.onnx", "umxl_bass.onnx", "umxl_drums.onnx"};
    OrtEnv *env = NULL;
    OrtSessionOptions *opts = NULL;
    OrtSession *sess[4] = {NULL, NULL, NULL, NULL};
    OrtAllocator *alloc = NULL;
    int failed = 0;
    if (check(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "morvane-stemforge", &env), "CreateEnv")) return 1;
    if (check(api->CreateSessionOptions(&opts), "CreateSessionOptions")) return 1;
    OrtStatus *st;
    if ((st = api->SetIntraOpNumThreads(opts, 2)) != NULL) api->ReleaseStatus(st);
    if ((st = api->SetSessionExecutionMode(opts, ORT_SEQUENTIAL)) != NULL) api->ReleaseStatus(st);
    if ((st = api->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL)) != NULL) api->ReleaseStatus(st);
    if (check(api->GetAllocatorWithDefaultOptions(&alloc), "GetAllocator")) return 1;
    for (int s = 0; s < 4 && !failed; s++) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", dir, files[s]);
        st = api->CreateSession(env, path, opts, &sess[s]);
        if (st) {
            sess[s] = NULL;
            api->ReleaseStatus(st);
            failed = 1;
        }
    }
    for (int k = 0; k < 4 * RUNS && !failed; k++) {
        const int s = k % 4;
        const int64_t shape[4] = {1, 2, 2049, 100};
        OrtValue *in = NULL, *out = NULL;
        float *data = NULL;
        char *name = NULL;
        if (check(api->CreateTensorAsOrtValue(alloc, shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in),
                  "CreateTensor"))
            return 1;
        if (check(api->GetTensorMutableData(in, (void **)&data), "GetTensorMutableData")) return 1;
        for (int i = 0; i < 409800; i++) data[i] = (float)(((unsigned)i * 7919u + (unsigned)k) % 1000u) * 1e-3f;
        if (check(api->SessionGetOutputName(sess[s], 0, alloc, &name), "SessionGetOutputName")) return 1;
        const char *in_names[1] = {"spectrogram"};
        const char *out_names[1] = {name};
        const OrtValue *inputs[1] = {in};
        if (check(api->Run(sess[s], NULL, in_names, inputs, 1, out_names, 1, &out), "Run")) return 1;
        api->ReleaseValue(in);
        api->ReleaseValue(out);
        if ((st = api->AllocatorFree(alloc, name)) != NULL) api->ReleaseStatus(st);
    }
    for (int s = 0; s < 4; s++)
        if (sess[s]) api->ReleaseSession(sess[s]);
    api->ReleaseSessionOptions(opts);
    api->ReleaseEnv(env);
    return failed != expect_fail;
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    api = OrtGetApiBase()->GetApi(27);
    if (!api) return 1;
    for (int r = 0; r < atoi(argv[2]); r++) {
        if (init_round(argv[1], 0) || init_round(argv[1], 0) || init_round("/nonexistent/models", 1)) return 1;
    }
    return 0;
}
