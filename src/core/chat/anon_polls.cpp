/*
 * Derives the keys of anonymous votes from a salt that is read or created once per store. The
 * running or finished attempt stays in the store object, so later calls reuse its result without
 * reading again.
 */
#include "core/chat/anon_polls.h"

#include <stdexcept>

#include "core/crypto/crypto.h"
#include "core/base/encoding.h"

namespace anon_polls {

namespace {

const QString kSaltName = QStringLiteral("vote_salt");

QCoro::Task<QString> readOrCreateSalt(VoteSaltStore& store) {
    const Json stored = co_await store.readMeta(kSaltName);
    if (stored.is_string()) co_return QString::fromStdString(stored.get<std::string>());
    // Replacing an unexpected value with a new salt would change the key of every vote already
    // stored, so this fails instead.
    if (!stored.is_null()) throw std::runtime_error("vote salt: the stored value is not a text");
    const QString salt = encoding::base64Url(crypto::randomBytes(24), false);
    co_await store.writeMeta(kSaltName, Json(salt.toStdString()));
    co_return salt;
}

}  // namespace

QCoro::Task<QString> voteSalt(VoteSaltStore& store) {
    if (!store.pendingVoteSalt_) store.pendingVoteSalt_ = SharedResult<QString>::start(readOrCreateSalt(store));
    // A copy, so this call keeps the attempt it joined even if another waiter resets the member
    // meanwhile.
    const SharedResult<QString> pending = *store.pendingVoteSalt_;
    try {
        co_return co_await pending;
    } catch (...) {
        // Forget a failed attempt so that the next call reads again; a newer attempt still running stays.
        if (store.pendingVoteSalt_ && store.pendingVoteSalt_->done()) store.pendingVoteSalt_.reset();
        throw;
    }
}

QCoro::Task<QString> anonVoteKey(VoteSaltStore& store, QString pollMessageId, QString voter) {
    const QString salt = co_await voteSalt(store);
    co_return voteKeyWithSalt(salt, pollMessageId, voter);
}

QString voteKeyWithSalt(const QString& salt, const QString& pollMessageId, const QString& voter) {
    // The separators keep the parts apart: "1" and "23" don't hash like "12" and "3".
    const QByteArray digest = crypto::sha256((salt + u'|' + pollMessageId + u'|' + voter).toUtf8());
    return QStringLiteral("a:") + encoding::base64Url(digest.left(12), false);
}

}  // namespace anon_polls
