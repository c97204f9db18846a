// Forwarding: a message sent again in another chat, marked forwarded and one hop further than the message
// it copies. The chat it comes from decides whether it may leave at all.
#include <set>
#include <QPointer>
#include <stdexcept>

#include "core/files/big_file.h"
#include "core/files/p2p_manager.h"
#include "core/session/payload.h"
#include "core/session/session.h"

namespace {

const char* const kViewOnce = "A view-once photo can't be forwarded.";
const char* const kBlocked = "Forwarding is turned off in that chat.";
const char* const kWholeFileFirst = "Download the whole file first, then forward it.";
const char* const kCannot = "This can't be forwarded.";
const char* const kNotHere = "That file isn't on this device.";

bool is(const QString& kind, const char* name) {
    return kind == QLatin1String(name);
}

bool forwardingBlocked(const std::optional<ChatInfo>& chat) {
    if (!chat) return false;
    const std::optional<Json> policy = chat->policy();
    return policy && json::string(*policy, "forwarding") == QLatin1String("blocked");
}

// The copy of a poll, a contact or a sticker; nothing for any other message. Votes never travel.
std::optional<Json> copiedPayload(const Msg& message) {
    const QString kind = message.kind();
    Json copy = Json::object();
    if (is(kind, "poll")) {
        const std::optional<Json> poll = message.poll();
        if (!poll) return std::nullopt;
        copy["t"] = "poll";
        copy["b"] = "";
        copy["q"] = json::string(*poll, "q");
        Json options = Json::array();
        if (const Json* listed = json::find(*poll, "o"); listed && listed->is_array())
            for (const Json& option : *listed) options.push_back(json::text(option));
        copy["o"] = std::move(options);
        copy["multi"] = json::flag(*poll, "multi");
        if (json::flag(*poll, "anon")) copy["anon"] = true;
    } else if (is(kind, "contact")) {
        const std::optional<Json> contact = message.contact();
        if (!contact) return std::nullopt;
        copy["t"] = "contact";
        copy["b"] = "";
        copy["c"] = *contact;
    } else if (is(kind, "sticker")) {
        const std::optional<QString> sticker = message.sticker();
        if (!sticker) return std::nullopt;
        copy["t"] = "sticker";
        copy["b"] = "";
        copy["s"] = *sticker;
    } else {
        return std::nullopt;
    }
    return copy;
}

}  // namespace

bool Session::canForward(const Msg& message) {
    if (message.deleted() || json::flag(message.row(), "pending") || message.undecryptable()) return false;
    if (const std::optional<Json> media = message.media()) return !json::flag(*media, "once");
    const QString kind = message.kind();
    if (is(kind, "text")) return !message.body().isEmpty();
    for (const char* any : {"poll", "contact", "sticker", "bigfile", "ai"})
        if (is(kind, any)) return true;
    return false;
}

QCoro::Task<void> Session::forward(Msg message, qint64 targetChatId) {
    const qint64 hops = message.forwardHops() + 1;
    co_await forwardOne(std::move(message), targetChatId, hops);
}

QCoro::Task<void> Session::forwardOne(Msg message, qint64 targetChatId, qint64 hops) {
    QPointer<Session> self(this);
    const std::optional<Json> media = message.media();
    if (media && json::flag(*media, "once")) throw std::runtime_error(kViewOnce);
    // The chat the message comes from decides, whatever the target allows.
    if (forwardingBlocked(chatById(message.chatId()))) throw std::runtime_error(kBlocked);

    if (media) {
        // The file goes out again as a fresh upload under a new key; what describes it (thumbnail, length,
        // waveform) travels along.
        QByteArray bytes;
        try {
            bytes = co_await fetchFile(message.chatId(), *media);
        } catch (const std::exception&) {
        }
        if (!self) throw std::runtime_error("The session has ended.");
        if (bytes.isEmpty()) throw std::runtime_error(kNotHere);
        FileOptions options;
        options.caption = message.body();
        options.forwarded = true;
        options.forwardHops = hops;
        static const std::set<std::string> kOwnKeys{"media_id", "name", "size", "uploading", "once", "key"};
        for (auto it = media->begin(); it != media->end(); ++it)
            if (!kOwnKeys.contains(it.key())) options.extra[it.key()] = it.value();
        QString name = json::string(*media, "name");
        if (name.isEmpty()) name = QStringLiteral("file");
        co_await sendFile(targetChatId, std::move(bytes), std::move(name), message.kind(), std::move(options));
        co_return;
    }

    const QString kind = message.kind();
    if (is(kind, "bigfile")) {
        const std::optional<Json> manifest = json::optObject(message.row(), "bf");
        if (manifest) {
            const Json* tid = json::find(*manifest, "tid");
            const BigFile* file = tid && !tid->is_null() ? p2p().byId(json::text(*tid)) : nullptr;
            // A file still being received sits under a ".part" name and has pieces missing.
            if (!file || !file->complete() || !file->path || file->path->endsWith(QLatin1String(".part")))
                throw std::runtime_error(kWholeFileFirst);
            const QString name = file->name;
            const QString path = *file->path;
            const qint64 size = file->size;
            BigFileOptions options;
            options.caption = message.body();
            options.forwarded = true;
            options.forwardHops = hops;
            co_await sendBigFile(targetChatId, name, path, size, std::move(options));
            co_return;
        }
    }
    if (std::optional<Json> copy = copiedPayload(message)) {
        (*copy)["fwd"] = true;
        (*copy)["fwdn"] = hops;
        co_await sendPayload(targetChatId, std::move(*copy), SendOptions{});
        co_return;
    }
    if (!canForward(message)) throw std::runtime_error(kCannot);
    TextOptions options;
    options.forwarded = true;
    // The send path takes the hop count as it starts, before it first waits; no other send sees it.
    forwardHops_ = hops;
    QCoro::Task<void> sent = sendText(targetChatId, message.body(), options);
    forwardHops_.reset();
    co_await std::move(sent);
}
