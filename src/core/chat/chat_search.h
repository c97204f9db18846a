// The two searches the chat list runs beside its rows: the look-up of a person by exact username, asked
// once per change of the settled search text, and the search through the stored messages.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/json.h"
#include "core/base/shared_result.h"
#include "core/chat/models.h"

class Session;

// The username that a settled search text asks for: trimmed, without "@", lower case; none unless it is
// 3 to 32 of a-z, 0-9, "." and "_".
std::optional<QString> lookupName(const QString& settledQuery);

// The username look-up of one chat list: it remembers the last name it asked for and its answer, so the
// list may rebuild freely and a name is asked for again only after the settled name changed.
class PersonLookup {
public:
    using LookUp = std::function<QCoro::Task<Json>(QString name)>;
    using Answer = SharedResult<std::optional<Json>>;

    // Asks the session's `lookupUser`.
    explicit PersonLookup(Session& session);
    explicit PersonLookup(LookUp lookUp);

    // The pending or finished look-up for the settled text, or none when it holds no username. The answer
    // is the server's map with "user", or none when the user found is the signed-in user or it failed.
    std::optional<Answer> personFor(const QString& settledQuery);

private:
    LookUp lookUp_;
    QString lastName_;
    std::optional<Answer> last_;
};

// At most this many message hits are shown.
inline constexpr qsizetype kMessageHits = 50;

// The stored rows (newest first) that the list shows: without those of chats that are unknown, locked on
// this device or hidden in the vault; the first 50.
QList<Json> messageHits(const std::vector<Json>& rows, const QList<ChatInfo>& chats);

// The message search for the live search text: none when the trimmed text is shorter than 2 characters;
// else the pending or finished hits, empty when the search failed.
std::optional<SharedResult<QList<Json>>> searchMessages(Session& session, const QString& query);
