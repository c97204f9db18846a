// Panic recordings: the owner's device creates a recording with its sealed key, uploads the sealed
// pieces raw with their SHA-256 digest, posts its location and ends the recording. Everything received
// is kept as sent, so tests can check that a recording arrived whole.
#include <QCryptographicHash>
#include <QUrlQuery>
#include <algorithm>
#include <vector>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// The largest piece accepted; a five-second piece is far smaller.
constexpr qsizetype kMaxPieceBytes = 8 * 1024 * 1024;

// The caller's own recording named by the path's {id}; otherwise answers 404 and gives null.
DevState::PanicRecording* ownRecording(Call& call) {
    auto found = call.state.panicRecordings.find(call.params.value(QStringLiteral("id")));
    if (found == call.state.panicRecordings.end() || found->second.ownerId != call.user->id) {
        call.fail(404, QStringLiteral("Recording not found."));
        return nullptr;
    }
    return &found->second;
}

// The recording named by the path's {id} when the caller owns it or watches its owner; otherwise
// answers 404 (a stranger learns nothing, not even that it exists) and gives null.
DevState::PanicRecording* watchedRecording(Call& call) {
    auto found = call.state.panicRecordings.find(call.params.value(QStringLiteral("id")));
    if (found == call.state.panicRecordings.end() ||
        (found->second.ownerId != call.user->id && !call.state.watches(found->second.ownerId, call.user->id))) {
        call.fail(404, QStringLiteral("Recording not found."));
        return nullptr;
    }
    return &found->second;
}

// The users who watch the owner's recordings.
std::vector<qint64> watchersOf(const DevState& state, qint64 ownerId) {
    std::vector<qint64> users;
    const auto found = state.trustedContacts.find(ownerId);
    if (found == state.trustedContacts.end()) return users;
    for (const DevState::TrustedContact& contact : found->second)
        if (state.watches(ownerId, contact.userId)) users.push_back(contact.userId);
    return users;
}

Json envelopesOf(const DevState::PanicRecording& recording) {
    Json list = Json::array();
    list.push_back(recording.sealedKey.toStdString());
    for (const QString& added : recording.addedKeys) list.push_back(added.toStdString());
    return list;
}

// The recording as its owner and watchers see it.
Json recordingView(DevState& state, const DevState::PanicRecording& recording) {
    const User* owner = state.user(recording.ownerId);
    return Json{{"id", recording.id.toStdString()},
                {"owner", owner ? owner->username.toStdString() : std::string()},
                {"status", recording.ended ? "ended" : "recording"},
                {"started_at", recording.startedAt.toString(Qt::ISODateWithMs).toStdString()},
                {"kinds", Json::array({"audio"})},
                {"segment_count", static_cast<qint64>(recording.segments.size())},
                {"sealed_key", recording.sealedKey.toStdString()},
                {"sealed_keys", envelopesOf(recording)}};
}

// An optional "location" field: absent, or a JSON text (not a nested object).
bool readLocation(Call& call, std::optional<QString>& location) {
    const TextField field = textField(call.body, "location");
    if (field.wrongType) {
        Validation errors;
        errors.add("location", QStringLiteral("The location must be a JSON text."));
        errors.fail(call);
        return false;
    }
    location = field.value;
    return true;
}

// POST /panic {"mode": "audio", "sealed_key", "location"?} → {"recording": {"id", "status"},
// "contacts_alerted"}
void createRecording(Call& call) {
    Validation errors;
    const TextField mode = textField(call.body, "mode");
    if (mode.value != QStringLiteral("audio")) errors.add("mode", QStringLiteral("Only audio recordings are taken."));
    const TextField sealed = textField(call.body, "sealed_key");
    if (!sealed.value) errors.add("sealed_key", QStringLiteral("The recording key is missing."));
    if (errors.hasErrors()) return errors.fail(call);
    std::optional<QString> location;
    if (!readLocation(call, location)) return;

    DevState::PanicRecording recording;
    recording.id = QString::number(++call.state.lastPanicId);
    recording.ownerId = call.user->id;
    recording.deviceId = call.device->id;
    recording.sealedKey = *sealed.value;
    recording.location = location;
    recording.startedAt = QDateTime::currentDateTimeUtc();
    if (location) recording.locations.append(*location);
    const QString id = recording.id;
    call.state.panicRecordings.emplace(id, std::move(recording));
    ServerEvent alert;
    alert.type = QStringLiteral("panic_alert");
    alert.payload = Json{{"from_username", call.user->username.toStdString()},
                         {"recording_id", id.toStdString()},
                         {"action", "watch"}};
    if (location) alert.payload["location"] = location->toStdString();
    for (const qint64 watcher : watchersOf(call.state, call.user->id)) call.state.queueEventForUser(watcher, alert);
    const auto alerted = static_cast<qint64>(call.state.trustedContacts[call.user->id].size());
    call.reply(200, Json{{"recording", {{"id", id.toStdString()}, {"status", "live"}}}, {"contacts_alerted", alerted}});
}

// PUT /panic/{id}/segments/{n}?kind=audio&offset_ms&duration_ms&expected with the raw sealed bytes and
// "X-Content-Sha256". The same piece again answers 200; other bytes under a number already kept 409;
// an ended recording 410; a piece too large 413; a wrong digest, kind or number 422.
void putSegment(Call& call) {
    DevState::PanicRecording* recording = ownRecording(call);
    if (!recording) return;
    bool ok = false;
    const qint64 seq = call.params.value(QStringLiteral("n")).toLongLong(&ok);
    if (!ok || seq < 0) return call.fail(422, QStringLiteral("The piece number is not valid."));
    const QUrlQuery query(QString::fromUtf8(call.request.query));
    if (query.queryItemValue(QStringLiteral("kind")) != QStringLiteral("audio"))
        return call.fail(422, QStringLiteral("Only audio pieces are taken."));
    if (recording->ended) return call.fail(410, QStringLiteral("The recording has ended."));
    const QByteArray& body = call.request.body;
    if (body.size() > kMaxPieceBytes) return call.fail(413, QStringLiteral("The piece is too large."));
    if (body.isEmpty()) return call.fail(422, QStringLiteral("The piece is empty."));
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    if (QString::fromLatin1(call.request.header("x-content-sha256")).toLower() != digest)
        return call.fail(422, QStringLiteral("The piece does not match its digest."));

    auto kept = recording->segments.find(seq);
    if (kept != recording->segments.end()) {
        if (kept->second.sha256 == digest) return call.reply(200, Json{{"seq", seq}, {"sha256", digest.toStdString()}});
        return call.fail(409, QStringLiteral("Another piece has this number."));
    }
    DevState::PanicSegment segment;
    segment.bytes = body;
    segment.sha256 = digest;
    segment.offsetMs = query.queryItemValue(QStringLiteral("offset_ms")).toLongLong();
    segment.durationMs = query.queryItemValue(QStringLiteral("duration_ms")).toLongLong();
    segment.expected = query.queryItemValue(QStringLiteral("expected")).toLongLong();
    recording->segments.emplace(seq, std::move(segment));
    recording->arrivals.append(seq);
    ServerEvent part;
    part.type = QStringLiteral("panic_part");
    part.payload = Json{{"recording_id", recording->id.toStdString()}};
    ServerEvent copy;
    copy.type = QStringLiteral("panic_copy");
    for (const qint64 watcher : watchersOf(call.state, recording->ownerId)) {
        call.state.queueEventForUser(watcher, part);
        call.state.queueEventForUser(watcher, copy);
    }
    call.reply(200, Json{{"seq", seq}, {"sha256", digest.toStdString()}});
}

// POST /panic/{id}/location {"location": JSON text}
void postLocation(Call& call) {
    DevState::PanicRecording* recording = ownRecording(call);
    if (!recording) return;
    std::optional<QString> location;
    if (!readLocation(call, location)) return;
    if (!location) return call.fail(422, QStringLiteral("The location is missing."));
    recording->location = location;
    recording->locations.append(*location);
    const User* owner = call.state.user(recording->ownerId);
    ServerEvent where;
    where.type = QStringLiteral("panic_location");
    where.payload = Json{{"recording_id", recording->id.toStdString()},
                         {"location", location->toStdString()},
                         {"owner", owner ? owner->username.toStdString() : std::string()}};
    for (const qint64 watcher : watchersOf(call.state, recording->ownerId)) call.state.queueEventForUser(watcher, where);
    call.reply(200, Json::object());
}

// POST /panic/{id}/end {}
void endRecording(Call& call) {
    DevState::PanicRecording* recording = ownRecording(call);
    if (!recording) return;
    recording->ended = true;
    call.reply(200, Json{{"recording", {{"id", recording->id.toStdString()}, {"status", "ended"}}}});
}

// GET /panic/holders: the devices a recording key is sealed for: the caller's own ("mine") and those of
// the accepted trusted contacts who may watch ("can_watch"); devices without an identity key are left out.
void holders(Call& call) {
    Json devices = Json::array();
    auto add = [&](qint64 userId, bool mine) {
        for (const Device* device : call.state.devicesOf(userId)) {
            if (!device->signedIn() || device->identityKey.isEmpty()) continue;
            devices.push_back(Json{{"device_id", device->id},
                                   {"identity_key", device->identityKey.toStdString()},
                                   {"mine", mine},
                                   {"can_watch", !mine}});
        }
    };
    add(call.user->id, true);
    for (const qint64 watcher : watchersOf(call.state, call.user->id)) add(watcher, false);
    call.reply(200, Json{{"devices", devices}});
}

// GET /panic/keys: the caller's recordings with every envelope of their keys.
void keys(Call& call) {
    Json list = Json::array();
    for (const auto& [id, recording] : call.state.panicRecordings) {
        if (recording.ownerId != call.user->id) continue;
        list.push_back(Json{{"id", id.toStdString()},
                            {"sealed_key", recording.sealedKey.toStdString()},
                            {"sealed_keys", envelopesOf(recording)},
                            {"started_at", recording.startedAt.toString(Qt::ISODateWithMs).toStdString()}});
    }
    call.reply(200, Json{{"recordings", list}});
}

// POST /panic/{id}/key {"sealed_key"}: one more envelope of the key, for devices that joined later.
void addKey(Call& call) {
    DevState::PanicRecording* recording = ownRecording(call);
    if (!recording) return;
    const TextField sealed = textField(call.body, "sealed_key");
    if (!sealed.value) {
        Validation errors;
        errors.add("sealed_key", QStringLiteral("The recording key is missing."));
        return errors.fail(call);
    }
    recording->addedKeys.append(*sealed.value);
    call.reply(200, Json::object());
}

// GET /panic/{id}/parts?after=N: the recording and its parts in the order they arrived, a page at a
// time; "after" is the cursor of the next page and "more" says whether one waits.
void parts(Call& call) {
    DevState::PanicRecording* recording = watchedRecording(call);
    if (!recording) return;
    const QUrlQuery query(QString::fromUtf8(call.request.query));
    const qint64 after = std::max<qint64>(0, query.queryItemValue(QStringLiteral("after")).toLongLong());
    const qint64 total = recording->arrivals.size();
    const qint64 end = std::min<qint64>(total, after + std::max(1, call.state.panicPartsPage));
    Json list = Json::array();
    for (qint64 i = after; i < end; ++i) {
        const qint64 seq = recording->arrivals.at(i);
        const DevState::PanicSegment& segment = recording->segments.at(seq);
        list.push_back(Json{{"kind", "audio"},
                            {"seq", seq},
                            {"on_server", !recording->piecesDropped},
                            {"sha256", segment.sha256.toStdString()},
                            {"offset_ms", segment.offsetMs},
                            {"duration_ms", segment.durationMs}});
    }
    call.reply(200, Json{{"recording", recordingView(call.state, *recording)},
                         {"parts", list},
                         {"after", std::max(after, end)},
                         {"more", end < total}});
}

// GET /panic/{id}/segments/{n}?kind=audio: the sealed bytes of one piece, as uploaded.
void getSegment(Call& call) {
    DevState::PanicRecording* recording = watchedRecording(call);
    if (!recording) return;
    bool ok = false;
    const qint64 seq = call.params.value(QStringLiteral("n")).toLongLong(&ok);
    const QUrlQuery query(QString::fromUtf8(call.request.query));
    const QString kind = query.queryItemValue(QStringLiteral("kind"));
    const auto found = ok ? recording->segments.find(seq) : recording->segments.end();
    if (found == recording->segments.end() || recording->piecesDropped ||
        (!kind.isEmpty() && kind != QStringLiteral("audio")))
        return call.fail(404, QStringLiteral("Piece not found."));
    call.responder.respond(200, found->second.bytes, "application/octet-stream");
}

// GET /panic/copies: the recordings the caller's device should keep a copy of (the caller's own and those
// of the people the caller watches), each with this device's last report.
void copies(Call& call) {
    Json list = Json::array();
    for (auto& [id, recording] : call.state.panicRecordings) {
        if (recording.ownerId != call.user->id && !call.state.watches(recording.ownerId, call.user->id)) continue;
        Json entry = recordingView(call.state, recording);
        const auto mine = recording.copies.find(call.device->id);
        entry["my_copy"] = mine == recording.copies.end()
                               ? Json()
                               : Json{{"segments", mine->second.first}, {"complete", mine->second.second}};
        list.push_back(entry);
    }
    call.reply(200, Json{{"recordings", list}});
}

// GET /panic/{id}: the recording and every piece, with whether the server still holds its bytes.
void showRecording(Call& call) {
    DevState::PanicRecording* recording = watchedRecording(call);
    if (!recording) return;
    Json segments = Json::array();
    for (const auto& [seq, segment] : recording->segments)
        segments.push_back(Json{{"seq", seq}, {"kind", "audio"}, {"on_server", !recording->piecesDropped},
                                {"sha256", segment.sha256.toStdString()}});
    call.reply(200, Json{{"recording", recordingView(call.state, *recording)}, {"segments", segments}});
}

// POST /panic/{id}/copy {"segments", "complete"}: what the caller's device keeps.
void reportCopy(Call& call) {
    DevState::PanicRecording* recording = watchedRecording(call);
    if (!recording) return;
    const Json& held = call.body.contains("segments") ? call.body["segments"] : Json();
    const Json& complete = call.body.contains("complete") ? call.body["complete"] : Json();
    if (!held.is_number_integer() || !complete.is_boolean()) {
        Validation errors;
        errors.add("segments", QStringLiteral("Say how many pieces are kept and whether the copy is complete."));
        return errors.fail(call);
    }
    recording->copies[call.device->id] = {held.get<qint64>(), complete.get<bool>()};
    call.reply(200, Json::object());
}

// Carries out every deletion whose grace is over: every device keeping such a recording hears
// "panic_delete".
void sweepDeletes(DevState& state) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (auto it = state.panicRecordings.begin(); it != state.panicRecordings.end();) {
        const DevState::PanicRecording& recording = it->second;
        if (!recording.deletesAt || *recording.deletesAt > now) {
            ++it;
            continue;
        }
        ServerEvent gone;
        gone.type = QStringLiteral("panic_delete");
        gone.payload = Json{{"recording_id", recording.id.toStdString()}};
        state.queueEventForUser(recording.ownerId, gone);
        for (const qint64 watcher : watchersOf(state, recording.ownerId)) state.queueEventForUser(watcher, gone);
        it = state.panicRecordings.erase(it);
    }
}

// POST /panic/{id}/delete {}: the owner deletes the recording; it goes once the grace is over.
void deleteRecording(Call& call) {
    DevState::PanicRecording* recording = ownRecording(call);
    if (!recording) return;
    if (!recording->deletesAt)
        recording->deletesAt = QDateTime::currentDateTimeUtc().addSecs(call.state.panicDeleteGraceSecs);
    const Json answer{{"deletes_at", recording->deletesAt->toString(Qt::ISODate).toStdString()}};
    sweepDeletes(call.state);
    call.reply(200, answer);
}

// POST /panic/{id}/cancel-delete {}: the owner takes a pending deletion back.
void cancelDelete(Call& call) {
    sweepDeletes(call.state);
    DevState::PanicRecording* recording = ownRecording(call);
    if (!recording) return;
    recording->deletesAt.reset();
    call.reply(200, Json::object());
}

// The whole copies other devices than the recording one reported.
qint64 wholeCopies(const DevState::PanicRecording& recording) {
    qint64 count = 0;
    for (const auto& [device, report] : recording.copies)
        if (device != recording.deviceId && report.second) ++count;
    return count;
}

// How many devices must hold a whole copy of the user's recordings before the server lets its own go.
int copiesWanted(const DevState& state, qint64 userId) {
    const auto found = state.panicCopiesWanted.find(userId);
    return found == state.panicCopiesWanted.end() ? 2 : found->second;
}

// The devices that can keep copies of the user's recordings now: the user's other devices and those of
// the people who watch them, each with a key to open recordings.
qint64 copyHolders(DevState& state, const User& user, const Device& calling) {
    qint64 count = 0;
    for (const Device* device : state.devicesOf(user.id))
        if (device->id != calling.id && device->signedIn() && !device->identityKey.isEmpty()) ++count;
    for (const qint64 watcher : watchersOf(state, user.id))
        for (const Device* device : state.devicesOf(watcher))
            if (device->signedIn() && !device->identityKey.isEmpty()) ++count;
    return count;
}

// GET /panic: the caller's own recordings, newest first, with their copies and any pending deletion; how
// many copies the server waits for, how many devices can keep them, and the room used and allowed.
void ownList(Call& call) {
    sweepDeletes(call.state);
    std::vector<const DevState::PanicRecording*> own;
    for (const auto& [id, recording] : call.state.panicRecordings)
        if (recording.ownerId == call.user->id) own.push_back(&recording);
    std::sort(own.begin(), own.end(), [](const auto* a, const auto* b) { return a->startedAt > b->startedAt; });
    Json list = Json::array();
    qint64 used = 0;
    for (const DevState::PanicRecording* recording : own) {
        Json entry = recordingView(call.state, *recording);
        entry["copies"] = wholeCopies(*recording);
        entry["copies_needed"] = copiesWanted(call.state, call.user->id);
        entry["on_server"] = !recording->piecesDropped;
        if (recording->deletesAt) entry["deletes_at"] = recording->deletesAt->toString(Qt::ISODate).toStdString();
        list.push_back(std::move(entry));
        for (const auto& [seq, segment] : recording->segments) used += segment.bytes.size();
    }
    call.reply(200, Json{{"recordings", list},
                         {"copies", copiesWanted(call.state, call.user->id)},
                         {"holders", copyHolders(call.state, *call.user, *call.device)},
                         {"used_bytes", used},
                         {"quota_bytes", call.state.panicQuotaBytes}});
}

// PUT /me/panic-copies {"copies": 2..10}
void setCopies(Call& call) {
    const auto copies = call.body.find("copies");
    if (copies == call.body.end() || !copies->is_number_integer() || copies->get<qint64>() < 2 ||
        copies->get<qint64>() > 10) {
        Validation errors;
        errors.add("copies", QStringLiteral("Choose from 2 to 10 devices."));
        return errors.fail(call);
    }
    call.state.panicCopiesWanted[call.user->id] = copies->get<int>();
    call.reply(200, Json{{"copies", copies->get<int>()}});
}

// GET /panic/watch/{username}: that person's recordings, newest first, when the caller watches them;
// nobody else's recordings are listed, and a stranger learns nothing.
void watchList(Call& call) {
    sweepDeletes(call.state);
    Json list = Json::array();
    const User* owner = call.state.userByName(call.params.value(QStringLiteral("username")));
    if (owner && call.state.watches(owner->id, call.user->id)) {
        std::vector<const DevState::PanicRecording*> theirs;
        for (const auto& [id, recording] : call.state.panicRecordings)
            if (recording.ownerId == owner->id) theirs.push_back(&recording);
        std::sort(theirs.begin(), theirs.end(), [](const auto* a, const auto* b) { return a->startedAt > b->startedAt; });
        for (const DevState::PanicRecording* recording : theirs) {
            Json entry = recordingView(call.state, *recording);
            entry.erase("sealed_key");
            entry.erase("sealed_keys");
            list.push_back(std::move(entry));
        }
    }
    call.reply(200, Json{{"recordings", list}});
}

// Named paths come before "/panic/{id}", which would take them otherwise.
constexpr Route kRoutes[] = {
    {"GET", "/panic/watch/{username}", Access::Authenticated, watchList},
    {"GET", "/panic", Access::Authenticated, ownList},
    {"PUT", "/me/panic-copies", Access::Authenticated, setCopies},
    {"POST", "/panic/{id}/cancel-delete", Access::Authenticated, cancelDelete},
    {"GET", "/panic/copies", Access::Authenticated, copies},
    {"GET", "/panic/holders", Access::Authenticated, holders},
    {"GET", "/panic/keys", Access::Authenticated, keys},
    {"GET", "/panic/{id}", Access::Authenticated, showRecording},
    {"POST", "/panic/{id}/copy", Access::Authenticated, reportCopy},
    {"POST", "/panic/{id}/delete", Access::Authenticated, deleteRecording},
    {"POST", "/panic/{id}/key", Access::Authenticated, addKey},
    {"GET", "/panic/{id}/parts", Access::Authenticated, parts},
    {"GET", "/panic/{id}/segments/{n}", Access::Authenticated, getSegment},
    {"POST", "/panic", Access::Authenticated, createRecording},
    {"PUT", "/panic/{id}/segments/{n}", Access::Authenticated, putSegment},
    {"POST", "/panic/{id}/location", Access::Authenticated, postLocation},
    {"POST", "/panic/{id}/end", Access::Authenticated, endRecording},
};

}  // namespace

void addPanicRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kRoutes);
}

}  // namespace dev
