// Where the rest of the program meets the call screens: the page of a one-to-one call for the home shell
// and the chat screen, the chat rows' live-call pill, and the test of whether a page is a call page.
#pragma once

#include <QString>

class CallManager;
class QWidget;

namespace calls_host {
// The full-screen page of the engine's call, titled with the name.
QWidget* callScreen(CallManager& engine, QString name);
// Whether the page is one of the call screens.
bool isCallPage(const QWidget* page);
// Gives the chat screen its call page and the chat rows their live-call pill.
void install();
}  // namespace calls_host
