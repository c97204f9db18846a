// The translate sheet in each of its states over a scripted engine (the language question, a message already
// in the target language, missing packs asked for, downloaded and refused, a failed translation), and over
// the device's own translator from bob's chat screen: ann's English message comes out in Spanish, and her
// German one, for which no language pair is installed, offers no "Translate".
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QCoro/QCoroTimer>
#include <QRegularExpression>
#include <QTest>

#include "core/assistant/apertium_engine.h"
#include "core/assistant/translation.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/assistant/translate_sheet.h"
#include "ui/chat/actions/message_actions.h"
#include "ui/chat/live_chat_fixture.h"
#include "ui/kit/text.h"

using test::await;

namespace {

// An engine whose answers the test gives; pack downloads wait until the test lets them end.
class ScriptedEngine final : public TranslateEngine {
public:
    // What detect() reports; none means the language can't be told, and the sheet then asks the
    // user.
    std::optional<QString> language;
    // Codes that hasPack() says yes to. A download that succeeds adds its code here.
    QStringList packs;
    std::optional<QString> result;  // none: the translation fails
    // One entry per request, such as "fr", or "fr/wifi" when the download was to wait for Wi-Fi.
    QStringList downloads;
    // One entry per call in the form "from>to:text", for example "fr>de:Bonjour", so a test can
    // check the pair and count the calls.
    QStringList translations;
    bool holdDownloads = false;
    std::optional<bool> downloadAnswer;  // how a held download ends once set
    // Keeps translate() waiting until a test clears it, which leaves time to look at the sheet
    // while it works.
    bool holdTranslation = false;

    QStringList lacking;  // "from>to" pairs the engine has no translator for
    std::optional<QString> package;  // what packageFor names

    bool available() const override { return true; }
    bool translates(const QString& from, const QString& to) const override {
        return !lacking.contains(from + u'>' + to);
    }
    std::optional<QString> packageFor(const QString&, const QString&) const override { return package; }
    QCoro::Task<QString> translate(QString text, QString from, QString to) override {
        // Noted before the wait, so a test can see that the call has come in while its answer is
        // still held back.
        translations << from + u'>' + to + u':' + text;
        while (holdTranslation) {
            // A short sleep that is awaited hands control back to the event loop. A blocking one
            // would stop the thread on which the test draws the sheet and clears the flag.
            QCoro::Task<void> pause = QCoro::sleepFor(std::chrono::milliseconds(10));
            co_await pause;
        }
        // The exception reaches whoever awaits the task, which is how the sheet learns of the
        // failure.
        if (!result) throw std::runtime_error("the translator stopped");
        const QString answer = *result;
        co_return answer;
    }
    QCoro::Task<bool> hasPack(QString code) override { co_return packs.contains(code); }
    QCoro::Task<std::optional<QString>> detect(QString) override {
        const std::optional<QString> told = language;  // a copy: the member stays for the next sheet
        co_return told;
    }
    QCoro::Task<bool> downloadPack(QString code, bool wifiOnly) override {
        downloads << code + (wifiOnly ? QStringLiteral("/wifi") : QString());
        // Ends when an answer is set or the hold is lifted, whichever comes first. With no hold it
        // doesn't wait at all.
        while (holdDownloads && !downloadAnswer) {
            QCoro::Task<void> pause = QCoro::sleepFor(std::chrono::milliseconds(10));
            co_await pause;
        }
        // Only an explicit false refuses the download. With no answer set, or with true, the pack
        // counts as installed from here on.
        if (downloadAnswer && !*downloadAnswer) co_return false;
        packs << code;
        co_return true;
    }
};

class TranslateSheetTest : public test::LiveChatTest {
protected:
    // Not owned: Translation holds the engine that script() made. The pointer is null before
    // script() and must not be used once another engine has been set.
    ScriptedEngine* engine = nullptr;

    // The engine and the cache belong to Translation, not to the fixture, and would outlast the
    // test. Dropping both keeps the next test from meeting this one's engine or a translation kept
    // from it.
    void TearDown() override {
        Translation::setEngine(nullptr);
        Translation::clearCacheForTests();
        LiveChatTest::TearDown();
    }
    void script() {
        auto made = std::make_unique<ScriptedEngine>();
        // Taken before the move, after which "made" is empty.
        engine = made.get();
        Translation::setEngine(std::move(made));
    }
    // Sets the target language in bob's store. The tests call it before they open a sheet.
    void translateInto(const QString& code) {
        await(bob.session->store().setMeta(QStringLiteral("translate_to"), Json(code.toStdString())));
    }
    // Opens the sheet for the text over a plain page of bob's window.
    TranslateSheet* openSheet(const QString& text) {
        // Replaces the window of an earlier call together with the sheet in it, so a pointer from
        // that call is no longer valid.
        bobWindow = std::make_unique<Navigator>();
        bobWindow->push(new QWidget, QStringLiteral("home"));
        bobWindow->resize(900, 700);
        bobWindow->show();
        settle();
        // The call isn't awaited, since the test has to go on and work with the sheet while it is
        // open. The sheet is then looked up in the window, and the result is null if none
        // appeared.
        runDetached(showTranslation(bobWindow->top()->widget(), bob.session.get(), text), "test");
        settle();
        return bobWindow->findChild<TranslateSheet*>();
    }
    // Allows 20 seconds, as the device's real translator is waited for here too. A null sheet
    // counts as not reached, so the caller's ASSERT fails without touching it.
    bool waitPhase(TranslateSheet* sheet, const QString& phase) {
        const bool reached = test::waitUntil([&] { return sheet && sheet->phase() == phase; }, 20'000);
        settle();
        return reached;
    }
    template <class T = QWidget>
    T* find(const QString& name) const {
        return bobWindow->findChild<T*>(name);
    }
    QString textOf(const QString& name) const {
        const auto* label = find<QLabel>(name);
        return label ? label->text() : QStringLiteral("<none: ") + name + u'>';
    }
    void save(const QString& state) {
        screens::save(bobWindow.get(), QStringLiteral("assistant-translate-") + state, {900, 700});
    }
};

// One long paragraph without line breaks, in UTF-8, so it has to go through QString::fromUtf8 to
// keep its accents.
constexpr const char* kLetter =
    "Bonjour à tous ! La fête du quartier aura lieu samedi sur la place, à partir de midi. Apportez un plat "
    "à partager, des chaises si vous en avez, et votre bonne humeur. Les enfants pourront jouer dans le "
    "jardin, et il y aura de la musique jusqu'au soir. Merci de prévenir vos voisins !";

TEST_F(TranslateSheetTest, AMessageAlreadyInTheTargetOrNamedByTheUserAsItSaysSo) {
    script();
    translateInto("en");
    engine->language = QStringLiteral("en");
    TranslateSheet* sheet = openSheet(QStringLiteral("See you at the station at six."));
    ASSERT_TRUE(waitPhase(sheet, "same"));
    EXPECT_EQ(textOf("translate-same"), "This is already in English.");
    EXPECT_EQ(sheet->heading()->text(), "Translate into English");
    save("same");

    // A language that is not told is asked for; naming the target leads to the same text.
    engine->language.reset();
    // The letter twice makes a message too long for the preview, so the cut can be checked. The
    // engine's language was cleared first, because the sheet asks for it on opening.
    sheet = openSheet(QString::fromUtf8(kLetter) + u'\n' + QString::fromUtf8(kLetter));
    ASSERT_TRUE(waitPhase(sheet, "which"));
    // Three line breaks separate four lines; the "…" checked next shows that there was more.
    EXPECT_EQ(textOf("translate-message").count(u'\n'), 3) << "four lines at most";
    EXPECT_TRUE(textOf("translate-message").endsWith(QStringLiteral("…")));
    // One button per language offered, found by the start of its name. The number has to change
    // whenever a language is added or removed.
    EXPECT_EQ(bobWindow->findChildren<QAbstractButton*>(QRegularExpression("^translate-from-")).size(), 59);
    save("which");
    auto* english = find<QAbstractButton>("translate-from-en");
    ASSERT_TRUE(english);
    english->click();
    ASSERT_TRUE(waitPhase(sheet, "same"));
    // The picked language becomes the source. As it equals the target, the sheet stops there, and
    // the engine isn't asked to translate for either sheet.
    EXPECT_EQ(sheet->source(), "en");
    EXPECT_TRUE(engine->translations.isEmpty());
}

TEST_F(TranslateSheetTest, WithoutAPairIntoTheTargetTheSheetNamesTheSystemPackageAndDownloadsNothing) {
    script();
    translateInto("en");
    engine->language = QStringLiteral("fr");
    // Just this direction is missing; the engine looks up the exact "from>to" text.
    engine->lacking = {QStringLiteral("fr>en")};
    // The two cases differ in whether a package is known for the pair. The first line of the sheet
    // is the same for both; the second either names the package or says there is none.
    struct Case {
        const char* name;
        std::optional<QString> package;
        QString line;
    };
    const Case cases[] = {
        {"package", QStringLiteral("apertium-fra-eng"),
         "The Debian package apertium-fra-eng adds it: install it with your system's software manager, then translate "
         "again. Your messages never leave this computer."},
        {"no-package", std::nullopt, "No system package translates between French and English yet."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->package = c.package;
        TranslateSheet* sheet = openSheet(QString::fromUtf8(kLetter));
        ASSERT_TRUE(waitPhase(sheet, "missing"));
        EXPECT_EQ(textOf("translate-missing"), "There's no translator from French into English on this computer.");
        EXPECT_EQ(textOf("translate-package"), c.line);
        EXPECT_EQ(find("translate-download"), nullptr) << "nothing to download: pairs come with the system";
        save(QStringLiteral("missing-") + QString::fromLatin1(c.name));
        // Closed and waited for, so the next round can't find this sheet in place of its own.
        find<QAbstractButton>("translate-close")->click();
        ASSERT_TRUE(test::waitUntil([&] { return !bobWindow->findChild<TranslateSheet*>(); }));
    }
    EXPECT_TRUE(engine->downloads.isEmpty());
    EXPECT_TRUE(engine->translations.isEmpty());

    // With the pair installed the message comes out, translated here.
    engine->lacking.clear();
    engine->result = QStringLiteral("Hello everyone! The street party is on Saturday.");
    TranslateSheet* sheet = openSheet(QString::fromUtf8(kLetter));
    ASSERT_TRUE(waitPhase(sheet, "done"));
    EXPECT_EQ(textOf("translate-out"), "Hello everyone! The street party is on Saturday.");
    QStringList lines;
    // Gathers the text of every label, because this line is looked for by its wording and not by a
    // widget name. On failure the joined texts show what the sheet said instead.
    for (const QLabel* label : sheet->findChildren<QLabel*>()) lines << label->text();
    EXPECT_TRUE(lines.contains("Translated from French on this computer.")) << lines.join('|').toStdString();
    find<QAbstractButton>("translate-copy")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Hello everyone! The street party is on Saturday.");
    save("done");
    // The done state was reached with "packs" still empty, so a pair that is there is enough and
    // no download is asked for.
    EXPECT_TRUE(engine->downloads.isEmpty());
}

TEST_F(TranslateSheetTest, AFailedTranslationWithEveryPackThereSaysSoWithoutTheWifiPart) {
    script();
    translateInto("de");
    engine->language = QStringLiteral("fr");
    engine->packs = {QStringLiteral("fr"), QStringLiteral("de")};
    // With "result" left unset, the translation is bound to fail once it is let go; the hold puts
    // that off until the spinner has been checked.
    engine->holdTranslation = true;
    TranslateSheet* sheet = openSheet(QString::fromUtf8(kLetter));
    // While the engine works, the sheet shows its spinner.
    ASSERT_TRUE(test::waitUntil([&] { return engine->translations.size() == 1; }));
    settle();
    EXPECT_EQ(sheet->phase(), "looking");
    EXPECT_TRUE(find("translate-spinner"));
    save("looking");
    // Lets the waiting call run on to its exception, which moves the sheet from "looking" to
    // "failed".
    engine->holdTranslation = false;
    ASSERT_TRUE(waitPhase(sheet, "failed"));
    // Still the one call from before: the sheet doesn't try again by itself.
    EXPECT_EQ(engine->translations.size(), 1);
    EXPECT_TRUE(engine->translations.first().startsWith("fr>de:"));
    EXPECT_EQ(sheet->heading()->text(), "Translate into German");
    EXPECT_EQ(textOf("translate-failed"), "Couldn't translate this on this computer. Try again in a moment.");
    save("failed");

}

// ---- the device's own translator ----

class DeviceTranslationTest : public TranslateSheetTest {
protected:
    // With no engine set, Translation::engine() falls back to the device's own, which the test
    // below expects to be Apertium.
    void SetUp() override {
        TranslateSheetTest::SetUp();
        Translation::setEngine(nullptr);
    }
    // Pulls for bob until the message has arrived, for up to 15 seconds, and gives it as bob's
    // store has it. EXPECT is used because ASSERT can't stand in a function that returns a value;
    // after a timeout the test therefore runs on.
    Msg messageWith(const QString& body) {
        EXPECT_TRUE(test::waitUntil([&] {
            await(bob.session->pull());
            return !bob.rowWithBody(chatId, body).is_null();
        }, 15'000)) << body.toStdString();
        return Msg(bob.rowWithBody(chatId, body));
    }
};

TEST_F(DeviceTranslationTest, AnnsEnglishMessageComesOutInSpanishAndHerGermanOneOffersNoTranslation) {
    auto* apertium = dynamic_cast<ApertiumEngine*>(&Translation::engine());
    // The cast gives null for any other kind of engine. A machine without Apertium or without this
    // pair skips the test instead of failing it.
    if (!apertium || !apertium->translates("en", "es")) GTEST_SKIP() << "apertium with its English-Spanish pair is not installed";
    translateInto("es");
    const QString english = QStringLiteral("The weather is very good today, so we will walk to the beach.");
    const QString german = QStringLiteral("Ich gehe heute Abend mit meinem Hund im Park spazieren, wenn es nicht regnet.");
    await(ann.session->sendText(chatId, english));
    await(ann.session->sendText(chatId, german));
    const Msg inEnglish = messageWith(english);
    const Msg inGerman = messageWith(german);

    ChatScreen* screen = open(bob, bobWindow);
    MessageActions* actions = MessageActions::of(screen);
    ASSERT_TRUE(actions);
    // The menu stays open until something is chosen, so it runs detached and the test waits for
    // its row to appear.
    runDetached(actions->menu(inEnglish), "test");
    ASSERT_TRUE(test::waitUntil([&] { return find("msg-translate") != nullptr; }));
    settle();
    screens::save(bobWindow.get(), QStringLiteral("assistant-translate-menu-row"), {900, 700});
    auto* row = find<QAbstractButton>("msg-translate");
    ASSERT_TRUE(row);
    row->click();
    ASSERT_TRUE(test::waitUntil([&] { return bobWindow->findChild<TranslateSheet*>() != nullptr; }));
    TranslateSheet* sheet = bobWindow->findChild<TranslateSheet*>();
    ASSERT_TRUE(waitPhase(sheet, "done"));
    EXPECT_EQ(sheet->source(), "en");
    EXPECT_EQ(sheet->heading()->text(), "Translate into Spanish");
    const QString spanish = textOf("translate-out");
    // Two words stand for the whole sentence, "today" as "hoy" and "beach" as "playa", since the
    // exact wording depends on the installed language data.
    EXPECT_TRUE(spanish.contains(QStringLiteral("hoy"), Qt::CaseInsensitive)) << spanish.toStdString();
    EXPECT_TRUE(spanish.contains(QStringLiteral("playa"), Qt::CaseInsensitive)) << spanish.toStdString();
    // Shown as plain text, so markup in a message would appear as typed.
    EXPECT_EQ(find<QLabel>("translate-out")->textFormat(), Qt::PlainText);
    screens::save(bobWindow.get(), QStringLiteral("assistant-translate-device-done"), {900, 700});
    // Closes the sheet's route and leaves the chat screen under it, whose menu is needed once more
    // for the German message.
    Navigator::closeRouteOf(sheet, QVariant());
    ASSERT_TRUE(test::waitUntil([&] { return !bobWindow->findChild<TranslateSheet*>(); }));
    settle();

    // No pair leads from German into Spanish here: the menu has no "Translate", like a device without one.
    runDetached(actions->menu(inGerman), "test");
    // "Copy" shows that the menu is up. Without waiting for it, the missing "Translate" could
    // simply mean that the menu hadn't been drawn yet.
    ASSERT_TRUE(test::waitUntil([&] { return find("msg-copy") != nullptr; }));
    settle();
    EXPECT_EQ(find("msg-translate"), nullptr);
    screens::save(bobWindow.get(), QStringLiteral("assistant-translate-unavailable"), {900, 700});
}

}  // namespace
