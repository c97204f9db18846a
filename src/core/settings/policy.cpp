/*
 * Holds a fixed table of presets and translates between it and a chat's policy JSON. Lookup by
 * name, recognition and applying all read that one table, so a changed preset changes all three.
 * Reading is lenient, with defaults for missing values, while applying writes into the caller's
 * JSON and leaves keys it doesn't set alone.
 */
#include "core/settings/policy.h"

#include <cmath>

namespace {

// One value drives all four activity switches; the fields not set here keep the defaults of
// Policy.
Policy activity(int ticks, bool shown, const char* memberList = "visible") {
    Policy policy;
    policy.tickLevel = ticks;
    policy.showOnline = policy.showLastSeen = policy.showTyping = policy.showRecording = shown;
    policy.memberList = QString::fromLatin1(memberList);
    return policy;
}

}  // namespace

Json Policy::toJson() const {
    Json json = Json::object();
    json["tick_level"] = tickLevel;
    json["show_online"] = showOnline;
    json["show_last_seen"] = showLastSeen;
    json["show_typing"] = showTyping;
    json["show_recording"] = showRecording;
    json["disappearing_seconds"] = disappearingSeconds ? Json(*disappearingSeconds) : Json();
    json["forwarding"] = forwarding;
    json["save_media"] = saveMedia;
    json["screenshots"] = screenshots;
    json["anonymous_names"] = anonymousNames;
    json["member_list"] = memberList;
    json["record_voice_calls"] = recordVoiceCalls;
    json["record_video_calls"] = recordVideoCalls;
    return json;
}

const QList<PolicyPreset>& Policy::presets() {
    // Built once, on the first call, and never changed, so the pointers preset() gives out stay
    // valid while the program runs.
    static const QList<PolicyPreset> table{
        {QStringLiteral("standard"), QStringLiteral("Standard"), QStringLiteral("Read ticks, typing, online"), activity(3, true)},
        {QStringLiteral("private"), QStringLiteral("Private"), QStringLiteral("Delivered only, activity hidden"), activity(2, false)},
        {QStringLiteral("ghost"), QStringLiteral("Ghost"), QStringLiteral("No ticks, no activity at all"), activity(0, false)},
        {QStringLiteral("announcement"), QStringLiteral("Announcement"), QStringLiteral("Read counts, admins post"),
         activity(4, false, "admins")},
    };
    return table;
}

const PolicyPreset* Policy::preset(const QString& name) {
    for (const PolicyPreset& named : presets())
        if (named.name == name) return &named;
    return nullptr;
}

bool Policy::flag(const Json& policy, std::string_view key, bool fallback) {
    const Json* value = json::find(policy, key);
    if (!value || value->is_null()) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string()) {
        const std::string text = value->get<std::string>();
        // Other text, such as "yes" or "TRUE", gives false and not the fallback.
        return text == "true" || text == "1";
    }
    return fallback;
}

std::optional<QString> Policy::presetNow(const Json& policy) {
    // The defaults here are those of "standard", so an empty policy object is recognised as that
    // preset.
    qint64 ticks = 3;
    if (const Json* value = json::find(policy, "tick_level"); value && value->is_number()) {
        const double number = std::trunc(value->get<double>());
        // A fraction is cut first, so 2.9 counts as 2. Infinite or huge numbers become -1, which
        // no preset uses; casting them to qint64 would be undefined.
        ticks = std::isfinite(number) && std::abs(number) < 1e9 ? qint64(number) : -1;
    }
    const bool online = flag(policy, "show_online", true);
    const bool lastSeen = flag(policy, "show_last_seen", true);
    const bool typing = flag(policy, "show_typing", true);
    const bool recording = flag(policy, "show_recording", true);
    const QString memberList = json::string(policy, "member_list", QStringLiteral("visible"));
    // The presets' tick levels 3, 2, 0 and 4 all differ, so at most one can match. Forwarding,
    // saving, screenshots and disappearing times are not compared: a "standard" chat with
    // screenshots changed still counts as "standard".
    for (const PolicyPreset& named : presets()) {
        const Policy& p = named.policy;
        if (p.tickLevel == ticks && p.showOnline == online && p.showLastSeen == lastSeen && p.showTyping == typing &&
            p.showRecording == recording && p.memberList == memberList)
            return named.name;
    }
    return std::nullopt;
}

void Policy::apply(Json& policy, const QString& name) {
    const PolicyPreset* named = preset(name);
    // An unknown name leaves the policy exactly as it was.
    if (!named) return;
    // Writing by key needs an object, so any other value is dropped and replaced by an empty one.
    if (!policy.is_object()) policy = Json::object();
    const Policy& p = named->policy;
    policy["tick_level"] = p.tickLevel;
    policy["show_online"] = p.showOnline;
    policy["show_last_seen"] = p.showLastSeen;
    policy["show_typing"] = p.showTyping;
    policy["show_recording"] = p.showRecording;
    policy["show_in_chat"] = p.showOnline;
    policy["member_list"] = p.memberList;
    // The other presets leave these five keys alone, so going from "standard" to "ghost" keeps the
    // chat's forwarding rule and timers.
    if (name == u"standard") {
        policy["forwarding"] = "labelled";
        policy["save_media"] = "allowed";
        policy["screenshots"] = "allowed";
        policy["read_disappear_seconds"] = nullptr;
        policy["disappearing_seconds"] = nullptr;
    }
}
