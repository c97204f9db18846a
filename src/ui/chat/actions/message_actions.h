// The message actions of one chat screen: the message menu (its sheet, its pop-up at the pointer and the
// dispatcher that runs the picked key), reactions, deleting on this device with a 5-second undo, deleting
// for everyone, the failed-message sheet and retrying, pinning, starring, forwarding, and selection mode
// with its bar. It also places the hover arrow on bubbles and the touch gestures on the list. It lives as a
// child of its screen and is made by it; hooks for actions built elsewhere may stay unset.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"

class ChatScreen;
class ClockTimer;
class HoverArrow;
class SelectionBar;
class Session;
class SwipeToReply;

class MessageActions : public QObject {
    Q_OBJECT
public:
    static constexpr int kUndoMs = 5'000;

    explicit MessageActions(ChatScreen* screen);
    ~MessageActions() override;

    // The actions of a screen.
    static MessageActions* of(const ChatScreen* screen);

    // Hooks of actions built elsewhere.
    // Opens the direct chat with the person with the quote waiting above the composer. Unset, the quote
    // waits in the session for a direct chat already known and that chat opens.
    std::function<QCoro::Task<void>(QString username, Json quote)> onOpenPerson;
    std::function<void(const Msg& msg)> onSaveMedia;
    std::function<void(const Msg& msg)> onRemind;
    std::function<void(const Msg& msg)> onInfo;
    std::function<void(const Msg& msg)> onReport;

    // The message menu: with neither `at` nor `pick` the sheet, with `at` (global) the pop-up there, with
    // `pick` no menu and that key at once. Nothing for a pending message.
    QCoro::Task<void> menu(Msg msg, std::optional<QPoint> at = std::nullopt, std::optional<QString> pick = std::nullopt);
    // The sheet of my failed message: "Try again" or "Delete" (at once, without undo).
    QCoro::Task<void> failedMenu(Msg msg);
    QCoro::Task<void> retry(Msg msg);

    // Deleting on this device: hidden at once, deleted for good after 5 s unless undone.
    void deleteForMe(const Msg& msg);
    void deleteForMeAll(QList<Msg> messages);
    QCoro::Task<void> deleteNow(QString id);
    // Ids waiting for their final delete.
    QList<QString> waitingDeletes() const { return m_deleteTimers.keys(); }

    void startReply(const Msg& msg);
    void toggleSelect(const Msg& msg);
    void addSelect(const Msg& msg);

    // Selection mode: the picked messages (oldest first) and the bar's actions.
    QList<Msg> picked() const;
    SelectionBar* selectionBar() const { return m_bar; }
    QCoro::Task<void> copySelected();
    QCoro::Task<void> starSelected();
    QCoro::Task<void> deleteSelected();
    QCoro::Task<void> selectionMore(QString value);
    QCoro::Task<void> forwardMany(QList<Msg> picked);
    HoverArrow* hoverArrow() const { return m_hover; }
    SwipeToReply* swipe() const { return m_swipe; }

    // How many selection-click ticks were asked for (this desktop has no haptics).
    int ticks() const { return m_ticks; }

private:
    QCoro::Task<void> run(QString key, Msg msg, ChatInfo chat, bool canDeleteForEveryone, bool pinned);
    QCoro::Task<void> react(Msg msg, QString emoji);
    QCoro::Task<void> deleteAsk(Msg msg, bool forEveryone);
    QCoro::Task<void> privateReply(Msg msg, ChatInfo chat);
    QCoro::Task<void> pin(Msg msg, bool pinned);
    QCoro::Task<void> forward(Msg msg);
    QCoro::Task<void> openMore(QWidget* anchor);
    void undo(const QList<QString>& ids);
    bool shown(const QString& id) const;
    void rebuilt();
    void tick() { ++m_ticks; }

    QPointer<ChatScreen> m_screen;
    QPointer<Session> m_session;
    QHash<QString, ClockTimer*> m_deleteTimers;
    SelectionBar* m_bar = nullptr;
    QWidget* m_topBar = nullptr;
    HoverArrow* m_hover = nullptr;
    SwipeToReply* m_swipe = nullptr;
    int m_ticks = 0;
};
