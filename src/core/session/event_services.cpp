#include "core/session/event_services.h"

#include <QPointer>

#include "core/chat/labels.h"
#include "core/store/store.h"

// ---- AccountDeletion ----

std::optional<QDateTime> AccountDeletion::parse(const QString& text) {
    if (text.trimmed().isEmpty()) return std::nullopt;
    return serverTime(Json(text.trimmed()));
}

QCoro::Task<void> AccountDeletion::set(std::optional<QDateTime> when) {
    QPointer<AccountDeletion> self(this);
    const bool differs = when != deleteOn_;
    deleteOn_ = when;
    const QString stored = when ? when->toUTC().toString(Qt::ISODateWithMs) : QString();
    try {
        co_await store_.setMeta(QStringLiteral("account_deleting_on"), Json(stored));
    } catch (const std::exception&) {
        // The date is still shown for this run; the next event saves it again.
    }
    if (self && differs) emit changed();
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
