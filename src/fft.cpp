// Radix-2 complex FFT and the two real transforms built on it, single precision throughout.
//
// The arithmetic is that of the plain algorithm: a bit-reversal permutation, then butterfly
// stages of span 2, 4, ... n whose twiddles start at 1 in every block and advance by one
// complex multiplication with a step from one sincosf per stage; the real transforms pack
// two samples per complex point and split (or merge) the spectrum with one sincosf per bin.
// The plan holds exactly those values, made once by the same recurrence and the same sincosf
// calls, and each butterfly path (portable, SSE2, AVX2) performs every operation with the
// same operands in the same order, so all of them give the bits of the plain algorithm. The
// multiplications by the trivial twiddle 1 + 0i stay: they decide the sign of zero results.
// This file is built without contraction into fused multiply-adds, which round once where
// the algorithm rounds twice, and sincosf is never folded at compile time.
//
// Inside, the complex points live in split form (real parts, imaginary parts), so a vector
// holds the same part of consecutive points and a butterfly is plain vertical arithmetic.
#include "fft.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "stemforge_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define FFT_X86 1
#else
#define FFT_X86 0
#endif

const char *const FFT_PATH_NAMES[FFT_PATH_COUNT] = {"portable", "sse2", "avx2"};

namespace {
const float TWO_PI = 6.2831855f;      // 2 pi rounded to single precision
const int MAX_POINTS = FFT_SIZE / 2;  // complex points of the largest transform
const int MAX_BITS = 11;
static_assert(1 << MAX_BITS == MAX_POINTS, "MAX_BITS is log2 of MAX_POINTS");
enum { FORWARD = 0, INVERSE = 1 };

struct Kernels {
    // The butterfly stages of an n-point transform whose points are in bit-reversed order.
    void (*stages)(float *re, float *im, int n, int dir);
    // Bins 1 .. MAX_POINTS - 1 of the forward split of an FFT_SIZE transform.
    void (*split_forward)(const float *zr, const float *zi, float *out);
    // Points 1 .. MAX_POINTS - 1 (interleaved) of the inverse merge of an FFT_SIZE transform.
    void (*merge_inverse)(const float *in, float *z);
    // out = z * r for n points, interleaved.
    void (*scale_out)(const float *zr, const float *zi, int n, float r, float *out);
};

struct Plan {
    // Twiddles of the butterfly stages by direction: the stage of half-span h keeps its h
    // twiddles at h .. 2h - 1 (index 0 unused), so that each stage starts aligned.
    alignas(64) float stage_re[2][MAX_POINTS];
    alignas(64) float stage_im[2][MAX_POINTS];
    // Twiddles of the real split of an FFT_SIZE transform, bins 0 .. MAX_POINTS. A transform
    // of n points takes every (FFT_SIZE / n)-th: the angle is the same float.
    alignas(64) float split_re[MAX_POINTS + 1];
    alignas(64) float split_im[MAX_POINTS + 1];
    // i with its MAX_BITS bits reversed; for n points, rev[i] >> (MAX_BITS - log2 n).
    uint16_t rev[MAX_POINTS];
    const Kernels *kernels;
};

Plan *g_plan = nullptr;

// ---------------------------------------------------------------------------------------
// Portable path
// ---------------------------------------------------------------------------------------

inline void butterfly1(float *re, float *im, int i, int j, float w_re, float w_im) {
    const float t_re = re[j] * w_re - im[j] * w_im;
    const float t_im = re[j] * w_im + im[j] * w_re;
    const float a_re = re[i], a_im = im[i];
    re[i] = a_re + t_re;
    im[i] = a_im + t_im;
    re[j] = a_re - t_re;
    im[j] = a_im - t_im;
}

void stages_portable(float *re, float *im, int n, int dir) {
    const float *wr = g_plan->stage_re[dir], *wi = g_plan->stage_im[dir];
    for (int h = 1; h < n; h <<= 1)
        for (int b = 0; b < n; b += 2 * h)
            for (int m = 0; m < h; m++) butterfly1(re, im, b + m, b + m + h, wr[h + m], wi[h + m]);
}

// Bin k of the forward split of a transform whose complex FFT z has M points; its twiddle
// is split[k * stride].
inline void split_bin(const float *zr, const float *zi, int M, int stride, int k, float *out) {
    const int a = k % M, b = (M - k) % M;
    const float er = (zr[a] + zr[b]) * 0.5f;
    const float ei = (zi[a] - zi[b]) * 0.5f;
    const float p = (zi[a] + zi[b]) * 0.5f;
    const float q = (zr[a] - zr[b]) * 0.5f;
    const float t_re = g_plan->split_re[k * stride], t_im = g_plan->split_im[k * stride];
    out[2 * k] = (t_re * p + t_im * q) + er;
    out[2 * k + 1] = ei - (t_re * q - t_im * p);
}

// Point k (0 < k < M) of the inverse merge of bins in into the interleaved complex points z.
inline void merge_bin(const float *in, int M, int stride, int k, float *z) {
    const float *A = in + 2 * k, *B = in + 2 * (M - k);
    const float g = (B[0] + A[0]) * 0.5f;
    const float u = (A[1] - B[1]) * 0.5f;
    const float p = g - A[0];
    const float q = u - A[1];
    const float t_re = g_plan->split_re[k * stride], t_im = g_plan->split_im[k * stride];
    z[2 * k] = (t_re * q - t_im * p) + g;
    z[2 * k + 1] = u - (t_re * p + t_im * q);
}

void split_forward_portable(const float *zr, const float *zi, float *out) {
    for (int k = 1; k < MAX_POINTS; k++) split_bin(zr, zi, MAX_POINTS, 1, k, out);
}

void merge_inverse_portable(const float *in, float *z) {
    for (int k = 1; k < MAX_POINTS; k++) merge_bin(in, MAX_POINTS, 1, k, z);
}

void scale_out_portable(const float *zr, const float *zi, int n, float r, float *out) {
    for (int m = 0; m < n; m++) {
        out[2 * m] = zr[m] * r;
        out[2 * m + 1] = zi[m] * r;
    }
}

// n interleaved complex points of src into split form, in bit-reversed order.
void gather_reversed(const float *src, int n, float *re, float *im) {
    const uint16_t *rev = g_plan->rev;
    const int shift = MAX_BITS - __builtin_ctz((unsigned)n);
    for (int i = 0; i < n; i++) {
        const int j = rev[i] >> shift;
        re[i] = src[2 * j];
        im[i] = src[2 * j + 1];
    }
}

// ---------------------------------------------------------------------------------------
// Vector paths: what differs between the instruction sets, then the shared kernels
// ---------------------------------------------------------------------------------------
// Each path names its vector type V of FFT_LANES floats, its intrinsics (FFT_PS(add) is
// _mm_add_ps or _mm256_add_ps) and the few steps where eight lanes are not two times four:
// the lane reversal, the order of the lanes after the even/odd shuffle of 128-bit halves,
// and the butterflies of half-span 4.

#if FFT_X86
namespace sse2 {
#define KERNEL
#define FFT_LANES 4
#define FFT_PS(op) _mm_##op##_ps
typedef __m128 V;
KERNEL inline V vrev(V v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
// The even/odd shuffle leaves four lanes in order.
KERNEL inline V in_order(V v) { return v; }
KERNEL inline void store_in_order(float *p, V lo, V hi) {
    _mm_storeu_ps(p, lo);
    _mm_storeu_ps(p + 4, hi);
}
#include "fft_kernels.inc"
#undef FFT_PS
#undef FFT_LANES
#undef KERNEL
}  // namespace sse2

namespace avx2 {
#define KERNEL __attribute__((target("avx2")))
#define FFT_LANES 8
#define FFT_PS(op) _mm256_##op##_ps
typedef __m256 V;
KERNEL inline V vrev(V v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }
// The even/odd shuffle works in 128-bit halves: lanes 0 1 4 5 2 3 6 7 of eight, which
// swapping the middle 64-bit quarters puts in order.
KERNEL inline V in_order(V v) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}
// Stores 0 1 | 4 5 (lo) and 2 3 | 6 7 (hi) as 0 1 2 3 4 5 6 7.
KERNEL inline void store_in_order(float *p, V lo, V hi) {
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}
// Half-span 4: a takes the low halves of x0, x1, d the high halves; the same shuffle joins.
KERNEL inline void split4(V x0, V x1, V &a, V &d) {
    a = _mm256_permute2f128_ps(x0, x1, 0x20);
    d = _mm256_permute2f128_ps(x0, x1, 0x31);
}
#include "fft_kernels.inc"
#undef FFT_PS
#undef FFT_LANES
#undef KERNEL
}  // namespace avx2
#endif

const Kernels KERNELS[FFT_PATH_COUNT] = {
    {stages_portable, split_forward_portable, merge_inverse_portable, scale_out_portable},
#if FFT_X86
    {sse2::stages, sse2::split_forward, sse2::merge_inverse, sse2::scale_out},
    {avx2::stages, avx2::split_forward, avx2::merge_inverse, avx2::scale_out},
#else
    {stages_portable, split_forward_portable, merge_inverse_portable, scale_out_portable},
    {stages_portable, split_forward_portable, merge_inverse_portable, scale_out_portable},
#endif
};
}  // namespace

// ---------------------------------------------------------------------------------------
// Plan and paths
// ---------------------------------------------------------------------------------------

int fft_path_supported(FftPath path) {
#if FFT_X86
    __builtin_cpu_init();
    if (path == FFT_SSE2) return __builtin_cpu_supports("sse2") ? 1 : 0;
    if (path == FFT_AVX2) return __builtin_cpu_supports("avx2") ? 1 : 0;
#endif
    return path == FFT_PORTABLE;
}

FftPath fft_best_path(void) {
    if (fft_path_supported(FFT_AVX2)) return FFT_AVX2;
    if (fft_path_supported(FFT_SSE2)) return FFT_SSE2;
    return FFT_PORTABLE;
}

int fft_use_path(FftPath path) {
    if (!fft_path_supported(path)) return -1;
    g_plan->kernels = &KERNELS[path];
    return 0;
}

int fft_plan_build(void) {
    if (g_plan) return 0;
    Plan *p = (Plan *)aligned_alloc(alignof(Plan), sizeof(Plan));
    if (!p) return -1;
    for (int dir = FORWARD; dir <= INVERSE; dir++) {
        const float sign = dir == INVERSE ? 1.0f : -1.0f;
        p->stage_re[dir][0] = p->stage_im[dir][0] = 0.0f;
        for (int h = 1; h < MAX_POINTS; h <<= 1) {
            const float phi = (TWO_PI / (float)(2 * h)) * sign;
            float rho_im, rho_re;
            sincosf(phi, &rho_im, &rho_re);
            float w_re = 1.0f, w_im = 0.0f;
            for (int m = 0; m < h; m++) {
                p->stage_re[dir][h + m] = w_re;
                p->stage_im[dir][h + m] = w_im;
                const float nw_re = rho_re * w_re - rho_im * w_im;
                const float nw_im = rho_re * w_im + rho_im * w_re;
                w_re = nw_re;
                w_im = nw_im;
            }
        }
    }
    for (int k = 0; k <= MAX_POINTS; k++) {
        const float phi = ((float)k * -TWO_PI) / (float)FFT_SIZE;
        sincosf(phi, &p->split_im[k], &p->split_re[k]);
    }
    for (int i = 0; i < MAX_POINTS; i++) {
        int r = 0;
        for (int b = 0; b < MAX_BITS; b++) r |= ((i >> b) & 1) << (MAX_BITS - 1 - b);
        p->rev[i] = (uint16_t)r;
    }
    p->kernels = &KERNELS[fft_best_path()];
    g_plan = p;
    return 0;
}

void fft_plan_release(void) {
    free(g_plan);
    g_plan = nullptr;
}

// ---------------------------------------------------------------------------------------
// Transforms
// ---------------------------------------------------------------------------------------

void fft_pow2(float *data, int n, int inverse) {
    if (n < 2) return;
    alignas(32) float re[MAX_POINTS], im[MAX_POINTS];
    const Kernels &k = *g_plan->kernels;
    gather_reversed(data, n, re, im);
    k.stages(re, im, n, inverse ? INVERSE : FORWARD);
    if (inverse) {
        k.scale_out(re, im, n, 1.0f / (float)n, data);
    } else {
        for (int m = 0; m < n; m++) {
            data[2 * m] = re[m];
            data[2 * m + 1] = im[m];
        }
    }
}

void stemforge_fft_forward(const float *in, int n, float *out) {
    const int M = n / 2, stride = FFT_SIZE / n;
    alignas(32) float zr[MAX_POINTS], zi[MAX_POINTS];
    const Kernels &kern = *g_plan->kernels;
    gather_reversed(in, M, zr, zi);
    kern.stages(zr, zi, M, FORWARD);
    if (n == FFT_SIZE)
        kern.split_forward(zr, zi, out);
    else
        for (int k = 1; k < M; k++) split_bin(zr, zi, M, stride, k, out);
    split_bin(zr, zi, M, stride, 0, out);
    split_bin(zr, zi, M, stride, M, out);
}

void stemforge_ifft_inverse(const float *in, int n, float *out) {
    const int M = n / 2, stride = FFT_SIZE / n;
    alignas(32) float z[2 * MAX_POINTS], zr[MAX_POINTS], zi[MAX_POINTS];
    const Kernels &kern = *g_plan->kernels;
    z[0] = (in[0] + in[2 * M]) * 0.5f;
    z[1] = (in[0] - in[2 * M]) * 0.5f;
    if (M < 2) {  // a one-point complex transform is the identity, without scaling
        out[0] = z[0];
        out[1] = z[1];
        return;
    }
    if (n == FFT_SIZE)
        kern.merge_inverse(in, z);
    else
        for (int k = 1; k < M; k++) merge_bin(in, M, stride, k, z);
    gather_reversed(z, M, zr, zi);
    kern.stages(zr, zi, M, INVERSE);
    kern.scale_out(zr, zi, M, 1.0f / (float)M, out);
}
