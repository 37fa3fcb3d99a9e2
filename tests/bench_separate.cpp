// Benchmark of the engine's own cost: separates a generated stereo signal with the given
// models (trivial gain models by default) and prints where the time goes.
//   bench_separate MODEL_DIR [SECONDS] [OUT_DIR]
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "fft.h"
#include "stemforge.h"
#include "stemforge_internal.h"

static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_separate MODEL_DIR [SECONDS] [OUT_DIR]\n");
        return 2;
    }
    const double seconds = argc > 2 ? atof(argv[2]) : 240.0;
    const std::string out_dir = argc > 3 ? argv[3] : "bench-out";
    const int n = (int)(seconds * SAMPLE_RATE);

    double t0 = now();
    if (stemforge_init(argv[1]) != 0) {
        fprintf(stderr, "init: %s\n", stemforge_last_error());
        return 1;
    }
    double init_s = now() - t0;

    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<float> pcm(2 * (size_t)n);
    for (int i = 0; i < n; i++) {
        pcm[2 * i] = 0.3f * sinf(i * 0.031f) + g(rng);
        pcm[2 * i + 1] = 0.3f * sinf(i * 0.017f) + g(rng);
    }

    const int flags[4] = {1, 1, 1, 1};
    t0 = now();
    if (do_separate(pcm.data(), n, flags, out_dir.c_str(), "bench", nullptr, nullptr) != 0) {
        fprintf(stderr, "separate: %s\n", stemforge_last_error());
        return 1;
    }
    const double wall = now() - t0;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);

    // The parts of that run, timed on their own: transforms and model runs per chunk.
    const ChunkPlan plan = make_chunk_plan(n);
    std::vector<float> frame(FFT_SIZE, 0.1f), spec(2 * NUM_BINS), back(FFT_SIZE);
    const int reps = 2000;
    t0 = now();
    for (int i = 0; i < reps; i++) stemforge_fft_forward(frame.data(), FFT_SIZE, spec.data());
    const double fwd = (now() - t0) / reps;
    t0 = now();
    for (int i = 0; i < reps; i++) stemforge_ifft_inverse(spec.data(), FFT_SIZE, back.data());
    const double inv = (now() - t0) / reps;
    std::vector<float> in(MODEL_VALUES, 0.5f), out(MODEL_VALUES);
    const int runs = 20;
    t0 = now();
    for (int i = 0; i < runs; i++) run_stem_model(i % 4, in.data(), out.data());
    const double model = (now() - t0) / runs;
    const double transforms = plan.chunk_count * 200.0 * fwd + 4.0 * 2.0 * plan.frame_count * inv;
    const double models = plan.chunk_count * 4.0 * model;

    printf("audio_s        %.1f\n", seconds);
    printf("init_s         %.3f\n", init_s);
    printf("wall_s         %.3f\n", wall);
    printf("rtf            %.4f  (wall / audio)\n", wall / seconds);
    printf("chunks         %d\n", plan.chunk_count);
    printf("transforms_s   %.3f  (%d forward at %.1f us, %d inverse at %.1f us)\n", transforms,
           plan.chunk_count * 200, fwd * 1e6, 8 * plan.frame_count, inv * 1e6);
    printf("model_runs_s   %.3f  (%d runs at %.2f ms)\n", models, plan.chunk_count * 4, model * 1e3);
    printf("other_s        %.3f  (masking, overlap-add, normalising, writing)\n", wall - transforms - models);
    printf("peak_rss_mib   %.1f\n", ru.ru_maxrss / 1024.0);
    stemforge_cleanup();
    return 0;
}
