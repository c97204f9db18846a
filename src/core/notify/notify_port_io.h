// Notification clicks that reach a process without the program's window: the hand-over to the running
// program over a local socket, and, when no program answers, the background entry's own work (a block
// made at once, or the action kept in the secure store until the home shell shows again).
//
// The hand-over socket lives in a folder only this user can enter ($XDG_RUNTIME_DIR/quilvaret), and the
// receiver also checks that the peer runs as this user: another local user cannot reply or block in the
// user's name. One message is one line of JSON, [action message, true]; the second item asks for the
// acknowledgement, which the receiver answers with the line "true" once it has routed the click.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "core/base/json.h"

class SecureKeyValue;

namespace notify_port {

inline constexpr const char* kPortName = "quilvaret-notification-actions";
// How long the background entry waits for the running program to take an action.
inline constexpr std::chrono::milliseconds kAckWait{3000};
// A kept action older than this is dropped instead of replayed.
inline constexpr qint64 kKeptForSecs = 24 * 60 * 60;
inline constexpr int kKeptAtMost = 20;
inline constexpr const char* kPendingKey = "notify.pending";

// The folder of the hand-over socket; empty (the start) means the user's runtime folder. For tests.
void setFolder(const QString& folder);
QString socketPath();

// Makes this process the receiver of hand-overs: any earlier receiver of this process closes, the name is
// taken over from whichever process held it, and each message received is routed by Notifier::respond.
// Answers whether the socket could be opened (a failure prints "notification actions: ").
bool listen();
// Closes this process's receiver; for tests and the end of the program.
void stopListening();

// Hands one action message ({"a", "p", "t"}) to the running program: true once it acknowledged within
// `wait`, false at once when no program listens, and false after `wait` without an answer.
QCoro::Task<bool> sendToApp(Json message, std::chrono::milliseconds wait = kAckWait);

// The background entry for one click: "reply", "read", "block" or "mute" with the notification's payload
// (the chat id) and the typed text. Handed to the running program when one answers; otherwise a block is
// made at once when the request's sender is known, and everything else is kept for the home shell, a reply
// with a note in place of the chat's notification. Other actions are dropped. Failures print
// "notification action: ". A kept action names `account`, else the account the secure key "active" names.
QCoro::Task<void> actionInBackground(std::shared_ptr<SecureKeyValue> secure, QString action,
                                     std::optional<QString> payload, std::optional<QString> input,
                                     std::chrono::milliseconds wait = kAckWait,
                                     std::optional<QString> account = std::nullopt);

// Sets this process's notification handlers so that every reply, mark-as-read, block and mute clicked on
// its notifications goes through the background entry: for a process without the home shell (the
// push-sync run), whose clicks would otherwise wait in memory and be lost when it ends. The kept actions
// name the account whose notifications carry buttons, as it was when the handlers were set.
QCoro::Task<void> hostBackgroundActions(std::shared_ptr<SecureKeyValue> secure);

}  // namespace notify_port
