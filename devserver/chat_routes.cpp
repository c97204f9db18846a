// Chats and their members: the chat listing, one chat's details, creating direct chats and groups, and the
// device's identity key upload. Only members see a chat.
#include <QSet>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

Json nameOrNull(const QString& text) {
    return text.isEmpty() ? Json() : Json(text.toStdString());
}

// The username a member of the chat is shown by: the old one when the member left the chat behind.
QString shownUsername(const Chat& chat, const User& user) {
    const auto old = chat.leftBehind.find(user.id);
    return old != chat.leftBehind.end() ? old->second : user.username;
}

// The user map the listing and the details carry for another person.
Json personJson(const Chat& chat, const User& user) {
    return Json{{"user_id", user.id},
                {"id", user.id},
                {"username", shownUsername(chat, user).toStdString()},
                {"display_name", nameOrNull(user.displayName)}};
}

// The person as the viewer sees them: with the picture's version when its owner shows it to the viewer.
Json personFor(const DevState& state, const Chat& chat, const User& user, qint64 viewerId) {
    Json person = personJson(chat, user);
    if (!user.avatar.isEmpty() && seesAvatar(state, user, viewerId)) person["avatar"] = user.avatarVersion;
    return person;
}

Json memberJson(DevState& state, const Chat& chat, const ChatMember& member, qint64 viewerId) {
    const User* user = state.user(member.userId);
    return Json{{"member_id", member.memberId},
                {"user_id", member.userId},
                {"username", user ? shownUsername(chat, *user).toStdString() : std::string()},
                {"display_name", user ? nameOrNull(user->displayName) : Json()},
                {"role", member.role.toStdString()},
                {"you", member.userId == viewerId}};
}

// The other person of a direct chat, seen by the viewer.
const User* otherOf(DevState& state, const Chat& chat, qint64 viewerId) {
    for (const ChatMember& member : chat.members)
        if (member.userId != viewerId) return state.user(member.userId);
    return nullptr;
}

// Ready for MLS when the server offers it and every device of every member has turned it on.
bool mlsReady(DevState& state, const Chat& chat) {
    if (!state.mlsEnabled) return false;
    for (const ChatMember& member : chat.members)
        for (const Device* device : state.devicesOf(member.userId))
            if (!device->mlsOn) return false;
    return true;
}

// A chat as the viewer sees it.
Json chatJson(DevState& state, const Chat& chat, qint64 viewerId) {
    Json members = Json::array();
    for (const ChatMember& member : chat.members) members.push_back(memberJson(state, chat, member, viewerId));
    const ChatMember* me = chat.memberOf(viewerId);
    Json json{{"id", chat.id}, {"type", chat.type.toStdString()}};
    if (!chat.title.isEmpty()) json["title"] = chat.title.toStdString();
    if (!chat.policy.empty()) json["policy"] = chat.policy;
    json["members"] = std::move(members);
    json["member_count"] = static_cast<qint64>(chat.members.size());
    json["my_role"] = me ? me->role.toStdString() : std::string("member");
    json["request"] = chat.requestFor.contains(viewerId);
    if (chat.requestFor.contains(viewerId))
        if (const User* from = state.user(chat.createdBy)) {
            json["from"] = Json{{"username", from->username.toStdString()}, {"display_name", nameOrNull(from->displayName)}};
            qint64 common = 0;
            for (const Chat* other : state.chatsOf(viewerId))
                if (other->id != chat.id && other->type != QLatin1String("direct") && other->memberOf(from->id)) ++common;
            const qint64 age = from->createdAt.isValid() ? from->createdAt.daysTo(QDateTime::currentDateTimeUtc()) : 0;
            json["first_contact"] = Json{{"account_age_days", age}, {"groups_in_common", common}};
        }
    if (const auto left = chat.leftBehind.find(viewerId); left != chat.leftBehind.end()) {
        json["left_behind"] = true;
        json["left_behind_as"] = left->second.toStdString();
    }
    // Cleared details are sent as null, so that a stored copy of the chat lets go of them.
    json["description"] = nameOrNull(chat.description);
    json["avatar"] = chat.avatar.isEmpty() ? Json() : Json(chat.avatarVersion);
    json["community_id"] = chat.communityId ? Json(*chat.communityId) : Json();
    if (chat.announce) json["announce"] = true;
    if (chat.copyOf) {
        json["copy_of"] = *chat.copyOf;
        json["copy_from"] = chat.copyFrom.toStdString();
    }
    json["locked"] = chat.locked;
    if (chat.type != QLatin1String("direct")) json["call_recording"] = chat.callRecording;
    if (chat.family) json["family"] = *chat.family;
    if (me) {
        const bool runs = me->role == QLatin1String("owner") || me->role == QLatin1String("admin");
        json["can_change_policy"] = runs && (!chat.locked || me->role == QLatin1String("owner"));
        json["can_lock_policy"] = me->role == QLatin1String("owner");
        const auto prefs = chat.prefs.find(viewerId);
        json["my_prefs"] = prefs != chat.prefs.end() ? prefs->second : Json::object();
    }
    if (chat.callLink) {
        json["call_link"] = true;
        json["call_video"] = chat.callVideo;
    }
    // The epoch is listed once the chat's group exists, that is after its first accepted commit.
    if (!chat.mlsCommits.empty()) json["mls_epoch"] = chat.mlsEpoch;
    json["mls_ready"] = mlsReady(state, chat);
    json["updated_at"] = chat.updatedAt.toString(Qt::ISODateWithMs).toStdString();
    if (chat.type == QLatin1String("direct"))
        if (const User* other = otherOf(state, chat, viewerId)) json["other"] = personFor(state, chat, *other, viewerId);
    return json;
}

// GET /chats: direct chats grouped by the other person, then groups; no pending requests.
void listChats(Call& call) {
    const qint64 viewerId = call.user->id;
    Json people = Json::array();
    Json groups = Json::array();
    // The other person by user id and shown name (a chat left behind shows an older name) to its entry.
    std::map<std::pair<qint64, QString>, qsizetype> personIndex;
    Json requests = Json::array();
    for (const Chat* chat : call.state.chatsOf(viewerId)) {
        Json chatMap = chatJson(call.state, *chat, viewerId);
        if (chat->requestFor.contains(viewerId)) {
            requests.push_back(std::move(chatMap));
            continue;
        }
        if (chat->type != QLatin1String("direct")) {
            groups.push_back(std::move(chatMap));
            continue;
        }
        const User* other = otherOf(call.state, *chat, viewerId);
        if (!other) continue;
        chatMap.erase("other");  // the listing carries the person once, next to the threads
        auto [it, added] = personIndex.try_emplace({other->id, shownUsername(*chat, *other)},
                                                   static_cast<qsizetype>(people.size()));
        if (added)
            people.push_back(Json{{"user", personFor(call.state, *chat, *other, viewerId)}, {"threads", Json::array()}});
        people[static_cast<size_t>(it->second)]["threads"].push_back(std::move(chatMap));
    }
    call.reply(
        200, Json{{"people", std::move(people)}, {"groups", std::move(groups)}, {"requests", std::move(requests)}});
}

// GET /chats/{id}
void showChat(Call& call) {
    if (const Chat* chat = memberChat(call))
        call.reply(200, Json{{"chat", chatJson(call.state, *chat, call.user->id)}});
}

// The policy a chat made with the named preset starts with; an empty object for a name not known.
Json presetPolicy(const QString& name) {
    struct Preset {
        const char* name;
        int ticks;
        bool shown;
        const char* memberList;
    };
    static constexpr Preset kPresets[] = {
        {"standard", 3, true, "visible"}, {"private", 2, false, "visible"},
        {"ghost", 0, false, "visible"},   {"announcement", 4, false, "admins"},
    };
    for (const Preset& preset : kPresets) {
        if (name != QLatin1String(preset.name)) continue;
        return Json{{"tick_level", preset.ticks},       {"show_online", preset.shown},   {"show_last_seen", preset.shown},
                    {"show_typing", preset.shown},      {"show_recording", preset.shown}, {"disappearing_seconds", nullptr},
                    {"forwarding", "labelled"},          {"save_media", "allowed"},       {"screenshots", "allowed"},
                    {"anonymous_names", false},         {"member_list", preset.memberList},
                    {"record_voice_calls", "notify"},   {"record_video_calls", "notify"}};
    }
    return Json::object();
}

// The users named by "usernames", each once and never the caller; adds errors for anything else.
QList<qint64> namedUsers(Call& call, Validation& errors) {
    QList<qint64> ids;
    auto it = call.body.find("usernames");
    if (it == call.body.end() || !it->is_array()) {
        errors.add("usernames", QStringLiteral("The usernames field must be a list."));
        return ids;
    }
    for (const Json& name : *it) {
        const User* user =
            name.is_string()
                ? call.state.userByName(QString::fromStdString(name.get<std::string>()).trimmed().toLower())
                : nullptr;
        if (!user) {
            errors.add("usernames", QStringLiteral("No user has that username."));
            continue;
        }
        if (user->id == call.user->id) {
            errors.add("usernames", QStringLiteral("You cannot start a chat with yourself this way."));
            continue;
        }
        if (!ids.contains(user->id)) ids.append(user->id);
    }
    return ids;
}

// POST /chats {"type": "direct" | "group", "usernames": [...], "title"?, "preset"?, "settings"?,
// "contact_pin"?, "link_token"?}. The preset's values and then the settings become the chat's policy
// ("anonymous_names": true makes a group anonymous). A stranger reaches someone with a contact PIN only
// with that PIN or their contact link. A direct chat that exists already is
// answered as it is.
void createChat(Call& call) {
    const QString type = textField(call.body, "type").value.value_or(QString());
    const auto settings = call.body.find("settings");
    const bool hasSettings = settings != call.body.end() && !settings->is_null();
    Validation errors;
    if (type != QLatin1String("direct") && type != QLatin1String("group"))
        errors.add("type", QStringLiteral("The type must be \"direct\" or \"group\"."));
    if (hasSettings && !settings->is_object())
        errors.add("settings", QStringLiteral("The settings must be an object."));
    const QList<qint64> others = namedUsers(call, errors);
    if (!errors.has("usernames") && type == QLatin1String("direct") && others.size() != 1)
        errors.add("usernames", QStringLiteral("A direct chat needs exactly one other username."));
    if (errors.hasErrors()) return errors.fail(call);

    const qint64 me = call.user->id;
    if (type == QLatin1String("direct"))
        if (const Chat* existing = call.state.directChatBetween(me, others.first()))
            return call.reply(200, Json{{"chat", chatJson(call.state, *existing, me)}});
    if (type == QLatin1String("direct"))
        if (const User* other = call.state.user(others.first());
            other && !mayStartChat(call.state, *other, me, textField(call.body, "contact_pin").value,
                                   textField(call.body, "link_token").value))
            return call.fail(403, QStringLiteral("They only accept new chats with their contact PIN or contact link."));
    const QString title =
        type == QLatin1String("group") ? textField(call.body, "title").value.value_or(QString()) : QString();
    bool stranger = type == QLatin1String("direct") && call.state.strangerRequests;
    if (stranger)
        for (const Chat* shared : call.state.chatsOf(me))
            if (shared->memberOf(others.first())) stranger = false;
    Chat& chat = call.state.addChat(type, title.trimmed(), me, others);
    chat.createdBy = me;
    if (stranger) chat.requestFor.insert(others.first());
    // The preset named fills the policy; settings given with it change it further.
    chat.policy = presetPolicy(textField(call.body, "preset").value.value_or(QString()));
    if (hasSettings)
        for (auto it = settings->begin(); it != settings->end(); ++it) chat.policy[it.key()] = it.value();
    call.reply(201, Json{{"chat", chatJson(call.state, chat, me)}});
}

// PUT /devices/current/key {"identity_key": base64 of a 32-byte X25519 public key}. Sending the key the
// device already has again is accepted; a different key is refused, naming the field.
void putDeviceKey(Call& call) {
    const std::optional<QString> key = textField(call.body, "identity_key").value;
    const auto decoded =
        key ? QByteArray::fromBase64Encoding(key->toLatin1(), QByteArray::AbortOnBase64DecodingErrors)
            : QByteArray::FromBase64Result{};
    Validation errors;
    if (!key || !decoded || decoded.decoded.size() != 32)
        errors.add("identity_key", QStringLiteral("The identity key must be a base64 X25519 public key."));
    else if (!call.device->identityKey.isEmpty() && call.device->identityKey != *key)
        errors.add("identity_key", QStringLiteral("This device already has an identity key."));
    if (errors.hasErrors()) return errors.fail(call);
    call.device->identityKey = *key;
    call.reply(200, Json::object());
}

constexpr Route kChatRoutes[] = {
    {"GET", "/chats", Access::Authenticated, listChats},
    {"POST", "/chats", Access::Authenticated, createChat},
    {"GET", "/chats/{id}", Access::Authenticated, showChat},
    {"PUT", "/devices/current/key", Access::Authenticated, putDeviceKey},
};

}  // namespace

Json chatView(DevState& state, const Chat& chat, qint64 viewerId) {
    return chatJson(state, chat, viewerId);
}

void addChatRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kChatRoutes);
}

}  // namespace dev
