// Asking the user to prove the account is theirs before a risky change. The proof goes to the server with
// the change, which checks it: {"password": as typed} while the account has a password, else
// {"recovery_key": the words, trimmed}. None when the user cancelled; the caller then does nothing.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "core/base/json.h"

class AppState;
class QWidget;
class Session;

// `what` leads the title ("Delete account: your password"); empty gives "Your password".
QCoro::Task<std::optional<Json>> askAccountProof(QWidget* context, Session& session, QString what = {});

// The proof for deleting the account or changing the username. Always a proof the server can check: a
// code that only this device knows proves nothing to the server, so the app lock is not asked instead.
QCoro::Task<std::optional<Json>> confirmItsYou(QWidget* context, AppState& state, Session& session, QString what);
