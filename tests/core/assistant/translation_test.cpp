// Translation on this device: the language table and its codes, the phone's language, the results cache
// over a counting engine, and the real translator (apertium with its English-Spanish pair) and language
// identifier (cld2).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/assistant/apertium_engine.h"
#include "core/assistant/translation.h"
#include "support/await.h"

using test::await;

namespace {

// Stands in for a real translator and counts how often it is asked. The answer is the target code,
// a colon and the text, so "hello" to "es" gives "es:hello"; a test can tell from it which target
// was passed on, and from the count whether the cache answered instead.
class CountingEngine final : public TranslateEngine {
public:
    int asked = 0;
    bool available() const override { return true; }
    bool translates(const QString&, const QString&) const override { return true; }
    QCoro::Task<QString> translate(QString text, QString, QString to) override {
        ++asked;
        co_return to + u':' + text;
    }
    QCoro::Task<bool> hasPack(QString) override { co_return true; }
    QCoro::Task<std::optional<QString>> detect(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> downloadPack(QString, bool) override { co_return true; }
};

// Answers every text with the same words.
class FixedEngine final : public TranslateEngine {
public:
    explicit FixedEngine(QString answer) : m_answer(std::move(answer)) {}
    bool available() const override { return true; }
    bool translates(const QString&, const QString&) const override { return true; }
    QCoro::Task<QString> translate(QString, QString, QString) override { co_return QString(m_answer); }
    QCoro::Task<bool> hasPack(QString) override { co_return true; }
    QCoro::Task<std::optional<QString>> detect(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> downloadPack(QString, bool) override { co_return true; }

private:
    QString m_answer;
};

// The engine and the cache are reached through static calls, so they outlive a single test. Both
// are reset here; otherwise a result kept by one test could answer the same text and languages in
// the next without its engine being asked.
class TranslationTest : public ::testing::Test {
protected:
    void TearDown() override {
        Translation::setEngine(nullptr);
        Translation::clearCacheForTests();
    }
};

TEST_F(TranslationTest, CodesNamesAndThePhonesLanguage) {
    // Pins the size of the table and both its ends, so an entry added, dropped or put in front of
    // the first or behind the last shows up here.
    EXPECT_EQ(Translation::languages().size(), 59);
    EXPECT_EQ(QString::fromLatin1(Translation::languages().first().code), "af");
    EXPECT_EQ(QString::fromLatin1(Translation::languages().last().code), "cy");
    struct Case {
        std::optional<QString> in;
        std::optional<QString> out;
    };
    // A region is cut off after either "-" or "_", case is ignored, and the old code "iw" becomes
    // "he". "und", an unknown code and no code at all give nothing rather than a default.
    for (const Case& c : {Case{"pt-BR", "pt"}, Case{"EN_us", "en"}, Case{"iw", "he"}, Case{"und", std::nullopt},
                          Case{"PT_br", "pt"}, Case{"xx", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
        EXPECT_EQ(Translation::normalise(c.in), c.out) << c.in.value_or("none").toStdString();
    }
    // Unlike normalise, a locale always has to end in a language here: "ky_KG" and "C" fall back
    // to "en". An encoding after the dot is ignored, and the old codes "in" and "mo" become "id"
    // and "ro".
    for (const auto& [locale, language] : QList<std::pair<QString, QString>>{
             {"iw_IL", "he"}, {"he", "he"}, {"in_ID", "id"}, {"mo", "ro"}, {"ky_KG", "en"}, {"C", "en"},
             {"de_DE.UTF-8", "de"}}) {
        EXPECT_EQ(Translation::languageOfLocale(locale), language) << locale.toStdString();
    }
    EXPECT_EQ(Translation::nameOf("ht"), "Haitian Creole");
    // An unknown code is its own name, so a caller has something to show.
    EXPECT_EQ(Translation::nameOf("xx"), "xx");
}

TEST_F(TranslationTest, TheCacheAsksTheEngineOnceAndEmptiesPastTwoHundred) {
    auto owned = std::make_unique<CountingEngine>();
    // Translation takes ownership in the next line, so this plain pointer is taken first. It may
    // be used for as long as no other engine is set.
    CountingEngine* engine = owned.get();
    Translation::setEngine(std::move(owned));
    EXPECT_EQ(await(Translation::translate("hello", "en", "es")), "es:hello");
    EXPECT_EQ(await(Translation::translate("hello", "en", "es")), "es:hello");
    EXPECT_EQ(engine->asked, 1);
    EXPECT_EQ(await(Translation::translate("hello", "en", "fr")), "fr:hello") << "another target is another key";
    EXPECT_EQ(engine->asked, 2);
    Translation::clearCacheForTests();
    // The two "hello" results were cleared above, so these 201 different texts are the whole
    // cache. The size is judged before a result is added: 201 entries may stand, and the next new
    // text finds more than 200, empties the cache and is stored alone, which leaves 1.
    for (int i = 0; i < 201; ++i) await(Translation::translate(QString::number(i), "en", "es"));
    EXPECT_EQ(Translation::cacheSizeForTests(), 201);
    await(Translation::translate("one more", "en", "es"));
    EXPECT_EQ(Translation::cacheSizeForTests(), 1);
}

TEST_F(TranslationTest, WhatIsOfferedFollowsTheEnginesPairs) {
    Translation::setEngine(std::make_unique<UnavailableEngine>());
    EXPECT_FALSE(Translation::offered());
    EXPECT_FALSE(Translation::offeredFor(QStringLiteral("en"), QStringLiteral("es")));
    // With no working engine the call throws instead of giving back the untranslated text.
    EXPECT_THROW(await(Translation::translate("hello", "en", "es")), std::runtime_error);
    EXPECT_EQ(Translation::cacheSizeForTests(), 0) << "a failure is not kept";
}

TEST_F(TranslationTest, NothingBackIsAFailureAndIsNotKept) {
    // A null answer and one of white space alone both count as failures. If either were kept, the
    // cache would go on giving a blank result for that text.
    for (const QString& answer : {QString(), QStringLiteral("  \n ")}) {
        Translation::setEngine(std::make_unique<FixedEngine>(answer));
        EXPECT_THROW(await(Translation::translate("hello", "en", "es")), std::runtime_error);
        EXPECT_EQ(Translation::cacheSizeForTests(), 0);
    }
    Translation::setEngine(std::make_unique<FixedEngine>(QString()));
    // This engine answers with nothing, which threw for "hello" above. A blank source text gives
    // an empty result without throwing, so it must be dealt with apart from the check on the
    // answer.
    EXPECT_EQ(await(Translation::translate(" ", "en", "es")), "") << "nothing to translate gives nothing";
}

TEST_F(TranslationTest, ATranslatorThatAnswersNothingHasFailed) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("modes"));
    // The pair is known from the file's name: an empty "eng-spa.mode" is enough for
    // translates("en", "es") to be true, so the failure below comes from the answer and not from a
    // missing pair.
    QFile mode(dir.filePath("modes/eng-spa.mode"));
    ASSERT_TRUE(mode.open(QIODevice::WriteOnly));
    mode.close();
    // Reads its input and exits content, as the real one does under a locale the system lacks.
    const QString program = dir.filePath("silent-translator");
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\ncat > /dev/null\nexit 0\n");
    // Closed before it is run: closing writes out the buffered text, and Linux refuses to execute
    // a file that is still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ApertiumEngine silent(program, dir.filePath("modes"));
    ASSERT_TRUE(silent.translates("en", "es"));
    // The exit code is 0, so success can't be judged by that alone; empty output for a text with
    // words in it has to throw.
    EXPECT_THROW(await(silent.translate("The weather is very good today.", "en", "es")), std::runtime_error);
}

TEST_F(TranslationTest, TheDevicesTranslatorWorksUnderALocaleTheSystemLacks) {
    std::unique_ptr<TranslateEngine> engine = platformTranslateEngine();
    // The platform may supply another kind of engine, for which the cast gives null. The test is
    // then skipped, as it is when the pair is missing.
    auto* apertium = dynamic_cast<ApertiumEngine*>(engine.get());
    if (!apertium || !apertium->translates("en", "es")) GTEST_SKIP() << "apertium with English-Spanish is not installed";
    const QByteArray saved = qgetenv("LC_ALL");
    // qgetenv gives an empty array both for an unset variable and for one set to nothing. This
    // flag keeps the two apart, so the variable is put back exactly as it was.
    const bool had = qEnvironmentVariableIsSet("LC_ALL");
    qputenv("LC_ALL", "es_ES.UTF-8");
    QString spanish;
    // The macro catches an exception, so the lines that restore LC_ALL still run. Without it a
    // failure here would leave the changed locale to later tests in this process.
    EXPECT_NO_THROW(spanish = await(apertium->translate("The weather is very good today.", "en", "es")));
    if (had) qputenv("LC_ALL", saved);
    else qunsetenv("LC_ALL");
    EXPECT_TRUE(spanish.contains("hoy", Qt::CaseInsensitive)) << spanish.toStdString();
}

TEST_F(TranslationTest, TheDebianPackageOfAPairIsNamedEitherWayRound) {
    // The folder for installed pairs doesn't exist, so the package names below can't come from
    // what is installed.
    const ApertiumEngine engine(QString(), QStringLiteral("/nonexistent"));
    struct Case {
        const char* from;
        const char* to;
        std::optional<QString> package;
    };
    // Both directions share one package, and the name's order is the package's own: uk to ru gives
    // "rus-ukr". Some names use three-letter codes and "fr-es" uses two, so a name can't be built
    // from the codes by one rule. A pair without a package, a language with itself and an unknown
    // code give none.
    for (const Case& c : {Case{"en", "es", "apertium-eng-spa"}, Case{"es", "en", "apertium-eng-spa"},
                          Case{"fr", "es", "apertium-fr-es"}, Case{"uk", "ru", "apertium-rus-ukr"},
                          Case{"de", "en", std::nullopt}, Case{"en", "en", std::nullopt}, Case{"xx", "es", std::nullopt}}) {
        EXPECT_EQ(engine.packageFor(QString::fromLatin1(c.from), QString::fromLatin1(c.to)), c.package)
            << c.from << ">" << c.to;
    }
    EXPECT_EQ(UnavailableEngine().packageFor(QStringLiteral("en"), QStringLiteral("es")), std::nullopt);
}

TEST_F(TranslationTest, TheDevicesTranslatorAndIdentifier) {
    std::unique_ptr<TranslateEngine> engine = platformTranslateEngine();
    auto* apertium = dynamic_cast<ApertiumEngine*>(engine.get());
    if (!apertium) GTEST_SKIP() << "apertium with a language pair is not installed";
    // Asserted, not just expected, because the checks below mean nothing without this pair. The
    // message lists the pairs that were found.
    ASSERT_TRUE(apertium->pairs().contains("eng-spa")) << apertium->pairs().join(' ').toStdString();
    EXPECT_TRUE(apertium->available());
    EXPECT_TRUE(apertium->translates("en", "es"));
    // The German checks here presume a machine without a pair for German.
    EXPECT_FALSE(apertium->translates("de", "es"));
    EXPECT_TRUE(await(apertium->hasPack("es")));
    EXPECT_FALSE(await(apertium->hasPack("de")));
    EXPECT_FALSE(await(apertium->hasPack("xx")));

    const QString spanish = await(apertium->translate("The weather is very good today.", "en", "es"));
    EXPECT_TRUE(spanish.contains("hoy", Qt::CaseInsensitive)) << spanish.toStdString();
    // Text that looks like arguments or shell goes in as text and comes back as text.
    const QString odd = await(apertium->translate("-d /tmp; $(echo hello) `ls`", "en", "es"));
    EXPECT_TRUE(odd.contains("/tmp")) << odd.toStdString();
    // A pair that isn't installed throws; the German text must not come back as if it were a
    // translation.
    EXPECT_THROW(await(apertium->translate("Guten Tag", "de", "es")), std::runtime_error);

    struct Case {
        const char* text;
        std::optional<QString> language;
    };
    // A text too short to judge, such as "ok", and an empty one give no language instead of a
    // guess.
    for (const Case& c : {Case{"I will meet you at the station tomorrow morning, and we can take the train together.", "en"},
                          Case{"Mañana nos vemos en la estación y tomamos juntos el tren de las ocho.", "es"},
                          Case{"Ich gehe heute Abend mit meinem Hund im Park spazieren, wenn es nicht regnet.", "de"},
                          Case{"ok", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(ApertiumEngine::identify(QString::fromUtf8(c.text)), c.language) << c.text;
    }
}

}  // namespace
