// A chat's privacy policy as the client reads and writes it: the built-in presets with their labels, the
// flag rule for reading a policy's switches, recognising the preset a policy matches and applying one.
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>
#include <string_view>

#include "core/base/json.h"

// One built-in preset's values of the chat policy.
struct Policy {
    int tickLevel = 3;
    bool showOnline = true;
    bool showLastSeen = true;
    bool showTyping = true;
    bool showRecording = true;
    std::optional<qint64> disappearingSeconds;
    QString forwarding = QStringLiteral("labelled");
    QString saveMedia = QStringLiteral("allowed");
    QString screenshots = QStringLiteral("allowed");
    bool anonymousNames = false;
    QString memberList = QStringLiteral("visible");
    QString recordVoiceCalls = QStringLiteral("notify");
    QString recordVideoCalls = QStringLiteral("notify");

    // The thirteen keys in their order; "disappearing_seconds" is null when the preset has none.
    Json toJson() const;

    // "standard", "private", "ghost" and "announcement", in that order.
    static const QList<struct PolicyPreset>& presets();
    // The preset of that name, or none.
    static const PolicyPreset* preset(const QString& name);

    // A policy's switch: missing or null gives the fallback, a boolean itself, a number true unless 0, a
    // string true only for "true" or "1", any other type the fallback.
    static bool flag(const Json& policy, std::string_view key, bool fallback);
    // The first preset whose ticks, four activity switches and member list the policy has; none for a mix.
    static std::optional<QString> presetNow(const Json& policy);
    // Sets the preset's ticks, activity switches ("show_in_chat" following "show_online") and member list;
    // "standard" also allows forwarding, saving and screenshots and clears both disappearing times.
    static void apply(Json& policy, const QString& name);
};

// A built-in preset: its name, label, description and values.
struct PolicyPreset {
    QString name;
    QString label;
    QString description;
    Policy policy;
};
