/*
 * Computes the ring and tone sounds from formulas: asset names such as "sounds/tone_bell.wav" are
 * keys that soundOf() turns into WAV bytes. With useSoundOutput() in force, a tone name goes from
 * play() through asset() and soundOf() to one shared output, while loop() gives each caller an
 * output of its own. The static player is also the switch for looping: until it is set, play() and
 * loop() make no sound.
 */
#include "core/calls/tones.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QIODevice>
#include <QPointer>
#include <QtMath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/base/console.h"
#include "platform/multimedia.h"

namespace {

// Synthesis, WAV header and outputs share this rate; a mismatch would change pitch and length.
constexpr int kRate = 22050;

// One partial of a tone: frequency, start and length in seconds, loudness, and how fast it fades.
struct Partial {
    double hz;
    double start;
    double length;
    double level;
    // An exponent per second: at 14, a partial falls to about 8 % after 0.18 s, since exp(-2.52)
    // is 0.08.
    double decay;
};

// The levels of each tone add up to less than 1, so overlapping partials stay below the clipping
// in pcmOf(). An unknown name has no partials and ends as empty PCM.
std::vector<Partial> partialsOf(const QString& tone) {
    if (tone == u"chime") return {{880, 0.0, 0.18, 0.35, 14}, {1318.5, 0.12, 0.30, 0.35, 10}};
    if (tone == u"pop") return {{620, 0.0, 0.07, 0.5, 40}, {1240, 0.0, 0.04, 0.15, 60}};
    if (tone == u"bell") return {{660, 0.0, 0.9, 0.3, 4.5}, {1320, 0.0, 0.6, 0.15, 6}, {1980, 0.0, 0.4, 0.08, 9}};
    if (tone == u"soft") return {{523.25, 0.0, 0.4, 0.22, 6}};
    return {};
}

// 16-bit little-endian samples of values between -1 and 1.
QByteArray pcmOf(const std::vector<double>& mix) {
    QByteArray pcm;
    pcm.reserve(qsizetype(mix.size()) * 2);
    for (double value : mix) {
        // Scaling by 32767 keeps both ends within 16 bits. A value of 0.5 becomes 16383, hex 3FFF,
        // and the two appends store FF then 3F whatever the machine's byte order.
        const qint16 sample = static_cast<qint16>(std::clamp(value, -1.0, 1.0) * 32767);
        pcm.append(char(sample & 0xff));
        pcm.append(char((sample >> 8) & 0xff));
    }
    return pcm;
}

// Synthesises the partials as 16-bit mono samples, with a short fade-in so nothing clicks.
QByteArray samplesOf(const std::vector<Partial>& partials) {
    double total = 0;
    // The tone lasts until its latest partial ends: for "chime" that is 0.12 + 0.30 = 0.42 s, as
    // the first partial is over at 0.18 s.
    for (const Partial& p : partials) total = std::max(total, p.start + p.length);
    const int count = static_cast<int>(total * kRate);
    std::vector<double> mix(static_cast<size_t>(count), 0.0);
    for (const Partial& p : partials) {
        const int from = static_cast<int>(p.start * kRate);
        const int length = static_cast<int>(p.length * kRate);
        for (int i = 0; i < length && from + i < count; ++i) {
            const double t = double(i) / kRate;
            const double attack = std::min(1.0, t / 0.005);
            // The last 10 ms, about 220 samples, fade out as well: the decay alone leaves some
            // level at the end, and cutting that off would click.
            const double release = std::min(1.0, double(length - i) / (0.01 * kRate));
            mix[size_t(from + i)] +=
                p.level * attack * release * std::exp(-p.decay * t) * std::sin(2 * M_PI * p.hz * t);
        }
    }
    return pcmOf(mix);
}

QByteArray wavOf(const QByteArray& pcm) {
    QByteArray wav;
    QDataStream out(&wav, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // RIFF counts what follows its own first 8 bytes: 36 more header bytes plus the samples.
    out << quint32(36 + pcm.size());
    out.writeRawData("WAVEfmt ", 8);
    // The 16-byte format block: PCM, one channel, the rate, bytes per second, 2 bytes per sample,
    // 16 bits. Another field here would break the callers that cut off 44 bytes.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(kRate) << quint32(kRate * 2) << quint16(2)
        << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(pcm.size());
    out.writeRawData(pcm.constData(), int(pcm.size()));
    return wav;
}

// The one shared player: a new tone stops the one that plays, and goes to the output that is the default
// then. It goes with the application; the sound module comes with the first tone played.
class SharedPlayer : public QObject {
public:
    using QObject::QObject;

    void play(const QByteArray& pcm) {
        // Runs before the module check, so the previous output is gone even when no new one can be
        // made.
        out_.reset();
        const QuilvaretMultimediaModule* sound = multimedia::module();
        if (!sound) return;
        out_.reset(sound->new_output(kRate));
        out_->play(pcm, false);
    }

private:
    std::unique_ptr<multimedia::SoundOut> out_;
};

// Plays one cycle of samples again and again until it is deleted; nothing without the sound module.
class LoopPlayer : public QObject {
public:
    LoopPlayer(const QByteArray& pcm, QObject* parent) : QObject(parent) {
        const QuilvaretMultimediaModule* sound = multimedia::module();
        if (!sound) return;
        out_.reset(sound->new_output(kRate));
        out_->play(pcm, true);
    }

private:
    std::unique_ptr<multimedia::SoundOut> out_;
};

// One cycle of the ring (two short bursts of 400 and 450 Hz, then a pause) and of the ring-back heard
// while the other side rings (one longer, softer burst of 440 and 480 Hz, then a longer pause).
QByteArray ringCycle(bool back) {
    const double seconds = back ? 4.0 : 3.0;
    // Samples outside the bursts stay zero, so the loop's seam falls in silence: the ring sounds
    // from 0 to 0.4 s and from 0.6 to 1.0 s of its 3 s.
    const int count = static_cast<int>(seconds * kRate);
    std::vector<double> mix(static_cast<size_t>(count), 0.0);
    struct Burst {
        double start;
        double length;
    };
    const std::vector<Burst> bursts = back ? std::vector<Burst>{{0.0, 1.2}} : std::vector<Burst>{{0.0, 0.4}, {0.6, 0.4}};
    const double a = back ? 440 : 400, b = back ? 480 : 450, level = back ? 0.12 : 0.2;
    for (const Burst& burst : bursts) {
        const int from = static_cast<int>(burst.start * kRate);
        const int length = static_cast<int>(burst.length * kRate);
        for (int i = 0; i < length && from + i < count; ++i) {
            const double t = double(i) / kRate;
            const double edge = std::min({1.0, t / 0.01, double(length - i) / (0.01 * kRate)});
            // Assigning is enough because the bursts do not overlap. Two sines at level 0.2 reach
            // 0.4 at most.
            mix[size_t(from + i)] = level * edge * (std::sin(2 * M_PI * a * t) + std::sin(2 * M_PI * b * t));
        }
    }
    return pcmOf(mix);
}

}  // namespace

const QStringList& Tones::names() {
    static const QStringList all{"default", "chime", "pop", "bell", "soft", "none"};
    return all;
}

QString Tones::of(const Json* local) {
    if (!local) return QStringLiteral("default");
    // A stored name that names() lacks is passed over, and the quiet flag then decides.
    if (auto tone = json::optString(*local, "tone"); tone && names().contains(*tone)) return *tone;
    return json::flag(*local, "quiet") ? QStringLiteral("none") : QStringLiteral("default");
}

QString Tones::label(const QString& tone) {
    if (tone == u"chime") return QStringLiteral("Chime");
    if (tone == u"pop") return QStringLiteral("Pop");
    if (tone == u"bell") return QStringLiteral("Bell");
    if (tone == u"soft") return QStringLiteral("Soft");
    if (tone == u"none") return QStringLiteral("No sound");
    return QStringLiteral("Usual sound");
}

std::optional<QString> Tones::asset(const QString& tone) {
    static const QStringList own{"chime", "pop", "bell", "soft"};
    if (!own.contains(tone)) return std::nullopt;
    return QStringLiteral("sounds/tone_") + tone + QStringLiteral(".wav");
}

Json Tones::localFor(const QString& tone) {
    Json values = Json::object();
    values["tone"] = tone == u"default" ? Json() : Json(tone);
    values["quiet"] = Json();
    return values;
}

QByteArray Tones::soundOf(const QString& asset) {
    if (asset == u"sounds/ring.wav") return wavOf(ringCycle(false));
    if (asset == u"sounds/ringback.wav") return wavOf(ringCycle(true));
    static const QString prefix = QStringLiteral("sounds/tone_");
    if (!asset.startsWith(prefix) || !asset.endsWith(QLatin1String(".wav"))) return {};
    const QString tone = asset.mid(prefix.size()).chopped(4);
    // Only a name that asset() builds back exactly is accepted, so "sounds/tone_none.wav" gives no
    // bytes: an absent asset compares unequal too.
    if (Tones::asset(tone) != asset) return {};
    return wavOf(samplesOf(partialsOf(tone)));
}

void Tones::play(const QString& tone) {
    if (tone == u"none" || !player) return;
    try {
        player(tone);
    } catch (const std::exception& error) {
        consoleLine("tone", errorText(error));
    }
}

void Tones::useSoundOutput() {
    player = [](const QString& tone) {
        const std::optional<QString> file = asset(tone);
        if (!file) {
            if (systemAlert) systemAlert();
            return;
        }
        static QPointer<SharedPlayer> shared;
        // The application owns the player and deletes it; the QPointer then reads null, so the
        // static holds no dangling pointer.
        if (!shared) shared = new SharedPlayer(QCoreApplication::instance());
        // The WAV header is 44 bytes; the output takes the samples.
        shared->play(soundOf(*file).mid(44));
    };
}

QObject* Tones::loop(const QString& asset, QObject* parent) {
    const QByteArray wav = soundOf(asset);
    // Checked before the output, so a wrong name throws even where nothing would play.
    if (wav.isEmpty()) throw std::runtime_error("no such sound: " + asset.toStdString());
    // Only whether a player is set matters here; the loop never calls it.
    if (player) return new LoopPlayer(wav.mid(44), parent);
    return new QObject(parent);
}
