/*
 * Builds what a report sends about a message. reportWindow picks the rows from a chat, and
 * evidenceLine turns one of them, wrapped as a Msg, into a JSON entry whose text comes from
 * reportWords. Both work on copies and leave the chat's rows unchanged.
 */
#include "core/chat/report_evidence.h"

namespace {

constexpr qsizetype kEvidenceTextLength = 4000;

QString kindOfRow(const Json& row) {
    return json::string(row, "kind", QStringLiteral("text"));
}

bool countsAsEvidence(const Json& row) {
    const QString kind = kindOfRow(row);
    return kind != QLatin1String("system") && kind != QLatin1String("callog");
}

QString reportWords(const Msg& message) {
    // A deleted or unopened message gets a fixed phrase before its body is looked at; deletion
    // wins when both hold.
    if (message.deleted()) return QStringLiteral("(deleted)");
    if (message.undecryptable()) return QStringLiteral("(couldn't be opened)");
    QString text = message.body().trimmed();
    const QString kind = message.kind();
    if (kind != QLatin1String("text")) {
        const QString tag = QLatin1Char('(') + kind + QLatin1Char(')');
        text = text.isEmpty() ? tag : tag + QLatin1Char(' ') + text;
    }
    // The cut comes after the tag is added, so the tag uses up part of the length.
    return text.left(kEvidenceTextLength);
}

}  // namespace

std::vector<Json> reportWindow(const std::vector<Json>& rows, const QString& reportedId, qsizetype before) {
    // Filtering comes before counting, so a system line between two messages does not use up a
    // place in the window.
    std::vector<Json> counted;
    for (const Json& row : rows)
        if (countsAsEvidence(row)) counted.push_back(row);
    for (size_t i = 0; i < counted.size(); ++i) {
        if (json::string(counted[i], "id") != reportedId) continue;
        // The offset is capped at i because unsigned subtraction would wrap: i = 5 with before = 2
        // starts at 3, i = 1 with before = 5 starts at 0. A negative before counts as 0.
        const size_t first = i - std::min(i, static_cast<size_t>(std::max<qsizetype>(before, 0)));
        return std::vector<Json>(counted.begin() + static_cast<std::ptrdiff_t>(first),
                                 counted.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    return {};
}

Json evidenceLine(const Msg& message, bool reported) {
    const Json& row = message.row();
    Json line = Json::object();
    line["message_id"] = json::string(row, "id");
    line["text"] = reportWords(message);
    const Json* at = json::find(row, "at");
    line["sent_at"] = at && !at->is_null() ? json::text(*at) : QString();
    // The user's own message carries no member id, and a row with no known sender gets neither
    // key.
    if (message.mine())
        line["mine"] = true;
    else if (const std::optional<qint64> member = message.fromMember())
        line["member_id"] = *member;
    if (reported) line["reported"] = true;
    return line;
}
