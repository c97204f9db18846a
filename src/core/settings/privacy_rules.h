// The rules behind the Privacy page that need no screen: when strict mode counts as on, and the line that
// names the preset new chats start with.
#pragma once

#include <QString>
#include <optional>

#include "core/base/json.h"

namespace settings {

// What strict mode looks at, as it is now.
struct StrictInputs {
    std::optional<QString> defaultPreset;  // none until it was read
    bool statusViews = true;
    QString avatarVisibility;
    bool notifPreview = true;
    bool ringVisible = false;
    bool relayCalls = false;
    std::optional<Json> user;  // the session's user record
};
// On only while every setting strict mode sets still holds its most private value.
bool strictOn(const StrictInputs& inputs);

// The preset's label, ": " and its description; "Standard: " for a name that is not a preset.
QString presetLine(const QString& name);
// The preset's label; "Standard" for a name that is not a preset.
QString presetLabel(const QString& name);

}  // namespace settings
