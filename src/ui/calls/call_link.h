// Call links: the Calls tab's tile that makes one, the sheet that shows a link with its QR code, and the
// flow that shows, turns off and renews the link of a call-link chat. The server makes the chat and the
// link; calls in that chat run as rooms, through the relay and without ringing.
#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "ui/kit/controls.h"
#include "ui/theme/app_icons.h"

class AppState;
class Session;

namespace call_link {

using OpenChat = std::function<void(qint64 chatId)>;

// Asks for a name and voice or video, makes the link, shows it and, on "Join now", marks the call to be
// joined and opens its chat.
QCoro::Task<void> createCallLink(QWidget* context, AppState& state, OpenChat openChat);
// true for "Join now" (offered when fresh), false for "Turn off this link" (offered with canTurnOff), none
// when dismissed.
QCoro::Task<std::optional<bool>> showCallLinkSheet(QWidget* context, QString link, bool canTurnOff = false,
                                                   bool fresh = false);
// The menu entry of a call-link chat: its current link, or a new one when it is off; turning it off.
QCoro::Task<void> showCallLink(QWidget* context, QPointer<Session> session, qint64 chatId);

// The question before joining a call through its link, from the server's facts of the link ("title",
// "call_video").
struct CallJoinAsk {
    QString title;
    QString text;
};
CallJoinAsk joinAsk(const Json& facts);
// A link to a call on the session's own server ("/call/" and 10 to 32 letters and digits).
bool isCallLink(const Session& session, const QString& text);
// A call link opened from a chat: asks, joins the call's chat, marks the call to be joined and opens the
// chat. Failures show as the busy dialog shows them.
QCoro::Task<void> joinFromLink(QWidget* context, QPointer<Session> session, QString link, OpenChat openChat);

// Hands the text to the system's share sheet. The desktop has none: the text goes to the clipboard.
std::function<void(QWidget* context, const QString& text)>& share();

}  // namespace call_link

// An entry row of the Calls tab: the icon in a tinted circle, a bold title and a line under it.
class CallsEntryRow : public HoverRow {
    Q_OBJECT
public:
    // The circle's ground and the icon's colour; the primary tints unless set.
    struct Colours {
        std::function<QColor()> ground;
        std::function<QColor()> ink;
    };
    CallsEntryRow(Icon icon, const QString& title, const QString& line, QWidget* parent = nullptr);
    CallsEntryRow(Icon icon, const QString& title, const QString& line, Colours colours, QWidget* parent = nullptr);
    QSize sizeHint() const override;
};

// The Calls tab's row that makes a call link.
class CallLinkTile : public CallsEntryRow {
    Q_OBJECT
public:
    CallLinkTile(AppState& state, call_link::OpenChat openChat, QWidget* parent = nullptr);

private:
    AppState& m_state;
    call_link::OpenChat m_openChat;
};
