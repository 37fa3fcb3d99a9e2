// The real transforms against a double-precision DFT, their exact cases, and the windows.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "fft.h"
#include "stemforge_internal.h"

namespace {
const int N = FFT_SIZE;
const int BINS = N / 2 + 1;

std::vector<double> dft(const std::vector<float> &x, int k) {
    double re = 0, im = 0;
    for (int j = 0; j < (int)x.size(); j++) {
        double a = -2.0 * M_PI * (double)j * k / x.size();
        re += x[j] * cos(a);
        im += x[j] * sin(a);
    }
    return {re, im};
}

std::vector<float> forward(const std::vector<float> &x) {
    std::vector<float> out(2 * BINS, -7.0f);
    stemforge_fft_forward(x.data(), N, out.data());
    return out;
}

std::vector<float> noise(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(N);
    for (float &v : x) v = u(rng);
    return x;
}
}  // namespace

TEST(Fft, ForwardMatchesDoubleDft) {
    const unsigned seed = 20261222;
    std::vector<float> x = noise(seed);
    std::vector<float> X = forward(x);
    double err = 0, ref = 0;
    for (int k = 0; k < BINS; k++) {
        std::vector<double> d = dft(x, k);
        err += pow(X[2 * k] - d[0], 2) + pow(X[2 * k + 1] - d[1], 2);
        ref += d[0] * d[0] + d[1] * d[1];
    }
    double snr = 10 * log10(ref / err);
    EXPECT_GT(snr, 110.0) << "forward transform SNR " << snr << " dB against a double DFT (seed " << seed << ")";
}

TEST(Fft, RoundTripWithin1e4) {
    for (unsigned seed : {1u, 2u, 3u}) {
        std::vector<float> x = noise(seed), y(N);
        std::vector<float> X = forward(x);
        stemforge_ifft_inverse(X.data(), N, y.data());
        double worst = 0;
        for (int i = 0; i < N; i++) worst = fmax(worst, fabs(x[i] - y[i]));
        EXPECT_LT(worst, 1e-4) << "seed " << seed;
    }
}

TEST(Fft, InverseMatchesDoubleHermitianSum) {
    std::vector<float> X = forward(noise(9));
    std::vector<float> y(N);
    stemforge_ifft_inverse(X.data(), N, y.data());
    // Independent synthesis from the Hermitian extension, at a few sample positions.
    for (int j : {0, 1, 77, 2048, 4095}) {
        double s = X[0] + X[2 * (N / 2)] * cos(M_PI * j);
        for (int k = 1; k < N / 2; k++) s += 2 * (X[2 * k] * cos(2 * M_PI * j * k / N) - X[2 * k + 1] * sin(2 * M_PI * j * k / N));
        EXPECT_NEAR(y[j], s / N, 1e-5) << "sample " << j;
    }
}

TEST(Fft, ExactCases) {
    std::vector<float> X = forward(std::vector<float>(N, 0.0f));
    for (int k = 0; k < 2 * BINS; k++) ASSERT_EQ(X[k], 0.0f) << "value " << k;

    X = forward(std::vector<float>(N, 1.0f));
    EXPECT_EQ(X[0], 4096.0f);
    EXPECT_EQ(X[1], 0.0f);
    for (int k = 1; k < BINS; k++) ASSERT_LT(hypot(X[2 * k], X[2 * k + 1]), 1e-3) << "bin " << k;
    EXPECT_EQ(X[2 * 2048], 0.0f);
    EXPECT_NEAR(X[2 * 2048 + 1], 1.8e-4, 0.2e-4) << "the residue at the Nyquist bin";

    std::vector<float> c(N), s(N);
    for (int j = 0; j < N; j++) {
        c[j] = (float)cos(2 * M_PI * 5 * j / N);
        s[j] = (float)sin(2 * M_PI * 5 * j / N);
    }
    X = forward(c);
    EXPECT_NEAR(X[10], 2048.0f, 1e-2);
    EXPECT_NEAR(X[11], 0.0f, 1e-2);
    X = forward(s);
    EXPECT_NEAR(X[10], 0.0f, 1e-2);
    EXPECT_NEAR(X[11], -2048.0f, 1e-2) << "forward transform must use the negative exponent";
}

TEST(Fft, InverseIgnoresImaginaryPartsOfDcAndNyquist) {
    std::vector<float> X = forward(noise(4)), a(N), b(N);
    stemforge_ifft_inverse(X.data(), N, a.data());
    X[1] = 123.0f;
    X[2 * 2048 + 1] = -55.0f;
    stemforge_ifft_inverse(X.data(), N, b.data());
    EXPECT_EQ(a, b);
}

TEST(Fft, ComplexSmallSizes) {
    float one[2] = {3.0f, -4.0f};
    fft_pow2(one, 1, 0);
    EXPECT_EQ(one[0], 3.0f);
    EXPECT_EQ(one[1], -4.0f);
    // (a, b) = (1 + 2i, 5 - i): forward (a + b, a - b), inverse half of that.
    struct Case {
        int inverse;
        float want[4];
    } cases[] = {{0, {6.0f, 1.0f, -4.0f, 3.0f}}, {1, {3.0f, 0.5f, -2.0f, 1.5f}}};
    for (const Case &c : cases) {
        float d[4] = {1.0f, 2.0f, 5.0f, -1.0f};
        fft_pow2(d, 2, c.inverse);
        for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(d[i], c.want[i]) << "inverse " << c.inverse << ", value " << i;
    }
}

TEST(Window, PeriodicHannValuesAndSums) {
    build_windows();
    EXPECT_EQ(g_win[0], 0.0f);
    EXPECT_EQ(g_win[1024], 0.5f);
    EXPECT_EQ(g_win[2048], 1.0f);
    EXPECT_EQ(g_win[3072], 0.5f);
    EXPECT_EQ(g_win[4095], g_win[1]);
    EXPECT_NEAR(g_win[1], 5.96e-7, 0.01e-7);
    for (int n = 0; n < 1024; n++) {
        float w = 0, w2 = 0;
        for (int m = 0; m < 4; m++) {
            w += g_win[n + 1024 * m];
            w2 += g_win2[n + 1024 * m];
            ASSERT_EQ(g_win2[n + 1024 * m], g_win[n + 1024 * m] * g_win[n + 1024 * m]);
        }
        ASSERT_NEAR(w, 2.0f, 1e-6) << "position " << n;
        ASSERT_NEAR(w2, 1.5f, 1e-6) << "position " << n;
    }
}
