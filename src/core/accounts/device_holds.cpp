/*
 * Asks the server what a linked device holds and turns the answer into warning text. fetch makes
 * the request and passes the JSON to from, which filters the two lists and builds a line, a count
 * and a size for each item. headline then sums up the result.
 */
#include "core/accounts/device_holds.h"

#include <QPointer>
#include <algorithm>
#include <QUrl>

#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/net/api.h"
#include "core/session/session.h"

namespace {

// A missing or negative size counts as 0, so one bad item can't lower the total.
qint64 sizeOf(const Json& item) { return std::max<qint64>(0, json::optInt(item, "bytes").value_or(0)); }

// Calls take for the items whose would_be_lost is a real boolean true. A missing list, or an item
// of another shape, is skipped without an error, so a partly odd answer still gives its usable
// items.
template <class Take>
void eachLost(const Json& answer, std::string_view key, Take take) {
    const Json* list = json::find(answer, key);
    if (!list || !list->is_array()) return;
    for (const Json& item : *list) {
        if (!item.is_object()) continue;
        const Json* lost = json::find(item, "would_be_lost");
        if (!lost || !lost->is_boolean() || !lost->get<bool>()) continue;
        take(item);
    }
}

}  // namespace

DeviceHolds DeviceHolds::from(const Json& answer, const std::function<QString(qint64)>& chatName) {
    DeviceHolds holds;
    // Both lists add through this one place, which keeps lines, count and bytes in step.
    const auto add = [&holds](const QString& line, qint64 size) {
        holds.lines << line;
        ++holds.count;
        holds.bytes += size;
    };
    eachLost(answer, "panic_recordings", [&](const Json& item) {
        const qint64 size = sizeOf(item);
        const Json* startValue = json::find(item, "started_at");
        const std::optional<QDateTime> start = startValue ? serverTime(*startValue) : std::nullopt;
        // The text reads "your" for one's own recording and otherwise "@name's", with "someone"
        // when the owner is missing.
        const QString owner = json::flag(item, "mine")
                                  ? QStringLiteral("your")
                                  : QStringLiteral("@") + json::optString(item, "owner").value_or(QStringLiteral("someone")) +
                                        QStringLiteral("'s");
        QString line = QStringLiteral("A panic recording (") + owner;
        if (start) line += QStringLiteral(", ") + timeLabel(start);
        if (size >= 1) line += QStringLiteral(", ") + sizeLabel(size);
        add(line + QLatin1Char(')'), size);
    });
    eachLost(answer, "p2p_seeds", [&](const Json& item) {
        const qint64 size = sizeOf(item);
        QString line = QStringLiteral("A big file");
        const Json* chat = json::find(item, "chat_id");
        // The type is checked first because chat_id may be absent or not an integer; the line then
        // just leaves out the chat.
        if (chat && chat->is_number_integer()) line += QStringLiteral(" in ") + chatName(chat->get<qint64>());
        if (size >= 1) line += QStringLiteral(" (") + sizeLabel(size) + QLatin1Char(')');
        add(line, size);
    });
    return holds;
}

std::optional<QString> DeviceHolds::headline() const {
    if (count == 0) return std::nullopt;
    QString text = QStringLiteral("Not on any other device: ") + QString::number(count) + QStringLiteral(" file") +
                   (count == 1 ? QString() : QStringLiteral("s"));
    // When no item had a size the total is 0, and the brackets are left out so that the text
    // doesn't claim an empty size.
    if (bytes >= 1) text += QStringLiteral(" (") + sizeLabel(bytes) + QLatin1Char(')');
    return text;
}

// The session may be destroyed while the request is pending, so a QPointer tracks it and is tested
// before the answer is used. The device id is taken by value to stay alive in the coroutine.
QCoro::Task<std::optional<DeviceHolds>> DeviceHolds::fetch(Session& session, QString deviceId) {
    QPointer<Session> alive(&session);
    Json answer;
    try {
        const QString path = QStringLiteral("/devices/") + Api::segment(deviceId) +
                             QStringLiteral("/holds");
        answer = co_await session.api().get(path);
    } catch (const ApiException& error) {
        // ApiException is handled ahead of std::exception, so that server failures other than 404
        // reach the caller and don't turn into "nothing held".
        if (error.status() == 404) co_return std::nullopt;
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!alive || !answer.is_object()) co_return std::nullopt;
    try {
        // The lookup falls back to "a chat" when the chat is unknown, so the item is still listed.
        const DeviceHolds holds = from(answer, [alive](qint64 chatId) {
            const std::optional<ChatInfo> chat = alive ? alive->chatById(chatId) : std::nullopt;
            return chat ? chat->name() : QStringLiteral("a chat");
        });
        if (holds.count == 0) co_return std::nullopt;
        co_return holds;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}
