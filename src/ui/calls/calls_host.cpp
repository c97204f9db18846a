/*
 * Builds the call pages for callers that know them only as plain widgets, and fills the hooks
 * through which the chat screen, link handling, chat rows and recording notice reach the call
 * code. The hooks are empty of these functions until the install step runs, so it has to come
 * before their use; running it again just assigns them anew.
 */
#include "ui/calls/calls_host.h"

#include "core/base/console.h"
#include "core/calls/call_recording.h"
#include "ui/calls/call_haptic.h"
#include "ui/calls/call_link.h"
#include "ui/calls/call_pill.h"
#include "ui/calls/call_screen.h"
#include "ui/calls/calls_screen.h"
#include "ui/calls/group_call_screen.h"
#include "ui/calls/group_ring_screen.h"
#include "ui/chat/open/chat_calls.h"
#include "ui/chat/link_sheet.h"
#include "ui/chats/chat_rows.h"
#include "ui/kit/navigator.h"
#include "ui/shell/home_shell.h"

namespace calls_host {

QWidget* callScreen(CallManager& engine, QString name) {
    return new CallScreen(engine, std::move(name));
}

QWidget* groupCallScreen(Session& session, GroupCallManager& engine, qint64 chatId) {
    return new GroupCallScreen(session, engine, chatId);
}

QWidget* groupRingScreen(Session& session, GroupCallManager& engine, qint64 chatId) {
    return new GroupRingScreen(session, engine, chatId);
}

QWidget* callsTab(AppState& state, std::function<void(qint64 chatId)> openChat) {
    return new CallsScreen(state, std::move(openChat));
}

// A null page gives false, since qobject_cast passes null through. The Calls tab does not count as
// a call page.
bool isCallPage(const QWidget* page) {
    return qobject_cast<const CallScreen*>(page) != nullptr || qobject_cast<const GroupCallScreen*>(page) != nullptr ||
           qobject_cast<const GroupRingScreen*>(page) != nullptr;
}

void install() {
    chat_calls::callScreen = &callScreen;
    chat_calls::groupCallScreen = &groupCallScreen;
    chat_calls::callLinkSheet = [](QWidget* context, Session& session, qint64 chatId) {
        runDetached(call_link::showCallLink(context, &session, chatId), "call link");
    };
    open_link::callLinkOpener() = [](QWidget* context, Session* session, const QString& text) {
        // False tells the caller that the link was not taken; true below means only that joining
        // has started, not that it succeeded.
        if (!session || !call_link::isCallLink(*session, text)) return false;
        // The call's chat opens in the home shell, as a chat picked in the list does.
        QPointer<QWidget> guard(context);
        // Joining runs as a coroutine, so the context widget may be gone when the chat is to open.
        // The guard is then null, no navigator or shell is looked up, and nothing opens.
        auto open = [guard](qint64 chatId) {
            Navigator* root = guard ? Navigator::root(guard) : nullptr;
            if (HomeShell* shell = root ? root->findChild<HomeShell*>() : nullptr) shell->openPicked(chatId);
        };
        runDetached(call_link::joinFromLink(context, session, text, open), "call link");
        return true;
    };
    ChatRow::liveCallPill = [](Session& session, qint64 chatId) -> QWidget* { return new LiveCallPill(session, chatId); };
    // The recording notice's vibration.
    call_recording_notice::vibrate = &call_haptic::pulse;
}

}  // namespace calls_host
