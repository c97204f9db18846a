// What the message menu offers for one message: the age windows for editing and deleting for everyone,
// the flags worked out each time a menu opens, and the entries of its two forms (the sheet and the
// pop-up at the pointer). Every entry carries the key the dispatcher runs; the forms only draw them.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "core/chat/models.h"
#include "ui/theme/app_icons.h"

// The six quick reactions, in the order they are offered.
const QStringList& quickReactions();

struct MenuFlags {
    bool canEdit = false;
    bool canDeleteForEveryone = false;
    bool disappearing = false;
    bool pinned = false;
    // The device can translate the message's text into the user's language.
    bool translate = false;
    bool operator==(const MenuFlags&) const = default;
};

// The message is young enough: whole seconds since it was sent at most the chat's "edit_window_seconds"
// (3600 by default) or "delete_window_seconds" (48 hours by default).
bool withinEdit(const Msg& msg, const ChatInfo& chat, const QDateTime& now);
bool withinDelete(const Msg& msg, const ChatInfo& chat, const QDateTime& now);
MenuFlags menuFlagsOf(const Msg& msg, const ChatInfo& chat, const QDateTime& now);

// My reaction on the message (under my member id in the chat), or none.
std::optional<QString> myReactionOn(const Msg& msg, const ChatInfo& chat);
// What picking an emoji sends: nothing (removing mine) when it is my reaction already, else the emoji.
QString reactionToSend(const QString& emoji, const std::optional<QString>& mine);

QString messageIdOf(const Msg& msg);
bool isPending(const Msg& msg);

struct MenuEntry {
    QString pick;      // the key the dispatcher runs; empty for a divider
    QString label;
    QString line;      // a second line under the label (sheet rows only)
    Icon icon = Icon::Info;
    QString name;      // the control key
    bool danger = false;
    bool operator==(const MenuEntry&) const = default;
};

// The sheet from top to bottom: the preview, the quick reactions (with my reaction marked), "Try again",
// the action row, then below a divider the rows (report) and, while "More" is open, the extra rows.
struct MenuSheetContent {
    QString preview;
    bool reactions = false;
    std::optional<QString> mine;
    bool retry = false;
    QList<MenuEntry> actions;
    QList<MenuEntry> rows;
    QList<MenuEntry> more;
};

// `saveAllowed` tells whether the message has media that may be saved (its kind and the chat's rule are
// checked here); `previewOf` gives the one-line preview of a message without text.
MenuSheetContent menuSheetOf(const Msg& msg, const ChatInfo& chat, const MenuFlags& flags, const QString& previewLine);
QList<MenuEntry> popupEntriesOf(const Msg& msg, const ChatInfo& chat, const MenuFlags& flags);

// The delete dialog's text for the flag can-delete-for-everyone.
QString deleteDialogText(bool forEveryone);
