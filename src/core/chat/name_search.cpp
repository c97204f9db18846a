#include "core/chat/name_search.h"

#include <QHash>

#include "core/chat/models.h"

namespace {

// Each accented letter (lower case) with its plain form.
const QHash<char32_t, QString>& foldTable() {
    static const QHash<char32_t, QString> table = [] {
        const std::pair<const char*, const char*> groups[] = {
            {"a", "àáâãäåāăą"}, {"ae", "æ"},   {"c", "çćčĉċ"},     {"d", "ďđð"},       {"e", "èéêëēĕėęě"},
            {"g", "ğĝġģ"},      {"h", "ĥħ"},   {"i", "ìíîïīĭįı"},  {"j", "ĵ"},         {"k", "ķ"},
            {"l", "ĺļľł"},      {"n", "ñńņň"}, {"o", "òóôõöøōŏő"}, {"oe", "œ"},        {"r", "ŕř"},
            {"s", "śşšŝș"},     {"ss", "ß"},   {"t", "ţťț"},       {"u", "ùúûüūŭůűų"}, {"y", "ýÿ"},
            {"z", "źżž"},
        };
        QHash<char32_t, QString> built;
        for (const auto& [plain, accented] : groups)
            for (char32_t letter : QString::fromUtf8(accented).toUcs4())
                built.insert(letter, QString::fromLatin1(plain));
        return built;
    }();
    return table;
}

QString withoutAt(QString text) {
    return text.remove(u'@');
}

// The value under key as text: a string as it is, another value as its JSON text, "" when absent.
QString textOf(const Json& object, std::string_view key) {
    const Json* value = json::find(object, key);
    return value && !value->is_null() ? json::text(*value) : QString();
}

}  // namespace

QString foldName(const QString& text) {
    const QHash<char32_t, QString>& table = foldTable();
    QString folded;
    folded.reserve(text.size());
    for (char32_t letter : text.toLower().toUcs4()) {
        auto plain = table.constFind(letter);
        if (plain != table.constEnd())
            folded += *plain;
        else
            folded += QString::fromUcs4(&letter, 1);
    }
    return folded.trimmed();
}

bool chatNames(const ChatInfo& chat, const std::function<bool(const QString& name)>& visit) {
    if (visit(chat.name()) || visit(chat.personName())) return true;
    const Json* title = json::find(chat.row(), "title");
    if (title && !title->is_null() && visit(json::text(*title))) return true;
    for (const auto& person : {chat.other(), chat.from()}) {
        if (!person) continue;
        if (visit(textOf(*person, "display_name")) || visit(textOf(*person, "username"))) return true;
    }
    for (const Member& member : chat.members()) {
        const Json& map = member.map();
        if (visit(textOf(map, "display_name")) || visit(textOf(map, "username")) ||
            visit(textOf(map, "nickname")))
            return true;
    }
    return false;
}

bool chatMatchesName(const ChatInfo& chat, const QString& search) {
    const QString query = foldName(withoutAt(search));
    if (query.isEmpty()) return true;
    return chatNames(chat, [&](const QString& name) {
        return !name.isEmpty() && foldName(withoutAt(name)).contains(query);
    });
}
