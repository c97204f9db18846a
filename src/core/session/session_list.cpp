// The cached pictures of people and chats that the chat list shows.
#include <QPointer>

#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// The picture's bytes, or empty bytes when the download failed or the client is gone.
QCoro::Task<QByteArray> downloadPicture(QPointer<Api> api, QString path) {
    if (!api) co_return QByteArray();
    try {
        co_return co_await api->download(path);
    } catch (const std::exception&) {
        co_return QByteArray();
    }
}

SharedResult<QByteArray> cachedPicture(QHash<QString, SharedResult<QByteArray>>& cache, const QString& key,
                                       Api& api, const QString& path) {
    if (const auto found = cache.constFind(key); found != cache.constEnd()) return *found;
    SharedResult<QByteArray> result =
        SharedResult<QByteArray>::start(downloadPicture(QPointer<Api>(&api), path));
    cache.insert(key, result);
    return result;
}

}  // namespace

SharedResult<QByteArray> Session::avatar(qint64 userId, qint64 version) {
    return cachedPicture(avatarImages_, QString::number(userId) + u':' + QString::number(version), *api_,
                         QStringLiteral("/users/%1/avatar").arg(userId));
}

SharedResult<QByteArray> Session::chatAvatar(qint64 chatId, qint64 version) {
    return cachedPicture(avatarImages_, QStringLiteral("chat:%1:%2").arg(chatId).arg(version), *api_,
                         QStringLiteral("/chats/%1/avatar").arg(chatId));
}
