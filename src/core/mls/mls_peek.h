// The read-only reader of an account's cached MLS state, for background look-ups: it holds its own client,
// loaded from the notification cache's copy of the sealed state, and never saves, so its joins and applied
// commits last only as long as the reader. It may run on any thread; it starts the library for its thread.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "mls_bridge/mls_bridge.h"

class SecureKeyValue;

class MlsPeek {
public:
    // None when the cache file or the state key is absent (nothing is made), when the library cannot
    // start, or when the state does not open.
    static QCoro::Task<std::optional<MlsPeek>> open(QString accountId,
                                                    std::shared_ptr<SecureKeyValue> secure);

    // The payload of an application message of the chat, or none. A Welcome for the chat's group replaces
    // the reader's group of the chat; a commit is applied.
    std::optional<Json> read(qint64 chatId, const QString& ciphertext);

private:
    explicit MlsPeek(MlsClient client) : client_(std::move(client)) {}

    MlsClient client_;
};
