// Anonymous vote keys: stored votes of an anonymous poll are keyed by a salted hash of the voter, so the
// rows do not reveal who voted. The salt is per account and lives in the local store's meta table.
#pragma once

#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

#include "core/base/json.h"
#include "core/base/shared_result.h"

namespace anon_polls {

// The part of an open local store that vote keys need: its meta table, and room for the one shared
// read-or-create of the vote salt, which lives and dies with the store. The local store implements it.
class VoteSaltStore {
public:
    virtual ~VoteSaltStore() = default;

    // The meta value under name, or null when there is none.
    virtual QCoro::Task<Json> readMeta(QString name) = 0;
    virtual QCoro::Task<void> writeMeta(QString name, Json value) = 0;

private:
    friend QCoro::Task<QString> voteSalt(VoteSaltStore& store);
    std::optional<SharedResult<QString>> pendingVoteSalt_;
};

// The store's vote salt (meta "vote_salt"), made and stored on first need. Concurrent first callers share
// one read-or-create, so they all get the same salt. A failure reaches every waiter; the next call
// tries again.
QCoro::Task<QString> voteSalt(VoteSaltStore& store);

// "a:" + unpadded URL-safe base64 of the first 12 bytes of SHA-256(salt "|" poll message id "|" voter):
// 18 characters. The voter is the member id in decimal, or "me" for the user's own vote.
QCoro::Task<QString> anonVoteKey(VoteSaltStore& store, QString pollMessageId, QString voter);

// The key from a known salt (no store access).
QString voteKeyWithSalt(const QString& salt, const QString& pollMessageId, const QString& voter);

}  // namespace anon_polls
