// The session's status operations: posting to the audience, deleting, marking seen, the status pictures and
// videos, and the audience kept here and on the server.
#include <QPointer>

#include "core/base/clock.h"
#include "core/crypto/sealed.h"
#include "core/media/status_posts.h"
#include "core/net/api.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

const QString kAudiencePath = QStringLiteral("/me/status-audience");
const QString kAudienceMeta = QStringLiteral("status_audience");
// True while the audience chosen here has yet to reach the server. It is kept in the store, so it
// outlasts a restart.
const QString kAudienceDirty = QStringLiteral("status_audience_dirty");

// Returns a copy, which stays valid when loadStatuses replaces the list during a later wait.
std::optional<Json> findStatus(const QList<Json>& statuses, const QString& sid) {
    for (const Json& record : statuses)
        if (json::string(record, "sid") == sid) return record;
    return std::nullopt;
}

// Wraps bytes already at hand as a task, so they can enter the same cache as downloads.
QCoro::Task<std::optional<QByteArray>> ready(QByteArray bytes) {
    co_return std::optional<QByteArray>(std::move(bytes));
}

}  // namespace

// ---- Posting ----

QCoro::Task<int> Session::postStatus(QString text, qint64 colour, std::optional<QByteArray> thumbnail,
                                     StatusPostOptions options) {
    // The session may be destroyed during any wait below, so this is checked before members are
    // used again.
    QPointer<Session> self(this);
    const QDateTime now = Clock::now();
    // The id, the "at" time and the expiry all come from one `now`, however long the upload takes.
    const QString sid = status::newPostId(account_.deviceId(), now);
    // Has to come before the recipients are picked: until then the mode and lists may not be the
    // user's stored choice.
    co_await loadStatusAudience();
    if (!self) co_return 0;
    QList<ChatInfo> recipients;
    for (const ChatInfo& chat : statusContacts())
        if (statusAllowed(chat)) recipients.append(chat);
    const QString at = payload::isoUtc(now);

    std::optional<Json> media;
    // When both are given, the photo is posted and the video ignored.
    const std::optional<QByteArray>& plain = options.photo ? options.photo : options.video;
    if (plain) {
        // Only the sealed bytes are uploaded; the key travels in the media map inside the
        // payloads, not in the upload's fields.
        std::pair<QByteArray, QString> sealedPair = Sealed::encryptBytes(*plain);
        QByteArray sealed = std::move(sealedPair.first);
        const QString key = sealedPair.second;
        Api::FormFields fields{{QStringLiteral("status"), QStringLiteral("1")}};
        // Left out in "contacts" mode. The other modes name the persons, or "0" when nobody is
        // left.
        if (statusMode_ != QLatin1String("contacts"))
            fields.append({QStringLiteral("audience"), status::audienceField(recipients)});
        const Json answer =
            co_await api_->upload(QStringLiteral("/media"), std::move(fields), std::move(sealed));
        if (!self) co_return 0;
        const std::optional<QString> mediaId = json::optString(answer, "media_id");
        // Stops the post before anything is stored or sent.
        if (!mediaId || mediaId->isEmpty())
            throw ApiException(500, QStringLiteral("The server gave the file no id."));
        status::Media parts;
        parts.mediaId = *mediaId;
        parts.key = key;
        // The size before sealing, not that of the uploaded bytes.
        parts.size = plain->size();
        parts.video = !options.photo.has_value();
        parts.ext = options.ext;
        parts.thumbnail = thumbnail;
        parts.ms = options.ms;
        parts.part = options.part;
        parts.parts = options.parts;
        media = status::mediaMap(parts);
        // My own viewer shows the photo without fetching it back.
        if (options.photo)
            statusImages_.insert(*mediaId,
                                 SharedResult<std::optional<QByteArray>>::start(ready(*options.photo)));
    }

    // Kept with the record so that deleteStatus can reach the same chats after the audience has
    // changed.
    Json to = Json::array();
    for (const ChatInfo& chat : recipients) to.push_back(chat.id().value_or(0));
    Json record{{"sid", sid.toStdString()}, {"mine", true}, {"b", text.toStdString()}, {"bg", colour}};
    if (media) record["m"] = *media;
    record["at"] = at.toStdString();
    record["to"] = std::move(to);
    record["exp"] = payload::isoUtc(now.addSecs(status::kLifeSeconds)).toStdString();
    // Stored before the first send, so the post appears in the user's own row even when no chat is
    // reached or there are no recipients.
    co_await store_.putStatus(std::move(record));
    if (!self) co_return 0;
    co_await loadStatuses();
    if (!self) co_return 0;
    notifyChanged();

    int reached = 0;
    for (const ChatInfo& chat : recipients) {
        const qint64 chatId = chat.id().value_or(0);
        // Built anew for each chat because sending moves it away.
        Json body = status::postPayload(sid, text, colour, media);
        try {
            co_await sendStatusQuietly(chatId, std::move(body));
            ++reached;
        } catch (const std::exception&) {
            // Not retried and not counted.
        }
        // The chats already reached still count when the session ends midway.
        if (!self) co_return reached;
    }
    co_return reached;
}

// A failed send throws out of here; the callers catch it for each chat, so one failure does not
// keep the others from being tried.
QCoro::Task<void> Session::sendStatusQuietly(qint64 chatId, Json payload) {
    SendOptions options;
    options.keepLocal = false;
    co_await sendPayload(chatId, std::move(payload), std::move(options));
}

// ---- Deleting and viewing ----

QCoro::Task<void> Session::deleteStatus(QString sid) {
    QPointer<Session> self(this);
    // Copied before the deletion, which removes the "to" list needed further down.
    const std::optional<Json> record = findStatus(statuses_, sid);
    co_await store_.deleteStatus(sid);
    if (!self) co_return;
    co_await loadStatuses();
    if (!self) co_return;
    notifyChanged();

    QList<qint64> targets;
    const Json* to = record ? json::find(*record, "to") : nullptr;
    if (to && to->is_array()) {
        for (const Json& item : *to)
            if (const std::optional<qint64> chatId = json::toInt(item); chatId && chatById(*chatId))
                targets.append(*chatId);
    } else {
        // Without a "to" list the deletion goes to the present audience. If that cannot be read,
        // the one in memory is used.
        try {
            co_await loadStatusAudience();
        } catch (const std::exception&) {
        }
        if (!self) co_return;
        for (const ChatInfo& chat : statusContacts())
            if (statusAllowed(chat)) targets.append(chat.id().value_or(0));
    }
    // By now the post is gone here, so a failed send does not bring it back.
    for (qint64 chatId : targets) {
        try {
            Json body = status::deletionPayload(sid);
            co_await sendStatusQuietly(chatId, std::move(body));
        } catch (const std::exception&) {
        }
        if (!self) co_return;
    }
}

QCoro::Task<void> Session::markStatusSeen(QString sid) {
    QPointer<Session> self(this);
    // Read before the reload; its "mine" and "chat_id" decide below whether the author is told.
    const std::optional<Json> record = findStatus(statuses_, sid);
    Json seen{{"seen", true}};
    co_await store_.patchStatus(sid, std::move(seen));
    if (!self) co_return;
    co_await loadStatuses();
    if (!self) co_return;
    notifyChanged();
    // The post is marked as seen here in any case; word goes out only for another person's known
    // post and while the user allows it.
    if (!record || json::flag(*record, "mine") || !sendsStatusViews_) co_return;
    const std::optional<qint64> chatId = json::optInt(*record, "chat_id");
    if (!chatId) co_return;
    try {
        Json body = status::seenPayload(sid);
        co_await sendStatusQuietly(*chatId, std::move(body));
    } catch (const std::exception&) {
    }
}

// ---- Pictures and videos ----

QCoro::Task<std::optional<QByteArray>> Session::statusImage(Json media) {
    const QString mediaId = json::string(media, "media_id");
    if (mediaId.isEmpty()) co_return std::nullopt;
    // The running task itself is cached, so two views asking for one picture share a single
    // download.
    auto pending = statusImages_.constFind(mediaId);
    if (pending == statusImages_.constEnd())
        pending =
            statusImages_.insert(mediaId, SharedResult<std::optional<QByteArray>>::start(statusVideo(media)));
    // Copied out before the wait, since another insert meanwhile could make the iterator invalid.
    const SharedResult<std::optional<QByteArray>> result = *pending;
    co_return co_await result;
}

// Fetches and opens the file on every call, for pictures as well as videos; only statusImage keeps
// the result. Any failure, in the download or the decryption, gives no value.
QCoro::Task<std::optional<QByteArray>> Session::statusVideo(Json media) {
    try {
        const QString path = QStringLiteral("/media/") + Api::segment(json::string(media, "media_id"));
        const QByteArray sealed = co_await api_->download(path);
        co_return Sealed::decryptBytes(sealed, json::string(media, "key"));
    } catch (...) {
        co_return std::nullopt;
    }
}

// ---- The audience ----

QList<ChatInfo> Session::statusContacts() const {
    QList<ChatInfo> contacts;
    for (const ChatInfo& chat : chats_)
        if (status::isContact(chat)) contacts.append(chat);
    return contacts;
}

int Session::statusAudienceCount() const {
    int count = 0;
    for (const ChatInfo& chat : statusContacts())
        if (statusAllowed(chat)) ++count;
    return count;
}

std::optional<qint64> Session::personIdOf(const ChatInfo& chat) {
    return status::personIdOf(chat);
}

bool Session::statusAllowed(const ChatInfo& chat) const {
    // The values follow the field order of Audience: mode, "except", "only". Swapping the two sets
    // would compile and turn the lists around.
    return status::Audience{statusMode_, statusExclude_, statusInclude_}.admits(chat);
}

void Session::useStatusAudience(const Json& map) {
    status::Audience audience = status::Audience::fromMap(map);
    statusMode_ = audience.mode;
    statusExclude_ = std::move(audience.except);
    statusInclude_ = std::move(audience.only);
}

Json Session::statusAudienceMap() const {
    return status::Audience{statusMode_, statusExclude_, statusInclude_}.toMap();
}

// Reads the stored choice once. When the read throws, the loaded mark stays unset and the next
// call tries again.
QCoro::Task<void> Session::loadStatusAudience() {
    if (statusAudienceLoaded_) co_return;
    QPointer<Session> self(this);
    const int edits = statusAudienceEdits_;
    const std::optional<Json> stored = co_await store_.meta(kAudienceMeta);
    // A change made while the entry was read is newer than the entry.
    if (!self || statusAudienceLoaded_ || edits != statusAudienceEdits_) co_return;
    if (stored && stored->is_object()) useStatusAudience(*stored);
    // Also set when nothing was stored: the defaults then count as loaded.
    statusAudienceLoaded_ = true;
}

// Sends the audience when a change made here is still waiting, else takes the server's. The dirty
// mark has to be read first, or an older answer would overwrite the user's newer choice.
QCoro::Task<void> Session::refreshStatusAudience() {
    QPointer<Session> self(this);
    try {
        co_await loadStatusAudience();
        if (!self) co_return;
        const bool dirty = (co_await store_.metaAs<bool>(kAudienceDirty)).value_or(false);
        if (!self) co_return;
        // Taken with no wait before the map is built, so the number and the map belong together.
        const int edits = statusAudienceEdits_;
        if (dirty) {
            Json map = statusAudienceMap();
            co_await api_->put(kAudiencePath, std::move(map));
            // A change made during the request is still to be sent.
            if (self && edits == statusAudienceEdits_) {
                Json clean(false);
                co_await store_.setMeta(kAudienceDirty, std::move(clean));
            }
        } else {
            const Json answer = co_await api_->get(kAudiencePath);
            // If the count was 3 at the request and the user's change made it 4 meanwhile, the
            // answer is dropped.
            if (self && edits == statusAudienceEdits_ && answer.is_object()) {
                useStatusAudience(answer);
                // What is stored is the audience as read, with an unknown mode already turned into
                // "contacts", not the raw answer.
                Json map = statusAudienceMap();
                co_await store_.setMeta(kAudienceMeta, std::move(map));
            }
        }
    } catch (const std::exception&) {
    }
    // Sent after a failure as well.
    if (self) notifyChanged();
}

QCoro::Task<void> Session::setStatusAudience(QString mode, QSet<qint64> except, QSet<qint64> only) {
    QPointer<Session> self(this);
    // Numbers this change. With changes 1 and 2 under way, the end of request 1 sees 2 and leaves
    // the dirty mark for the later one to clear.
    const int edits = ++statusAudienceEdits_;
    // Only the mode passes through fromMap, which turns an unknown one into "contacts"; the lists
    // are taken as given.
    status::Audience audience = status::Audience::fromMap(Json{{"mode", mode.toStdString()}});
    statusMode_ = audience.mode;
    statusExclude_ = std::move(except);
    statusInclude_ = std::move(only);
    // Keeps a read of the old entry that is still running from replacing this choice.
    statusAudienceLoaded_ = true;
    // Fixed before the first wait, so the same choice is stored and sent even if another change
    // comes in between.
    const Json map = statusAudienceMap();
    co_await store_.setMeta(kAudienceMeta, map);
    if (!self) co_return;
    Json dirty(true);
    // Written before the request, so a failed request or a program stopped midway leaves the
    // choice marked for sending.
    co_await store_.setMeta(kAudienceDirty, std::move(dirty));
    if (!self) co_return;
    notifyChanged();
    try {
        co_await api_->put(kAudiencePath, map);
        if (self && edits == statusAudienceEdits_) {
            Json clean(false);
            co_await store_.setMeta(kAudienceDirty, std::move(clean));
        }
    } catch (const std::exception&) {
        // Left dirty: the next refresh sends it.
    }
}

QCoro::Task<void> Session::setSendsStatusViews(bool on) {
    QPointer<Session> self(this);
    Json flag(on);
    co_await store_.setMeta(QStringLiteral("status_views"), std::move(flag));
    if (!self) co_return;
    // Changed only after the write, so a write that throws leaves the old setting in force.
    sendsStatusViews_ = on;
    notifyChanged();
}
