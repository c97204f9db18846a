/*
 * Reads server answers, errors and statistics into the forms the call code needs. A missing or
 * wrongly shaped list gives an empty result instead of an error, and iceServersFrom uses urlsOf to
 * leave out entries without urls. Errors pass through the exception form of plainCallError first,
 * then through text matching.
 */
#include "core/calls/calls.h"

#include "core/base/console.h"

namespace calls {

QStringList urlsOf(const Json& entry) {
    QStringList urls;
    const Json* value = json::find(entry, "urls");
    if (!value || value->is_null()) return urls;
    if (value->is_array()) {
        for (const Json& url : *value) urls << json::text(url);
    } else {
        urls << json::text(*value);
    }
    return urls;
}

Json iceServersFrom(const Json& answer) {
    Json servers = Json::array();
    const Json* list = json::find(answer, "ice_servers");
    if (!list || !list->is_array()) return servers;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        const QStringList urls = urlsOf(entry);
        if (urls.isEmpty()) continue;
        Json server{{"urls", Json::array()}};
        // The urls go out as a list even when the server gave a single text: "stun:a" becomes
        // ["stun:a"].
        for (const QString& url : urls) server["urls"].push_back(url);
        for (const char* key : {"username", "credential"}) {
            const Json* value = json::find(entry, key);
            if (value && !value->is_null()) server[key] = json::text(*value);
        }
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace calls

namespace calls {

// The first match wins and case matters, so the order of the tests decides when a text holds
// several of these words.
QString plainCallError(const QString& text) {
    const auto has = [&text](const char* part) { return text.contains(QLatin1String(part)); };
    if (has("NotAllowedError") || has("Permission denied") || has("PermissionDenied"))
        return QStringLiteral("Couldn't use the camera or microphone. Allow them for Quilvaret and try again.");
    if (has("NotFoundError") || has("DevicesNotFound") || has("Requested device not found")) {
        // the capture names the missing device when it knows it; a microphone is looked for first
        if (has("no microphone")) return QStringLiteral("No microphone was found.");
        if (has("no camera")) return QStringLiteral("No camera was found. You can still make a voice call.");
        return QStringLiteral("No camera or microphone was found.");
    }
    if (has("NotReadableError") || has("TrackStartError") || has("in use"))
        return QStringLiteral("The camera or microphone is in use by another app.");
    return QStringLiteral("Call failed: ") + text;
}

CallRefused relayMissing() {
    return CallRefused(QStringLiteral(
        "This call has to go through the server to keep your network address private, but the server has "
        "no relay for calls right now. Try again later."));
}

QString plainCallError(const std::exception& error) {
    // Tested first, because the text matching would put "Call failed: " before a message already
    // written for the user.
    if (const auto* refused = dynamic_cast<const CallRefused*>(&error)) return refused->text();
    return plainCallError(errorText(error));
}

// The pointers lead into the given answer, so it must outlive them and stay unchanged; a temporary
// must not be passed if the result is kept. Items that are not objects are skipped.
std::vector<const Json*> statReports(const Json& reports) {
    std::vector<const Json*> out;
    if (reports.is_object() || reports.is_array())
        for (const Json& report : reports)
            if (report.is_object()) out.push_back(&report);
    return out;
}

}  // namespace calls
