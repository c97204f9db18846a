/*
 * Works out what the message menu offers for one message. The chat's policy, my role and the
 * message's age become flags, and menuSheetOf and popupEntriesOf combine these with the state of
 * the message into ordered entries. Both forms share the same keys, so one dispatcher can serve
 * either. Nothing is remembered between calls and the time is passed in, so flags have to be
 * worked out again for each opening.
 */
#include "ui/chat/actions/message_menu.h"

#include <cmath>

#include "core/base/json.h"
#include "core/chat/group_perms.h"
#include "core/media/transcripts.h"
#include "core/session/session.h"

namespace {

// A missing policy, a missing key or a value that is not a number gives the fallback. A zero
// counts as a real setting and does not. Fractions round down, so 90.7 becomes 90.
qint64 policyNumber(const ChatInfo& chat, std::string_view key, qint64 fallback) {
    const std::optional<Json> policy = chat.policy();
    if (!policy) return fallback;
    const Json* value = json::find(*policy, key);
    if (!value || !value->is_number()) return fallback;
    return qint64(std::floor(value->get<double>()));
}

// False when the chat has no policy, so an action is held back only where the chat says so
// outright.
bool policyIs(const ChatInfo& chat, std::string_view key, const char* value) {
    const std::optional<Json> policy = chat.policy();
    return policy && json::string(*policy, key) == QLatin1String(value);
}

// The division drops part seconds: 3,600,999 ms counts as 3600 and still fits a window of 3600,
// while 3,601,000 ms does not. A message stamped later than `now` gives an age of zero or less and
// so fits too.
bool within(const Msg& msg, const QDateTime& now, qint64 window) {
    const qint64 elapsed = msg.at().msecsTo(now) / 1000;
    return elapsed <= window;
}

// Call rows are told apart by their id alone. They get neither "Info" nor deleting for everyone.
bool isCallRow(const Msg& msg) {
    return messageIdOf(msg).startsWith(QStringLiteral("call-"));
}

// The text-lines icon of the voice note's own "Transcribe" button.
constexpr Icon kTranscribeIcon = static_cast<Icon>(0xe26c);

// A voice note not yet written out that this device's transcription service can read.
bool transcribable(const Msg& msg) {
    // A transcript made only of spaces counts as none, so the entry stays on offer. Deleted
    // messages are ruled out here, which is why callers add no check of their own.
    if (msg.kind() != u"voice" || msg.deleted() || !json::string(msg.row(), "tr").trimmed().isEmpty()) return false;
    const std::optional<Json> media = msg.media();
    return media && Transcripts::offeredFor(json::string(*media, "name"));
}

// The parameters are ordered for short calls, with `line` last, while MenuEntry has it third. The
// initializer below must follow the struct's order; swapping two strings there would still
// compile.
MenuEntry entry(const char* pick, const QString& label, Icon icon, const QString& name = {}, bool danger = false,
                const QString& line = {}) {
    return MenuEntry{QString::fromLatin1(pick), label, line, icon, name, danger};
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const QStringList& quickReactions() {
    static const QStringList six = {QStringLiteral("👍"), QStringLiteral("❤️"), QStringLiteral("😂"),
                                    QStringLiteral("😮"), QStringLiteral("😢"), QStringLiteral("🙏")};
    return six;
}

QString messageIdOf(const Msg& msg) {
    return json::string(msg.row(), "id");
}

bool isPending(const Msg& msg) {
    return json::flag(msg.row(), "pending");
}

// A window of 0 in the policy does not fall back to the hour: it allows editing only while the age
// is still under one second.
bool withinEdit(const Msg& msg, const ChatInfo& chat, const QDateTime& now) {
    return within(msg, now, policyNumber(chat, "edit_window_seconds", 3600));
}

bool withinDelete(const Msg& msg, const ChatInfo& chat, const QDateTime& now) {
    return within(msg, now, policyNumber(chat, "delete_window_seconds", 172'800));
}

// Leaves `translate` at false, because neither the message nor the chat can tell it. The caller
// has to set it before building a menu, or "Translate" stays out.
MenuFlags menuFlagsOf(const Msg& msg, const ChatInfo& chat, const QDateTime& now) {
    MenuFlags flags;
    // Being an admin does not help here: only the sender may edit, and only a text message.
    flags.canEdit = msg.mine() && !msg.deleted() && msg.kind() == u"text" && withinEdit(msg, chat, now);
    const QString role = chat.myRole();
    // A role counts only outside direct chats.
    const bool admin = chat.type() != u"direct" && (role == u"owner" || role == u"admin");
    // An admin may delete other people's messages for everyone, but is held to the same time
    // window as the sender.
    flags.canDeleteForEveryone = !msg.deleted() && withinDelete(msg, chat, now) && (msg.mine() || admin) && !isCallRow(msg);
    // Without a setting the number is 0, which means that messages do not disappear.
    flags.disappearing = policyNumber(chat, "disappearing_seconds", 0) > 0;
    flags.pinned = chat.pins().contains(messageIdOf(msg));
    return flags;
}

std::optional<QString> myReactionOn(const Msg& msg, const ChatInfo& chat) {
    // Without a member id in this chat, no reaction can be told to be mine.
    const std::optional<qint64> me = json::optInt(chat.local(), "my_member");
    if (!me) return std::nullopt;
    const OrderedMap<QString> reactions = msg.reactions();
    // Reactions are keyed by the member id as text, so member 42 is looked up as "42".
    const QString key = QString::number(*me);
    // An entry with an empty emoji counts as no reaction.
    for (const auto& [reactor, emoji] : reactions)
        if (reactor == key && !emoji.isEmpty()) return emoji;
    return std::nullopt;
}

// With 👍 as mine, picking 👍 gives an empty string and picking 😂 gives 😂. The match is exact, so
// both sides must spell the emoji with the same code points.
QString reactionToSend(const QString& emoji, const std::optional<QString>& mine) {
    return mine && *mine == emoji ? QString() : emoji;
}

MenuSheetContent menuSheetOf(const Msg& msg, const ChatInfo& chat, const MenuFlags& flags, const QString& previewLine) {
    MenuSheetContent sheet;
    const bool deleted = msg.deleted();
    const bool mine = msg.mine();
    const QString body = msg.body();
    // A message without text, such as a bare photo, shows the caller's line instead.
    sheet.preview = body.isEmpty() ? previewLine : body;
    sheet.reactions = !deleted;
    sheet.mine = myReactionOn(msg, chat);
    sheet.retry = mine && msg.failed();

    if (!deleted) sheet.actions << entry("reply", QStringLiteral("Reply"), Icon::Reply, QStringLiteral("msg-reply"));
    if (!body.isEmpty() && !deleted) sheet.actions << entry("copy", QStringLiteral("Copy"), Icon::Copy, QStringLiteral("msg-copy"));
    // Big files get no "Save" even when the chat allows saving.
    if (msg.media() && !deleted && msg.kind() != u"bigfile" && !policyIs(chat, "save_media", "blocked"))
        sheet.actions << entry("save", QStringLiteral("Save"), Icon::Download, QStringLiteral("msg-save"));
    if (Session::canForward(msg) && !policyIs(chat, "forwarding", "blocked"))
        sheet.actions << entry("forward", QStringLiteral("Forward"), Icon::Forward, QStringLiteral("msg-forward"));
    const bool starred = msg.starred();
    // Star and delete have no check for a deleted message, so a deleted one can still be starred,
    // unstarred or removed.
    sheet.actions << entry("star", starred ? QStringLiteral("Unstar") : QStringLiteral("Star"),
                           starred ? Icon::Star : Icon::StarBorder, QStringLiteral("msg-star"));
    if (flags.canEdit) sheet.actions << entry("edit", QStringLiteral("Edit"), Icon::Edit, QStringLiteral("msg-edit"));
    // The key is the same whether or not deleting for everyone is possible; that flag does not
    // change the entry.
    sheet.actions << entry("delete-ask", QStringLiteral("Delete"), Icon::DeleteOutline, QStringLiteral("msg-delete"), true);

    if (flags.translate && !body.isEmpty() && !deleted)
        sheet.rows << entry("translate", QStringLiteral("Translate"), Icon::Translate, QStringLiteral("msg-translate"));
    if (transcribable(msg))
        sheet.rows << entry("transcribe", QStringLiteral("Transcribe"), kTranscribeIcon, QStringLiteral("msg-transcribe"));
    if (!mine) sheet.rows << entry("report", QStringLiteral("Report"), Icon::Flag, QStringLiteral("msg-report"), true);

    // A private answer needs another person as the author and a chat where it differs from a plain
    // reply, so direct and solo chats are left out.
    if (!deleted && !mine && chat.type() != u"direct" && !chat.solo())
        sheet.more << entry("private", QStringLiteral("Reply privately"), Icon::ReplyAll, QStringLiteral("msg-private"));
    sheet.more << entry("select", QStringLiteral("Select"), Icon::CheckBox, QStringLiteral("msg-select"), false,
                        QStringLiteral("Pick several to copy, star, forward or delete"));
    if (!deleted) sheet.more << entry("remind", QStringLiteral("Remind me"), Icon::Alarm, QStringLiteral("msg-remind"));
    if (!deleted && canPinHere(chat))
        sheet.more << entry("pin", flags.pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"), Icon::PushPin,
                            QStringLiteral("msg-pin"));
    // A kept message offers "Don't keep" even after disappearing has been switched off for the
    // chat; otherwise the mark could no longer be taken off here.
    const bool kept = msg.kept();
    if (!deleted && (flags.disappearing || kept))
        sheet.more << entry("keep", kept ? QStringLiteral("Don't keep") : QStringLiteral("Keep in chat"),
                            kept ? Icon::BookmarkRemove : Icon::BookmarkAdd, QStringLiteral("msg-keep"), false,
                            kept ? QStringLiteral("It disappears like the others again")
                                 : QStringLiteral("It won't disappear, for everyone"));
    if (mine && !deleted && !isCallRow(msg))
        sheet.more << entry("info", QStringLiteral("Info"), Icon::InfoOutline, QStringLiteral("msg-info"));
    // Offered for each message, deleted ones included; only the wording follows the current mark.
    sheet.more << entry("wipe",
                        (msg.wipeMark() ? QStringLiteral("Unmark") : QStringLiteral("Mark")) +
                            QStringLiteral(" \"wipe on panic\""),
                        Icon::Fire, QStringLiteral("msg-wipe"));
    return sheet;
}

// The shorter form: saving, private replies, reminders, keeping, info, the wipe mark and retrying
// are found only in the sheet.
QList<MenuEntry> popupEntriesOf(const Msg& msg, const ChatInfo& chat, const MenuFlags& flags) {
    QList<MenuEntry> entries;
    const bool deleted = msg.deleted();
    // Control names come from the key, so "reply" becomes "ctx-reply" and cannot be mixed up with
    // the sheet's "msg-reply".
    auto add = [&](const char* pick, const QString& label, Icon icon, bool danger = false) {
        entries << entry(pick, label, icon, QStringLiteral("ctx-") + QString::fromLatin1(pick), danger);
    };
    if (!deleted) add("reply", QStringLiteral("Reply"), Icon::Reply);
    if (!deleted) add("react-more", QStringLiteral("React"), Icon::AddReaction);
    if (!msg.body().isEmpty() && !deleted) add("copy", QStringLiteral("Copy"), Icon::Copy);
    if (flags.translate && !msg.body().isEmpty() && !deleted) add("translate", QStringLiteral("Translate"), Icon::Translate);
    if (transcribable(msg)) add("transcribe", QStringLiteral("Transcribe"), kTranscribeIcon);
    if (Session::canForward(msg) && !policyIs(chat, "forwarding", "blocked") && !deleted)
        add("forward", QStringLiteral("Forward"), Icon::Forward);
    const bool starred = msg.starred();
    add("star", starred ? QStringLiteral("Unstar") : QStringLiteral("Star"), starred ? Icon::Star : Icon::StarBorder);
    if (!deleted && canPinHere(chat)) add("pin", flags.pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"), Icon::PushPin);
    if (flags.canEdit) add("edit", QStringLiteral("Edit"), Icon::Edit);
    add("select", QStringLiteral("Select"), Icon::Checklist);
    // An entry with no key is the divider that sets the red entries apart; menuItemsOf relies on
    // the empty key.
    entries << MenuEntry{};
    add("delete-ask", QStringLiteral("Delete"), Icon::DeleteOutline, true);
    if (!msg.mine() && !deleted) add("report", QStringLiteral("Report"), Icon::Flag, true);
    return entries;
}

QString deleteDialogText(bool forEveryone) {
    return forEveryone ? QStringLiteral("For everyone: it goes from every device that has it.")
                       : QStringLiteral("It goes from this device. The others keep theirs.");
}
