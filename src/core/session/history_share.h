// One chat's stored history shared end-to-end encrypted with another person through the server: to people
// just added to a group ("members"), as a read-only copy ("copy") and to a group's new owner ("handover").
// The sending side builds the history bundle and uploads it sealed to the receiver's devices; the receiving
// side imports a bundle that arrives and writes the system lines that tell the chat what was shared.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "core/base/json.h"

class Account;
class ChatInfo;
class Session;

class HistoryShare : public QObject {
    Q_OBJECT
public:
    // The bundle without its files stays within kJsonLimit bytes; its files share what is left of
    // kFilesLimit. Tests lower the limits in force.
    static constexpr qint64 kJsonLimit = 50'331'648;
    static constexpr qint64 kFilesLimit = 50'329'600;
    static inline qint64 jsonLimit = kJsonLimit;
    static inline qint64 filesLimit = kFilesLimit;

    explicit HistoryShare(Session& session);

    // The sharing rules: the first refusal that holds for the chat, or none when its history may go.
    static std::optional<QString> blocked(const ChatInfo& chat);
    // Why I may not give a copy of the chat: a sharing rule, or the chat's "copy_allowed" being off while I
    // may not change its settings. None when I may.
    static std::optional<QString> copyRefused(const ChatInfo& chat);
    static bool canCopy(const ChatInfo& chat);
    // Whether the chat is told when a copy of it is given ("copy_notice", on unless set off).
    static bool copyTold(const ChatInfo& chat);
    // The title a copy of the chat carries for the person it is given to (username): the chat's shown name,
    // except that a copy of my direct chat given to its other person is named after me, the name that
    // person knows the chat by.
    static QString copyTitle(const ChatInfo& chat, const Account& me, const QString& username);
    static bool canHandOver(const ChatInfo& chat);
    static bool openToMembers(const ChatInfo& chat);
    static bool canOfferOnAdd(const ChatInfo& chat);
    // A stored row that never travels: disappearing, view-once, not yet sent, locked or a system line.
    static bool leftOut(const Json& row);
    // A person of an event or of a bundle as the lines name them; me is the user's own member id.
    static QString personName(const Json* person, std::optional<qint64> me = std::nullopt);

    struct Bundle {
        QByteArray bytes;
        qint64 count = 0;
    };
    // The chat's history bundle (version 2): rows at or after since, cut to the limits, newest first.
    QCoro::Task<Bundle> bundle(qint64 chatId, std::optional<QDateTime> since);
    // Creates the share on the server, then uploads the bundle sealed to the receiver's devices; answers the
    // number of messages sent. Fails with a text for the user. A share the server made stays there when a
    // later step fails.
    QCoro::Task<qint64> send(qint64 chatId, QString mode, QString username, std::optional<QDateTime> since = {},
                             std::optional<QString> title = {});

    // QObject's own event(QEvent*) stays in reach beside this one.
    using QObject::event;
    // "history_bundle" and "history_shared" from the session's sync; starts the work and returns.
    void event(const QString& type, std::optional<qint64> chatId, const Json& payload);
    // A share that arrived for this user: opens, fetches, imports it once, then tells the server.
    QCoro::Task<void> receive(Json payload);
    // Imports a decrypted bundle into the chat; answers the number of rows stored. Throws when the bundle is
    // not an object or names a giver other than the one the server reported.
    QCoro::Task<qint64> importBundle(QByteArray bytes, std::optional<Json> giver, QString mode, qint64 shareId,
                                     qint64 chatId);
    // The members' line that history was shared in the chat.
    QCoro::Task<void> line(std::optional<qint64> chatId, Json payload);
    // The copy receiver's line in the direct chat with the giver; false when there is no such chat.
    QCoro::Task<bool> copyLine(std::optional<Json> giver, qint64 shareId, QString text);
    // Rows of the last import that were dropped: their sender was no member of the chat, or they named the
    // receiver as their writer.
    qint64 droppedLastImport() const { return dropped_; }

Q_SIGNALS:
    void received(QString type, Json payload);
    // A share was handled on this device (imported or found unopenable).
    void taken(qint64 shareId, qint64 count);

private:
    QCoro::Task<void> got(qint64 shareId);
    QCoro::Task<void> systemLine(QString id, qint64 chatId, QString body, QString at);

    QPointer<Session> session_;
    qint64 dropped_ = 0;
};

// The session's history sharing; made on first use, lives as long as the session.
HistoryShare& historyShareFor(Session& session);
