// Benchmark of the real transforms: microseconds per 4096-point forward and inverse call,
// the plain algorithm (tests/fft_reference.cpp) against the planned transforms on every
// path this processor runs. Prints figures; asserts nothing.
//   bench_fft [CALLS]    (default 20000 per figure, in five batches; prints the median batch)
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fft_reference.h"
#include "stemforge_internal.h"

namespace {
const int FRAMES = 64;  // distinct inputs, cycled

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Microseconds per call of f(frame index) over one batch of calls.
template <typename F>
double us_per_call(int calls, F f) {
    const double t0 = now();
    for (int i = 0; i < calls; i++) f(i % FRAMES);
    return (now() - t0) / calls * 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

    // Rows: the reference, then each path. The rows take turns batch by batch, so that a
    // change of the machine's speed during the run touches all of them alike.
    const int rows = 1 + FFT_PATH_COUNT;
    std::vector<std::vector<double>> fwd(rows), inv(rows);
    for (int batch = 0; batch < 5; batch++)
        for (int r = 0; r < rows; r++) {
            if (r == 0) {
                fwd[r].push_back(
                    us_per_call(calls / 5, [&](int f) { ref_fft_forward(frames[f].data(), FFT_SIZE, spec.data()); }));
                inv[r].push_back(
                    us_per_call(calls / 5, [&](int f) { ref_ifft_inverse(spectra[f].data(), FFT_SIZE, back.data()); }));
            } else if (fft_use_path((FftPath)(r - 1)) == 0) {
                fwd[r].push_back(us_per_call(
                    calls / 5, [&](int f) { stemforge_fft_forward(frames[f].data(), FFT_SIZE, spec.data()); }));
                inv[r].push_back(us_per_call(
                    calls / 5, [&](int f) { stemforge_ifft_inverse(spectra[f].data(), FFT_SIZE, back.data()); }));
            }
        }
    printf("%-10s %-9s %11s %11s   (median of 5 batches of %d calls)\n", "transform", "path", "forward_us",
           "inverse_us", calls / 5);
    const double ref_fwd = median(fwd[0]), ref_inv = median(inv[0]);
    printf("%-10s %-9s %11.2f %11.2f\n", "reference", "-", ref_fwd, ref_inv);
    for (int r = 1; r < rows; r++) {
        if (fwd[r].empty()) {
            printf("%-10s %-9s %11s %11s   (not supported here)\n", "planned", FFT_PATH_NAMES[r - 1], "-", "-");
            continue;
        }
        const double f = median(fwd[r]), i = median(inv[r]);
        printf("%-10s %-9s %11.2f %11.2f   (%.1fx, %.1fx faster)\n", "planned", FFT_PATH_NAMES[r - 1], f, i,
               ref_fwd / f, ref_inv / i);
    }
    fft_plan_release();
    return 0;
}
