// Small files that let code without a session decide and word notifications: each account's compact chat
// list, the notification preferences, the keys already notified, and each account's copy of its sealed
// MLS state. They live in the program's files folder; every failure is swallowed (a save does nothing,
// a read gives the empty value).
//
// The JSON files are written whole, and only when their text differs from the last one this process
// wrote to that path.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"

struct NotifyPrefs {
    bool appLock = false;
    bool preview = true;
};

class NotifyCache {
public:
    static constexpr int kSeenLimit = 400;

    // The folder the files live in: by default "files" inside the application support folder.
    static QString folder();
    // Another folder (tests, a separate data root); an empty text goes back to the default. Also forgets
    // what was last written.
    static void setFolder(const QString& folder);

    // The compact chat list of one account, "notify-<account id>.json", in the order given.
    static void saveChats(const QString& accountId, const QList<ChatInfo>& chats);
    // "notify-prefs.json": {"preview", "lock"}.
    static void savePrefs(bool lock, bool preview);
    // "notify-seen.json": {"ids": the last 400 keys}.
    static void saveSeen(const QStringList& keys);
    // "notify-mls-<account id>.bin": the bytes, written every time.
    static void saveMlsState(const QString& accountId, const QByteArray& bytes);

    // The account's chat list (chat id text to entry), or an empty object.
    static Json chats(const QString& accountId);
    static NotifyPrefs prefs();
    // The preferences as stored, or none when the file is missing, unreadable or not an object.
    static std::optional<NotifyPrefs> readPrefs();
    static QStringList seen();
    static std::optional<QByteArray> mlsState(const QString& accountId);

    // Whether one entry of a chat list is muted now: "mute" true, or "until" a time later than now.
    // A null entry is not muted.
    static bool muted(const Json& entry);

    // Deletes the account's chat list (its MLS copy stays) and forgets its last written text.
    static void forget(const QString& accountId);
    // Deletes the whole files folder and forgets every last written text.
    static void wipeAll();

    // One chat's entry of the compact chat list.
    static Json entryOf(const ChatInfo& chat);
    // The file names of one account; the account id is escaped, so no name leaves the folder.
    static QString chatsFileName(const QString& accountId);
    static QString mlsFileName(const QString& accountId);
};
