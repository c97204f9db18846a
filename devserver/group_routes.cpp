// Running a group: members and their roles, handing the group over, its name, description and picture,
// past members, join requests, invite previews, communities, the chat's policy and each member's own
// preferences. The owner and admins run a group: they add and remove people, name admins and decide join
// requests; only the owner hands the group over and locks or unlocks its policy (a locked policy is the
// owner's alone). The name, description and picture are everybody's unless the policy's "info_by" is
// "admins". Every change is told to the members as a typed event.
#include <QSet>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// This limit serves both a group's title and a community's name. Both are measured after trimming,
// in UTF-16 units as QString counts them, so a character outside the basic plane counts as two.
constexpr qsizetype kMaxTitle = 100;
// Descriptions are measured as sent, before trimming, so surrounding spaces count towards the 500.
constexpr qsizetype kMaxDescription = 500;
// This is 2097152 bytes. The check in setAvatar uses "greater than", so a picture of exactly this
// size is accepted.
constexpr qsizetype kMaxPhoto = 2 * 1024 * 1024;

// The time is UTC with milliseconds, the one format used for the "at" of events built here.
QString nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// A default-made Json is null, so clients see null for a name or description that is not set,
// never an empty string.
Json nameOrNull(const QString& text) {
    return text.isEmpty() ? Json() : Json(text.toStdString());
}

// The test is on the type alone. A community's announcement chat is also created with type
// "group", so it passes here, and code that must leave it out checks chat.announce as well.
bool isGroup(const Chat& chat) {
    return chat.type == QLatin1String("group");
}

// Queues the event for every member but `except` (0: everybody).
void tellMembers(DevState& state, const Chat& chat, qint64 except, const QString& type, const Json& payload) {
    // One event is built and queued for each recipient, so they all get the same time and payload.
    ServerEvent event;
    event.type = type;
    event.chatId = chat.id;
    event.payload = payload;
    event.at = nowText();
    for (const ChatMember& member : chat.members)
        if (member.userId != except) state.queueEventForUser(member.userId, event);
}

// The key of the count is `what`, which callers here give as "joined" or "left". The total is read
// from the chat at this moment, so call it after the member list has changed: adding 2 people to a
// group of 5 sends {"joined": 2, "member_count": 7}.
void membersChanged(DevState& state, const Chat& chat, qint64 except, const char* what, qint64 count) {
    tellMembers(state, chat, except, QStringLiteral("members_changed"),
                Json{{what, count}, {"member_count", static_cast<qint64>(chat.members.size())}});
}

// The group of the path when the caller runs it; otherwise answers and gives null.
Chat* runGroup(Call& call) {
    // A null from memberChat is passed on without a reply. The handlers rely on it having answered
    // already, and they must not answer again.
    Chat* chat = memberChat(call);
    if (!chat) return nullptr;
    // The type is checked before the role, so a chat that is not a group gives 422 whoever asks.
    if (!isGroup(*chat)) {
        call.fail(422, QStringLiteral("Only groups have members to manage."));
        return nullptr;
    }
    // Past this point the caller is known to run the group. Handlers that call runGroup therefore
    // only check what goes beyond that, such as owner-only steps.
    if (!chat->runBy(call.user->id)) {
        call.fail(403, QStringLiteral("Only the group's owner and admins can do that."));
        return nullptr;
    }
    return chat;
}

// The member of the path's {member}, or null after answering 404.
ChatMember* pathMember(Call& call, Chat& chat) {
    // `ok` stays false when the path text is not a number, and then no member matches and the
    // answer is 404. The id compared is the membership's own memberId, not the user's id. The
    // pointer returned leads into chat.members, so don't use it after members are added or
    // removed.
    bool ok = false;
    const qint64 memberId = call.params.value(QStringLiteral("member")).toLongLong(&ok);
    for (ChatMember& member : chat.members)
        if (ok && member.memberId == memberId) return &member;
    call.fail(404, QStringLiteral("No such member."));
    return nullptr;
}

// Whether the caller may change the group's name, description and picture; answers 403 when not.
bool mayEditInfo(Call& call, const Chat& chat) {
    // A policy without "info_by", or with a value that is not text, counts as open to everybody.
    // The is_string test has to come before get, which throws on another type.
    const auto infoBy = chat.policy.find("info_by");
    const bool adminsOnly = infoBy != chat.policy.end() && infoBy->is_string() && infoBy->get<std::string>() == "admins";
    if (!isGroup(chat)) {
        call.fail(422, QStringLiteral("Only groups have a name, description and photo."));
        return false;
    }
    // Without the "admins" setting any member passes, because callers have already gone through
    // memberChat.
    if (adminsOnly && !chat.runBy(call.user->id)) {
        call.fail(403, QStringLiteral("Only admins can change the group's info."));
        return false;
    }
    return true;
}

// Every path in this code that adds somebody to an existing chat ends here: adding by name,
// approving a request, joining through a community and filling an announcement chat. It does
// nothing for a person who is a member already, so callers may repeat it. It sends no event;
// telling the members is left to the caller.
void addMember(DevState& state, Chat& chat, qint64 userId) {
    if (chat.memberOf(userId)) return;
    // Newcomers start as plain members; setRole or transfer raises them later.
    chat.members.push_back(ChatMember{state.newMemberId(), userId, QStringLiteral("member")});
    // A pending request of the same person is settled by joining, however they got in. Without
    // this, admins would still be asked to decide about somebody who is already a member.
    std::erase_if(chat.joinRequests, [userId](const Chat::JoinRequest& r) { return r.userId == userId; });
    chat.updatedAt = QDateTime::currentDateTimeUtc();
}

// ---- Members ----

// POST /chats/{id}/members {"usernames": [...]}
void addMembers(Call& call) {
    Chat* chat = runGroup(call);
    if (!chat) return;
    const auto names = call.body.find("usernames");
    if (names == call.body.end() || !names->is_array() || names->empty())
        return call.fail(422, QStringLiteral("Name at least one person to add."));
    // All names are resolved before anybody is added. One unknown name refuses the whole request
    // and leaves the group as it was.
    QList<qint64> ids;
    for (const Json& name : *names) {
        // Names are trimmed and lowercased before the lookup, so " Ann " is looked up as "ann". An
        // entry that is not text gives null and is answered like an unknown name.
        const User* user =
            name.is_string() ? call.state.userByName(QString::fromStdString(name.get<std::string>()).trimmed().toLower())
                             : nullptr;
        if (!user) return call.fail(422, QStringLiteral("No user has that username."));
        // People already in the group and repeated names are left out, which keeps the count sent
        // below right. With bob already a member, ["ann", "Ann", "bob"] yields one id and "joined"
        // is 1.
        if (!chat->memberOf(user->id) && !ids.contains(user->id)) ids.append(user->id);
    }
    for (qint64 id : ids) addMember(call.state, *chat, id);
    // When all the people named were members already, no event goes out, yet the answer is still
    // 200. The newcomers are in the list by now, so they receive the event too.
    if (!ids.isEmpty()) membersChanged(call.state, *chat, call.user->id, "joined", ids.size());
    call.reply(200, Json::object());
}

// DELETE /chats/{id}/members/{member}: admins remove members; only the owner removes admins; nobody
// removes the owner.
void removeMember(Call& call) {
    Chat* chat = runGroup(call);
    if (!chat) return;
    ChatMember* member = pathMember(call, *chat);
    if (!member) return;
    // The roles are checked in this order so that the owner is protected even from a request by
    // the owner.
    if (member->role == QLatin1String("owner"))
        return call.fail(403, QStringLiteral("The owner can't be removed."));
    // runGroup has accepted the caller, so memberOf is relied on to find them. An admin who names
    // their own membership is refused here too, since their role is admin and they are not the
    // owner.
    if (member->role == QLatin1String("admin") && chat->memberOf(call.user->id)->role != QLatin1String("owner"))
        return call.fail(403, QStringLiteral("Only the owner can remove an admin."));
    // The id is copied out first because `member` points into the list that dropMember works on.
    const qint64 userId = member->userId;
    call.state.dropMember(*chat, userId, true);
    // This event is queued to the person directly, because membersChanged only goes through the
    // people in chat->members. The chat's id travels in the payload, and the event's own chatId is
    // left unset.
    ServerEvent removed;
    removed.type = QStringLiteral("removed_from_chat");
    removed.payload = Json{{"chat_id", chat->id}};
    removed.at = nowText();
    call.state.queueEventForUser(userId, removed);
    membersChanged(call.state, *chat, call.user->id, "left", 1);
    call.reply(200, Json::object());
}

// PATCH /chats/{id}/members/{member}/role {"role": "admin" or "member"}
void setRole(Call& call) {
    // Any admin may use this, not just the owner: admins can name other admins and can also turn
    // an admin, themselves included, back into a member.
    Chat* chat = runGroup(call);
    if (!chat) return;
    ChatMember* member = pathMember(call, *chat);
    if (!member) return;
    // A missing role becomes empty text, which the check below refuses like any other unknown
    // role.
    const QString role = textField(call.body, "role").value.value_or(QString());
    // "owner" can't be given here. Ownership moves only through transfer, which changes both
    // people at once.
    if (role != QLatin1String("admin") && role != QLatin1String("member"))
        return call.fail(422, QStringLiteral("The role must be admin or member."), Json{{"role", {"The role must be admin or member."}}});
    // Changing the owner's role here would leave the group with no owner.
    if (member->role == QLatin1String("owner"))
        return call.fail(403, QStringLiteral("The owner's role can't be changed."));
    member->role = role;
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    // The payload is empty: the event says that the chat changed, not what changed. The other
    // chat_changed events here work the same way, and the caller is left out because the reply
    // tells them.
    tellMembers(call.state, *chat, call.user->id, QStringLiteral("chat_changed"), Json::object());
    call.reply(200, Json::object());
}

// POST /chats/{id}/transfer {"member_id"}: the owner hands the group over and becomes an admin.
void transfer(Call& call) {
    // memberChat is used instead of runGroup because admins must be refused here as well. It also
    // means that `me` is expected to be found below.
    Chat* chat = memberChat(call);
    if (!chat) return;
    ChatMember* me = chat->memberOf(call.user->id);
    // A chat that is not a group and a caller who is not the owner get the same 403.
    if (!isGroup(*chat) || me->role != QLatin1String("owner"))
        return call.fail(403, QStringLiteral("Only the owner can hand the group over."));
    const auto id = call.body.find("member_id");
    // `next` stays null when member_id is missing, is not a JSON integer (the text "12" does not
    // count) or matches nobody in this chat. All of these end in the same 422.
    ChatMember* next = nullptr;
    if (id != call.body.end() && id->is_number_integer())
        for (ChatMember& member : chat->members)
            if (member.memberId == id->get<qint64>()) next = &member;
    // Choosing oneself must be refused: the two assignments below would make the same member owner
    // and then admin, and the group would have no owner.
    if (!next || next == me) return call.fail(422, QStringLiteral("Choose another member of the group."));
    // Both roles change together, so the group keeps exactly one owner.
    next->role = QStringLiteral("owner");
    me->role = QStringLiteral("admin");
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    tellMembers(call.state, *chat, call.user->id, QStringLiteral("chat_changed"), Json::object());
    call.reply(200, Json::object());
}

// ---- Name, description and picture ----

// PATCH /chats/{id} {"title"?, "description"? (null clears it)}
void updateInfo(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat || !mayEditInfo(call, *chat)) return;
    const TextField title = textField(call.body, "title");
    // The raw JSON value is looked up here because three cases must be told apart: absent leaves
    // the description alone, null clears it, and text replaces it.
    const auto description = call.body.find("description");
    // Both fields are checked before either is stored, so a bad description also keeps a good
    // title from being applied, and the answer can name both errors.
    Validation errors;
    if (title.wrongType) errors.add("title", QStringLiteral("The name must be text."));
    // An absent title is fine and means no change. A title of only spaces is trimmed to nothing
    // and refused.
    if (title.value && (title.value->trimmed().isEmpty() || title.value->trimmed().size() > kMaxTitle))
        errors.add("title", QStringLiteral("The name must have 1 to 100 characters."));
    if (description != call.body.end() && !description->is_null() &&
        (!description->is_string() || QString::fromStdString(description->get<std::string>()).size() > kMaxDescription))
        errors.add("description", QStringLiteral("The description may have at most 500 characters."));
    if (errors.hasErrors()) return errors.fail(call);
    if (title.value) chat->title = title.value->trimmed();
    if (description != call.body.end())
        chat->description =
            description->is_null() ? QString() : QString::fromStdString(description->get<std::string>()).trimmed();
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    tellMembers(call.state, *chat, call.user->id, QStringLiteral("chat_changed"), Json::object());
    // The changed chat is sent back as the caller sees it, since the caller gets no chat_changed
    // event.
    call.reply(200, Json{{"chat", chatView(call.state, *chat, call.user->id)}});
}

// POST /chats/{id}/avatar (multipart, the picture in "photo")
void setAvatar(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat || !mayEditInfo(call, *chat)) return;
    const std::optional<std::vector<FormPart>> parts = formParts(call.request);
    // The pointer leads into `parts`, which lives until the end of the handler. When several file
    // parts are named "photo", the last one is used; a plain form field of that name is ignored.
    const FormPart* photo = nullptr;
    if (parts)
        for (const FormPart& part : *parts)
            if (part.name == "photo" && part.isFile) photo = &part;
    // This one answer covers a body that gave no parts, a missing photo and an empty file.
    if (!photo || photo->data.isEmpty())
        return call.fail(422, QStringLiteral("Pick a photo."), Json{{"photo", {"Pick a photo."}}});
    if (photo->data.size() > kMaxPhoto) return call.fail(413, QStringLiteral("The photo may be at most 2 MB."));
    chat->avatar = photo->data;
    // The version grows with each upload and is what the reply returns, so a client can tell a new
    // picture from the one it holds.
    ++chat->avatarVersion;
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    tellMembers(call.state, *chat, call.user->id, QStringLiteral("chat_changed"), Json::object());
    call.reply(200, Json{{"avatar", chat->avatarVersion}});
}

// DELETE /chats/{id}/avatar
void removeAvatar(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat || !mayEditInfo(call, *chat)) return;
    // Empty bytes mean that there is no picture, which is what chatAvatar tests. The version is
    // left as it is, so the next upload gets a number not used before: after version 3 is removed,
    // the next picture is 4.
    chat->avatar.clear();
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    tellMembers(call.state, *chat, call.user->id, QStringLiteral("chat_changed"), Json::object());
    call.reply(200, Json::object());
}

// GET /chats/{id}/avatar: the picture's bytes, for members.
void chatAvatar(Call& call) {
    const Chat* chat = memberChat(call);
    if (!chat) return;
    if (chat->avatar.isEmpty()) return call.fail(404, QStringLiteral("No picture."));
    // The bytes go out through the responder because the body is not JSON. The content type is a
    // general one, since setAvatar keeps only the data and not the type that came with it.
    call.responder.respond(200, chat->avatar, "application/octet-stream");
}

// ---- Past members and join requests ----

// GET /chats/{id}/past-members, for the owner and admins.
void pastMembers(Call& call) {
    const Chat* chat = runGroup(call);
    if (!chat) return;
    Json list = Json::array();
    for (const Chat::PastMember& past : chat->pastMembers) {
        // The user may no longer be found. The entry is still listed, with an empty username and a
        // null display name.
        const User* user = call.state.user(past.userId);
        list.push_back(Json{{"member_id", past.memberId},
                            {"username", user ? user->username.toStdString() : std::string()},
                            {"display_name", user ? nameOrNull(user->displayName) : Json()},
                            {"left_at", past.leftAt.toString(Qt::ISODateWithMs).toStdString()},
                            {"removed", past.removed}});
    }
    call.reply(200, Json{{"past_members", std::move(list)}});
}

// GET /chats/{id}/join-requests, for the owner and admins.
void joinRequests(Call& call) {
    const Chat* chat = runGroup(call);
    if (!chat) return;
    Json list = Json::array();
    for (const Chat::JoinRequest& request : chat->joinRequests) {
        const User* user = call.state.user(request.userId);
        // The id given here is the one decide expects as {request} in the path.
        list.push_back(Json{{"id", request.id},
                            {"username", user ? user->username.toStdString() : std::string()},
                            {"display_name", user ? nameOrNull(user->displayName) : Json()}});
    }
    call.reply(200, Json{{"requests", std::move(list)}});
}

// POST /chats/{id}/join-requests/{request}/approve or /decline
void decide(Call& call, bool approve) {
    Chat* chat = runGroup(call);
    if (!chat) return;
    bool ok = false;
    const qint64 id = call.params.value(QStringLiteral("request")).toLongLong(&ok);
    // `ok` is part of the test so that path text which is not a number matches no request. A
    // request that was decided before is no longer in the list and ends in the same 404.
    const auto found = std::find_if(chat->joinRequests.begin(), chat->joinRequests.end(),
                                    [&](const Chat::JoinRequest& r) { return ok && r.id == id; });
    if (found == chat->joinRequests.end()) return call.fail(404, QStringLiteral("That request is gone."));
    // The user's id is copied before the erase, which makes `found` invalid.
    const qint64 userId = found->userId;
    // The request goes away whichever way it is decided, so a second decision on it gets 404.
    chat->joinRequests.erase(found);
    // A decline ends with the erase above: neither the person nor the members are sent an event.
    if (approve) {
        addMember(call.state, *chat, userId);
        ServerEvent approved;
        approved.type = QStringLiteral("join_approved");
        approved.chatId = chat->id;
        approved.payload = Json{{"chat_id", chat->id}};
        approved.at = nowText();
        call.state.queueEventForUser(userId, approved);
        // The newcomer is the one left out here, because join_approved has already told them. The
        // admin who approved does receive this event, unlike in the other handlers, where the
        // caller is skipped.
        membersChanged(call.state, *chat, userId, "joined", 1);
    }
    call.reply(200, Json::object());
}
// A route's handler takes only the call, so these two small functions fix the decision for decide.
void approve(Call& call) {
    decide(call, true);
}
void declineRequest(Call& call) {
    decide(call, false);
}

// GET /group-invites/{code}: what a link leads to, for anyone signed in.
void previewInvite(Call& call) {
    const auto found = call.state.invites.find(call.params.value(QStringLiteral("code")));
    // An expiresAt that is not valid means the link never runs out. A link whose time is exactly
    // now already counts as expired.
    const bool expired = found != call.state.invites.end() && found->second.expiresAt.isValid() &&
                         found->second.expiresAt <= QDateTime::currentDateTimeUtc();
    // An unknown code, an expired link and a chat that no longer exists all leave this null and
    // give the same 404.
    const Chat* chat = found != call.state.invites.end() && !expired ? call.state.chat(found->second.chatId) : nullptr;
    if (!chat) return call.fail(404, QStringLiteral("This link does not work any more."));
    // The caller need not be a member, so the reply is kept to what a person needs before joining,
    // and says whether joining must be approved.
    call.reply(200, Json{{"chat_id", chat->id},
                         {"title", chat->title.toStdString()},
                         {"member_count", static_cast<qint64>(chat->members.size())},
                         {"needs_approval", found->second.needsApproval},
                         {"call_link", chat->callLink},
                         {"call_video", chat->callVideo}});
}

// ---- Communities ----

DevState::Community* pathCommunity(Call& call) {
    // `ok` keeps path text that is not a number from being looked up as 0; it gives 404 like an
    // unknown id. On null the answer has been sent, and the caller just returns.
    bool ok = false;
    const qint64 id = call.params.value(QStringLiteral("id")).toLongLong(&ok);
    const auto found = ok ? call.state.communities.find(id) : call.state.communities.end();
    if (found == call.state.communities.end()) {
        call.fail(404, QStringLiteral("Community not found."));
        return nullptr;
    }
    return &found->second;
}

// Whether the user takes part in the community: a member of its announcement chat or of one of its groups.
bool inCommunity(DevState& state, const DevState::Community& community, qint64 userId) {
    // The announcement chat is tried first, but being in one of the groups is enough. Somebody who
    // has left the announcement chat and is still in a group therefore takes part. Ids whose chat
    // is not found are skipped.
    const Chat* announce = state.chat(community.announceChatId);
    if (announce && announce->memberOf(userId)) return true;
    for (qint64 id : community.chatIds)
        if (const Chat* chat = state.chat(id); chat && chat->memberOf(userId)) return true;
    return false;
}

// The rights come from two places: the owner id stored on the community, and the roles in its
// announcement chat. Making somebody an admin of that chat thus lets them run the community.
bool runsCommunity(DevState& state, const DevState::Community& community, qint64 userId) {
    const Chat* announce = state.chat(community.announceChatId);
    return community.ownerId == userId || (announce && announce->runBy(userId));
}

// The result depends on the viewer: "joined" and "my_role" are worked out for viewerId, so don't
// send one viewer's copy to another. The groups are listed whether or not the viewer is in them,
// so that they can find those to join.
Json communityJson(DevState& state, const DevState::Community& community, qint64 viewerId) {
    const Chat* announce = state.chat(community.announceChatId);
    Json groups = Json::array();
    for (qint64 id : community.chatIds)
        if (const Chat* chat = state.chat(id))
            groups.push_back(Json{{"chat_id", chat->id},
                                  {"title", chat->title.toStdString()},
                                  {"member_count", static_cast<qint64>(chat->members.size())},
                                  {"joined", chat->memberOf(viewerId) != nullptr}});
    QString role = QStringLiteral("member");
    // Ownership is tested before the admin role, because the owner may run the announcement chat
    // as well and should be shown as the owner.
    if (community.ownerId == viewerId)
        role = QStringLiteral("owner");
    else if (announce && announce->runBy(viewerId))
        role = QStringLiteral("admin");
    // The member count is that of the announcement chat, not the sum of the groups, so a person in
    // two groups is not counted twice. It is 0 when that chat is not found.
    return Json{{"id", community.id},
                {"name", community.name.toStdString()},
                {"description", nameOrNull(community.description)},
                {"member_count", announce ? static_cast<qint64>(announce->members.size()) : 0},
                {"my_role", role.toStdString()},
                {"announce_chat_id", community.announceChatId},
                {"groups", std::move(groups)}};
}

// A group the caller may bring into a community, or an error text.
QString cannotJoinCommunity(const Chat* chat, qint64 userId) {
    // A chat that does not exist and one the caller is not in get the same text, so the caller
    // can't tell which it was. The null test has to come first, as the later lines use the chat.
    if (!chat || !chat->memberOf(userId)) return QStringLiteral("Chat not found.");
    // Announcement chats and call links can have the type "group" too, so the type alone would let
    // them in.
    if (!isGroup(*chat) || chat->announce || chat->callLink) return QStringLiteral("Only groups can be in a community.");
    if (!chat->runBy(userId)) return QStringLiteral("Only groups you run can be added.");
    // A group belongs to at most one community at a time; removeCommunityGroup clears this field
    // and frees it for another.
    if (chat->communityId) return QStringLiteral("That group is in a community already.");
    if (chat->anonymous()) return QStringLiteral("Anonymous groups can't be in a community.");
    // Empty text means the group may join, so callers test the result with isEmpty.
    return {};
}

// Brings the group's members into the announcement chat.
void joinAnnouncements(DevState& state, Chat& announce, const Chat& group) {
    // addMember passes over those who are there already, so a person who is in several of the
    // groups is added once. The loop needs `group` and `announce` to be different chats, as it
    // adds to one list while reading the other; cannotJoinCommunity ensures this by refusing
    // announcement chats.
    for (const ChatMember& member : group.members) addMember(state, announce, member.userId);
}

// POST /communities {"name", "description"?, "chat_ids": [...]}
void createCommunity(Call& call) {
    const TextField name = textField(call.body, "name");
    const TextField description = textField(call.body, "description");
    const auto ids = call.body.find("chat_ids");
    Validation errors;
    if (!name.value || name.value->trimmed().isEmpty() || name.value->trimmed().size() > kMaxTitle)
        errors.add("name", QStringLiteral("The name must have 1 to 100 characters."));
    if (description.wrongType || (description.value && description.value->size() > kMaxDescription))
        errors.add("description", QStringLiteral("The description may have at most 500 characters."));
    // The groups are gathered and checked before anything is created, so a refusal leaves no
    // half-made community behind. An empty list is accepted and gives a community without groups.
    std::vector<Chat*> groups;
    if (ids == call.body.end() || !ids->is_array()) {
        errors.add("chat_ids", QStringLiteral("The chat ids must be a list."));
    } else {
        for (const Json& id : *ids) {
            // An entry that is not an integer gives null, which cannotJoinCommunity reports as a
            // chat not found.
            Chat* chat = id.is_number_integer() ? call.state.chat(id.get<qint64>()) : nullptr;
            const QString refusal = cannotJoinCommunity(chat, call.user->id);
            if (!refusal.isEmpty()) {
                errors.add("chat_ids", refusal);
                // The first refused chat ends the loop, so at most one of the chats is reported.
                break;
            }
            // Repeated ids are dropped here: [7, 7, 9] gives two groups. cannotJoinCommunity can't
            // notice the repeat, because communityId is only set further down.
            if (std::find(groups.begin(), groups.end(), chat) == groups.end()) groups.push_back(chat);
        }
    }
    if (errors.hasErrors()) return errors.fail(call);

    // A community is known by the id of its announcement chat.
    Chat& announce = call.state.addChat(QStringLiteral("group"), name.value->trimmed(), call.user->id, {});
    const qint64 id = announce.id;
    // This flag is what later tells the announcement chat from an ordinary group, for example when
    // cannotJoinCommunity refuses it.
    announce.announce = true;
    announce.communityId = id;
    DevState::Community& community = call.state.communities[id];
    community.id = id;
    community.name = name.value->trimmed();
    community.description = description.value.value_or(QString()).trimmed();
    community.ownerId = call.user->id;
    community.announceChatId = announce.id;
    for (Chat* group : groups) {
        // The link is kept on both sides, the group's communityId and the community's chatIds, and
        // the two must be changed together.
        group->communityId = id;
        community.chatIds.push_back(group->id);
        joinAnnouncements(call.state, announce, *group);
        tellMembers(call.state, *group, call.user->id, QStringLiteral("chat_changed"), Json::object());
    }
    call.reply(201, Json{{"community", communityJson(call.state, community, call.user->id)}});
}

// GET /communities/{id}
void showCommunity(Call& call) {
    const DevState::Community* community = pathCommunity(call);
    if (!community) return;
    // Someone outside the community gets the same 404 as for an unknown id, so the answer doesn't
    // reveal that it exists.
    if (!inCommunity(call.state, *community, call.user->id))
        return call.fail(404, QStringLiteral("Community not found."));
    call.reply(200, Json{{"community", communityJson(call.state, *community, call.user->id)}});
}

// POST /communities/{id}/groups {"chat_id"}
void addCommunityGroup(Call& call) {
    DevState::Community* community = pathCommunity(call);
    if (!community) return;
    // Two rights are needed: running the community, checked here, and running the group being
    // added, checked by cannotJoinCommunity below.
    if (!runsCommunity(call.state, *community, call.user->id))
        return call.fail(403, QStringLiteral("Only the community's admins can add groups."));
    const auto id = call.body.find("chat_id");
    // A missing or non-integer chat_id becomes null and is answered as a chat not found.
    Chat* chat = id != call.body.end() && id->is_number_integer() ? call.state.chat(id->get<qint64>()) : nullptr;
    if (const QString refusal = cannotJoinCommunity(chat, call.user->id); !refusal.isEmpty())
        return call.fail(422, refusal, Json{{"chat_id", {refusal.toStdString()}}});
    chat->communityId = community->id;
    community->chatIds.push_back(chat->id);
    // The group's members join the announcement chat before the reply is built, so the member
    // count in it includes them.
    if (Chat* announce = call.state.chat(community->announceChatId)) joinAnnouncements(call.state, *announce, *chat);
    tellMembers(call.state, *chat, call.user->id, QStringLiteral("chat_changed"), Json::object());
    call.reply(200, Json{{"community", communityJson(call.state, *community, call.user->id)}});
}

// DELETE /communities/{id}/groups/{chat}
void removeCommunityGroup(Call& call) {
    DevState::Community* community = pathCommunity(call);
    if (!community) return;
    if (!runsCommunity(call.state, *community, call.user->id))
        return call.fail(403, QStringLiteral("Only the community's admins can remove groups."));
    const qint64 chatId = call.params.value(QStringLiteral("chat")).toLongLong();
    // Only the right to run the community was checked; the caller need not run or even be in the
    // group that is taken out.
    const auto found = std::find(community->chatIds.begin(), community->chatIds.end(), chatId);
    if (found == community->chatIds.end()) return call.fail(404, QStringLiteral("That group is not in the community."));
    community->chatIds.erase(found);
    // The entry is already gone from the community's list, so this also works when the chat itself
    // is not found. The group's members are not taken out of the announcement chat.
    if (Chat* chat = call.state.chat(chatId)) {
        chat->communityId.reset();
        tellMembers(call.state, *chat, call.user->id, QStringLiteral("chat_changed"), Json::object());
    }
    call.reply(200, Json{{"community", communityJson(call.state, *community, call.user->id)}});
}

// POST /communities/{id}/groups/{chat}/join: a member of the community joins one of its groups.
void joinCommunityGroup(Call& call) {
    DevState::Community* community = pathCommunity(call);
    if (!community) return;
    if (!inCommunity(call.state, *community, call.user->id))
        return call.fail(404, QStringLiteral("Community not found."));
    const qint64 chatId = call.params.value(QStringLiteral("chat")).toLongLong();
    // The chat is looked up only when this community lists it. Otherwise a member of one community
    // could join any chat by putting its id in the path.
    Chat* chat = std::find(community->chatIds.begin(), community->chatIds.end(), chatId) != community->chatIds.end()
                     ? call.state.chat(chatId)
                     : nullptr;
    if (!chat) return call.fail(404, QStringLiteral("That group is not in the community."));
    // Joining again changes nothing, sends no event and still answers 200.
    if (!chat->memberOf(call.user->id)) {
        addMember(call.state, *chat, call.user->id);
        membersChanged(call.state, *chat, call.user->id, "joined", 1);
    }
    call.reply(200, Json::object());
}

// ---- Policy and preferences ----

// PATCH /chats/{id}/policy {"settings"?: changed settings (null removes one), "locked"?: bool}
void updatePolicy(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const ChatMember* me = chat->memberOf(call.user->id);
    const bool owner = me->role == QLatin1String("owner");
    // In a direct chat both people may change the policy, and the lock checks below leave direct
    // chats out for the same reason: nobody there is above the other.
    const bool runs = chat->runBy(call.user->id) || (chat->type == QLatin1String("direct"));
    const auto settings = call.body.find("settings");
    const auto locked = call.body.find("locked");
    // A null "settings" or "locked" is treated as if it had not been sent. Inside "settings",
    // though, null removes a key.
    const bool hasSettings = settings != call.body.end() && !settings->is_null();
    const bool hasLock = locked != call.body.end() && !locked->is_null();
    Validation errors;
    if (hasSettings && !settings->is_object()) errors.add("settings", QStringLiteral("The settings must be an object."));
    if (hasLock && !locked->is_boolean()) errors.add("locked", QStringLiteral("The lock must be true or false."));
    if (errors.hasErrors()) return errors.fail(call);
    if (!runs) return call.fail(403, QStringLiteral("Only the group's owner and admins can change its rules."));
    // Only a real change of the lock is reserved for the owner. An admin who sends back the value
    // already in force passes this check.
    if (hasLock && locked->get<bool>() != chat->locked && !owner && chat->type != QLatin1String("direct"))
        return call.fail(403, QStringLiteral("Only the owner can lock the rules."));
    // The lock tested is the one in force before this request, and all the checks come before the
    // first change, so a refused request applies nothing.
    if (hasSettings && chat->locked && !owner && chat->type != QLatin1String("direct"))
        return call.fail(403, QStringLiteral("The owner has locked this chat's rules."));
    // The settings are merged key by key and the others stay. With {"a": 1, "info_by": "admins"},
    // sending {"info_by": null, "b": 2} leaves {"a": 1, "b": 2}. Values are stored as they come,
    // which is why mayEditInfo tests the type before reading one.
    if (hasSettings)
        for (auto it = settings->begin(); it != settings->end(); ++it) {
            if (it.value().is_null())
                chat->policy.erase(it.key());
            else
                chat->policy[it.key()] = it.value();
        }
    // The lock is set last, so the owner can change rules and lock them in one request.
    if (hasLock) chat->locked = locked->get<bool>();
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    tellMembers(call.state, *chat, call.user->id, QStringLiteral("policy_changed"), Json::object());
    call.reply(200, Json::object());
}

// PATCH /chats/{id}/recording {"call_recording": bool}: whether members may record the group's calls; the
// owner, and admins while the rules are not locked.
void updateRecording(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const auto allowed = call.body.find("call_recording");
    if (allowed == call.body.end() || !allowed->is_boolean())
        return call.fail(422, QStringLiteral("Say whether calls may be recorded."),
                         Json{{"call_recording", {"Say whether calls may be recorded."}}});
    if (chat->type == QLatin1String("direct")) return call.fail(403, QStringLiteral("Only groups have this setting."));
    const ChatMember* me = chat->memberOf(call.user->id);
    const bool owner = me->role == QLatin1String("owner");
    if (!chat->runBy(call.user->id))
        return call.fail(403, QStringLiteral("Only the group's owner and admins can change its rules."));
    // While the rules are locked an admin is refused even when sending the value already set,
    // unlike the "locked" field in updatePolicy.
    if (chat->locked && !owner) return call.fail(403, QStringLiteral("The owner has locked this chat's rules."));
    chat->callRecording = allowed->get<bool>();
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    tellMembers(call.state, *chat, call.user->id, QStringLiteral("chat_changed"), Json::object());
    call.reply(200, Json{{"call_recording", chat->callRecording}});
}

// PATCH /chats/{id}/family {"family": bool}: whether the group is a family group (at most 20 people); the
// owner, and admins while the rules are not locked.
void updateFamily(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const auto family = call.body.find("family");
    if (family == call.body.end() || !family->is_boolean())
        return call.fail(422, QStringLiteral("Say whether this is a family group."),
                         Json{{"family", {"Say whether this is a family group."}}});
    if (chat->type == QLatin1String("direct")) return call.fail(403, QStringLiteral("Only groups can be family groups."));
    const ChatMember* me = chat->memberOf(call.user->id);
    const bool owner = me->role == QLatin1String("owner");
    if (!chat->runBy(call.user->id))
        return call.fail(403, QStringLiteral("Only the group's owner and admins can change its rules."));
    if (chat->locked && !owner) return call.fail(403, QStringLiteral("The owner has locked this chat's rules."));
    constexpr size_t kMostPeople = 20;
    // Exactly 20 people is allowed and 21 is refused. The size matters only when turning the
    // setting on; turning it off always passes this check.
    if (family->get<bool>() && chat->members.size() > kMostPeople)
        return call.fail(422, QStringLiteral("A family group can have up to 20 people."));
    chat->family = family->get<bool>();
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    tellMembers(call.state, *chat, call.user->id, QStringLiteral("chat_changed"), Json::object());
    // `family` is an optional, and the assignment above has just filled it, so reading it here
    // can't fail.
    call.reply(200, Json{{"family", *chat->family}});
}

// PATCH /chats/{id}/prefs {"prefs": {...}}: the caller's own preferences in the chat, kept whole.
void updatePrefs(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const auto prefs = call.body.find("prefs");
    if (prefs == call.body.end() || !prefs->is_object())
        return call.fail(422, QStringLiteral("The preferences must be an object."));
    // The object sent replaces the caller's earlier one instead of being merged as in
    // updatePolicy, so a key left out is lost. No event goes out, since the entry is stored under
    // the caller's own id and concerns nobody else.
    chat->prefs[call.user->id] = *prefs;
    call.reply(200, Json::object());
}

// Each route asks for a signed-in user, and the handlers depend on it: they read call.user without
// testing it for null. The names in braces must match those the handlers look up, such as
// "member", "request", "code" and "chat".
constexpr Route kGroupRoutes[] = {
    {"POST", "/chats/{id}/members", Access::Authenticated, addMembers},
    {"DELETE", "/chats/{id}/members/{member}", Access::Authenticated, removeMember},
    {"PATCH", "/chats/{id}/members/{member}/role", Access::Authenticated, setRole},
    {"POST", "/chats/{id}/transfer", Access::Authenticated, transfer},
    {"PATCH", "/chats/{id}", Access::Authenticated, updateInfo},
    {"POST", "/chats/{id}/avatar", Access::Authenticated, setAvatar},
    {"DELETE", "/chats/{id}/avatar", Access::Authenticated, removeAvatar},
    {"GET", "/chats/{id}/avatar", Access::Authenticated, chatAvatar},
    {"GET", "/chats/{id}/past-members", Access::Authenticated, pastMembers},
    {"GET", "/chats/{id}/join-requests", Access::Authenticated, joinRequests},
    {"POST", "/chats/{id}/join-requests/{request}/approve", Access::Authenticated, approve},
    {"POST", "/chats/{id}/join-requests/{request}/decline", Access::Authenticated, declineRequest},
    {"GET", "/group-invites/{code}", Access::Authenticated, previewInvite},
    {"POST", "/communities", Access::Authenticated, createCommunity},
    {"GET", "/communities/{id}", Access::Authenticated, showCommunity},
    {"POST", "/communities/{id}/groups", Access::Authenticated, addCommunityGroup},
    {"DELETE", "/communities/{id}/groups/{chat}", Access::Authenticated, removeCommunityGroup},
    {"POST", "/communities/{id}/groups/{chat}/join", Access::Authenticated, joinCommunityGroup},
    {"PATCH", "/chats/{id}/policy", Access::Authenticated, updatePolicy},
    {"PATCH", "/chats/{id}/recording", Access::Authenticated, updateRecording},
    {"PATCH", "/chats/{id}/family", Access::Authenticated, updateFamily},
    {"PATCH", "/chats/{id}/prefs", Access::Authenticated, updatePrefs},
};

}  // namespace

void addGroupRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kGroupRoutes);
}

// A request to join through a link that needs approval: kept once per person, and told to the group's
// owner and admins.
void requestToJoin(DevState& state, Chat& chat, const User& user) {
    // Asking again while a request is pending changes nothing and sends no second event. Once the
    // request is decided it is out of the list, so the person can ask anew.
    for (const Chat::JoinRequest& request : chat.joinRequests)
        if (request.userId == user.id) return;
    // The counter belongs to the state and not to the chat, so request ids differ between chats as
    // well. It is raised before use.
    chat.joinRequests.push_back(Chat::JoinRequest{++state.lastJoinRequestId, user.id});
    ServerEvent event;
    event.type = QStringLiteral("join_request");
    event.chatId = chat.id;
    event.payload = Json{{"username", user.username.toStdString()}, {"display_name", nameOrNull(user.displayName)}};
    event.at = nowText();
    // tellMembers would reach every member, so this loop picks the recipients by role. The payload
    // names the person but has no request id; that comes from the join-requests list.
    for (const ChatMember& member : chat.members)
        if (member.role == QLatin1String("owner") || member.role == QLatin1String("admin"))
            state.queueEventForUser(member.userId, event);
}

}  // namespace dev
