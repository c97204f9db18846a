#include "core/calls/tones.h"

#include <exception>

#include "core/base/console.h"

const QStringList& Tones::names() {
    static const QStringList all{"default", "chime", "pop", "bell", "soft", "none"};
    return all;
}

QString Tones::of(const Json* local) {
    if (!local) return QStringLiteral("default");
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

void Tones::play(const QString& tone) {
    if (tone == u"none" || !player) return;
    try {
        player(tone);
    } catch (const std::exception& error) {
        consoleLine("tone", errorText(error));
    }
}
