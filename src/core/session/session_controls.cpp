// Controls on earlier messages: reactions, edits (and the mark that a voice message was played), deletions
// for everyone, poll votes, pins and keeps. The same rules apply on every device, to controls that arrive
// and to the user's own. A control that does not apply is dropped without a word.
//
// Who a control comes from: the member id it names, and me only when the caller says so (`mine`). A
// control that names no sender and is not mine has no author. It must not act as me, so it sets no
// reaction or vote, edits and deletes nothing, and pins only as another member would.
#include <QDateTime>
#include <QPointer>
#include <QStringList>

#include "core/chat/anon_polls.h"
#include "core/chat/chat_rules.h"
#include "core/chat/labels.h"
#include "core/chat/group_perms.h"
#include "core/chat/group_rules.h"
#include "core/chat/lines.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

constexpr qsizetype kPinsKept = 3;
constexpr qsizetype kReactPreviewLength = 40;

bool is(const QString& kind, const char* name) {
    return kind == QLatin1String(name);
}

QString kindOfRow(const Json& row) {
    return json::string(row, "kind", QStringLiteral("text"));
}

std::optional<QDateTime> timeOf(const QString& text) {
    return parseUtcTime(text);
}

// {key: value}; built outside coroutines (GCC 12 cannot brace-initialise JSON from literals inside one).
Json entry(const char* key, Json value) {
    Json object = Json::object();
    object[key] = std::move(value);
    return object;
}

// A copy of the row's object under key, or an empty object.
Json objectOf(const Json& row, const char* key) {
    return json::optObject(row, key).value_or(Json::object());
}

// The vote's options when "o" is a list of integers; nothing otherwise.
std::optional<Json> optionsOf(const Json& payload) {
    const Json* options = json::find(payload, "o");
    if (!options || !options->is_array()) return std::nullopt;
    for (const Json& option : *options)
        if (!option.is_number_integer()) return std::nullopt;
    return *options;
}

// The chat's local "pins" and "pin_until" after pinning (on) or unpinning the message: newest pin
// first, at most three, end times only for the pins kept. Pins that ran out are left out.
Json pinsAfter(const ChatInfo& chat, const QString& id, bool on, const std::optional<QString>& until) {
    QStringList pins = chat.pins();
    pins.removeAll(id);
    Json ends = objectOf(chat.local(), "pin_until");
    ends.erase(id.toStdString());
    if (on) {
        pins.prepend(id);
        if (until) ends[id.toStdString()] = *until;
    }
    pins = pins.mid(0, kPinsKept);

    Json kept = Json::array();
    for (const QString& pin : pins) kept.push_back(pin);
    Json keptEnds = Json::object();
    for (const auto& [pin, end] : ends.items())
        if (pins.contains(QString::fromStdString(pin))) keptEnds[pin] = end;
    Json local = Json::object();
    local["pins"] = std::move(kept);
    local["pin_until"] = std::move(keptEnds);
    return local;
}

// The row's reactions with the reactor's set to the reaction, or removed for an empty one.
Json reactionsAfter(const Json& row, const QString& reactor, const QString& reaction) {
    Json reactions = objectOf(row, "reactions");
    if (reaction.isEmpty())
        reactions.erase(reactor.toStdString());
    else
        reactions[reactor.toStdString()] = reaction;
    return reactions;
}

// "Reacted 👍 to "…"" with the row's preview, cut after 40 characters.
QString reactionLine(const QString& reaction, const Json& row) {
    QString preview = lines::previewOf(kindOfRow(row), row);
    if (preview.size() > kReactPreviewLength) preview = preview.left(kReactPreviewLength) + QChar(0x2026);
    return QStringLiteral("Reacted ") + reaction + QStringLiteral(" to \"") + preview + QLatin1Char('"');
}

// What a deletion for everyone leaves of the row.
Json deletedChanges(bool byAdmin) {
    Json changes = Json::object();
    changes["body"] = "";
    changes["kind"] = "deleted";
    for (const char* key : {"media", "reply", "poll", "contact"}) changes[key] = nullptr;
    if (byAdmin) changes["admin_deleted"] = true;
    return changes;
}

Json editChanges(const QString& body) {
    Json changes = Json::object();
    changes["body"] = body;
    changes["edited"] = true;
    return changes;
}

// Keeping exempts the row from disappearing; ending it gives the row the chat's disappearing time again
// (counted from the row's time), or no end at all.
Json keepChanges(const Json& row, bool on, qint64 disappearingSeconds) {
    Json changes = Json::object();
    changes["kept"] = on ? Json(true) : Json();
    changes["expires"] = nullptr;
    if (on || disappearingSeconds < 1) return changes;
    if (const std::optional<QDateTime> at = timeOf(json::string(row, "at")))
        changes["expires"] = payload::isoUtc(at->addSecs(disappearingSeconds));
    return changes;
}

Json voteChanges(const Json& row, const QString& voter, const Json& options, bool myAnonymousVote) {
    Json votes = objectOf(row, "votes");
    votes[voter.toStdString()] = options;
    Json changes = entry("votes", std::move(votes));
    if (myAnonymousVote) changes["my_vote"] = options;
    return changes;
}

bool anonymousPoll(const Json& row) {
    const Json* poll = json::find(row, "poll");
    return poll && json::flag(*poll, "anon");
}

// The queued form of a control for a hidden row: {"k": kind, "p": payload, "from": sender or null,
// "server_at": the server's time when known, "mine" and "admin" when true}. The server's time goes along
// so that an edit or deletion applied when the vault opens is still held to the chat's windows.
Json vaultControl(const QString& kind, const Json& payload, std::optional<qint64> sender,
                  const QString& serverAt, bool mine, bool fromAdmin) {
    Json control = Json::object();
    control["k"] = kind;
    control["p"] = payload;
    control["from"] = sender ? Json(*sender) : Json();
    if (!serverAt.isEmpty()) control["server_at"] = serverAt;
    if (mine) control["mine"] = true;
    if (fromAdmin) control["admin"] = true;
    return control;
}

}  // namespace

// One control on its way to its target message.
struct Session::Control {
    qint64 chatId = 0;
    QString kind;
    QString target;  // the id of the message it changes
    Json payload;
    std::optional<qint64> sender;
    bool mine = false;
    QString serverAt;
    bool fromAdmin = false;
    // The target is a hidden row, read from the open vault: changes go back into the vault.
    bool hidden = false;

    // The reactor or voter key: the sender's member id, "me" for my own control without one; nothing for
    // a control without an author.
    std::optional<QString> actorKey() const {
        if (sender) return QString::number(*sender);
        if (mine) return QStringLiteral("me");
        return std::nullopt;
    }
    // The control comes from the row's author.
    bool byAuthorOf(const Json& row) const {
        if (sender && json::optInt(row, "from") == sender) return true;
        return mine && json::flag(row, "mine");
    }
};

QCoro::Task<void> Session::applyControl(qint64 chatId, QString kind, Json payload,
                                        std::optional<qint64> sender, bool mine, QString serverAt,
                                        bool fromAdmin) {
    QPointer<Session> self(this);
    const std::optional<QString> target = json::optString(payload, "id");
    if (!target) co_return;
    Control control;
    control.chatId = chatId;
    control.kind = kind;
    control.target = *target;
    control.payload = std::move(payload);
    control.sender = sender;
    control.mine = mine;
    control.serverAt = std::move(serverAt);
    control.fromAdmin = fromAdmin;

    if (is(kind, "pin")) {
        co_await applyPin(std::move(control));
        co_return;
    }
    std::optional<Json> row = co_await store_.message(control.target);
    if (!self) co_return;
    if (!row && vaultKey_) {
        // The vault is open: the change goes to the opened hidden row.
        const std::optional<qint64> hiddenIn = co_await store_.vaultRowChat(control.target);
        if (!self || !vaultKey_ || hiddenIn != chatId) co_return;
        const DeviceKeys keys = *vaultKey_;
        row = co_await store_.vaultMessage(control.target, keys);
        if (!self || !row) co_return;
        control.hidden = true;
    }
    if (!row) {
        // A hidden row's change waits sealed for the vault, whose key may not be loaded in the session yet.
        const std::optional<QString> vaultKey = co_await vaultSealKey();
        if (self && vaultKey) co_await queueForVault(std::move(control));
        co_return;
    }
    if (json::optInt(*row, "chat_id") != chatId) co_return;
    if (is(kind, "vote") && !optionsOf(control.payload)) co_return;

    if (is(kind, "react"))
        co_await applyReact(std::move(control), std::move(*row));
    else if (is(kind, "edit"))
        co_await applyEdit(std::move(control), std::move(*row));
    else if (is(kind, "del"))
        co_await applyDelete(std::move(control), std::move(*row));
    else if (is(kind, "keep"))
        co_await applyKeep(std::move(control), std::move(*row));
    else if (is(kind, "vote"))
        co_await applyVote(std::move(control), std::move(*row));
    else
        co_return;
    if (self) notifyChanged();
}

// ---- Pins ----

QCoro::Task<void> Session::applyPin(Control control) {
    QPointer<Session> self(this);
    if (const std::optional<ChatInfo> chat = chatById(control.chatId)) {
        const bool allowed =
            control.mine ? canPinHere(*chat)
                         : pinCounts(*chat, control.fromAdmin ||
                                                (control.sender && isAdmin(control.chatId, control.sender)));
        if (!allowed) co_return;
    }
    // The stored map, not the cached list: pins earlier in the same pass are already in it.
    const std::optional<Json> stored = co_await store_.chat(control.chatId);
    if (!self) co_return;
    const bool on = json::flag(control.payload, "on");
    const std::optional<QString> until = on ? json::optString(control.payload, "until") : std::nullopt;
    const ChatInfo chat(stored.value_or(Json::object()));
    co_await store_.setLocal(control.chatId, pinsAfter(chat, control.target, on, until));
    if (self && !disposed_) co_await loadCachedChats();
}

// ---- Messages of hidden chats ----

// A control whose target is a sealed row of a hidden chat. With the vault closed it is queued sealed to
// the vault key and applied when the vault opens; one without an author is not queued, as it would come
// back looking like my own.
QCoro::Task<void> Session::queueForVault(Control control) {
    QPointer<Session> self(this);
    const std::optional<qint64> hiddenIn = co_await store_.vaultRowChat(control.target);
    if (!self || hiddenIn != control.chatId) co_return;
    // Opened while this control was on its way: it is applied as any other.
    if (vaultKey_) {
        co_await applyControl(control.chatId, control.kind, control.payload, control.sender, control.mine,
                              control.serverAt, control.fromAdmin);
        co_return;
    }
    // A control with no author would come back out of the queue looking like mine.
    if (!control.sender && !control.mine) co_return;
    const Json queued = vaultControl(control.kind, control.payload, control.sender, control.serverAt,
                                     control.mine, control.fromAdmin);
    co_await store_.queueVaultControl(control.chatId, queued, *vaultPub_);
}

// Stores the changes in the control's target row, plain or hidden.
QCoro::Task<void> Session::patchTarget(const Control& control, Json changes) {
    if (!control.hidden) {
        co_await store_.patchMessage(control.target, std::move(changes));
        co_return;
    }
    // The vault closed meanwhile: the row cannot be opened to take the change.
    if (!vaultKey_ || !vaultPub_) co_return;
    const DeviceKeys keys = *vaultKey_;
    const QString pub = *vaultPub_;
    co_await store_.patchVaultMessage(control.target, std::move(changes), keys, pub);
}

// ---- Reactions ----

QCoro::Task<void> Session::applyReact(Control control, Json row) {
    QPointer<Session> self(this);
    const std::optional<QString> reactor = control.actorKey();
    if (!reactor) co_return;
    const QString reaction = json::string(control.payload, "e");
    co_await patchTarget(control, entry("reactions", reactionsAfter(row, *reactor, reaction)));
    if (!self) co_return;

    // Someone else reacted to my message.
    if (reaction.isEmpty() || !json::flag(row, "mine") || !control.sender || control.mine) co_return;
    const std::optional<ChatInfo> chat = chatById(control.chatId);
    if (!chat || chat->muted() || chat->inVault() || chatOnScreen(control.chatId)) co_return;
    const bool wanted = co_await reactNotify();
    if (!self || !wanted) co_return;
    emitBanner(control.chatId, reactionLine(reaction, row));
}

QCoro::Task<bool> Session::reactNotify() {
    co_return co_await metaFlag(QStringLiteral("react_notify"), true);
}

// ---- Edits and played voice messages ----

QCoro::Task<void> Session::applyEdit(Control control, Json row) {
    QPointer<Session> self(this);
    const QString kind = kindOfRow(row);
    if (json::flag(control.payload, "played")) {
        // My voice message played by someone, or one I played on another of my devices.
        if (!is(kind, "voice") || !(json::flag(row, "mine") || control.mine)) co_return;
        co_await patchTarget(control, entry("played", true));
        co_return;
    }
    const std::optional<QString> body = json::optString(control.payload, "b");
    if (!body || is(kind, "deleted") || !control.byAuthorOf(row)) co_return;
    if (changeLate(control.chatId, row, control.serverAt, "edit_window_seconds", kDefaultEditWindowSeconds))
        co_return;
    co_await patchTarget(control, editChanges(*body));
    if (self) co_await refreshPreview(control.chatId);
}

// ---- Deletions for everyone ----

QCoro::Task<void> Session::applyDelete(Control control, Json row) {
    QPointer<Session> self(this);
    // A row deleted already has nothing left to withdraw or uncount; a repeated deletion changes nothing.
    if (is(kindOfRow(row), "deleted")) co_return;
    const bool byAuthor = control.byAuthorOf(row);
    const bool byAdmin =
        !byAuthor && (control.sender ? isAdmin(control.chatId, control.sender)
                                     : control.mine && isAdmin(control.chatId, std::nullopt));
    const bool inTime = byAuthor && !changeLate(control.chatId, row, control.serverAt,
                                                "delete_window_seconds", kDefaultDeleteWindowSeconds);
    if (!byAdmin && !inTime) co_return;

    co_await patchTarget(control, deletedChanges(byAdmin));
    if (!self) co_return;
    if (!json::flag(row, "mine") && !chatOnScreen(control.chatId)) {
        co_await store_.addUnread(control.chatId, -1);
        if (!self) co_return;
    }
    if (clearChatNotifications) clearChatNotifications(control.chatId);
    emitWithdrawn(control.chatId);
    co_await refreshPreview(control.chatId);
}

// ---- Keeps and votes ----

// Any member may keep a message for the whole chat.
QCoro::Task<void> Session::applyKeep(Control control, Json row) {
    const std::optional<ChatInfo> chat = chatById(control.chatId);
    const Json policy = chat ? chat->policy().value_or(Json::object()) : Json::object();
    const qint64 seconds = json::optInt(policy, "disappearing_seconds").value_or(0);
    co_await patchTarget(control, keepChanges(row, json::flag(control.payload, "on"), seconds));
}

QCoro::Task<void> Session::applyVote(Control control, Json row) {
    QPointer<Session> self(this);
    const std::optional<Json> options = optionsOf(control.payload);
    const std::optional<QString> voter = control.actorKey();
    if (!options || !voter) co_return;
    const bool anonymous = anonymousPoll(row);
    // In an anonymous poll the stored key does not tell who voted.
    QString key = *voter;
    if (anonymous) {
        key = co_await anon_polls::anonVoteKey(store_, control.target, *voter);
        if (!self) co_return;
    }
    co_await patchTarget(control, voteChanges(row, key, *options, anonymous && control.mine));
}

// ---- Rules shared by the kinds ----

bool Session::isAdmin(qint64 chatId, std::optional<qint64> memberId) const {
    const std::optional<ChatInfo> chat = chatById(chatId);
    if (!chat || chat->isDirect()) return false;
    if (!memberId) return detail::admin(chat->myRole());
    for (const Member& member : chat->members())
        if (json::optInt(member.map(), "member_id") == memberId) return detail::admin(member.role());
    return false;
}

// Late when the control's server time is past the row's time by more than the chat's window and the
// grace; never when either time is unknown.
bool Session::changeLate(qint64 chatId, const Json& row, const QString& serverAt, const char* policyKey,
                         qint64 defaultWindow) const {
    const std::optional<ChatInfo> chat = chatById(chatId);
    const Json policy = chat ? chat->policy().value_or(Json::object()) : Json::object();
    const Json* value = json::find(policy, policyKey);
    const qint64 window =
        value && value->is_number_integer() ? json::toInt(*value).value_or(defaultWindow) : defaultWindow;
    return changeTooLate(timeOf(serverAt), window, timeOf(json::string(row, "at")));
}

bool Session::chatOnScreen(qint64 chatId) const {
    return openChatId_ == chatId && onScreen();
}

// The last line follows the chat's newest row; a chat without rows loses it. A hidden chat keeps its
// "Hidden".
QCoro::Task<void> Session::refreshPreview(qint64 chatId) {
    QPointer<Session> self(this);
    const std::optional<Json> stored = co_await store_.chat(chatId);
    if (!self || !stored) co_return;
    if (!ChatInfo(*stored).inVault()) {
        co_await previewOf(chatId);
        if (!self) co_return;
    }
    if (!disposed_) co_await loadCachedChats();
}
