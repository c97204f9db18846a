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
    if (save) {
        const QString stored = when ? when->toUTC().toString(Qt::ISODateWithMs) : QString();
        QCoro::connect(saveDeletionDay(store_, stored), this, [] {});
    }
    if (when == deleteOn_) return;
    deleteOn_ = when;
    emit changed();
}

QCoro::Task<void> AccountDeletion::load() {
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
    co_await api_.del(QStringLiteral("/me/deletion"));
    if (self) set(std::nullopt);
}

// ---- Sign-in notice ----

QString newSignInNotice(const Json& payload, bool appOpen) {
    QString device = json::string(payload, "name");
    if (device.isEmpty()) device = json::string(payload, "device_name");
    if (device.isEmpty()) device = QStringLiteral("a new device");
    QString text = QStringLiteral("New sign-in on ") + device;
    if (const Json* at = json::find(payload, "at"))
        if (const std::optional<QDateTime> time = serverTime(*at)) text += QLatin1Char(' ') + whenLabel(*time);
    text += QLatin1Char('.');
    if (!appOpen) return text;
    const Json* approval = json::find(payload, "needs_approval");
    const bool needsApproval = !(approval && approval->is_boolean() && !approval->get<bool>());
    return text + (needsApproval
                       ? QStringLiteral(" Not you? Tap Not me? to remove it (or Settings > Account > Linked "
                                        "devices).")
                       : QStringLiteral(" Not you? Remove it in Settings > Account > Linked devices."));
}

// ---- PhoneSafety ----

void PhoneSafety::event(const QString& type, const Json& payload) {
    const QString id = json::optString(payload, "id").value_or(
        json::optInt(payload, "id") ? QString::number(*json::optInt(payload, "id")) : QString());
    if (type == QLatin1String("phone_signin_pending")) {
        if (id.isEmpty() || pending_.contains(id)) return;
        pending_.insert(id, payload);
        emit alert(payload);
    } else if (type == QLatin1String("phone_signin_cancelled")) {
        pending_.remove(id);
    } else if (type == QLatin1String("phone_moved")) {
        pending_.clear();
        emit alert(Json::object());
    } else {
        return;
    }
    emit changed();
}

// ---- UsernameChanges and HistoryShare ----

QCoro::Task<bool> UsernameChanges::event(QString type, std::optional<qint64> chatId, qint64 eventId,
                                         Json payload) {
    emit received(type, payload);
    if (!handler_) co_return false;
    const Handler handler = handler_;
    co_return co_await handler(std::move(type), chatId, eventId, std::move(payload));
}

void HistoryShare::event(const QString& type, std::optional<qint64>, const Json& payload) {
    emit received(type, payload);
}
