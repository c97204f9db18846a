// Helpers shared by the call engines and direct transfer: the ICE server list from a server answer, the
// plain texts of call failures and the reports of a statistics answer.
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/base/json.h"

namespace calls {

// One ICE server entry's urls: a list (each item as text), a single value (one item) or none.
QStringList urlsOf(const Json& entry);

// The "ice_servers" of a server answer as ICE server entries with "urls" and, when present, "username"
// and "credential" as text; entries that are not maps or have no urls are left out.
Json iceServersFrom(const Json& answer);

// A call that cannot go ahead for a reason written for the user; its text is shown as it stands.
class CallRefused : public std::runtime_error {
public:
    explicit CallRefused(const QString& text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

// A call that must go through a relay to keep this device's address private, when the server lists none.
CallRefused relayMissing();

// The text shown when a call failed: camera and microphone permission, missing and busy devices in plain
// words, a refusal as it stands, anything else as "Call failed: " and the error's text.
QString plainCallError(const std::exception& error);
QString plainCallError(const QString& errorText);

// The reports of a connection's statistics answer, whether keyed by id or listed.
std::vector<const Json*> statReports(const Json& reports);

}  // namespace calls
