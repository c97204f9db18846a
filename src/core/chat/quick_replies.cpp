/*
 * Turns the saved short-word list into suggestions while the user types. Stored elements pass
 * through QuickReply::fromMap on load and toMap on save, so load silently drops what is not a
 * usable entry. For the menu, query takes the word out of the text before the caret, and matching
 * ranks the entries for it. No state is kept between calls: the caller holds the list and passes
 * it in.
 */
#include "core/chat/quick_replies.h"

#include <QRegularExpression>
#include <utility>

#include "core/store/store.h"

namespace {

const QRegularExpression& shortcutPattern() {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,24}$"));
    return pattern;
}

const QRegularExpression& queryPattern() {
    // Zero characters are allowed after the slash, so "/" on its own already counts as a query.
    static const QRegularExpression pattern(QStringLiteral("^/([A-Za-z0-9_-]{0,24})$"));
    return pattern;
}

}  // namespace

std::optional<QuickReply> QuickReply::fromMap(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const std::optional<QString> shortcut = json::optString(element, "s");
    const std::optional<QString> text = json::optString(element, "t");
    if (!shortcut || !text || shortcut->isEmpty() || text->isEmpty()) return std::nullopt;
    return QuickReply{*shortcut, *text};
}

Json QuickReply::toMap() const {
    Json map = Json::object();
    map["s"] = shortcut.toStdString();
    map["t"] = text.toStdString();
    return map;
}

QCoro::Task<QList<QuickReply>> QuickReplies::load(LocalStore& store) {
    const std::optional<Json> stored = co_await store.meta(QString::fromLatin1(kMetaKey));
    QList<QuickReply> replies;
    if (stored && stored->is_array())
        for (const Json& element : *stored)
            if (std::optional<QuickReply> reply = QuickReply::fromMap(element)) replies.append(std::move(*reply));
    co_return replies;
}

QCoro::Task<void> QuickReplies::save(LocalStore& store, QList<QuickReply> replies) {
    Json list = Json::array();
    for (const QuickReply& reply : replies) list.push_back(reply.toMap());
    // A null value stands for deletion in the store, so an emptied list leaves no "[]" behind.
    Json value = replies.isEmpty() ? Json(nullptr) : std::move(list);
    co_await store.setMeta(QString::fromLatin1(kMetaKey), std::move(value));
}

bool QuickReplies::validShortcut(const QString& text) {
    return shortcutPattern().match(text).hasMatch();
}

// Callers must tell none from an empty word: "/" gives "" and "/hi" gives "hi", while "see /hi"
// gives none because the slash has to come first.
std::optional<QString> QuickReplies::query(const QString& textBeforeCaret) {
    const QRegularExpressionMatch match = queryPattern().match(textBeforeCaret);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

QList<QuickReply> QuickReplies::matching(const QList<QuickReply>& replies, const QString& word) {
    const QString lower = word.toLower();
    QList<QuickReply> out;
    // Marks the entries found by shortcut, so the text pass below cannot list one twice.
    QList<bool> taken(replies.size(), false);
    for (qsizetype k = 0; k < replies.size() && out.size() < kMaxMatches; ++k)
        if (replies[k].shortcut.toLower().startsWith(lower)) {
            out.append(replies[k]);
            taken[k] = true;
        }
    // Every text contains the empty word, and the first pass has then already offered the first
    // entries in list order.
    if (!lower.isEmpty())
        for (qsizetype k = 0; k < replies.size() && out.size() < kMaxMatches; ++k)
            if (!taken[k] && replies[k].text.toLower().contains(lower)) out.append(replies[k]);
    return out;
}
