// Runs one stem model through ONNX Runtime with the library's session settings (2 intra-op
// threads, sequential execution, all graph optimisations) and times it.
//
//     ort_check MODEL INPUT OUTPUT [RUNS]
//
// INPUT holds 409,800 float32 values in the model layout [1, 2, 2049, 100]; the output of
// the first run is written to OUTPUT in the same layout. Then RUNS more runs (default 20)
// are timed and their minimum, median and maximum printed in milliseconds.
// export.py builds this with g++ against the ONNX Runtime of .deps/.
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

static const OrtApi *ort;
static const int64_t kShape[4] = {1, 2, 2049, 100};
static const size_t kValues = 2 * 2049 * 100;

static void check(OrtStatus *status, const char *what) {
    if (status == nullptr) return;
    std::fprintf(stderr, "ort_check: %s: %s\n", what, ort->GetErrorMessage(status));
    ort->ReleaseStatus(status);
    std::exit(1);
}

static void run(OrtSession *session, OrtAllocator *alloc, const std::vector<float> &in, std::vector<float> *out) {
    OrtValue *input = nullptr;
    check(ort->CreateTensorAsOrtValue(alloc, kShape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input),
          "CreateTensorAsOrtValue");
    float *data = nullptr;
    check(ort->GetTensorMutableData(input, reinterpret_cast<void **>(&data)), "GetTensorMutableData");
    std::copy(in.begin(), in.end(), data);
    char *name = nullptr;
    check(ort->SessionGetOutputName(session, 0, alloc, &name), "SessionGetOutputName");
    const char *in_names[] = {"spectrogram"};
    const char *out_names[] = {name};
    OrtValue *output = nullptr;
    check(ort->Run(session, nullptr, in_names, &input, 1, out_names, 1, &output), "Run");
    ort->ReleaseValue(input);
    check(ort->AllocatorFree(alloc, name), "AllocatorFree");
    float *result = nullptr;
    check(ort->GetTensorMutableData(output, reinterpret_cast<void **>(&result)), "output data");
    if (out) out->assign(result, result + kValues);
    ort->ReleaseValue(output);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: ort_check MODEL INPUT OUTPUT [RUNS]\n");
        return 2;
    }
    int runs = argc > 4 ? std::atoi(argv[4]) : 20;
    ort = OrtGetApiBase()->GetApi(ORT_API_VERSION);

    std::vector<float> in(kValues);
    FILE *f = std::fopen(argv[2], "rb");
    if (!f || std::fread(in.data(), sizeof(float), kValues, f) != kValues) {
        std::fprintf(stderr, "ort_check: cannot read %zu floats from %s\n", kValues, argv[2]);
        return 1;
    }
    std::fclose(f);

    OrtEnv *env = nullptr;
    check(ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "ort_check", &env), "CreateEnv");
    OrtSessionOptions *opts = nullptr;
    check(ort->CreateSessionOptions(&opts), "CreateSessionOptions");
    check(ort->SetIntraOpNumThreads(opts, 2), "SetIntraOpNumThreads");
    check(ort->SetSessionExecutionMode(opts, ORT_SEQUENTIAL), "SetSessionExecutionMode");
    check(ort->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL), "SetSessionGraphOptimizationLevel");
    OrtSession *session = nullptr;
    check(ort->CreateSession(env, argv[1], opts, &session), "CreateSession");
    OrtAllocator *alloc = nullptr;
    check(ort->GetAllocatorWithDefaultOptions(&alloc), "GetAllocatorWithDefaultOptions");

    std::vector<float> out;
    run(session, alloc, in, &out);
    f = std::fopen(argv[3], "wb");
    if (!f || std::fwrite(out.data(), sizeof(float), kValues, f) != kValues) {
        std::fprintf(stderr, "ort_check: cannot write %s\n", argv[3]);
        return 1;
    }
    std::fclose(f);

    std::vector<double> ms;
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        run(session, alloc, in, nullptr);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
        std::printf("runs %d min_ms %.2f median_ms %.2f max_ms %.2f\n", runs, ms.front(), ms[ms.size() / 2], ms.back());
    ort->ReleaseSession(session);
    ort->ReleaseSessionOptions(opts);
    ort->ReleaseEnv(env);
    return 0;
}
