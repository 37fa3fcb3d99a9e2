// Reference transforms for the tests and the benchmark: the plain algorithm that the planned
// transforms of src/fft.cpp reproduce bit for bit. Same contracts as fft.h, for any length
// whose half is a power of two, without a plan; the real transforms allocate their scratch and
// leave out untouched when that fails.
#ifndef STEMFORGE_FFT_REFERENCE_H
#define STEMFORGE_FFT_REFERENCE_H

void ref_fft_pow2(float *data, int n, int inverse);
void ref_fft_forward(const float *in, int n, float *out);
void ref_ifft_inverse(const float *in, int n, float *out);

#endif
