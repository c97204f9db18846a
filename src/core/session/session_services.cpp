#include "core/session/session_services.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "core/base/clock.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"

// ---- SessionService ----

void SessionService::dispose() {
    if (disposed_) return;
    disposed_ = true;
    for (QTimer* timer : findChildren<QTimer*>()) timer->stop();
    emit disposing();
}

// ---- ScheduledSends ----

ScheduledSends::ScheduledSends(ChatExists chatExists, Send send, LocalStore& store)
    : chatExists_(std::move(chatExists)), send_(std::move(send)), store_(store) {}

QCoro::Task<void> ScheduledSends::load() {
    QPointer<ScheduledSends> self(this);
    const std::optional<Json> stored = co_await store_.meta(QString::fromLatin1(kMetaKey));
    if (!self) co_return;
    items_.clear();
    if (stored && stored->is_array())
        for (const Json& item : *stored)
            if (item.is_object()) items_.append(item);
    emit changed();
}

namespace {

// An item is due when its "at" is not a readable time or is not later than now.
bool isDue(const Json& item, const QDateTime& now) {
    const QDateTime at = QDateTime::fromString(json::string(item, "at"), Qt::ISODateWithMs);
    return !at.isValid() || at <= now;
}

}  // namespace

QCoro::Task<void> ScheduledSends::tick() {
    if (ticking_ || items_.isEmpty()) co_return;
    ticking_ = true;
    QPointer<ScheduledSends> self(this);
    QList<Json> due;
    const QDateTime now = Clock::now();
    for (const Json& item : items_)
        if (isDue(item, now)) due.append(item);
    std::stable_sort(due.begin(), due.end(), [](const Json& a, const Json& b) {
        return json::string(a, "at") < json::string(b, "at");
    });
    for (const Json& item : due) {
        const qint64 chatId = json::optInt(item, "chat").value_or(0);
        bool sent = true;
        if (chatExists_(chatId)) {
            try {
                co_await send_(chatId, json::string(item, "text"));
            } catch (const std::exception&) {
                sent = false;
            }
            if (!self) co_return;
        }
        if (!sent) break;
        items_.removeIf([&](const Json& kept) { return kept == item; });
    }
    std::exception_ptr failure;
    try {
        co_await save();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    ticking_ = false;
    if (failure) std::rethrow_exception(failure);
    emit changed();
}

QCoro::Task<void> ScheduledSends::save() {
    Json list = Json::array();
    for (const Json& item : items_) list.push_back(item);
    co_await store_.setMeta(QString::fromLatin1(kMetaKey), std::move(list));
}

// ---- ClosedAppNotices ----

ClosedAppNotices::ClosedAppNotices(ChatLookup chatLookup, ItemsSource reminders, ItemsSource scheduledItems)
    : chatLookup_(std::move(chatLookup)),
      reminders_(std::move(reminders)),
      scheduledItems_(std::move(scheduledItems)) {}

void ClosedAppNotices::sync() {
    // Scheduling a notification for a later time is not available on this desktop build, so there is
    // nothing to plan; the renewal mark is used up.
    renew_ = false;
}

void ClosedAppNotices::setBackground(bool background) {
    background_ = background;
    if (!background) renew_ = true;
    sync();
}

// ---- P2PManager, panic services, web push, history transfer ----

QCoro::Task<void> P2PManager::start() {
    co_return;
}

std::optional<BigFile> BigFile::fromManifest(const Json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    BigFile file;
    file.id = json::optString(manifest, "tid").value_or(QString());
    file.name = json::optString(manifest, "name").value_or(QString());
    file.size = json::optInt(manifest, "size").value_or(-1);
    file.pieceSize = json::optInt(manifest, "ps").value_or(0);
    if (file.id.isEmpty() || file.name.isEmpty() || file.size < 0 || file.pieceSize <= 0) return std::nullopt;
    const Json* hashes = json::find(manifest, "h");
    if (!hashes || !hashes->is_array()) return std::nullopt;
    for (const Json& hash : *hashes) {
        if (!hash.is_string()) return std::nullopt;
        file.hashes << QString::fromStdString(hash.get<std::string>());
    }
    const qint64 pieces = file.size / file.pieceSize + (file.size % file.pieceSize != 0 ? 1 : 0);
    if (file.hashes.size() != pieces) return std::nullopt;
    return file;
}

Json BigFile::manifest() const {
    Json hashList = Json::array();
    for (const QString& hash : hashes) hashList.push_back(hash.toStdString());
    return Json{{"tid", id.toStdString()},
                {"name", name.toStdString()},
                {"size", size},
                {"ps", pieceSize},
                {"h", std::move(hashList)}};
}

const BigFile* P2PManager::onManifest(qint64 chatId, const Json& manifest) {
    const std::optional<QString> id = json::optString(manifest, "tid");
    if (id) {
        if (const BigFile* known = byId(*id)) return known;
    }
    std::optional<BigFile> file = BigFile::fromManifest(manifest);
    if (!file) return nullptr;
    file->chatId = chatId;
    const QString key = file->id;
    const BigFile* kept = &transfers_.insert_or_assign(key, std::move(*file)).first->second;
    Q_EMIT changed();
    return kept;
}

const BigFile* P2PManager::byId(const QString& transferId) const {
    const auto it = transfers_.find(transferId);
    return it == transfers_.end() ? nullptr : &it->second;
}

// No direct links to my other devices exist yet, so none can answer.
QCoro::Task<std::optional<QByteArray>> P2PManager::fetchBlob(QString) {
    co_return std::nullopt;
}

QCoro::Task<void> PanicReserve::start() {
    co_return;
}

QCoro::Task<void> PanicCopies::start() {
    co_return;
}

QCoro::Task<void> PanicVault::load() {
    if (loaded_) co_return;
    loaded_ = true;
    QPointer<PanicVault> self(this);
    const std::optional<Json> stored = co_await store_.meta(QString::fromLatin1(kMetaKey));
    if (!self) co_return;
    if (stored && stored->is_object()) index_ = *stored;
    emit changed();
}

QCoro::Task<void> WebPushSync::start() {
    QPointer<WebPushSync> self(this);
    const std::optional<QString> hint = co_await secure_.read(QStringLiteral("web_install_hint"));
    if (!self) co_return;
    hintDone_ = hint == QStringLiteral("done");
    emit changed();
}

QCoro::Task<void> HistoryTransfer::start(bool hasChats) {
    hadChats_ = hasChats;
    co_return;
}

namespace panic_plans {

void keyShareLater(Session&, std::chrono::seconds) {}

void catchUpLater(Session&) {}

}  // namespace panic_plans
