// The group administration flows the chat details page starts: the group photo, adding people, the invite
// link with its QR code, join requests and past members. Each opens its dialog or sheet over the page,
// calls the session's group operations behind the busy dialog, and stops as soon as the page is gone.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/chat/models.h"
#include "ui/accounts/profile_screen.h"

class Session;

// What the flows reach outside the program; tests and later parts of the program replace single entries.
struct GroupFlowHooks {
    // The platform's picker for one image; none when nothing was picked.
    static std::function<QCoro::Task<std::optional<PickedFile>>(QWidget* context)> pickImage;
    // Hands a text to the system's share sheet. The desktop has none: the text goes to the clipboard.
    static std::function<void(QWidget* context, const QString& text)> share;
    // Opens a link in an outside application.
    static std::function<bool(const QUrl& url)> openUrl;
    // The outside chat app's public share link; the text to share follows it, URL-encoded.
    static inline QString outsideShareBase = QStringLiteral("https://wa.me/?text=");
    // Sends the chat's history ("all" or "30") to a member just added or let in and reports how it went;
    // `done` leads the report ("Added" or "Let in"). Without it no history choice is offered.
    static inline std::function<QCoro::Task<void>(QWidget* context, Session& session, qint64 chatId, QString username,
                                                 QString mode, QString done)>
        sendHistory;
};

namespace group_flows {

// Whether the add and let-in dialogs offer the history choice for the chat.
bool offersHistory(const ChatInfo& chat);

// A tap on the group picture: change or remove it. A picked photo is written afresh before it goes up.
QCoro::Task<void> groupPhoto(QWidget* page, Session& session, ChatInfo chat);
// "Add people": the add dialog, then the add and a line in the chat, then the history when chosen.
QCoro::Task<void> addPeople(QWidget* page, Session& session, ChatInfo chat);
// "Invite with a link": the options dialog, then the link's sheet with its QR code.
QCoro::Task<void> inviteLink(QWidget* page, Session& session, ChatInfo chat);
// "Join requests": the sheet of people waiting, with "Decline" and "Let in".
QCoro::Task<void> joinRequests(QWidget* page, Session& session, ChatInfo chat);
// "Past members": who left or was removed lately.
QCoro::Task<void> pastMembers(QWidget* page, Session& session, ChatInfo chat);

// Shows the content as a bottom sheet at most 480 wide and maxHeight of the window high, scrolling beyond;
// answers the value it was closed with (closeSheetOf), empty when dismissed.
QCoro::Task<QVariant> showSheet(QWidget* context, QWidget* content, QString name, double maxHeight = 0.85);

// The photo written afresh on a worker thread (see photo_tools::cleanPhoto); none when it is no picture.
QCoro::Task<std::optional<QByteArray>> cleanedPhoto(QByteArray bytes);

}  // namespace group_flows
