// The ways into the hidden chats from any screen: the menu entry (which passes the unlock gate while no
// vault is set up) and the pull-down gesture of the chat list (which never asks for the app lock: the
// vault screen asks for the vault PIN, so the gesture does not tell whether a vault exists).
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

class AppState;
class QWidget;
class Session;

struct VaultEntry {
    using Screen = std::function<QCoro::Task<void>(QWidget* context, AppState& state, bool pulled)>;
    using Gate = std::function<QCoro::Task<bool>(QWidget* context, QString area, QString title)>;

    // Shows the hidden-chats screen over the context and completes when it has closed; with `pulled` it
    // shows the PIN pad even when no vault is set up. Given by the vault; nothing opens without it.
    static inline Screen screen;
    // Locks the hidden chats again; called each time the screen opened from here has closed.
    static inline std::function<void(Session& session)> lock;
};

// Whether the hidden chats can be reached: a vault screen was given (it offers the set-up), or a vault is set up
// already. Entries that lead to the hidden chats show only then.
bool vaultReachable(const Session& session);

// The menu's "Hidden chats": without a vault, first the unlock gate of the area "vault" ("Hidden chats");
// then the vault screen (which offers the set-up when there is no vault), and the lock when it closes.
QCoro::Task<void> openVault(QWidget* context, AppState& state, VaultEntry::Gate gate);
// The pull-down gesture: the vault screen with its pulled flag, without any gate, and the lock afterwards.
QCoro::Task<void> pullVault(QWidget* context, AppState& state);
// Where a chat went after it was hidden.
QString vaultWhere();
