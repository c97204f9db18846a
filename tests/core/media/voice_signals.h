// Test signals and measurements for the voice effects: tones, a spoken sentence made by espeak-ng, and
// independent estimates of pitch and level.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/media/voice_render_io.h"

namespace voice_test {

constexpr double kRate = 16000;

inline std::vector<int16_t> tone(double hz, double seconds, double amplitude) {
    std::vector<int16_t> samples(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate)));
    return samples;
}

// The strongest frequency between lo and hi Hz of a Hann-windowed stretch, to a tenth of a hertz.
inline double dominantHz(std::span<const int16_t> samples, double lo, double hi) {
    const size_t n = samples.size();
    std::vector<double> windowed(n);
    for (size_t i = 0; i < n; ++i)
        windowed[i] =
            samples[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / static_cast<double>(n - 1)));
    const auto power = [&](double hz) {
        // Goertzel recursion at one frequency.
        const double c = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
        double s1 = 0, s2 = 0;
        for (double x : windowed) {
            const double s = x + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        return s1 * s1 + s2 * s2 - c * s1 * s2;
    };
    const auto scan = [&](double from, double to, double step) {
        double best = from, bestPower = -1;
        for (double hz = from; hz <= to; hz += step) {
            const double p = power(hz);
            if (p > bestPower) bestPower = p, best = hz;
        }
        return best;
    };
    const double coarse = scan(lo, hi, 2.0);
    return scan(coarse - 2, coarse + 2, 0.1);
}

// Pitch of each 40 ms frame that is clearly periodic and not quiet, from the normalised autocorrelation
// over 60 … 400 Hz (the shortest period within 10 % of the best one, against octave errors).
inline std::vector<double> pitchTrack(std::span<const int16_t> samples) {
    constexpr size_t frame = 640, minLag = 40, maxLag = 266;
    std::vector<double> energies;
    for (size_t start = 0; start + frame + maxLag <= samples.size(); start += frame) {
        double e = 0;
        for (size_t i = start; i < start + frame; ++i) e += double(samples[i]) * samples[i];
        energies.push_back(e);
    }
    const double loudest = energies.empty() ? 0 : *std::max_element(energies.begin(), energies.end());
    std::vector<double> pitches;
    for (size_t f = 0; f < energies.size(); ++f) {
        if (energies[f] < 0.05 * loudest || energies[f] == 0) continue;
        const size_t start = f * frame;
        std::vector<double> nccf(maxLag + 2, 0);
        for (size_t lag = minLag; lag <= maxLag; ++lag) {
            double xy = 0, yy = 0;
            for (size_t i = start; i < start + frame; ++i) {
                xy += double(samples[i]) * samples[i + lag];
                yy += double(samples[i + lag]) * samples[i + lag];
            }
            nccf[lag] = yy > 0 ? xy / std::sqrt(energies[f] * yy) : 0;
        }
        const double best = *std::max_element(nccf.begin() + minLag, nccf.end());
        if (best < 0.75) continue;
        size_t lag = minLag;
        while (!(nccf[lag] >= 0.9 * best && nccf[lag] >= nccf[lag - 1] && nccf[lag] >= nccf[lag + 1])) ++lag;
        // Parabolic refinement around the chosen lag.
        const double a = nccf[lag - 1], b = nccf[lag], c = lag < maxLag ? nccf[lag + 1] : b;
        const double shift = (a - 2 * b + c) != 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0;
        pitches.push_back(kRate / (static_cast<double>(lag) + shift));
    }
    return pitches;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The long-term spectrum as log power on a logarithmic grid of 1 % steps from 150 to
// 3,500 Hz, from 12.5 ms Hann segments, which blur single harmonics and keep the envelope.
inline std::vector<double> logSpectrum(std::span<const int16_t> x) {
    constexpr size_t segment = 200;
    struct Basis {
        std::vector<std::vector<double>> cosines, sines;  // per grid frequency, windowed
    };
    static const Basis basis = [] {
        Basis made;
        for (double hz = 150; hz <= 3500; hz *= 1.01) {
            std::vector<double> c(segment), s(segment);
            for (size_t i = 0; i < segment; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (segment - 1));
                c[i] = w * std::cos(2 * std::numbers::pi * hz * i / kRate);
                s[i] = w * std::sin(2 * std::numbers::pi * hz * i / kRate);
            }
            made.cosines.push_back(std::move(c));
            made.sines.push_back(std::move(s));
        }
        return made;
    }();
    std::vector<double> power(basis.cosines.size(), 0);
    for (size_t start = 0; start + segment <= x.size(); start += segment) {
        for (size_t k = 0; k < power.size(); ++k) {
            double re = 0, im = 0;
            for (size_t i = 0; i < segment; ++i) {
                re += x[start + i] * basis.cosines[k][i];
                im += x[start + i] * basis.sines[k][i];
            }
            power[k] += re * re + im * im;
        }
    }
    for (double& p : power) p = std::log(p + 1e-9);
    return power;
}

// How much the spectral envelope of `out` is stretched against that of `in`: the shift of best
// correlation between their log spectra. A pitch shift that resamples stretches the envelope by its ratio;
// a vocoder keeps it.
inline double spectralStretch(const std::vector<double>& in, std::span<const int16_t> out) {
    const std::vector<double> b = logSpectrum(out);
    const int size = int(in.size()), reach = 60;
    int bestShift = 0;
    double best = -1e300;
    for (int shift = -reach; shift <= reach; ++shift) {
        double mx = 0, my = 0;
        int count = 0;
        for (int k = std::max(0, shift); k < std::min(size, size + shift); ++k)
            mx += b[k], my += in[k - shift], ++count;
        mx /= count, my /= count;
        double sxy = 0, sxx = 0, syy = 0;
        for (int k = std::max(0, shift); k < std::min(size, size + shift); ++k) {
            const double x = b[k] - mx, y = in[k - shift] - my;
            sxy += x * y, sxx += x * x, syy += y * y;
        }
        const double c = sxy / std::sqrt(sxx * syy);
        if (c > best) best = c, bestShift = shift;
    }
    return std::pow(1.01, bestShift);
}

// RMS of each 20 ms block.
inline std::vector<double> blockLevels(std::span<const int16_t> samples, size_t block = 320) {
    std::vector<double> levels;
    for (size_t start = 0; start < samples.size(); start += block) {
        const size_t end = std::min(start + block, samples.size());
        double sum = 0;
        for (size_t i = start; i < end; ++i) sum += double(samples[i]) * samples[i];
        levels.push_back(std::sqrt(sum / double(end - start)));
    }
    return levels;
}

// The block RMS at a percentile, picked as the loudness normalisation picks it.
inline double levelAt(std::span<const int16_t> samples, int percent) {
    std::vector<double> levels = blockLevels(samples);
    std::sort(levels.begin(), levels.end());
    return levels[(levels.size() - 1) * percent / 100];
}

inline double rms(std::span<const int16_t> samples) {
    double sum = 0;
    for (int16_t s : samples) sum += double(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

inline std::vector<int16_t> scaled(std::span<const int16_t> samples, double factor) {
    std::vector<int16_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        out[i] = static_cast<int16_t>(std::lround(samples[i] * factor));
    return out;
}

inline std::span<const char> bytesOf(std::span<const int16_t> samples) {
    return {reinterpret_cast<const char*>(samples.data()), samples.size() * 2};
}

inline bool tool(const char* name) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

inline bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// A spoken sentence, 16 kHz mono: espeak-ng speaks it and sox resamples it; nothing when either tool is
// missing. Made once per run.
inline const std::optional<std::vector<int16_t>>& speech() {
    static const std::optional<std::vector<int16_t>> made = []() -> std::optional<std::vector<int16_t>> {
        if (!tool("espeak-ng") || !tool("sox")) return std::nullopt;
        QTemporaryDir dir;
        const QString spoken = dir.filePath("spoken.wav"), resampled = dir.filePath("speech.wav");
        if (!run("espeak-ng", {"-w", spoken, "Hello, this is a quick voice note for you."}))
            return std::nullopt;
        if (!run("sox", {spoken, "-r", "16000", "-c", "1", "-b", "16", resampled})) return std::nullopt;
        QFile file(resampled);
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        auto audio = readWav(file.readAll());
        if (!audio || audio->sampleRate != 16000 || audio->channels != 1) return std::nullopt;
        return std::move(audio->samples);
    }();
    return made;
}

}  // namespace voice_test

#define SKIP_WITHOUT_SPEECH() \
    if (!voice_test::speech()) GTEST_SKIP() << "espeak-ng and sox make the speech sample"
