// Received media: the bytes of a media message from the local store, the server's media store or, when
// the server no longer has them, one of my own other devices.
#include <QPointer>

#include "core/net/api.h"
#include "core/crypto/sealed.h"
#include "core/session/session.h"
#include "core/session/session_services.h"
#include "core/store/store.h"

namespace {

const QString kNeverSent =
    QStringLiteral("This file didn't finish sending, and this device no longer has it.");
const QString kGone = QStringLiteral(
    "This file is no longer on the server, and your other devices don't have it. Ask the sender to send it "
    "again.");

bool goneFromServer(const ApiException& failure) {
    return failure.status() == 404 || failure.status() == 410;
}

}  // namespace

QCoro::Task<QByteArray> Session::fetchFile(qint64 chatId, Json media) {
    QPointer<Session> self(this);
    const QString mediaId = json::optString(media, "media_id").value_or(QString());
    if (mediaId.isEmpty()) throw ApiException(404, kGone);

    // A file that came with another chat's shared history is not this chat's: the server's copy wins.
    std::optional<QByteArray> kept;
    if (vaultKey_)
        kept = co_await store_.fileFor(mediaId, chatId, *vaultKey_);
    else
        kept = co_await store_.fileFor(mediaId, chatId);
    if (kept) co_return std::move(*kept);
    if (!self) throw ApiException::offline();
    if (mediaId.startsWith(QLatin1String("local-"))) throw ApiException(404, kNeverSent);

    // A hidden chat's files are only ever kept sealed to the vault; without one the bytes are handed over
    // but neither kept nor acknowledged, so the server keeps its copy.
    const std::optional<ChatInfo> chat = chatById(chatId);
    const bool hidden = chat && chat->inVault();
    std::optional<QString> vaultKey;
    if (hidden) {
        vaultKey = co_await vaultSealKey();
        if (!self) throw ApiException::offline();
    }
    const bool keep = !hidden || vaultKey;

    std::optional<QByteArray> bytes;
    bool askDevices = false;
    try {
        const QByteArray sealed = co_await api_->download(QStringLiteral("/media/") + Api::segment(mediaId));
        bytes = Sealed::decryptBytes(sealed, json::optString(media, "key").value_or(QString()));
    } catch (const ApiException& failure) {
        if (!goneFromServer(failure)) throw;
        askDevices = true;
    }
    if (!self) throw ApiException::offline();
    if (askDevices) {
        bytes = co_await p2p().fetchBlob(QStringLiteral("media:") + mediaId);
        if (!self) throw ApiException::offline();
        if (!bytes) throw ApiException(404, kGone);
    } else if (keep) {
        // Only bytes the server gave and the key opened are acknowledged to it.
        mediaAcks_.insert(mediaId);
        ackMediaSoon();
    }

    if (vaultKey)
        co_await store_.putFile(mediaId, chatId, *bytes, *vaultKey);
    else if (keep)
        co_await store_.putFile(mediaId, chatId, *bytes);
    co_return std::move(*bytes);
}

// The automatic download of a received media row: voice notes always, other kinds unless the account
// turned it off. A failure is left for the row, which can still be fetched when opened.
QCoro::Task<void> Session::downloadReceived(qint64 chatId, QString kind, Json media) {
    QPointer<Session> self(this);
    try {
        if (kind != QLatin1String("voice") && !co_await autoDownload()) co_return;
        if (!self || disposed_) co_return;
        co_await fetchFile(chatId, std::move(media));
    } catch (...) {
    }
    // Saving the file to the photo library is never chosen on the desktop.
}
