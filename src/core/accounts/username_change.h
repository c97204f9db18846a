// Changing the account's username: the server's check and warnings, the change itself, and the typed
// events that tell this device of its own new name ("username_changed") and of a member's new name in a
// chat ("member_renamed"). The session hands both events to its UsernameChanges, which runs these.
#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/base/json.h"

class ChatInfo;
class Member;
class Session;
class UsernameChanges;

// The check endpoint's answer: without a name, whether a change is allowed now; with one, whether it is free.
class UsernameCheck {
public:
    explicit UsernameCheck(Json answer) : answer_(std::move(answer)) {}
    std::optional<bool> available() const;
    std::optional<QString> message() const;
    QStringList suggestions() const;
    // Allowed unless the server says exactly false.
    bool canChange() const;
    std::optional<QDateTime> nextChangeAt() const;

private:
    Json answer_;
};

// What leaving chats behind means: people left behind who are in groups the user keeps, and safe people
// who keep getting the user's alerts under the new name.
struct RenameWarnings {
    struct KeptGroups {
        QList<qint64> chatIds;
        QString username;
    };
    QList<KeptGroups> inKeptGroups;
    QStringList safePeople;

    static RenameWarnings fromJson(const Json& warnings);
    // Every chat id of inKeptGroups once, in order of first appearance.
    QList<qint64> groupIds() const;
};

// True only when the server marked the chat as left behind by a username change.
bool leftBehind(const ChatInfo& chat);

// "<nickname or display name or @old> is now @new".
QString renamedLine(const std::optional<Member>& member, const QString& oldName, const QString& newName);
// "5 March 2026".
QString renameDate(const QDate& date);

// The session's UsernameChanges, with the handler of the two rename events in place.
UsernameChanges& usernameChangeFor(Session& session);

namespace username_change {

// GET /me/username/check, with "username" when a name is given.
QCoro::Task<UsernameCheck> check(Session& session, std::optional<QString> username = std::nullopt);
// The warnings for leaving these chats behind; none asked for an empty list.
QCoro::Task<RenameWarnings> warnings(Session& session, QList<qint64> chatIds);
// POST /me/username; gives the new username after switching this device to it.
QCoro::Task<QString> change(Session& session, QString username, QList<qint64> dropChats, QString password,
                            std::optional<Json> proof = std::nullopt);
// Takes on the new own name (telling the account list) and mutes the chats left behind, then refreshes the
// chat list.
QCoro::Task<void> switchTo(Session& session, QString username, QList<qint64> leftBehind);
// One typed event; true when the chat list should be refreshed after the batch.
QCoro::Task<bool> event(Session& session, QString type, std::optional<qint64> chatId, qint64 eventId,
                        Json payload);

}  // namespace username_change
