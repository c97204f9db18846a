// A view-once photo opened in two steps, so that it is marked opened (and its stored copy deleted) only
// once the screen has shown it.
#include <QPointer>

#include "core/session/session.h"
#include "core/store/store.h"

QCoro::Task<std::optional<QByteArray>> Session::viewOnceBytes(Msg message) {
    QPointer<Session> self(this);
    const QString id = json::string(message.row(), "id");
    const std::optional<Json> media = message.media();
    if (json::flag(message.row(), "opened") || !media || id.isEmpty()) co_return std::nullopt;
    // The stored row decides: a second open of the same message finds it opened.
    const std::optional<Json> stored = co_await store_.message(id);
    if (!self || (stored && json::flag(*stored, "opened"))) co_return std::nullopt;
    std::optional<QByteArray> bytes = co_await fetchFile(message.chatId(), *media);
    co_return bytes;
}

QCoro::Task<void> Session::markViewOnceOpened(Msg message) {
    QPointer<Session> self(this);
    const QString id = json::string(message.row(), "id");
    const std::optional<Json> media = message.media();
    if (id.isEmpty()) co_return;
    Json patch = Json::object();
    patch["opened"] = true;
    co_await store_.patchMessage(id, std::move(patch));
    if (!self) co_return;
    const std::optional<QString> mediaId = media ? json::optString(*media, "media_id") : std::nullopt;
    if (mediaId) co_await store_.deleteFileOf(*mediaId);
    if (!self) co_return;
    notifyChanged();
}
