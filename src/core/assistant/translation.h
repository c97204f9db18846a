// Translating message texts on this device: the table of languages screens offer, the normalising of
// language codes, the language to translate into, a cache of results, and the one engine of the process
// over the device's translator and language identifier. Nothing of the text leaves the device.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

class Session;

// The device's translator and language identifier.
class TranslateEngine {
public:
    virtual ~TranslateEngine() = default;
    // Whether translation can be offered on this device at all.
    virtual bool available() const = 0;
    // Whether the engine translates from one language into the other (codes of the table).
    virtual bool translates(const QString& from, const QString& to) const = 0;
    // The text in the other language; throws when it cannot be translated.
    virtual QCoro::Task<QString> translate(QString text, QString from, QString to) = 0;
    // Whether the language's pack is on the device; false when the check fails.
    virtual QCoro::Task<bool> hasPack(QString code) = 0;
    // The text's language (a code of the table) when it is told with enough confidence.
    virtual QCoro::Task<std::optional<QString>> detect(QString text) = 0;
    // Fetches the language's pack; true when it is on the device afterwards.
    virtual QCoro::Task<bool> downloadPack(QString code, bool wifiOnly) = 0;
    // The system package that would add a translator between the two languages, when one is known.
    virtual std::optional<QString> packageFor(const QString& from, const QString& to) const {
        (void)from;
        (void)to;
        return std::nullopt;
    }
};

// The engine of a device without a translator: nothing is offered.
class UnavailableEngine final : public TranslateEngine {
public:
    bool available() const override { return false; }
    bool translates(const QString&, const QString&) const override { return false; }
    QCoro::Task<QString> translate(QString, QString, QString) override;
    QCoro::Task<bool> hasPack(QString) override { co_return false; }
    QCoro::Task<std::optional<QString>> detect(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> downloadPack(QString, bool) override { co_return false; }
};

class Translation {
public:
    struct Language {
        const char* code;
        const char* name;
    };
    // The 59 languages in the order screens list them.
    static const QList<Language>& languages();

    // Whether the device translates at all.
    static bool offered();
    // Whether a text of that language can be translated into the target here: the engine translates
    // between them, or the language is not told (the sheet then asks for it), or it already is the target.
    static bool offeredFor(const std::optional<QString>& language, const QString& target);
    // The process's engine, made on first use.
    static TranslateEngine& engine();
    // Puts another engine in place (none makes the device's own again on the next use).
    static void setEngine(std::unique_ptr<TranslateEngine> engine);

    // The text translated, from the cache when it was translated before; failures are passed on.
    static QCoro::Task<QString> translate(QString text, QString from, QString to);
    // Meta "translate_wifi": packs download over Wi-Fi only; true when missing.
    static QCoro::Task<bool> wifiOnly(Session* session);
    // The normalised meta "translate_to", else the phone's language.
    static QCoro::Task<QString> targetOf(Session* session);
    // A code of the table for a language tag ("pt-BR" gives "pt", "iw" gives "he"), or none.
    static std::optional<QString> normalise(const std::optional<QString>& code);
    // The language of the system's locale when the table has it, else "en".
    static QString phoneLanguage();
    // The language of a locale name ("iw_IL", "ky"), as phoneLanguage reads it.
    static QString languageOfLocale(const QString& localeName);
    // The table's English name, or the code itself.
    static QString nameOf(const QString& code);

    static constexpr int kCacheLimit = 200;
    static int cacheSizeForTests();
    static void clearCacheForTests();
};
