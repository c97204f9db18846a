/*
 * Stands between the rest of the program and the one translation engine of the process. The engine
 * and the result cache live in function-level statics, built on first use and shared by all
 * callers. A translation looks in the cache, asks the engine on a miss and stores just the results
 * that pass the blank check. Language codes from settings, locales and the identifier are narrowed
 * to the table by normalise, so what it returns can be compared directly with table codes.
 */
#include "core/assistant/translation.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <stdexcept>

#include "core/assistant/apertium_engine.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

std::unique_ptr<TranslateEngine>& engineSlot() {
    static std::unique_ptr<TranslateEngine> engine;
    return engine;
}

QHash<QString, QString>& cache() {
    static QHash<QString, QString> results;
    return results;
}

}  // namespace

QCoro::Task<QString> UnavailableEngine::translate(QString, QString, QString) {
    throw std::runtime_error("this device has no translator");
    // Never reached, but it makes the function a coroutine: the exception then arrives when the
    // task is awaited, as with other engines, and not at the call.
    co_return QString();
}

const QList<Translation::Language>& Translation::languages() {
    static const QList<Language> table = {
        {"af", "Afrikaans"}, {"sq", "Albanian"},   {"ar", "Arabic"},     {"be", "Belarusian"},
        {"bn", "Bengali"},   {"bg", "Bulgarian"},  {"ca", "Catalan"},    {"zh", "Chinese"},
        {"hr", "Croatian"},  {"cs", "Czech"},      {"da", "Danish"},     {"nl", "Dutch"},
        {"en", "English"},   {"eo", "Esperanto"},  {"et", "Estonian"},   {"fi", "Finnish"},
        {"fr", "French"},    {"gl", "Galician"},   {"ka", "Georgian"},   {"de", "German"},
        {"el", "Greek"},     {"gu", "Gujarati"},   {"ht", "Haitian Creole"}, {"he", "Hebrew"},
        {"hi", "Hindi"},     {"hu", "Hungarian"},  {"is", "Icelandic"},  {"id", "Indonesian"},
        {"ga", "Irish"},     {"it", "Italian"},    {"ja", "Japanese"},   {"kn", "Kannada"},
        {"ko", "Korean"},    {"lt", "Lithuanian"}, {"lv", "Latvian"},    {"mk", "Macedonian"},
        {"mr", "Marathi"},   {"ms", "Malay"},      {"mt", "Maltese"},    {"no", "Norwegian"},
        {"fa", "Persian"},   {"pl", "Polish"},     {"pt", "Portuguese"}, {"ro", "Romanian"},
        {"ru", "Russian"},   {"sk", "Slovak"},     {"sl", "Slovenian"},  {"es", "Spanish"},
        {"sv", "Swedish"},   {"sw", "Swahili"},    {"tl", "Tagalog"},    {"ta", "Tamil"},
        {"te", "Telugu"},    {"th", "Thai"},       {"tr", "Turkish"},    {"uk", "Ukrainian"},
        {"ur", "Urdu"},      {"vi", "Vietnamese"}, {"cy", "Welsh"},
    };
    return table;
}

// The reference lasts until setEngine replaces the engine, so don't hold on to it across such a
// call.
TranslateEngine& Translation::engine() {
    std::unique_ptr<TranslateEngine>& slot = engineSlot();
    if (!slot) slot = platformTranslateEngine();
    return *slot;
}

void Translation::setEngine(std::unique_ptr<TranslateEngine> engine) {
    engineSlot() = std::move(engine);
}

bool Translation::offered() {
    return engine().available();
}

bool Translation::offeredFor(const std::optional<QString>& language, const QString& target) {
    if (!offered()) return false;
    // Neither case asks the engine for a pair, so an unknown language is offered even when no
    // installed pair leads to the target.
    if (!language || *language == target) return true;
    return engine().translates(*language, target);
}

QCoro::Task<QString> Translation::translate(QString text, QString from, QString to) {
    // The text comes last, so a "|" inside it can't be mistaken for a separator: "en|es|a|b" still
    // reads as "en", "es" and "a|b".
    const QString key = from + u'|' + to + u'|' + text;
    const auto known = cache().constFind(key);
    if (known != cache().constEnd()) {
        const QString cached = *known;
        co_return cached;
    }
    // The key is stored after the answer arrives, so two calls for the same text that overlap both
    // reach the engine.
    QCoro::Task<QString> asking = engine().translate(text, from, to);
    QString result = co_await std::move(asking);
    // Nothing back for something to translate is a failure, whichever engine answered; it is not kept.
    if (result.trimmed().isEmpty() && !text.trimmed().isEmpty())
        throw std::runtime_error("the translator gave nothing back");
    // The size is tested before inserting, so the cache can reach 201 entries; the next new result
    // empties it whole and leaves 1. No order of use is tracked.
    if (cache().size() > kCacheLimit) cache().clear();
    cache().insert(key, result);
    co_return result;
}

QCoro::Task<bool> Translation::wifiOnly(Session* session) {
    if (!session) co_return true;
    const std::optional<Json> value = co_await session->store().meta(QStringLiteral("translate_wifi"));
    // A stored value of another type counts as missing and gives true, the choice that spares
    // mobile data.
    co_return value && value->is_boolean() ? value->get<bool>() : true;
}

QCoro::Task<QString> Translation::targetOf(Session* session) {
    std::optional<QString> chosen;
    if (session) {
        const std::optional<Json> value = co_await session->store().meta(QStringLiteral("translate_to"));
        // A stored code outside the table normalises to none, so the phone's language takes over
        // below.
        if (value && value->is_string()) chosen = normalise(QString::fromStdString(value->get<std::string>()));
    }
    co_return chosen.value_or(phoneLanguage());
}

std::optional<QString> Translation::normalise(const std::optional<QString>& code) {
    if (!code) return std::nullopt;
    QString lower = code->toLower();
    // Cuts at the first separator: "pt-BR" is lowered to "pt-br", cut at 2 and left as "pt".
    const qsizetype cut = lower.indexOf(QRegularExpression(QStringLiteral("[-_]")));
    if (cut >= 0) lower.truncate(cut);
    if (lower == u"iw") lower = QStringLiteral("he");
    for (const Language& language : languages())
        if (lower == QLatin1String(language.code)) return lower;
    return std::nullopt;
}

QString Translation::languageOfLocale(const QString& localeName) {
    QString language = localeName.toLower();
    const qsizetype cut = language.indexOf(QRegularExpression(QStringLiteral("[-_.@]")));
    if (cut >= 0) language.truncate(cut);
    // Deprecated language subtags and the values that replace them.
    static const QHash<QString, QString> replaced = {
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    // Must come before normalise, which knows only "iw" among the old codes: "in_ID" is cut to
    // "in" and becomes "id", where it would otherwise fall through to "en". A replacement missing
    // from the table, such as "yi", still ends as "en".
    language = replaced.value(language, language);
    return normalise(language).value_or(QStringLiteral("en"));
}

QString Translation::phoneLanguage() {
    return languageOfLocale(QLocale::system().name());
}

QString Translation::nameOf(const QString& code) {
    for (const Language& language : languages())
        if (code == QLatin1String(language.code)) return QString::fromLatin1(language.name);
    return code;
}

int Translation::cacheSizeForTests() {
    return int(cache().size());
}

void Translation::clearCacheForTests() {
    cache().clear();
}
