// Real FFT of the separation engine. Internal: never installed, never exported.
#ifndef STEMFORGE_FFT_H
#define STEMFORGE_FFT_H

// Forward real FFT, unscaled: out[k] = sum_j in[j] e^(-2 pi i jk/n), k = 0 .. n/2.
//   in   n real samples (read only)
//   n    even, n/2 a power of two
//   out  n/2 + 1 complex values (re, im interleaved)
// Computed through one complex FFT of n/2 points. If its scratch cannot be allocated,
// out is left untouched.
void stemforge_fft_forward(const float *in, int n, float *out);

// Inverse real FFT, scaled by 1/n: from n/2 + 1 bins back to n real samples.
//   in   n/2 + 1 complex values; the imaginary parts of bin 0 and bin n/2 are ignored
//   n    as above
//   out  n real samples
// stemforge_ifft_inverse(stemforge_fft_forward(x)) gives x back up to rounding.
void stemforge_ifft_inverse(const float *in, int n, float *out);

// In-place radix-2 complex FFT of n points (a power of two), forward (unscaled) or inverse
// (scaled by 1/n). n < 2 leaves data unchanged. Visible here for the tests.
void fft_pow2(float *data, int n, int inverse);

#endif
