// The real transforms against a double-precision DFT, their exact cases, the windows, and
// the planned transforms bit for bit against the plain algorithm they replace, on each path.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fft_reference.h"
#include "stemforge_internal.h"

namespace {
const int N = FFT_SIZE;
// A real signal's spectrum mirrors itself, so bins 0 to N/2 hold all of it. Each bin is a (real,
// imaginary) pair: for N = 4096 that is 2049 bins, or 4098 floats, which is why buffers are sized
// 2 * BINS or N + 2.
const int BINS = N / 2 + 1;

// The transforms read their plan; the reference needs none.
class PlanEnvironment : public ::testing::Environment {
  public:
    // A global environment is set up before the first test, and a fatal failure here keeps the
    // tests from running, so none of them reads a plan that was not built. GoogleTest takes
    // ownership of the registered object and deletes it.
    void SetUp() override { ASSERT_EQ(fft_plan_build(), 0); }
};
::testing::Environment *const plan_environment = ::testing::AddGlobalTestEnvironment(new PlanEnvironment);

// Sums one bin directly from the definition and returns {re, im}. The cost is one pass over x per
// bin, so a whole spectrum is quadratic, acceptable for a single frame.
std::vector<double> dft(const std::vector<float> &x, int k) {
    double re = 0, im = 0;
    for (int j = 0; j < (int)x.size(); j++) {
        // The minus sign fixes the forward convention that ExactCases also checks with a sine. For
        // 4096 samples, j = 1 and k = 1 give an angle of about -0.00153.
        double a = -2.0 * M_PI * (double)j * k / x.size();
        re += x[j] * cos(a);
        im += x[j] * sin(a);
    }
    return {re, im};
}

std::vector<float> forward(const std::vector<float> &x) {
    // The prefill makes a value the transform fails to write stand out as -7 instead of passing
    // for a plausible zero.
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
        // Error and reference powers are summed over the whole spectrum, so a bin that is nearly
        // zero by itself does not blow up the ratio.
        err += pow(X[2 * k] - d[0], 2) + pow(X[2 * k + 1] - d[1], 2);
        ref += d[0] * d[0] + d[1] * d[1];
    }
    // 110 dB means an error power of 1e-11 of the signal's, or a relative RMS error of about
    // 3.2e-6, close to what single precision can hold.
    double snr = 10 * log10(ref / err);
    EXPECT_GT(snr, 110.0) << "forward transform SNR " << snr << " dB against a double DFT (seed " << seed << ")";
}

TEST(Fft, RoundTripWithin1e4) {
    for (unsigned seed : {1u, 2u, 3u}) {
        std::vector<float> x = noise(seed), y(N);
        std::vector<float> X = forward(x);
        // The inverse carries the 1/N factor itself, so no scaling is needed before comparing y
        // with x.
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
        // Bins 0 and N/2 are their own mirror images and count once. At bin N/2 the cosine is
        // cos(pi * j), which is +1 for even j and -1 for odd j.
        double s = X[0] + X[2 * (N / 2)] * cos(M_PI * j);
        // The other bins stand for themselves and their conjugate mirror N - k. Adding the two
        // leaves twice the real part of X[k] * e^(i * angle), hence the factor 2 and the minus
        // before the sine term.
        for (int k = 1; k < N / 2; k++)
            s += 2 * (X[2 * k] * cos(2 * M_PI * j * k / N) - X[2 * k + 1] * sin(2 * M_PI * j * k / N));
        EXPECT_NEAR(y[j], s / N, 1e-5) << "sample " << j;
    }
}

TEST(Fft, ExactCases) {
    std::vector<float> X = forward(std::vector<float>(N, 0.0f));
    for (int k = 0; k < 2 * BINS; k++) ASSERT_EQ(X[k], 0.0f) << "value " << k;

    X = forward(std::vector<float>(N, 1.0f));
    // Bin 0 is the plain sum of the samples, 4096 ones, and small integers add up exactly in
    // float, so equality can be demanded.
    EXPECT_EQ(X[0], 4096.0f);
    EXPECT_EQ(X[1], 0.0f);
    for (int k = 1; k < BINS; k++) ASSERT_LT(hypot(X[2 * k], X[2 * k + 1]), 1e-3) << "bin " << k;
    // In exact arithmetic the whole Nyquist bin would be zero here. The real part is, while the
    // imaginary part keeps a rounding residue between 1.6e-4 and 2.0e-4. The test pins that
    // residue, so a change in the arithmetic or its order can show up here first.
    EXPECT_EQ(X[2 * 2048], 0.0f);
    EXPECT_NEAR(X[2 * 2048 + 1], 1.8e-4, 0.2e-4) << "the residue at the Nyquist bin";

    std::vector<float> c(N), s(N);
    // Five full periods fit the frame, so the energy falls in bin 5, at X[10] and X[11]. A unit
    // cosine splits evenly between bins 5 and N - 5, giving 4096 / 2 = 2048 in the real part; a
    // unit sine gives -2048 in the imaginary part.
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
    // The spectrum of a real signal has no imaginary part at these two bins, so the inverse must
    // give the same samples whatever stands there. Other tests rely on this when they put
    // arbitrary values in these places.
    X[1] = 123.0f;
    X[2 * 2048 + 1] = -55.0f;
    stemforge_ifft_inverse(X.data(), N, b.data());
    EXPECT_EQ(a, b);
}

TEST(Fft, ComplexSmallSizes) {
    float one[2] = {3.0f, -4.0f};
    // A transform of one point is the identity, so the values must come back exactly.
    fft_pow2(one, 1, 0);
    EXPECT_EQ(one[0], 3.0f);
    EXPECT_EQ(one[1], -4.0f);
    // (a, b) = (1 + 2i, 5 - i): forward (a + b, a - b), inverse half of that.
    struct Case {
        // With two points the only twiddle factor is 1, so the direction changes the scale and not
        // the signs: a + b = 6 + 1i forward, and 3 + 0.5i after the inverse's division by 2.
        int inverse;
        float want[4];
    } cases[] = {{0, {6.0f, 1.0f, -4.0f, 3.0f}}, {1, {3.0f, 0.5f, -2.0f, 1.5f}}};
    for (const Case &c : cases) {
        // fft_pow2 overwrites its input, so each case starts from a fresh copy.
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
    // The window is periodic: its peak is at 2048 and sample 4096 would be the next period's zero,
    // so sample 4095 mirrors sample 1 and is not itself zero.
    EXPECT_EQ(g_win[4095], g_win[1]);
    // The exact Hann value is about 5.88e-7, outside this tolerance. 5.96e-7 results when the
    // cosine is rounded to float before it is subtracted from 1: the difference becomes 20 steps
    // of 2^-24, and half of that is 5.96e-7.
    EXPECT_NEAR(g_win[1], 5.96e-7, 0.01e-7);
    // Windows shifted by 1024 samples must add up to a constant, or overlapped frames would be
    // modulated. At n = 0 the four values are 0, 0.5, 1 and 0.5: they sum to 2 and their squares
    // to 1.5.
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

// ---------------------------------------------------------------------------------------
// Bit for bit against the plain algorithm (tests/fft_reference.cpp), on every path
// ---------------------------------------------------------------------------------------
namespace {
using Rng = std::mt19937;
using Fill = std::function<void(Rng &, std::vector<float> &)>;

// The random inputs' seed: STEMFORGE_FFT_SEED, else a new one each run; failures print it.
unsigned random_seed() {
    // The static makes the choice once per process, so the tests that ask share one seed and it is
    // printed once. An empty variable counts as unset.
    static const unsigned seed = [] {
        const char *s = getenv("STEMFORGE_FFT_SEED");
        const unsigned v = s && *s ? (unsigned)strtoul(s, nullptr, 10) : std::random_device{}();
        printf("fft bit-identity seed %u (set STEMFORGE_FFT_SEED to repeat)\n", v);
        return v;
    }();
    return seed;
}

// Random inputs per direction and path: STEMFORGE_FFT_CASES, else 2000.
int random_cases() {
    const char *s = getenv("STEMFORGE_FFT_CASES");
    // Zero, which atoi also returns for text that is not a number, leaves the random loop without
    // a round.
    return s && *s ? atoi(s) : 2000;
}

// Copying the bytes avoids aliasing a uint32_t as a float, which the language does not allow, and
// reaches patterns that arithmetic rarely yields, such as chosen denormals.
float from_bits(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

// Comparing these patterns tells -0 from +0 and lets a NaN match an identical NaN, neither of
// which float equality does.
uint32_t bits_of(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

float uniform(Rng &rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
float random_sign(Rng &rng) { return rng() & 1 ? -1.0f : 1.0f; }

// Sound as the engine sees it: tones with overtones, noise and a decay, at 16-bit resolution,
// multiplied by the analysis window.
void windowed_music(Rng &rng, std::vector<float> &x) {
    // The window table has to be filled before g_win is read below.
    build_windows();
    const int n = (int)x.size();
    const float f0 = uniform(rng, 0.002f, 0.2f), decay = uniform(rng, 0.0f, 0.002f), noise = uniform(rng, 0.0f, 0.1f);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int j = 0; j < n; j++) {
        float v = 0;
        // f0 is in cycles per sample. Overtone h has amplitude 1 / (3h), so the four together stay
        // below 0.70 before the noise is added.
        for (int h = 1; h <= 4; h++) v += sinf(6.2831855f * f0 * h * j + h) / (float)(h * 3);
        v = v * expf(-decay * j) + noise * g(rng);
        // Clipping comes before rounding so that loud noise cannot leave the 16-bit range. Full
        // scale becomes 32767 / 32768, just under 1.
        v = roundf(fminf(fmaxf(v, -1.0f), 1.0f) * 32767.0f) / 32768.0f;
        // A shorter frame takes the full-length window at a stride: n = 512 steps by 8, so j = 511
        // reads g_win[4088].
        x[j] = v * g_win[j * (FFT_SIZE / n)];
    }
}

// Random frame kinds, one picked per random input.
const std::vector<std::pair<const char *, Fill>> &random_frames() {
    // The list is built once. The random test picks a kind by index from the generator, so adding,
    // removing or reordering kinds changes the inputs that a printed seed reproduces.
    static const std::vector<std::pair<const char *, Fill>> kinds = {
        {"uniform in [-1, 1]",
         [](Rng &r, std::vector<float> &x) {
             for (float &v : x) v = uniform(r, -1, 1);
         }},
        {"gaussian",
         [](Rng &r, std::vector<float> &x) {
             std::normal_distribution<float> g(0.0f, 0.2f);
             for (float &v : x) v = g(r);
         }},
        {"windowed music", windowed_music},
        {"magnitudes 1e-40 .. 1e30",
         [](Rng &r, std::vector<float> &x) {
             // The low end lies below the smallest normal float, about 1.2e-38, and the high end
             // leaves room for sums: 4096 values of 1e30 reach about 4e33, still finite.
             for (float &v : x) v = random_sign(r) * powf(10.0f, uniform(r, -40, 30));
         }},
        {"any finite bits",
         [](Rng &r, std::vector<float> &x) {
             for (float &v : x) {
                 // Draws again while the pattern is an infinity or a NaN. The inputs are finite,
                 // but their sums can still overflow inside the transform.
                 do v = from_bits((uint32_t)r());
                 while (!isfinite(v));
             }
         }},
        {"denormals",
         [](Rng &r, std::vector<float> &x) {
             // The mask keeps the sign and the mantissa and clears the exponent, leaving a
             // denormal or a zero: 0xbf800001 becomes 0x80000001, the negative denormal nearest to
             // zero.
             for (float &v : x) v = from_bits((uint32_t)(r() & 0x807fffffu));
         }},
        {"sparse with signed zeros",
         [](Rng &r, std::vector<float> &x) {
             for (float &v : x) v = r() % 10 == 0 ? uniform(r, -1, 1) : random_sign(r) * 0.0f;
         }},
        {"16-bit samples",
         [](Rng &r, std::vector<float> &x) {
             for (float &v : x) v = (float)((int)(r() % 65536) - 32768) / 32768.0f;
         }},
    };
    return kinds;
}

// Edge frames of n samples, each with its name.
std::vector<std::pair<std::string, std::vector<float>>> edge_frames(int n) {
    std::vector<std::pair<std::string, std::vector<float>>> f;
    auto add = [&](const std::string &name, const std::function<float(int)> &at) {
        std::vector<float> x(n);
        for (int j = 0; j < n; j++) x[j] = at(j);
        f.push_back({name, x});
    };
    add("zeros", [](int) { return 0.0f; });
    add("negative zeros", [](int) { return -0.0f; });
    add("zeros of alternating sign", [](int j) { return j & 1 ? -0.0f : 0.0f; });
    add("ones", [](int) { return 1.0f; });
    add("minus ones", [](int) { return -1.0f; });
    add("alternating ones", [](int j) { return j & 1 ? -1.0f : 1.0f; });
    for (int at : {0, 1, 2, n / 2 - 1, n / 2, n - 1}) {
        // Short frames have no sample at some positions: for n = 2, position 2 is skipped, while 0
        // and 1 come up more than once, which merely repeats a frame.
        if (at < 0 || at >= n) continue;
        add("impulse at " + std::to_string(at), [at](int j) { return j == at ? 1.0f : 0.0f; });
        add("negative impulse at " + std::to_string(at), [at](int j) { return j == at ? -1.0f : -0.0f; });
        add("smallest denormal at " + std::to_string(at), [at](int j) { return j == at ? from_bits(1) : 0.0f; });
    }
    add("cosine of bin 5", [n](int j) { return (float)cos(2 * M_PI * 5 * j / n); });
    add("sine of bin 5", [n](int j) { return (float)sin(2 * M_PI * 5 * j / n); });
    add("large magnitudes", [](int j) { return (j % 3 ? 1e30f : -3e29f); });
    // Two such samples added together already exceed the float range, so infinities, and NaNs from
    // their differences, run through the transform and must match too.
    add("magnitudes that overflow", [](int j) { return j % 2 ? FLT_MAX : FLT_MAX / 3; });
    add("infinity at 3", [](int j) { return j == 3 ? INFINITY : 0.25f; });
    add("small magnitudes", [](int j) { return (j % 5 ? 1e-30f : -2e-31f) * (float)(j + 1); });
    // The largest pattern, at j = 4095, is 4000816, below 0x00800000 where normal numbers begin. A
    // longer frame or a larger factor could leave the denormals.
    add("all denormals", [](int j) { return from_bits(0x00000001u + (uint32_t)j * 977u); });
    add("smallest normals", [](int j) { return j % 2 ? FLT_MIN : -FLT_MIN; });
    return f;
}

// The planned result against the reference: "" when every bit agrees, else the first value
// that differs. Output beyond out_count must stay as it was; the input must not change.
std::string compare(const std::vector<float> &want, const std::vector<float> &got, size_t out_count) {
    for (size_t i = 0; i < got.size(); i++) {
        // The reference holds no values past out_count, so the rest of got is checked against the
        // -7 it was filled with. For a forward transform of 4096 samples, places 4098 to 4113 are
        // that guard.
        const float expected = i < out_count ? want[i] : -7.0f;
        if (bits_of(got[i]) != bits_of(expected)) {
            char buf[160];
            snprintf(buf, sizeof buf, "value %zu is %a (0x%08x), the plain algorithm gives %a (0x%08x)%s", i,
                     (double)got[i], bits_of(got[i]), (double)expected, bits_of(expected),
                     i < out_count ? "" : " (written past the end)");
            return buf;
        }
    }
    // Callers assert that the result equals the empty string, so a failing assertion prints the
    // mismatch text itself.
    return "";
}

std::string forward_mismatch(const std::vector<float> &x) {
    const int n = (int)x.size();
    // The two buffers start with different fills, so a value that neither transform writes shows
    // as a difference instead of an accidental match. The 16 extra floats catch writes past the
    // end.
    std::vector<float> want(n + 2, 7.0f), got(n + 2 + 16, -7.0f);
    const std::vector<float> kept = x;
    ref_fft_forward(x.data(), n, want.data());
    stemforge_fft_forward(x.data(), n, got.data());
    if (memcmp(kept.data(), x.data(), n * sizeof(float)) != 0) return "the input changed";
    return compare(want, got, n + 2);
}

std::string inverse_mismatch(const std::vector<float> &X) {
    // A spectrum of n / 2 + 1 bins has n + 2 floats, so the sample count is the size less 2.
    const int n = (int)X.size() - 2;
    std::vector<float> want(n, 7.0f), got(n + 16, -7.0f);
    const std::vector<float> kept = X;
    ref_ifft_inverse(X.data(), n, want.data());
    stemforge_ifft_inverse(X.data(), n, got.data());
    if (memcmp(kept.data(), X.data(), X.size() * sizeof(float)) != 0) return "the input changed";
    return compare(want, got, n);
}

std::string complex_mismatch(const std::vector<float> &z, int inverse) {
    // Both transforms work in place, so each gets its own copy of z. Two floats make a point,
    // hence the halved size.
    std::vector<float> want = z, got = z;
    ref_fft_pow2(want.data(), (int)z.size() / 2, inverse);
    fft_pow2(got.data(), (int)z.size() / 2, inverse);
    return compare(want, got, got.size());
}

// Spectra for the inverse: those of frames, and such as the engine resynthesises: a mask in
// [0, 1] on the magnitudes, with the mixture's phase, and bins of no power set to (signed) zero.
std::vector<float> spectrum_of(const std::vector<float> &x) {
    std::vector<float> X(x.size() + 2);
    // The reference makes the spectrum, so a fault in the planned forward transform cannot distort
    // the input of the inverse check.
    ref_fft_forward(x.data(), (int)x.size(), X.data());
    return X;
}

void mask_like_the_engine(Rng &rng, std::vector<float> &X) {
    for (size_t b = 0; b < X.size() / 2; b++) {
        const float re = X[2 * b], im = X[2 * b + 1], p = re * re + im * im;
        // Dividing by the magnitude leaves the phase and makes the draw the new magnitude: (3, 4)
        // with a draw of 0.5 has gain 0.1 and becomes (0.3, 0.4), of magnitude 0.5. At or below
        // the threshold the gain is 0, which also avoids dividing by zero, and the products keep
        // their signs, so -0 occurs.
        const float gain = p > 1e-18f ? uniform(rng, 0, 1) / sqrtf(p) : 0.0f;
        X[2 * b] = re * gain;
        X[2 * b + 1] = im * gain;
    }
}

class FftBits : public ::testing::TestWithParam<FftPath> {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so an unsupported path is never
        // selected. TearDown still runs.
        if (!fft_path_supported(GetParam())) GTEST_SKIP() << "this processor has no " << FFT_PATH_NAMES[GetParam()];
        ASSERT_EQ(fft_use_path(GetParam()), 0);
    }
    // The selected path outlasts the test, so the best one is put back for the tests that follow.
    void TearDown() override { fft_use_path(fft_best_path()); }
};

TEST_P(FftBits, EdgeFramesAndTheirSpectra) {
    for (const auto &f : edge_frames(N)) {
        ASSERT_EQ(forward_mismatch(f.second), "") << "forward of " << f.first;
        std::vector<float> X = spectrum_of(f.second);
        ASSERT_EQ(inverse_mismatch(X), "") << "inverse of the spectrum of " << f.first;
        // The frame as an input of its own: bins, not samples, the last bin its first again.
        std::vector<float> as_bins = f.second;
        // N samples are two floats short of a spectrum, so the first pair is repeated as the
        // Nyquist bin, giving 4098 floats.
        as_bins.push_back(f.second[0]);
        as_bins.push_back(f.second[1]);
        ASSERT_EQ(inverse_mismatch(as_bins), "") << "inverse of " << f.first << " taken as bins";
    }
}

TEST_P(FftBits, RandomFramesAndSpectra) {
    const unsigned seed = random_seed();
    // Each path offsets the seed by its own value, so the paths see different inputs, and
    // repeating a failure needs the same path as well as the same seed.
    Rng rng(seed + GetParam());
    const auto &kinds = random_frames();
    std::vector<float> x(N);
    for (int c = 0; c < random_cases(); c++) {
        const auto &kind = kinds[rng() % kinds.size()];
        kind.second(rng, x);
        ASSERT_EQ(forward_mismatch(x), "") << "forward, " << kind.first << ", input " << c << ", seed " << seed;
        std::vector<float> X = spectrum_of(x);
        const bool masked = rng() & 1;
        if (masked) mask_like_the_engine(rng, X);
        X[1] = uniform(rng, -1, 1);  // ignored by the transform, the same way on every path
        X[N + 1] = uniform(rng, -1, 1);
        ASSERT_EQ(inverse_mismatch(X), "") << "inverse, spectrum of " << kind.first << (masked ? ", masked" : "")
                                           << ", input " << c << ", seed " << seed;
        // Refills the whole spectrum directly, so the inverse also meets bins that did not come
        // from a forward transform.
        kind.second(rng, X);
        ASSERT_EQ(inverse_mismatch(X), "") << "inverse, bins of " << kind.first << ", input " << c << ", seed " << seed;
    }
}

TEST_P(FftBits, ShorterLengthsAndTheComplexTransform) {
    const unsigned seed = random_seed();
    Rng rng(seed + 100 + GetParam());
    for (int n = 2; n <= N; n *= 2) {
        for (int c = 0; c < 20; c++) {
            std::vector<float> x(n);
            // Cycling by index makes the 20 inputs of each length cover all eight kinds, at least
            // twice each, instead of leaving it to chance.
            const auto &kind = random_frames()[c % random_frames().size()];
            kind.second(rng, x);
            // The full length has its own tests above. At n = N this loop adds just the complex
            // transform of N / 2 points.
            if (n < N) {
                ASSERT_EQ(forward_mismatch(x), "") << "forward of " << n << ", " << kind.first << ", seed " << seed;
                ASSERT_EQ(inverse_mismatch(spectrum_of(x)), "") << "inverse of " << n << ", seed " << seed;
            }
            // The complex transform of n / 2 points.
            for (int inverse = 0; inverse < 2; inverse++)
                ASSERT_EQ(complex_mismatch(x, inverse), "") << "complex of " << n / 2 << " points, inverse " << inverse
                                                            << ", " << kind.first << ", seed " << seed;
        }
        if (n < N) {
            for (const auto &f : edge_frames(n))
                ASSERT_EQ(forward_mismatch(f.second), "") << n << " points, " << f.first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FftBits, ::testing::Values(FFT_PORTABLE, FFT_SSE2, FFT_AVX2),
                         [](const ::testing::TestParamInfo<FftPath> &info) { return FFT_PATH_NAMES[info.param]; });

// Threads transforming different frames at once get what each gets alone: no shared scratch.
TEST(FftPlan, ConcurrentCallsGiveTheSameBits) {
    const int threads = 4, frames = 50;
    std::vector<std::vector<float>> in(threads * frames), want_spec, want_back;
    Rng rng(random_seed());
    // The expected results are computed on one thread before any other starts. After that, in,
    // want_spec and want_back are only read, so the threads can share them without a lock.
    for (auto &x : in) {
        x.resize(N);
        windowed_music(rng, x);
        std::vector<float> X(N + 2), y(N);
        stemforge_fft_forward(x.data(), N, X.data());
        stemforge_ifft_inverse(X.data(), N, y.data());
        want_spec.push_back(X);
        want_back.push_back(y);
    }
    // Each thread counts in its own element, so no lock is needed, and the assertions stay on the
    // main thread after the joins.
    std::vector<int> bad(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            std::vector<float> X(N + 2), y(N);
            for (int round = 0; round < 20; round++)
                for (int f = t; f < (int)in.size(); f += threads) {
                    // Thread t takes frames t, t + 4, t + 8 and so on, so at any moment the
                    // threads work on different data, and scratch memory shared between calls
                    // would mix their results. Each makes 20 * 50 = 1000 round trips.
                    stemforge_fft_forward(in[f].data(), N, X.data());
                    stemforge_ifft_inverse(want_spec[f].data(), N, y.data());
                    bad[t] += X != want_spec[f] || y != want_back[f];
                }
        });
    for (std::thread &t : pool) t.join();
    for (int t = 0; t < threads; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(FftPlan, BuildingAgainIsCheapAndChangesNothing) {
    std::vector<float> x = noise(5), a(2 * BINS), b(2 * BINS);
    stemforge_fft_forward(x.data(), N, a.data());
    // A plan already exists from the global environment. Building again must succeed, and the
    // transform before and after it must agree byte for byte.
    EXPECT_EQ(fft_plan_build(), 0);
    stemforge_fft_forward(x.data(), N, b.data());
    EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    EXPECT_TRUE(fft_path_supported(FFT_PORTABLE));
    // TearDown of the path tests selects the best path without checking the result, so that path
    // must be one this processor supports.
    EXPECT_TRUE(fft_path_supported(fft_best_path()));
}
}  // namespace
