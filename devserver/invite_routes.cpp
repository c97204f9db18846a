// Personal invite links: each brings a new person into the server and starts them in a direct chat with
// whoever made it (the sign-up route takes the code). The owner lists them with their uses, makes new ones
// that run out after some days, and stops them.
#include <algorithm>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

constexpr qint64 kMaxDays = 365;

QString iso(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

QString inviteUrl(const Call& call, const QString& code) {
    QString host = QString::fromLatin1(call.request.header("Host"));
    if (host.isEmpty()) host = QStringLiteral("127.0.0.1");
    return QStringLiteral("http://%1/i/%2").arg(host, code);
}

Json inviteJson(const Call& call, const DevState::PersonalInvite& invite) {
    return Json{{"code", invite.code.toStdString()},
                {"url", inviteUrl(call, invite.code).toStdString()},
                {"uses", invite.uses},
                {"created_at", iso(invite.createdAt).toStdString()},
                {"expires_at", invite.expiresAt.isValid() ? Json(iso(invite.expiresAt).toStdString()) : Json()}};
}

// GET /invites: the caller's links that still work, newest first.
void listInvites(Call& call) {
    std::vector<const DevState::PersonalInvite*> mine;
    for (const auto& [code, invite] : call.state.personalInvites)
        if (invite.ownerId == call.user->id && call.state.personalInvite(code)) mine.push_back(&invite);
    std::sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) { return a->createdAt > b->createdAt; });
    Json list = Json::array();
    for (const DevState::PersonalInvite* invite : mine) list.push_back(inviteJson(call, *invite));
    call.reply(200, Json{{"invites", list}});
}

// POST /invites {"expires_in_days"?: 1 to 365}: a new link; without a number of days it works until stopped.
void createInvite(Call& call) {
    qint64 days = 0;
    if (const auto given = call.body.find("expires_in_days"); given != call.body.end() && !given->is_null()) {
        if (!given->is_number_integer() || given->get<qint64>() < 1 || given->get<qint64>() > kMaxDays)
            return call.fail(422, QStringLiteral("An invite lasts 1 to 365 days."),
                             Json{{"expires_in_days", {"An invite lasts 1 to 365 days."}}});
        days = given->get<qint64>();
    }
    QString code;
    do {
        code = QString::fromLatin1(DevState::newToken()).remove(u'-').remove(u'_').left(12);
    } while (call.state.personalInvites.contains(code));
    DevState::PersonalInvite& invite = call.state.personalInvites[code];
    invite.code = code;
    invite.ownerId = call.user->id;
    invite.createdAt = QDateTime::currentDateTimeUtc();
    if (days > 0) invite.expiresAt = invite.createdAt.addDays(days);
    const QString url = inviteUrl(call, code);
    call.reply(201, Json{{"invite", inviteJson(call, invite)},
                         {"url", url.toStdString()},
                         {"share_text", (QStringLiteral("Join me on Quilvaret: ") + url).toStdString()}});
}

// DELETE /invites/{code}: only the link's owner stops it.
void deleteInvite(Call& call) {
    const auto it = call.state.personalInvites.find(call.params.value(QStringLiteral("code")));
    if (it == call.state.personalInvites.end() || it->second.ownerId != call.user->id)
        return call.fail(404, QStringLiteral("No such invite."));
    call.state.personalInvites.erase(it);
    call.reply(200, Json::object());
}

constexpr Route kInviteRoutes[] = {
    {"GET", "/invites", Access::Authenticated, listInvites},
    {"POST", "/invites", Access::Authenticated, createInvite},
    {"DELETE", "/invites/{code}", Access::Authenticated, deleteInvite},
};

}  // namespace

void addInviteRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kInviteRoutes);
}

}  // namespace dev
