/*
 * Looks for news in accounts other than the active one and keeps what is waiting for each. check
 * peeks at the accounts one after another, starting from stored cursors, and adds the results to
 * m_waiting; opened clears an account's entry and cursors. otherAccountsOf creates the object as a
 * child of AppState and connects alerts, sign-outs and account changes. Because checks suspend,
 * the object and the state are held through QPointers that are tested before use.
 */
#include "core/accounts/other_accounts.h"

#include <QPointer>
#include <algorithm>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "core/store/notify_cache.h"

namespace {

QString counted(int n, const char* one, const char* many) {
    return QString::number(n) + QLatin1Char(' ') + QString::fromLatin1(n == 1 ? one : many);
}

// As a coroutine with by-value parameters, it keeps the store and the account in its own frame
// while the peek runs. api and seen are references, so the caller has to keep them alive until it
// finishes.
QCoro::Task<Peek> peekOther(std::shared_ptr<SecureKeyValue> secure, Account account, Api& api, bool notify,
                            QStringList& seen, BackgroundSync::PeekOptions cursors) {
    co_return co_await BackgroundSync::peek(std::move(secure), std::move(account), api, notify, true, seen, cursors);
}

}  // namespace

QString Waiting::summary() const {
    // An alert replaces the counts. Without one, 2 messages and 1 request give "2 new messages, 1
    // request or notice".
    if (alert) return *alert;
    QStringList parts;
    if (newMessages > 0) parts << counted(newMessages, "new message", "new messages");
    if (requests > 0) parts << counted(requests, "request or notice", "requests or notices");
    return parts.join(QStringLiteral(", "));
}

OtherAccounts::OtherAccounts(ApiFor apiFor, std::shared_ptr<SecureKeyValue> secure, QObject* parent)
    : QObject(parent), m_apiFor(std::move(apiFor)), m_secure(std::move(secure)) {
    peeker = [secure = m_secure](Account account, Api& api, bool notify, QStringList& seen,
                                 BackgroundSync::PeekOptions cursors) {
        return peekOther(secure, std::move(account), api, notify, seen, cursors);
    };
}

// The pointer leads into m_waiting, so use it before entries are added or removed.
Waiting* OtherAccounts::find(const QString& accountId) {
    for (auto& [id, waiting] : m_waiting)
        if (id == accountId) return &waiting;
    return nullptr;
}

std::optional<Waiting> OtherAccounts::of(const QString& accountId) const {
    for (const auto& [id, waiting] : m_waiting)
        if (id == accountId && waiting.hasSomething()) return waiting;
    return std::nullopt;
}

QStringList OtherAccounts::needing() const {
    QStringList ids;
    for (const auto& [id, waiting] : m_waiting)
        if (waiting.hasSomething()) ids << id;
    return ids;
}

void OtherAccounts::opened(const QString& accountId) {
    // The cursors go even when nothing was waiting, so a later check of this account starts from
    // zero again. The signal is sent just when an entry was actually removed.
    m_cursors.remove(accountId);
    const auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                                 [&accountId](const auto& entry) { return entry.first == accountId; });
    if (it == m_waiting.end()) return;
    m_waiting.erase(it);
    emit changed();
}

QCoro::Task<void> OtherAccounts::check(QList<Account> accounts, bool notify) {
    // One check runs at a time; a second call returns at once. Two overlapping runs would read the
    // same cursors and count the same messages twice.
    if (m_running || accounts.isEmpty()) co_return;
    QPointer<OtherAccounts> self(this);
    m_running = true;
    std::vector<std::pair<Account, ApiException>> refused;
    bool changedAny = false;
    // One list is shared by all accounts in this run and saved at the end, so what one peek adds
    // is known to the next.
    QStringList seen = NotifyCache::seen();
    try {
        for (const Account& account : accounts) {
            const QString id = account.id();
            std::unique_ptr<Api> client = m_apiFor(account);
            // An account without stored cursors gets the pair 0, 0.
            const std::pair<qint64, qint64> cursors = m_cursors.value(id);
            BackgroundSync::PeekOptions options;
            options.afterMessage = cursors.first;
            options.afterEvent = cursors.second;
            std::optional<Peek> found;
            std::optional<ApiException> refusal;
            try {
                // A local copy keeps the callable alive through the suspension, even if this
                // object is destroyed or peeker is replaced meanwhile.
                Peeker look = peeker;
                found = co_await look(account, *client, notify, seen, options);
            } catch (const ApiException& error) {
                // A 401 is kept for the end of the run. Other failures are logged, and the loop
                // goes on to the next account.
                if (error.status() == 401)
                    refusal = error;
                else
                    consoleLine(("other account " + id).toUtf8().constData(), errorText(error));
            } catch (const std::exception& error) {
                consoleLine(("other account " + id).toUtf8().constData(), errorText(error));
            }
            client->close();
            client.reset();
            // The object may have gone during the await, so members are off limits until this test
            // passes. Closing the client above is fine because it is a local.
            if (!self) co_return;
            if (refusal) refused.emplace_back(account, *refusal);
            if (!found) continue;
            // Cursors move forward even when nothing was found. The counts below are added up, so
            // two checks finding 2 and 3 new messages leave 5; without moved cursors the first 2
            // would count again.
            m_cursors[id] = {found->lastMessage, found->lastEvent};
            if (found->messages > 0 || found->notices > 0 || found->alert) {
                Waiting* waiting = find(id);
                if (!waiting) {
                    m_waiting.emplace_back(id, Waiting{});
                    waiting = &m_waiting.back().second;
                }
                waiting->newMessages += found->messages;
                waiting->requests += found->notices;
                // A peek without an alert leaves the earlier one in place until opened removes the
                // entry.
                if (found->alert) waiting->alert = found->alert;
                changedAny = true;
            }
            if (found->alert && onAlert) onAlert(account, *found->alert);
        }
    } catch (const std::exception& error) {
        if (self) consoleLine("other accounts", errorText(error));
    }
    if (!self) co_return;
    // The flag is cleared before the signal and the sign-out callbacks, so a handler that starts
    // another check isn't turned away.
    m_running = false;
    if (notify) NotifyCache::saveSeen(seen);
    if (changedAny) emit changed();
    // Refusals are reported after the loop, so a sign-out can't change things while accounts are
    // still being peeked at.
    if (onSignedOut)
        for (const auto& [account, error] : refused) onSignedOut(account, error);
}

// ---- The application state's watcher ----

namespace {

// A free coroutine holds its arguments in its own frame, while the lambda that calls it may be
// gone before the check ends.
QCoro::Task<void> checkWith(QPointer<OtherAccounts> others, QList<Account> accounts, bool notify) {
    if (others) co_await others->check(std::move(accounts), notify);
}

}  // namespace

OtherAccounts& otherAccountsOf(AppState& state) {
    // The object is stored as a direct child of the state, so later calls find the same one and
    // the state deletes it.
    if (auto* existing = state.findChild<OtherAccounts*>(QString(), Qt::FindDirectChildrenOnly)) return *existing;
    QPointer<AppState> owner(&state);
    // If the state is already gone, a plain Api is built from the account's own server and token.
    auto apiFor = [owner](const Account& account) -> std::unique_ptr<Api> {
        if (!owner) return std::make_unique<Api>(account.server(), account.token());
        return owner->api(account.server(), account.token());
    };
    auto* others = new OtherAccounts(std::move(apiFor), state.secureShared(),
                                     &state);
    QPointer<OtherAccounts> watched(others);
    others->onAlert = [owner](const Account& account, const QString& alert) {
        if (owner) owner->alertOn(account, alert);
    };
    others->onSignedOut = [owner](const Account& account, const ApiException& error) {
        if (owner) BugLog::runUncaught(owner->signedOut(account, error.banned(), error.wipe()));
    };
    state.othersCheck = [watched](QList<Account> accounts, bool notify) {
        return checkWith(watched, std::move(accounts), notify);
    };
    // Returns the alert text alone; an account with just message counts waiting gives none.
    state.othersAlert = [watched](const QString& accountId) -> std::optional<QString> {
        if (!watched) return std::nullopt;
        const std::optional<Waiting> waiting = watched->of(accountId);
        return waiting ? waiting->alert : std::nullopt;
    };
    // Activating an account or erasing it forgets what was counted for it.
    auto active = std::make_shared<QString>();
    // changed fires for other reasons too, so the shared string remembers the last active id and
    // opened runs just on a real switch. Going from A to B clears B, while a repeated signal for B
    // clears nothing.
    QObject::connect(&state, &AppState::changed, others, [owner, watched, active] {
        if (!owner || !watched) return;
        const QString now = owner->session() && owner->activeAccount() ? owner->activeAccount()->id() : QString();
        if (now != *active) {
            *active = now;
            if (!now.isEmpty()) watched->opened(now);
        }
        // Accounts no longer in the list lose their waiting entry. needing returns a separate list
        // of ids, so opened can erase from m_waiting during the loop.
        QStringList known;
        for (const Account& account : owner->accounts()) known << account.id();
        for (const QString& id : watched->needing())
            if (!known.contains(id)) watched->opened(id);
    });
    return *others;
}
