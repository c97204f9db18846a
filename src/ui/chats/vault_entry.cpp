/*
 * Leads to the hidden chats through hooks that are set elsewhere, so this code needs no knowledge
 * of the vault's screen. Both ways in end in showAndLock(), which waits for the screen to close
 * and then locks.
 */
#include "ui/chats/vault_entry.h"

#include <QPointer>
#include <QWidget>

#include "core/app/app_state.h"
#include "core/session/session.h"

namespace {

QCoro::Task<void> showAndLock(QPointer<QWidget> context, AppState& state, bool pulled) {
    QPointer<Session> session = state.session();
    if (!context || !session || !VaultEntry::screen) co_return;
    // A copy keeps the function alive while its task runs, even if the hook is replaced meanwhile.
    auto screen = VaultEntry::screen;
    co_await screen(context.data(), state, pulled);
    // The session may have ended while the screen was open.
    if (session && !session->disposed() && VaultEntry::lock) VaultEntry::lock(*session);
}

}  // namespace

bool vaultReachable(const Session& session) {
    return bool(VaultEntry::screen) || session.vaultPub().has_value();
}

QCoro::Task<void> openVault(QWidget* context, AppState& state, VaultEntry::Gate gate) {
    QPointer<QWidget> guard(context);
    Session* session = state.session();
    if (!session) co_return;
    if (!session->vaultPub() && gate) {
        const QString area = QStringLiteral("vault");
        const QString title = QStringLiteral("Hidden chats");
        const bool open = co_await gate(context, area, title);
        if (!open) co_return;
    }
    // The context may have been destroyed while the gate was waiting.
    if (!guard) co_return;
    co_await showAndLock(guard, state, false);
}

QCoro::Task<void> pullVault(QWidget* context, AppState& state) {
    co_await showAndLock(QPointer<QWidget>(context), state, true);
}

QString vaultWhere() {
    return QStringLiteral("It's in Hidden chats (Chats ⋮ menu).");
}
