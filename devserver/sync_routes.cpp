// Delivery: the sync call with its long poll and acknowledgements, and the real-time connection token.
#include <QTimer>
#include <QUrlQuery>
#include <memory>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// The longest a sync call may be held open, whatever it asks for.
constexpr int kMaxWaitSeconds = 60;

Json itemJson(const InboxItem& item) {
    Json json{{"queue_id", item.queueId},
              {"chat_id", item.chatId},
              {"message_id", item.messageId.toStdString()},
              {"ciphertext", item.ciphertext.toStdString()}};
    if (item.senderMemberId) json["sender_member_id"] = *item.senderMemberId;
    if (!item.sentAt.isEmpty()) json["sent_at"] = item.sentAt.toStdString();
    if (item.senderAdmin) json["sender_admin"] = true;
    return json;
}

Json eventJson(const ServerEvent& event) {
    return Json{{"event_id", event.eventId},
                {"type", event.type.toStdString()},
                {"chat_id", event.chatId},
                {"payload", event.payload},
                {"at", event.at.toStdString()}};
}

Json syncAnswer(DevState& state, qint64 deviceId) {
    Json messages = Json::array();
    for (const InboxItem& item : state.inbox(deviceId)) messages.push_back(itemJson(item));
    Json events = Json::array();
    for (const ServerEvent& event : state.events(deviceId)) events.push_back(eventJson(event));
    Json answer{{"messages", std::move(messages)}, {"events", std::move(events)}};
    if (state.syncRetryAfter > 0) answer["retry_after"] = state.syncRetryAfter;
    return answer;
}

// The integers of a list field; anything else in it is skipped.
QList<qint64> idList(const Json& body, const char* key) {
    QList<qint64> ids;
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) return ids;
    for (const Json& value : *it)
        if (value.is_number_integer()) ids.append(value.get<qint64>());
    return ids;
}

// The texts of a list field; anything else in it is skipped.
QStringList textList(const Json& body, const char* key) {
    QStringList texts;
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) return texts;
    for (const Json& value : *it)
        if (value.is_string()) texts.append(QString::fromStdString(value.get<std::string>()));
    return texts;
}

// A held sync call: answered by the first thing queued for its device, or empty when the wait ends.
struct HeldSync {
    DevState& state;
    httpd::HttpResponder responder;
    qint64 deviceId = 0;
    int listener = 0;
    bool done = false;

    void finish() {
        if (done) return;
        done = true;
        state.removeQueueListener(listener);
        responder.respond(200, dumpJson(syncAnswer(state, deviceId)), "application/json");
    }
};

void holdSync(Call& call, int waitSeconds) {
    auto held = std::make_shared<HeldSync>(HeldSync{call.state, call.responder, call.device->id});
    held->listener = call.state.addQueueListener([held](qint64 deviceId) {
        if (deviceId == held->deviceId) held->finish();
    });
    QTimer::singleShot(waitSeconds * 1000, call.state.timerContext(), [held] { held->finish(); });
}

// POST /sync {"wait", "ack", "ack_events", "read", "media"}: acknowledged items count as delivered, "read"
// names messages read and "media" the media ids fetched.
void sync(Call& call) {
    const qint64 deviceId = call.device->id;
    noteDelivered(call.state, *call.device, idList(call.body, "ack"));
    noteRead(call.state, *call.user, textList(call.body, "read"));
    call.state.acknowledge(deviceId, idList(call.body, "ack"), idList(call.body, "ack_events"));
    for (const QString& media : textList(call.body, "media")) call.state.mediaFetched[deviceId].insert(media);
    call.state.media.acknowledge(deviceId, textList(call.body, "media"));

    int wait = 0;
    if (auto it = call.body.find("wait"); it != call.body.end() && it->is_number())
        wait = int(std::clamp(it->get<double>(), 0.0, double(kMaxWaitSeconds)));
    const bool empty = call.state.inbox(deviceId).empty() && call.state.events(deviceId).empty();
    if (wait > 0 && empty) return holdSync(call, wait);
    call.reply(200, syncAnswer(call.state, deviceId));
}

// The "after" query value: a cursor of what the caller has seen already; 0 when absent or unreadable.
qint64 afterCursor(const Call& call) {
    const QUrlQuery query(QString::fromLatin1(call.request.query));
    bool ok = false;
    const qint64 after = query.queryItemValue(QStringLiteral("after")).toLongLong(&ok);
    return ok ? after : 0;
}

// GET /inbox?after=: the device's queue after the cursor, acknowledging nothing.
void peekInbox(Call& call) {
    const qint64 after = afterCursor(call);
    Json messages = Json::array();
    for (const InboxItem& item : call.state.inbox(call.device->id))
        if (item.queueId > after) messages.push_back(itemJson(item));
    call.reply(200, Json{{"messages", std::move(messages)}});
}

// GET /events?after=: the device's typed events after the cursor, acknowledging nothing.
void peekEvents(Call& call) {
    const qint64 after = afterCursor(call);
    Json events = Json::array();
    for (const ServerEvent& event : call.state.events(call.device->id))
        if (event.eventId > after) events.push_back(eventJson(event));
    call.reply(200, Json{{"events", std::move(events)}});
}

// GET /realtime/token
void realtimeToken(Call& call) {
    const RealtimeSettings& settings = call.state.realtime();
    if (!settings.enabled) return call.reply(200, Json{{"enabled", false}, {"url", ""}, {"token", ""}});
    const QByteArray token = call.state.issueRealtimeToken(call.device->id);
    call.reply(200,
               Json{{"enabled", true}, {"url", settings.url.toStdString()}, {"token", token.toStdString()}});
}

constexpr Route kSyncRoutes[] = {
    {"POST", "/sync", Access::Authenticated, sync},
    {"GET", "/realtime/token", Access::Authenticated, realtimeToken},
    {"GET", "/inbox", Access::Authenticated, peekInbox},
    {"GET", "/events", Access::Authenticated, peekEvents},
};

}  // namespace

void addSyncRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kSyncRoutes);
}

}  // namespace dev
