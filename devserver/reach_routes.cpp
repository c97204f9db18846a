// Who can reach the user: the people they blocked (listed and unblocked here; blocking is POST /blocks),
// the contact PIN that strangers must give, and the contact link that lets its holder start a chat even
// with a PIN on (a new link ends the old one).
#include <QRegularExpression>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// GET /blocks: {"blocked": [{"username", "display_name"}]} in username order.
void listBlocks(Call& call) {
    QList<const User*> people;
    for (qint64 id : call.state.blocks.value(call.user->id))
        if (const User* user = call.state.user(id)) people.append(user);
    std::sort(people.begin(), people.end(), [](const User* a, const User* b) { return a->username < b->username; });
    Json list = Json::array();
    for (const User* user : people)
        list.push_back(Json{{"username", user->username.toStdString()},
                            {"display_name", user->displayName.isEmpty() ? Json() : Json(user->displayName.toStdString())}});
    call.reply(200, Json{{"blocked", list}});
}

// DELETE /blocks/{username}
void unblock(Call& call) {
    const User* other = call.state.userByName(call.params.value("username").toLower());
    if (!other) return call.fail(404, QStringLiteral("No one has that username."));
    call.state.blocks[call.user->id].remove(other->id);
    call.reply(200, Json::object());
}

// POST /me/contact-link {}: a new link; the one before stops working.
void newContactLink(Call& call) {
    call.user->contactLinkToken = QString::fromLatin1(DevState::newToken()).remove(u'-').remove(u'_').left(24);
    QString host = QString::fromLatin1(call.request.header("Host"));
    if (host.isEmpty()) host = QStringLiteral("127.0.0.1");
    const QString url = QStringLiteral("http://%1/u/%2").arg(host, call.user->contactLinkToken);
    call.reply(200, Json{{"url", url.toStdString()}});
}

// PUT /me/contact-pin {"pin": 4 to 8 digits, or null to turn it off}
void setContactPin(Call& call) {
    const auto pin = call.body.find("pin");
    if (pin == call.body.end()) return call.fail(422, QStringLiteral("Send a PIN, or null to turn it off."));
    if (pin->is_null()) {
        call.user->contactPin.reset();
        return call.reply(200, Json::object());
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]{4,8}$"));
    const QString text = pin->is_string() ? QString::fromStdString(pin->get<std::string>()) : QString();
    if (!digits.match(text).hasMatch())
        return call.fail(422, QStringLiteral("The contact PIN must be 4 to 8 digits."),
                         Json{{"pin", {"The contact PIN must be 4 to 8 digits."}}});
    call.user->contactPin = SaltedHash::of(text);
    call.reply(200, Json::object());
}

constexpr Route kReachRoutes[] = {
    {"GET", "/blocks", Access::Authenticated, listBlocks},
    {"DELETE", "/blocks/{username}", Access::Authenticated, unblock},
    {"POST", "/me/contact-link", Access::Authenticated, newContactLink},
    {"PUT", "/me/contact-pin", Access::Authenticated, setContactPin},
};

}  // namespace

bool mayStartChat(DevState& state, const User& user, qint64 starterId, const std::optional<QString>& pin,
                  const std::optional<QString>& linkToken) {
    if (!user.contactPin) return true;
    for (const Chat* shared : state.chatsOf(starterId))
        if (shared->memberOf(user.id)) return true;
    if (linkToken && !user.contactLinkToken.isEmpty() && *linkToken == user.contactLinkToken) return true;
    return pin && user.contactPin->matches(pin->trimmed());
}

void addReachRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kReachRoutes);
}

}  // namespace dev
