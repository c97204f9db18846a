// Receipts: "delivered" when a member's device acknowledges a message, "read" when the member reads it,
// each queued once per member as a typed event for every device of the sender.
#include <QDateTime>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// Local and UTC clocks would give different texts for one moment; taking the time in UTC makes the
// text end in "Z" and keeps stored times comparable.
QString nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Builds the event for one receipt. Call it after the new time is in the message's receipts,
// because read_count is taken from readAt as it stands. In a group of five where the second reader
// has just been noted, the payload carries read_count 2 and member_count 5. A direct chat gets the
// message id alone.
void queueReceipt(DevState& state, const QString& type, const QString& messageId, const MessageReceipts& sent,
                  const Chat& chat) {
    ServerEvent event;
    event.type = type;
    event.chatId = sent.chatId;
    event.payload = Json{{"message_id", messageId.toStdString()}};
    if (chat.type != QLatin1String("direct")) {
        event.payload["read_count"] = static_cast<qint64>(sent.readAt.size());
        event.payload["member_count"] = static_cast<qint64>(chat.members.size());
    }
    state.queueEventForUser(sent.senderUserId, event);
}

// POST /messages/read {"message_ids": [texts]}: ids the caller cannot see are passed over.
void markRead(Call& call) {
    const auto ids = call.body.find("message_ids");
    if (ids == call.body.end() || !ids->is_array()) {
        Validation errors;
        errors.add("message_ids", QStringLiteral("The message ids must be a list."));
        return errors.fail(call);
    }
    QStringList messageIds;
    // Entries that are not strings are dropped without an error, so one odd entry does not reject
    // the rest of the list.
    for (const Json& id : *ids)
        if (id.is_string()) messageIds.append(QString::fromStdString(id.get<std::string>()));
    noteRead(call.state, *call.user, messageIds);
    call.reply(200, Json::object());
}

constexpr Route kReceiptRoutes[] = {
    {"POST", "/messages/read", Access::Authenticated, markRead},
};

}  // namespace

// The queue ids are looked up in the device's inbox to find their messages, so this has to run
// while the acknowledged items are still in it.
void noteDelivered(DevState& state, const Device& device, const QList<qint64>& queueIds) {
    for (const InboxItem& item : state.inbox(device.id)) {
        if (!queueIds.contains(item.queueId)) continue;
        auto sent = state.receipts.find(item.messageId);
        // Items with no remembered message are skipped, and so are the sender's own messages
        // arriving on another of their devices.
        if (sent == state.receipts.end() || sent->second.senderUserId == device.userId) continue;
        const Chat* chat = state.chat(sent->second.chatId);
        // try_emplace reports false when this user already has a delivery time. A second device of
        // the same user, or a repeated acknowledgement, therefore queues nothing more.
        if (!chat || !sent->second.deliveredAt.try_emplace(device.userId, nowText()).second) continue;
        queueReceipt(state, QStringLiteral("delivered"), item.messageId, sent->second, *chat);
    }
}

void noteRead(DevState& state, const User& reader, const QStringList& messageIds) {
    for (const QString& id : messageIds) {
        auto sent = state.receipts.find(id);
        if (sent == state.receipts.end() || sent->second.senderUserId == reader.id) continue;
        const Chat* chat = state.chat(sent->second.chatId);
        if (!chat || !chat->memberOf(reader.id) || sent->second.readAt.contains(reader.id)) continue;
        const QString now = nowText();
        sent->second.readAt.emplace(reader.id, now);
        // A message that was read has also arrived. Filling in a missing delivery time here means
        // a later acknowledgement finds the entry and sends no "delivered" after the "read".
        sent->second.deliveredAt.try_emplace(reader.id, now);
        // The times above are stored whatever the reader's setting; the setting only decides
        // whether the sender is sent the event.
        if (reader.readReceipts) queueReceipt(state, QStringLiteral("read"), id, sent->second, *chat);
    }
}

void addReceiptRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kReceiptRoutes);
}

}  // namespace dev
