#include "ui/calls/calls_host.h"

#include "ui/calls/call_pill.h"
#include "ui/calls/call_screen.h"
#include "ui/chat/open/chat_calls.h"
#include "ui/chats/chat_rows.h"

namespace calls_host {

QWidget* callScreen(CallManager& engine, QString name) {
    return new CallScreen(engine, std::move(name));
}

bool isCallPage(const QWidget* page) {
    return qobject_cast<const CallScreen*>(page) != nullptr;
}

void install() {
    chat_calls::callScreen = &callScreen;
    ChatRow::liveCallPill = [](Session& session, qint64 chatId) -> QWidget* { return new LiveCallPill(session, chatId); };
}

}  // namespace calls_host
