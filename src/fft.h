// Real FFT of the separation engine. Internal: never installed, never exported.
//
// The transforms read a plan (bit-reversal table and twiddle tables) that fft_plan_build
// makes once; after that they allocate nothing, cannot fail, keep no state between calls
// and use only stack scratch (about 32 KiB), so any number of threads may call them at once.
// Building and releasing the plan are not thread-safe: stemforge_init and stemforge_cleanup
// do it while no transform runs.
#ifndef STEMFORGE_FFT_H
#define STEMFORGE_FFT_H

// Builds the plan for transforms of up to FFT_SIZE points. Returns 0, or -1 when its
// memory (about 50 KiB) cannot be allocated. Does nothing and returns 0 when it is built.
int fft_plan_build(void);

// Releases the plan; the transforms must not be called again before the next build.
void fft_plan_release(void);

// Forward real FFT, unscaled: out[k] = sum_j in[j] e^(-2 pi i jk/n), k = 0 .. n/2.
//   in   n real samples (read only)
//   n    FFT_SIZE, the engine's length; also any even n below it with n/2 a power of two
//        (slower: the split step of those lengths has no vector code)
//   out  n/2 + 1 complex values (re, im interleaved)
// Needs the plan. Computed through one complex FFT of n/2 points.
void stemforge_fft_forward(const float *in, int n, float *out);

// Inverse real FFT, scaled by 1/n: from n/2 + 1 bins back to n real samples.
//   in   n/2 + 1 complex values; the imaginary parts of bin 0 and bin n/2 are ignored
//   n    as above
//   out  n real samples
// Needs the plan. stemforge_ifft_inverse(stemforge_fft_forward(x)) gives x back up to rounding.
void stemforge_ifft_inverse(const float *in, int n, float *out);

// In-place radix-2 complex FFT of n points (a power of two, at most FFT_SIZE / 2), forward
// (unscaled) or inverse (scaled by 1/n). n < 2 leaves data unchanged. Needs the plan.
// Visible here for the tests.
void fft_pow2(float *data, int n, int inverse);

// The butterfly code in use. Every path gives the same bits; the plan picks the fastest the
// processor supports. For the tests and the benchmark, which run each path in turn.
enum FftPath { FFT_PORTABLE, FFT_SSE2, FFT_AVX2, FFT_PATH_COUNT };
extern const char *const FFT_PATH_NAMES[FFT_PATH_COUNT];
// Whether this processor and this build can run the path.
int fft_path_supported(FftPath path);
// Switches every later transform to the path (0), or returns -1 when it is not supported.
// Not thread-safe; needs the plan.
int fft_use_path(FftPath path);
FftPath fft_best_path(void);

#endif
