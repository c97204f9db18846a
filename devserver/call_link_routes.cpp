// Call links and the invite links of chats: a call link is a group chat of its own ("call_link" in its
// chat row) with one invite, through which anybody with an account joins it. Only the chat's owner and
// admins see, make and turn off its links; joining tells the members with a "members_changed" event.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

constexpr qint64 kMaxTitle = 100;
constexpr qint64 kMaxHours = 24 * 365;

QString nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The address people open: this server as the caller reached it, "/call/" for call links and "/g/" for the
// links of other chats.
QString inviteUrl(const Call& call, const Chat& chat, const QString& code) {
    QString host = QString::fromLatin1(call.request.header("Host"));
    if (host.isEmpty()) host = QStringLiteral("127.0.0.1");
    return QStringLiteral("http://%1/%2/%3")
        .arg(host, chat.callLink ? QStringLiteral("call") : QStringLiteral("g"), code);
}

Json inviteJson(const Call& call, const Chat& chat, const DevState::Invite& invite) {
    Json json{{"code", invite.code.toStdString()},
              {"url", inviteUrl(call, chat, invite.code).toStdString()},
              {"needs_approval", invite.needsApproval}};
    json["expires_at"] = invite.expiresAt.isValid()
                             ? Json(invite.expiresAt.toString(Qt::ISODateWithMs).toStdString())
                             : Json();
    json["created_at"] = invite.createdAt.toString(Qt::ISODateWithMs).toStdString();
    return json;
}

bool expired(const DevState::Invite& invite) {
    return invite.expiresAt.isValid() && invite.expiresAt <= QDateTime::currentDateTimeUtc();
}

DevState::Invite& addInvite(DevState& state, qint64 chatId, bool needsApproval, qint64 hours) {
    QString code;
    do {
        // Letters and digits only: the links carry the code as one plain word.
        code = QString::fromLatin1(DevState::newToken()).remove(u'-').remove(u'_').left(12);
    } while (state.invites.contains(code));
    DevState::Invite& invite = state.invites[code];
    invite.code = code;
    invite.chatId = chatId;
    invite.needsApproval = needsApproval;
    invite.createdAt = QDateTime::currentDateTimeUtc();
    if (hours > 0) invite.expiresAt = invite.createdAt.addSecs(hours * 3600);
    return invite;
}

// The chat of the path when the caller runs it (owner or admin); otherwise answers and gives null.
Chat* adminChat(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return nullptr;
    const QString& role = chat->memberOf(call.user->id)->role;
    if (role != QLatin1String("owner") && role != QLatin1String("admin")) {
        call.fail(403, QStringLiteral("Only the chat's owner and admins manage its links."));
        return nullptr;
    }
    return chat;
}

// POST /call-links {"title"?: text, "video"?: bool}: a new call-link chat owned by the caller, with its
// first link.
void createCallLink(Call& call) {
    const TextField title = textField(call.body, "title");
    const auto video = call.body.find("video");
    Validation errors;
    if (title.wrongType) errors.add("title", QStringLiteral("The title must be text."));
    if (title.value && title.value->size() > kMaxTitle)
        errors.add("title", QStringLiteral("The title may have at most 100 characters."));
    if (video != call.body.end() && !video->is_null() && !video->is_boolean())
        errors.add("video", QStringLiteral("The video flag must be true or false."));
    if (errors.hasErrors()) return errors.fail(call);

    const QString name = title.value ? title.value->trimmed() : QString();
    Chat& chat = call.state.addChat(QStringLiteral("group"), name.isEmpty() ? QStringLiteral("Call") : name,
                                    call.user->id, {});
    chat.callLink = true;
    chat.callVideo = video != call.body.end() && video->is_boolean() && video->get<bool>();
    const DevState::Invite& invite = addInvite(call.state, chat.id, false, 0);
    call.reply(201, Json{{"chat_id", chat.id},
                         {"code", invite.code.toStdString()},
                         {"link", inviteUrl(call, chat, invite.code).toStdString()}});
}

// GET /chats/{id}/invites: the links that still work, newest first.
void listInvites(Call& call) {
    const Chat* chat = adminChat(call);
    if (!chat) return;
    std::vector<const DevState::Invite*> found;
    for (const auto& [code, invite] : call.state.invites)
        if (invite.chatId == chat->id && !expired(invite)) found.push_back(&invite);
    std::stable_sort(found.begin(), found.end(), [](const DevState::Invite* a, const DevState::Invite* b) {
        return a->createdAt > b->createdAt;
    });
    Json invites = Json::array();
    for (const DevState::Invite* invite : found) invites.push_back(inviteJson(call, *chat, *invite));
    call.reply(200, Json{{"invites", std::move(invites)}});
}

// POST /chats/{id}/invites {"needs_approval": bool, "expires_in_hours"?: 1 to 8760}
void createInvite(Call& call) {
    const Chat* chat = adminChat(call);
    if (!chat) return;
    const auto approval = call.body.find("needs_approval");
    const auto hours = call.body.find("expires_in_hours");
    Validation errors;
    if (approval != call.body.end() && !approval->is_null() && !approval->is_boolean())
        errors.add("needs_approval", QStringLiteral("The approval flag must be true or false."));
    const bool hasHours = hours != call.body.end() && !hours->is_null();
    if (hasHours &&
        (!hours->is_number_integer() || hours->get<qint64>() < 1 || hours->get<qint64>() > kMaxHours))
        errors.add("expires_in_hours", QStringLiteral("The lifetime must be 1 to 8760 hours."));
    if (errors.hasErrors()) return errors.fail(call);
    const bool needsApproval = approval != call.body.end() && approval->is_boolean() && approval->get<bool>();
    const DevState::Invite& invite =
        addInvite(call.state, chat->id, needsApproval, hasHours ? hours->get<qint64>() : 0);
    call.reply(201, Json{{"invite", inviteJson(call, *chat, invite)}});
}

// DELETE /chats/{id}/invites/{code}
void deleteInvite(Call& call) {
    const Chat* chat = adminChat(call);
    if (!chat) return;
    const auto found = call.state.invites.find(call.params.value(QStringLiteral("code")));
    if (found == call.state.invites.end() || found->second.chatId != chat->id)
        return call.fail(404, QStringLiteral("Invite not found."));
    call.state.invites.erase(found);
    call.reply(200, Json::object());
}

// POST /group-invites/{code}/join: the caller becomes a member (or already is one); a link that needs an
// admin's approval answers "pending" and adds nobody.
void joinInvite(Call& call) {
    const auto found = call.state.invites.find(call.params.value(QStringLiteral("code")));
    if (found == call.state.invites.end() || expired(found->second))
        return call.fail(404, QStringLiteral("This link does not work any more."));
    Chat* chat = call.state.chat(found->second.chatId);
    if (!chat) return call.fail(404, QStringLiteral("This link does not work any more."));
    if (chat->memberOf(call.user->id))
        return call.reply(200, Json{{"chat_id", chat->id}, {"status", "member"}});
    if (found->second.needsApproval) {
        requestToJoin(call.state, *chat, *call.user);
        return call.reply(200, Json{{"chat_id", chat->id}, {"status", "pending"}});
    }

    const qint64 memberId = call.state.newMemberId();
    chat->members.push_back(ChatMember{memberId, call.user->id, QStringLiteral("member")});
    chat->updatedAt = QDateTime::currentDateTimeUtc();

    ServerEvent event;
    event.type = QStringLiteral("members_changed");
    event.chatId = chat->id;
    event.payload = Json{{"joined", 1}, {"member_count", static_cast<qint64>(chat->members.size())}};
    event.at = nowText();
    for (const ChatMember& member : chat->members)
        if (member.userId != call.user->id) call.state.queueEventForUser(member.userId, event);
    call.reply(200, Json{{"chat_id", chat->id}, {"status", "joined"}});
}

constexpr Route kRoutes[] = {
    {"POST", "/call-links", Access::Authenticated, createCallLink},
    {"GET", "/chats/{id}/invites", Access::Authenticated, listInvites},
    {"POST", "/chats/{id}/invites", Access::Authenticated, createInvite},
    {"DELETE", "/chats/{id}/invites/{code}", Access::Authenticated, deleteInvite},
    {"POST", "/group-invites/{code}/join", Access::Authenticated, joinInvite},
};

}  // namespace

void addCallLinkRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kRoutes);
}

}  // namespace dev
