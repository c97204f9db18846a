// The figures of the administrators' summary as the server status page shows them: byte counts in
// decimal units, percentages, the colour word of a level or state, and the web dashboard's address,
// which is opened only when it is a web address.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

#include "core/base/json.h"

namespace server_status {

// "1.2 GB", "12 GB", "2.5 TB": bytes in decimal units (one decimal under 10 GB, terabytes from 1000 GB).
QString gb(double bytes);
// "3.1%", "42%", "120%": one decimal under 10, none from 10 up.
QString percent(double value);

// The colour of a state word: "critical", "warning" (also for "cleanup"), "ok", or "" for anything else.
QString colourWord(const QString& state);
// An alert's level as a state word: "info" counts as "ok".
QString alertWord(const QString& level);

// The member of an object, or an empty object when it is missing or not an object.
const Json& part(const Json& summary, const char* name);
// A number member as a double; 0 when missing or not a number.
double number(const Json& object, const char* name);
// A number member as it is shown (whole numbers without a decimal point); "0" when missing.
QString count(const Json& object, const char* name);
// A text member; fallback when missing or not a text.
QString text(const Json& object, const char* name, const QString& fallback = {});

// The "dashboard_url" when it is a text; none otherwise (the page then offers no button).
std::optional<QString> dashboardText(const Json& summary);
// The address to open: only an absolute http or https address with a host; none for anything else.
std::optional<QUrl> webAddress(const QString& text);
inline constexpr const char* kNotWebAddress = "This dashboard address isn't a web address, so it wasn't opened.";

}  // namespace server_status
