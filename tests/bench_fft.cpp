// Benchmark of the real transforms: microseconds per 4096-point forward and inverse call,
// the plain algorithm (tests/fft_reference.cpp) against the planned transforms on every
// path this processor runs. Prints figures; asserts nothing.
//   bench_fft [CALLS]    (default 20000 per figure; the median of five batches is printed)
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fft.h"
#include "fft_reference.h"
#include "stemforge_internal.h"

namespace {
const int FRAMES = 64;  // distinct inputs, cycled

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Median over five batches of microseconds per call of f(frame index).
template <typename F>
double us_per_call(int calls, F f) {
    double batch[5];
    for (double &b : batch) {
        const double t0 = now();
        for (int i = 0; i < calls / 5; i++) f(i % FRAMES);
        b = (now() - t0) / (calls / 5) * 1e6;
    }
    std::sort(batch, batch + 5);
    return batch[2];
}
}  // namespace

int main(int argc, char **argv) {
    const int calls = argc > 1 ? atoi(argv[1]) : 20000;
    if (calls < 5 || fft_plan_build() != 0) {
        fprintf(stderr, "usage: bench_fft [CALLS >= 5]\n");
        return 2;
    }
    build_windows();
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<std::vector<float>> frames(FRAMES, std::vector<float>(FFT_SIZE)), spectra(FRAMES);
    for (int f = 0; f < FRAMES; f++) {
        for (int j = 0; j < FFT_SIZE; j++) frames[f][j] = (0.3f * sinf(j * 0.031f * (f + 1)) + g(rng)) * g_win[j];
        spectra[f].resize(2 * NUM_BINS);
        ref_fft_forward(frames[f].data(), FFT_SIZE, spectra[f].data());
    }
    std::vector<float> spec(2 * NUM_BINS), back(FFT_SIZE);

    printf("%-10s %-9s %11s %11s\n", "transform", "path", "forward_us", "inverse_us");
    const double ref_fwd = us_per_call(calls, [&](int f) { ref_fft_forward(frames[f].data(), FFT_SIZE, spec.data()); });
    const double ref_inv = us_per_call(calls, [&](int f) { ref_ifft_inverse(spectra[f].data(), FFT_SIZE, back.data()); });
    printf("%-10s %-9s %11.2f %11.2f\n", "reference", "-", ref_fwd, ref_inv);
    for (int p = 0; p < FFT_PATH_COUNT; p++) {
        if (fft_use_path((FftPath)p) != 0) {
            printf("%-10s %-9s %11s %11s\n", "planned", FFT_PATH_NAMES[p], "-", "-");
            continue;
        }
        const double fwd = us_per_call(calls, [&](int f) { stemforge_fft_forward(frames[f].data(), FFT_SIZE, spec.data()); });
        const double inv = us_per_call(calls, [&](int f) { stemforge_ifft_inverse(spectra[f].data(), FFT_SIZE, back.data()); });
        printf("%-10s %-9s %11.2f %11.2f   (%.1fx, %.1fx)\n", "planned", FFT_PATH_NAMES[p], fwd, inv, ref_fwd / fwd,
               ref_inv / inv);
    }
    fft_plan_release();
    return 0;
}
