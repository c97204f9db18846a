#include "core/chat/name_search.h"

#include <array>

#include "core/chat/models.h"

namespace {

// Every accented letter (lower case) lies below this code; all of them are single UTF-16 units.
constexpr char16_t kFoldEnd = 0x0220;

// The plain form of each accented letter (lower case), indexed by its code below kFoldEnd; null for the
// letters that stay as they are.
const std::array<QString, kFoldEnd>& foldTable() {
    static const std::array<QString, kFoldEnd> table = [] {
        const std::pair<const char*, const char*> groups[] = {
            {"a", "àáâãäåāăą"}, {"ae", "æ"},   {"c", "çćčĉċ"},     {"d", "ďđð"},       {"e", "èéêëēĕėęě"},
            {"g", "ğĝġģ"},      {"h", "ĥħ"},   {"i", "ìíîïīĭįı"},  {"j", "ĵ"},         {"k", "ķ"},
            {"l", "ĺļľł"},      {"n", "ñńņň"}, {"o", "òóôõöøōŏő"}, {"oe", "œ"},        {"r", "ŕř"},
            {"s", "śşšŝș"},     {"ss", "ß"},   {"t", "ţťț"},       {"u", "ùúûüūŭůűų"}, {"y", "ýÿ"},
            {"z", "źżž"},
        };
        std::array<QString, kFoldEnd> built;
        for (const auto& [plain, accented] : groups)
            for (QChar letter : QString::fromUtf8(accented))
                built[letter.unicode()] = QString::fromLatin1(plain);
        return built;
    }();
    return table;
}

bool folds(char16_t unit) {
    return unit >= 0x00C0 && unit < kFoldEnd && !foldTable()[unit].isNull();
}

// Only ASCII and no "@".
bool plainAscii(const QString& text) {
    for (QChar unit : text)
        if (unit.unicode() >= 0x80 || unit == u'@') return false;
    return true;
}

QString withoutAt(const QString& text) {
    return text.contains(u'@') ? QString(text).remove(u'@') : text;
}

// The value under key as text: a string as it is, another value as its JSON text, "" when absent.
QString textOf(const Json& object, std::string_view key) {
    const Json* value = json::find(object, key);
    return value && !value->is_null() ? json::text(*value) : QString();
}

}  // namespace

QString foldName(const QString& text) {
    // Letters below kFoldEnd lower-case one to one (all but "İ", which becomes two), so such a text is
    // lowered and folded in one pass; anything else goes through the full lower-casing first.
    bool latin = true;
    for (QChar unit : text)
        if (unit.unicode() >= kFoldEnd || unit.unicode() == 0x0130) {
            latin = false;
            break;
        }
    const QString lower = latin ? text : text.toLower();
    const std::array<QString, kFoldEnd>& table = foldTable();
    QString folded;
    folded.reserve(lower.size() + 4);
    for (QChar unit : lower) {
        const char16_t letter = latin ? QChar::toLower(unit.unicode()) : unit.unicode();
        if (folds(letter))
            folded += table[letter];
        else
            folded += QChar(letter);
    }
    return folded.trimmed();
}

bool chatNames(const ChatInfo& chat, const std::function<bool(const QString& name)>& visit) {
    if (visit(chat.name()) || visit(chat.personName())) return true;
    // The maps are read in place: the list searches every chat on each keystroke.
    const Json& row = chat.row();
    const Json* title = json::find(row, "title");
    if (title && !title->is_null() && visit(json::text(*title))) return true;
    for (const char* key : {"other", "from"}) {
        const Json* person = json::find(row, key);
        if (!person || !person->is_object()) continue;
        if (visit(textOf(*person, "display_name")) || visit(textOf(*person, "username"))) return true;
    }
    const Json* members = json::find(row, "members");
    if (!members || !members->is_array()) return false;
    for (const Json& map : *members) {
        if (visit(textOf(map, "display_name")) || visit(textOf(map, "username")) ||
            visit(textOf(map, "nickname")))
            return true;
    }
    return false;
}

bool chatMatchesName(const ChatInfo& chat, const QString& search) {
    const QString query = foldName(withoutAt(search));
    if (query.isEmpty()) return true;
    // A plain ASCII name needs no folding: the folded query is lower case and has no blank at either end,
    // so a case-blind search of the name as it is finds the same.
    const bool asciiQuery = plainAscii(query);
    return chatNames(chat, [&](const QString& name) {
        if (name.isEmpty()) return false;
        if (asciiQuery && plainAscii(name)) return name.contains(query, Qt::CaseInsensitive);
        return foldName(withoutAt(name)).contains(query);
    });
}
