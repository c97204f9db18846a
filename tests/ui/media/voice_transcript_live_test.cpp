// Writing out a voice note that ann sends bob, on bob's chat screen, with the device's transcription
// service: the real recogniser hears a sentence spoken by flite, and an engine that needs a model file
// gets it from a local server through the question, the download dialog and its failure. The note's
// decrypted copy never outlives the run.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "core/media/speech_sphinx.h"
#include "core/media/transcripts_service.h"
#include "core/media/voice_files.h"
#include "support/spoken.h"
#include "ui/chat/live_chat_fixture.h"
#include "ui/kit/buttons.h"
#include "ui/kit/text.h"
#include "ui/media/voice_note.h"

using test::await;

namespace {

// The device's recogniser, held at its start until the test lets it go.
class HeldEngine final : public SpeechEngine {
public:
    explicit HeldEngine(std::unique_ptr<SpeechEngine> real) : m_real(std::move(real)) {}
    std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
    std::optional<QString> run(const QString& wav) const override {
        while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_real->run(wav);
    }
    QStringList languages() const override { return m_real->languages(); }

private:
    std::unique_ptr<SpeechEngine> m_real;
};

using test::ModelEngine;

// An engine that counts its runs and answers what the test says (on a worker thread).
class CountingEngine final : public SpeechEngine {
public:
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::optional<QString> answer;
    bool fail = false;
    std::optional<QString> run(const QString&) const override {
        ++*runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (fail) throw std::runtime_error("the engine stopped");
        return answer;
    }
    QStringList languages() const override { return {QStringLiteral("English")}; }
};

class VoiceTranscriptLiveTest : public test::LiveChatTest {
protected:
    QTemporaryDir runtime;

    void SetUp() override {
        LiveChatTest::SetUp();
        voice_files::setRootForTests(runtime.path());
    }
    void TearDown() override {
        Transcripts::install(nullptr);
        LiveChatTest::TearDown();
        voice_files::setRootForTests({});
    }
    // Ann sends the bytes as a voice note (WAV unless named otherwise); bob's copy of its row.
    Json sendNote(const QByteArray& wav, const QString& name = QStringLiteral("voice-note.wav")) {
        await(ann.session->sendFile(chatId, wav, name, QStringLiteral("voice")));
        Json row;
        EXPECT_TRUE(test::waitUntil([&] {
            await(bob.session->pull());
            for (const Json& candidate : bob.rows(chatId))
                if (candidate.value("kind", "") == "voice") row = candidate;
            return !row.is_null();
        }, 15'000));
        return row;
    }
    // Files left in the private media folder whose names begin with "tr-".
    QStringList leftovers() const {
        QStringList found;
        QDirIterator it(runtime.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (QFileInfo(path).fileName().startsWith(QLatin1String("tr-"))) found << path;
        }
        return found;
    }
    template <class T = QWidget>
    T* find(const QString& name) const {
        return bobWindow->findChild<T*>(name);
    }
    void press(const QString& name) {
        auto* button = find<QPushButton>(name);
        ASSERT_TRUE(button) << name.toStdString();
        button->click();
        settle();
    }
    void save(const QString& state) {
        screens::save(bobWindow.get(), QStringLiteral("media-transcript-") + state, {900, 700});
    }
};

TEST_F(VoiceTranscriptLiveTest, BobReadsAnnsSpokenSentenceWrittenOutOnHisDevice) {
    if (!test::hasFlite()) GTEST_SKIP() << "flite is not installed";
    std::unique_ptr<SpeechEngine> real = makeDeviceSpeechEngine();
    ASSERT_TRUE(real) << "the speech model is not installed";
    auto held = std::make_shared<HeldEngine>(std::move(real));
    Transcripts::install(std::make_unique<DeviceTranscripts>(held));

    QTemporaryDir dir;
    const QString spoken = dir.filePath(QStringLiteral("spoken.wav"));
    const QString sentence = QStringLiteral("I will be at the train station at seven tonight");
    ASSERT_TRUE(test::fliteSays(sentence, spoken));
    QFile file(spoken);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json row = sendNote(file.readAll());
    ASSERT_FALSE(row.is_null());
    const QString id = QString::fromStdString(row.value("id", ""));

    open(bob, bobWindow);
    ASSERT_TRUE(test::waitUntil([&] { return find("voice-transcribe-" + id) != nullptr; }));
    settle();
    save("offered");
    // The speech model comes with the system: no question, straight to work.
    press("voice-transcribe-" + id);
    ASSERT_TRUE(test::waitUntil([&] { return Transcripts::instance()->busyWith(id); }));
    settle();
    EXPECT_NE(bobWindow->top()->name(), "confirm");
    EXPECT_FALSE(find<QPushButton>("voice-transcribe-" + id)->isEnabled());
    save("working");
    held->go->store(true);

    ASSERT_TRUE(test::waitUntil([&] {
        auto* text = find<QLabel>("voice-transcript-" + id);
        return text && text->isVisible() && !text->text().isEmpty();
    }, 60'000));
    settle();
    const QString written = find<QLabel>("voice-transcript-" + id)->text();
    // At least half of the sentence's words are heard.
    EXPECT_TRUE(test::holdsHalfTheWords(sentence, written)) << written.toStdString();
    EXPECT_EQ(QString::fromStdString(bob.row(id).value("tr", "")), written) << "kept with the message";
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    save("written");
}

TEST_F(VoiceTranscriptLiveTest, ANoteRecordedByTheProgramOffersTranscribeLikeAVoiceEffectNote) {
    Transcripts::install(std::make_unique<DeviceTranscripts>(std::make_shared<CountingEngine>()));
    const Json row = sendNote(QByteArrayLiteral("AAC in MP4, as the recorder makes it"), QStringLiteral("voice-note.m4a"));
    ASSERT_FALSE(row.is_null());
    const QString id = QString::fromStdString(row.value("id", ""));
    open(bob, bobWindow);
    ASSERT_TRUE(test::waitUntil([&] { return find("voice-transcribe-" + id) != nullptr; }));
    settle();
    EXPECT_EQ(find<QPushButton>("voice-transcribe-" + id)->text(), "Transcribe");
    save("recorded-note");
}

TEST_F(VoiceTranscriptLiveTest, AnEngineThatNeedsAModelFileGetsItCheckedFromTheServerFirst) {
    QTemporaryDir support;
    test::FakeServer models;
    QByteArray model = QByteArrayLiteral("lmgg");
    while (model.size() < 4096) model += char('a' + model.size() % 26);
    auto engine = std::make_shared<ModelEngine>();
    engine->path = support.filePath(QStringLiteral("ggml-tiny.bin"));
    engine->uri = QUrl(models.base() + QStringLiteral("/ggml-tiny.bin"));
    engine->digest = QCryptographicHash::hash(model, QCryptographicHash::Sha256).toHex();
    engine->heard = QStringLiteral("  Meet me by the old bridge.  ");
    Transcripts::install(std::make_unique<DeviceTranscripts>(engine));

    const Json row = sendNote(QByteArrayLiteral("RIFF not really a wav"));
    ASSERT_FALSE(row.is_null());
    const QString id = QString::fromStdString(row.value("id", ""));
    open(bob, bobWindow);
    ASSERT_TRUE(test::waitUntil([&] { return find("voice-transcribe-" + id) != nullptr; }));
    settle();

    // The first download is refused by the server: the dialog says so and closes on "Close".
    models.on("GET", "/ggml-tiny.bin", test::Reply::raw("no", 503));
    press("voice-transcribe-" + id);
    ASSERT_EQ(bobWindow->top()->name(), "confirm");
    save("model-ask");
    press("confirm-yes");
    ASSERT_TRUE(test::waitUntil([&] {
        auto* view = find<ModelDownloadView>("model-download");
        return view && !view->error().isEmpty();
    }));
    settle();
    EXPECT_EQ(find<ModelDownloadView>("model-download")->line(), "It didn't download: its server isn't answering. Try again in a moment.");
    save("model-failed");
    press("model-close");
    ASSERT_TRUE(test::waitUntil([&] { return find("model-download") == nullptr; }));

    // The next one is the pinned model: it is put in place and the note is written out.
    models.on("GET", "/ggml-tiny.bin", test::Reply{.status = 200, .body = model, .delayMs = 600});
    press("voice-transcribe-" + id);
    press("confirm-yes");
    ASSERT_TRUE(find<ModelDownloadView>("model-download"));
    EXPECT_EQ(find<ModelDownloadView>("model-download")->line(), "0% of about 75 MB");
    save("model-download");
    ASSERT_TRUE(test::waitUntil([&] {
        auto* text = find<QLabel>("voice-transcript-" + id);
        return text && text->isVisible();
    }, 15'000));
    settle();
    EXPECT_EQ(find<QLabel>("voice-transcript-" + id)->text(), "Meet me by the old bridge.");
    EXPECT_TRUE(QFile::exists(engine->path));
    EXPECT_FALSE(QFile::exists(engine->path + QStringLiteral(".part")));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    save("model-written");
}

TEST_F(VoiceTranscriptLiveTest, OneRunPerNoteConvertedFromItsOwnFormatAndNothingLeftBehind) {
    auto engine = std::make_shared<CountingEngine>();
    engine->answer = QStringLiteral(" \n\t ");
    // The converter sees the note's own file and writes the WAV copy beside it.
    auto seen = std::make_shared<QStringList>();
    auto converter = [seen](const QString& in, const QString& out) {
        *seen << QFileInfo(in).fileName() << QFileInfo(out).fileName();
        QFile::remove(out);
        return QFile::copy(in, out);
    };
    Transcripts::install(std::make_unique<DeviceTranscripts>(engine, converter));
    Transcripts* service = Transcripts::instance();

    // A note named ".wav" has no extension of its own: it is taken as m4a and converted.
    await(ann.session->sendFile(chatId, QByteArrayLiteral("not really audio"), QStringLiteral(".wav"), QStringLiteral("voice")));
    Json row;
    ASSERT_TRUE(test::waitUntil([&] {
        await(bob.session->pull());
        for (const Json& candidate : bob.rows(chatId))
            if (candidate.value("kind", "") == "voice") row = candidate;
        return !row.is_null();
    }, 15'000));
    const QString id = QString::fromStdString(row.value("id", ""));
    const Msg note(row);

    // Two quick asks share one run; white space only is nothing, and nothing is stored.
    std::optional<std::optional<QString>> first;
    std::optional<std::optional<QString>> second;
    auto ask = [&](std::optional<std::optional<QString>>& into) -> QCoro::Task<void> {
        QCoro::Task<std::optional<QString>> asking = service->transcribe(bob.session.get(), note);
        into = co_await std::move(asking);
    };
    QCoro::Task<void> one = ask(first);
    QCoro::Task<void> two = ask(second);
    EXPECT_TRUE(service->busyWith(id));
    ASSERT_TRUE(test::waitUntil([&] { return first && second; }, 15'000));
    EXPECT_EQ(engine->runs->load(), 1);
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);
    EXPECT_FALSE(service->busyWith(id));
    EXPECT_FALSE(bob.row(id).contains("tr"));
    ASSERT_EQ(seen->size(), 2);
    const QString number = DeviceTranscripts::numberOf(id);
    EXPECT_EQ(seen->at(0), "tr-" + number + ".m4a");
    EXPECT_EQ(seen->at(1), "tr-" + number + "-16k.wav");
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();

    // An engine failure reaches the caller after the files are gone; it can be tried again.
    engine->fail = true;
    EXPECT_THROW(await(service->transcribe(bob.session.get(), note)), std::runtime_error);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();

    // A text is trimmed, kept with the message, and given back from there without another run.
    engine->fail = false;
    engine->answer = QStringLiteral("  Back by nine.\n");
    EXPECT_EQ(await(service->transcribe(bob.session.get(), note)), "Back by nine.");
    EXPECT_EQ(QString::fromStdString(bob.row(id).value("tr", "")), "Back by nine.");
    const int runs = engine->runs->load();
    EXPECT_EQ(await(service->transcribe(bob.session.get(), Msg(bob.row(id)))), "Back by nine.");
    EXPECT_EQ(engine->runs->load(), runs);
}

}  // namespace
