// The menu of one chat row (a long press or a secondary click): the device-only switches of the chat and
// the move into the hidden chats. And the list menu's broadcast: one text sent to several chats, one
// chat after the other.
//
// Both answer through the pane they were opened from: once the pane has gone, the choices that only write
// the chat's local map still happen, and nothing is shown.
#pragma once

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/chat/models.h"

class Session;
class QListView;
class TextField;

// The most chats that may be pinned, counted over every chat the session knows.
inline constexpr int kPinLimit = 3;

// Shows the chat's menu over the pane and carries out the choice; returns when done. openVault leads to
// the hidden chats (and so to their set-up) when there is no vault yet.
QCoro::Task<void> chatMenu(QPointer<QWidget> pane, QPointer<Session> session, qint64 chatId,
                           std::function<void()> openVault);
// Carries out one value of the menu ("pin", "fav", "mute", "archive", "unread", "wipe", "hide") for the
// chat as it was when the menu opened.
QCoro::Task<void> chatMenuChoice(QPointer<QWidget> pane, QPointer<Session> session, ChatInfo chat, QString value,
                                 std::function<void()> openVault);

// The chats a broadcast may go to, in the session's order: neither requests, nor hidden, nor notes.
QList<ChatInfo> broadcastCandidates(const QList<ChatInfo>& chats);

struct BroadcastAnswer {
    QList<qint64> chats;  // in the order they were ticked
    QString text;         // as typed
};
// The broadcast dialog over the context: the answer when it closed with "Send", else none.
QCoro::Task<std::optional<BroadcastAnswer>> askBroadcast(QWidget* context, QList<ChatInfo> candidates);
// The dialog, then the sending behind the busy dialog: the trimmed text to every ticked chat in the order
// of ticking, each send awaited; a send that fails outright stops the rest.
QCoro::Task<void> broadcast(QPointer<QWidget> pane, QPointer<Session> session);

// The candidates of the broadcast dialog, each with its tick box.
class BroadcastModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kChatIdRole = Qt::UserRole + 1;

    explicit BroadcastModel(QList<ChatInfo> candidates, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Ticks or unticks the row's chat.
    void toggle(int row);
    // The ticked chat ids, in the order they were ticked.
    const QList<qint64>& ticked() const { return m_ticked; }

private:
    QList<ChatInfo> m_candidates;
    QList<qint64> m_ticked;
};

// The dialog's content: the message field over the list of candidates, "Cancel" and "Send".
class BroadcastDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 420;

    explicit BroadcastDialog(QList<ChatInfo> candidates, QWidget* parent = nullptr);
    // The dialog asks for its size; a narrower window gives it less width.
    QSize sizeHint() const override { return {kWidth, kHeight}; }
    BroadcastModel* model() const { return m_model; }
    QListView* list() const { return m_list; }
    TextField* message() const { return m_message; }
    BroadcastAnswer answer() const;

private:
    BroadcastModel* m_model;
    QListView* m_list;
    TextField* m_message;
};
