// The chat menu: the entries of the top bar's "More" menu and of its "More…" sheet, and the dispatcher
// that acts on a chosen entry's key (details, search, mute, the chat's sound and bubble colour, starred
// messages, export, clearing, the assistant and the security code). Choices that concern only this device
// go into the chat's local map through the session.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "core/base/json.h"
#include "core/chat/models.h"
#include "ui/chat/menu/chat_menu_entries.h"
#include "ui/theme/app_icons.h"

class ChatScreen;
class Session;

// The top bar's menu for the chat, in order.
QList<ChatMenuEntry> chatMenuEntries(const ChatInfo& chat);

// One row of the "More…" sheet.
struct ChatMoreRow {
    Icon icon;
    QString title;
    QString line;
    QString key;
    QString name;  // control key; empty when the row has none
    bool danger = false;
};
// The "More…" sheet's rows for the chat; `canCopy` says whether a copy of the chat may be given.
QList<ChatMoreRow> chatMoreRows(Session& session, const ChatInfo& chat, bool canCopy);

// The proposed file name of an export: the chat's name with only ASCII letters, digits, spaces, "_" and
// "-" kept, and ".txt".
QString exportFileName(const QString& chatName);
// The chat's local map values for a notification sound ("default" clears both keys).
Json toneLocal(const QString& tone);
// What a changed sound is told with.
QString toneToast(const QString& tone);

class ChatMenu : public QObject {
    Q_OBJECT
public:
    explicit ChatMenu(ChatScreen* screen);

    // Acts on one entry's key for the chat; a key it does not know does nothing. Completes when the
    // action and its dialogs are done.
    QCoro::Task<void> menu(QString key, ChatInfo chat);

    // Screens of other parts of the program; each entry does nothing while its screen is unset.
    std::function<void(const ChatInfo& chat)> openPrivacy;
    std::function<void(const ChatInfo& chat)> pickWallpaper;
    std::function<void(const ChatInfo& chat)> showCallLink;
    std::function<void(const ChatInfo& chat)> openLocations;
    std::function<void(const ChatInfo& chat)> giveCopy;
    std::function<void(const ChatInfo& chat)> voiceRoom;
    // Whether a copy of the chat may be given to someone; none: never.
    std::function<bool(const ChatInfo& chat)> canCopy;
    // Writes the export where the user chooses; the platform's save dialog unless replaced.
    std::function<QCoro::Task<void>(QString name, QByteArray bytes)> saveFile;

private:
    static QCoro::Task<void> run(QPointer<ChatMenu> self, QPointer<ChatScreen> screen, QString key, ChatInfo chat);
    static QCoro::Task<void> mute(QPointer<ChatScreen> screen, ChatInfo chat);
    static QCoro::Task<void> more(QPointer<ChatMenu> self, QPointer<ChatScreen> screen, ChatInfo chat);
    static QCoro::Task<void> tone(QPointer<ChatScreen> screen, ChatInfo chat);
    static QCoro::Task<void> bubbles(QPointer<ChatScreen> screen, ChatInfo chat);
    static QCoro::Task<void> starred(QPointer<ChatScreen> screen, ChatInfo chat);
    static QCoro::Task<void> exportChat(QPointer<ChatMenu> self, QPointer<ChatScreen> screen, ChatInfo chat);
    static QCoro::Task<void> clear(QPointer<ChatScreen> screen, ChatInfo chat);

    QPointer<ChatScreen> m_screen;
};
