/*
 * Keeps the account's deletion date in memory and in the store's meta data, and passes username
 * events on to a replaceable handler. Loading and cancelling both end in the one setter, which
 * saves when asked and signals a real change.
 */
#include "core/session/event_services.h"

#include <QPointer>

#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/store/store.h"

// ---- AccountDeletion ----

std::optional<QDateTime> AccountDeletion::parse(const QString& text) {
    if (text.trimmed().isEmpty()) return std::nullopt;
    return serverTime(Json(text.trimmed()));
}

namespace {

QCoro::Task<void> saveDeletionDay(LocalStore& store, QString stored) {
    try {
        co_await store.setMeta(QStringLiteral("account_deleting_on"), Json(stored));
    } catch (const std::exception&) {
        // The date is still shown for this run; the next event saves it again.
    }
}

}  // namespace

void AccountDeletion::set(std::optional<QDateTime> when, bool save) {
    // Saving comes before the equality check, so an unchanged date is still written again.
    if (save) {
        const QString stored = when ? when->toUTC().toString(Qt::ISODateWithMs) : QString();
        QCoro::connect(saveDeletionDay(store_, stored), this, [] {});
    }
    if (when == deleteOn_) return;
    deleteOn_ = when;
    emit changed();
}

QCoro::Task<void> AccountDeletion::load() {
    // The object can go away while the store is read, so the guard is checked before set touches
    // it.
    QPointer<AccountDeletion> self(this);
    std::optional<Json> stored;
    try {
        stored = co_await store_.meta(QStringLiteral("account_deleting_on"));
    } catch (const std::exception&) {
        co_return;
    }
    if (!self) co_return;
    set(stored ? parse(json::text(*stored)) : std::nullopt, false);
}

QCoro::Task<void> AccountDeletion::keep() {
    QPointer<AccountDeletion> self(this);
    // A throw here skips the lines below and leaves the date as it was.
    co_await api_.del(QStringLiteral("/me/deletion"));
    if (self) set(std::nullopt);
}

// ---- UsernameChanges ----

QCoro::Task<bool> UsernameChanges::event(QString type, std::optional<qint64> chatId, qint64 eventId,
                                         Json payload) {
    emit received(type, payload);
    if (!handler_) co_return false;
    // The copy keeps the callable alive while its coroutine is suspended, even if setHandler
    // replaces the member meanwhile.
    const Handler handler = handler_;
    co_return co_await handler(std::move(type), chatId, eventId, std::move(payload));
}
