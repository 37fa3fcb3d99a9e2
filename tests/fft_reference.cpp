// The transforms as they were before the planned ones: one sincosf per butterfly stage and
// per bin, twiddles advanced by complex multiplication, scratch from the heap. Kept as the
// reference that the planned transforms must match bit for bit. Compiled with the flags of
// src/fft.cpp (no contraction into fused multiply-adds).
#include "fft_reference.h"

#include <math.h>
#include <stdlib.h>

namespace {
const float TWO_PI = 6.2831855f;  // 2 pi rounded to single precision
}

// Works in place on n interleaved re/im pairs (2n floats), and n must be a power of two; below 2
// the data is left as it is.
void ref_fft_pow2(float *data, int n, int inverse) {
    if (n < 2) return;

    // Bit-reversal permutation with an incrementally reversed counter.
    int j = 0;
    for (int i = 1; i < n; i++) {
        // Adds one to j from its top bit downwards, the carry clearing set bits on the way. For n
        // = 8, j runs 4, 2, 6, 1, 5, 3, 7.
        int b = n >> 1;
        while (j & b) {
            j &= ~b;
            b >>= 1;
        }
        j |= b;
        // Swaps each pair once, from its lower index; without the test the second visit would undo
        // the first. For n = 8 that is 1 with 4 and 3 with 6.
        if (j > i) {
            float re = data[2 * i], im = data[2 * i + 1];
            data[2 * i] = data[2 * j];
            data[2 * i + 1] = data[2 * j + 1];
            data[2 * j] = re;
            data[2 * j + 1] = im;
        }
    }

    const float sign = inverse ? 1.0f : -1.0f;
    for (int e = 2; e <= n; e <<= 1) {
        const int h = e >> 1;
        const float phi = (TWO_PI / (float)e) * sign;
        float rho_im, rho_re;
        sincosf(phi, &rho_im, &rho_re);
        for (int b = 0; b < n; b += e) {
            // The twiddle restarts at 1 in every block, so rounding error from the repeated
            // multiplication builds up over h steps at most.
            float w_re = 1.0f, w_im = 0.0f;
            for (int m = 0; m < h; m++) {
                float *a = data + 2 * (b + m);
                float *d = data + 2 * (b + m + h);
                const float t_re = d[0] * w_re - d[1] * w_im;
                const float t_im = d[0] * w_im + d[1] * w_re;
                const float a_re = a[0], a_im = a[1];
                a[0] = a_re + t_re;
                a[1] = a_im + t_im;
                d[0] = a_re - t_re;
                d[1] = a_im - t_im;
                const float nw_re = rho_re * w_re - rho_im * w_im;
                const float nw_im = rho_re * w_im + rho_im * w_re;
                w_re = nw_re;
                w_im = nw_im;
            }
        }
    }

    if (inverse) {
        const float r = 1.0f / (float)n;
        for (int i = 0; i < 2 * n; i++) data[i] *= r;
    }
}

// Packs even samples as real and odd samples as imaginary parts, so one complex transform of half
// the length does the work. It writes n / 2 + 1 bins, n + 2 floats.
void ref_fft_forward(const float *in, int n, float *out) {
    const int M = n / 2;
    float *z = (float *)malloc(sizeof(float) * 2 * (size_t)M);
    if (!z) return;
    for (int m = 0; m < M; m++) {
        z[2 * m] = in[2 * m];
        z[2 * m + 1] = in[2 * m + 1];
    }
    ref_fft_pow2(z, M, 0);
    for (int k = 0; k <= M; k++) {
        const float phi = ((float)k * -TWO_PI) / (float)n;
        float t_im, t_re;
        sincosf(phi, &t_im, &t_re);
        // The modulo wraps both ends to z[0], which yields bin 0 as re + im and bin M as about re
        // - im.
        const float *A = z + 2 * (k % M);
        const float *B = z + 2 * ((M - k) % M);
        const float er = (A[0] + B[0]) * 0.5f;
        const float ei = (A[1] - B[1]) * 0.5f;
        const float p = (A[1] + B[1]) * 0.5f;
        const float q = (A[0] - B[0]) * 0.5f;
        out[2 * k] = (t_re * p + t_im * q) + er;
        out[2 * k + 1] = ei - (t_re * q - t_im * p);
    }
    free(z);
}

void ref_ifft_inverse(const float *in, int n, float *out) {
    const int M = n / 2;
    float *z = (float *)malloc(sizeof(float) * 2 * (size_t)M);
    if (!z) return;
    // Bins 0 and M share the first packed value; their imaginary parts are never read.
    z[0] = (in[0] + in[2 * M]) * 0.5f;
    z[1] = (in[0] - in[2 * M]) * 0.5f;
    for (int k = 1; k < M; k++) {
        const float phi = ((float)k * -TWO_PI) / (float)n;
        float t_im, t_re;
        sincosf(phi, &t_im, &t_re);
        const float *A = in + 2 * k;
        const float *B = in + 2 * (M - k);
        const float g = (B[0] + A[0]) * 0.5f;
        const float u = (A[1] - B[1]) * 0.5f;
        const float p = g - A[0];
        const float q = u - A[1];
        z[2 * k] = (t_re * q - t_im * p) + g;
        z[2 * k + 1] = u - (t_re * p + t_im * q);
    }
    // The 1 / M scaling in here is all that is needed: a forward and inverse pair returns the
    // input up to rounding.
    ref_fft_pow2(z, M, 1);
    for (int m = 0; m < M; m++) {
        out[2 * m] = z[2 * m];
        out[2 * m + 1] = z[2 * m + 1];
    }
    free(z);
}
