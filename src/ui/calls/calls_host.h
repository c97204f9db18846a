// Where the rest of the program meets the call screens: the pages of a one-to-one call, of a group call
// and of its ring for the home shell and the chat screen, the Calls tab, the chat rows' live-call pill, a
// call-link chat's link, and the test of whether a page is a call page.
#pragma once

#include <QString>

#include <functional>

class AppState;
class CallManager;
class GroupCallManager;
class QWidget;
class Session;

namespace calls_host {
// The full-screen page of the engine's call, titled with the name.
QWidget* callScreen(CallManager& engine, QString name);
QWidget* groupCallScreen(Session& session, GroupCallManager& engine, qint64 chatId);
QWidget* groupRingScreen(Session& session, GroupCallManager& engine, qint64 chatId);
// The Calls tab; it opens chats through the callback.
QWidget* callsTab(AppState& state, std::function<void(qint64 chatId)> openChat);
// Whether the page is one of the call screens.
bool isCallPage(const QWidget* page);
// Gives the chat screen its call pages and the call-link sheet, and the chat rows their live-call pill.
void install();
}  // namespace calls_host
