// Shared by the backup tests: a payload with every kind of content, and checks of the file texts.
#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace backup_test {

// Non-ASCII text, a file of binary bytes and a vault section.
inline Json samplePayload() {
    Json payload = Json::object();
    payload["chats_local"] = Json{{"7", {{"last_text", "Zoë 🎉 «ok»"}, {"muted", true}}}};
    payload["messages"] = Json::array({Json{{"id", "m1"},
                                            {"chat_id", 7},
                                            {"body", "こんにちは — привет\n\"quoted\" \\ tab\t"},
                                            {"at", "2026-12-01T10:00:00.000Z"}}});
    payload["files"] = Json{{"f1", {{"chat_id", 7}, {"bytes", QByteArray("\x00\xff\x10photo", 8).toBase64().toStdString()}}}};
    payload["vault"] = Json{{"key", {{"pub", "cHVi"}, {"salt", "c2FsdA=="}, {"priv", "cHJpdg=="}}},
                            {"chats_local", {{"9", {{"vault", true}}}}},
                            {"rows", {{"h1", {{"chat_id", 9}, {"sealed", "eyJ2IjoxfQ=="}}}}},
                            {"ctl", Json::array()},
                            {"files", Json::object()}};
    return payload;
}

inline std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Standard base64 with padding (RFC 4648 section 4).
inline bool isStandardBase64(const std::string& text) {
    static const QRegularExpression pattern(QStringLiteral("^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$"));
    return pattern.match(QString::fromStdString(text)).hasMatch();
}

}  // namespace backup_test
