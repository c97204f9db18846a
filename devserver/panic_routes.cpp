// Panic recordings: the owner's device creates a recording with its sealed key, uploads the sealed
// pieces raw with their SHA-256 digest, posts its location and ends the recording. Everything received
// is kept as sent, so tests can check that a recording arrived whole.
#include <QCryptographicHash>
#include <QUrlQuery>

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
    if (location) recording.locations.append(*location);
    const QString id = recording.id;
    call.state.panicRecordings.emplace(id, std::move(recording));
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
    call.reply(200, Json::object());
}

// POST /panic/{id}/end {}
void endRecording(Call& call) {
    DevState::PanicRecording* recording = ownRecording(call);
    if (!recording) return;
    recording->ended = true;
    call.reply(200, Json{{"recording", {{"id", recording->id.toStdString()}, {"status", "ended"}}}});
}

constexpr Route kRoutes[] = {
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
