// Sending media: the row of each file appears at once with a placeholder media map and a local copy, then
// the file is encrypted under a fresh key, uploaded with its progress and announced with a media payload
// through the send path. Also big files that travel directly, view-once media, voice notes played and
// their transcripts.
#include <QBuffer>
#include <QPointer>
#include <exception>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/data_rule/mobile_data.h"
#include "core/files/media_upload.h"
#include "core/net/api.h"
#include "core/net/upload_progress.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// The limit counts raw bytes. Base64 turns 49,152 bytes into 65,536 characters, which is the
// longest "th" value sendVideo can write.
constexpr qsizetype kMaxThumbnailBytes = 49'152;
// Marks a media id that exists only on this device: row "x1" has "local-x1". fileInChat stores
// under it, retryFile looks it up and removePlaceholder deletes it, so all of them must build the
// id the same way.
const QString kLocalPrefix = QStringLiteral("local-");
const QString kStickerName = QStringLiteral("sticker.png");

// The keys of the media map this code writes itself; the rest came as the caller's extras.
bool ownMediaKey(const std::string& key) {
    // retryFile leaves these keys out of the extras it rebuilds. Extras are merged last, so a
    // stale "media_id" or "uploading" would otherwise overwrite the fresh map. A key newly written
    // by placeholderMedia or uploadFile belongs in this list too.
    return key == "media_id" || key == "name" || key == "size" || key == "uploading" || key == "once" ||
           key == "key";
}

Json placeholderMedia(const QString& rowId, const QString& name, qint64 size, bool viewOnce,
                      const Json& extra) {
    Json media = Json::object();
    media["media_id"] = kLocalPrefix + rowId;
    media["name"] = name;
    media["size"] = size;
    media["uploading"] = true;
    if (viewOnce) media["once"] = true;
    // Merged last, so an extra wins over a key set above. The type check matters because update
    // throws on a value that is not an object.
    if (extra.is_object()) media.update(extra);
    return media;
}

// A row patch that removes one flag (when named) and sets another.
Json flagPatch(const char* removed, const char* set) {
    Json patch = Json::object();
    if (removed) patch[removed] = nullptr;
    patch[set] = true;
    return patch;
}

// Gives {"pending": null, "failed": true}. retryFile applies the opposite patch, so a row moves
// between the two states instead of carrying both flags.
Json failedPatch() {
    return flagPatch("pending", "failed");
}

// An edit control that carries the played flag and no new text, addressed by the message's id.
Json playedControl(const QString& messageId) {
    Json control = Json::object();
    control["t"] = "edit";
    control["id"] = messageId;
    control["played"] = true;
    return control;
}

Json transcriptPatch(const QString& text) {
    Json patch = Json::object();
    patch["tr"] = text;
    return patch;
}

}  // namespace

// ---- Local copies ----

// Keeps the plain bytes of a file of the chat. A hidden chat's files are sealed to the vault key; without
// that key nothing is kept, so no hidden file lies on disk in the clear.
QCoro::Task<bool> Session::keepFile(QString mediaId, qint64 chatId, QByteArray bytes) {
    const std::optional<ChatInfo> chat = chatById(chatId);
    if (chat && chat->inVault()) {
        // False means that nothing was stored. The senders below ignore the result, so a file
        // still goes out without a local copy, but retryFile then finds no bytes for it.
        if (!vaultPub_) co_return false;
        co_await store_.putFile(mediaId, chatId, std::move(bytes), *vaultPub_);
        co_return true;
    }
    co_await store_.putFile(mediaId, chatId, std::move(bytes));
    co_return true;
}

// ---- Sending files ----

QCoro::Task<void> Session::sendFiles(qint64 chatId, QList<OutgoingFile> files, QString caption,
                                     bool viewOnce) {
    // The session can be destroyed while a coroutine is suspended. The guard then turns null, so
    // it has to be checked after each co_await before any member is touched.
    QPointer<Session> self(this);
    QStringList rowIds;
    // All rows are made before the first upload starts, so three files show as three rows in their
    // order even while the first is still being sent.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const OutgoingFile file = files[i];
        // Only the first file carries the caption. The upload loop repeats this choice, and the
        // two must agree or the row and the announced message would differ.
        const QString body = i == 0 ? caption : QString();
        const QString rowId = co_await fileInChat(chatId, file.bytes, file.name, body, file.kind, viewOnce,
                                                  Json::object(), false, std::nullopt);
        if (!self) co_return;
        rowIds.append(rowId);
    }
    // One failed file does not stop the rest. The first exception is held and rethrown after the
    // loop, so the caller sees one error even if several files failed.
    std::exception_ptr first;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!self || disposed_) break;
        const OutgoingFile file = files[i];
        const QString body = i == 0 ? caption : QString();
        const QString rowId = rowIds[i];
        try {
            co_await uploadFile(rowId, chatId, file.bytes, file.name, body, file.kind, viewOnce,
                                Json::object(), false);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

QCoro::Task<void> Session::sendFile(qint64 chatId, QByteArray bytes, QString name, QString kind) {
    return sendFile(chatId, std::move(bytes), std::move(name), std::move(kind), FileOptions{});
}

QCoro::Task<void> Session::sendFile(qint64 chatId, QByteArray bytes, QString name, QString kind,
                                    FileOptions options) {
    QPointer<Session> self(this);
    // Bytes and name are passed as copies because the upload below still needs them. Qt shares the
    // data between copies, so this does not duplicate the file in memory.
    const QString rowId = co_await fileInChat(chatId, bytes, name, options.caption, kind, false,
                                              options.extra, options.forwarded, options.pendingId);
    if (!self) co_return;
    co_await uploadFile(rowId, chatId, std::move(bytes), std::move(name), options.caption, std::move(kind),
                        false, options.extra, options.forwarded, options.forwardHops);
}

QCoro::Task<void> Session::sendVideo(qint64 chatId, QByteArray bytes, QString name,
                                     std::optional<qint64> durationMs, std::optional<QString> pendingId,
                                     bool roundNote, std::optional<QByteArray> thumbnail) {
    FileOptions options;
    // A larger thumbnail is dropped and the video goes out without one: 49,152 bytes pass, 49,153
    // do not.
    if (thumbnail && thumbnail->size() <= kMaxThumbnailBytes)
        options.extra["th"] = QString::fromLatin1(thumbnail->toBase64());
    // A missing, zero or negative duration is left out of the media map.
    if (durationMs && *durationMs > 0) options.extra["ms"] = *durationMs;
    if (roundNote) options.extra["rn"] = true;
    options.pendingId = std::move(pendingId);
    co_await sendFile(chatId, std::move(bytes), std::move(name), QStringLiteral("video"), std::move(options));
}

QCoro::Task<void> Session::sendStickerImage(qint64 chatId, QByteArray picture) {
    co_await sendFile(chatId, std::move(picture), kStickerName, QStringLiteral("sticker"));
}

// Returns the row id that uploadFile needs next. Given a pendingId, it fills the row made by
// filePlaceholder; otherwise it writes a new pending row.
QCoro::Task<QString> Session::fileInChat(qint64 chatId, QByteArray bytes, QString name, QString caption,
                                         QString kind, bool viewOnce, Json extra, bool forwarded,
                                         std::optional<QString> pendingId) {
    QPointer<Session> self(this);
    const QString rowId = pendingId.value_or(newTempId());
    // Read before the bytes are moved into keepFile, since a moved-from array no longer tells the
    // size.
    const qint64 size = bytes.size();
    // Stored ahead of the row, so a row that names the local id does not appear before its copy
    // has been written.
    if (!viewOnce) co_await keepFile(kLocalPrefix + rowId, chatId, std::move(bytes));
    if (!self) throw std::runtime_error("The session has ended.");
    const Json media = placeholderMedia(rowId, name, size, viewOnce, extra);
    if (pendingId) {
        // Only these three fields are patched; the chat, the time and the pending flag were
        // already set by filePlaceholder.
        Json patch = Json::object();
        patch["media"] = media;
        patch["body"] = caption;
        patch["kind"] = kind;
        co_await store_.patchMessage(rowId, std::move(patch));
    } else {
        Json row = Json::object();
        row["id"] = rowId;
        row["chat_id"] = chatId;
        row["mine"] = true;
        row["kind"] = kind;
        row["body"] = caption;
        row["media"] = media;
        if (forwarded) row["fwd"] = true;
        row["at"] = payload::isoUtc(Clock::now());
        row["status"] = 0;
        row["pending"] = true;
        co_await store_.putMessage(std::move(row));
    }
    if (!self) throw std::runtime_error("The session has ended.");
    notifyChanged();
    co_return rowId;
}

// Runs in four steps: upload, mark the row failed if that threw, keep a copy under the server's
// media id, then announce the media. An exception from the last two steps goes straight to the
// caller without the failed patch.
QCoro::Task<void> Session::uploadFile(QString rowId, qint64 chatId, QByteArray bytes, QString name,
                                      QString caption, QString kind, bool viewOnce, Json extra,
                                      bool forwarded, qint64 forwardHops) {
    QPointer<Session> self(this);
    UploadProgress& progress = UploadProgress::instance();
    const qint64 size = bytes.size();
    MediaUpload::Result uploaded;
    // co_await is not allowed inside a catch handler, so the exception is carried out of it and
    // the row is patched afterwards.
    std::exception_ptr failure;
    try {
        progress.set(rowId, 0);
        // The buffer shares the caller's bytes; the upload encrypts them slice by slice as it sends.
        auto plain = std::make_unique<QBuffer>();
        // Must come before open, because QBuffer ignores setData while it is open.
        plain->setData(bytes);
        plain->open(QIODevice::ReadOnly);
        // Made before the await: GCC 12 destroys a lambda converted within an awaited call's arguments twice.
        std::function<void(double)> report = [rowId](double share) {
            // Captures the row id by value and not the session, so a late report touches only the
            // shared progress object.
            UploadProgress::instance().set(rowId, share);
        };
        uploaded =
            co_await MediaUpload::send(*api_, chatId, viewOnce, std::move(plain), size, std::move(report));
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on success and on failure alike, so no stale share stays behind for this row.
    progress.clear(rowId);
    if (failure) {
        if (self) {
            // An error from the store is only logged, so that the caller receives the upload's own
            // failure.
            try {
                co_await store_.patchMessage(rowId, failedPatch());
            } catch (const std::exception& error) {
                consoleLine("send", errorText(error));
            }
            if (self) notifyChanged();
        }
        std::rethrow_exception(failure);
    }
    if (!self) throw std::runtime_error("The session has ended.");
    // A second copy, under the id that the announced message carries. The bytes are moved here,
    // which is why the size was taken at the start.
    if (!viewOnce) co_await keepFile(uploaded.mediaId, chatId, std::move(bytes));
    if (!self) throw std::runtime_error("The session has ended.");

    // Unlike the placeholder map, this one has the real id and the key and no "uploading" flag.
    Json media = Json::object();
    media["media_id"] = uploaded.mediaId;
    media["key"] = uploaded.key;
    media["name"] = name;
    media["size"] = size;
    if (viewOnce) media["once"] = true;
    if (extra.is_object()) media.update(extra);
    Json payload = Json::object();
    payload["t"] = kind;
    payload["b"] = caption;
    payload["m"] = std::move(media);
    if (forwarded) payload["fwd"] = true;
    // The hop count goes out only with a forwarded file and only above zero; a forward with 0 hops
    // carries "fwd" alone.
    if (forwarded && forwardHops > 0) payload["fwdn"] = forwardHops;
    SendOptions options;
    // Names the row already on screen, so the announcement belongs to it.
    options.pendingId = rowId;
    co_await sendPayload(chatId, std::move(payload), std::move(options));
}

// A failed file of mine goes out again from its local copy under the same row: uploaded afresh and
// announced. Without a local copy (view-once media keeps none) it cannot be resent.
QCoro::Task<bool> Session::retryFile(Msg message) {
    QPointer<Session> self(this);
    const std::optional<Json> media = message.media();
    const QString rowId = json::string(message.row(), "id");
    if (!media || rowId.isEmpty()) co_return false;
    const QString localId = kLocalPrefix + rowId;
    // Only a row that still has its placeholder id qualifies: row "x1" must hold "local-x1". A row
    // that already names an uploaded file returns false.
    if (json::string(*media, "media_id") != localId) co_return false;
    std::optional<QByteArray> bytes;
    if (vaultKey_)
        bytes = co_await store_.file(localId, *vaultKey_);
    else
        bytes = co_await store_.file(localId);
    if (!self || !bytes) co_return false;

    // Recovers what the caller first passed as extras. A map with "media_id", "name", "size",
    // "uploading" and "th" yields just {"th": ...}.
    Json extra = Json::object();
    for (auto item = media->begin(); item != media->end(); ++item)
        if (!ownMediaKey(item.key())) extra[item.key()] = item.value();
    // The flags are swapped before the upload, so the row shows as pending during the retry; a new
    // upload failure swaps them back.
    co_await store_.patchMessage(rowId, flagPatch("failed", "pending"));
    if (!self) co_return false;
    notifyChanged();
    co_await uploadFile(rowId, message.chatId(), std::move(*bytes), json::string(*media, "name"),
                        message.body(), message.kind(), json::flag(*media, "once"), std::move(extra),
                        message.forwarded());
    // True means uploaded and announced. False means that the retry stopped before uploading,
    // while a failed upload leaves as an exception.
    co_return true;
}

// ---- Video placeholders ----

QCoro::Task<QString> Session::filePlaceholder(qint64 chatId, QString name) {
    QPointer<Session> self(this);
    const QString rowId = newTempId();
    Json row = Json::object();
    row["id"] = rowId;
    row["chat_id"] = chatId;
    row["mine"] = true;
    row["kind"] = "video";
    row["body"] = "";
    // The size is 0 because the file does not exist yet. Passing the returned id to sendVideo as
    // pendingId lets fileInChat write the real size later.
    row["media"] = placeholderMedia(rowId, name, 0, false, Json::object());
    row["at"] = payload::isoUtc(Clock::now());
    row["status"] = 0;
    row["pending"] = true;
    co_await store_.putMessage(std::move(row));
    if (self) notifyChanged();
    co_return rowId;
}

QCoro::Task<void> Session::dropPlaceholder(QString id) {
    QPointer<Session> self(this);
    const std::optional<Json> row = co_await store_.message(id);
    if (!self) co_return;
    // Only a row still pending becomes failed, so one that has already been sent or has failed is
    // left alone. The row stays visible, unlike with removePlaceholder.
    if (row && json::flag(*row, "pending")) {
        co_await store_.patchMessage(id, failedPatch());
        if (!self) co_return;
    }
    notifyChanged();
}

QCoro::Task<void> Session::removePlaceholder(QString id) {
    QPointer<Session> self(this);
    // The row goes first, so no remaining row points at a local copy that has been deleted.
    co_await store_.deleteMessage(id);
    if (!self) co_return;
    co_await store_.deleteFileOf(kLocalPrefix + id);
    if (self) notifyChanged();
}

// ---- Big files ----

QCoro::Task<void> Session::sendBigFile(qint64 chatId, QString name, QString path, qint64 size) {
    return sendBigFile(chatId, std::move(name), std::move(path), size, BigFileOptions{});
}

// No file content is uploaded here. The transfer object prepares the file, and the message carries
// only its manifest.
QCoro::Task<void> Session::sendBigFile(qint64 chatId, QString name, QString path, qint64 size,
                                       BigFileOptions options) {
    QPointer<Session> self(this);
    const BigFile* file =
        co_await p2p().prepare(chatId, std::move(name), std::move(path), size, std::move(options.progress));
    if (!self) throw std::runtime_error("The session has ended.");
    if (!file) throw std::runtime_error("The file could not be prepared.");
    Json payload = Json::object();
    payload["t"] = "bigfile";
    payload["b"] = options.caption;
    // The pointer is not owned here, so the manifest is read before the next co_await.
    payload["bf"] = file->manifest();
    if (options.forwarded) payload["fwd"] = true;
    if (options.forwarded && options.forwardHops > 0) payload["fwdn"] = options.forwardHops;
    co_await sendPayload(chatId, std::move(payload), SendOptions{});
}

QCoro::Task<bool> Session::bigFileNetworkOk(BigFile file) {
    const bool metered = MobileData::metered();
    // Off a metered network, or at exactly the limit or below, the answer is yes without reading
    // the setting. Above it, the "big_on_mobile" flag, which defaults to false, and the file's own
    // mobile value are weighed.
    if (!metered || file.size <= MobileData::kBigOnMobileLimit) co_return true;
    const bool bigOnMobile = co_await metaFlag(QStringLiteral("big_on_mobile"), false);
    co_return MobileData::bigFileMayDownload(metered, file.size, bigOnMobile, file.mobile);
}

QCoro::Task<bool> Session::bigFileNetworkOkFor(QString transferId) {
    const BigFile* known = p2p_ ? p2p_->byId(transferId) : nullptr;
    // A transfer that is not known, or a session without a transfer object, is not held back.
    if (!known) co_return true;
    co_return co_await bigFileNetworkOk(*known);
}

// ---- View-once media, voice notes and transcripts ----

QCoro::Task<std::optional<QByteArray>> Session::openViewOnce(Msg message) {
    QPointer<Session> self(this);
    // The bytes are obtained before the message is marked opened, so a failed fetch does not use
    // up the single view.
    std::optional<QByteArray> bytes = co_await viewOnceBytes(message);
    if (!self || !bytes) co_return std::nullopt;
    co_await markViewOnceOpened(message);
    if (!self) co_return std::nullopt;
    co_return bytes;
}

QCoro::Task<void> Session::markPlayed(Msg message) {
    QPointer<Session> self(this);
    const QString id = json::string(message.row(), "id");
    if (message.mine() || message.kind() != QLatin1String("voice") || json::flag(message.row(), "played") ||
        id.isEmpty())
        co_return;
    // The local flag is written before the chat and receipt checks, so the note counts as played
    // here even when the sender is not told.
    co_await store_.patchMessage(id, flagPatch(nullptr, "played"));
    if (!self) co_return;
    notifyChanged();

    const std::optional<ChatInfo> chat = chatById(message.chatId());
    if (!chat || chat->inVault()) co_return;
    const std::optional<Json> policy = chat->policy();
    const Json* tickLevel = policy ? json::find(*policy, "tick_level") : nullptr;
    // A numeric level below 3 stops the control, 2.5 included. A missing or non-numeric level does
    // not.
    if (tickLevel && tickLevel->is_number() && tickLevel->get<double>() < 3) co_return;
    const Json* receipts = user_ ? json::find(*user_, "read_receipts") : nullptr;
    // Only an explicit false turns receipts off; a missing or non-boolean setting counts as on.
    // With receipts off, the chat's "read_always" flag still lets the control go out.
    const bool receiptsOff = receipts && receipts->is_boolean() && !receipts->get<bool>();
    if (receiptsOff && !json::flag(chat->myPrefs(), "read_always")) co_return;
    SendOptions options;
    options.keepLocal = false;
    co_await sendPayload(message.chatId(), playedControl(id), std::move(options));
}

QCoro::Task<void> Session::setTranscript(QString messageId, QString text) {
    QPointer<Session> self(this);
    const std::optional<Json> plain = co_await store_.message(messageId);
    if (!self) co_return;
    bool inVault = false;
    if (!plain && vaultKey_ && vaultPub_) inVault = (co_await store_.vaultRowChat(messageId)).has_value();
    if (!self) co_return;
    if (!inVault) {
        if (plain) {
            co_await store_.patchMessage(messageId, transcriptPatch(text));
            if (!self) co_return;
            // The text is stored twice, in the row and through putTranscript. The second needs the
            // chat's id, so a row without one gets only the patch.
            if (const std::optional<qint64> chatId = json::optInt(*plain, "chat_id"))
                co_await store_.putTranscript(messageId, *chatId, text);
            if (!self) co_return;
        }
    }
    // A hidden row while the vault is open is changed by the vault, which opens, patches and seals it
    // again; until its row operations exist the transcript is not written there.
    notifyChanged();
}
