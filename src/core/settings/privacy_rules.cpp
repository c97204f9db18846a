/*
 * Checks the current settings against strict mode's values and turns preset names into display
 * text through the table in Policy. It keeps no state, so each answer depends only on the
 * arguments and that table.
 */
#include "core/settings/privacy_rules.h"

#include "core/settings/policy.h"

namespace settings {

bool strictOn(const StrictInputs& inputs) {
    // A preset not read yet compares unequal, so strict mode counts as off until it is known.
    if (inputs.defaultPreset != QStringLiteral("ghost")) return false;
    if (inputs.statusViews) return false;
    if (inputs.avatarVisibility != u"nobody") return false;
    if (inputs.notifPreview) return false;
    if (inputs.ringVisible) return false;
    if (!inputs.relayCalls) return false;
    if (!inputs.user || !inputs.user->is_object()) return false;
    const Json* receipts = json::find(*inputs.user, "read_receipts");
    // Only an explicit false passes; a missing or non-boolean value counts as not strict.
    if (!receipts || !receipts->is_boolean() || receipts->get<bool>()) return false;
    return json::optString(*inputs.user, "last_seen_visibility") == QStringLiteral("nobody");
}

QString presetLine(const QString& name) {
    const PolicyPreset* preset = Policy::preset(name);
    return preset ? preset->label + QStringLiteral(": ") + preset->description : QStringLiteral("Standard: ");
}

QString presetLabel(const QString& name) {
    const PolicyPreset* preset = Policy::preset(name);
    return preset ? preset->label : QStringLiteral("Standard");
}

}  // namespace settings
