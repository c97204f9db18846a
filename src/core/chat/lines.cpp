/*
 * Builds the one-line texts for a message row and decides whether the row concerns the user. The
 * row's kind selects the wording in previewOf; listLine then puts "You" or the sender's name in
 * front, and pingLine puts a name before a line it is given. Both find the sender by member id in
 * the chat's list and leave other people's names out when the policy makes names anonymous.
 * highlight combines mentions with a check of the message being replied to.
 */
#include "core/chat/lines.h"

#include <QRegularExpression>

#include "core/chat/file_drops.h"
#include "core/safety/location_pin.h"

namespace lines {

namespace {

QString mediaText(const Json& row, const char* key) {
    const Json* media = json::find(row, "media");
    return media ? json::optString(*media, key).value_or(QString()) : QString();
}

// Every run enclosed by two equal marker characters loses its markers.
QString withoutMarkup(const QString& body) {
    // The inner class excludes all four markers and line breaks, so a run stays on one line and
    // holds no other marker. One pass removes only the innermost pair: "*_a_*" becomes "*a*".
    static const QRegularExpression marked(QStringLiteral("([*_~`])([^\\n*_~`]+)\\1"));
    QString out = body;
    out.replace(marked, QStringLiteral("\\2"));
    return out;
}

QString voicePreview(const Json& row) {
    const Json* media = json::find(row, "media");
    const Json* ms = media ? json::find(*media, "ms") : nullptr;
    // Without a whole-number length the note is shown with no duration; the type check also has to
    // come before get<qint64>().
    if (!ms || !(ms->is_number_integer() || ms->is_number_unsigned())) return QStringLiteral("🎤 Voice note");
    return QStringLiteral("🎤 Voice note (%1)").arg(file_drops::clockText(ms->get<qint64>()));
}

// The fallback is returned without the prefix: a poll with no question reads "Poll", not "📊 Poll".
QString orElse(const QString& prefix, const QString& value, const QString& fallback) {
    return value.isEmpty() ? fallback : prefix + value;
}

QString pollQuestion(const Json& row) {
    const Json* poll = json::find(row, "poll");
    return poll ? json::optString(*poll, "q").value_or(QString()) : QString();
}

// Member::name() puts "@" before a bare username, and the list shows "anna" rather than "@anna".
// Only one leading "@" goes.
QString dropAt(QString name) {
    if (name.startsWith(QLatin1Char('@'))) name.remove(0, 1);
    return name;
}

bool anonymousNames(const ChatInfo& chat) {
    // A chat without a policy counts as showing names.
    return json::flag(chat.policy().value_or(Json::object()), "anonymous_names");
}

std::optional<Member> memberById(const ChatInfo& chat, std::optional<qint64> memberId) {
    // An empty id must not reach the comparison, where it would equal the missing id of an
    // incomplete member entry.
    if (!memberId) return std::nullopt;
    for (const Member& member : chat.members())
        if (json::optInt(member.map(), "member_id") == memberId) return member;
    return std::nullopt;
}

bool wordChar(QChar c) {
    // Only ASCII letters, digits and the underscore belong to a word here, so an accented letter
    // right after a mention ends it.
    return (c.unicode() < 128 && c.isLetterOrNumber()) || c == QLatin1Char('_');
}

}  // namespace

QString previewOf(const QString& kind, const Json& row) {
    const QString body = json::string(row, "body");
    if (kind == QLatin1String("image")) return QStringLiteral("📷 Photo");
    if (kind == QLatin1String("sticker")) return QStringLiteral("🙂 Sticker");
    if (kind == QLatin1String("video")) {
        const Json* media = json::find(row, "media");
        return media && json::flag(*media, "rn") ? QStringLiteral("🎥 Video note") : QStringLiteral("🎥 Video");
    }
    // Polls and events both keep their heading under "poll" and "q", so one helper serves the two.
    if (kind == QLatin1String("poll"))
        return orElse(QStringLiteral("📊 "), pollQuestion(row), QStringLiteral("Poll"));
    if (kind == QLatin1String("event"))
        return orElse(QStringLiteral("📅 "), pollQuestion(row), QStringLiteral("Event"));
    if (kind == QLatin1String("deleted")) return QStringLiteral("This message was deleted");
    if (kind == QLatin1String("ai")) return QStringLiteral("✨ AI: ") + body;
    if (kind == QLatin1String("system")) return body;
    if (kind == QLatin1String("file"))
        return orElse(QStringLiteral("📄 "), mediaText(row, "name"), QStringLiteral("File"));
    if (kind == QLatin1String("bigfile")) {
        const Json* bf = json::find(row, "bf");
        const QString name = bf ? json::optString(*bf, "name").value_or(QString()) : QString();
        return orElse(QStringLiteral("📦 "), name, QStringLiteral("File"));
    }
    if (kind == QLatin1String("voice")) return voicePreview(row);
    if (kind == QLatin1String("contact")) {
        const Json* contact = json::find(row, "contact");
        const QString name = contact ? json::optString(*contact, "n").value_or(QString()) : QString();
        return orElse(QStringLiteral("👤 "), name, QStringLiteral("Contact"));
    }
    if (kind == QLatin1String("locked")) return QStringLiteral("🔒 Encrypted message");
    // the same rule as the bubble's: a text is a pin only when it reads back as a place
    if (kind == QLatin1String("text") && pinIn(body)) return QStringLiteral("📍 Location");
    // Plain texts end here, and so does a kind not named above, which shows its body.
    return withoutMarkup(body);
}

QString listLine(const std::optional<ChatInfo>& chat, const QString& kind, const Json& row) {
    const QString preview = previewOf(kind, row);
    // A system line is a sentence without its subject ("made this a family group"): the list names who,
    // as the chat does, unless the line is a whole sentence of its own ("plain").
    if (kind == QLatin1String("system") && chat && !json::flag(row, "plain")) {
        // Tested before anonymity, so the user's own actions read "You ..." even where names are
        // hidden.
        if (json::flag(row, "mine")) return QStringLiteral("You ") + preview;
        // "Member" is what Member::name() returns when it has nothing better, so it is treated as
        // no name at all.
        if (!anonymousNames(*chat))
            if (const std::optional<Member> sender = memberById(*chat, json::optInt(row, "from"));
                sender && sender->name() != QLatin1String("Member"))
                return dropAt(sender->name()) + QLatin1Char(' ') + preview;
        return preview;
    }
    // These kinds get no "You: " or sender name. A system row comes this far only when there is no
    // chat or when it is marked "plain".
    static const QStringList alone = {QStringLiteral("system"), QStringLiteral("deleted"),
                                      QStringLiteral("ai"), QStringLiteral("locked"),
                                      QStringLiteral("callog")};
    if (!chat || chat->solo() || alone.contains(kind)) return preview;
    if (json::flag(row, "mine")) return QStringLiteral("You: ") + preview;
    // In a direct chat the other side is already plain from the chat itself, so only group lines
    // carry a sender.
    if (chat->isDirect() || anonymousNames(*chat)) return preview;
    const std::optional<Member> sender = memberById(*chat, json::optInt(row, "from"));
    if (!sender || sender->name() == QLatin1String("Member")) return preview;
    return dropAt(sender->name()) + QStringLiteral(": ") + preview;
}

QString pingLine(const std::optional<ChatInfo>& chat, std::optional<qint64> senderMemberId,
                 const QString& line) {
    if (!chat || anonymousNames(*chat)) return line;
    QString name;
    // A sender who is not in the member list is looked up in the device's "names" map, whose keys
    // are member ids written in decimal.
    if (const std::optional<Member> sender = memberById(*chat, senderMemberId))
        name = sender->name();
    else if (senderMemberId)
        if (const Json* names = json::find(chat->local(), "names"))
            name = json::optString(*names, std::to_string(*senderMemberId)).value_or(QString());
    // Member::name() gives "You" for the user's own entry; like an unknown name, it leaves the
    // line as it came.
    if (name.isEmpty() || name == QLatin1String("Member") || name == QLatin1String("You")) return line;
    return dropAt(name) + QLatin1Char(' ') + line;
}

bool mentions(const QString& text, const QString& username) {
    // With an empty name the needle would be a bare "@", and one standing between blanks would
    // count as a mention.
    if (username.isEmpty()) return false;
    const QString needle = QLatin1Char('@') + username;
    // A hit that is only part of a longer word does not end the search: for "anna" in "@annabel
    // @anna" the hit at 0 fails on the "b" and the one at 9 succeeds.
    for (qsizetype at = text.indexOf(needle, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(needle, at + 1, Qt::CaseInsensitive)) {
        const qsizetype end = at + needle.size();
        // The character before the "@" matters too: "x@anna" is no mention, "(@anna)" is one.
        const bool startOk = at == 0 || !wordChar(text.at(at - 1));
        const bool endOk = end >= text.size() || !wordChar(text.at(end));
        if (startOk && endOk) return true;
    }
    return false;
}

bool highlight(const QString& kind, const Json& row, bool everyoneCounts, const QString& myUsername,
               std::optional<qint64> myMemberId) {
    // Mentions are looked for in texts only, while the reply check below applies to every kind.
    if (kind == QLatin1String("text")) {
        const QString body = json::string(row, "body");
        if (mentions(body, myUsername)) return true;
        if (everyoneCounts && mentions(body, QStringLiteral("everyone"))) return true;
    }
    const Json* reply = json::find(row, "reply");
    // Testing myMemberId first keeps an unknown own id from matching a reply that has no "from".
    return myMemberId && reply && json::optInt(*reply, "from") == myMemberId;
}

}  // namespace lines
