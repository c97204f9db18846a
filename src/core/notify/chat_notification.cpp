/*
 * Works out title and options for one chat line and hands them to Notifier::message, also when the
 * chat is not known yet.
 */
#include "core/notify/chat_notification.h"

#include "core/calls/tones.h"

namespace chat_notification {

Notifier::MessageOptions optionsFor(const std::optional<ChatInfo>& chat, bool appLockEnabled) {
    Notifier::MessageOptions options;
    const bool lockedHere = chat && chat->lockedHere();
    options.isPrivate = lockedHere || appLockEnabled;
    // True only when the app lock is the sole reason for hiding. Notifier::message gives a private
    // notification no buttons without it, so a chat in the vault gets none under the app lock.
    options.appLocked = appLockEnabled && chat && !lockedHere && !chat->inVault();
    options.tone = Tones::of(chat ? &chat->local() : nullptr);
    if (chat && chat->isRequest())
        if (const auto from = chat->from(); from && json::find(*from, "username")) options.request = true;
    return options;
}

QString titleOf(const std::optional<ChatInfo>& chat) {
    return chat ? chat->name() : QStringLiteral("New message");
}

QCoro::Task<void> show(std::optional<ChatInfo> chat, qint64 chatId, QString line, bool appLockEnabled) {
    const Notifier::MessageOptions options = optionsFor(chat, appLockEnabled);
    const QString title = titleOf(chat);
    co_await Notifier::message(chatId, title, line, options);
}

}  // namespace chat_notification
