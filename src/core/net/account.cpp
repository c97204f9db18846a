/*
 * Turns stored account records into Account values and back, and derives the id, database name and
 * label from them. Records enter through listFromJson, which hands each array element to fromJson,
 * where the small readers below check the fields; toJson writes the same keys back. The id is the
 * stored one or else computed from the server address and user id. Both toJson and copyWith write
 * down the result of id(), so a computed id becomes a fixed one.
 */
#include "core/net/account.h"

#include <QUrl>
#include <stdexcept>

#include "core/net/api.h"

namespace {

QString requiredString(const Json& map, const char* key) {
    auto value = json::optString(map, key);
    if (!value) throw std::invalid_argument(std::string("account: missing text ") + key);
    return *value;
}

// Only integer JSON values pass: 5 is read, while 5.0 and "5" throw.
qint64 requiredInt(const Json& map, const char* key) {
    const Json* value = json::find(map, key);
    if (!value || !value->is_number_integer()) throw std::invalid_argument(std::string("account: missing number ") + key);
    return value->get<qint64>();
}

// An absent key and a JSON null both read as none, and null is what toJson writes for an unset
// display name. A value of another type throws, so the whole record is refused.
std::optional<QString> optionalString(const Json& map, const char* key) {
    const Json* value = json::find(map, key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw std::invalid_argument(std::string("account: not a text ") + key);
    return json::text(*value);
}

}  // namespace

Account::Account(QString server, qint64 userId, QString username, std::optional<QString> displayName,
                 qint64 deviceId, QString token, std::optional<QString> storedId)
    : storedId_(std::move(storedId)),
      server_(std::move(server)),
      userId_(userId),
      username_(std::move(username)),
      displayName_(std::move(displayName)),
      deviceId_(deviceId),
      token_(std::move(token)) {}

Account Account::fromJson(const Json& map) {
    if (!map.is_object()) throw std::invalid_argument("account: not an object");
    return Account(requiredString(map, "server"), requiredInt(map, "user_id"), requiredString(map, "username"),
                   optionalString(map, "display_name"), requiredInt(map, "device_id"), requiredString(map, "token"),
                   optionalString(map, "id"));
}

QList<Account> Account::listFromJson(const std::optional<QString>& text) {
    QList<Account> accounts;
    if (!text || text->isEmpty()) return accounts;
    const auto list = json::parse(text->toUtf8());
    if (!list || !list->is_array()) return accounts;
    for (const Json& element : *list) {
        try {
            accounts.append(fromJson(element));
        } catch (const std::invalid_argument&) {
            // One damaged record must not cost the user every other account on this device.
        }
    }
    return accounts;
}

Json Account::listToJson(const QList<Account>& accounts) {
    Json list = Json::array();
    for (const Account& account : accounts) list.push_back(account.toJson());
    return list;
}

Json Account::toJson() const {
    Json map = Json::object();
    map["id"] = id();
    map["server"] = server_;
    map["user_id"] = userId_;
    map["username"] = username_;
    map["display_name"] = displayName_ ? Json(*displayName_) : Json(nullptr);
    map["device_id"] = deviceId_;
    map["token"] = token_;
    return map;
}

Account Account::copyWith(const Changes& changes) const {
    // An outer none in displayName keeps the current name, while a value that holds none clears
    // it. Passing id() instead of storedId_ fixes the id now, so a changed server does not give
    // the copy another id and with it another dbName.
    return Account(changes.server.value_or(server_), userId_, changes.username.value_or(username_),
                   changes.displayName.value_or(displayName_), deviceId_, token_, id());
}

QString Account::id() const {
    if (storedId_) return *storedId_;
    // An address stored without a scheme still names its host. Two servers on one host tell apart by
    // their ports; an address on the scheme's own port keeps the id it always had.
    const QUrl url(Api::normaliseServer(server_));
    QString host = url.host();
    const int defaultPort = url.scheme() == QLatin1String("http") ? 80 : 443;
    // For host h and user 7 on https, port 8443 gives "h:8443-7", while port 443 or no port gives
    // "h-7". QUrl answers -1 when the address names no port.
    if (url.port() >= 0 && url.port() != defaultPort) {
        if (host.contains(u':')) host = u'[' + host + u']';  // an IPv6 address keeps its brackets
        host += u':' + QString::number(url.port());
    }
    return host + u'-' + QString::number(userId_);
}

QString Account::dbName() const {
    QString name = id();
    // Replaces in place, one UTF-16 unit at a time, so the length stays the same: "h:8443-7"
    // becomes "msg_h_8443-7".
    for (QChar& c : name) {
        const char16_t u = c.unicode();
        const bool safe = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                          u == '-';
        if (!safe) c = u'_';
    }
    return QStringLiteral("msg_") + name;
}

QString Account::label() const {
    // An empty display name counts as unset, so the label is not blank.
    if (displayName_ && !displayName_->isEmpty()) return *displayName_;
    return u'@' + username_;
}
