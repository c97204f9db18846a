// Writing voice notes out on this device: which notes can be, when a downloaded model counts as there, the
// model's download with its checks (status, first bytes, pinned digest, cancel, no length) against local
// servers, the in-process conversion to 16 kHz WAV, and the real recogniser on a sentence spoken by flite.
// GStreamer first (see test_video.h), for the notes written in other formats.
#include "support/test_video.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cmath>

#include "core/media/audio_wav16k.h"
#include "core/media/speech_sphinx.h"
#include "core/media/transcripts_service.h"
#include "core/media/voice_render_io.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/spoken.h"

using test::await;

namespace {

// The download's first-bytes check looks for these four bytes, so the fake models have to begin
// with them.
const QByteArray kMagic("lmgg");

using test::ModelEngine;

// The filler depends only on the position and holds just lower-case letters, so a '!' put in later
// is sure to change the digest. Asking for fewer than four bytes still gives the four of kMagic.
QByteArray fakeModel(int size) {
    QByteArray bytes = kMagic;
    while (bytes.size() < size) bytes += char('a' + bytes.size() % 26);
    return bytes;
}

QByteArray hexDigest(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// An HTTP server that answers without a content length, sending the body in two parts: the first at
// once, the second when the test says so, then it closes the connection.
class StreamServer : public QObject {
public:
    QByteArray first;
    QByteArray second;
    QTcpServer server;
    // Replaced at each new connection, so one server can serve the two downloads of a test in
    // turn. The QPointer turns null once the socket is deleted.
    QPointer<QTcpSocket> client;

    StreamServer() {
        // Port 0 lets the system pick a free one, which url() then reads back.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            client = server.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, this, [this] {
                if (!client->readAll().contains("\r\n\r\n")) return;
                // Without a Content-Length the body ends where the connection closes, so the
                // downloader can't know the full size beforehand.
                client->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n\r\n");
                client->write(first);
                // Sends the first part out now, so that the test can look at the progress before
                // finish() adds the second.
                client->flush();
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/model.bin").arg(server.serverPort())); }
    void finish() {
        if (!client) return;
        client->write(second);
        client->flush();
        // Closes only after the waiting bytes are written, so the second part arrives whole, and
        // the close itself marks the end of the body.
        client->disconnectFromHost();
    }
};

class TranscriptsTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the service goes first and the folder its files
    // lie in goes last.
    QTemporaryDir dir;
    // Shared with the service, so a test can still set the least size, address or digest after
    // SetUp has built it.
    std::shared_ptr<ModelEngine> engine = std::make_shared<ModelEngine>();
    std::unique_ptr<DeviceTranscripts> service;

    void SetUp() override {
        // The "support" folder isn't there yet. The download tests never make it, so they also
        // cover a first download into a missing folder.
        engine->path = dir.filePath(QStringLiteral("support/ggml-tiny.bin"));
        service = std::make_unique<DeviceTranscripts>(engine);
    }
    QString partPath() const { return engine->path + QStringLiteral(".part"); }
    // The download's failure text, or "" when it succeeded.
    QString downloadOutcome() {
        try {
            // Runs the download to its end before returning, which is why the test that acts in
            // the middle of one uses its own coroutine instead.
            await(service->download());
            return {};
        } catch (const DownloadCancelled& cancelled) {
            // The prefix keeps a cancel apart from a failure in the returned text.
            return QStringLiteral("cancelled: ") + QString::fromUtf8(cancelled.what());
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
    }
};

TEST(TranscriptsNames, EveryVoiceNoteTheConverterReadsCanBeWrittenOut) {
    // Only names are tested, so no such files exist. The letters after the last dot decide, in
    // either case: "note.m4a.exe" is refused, ".wav" passes, and "wav" without a dot doesn't.
    DeviceTranscripts service(std::make_shared<ModelEngine>());
    struct Case {
        const char* name;
        bool can;
    };
    // The program's own notes are "voice-note.m4a" (or ".wav" with a voice effect); other clients send
    // Ogg Opus, WebM or MP3.
    for (const Case& c : {Case{"voice-note.m4a", true}, Case{"voice-note.wav", true}, Case{"NOTE.WAV", true},
                          Case{".wav", true}, Case{"note.M4A", true}, Case{"note.ogg", true}, Case{"note.opus", true},
                          Case{"note.webm", true}, Case{"note.mp3", true}, Case{"note.aac", true},
                          Case{"note.wavx", false}, Case{"wav", false}, Case{"note.", false}, Case{"note.txt", false},
                          Case{"note.m4a.exe", false}, Case{"", false}}) {
        EXPECT_EQ(service.canDo(QString::fromLatin1(c.name)), c.can) << c.name;
    }
    // What the converter cannot read here is not offered.
    DeviceTranscripts wavOnly(std::make_shared<ModelEngine>(), {}, [](const QString& extension) { return extension == u"wav"; });
    // The last constructor argument answers which extensions the converter reads. Here it accepts
    // wav alone, so the m4a name that passed above is now turned down.
    EXPECT_FALSE(wavOnly.canDo(QStringLiteral("voice-note.m4a")));
    EXPECT_TRUE(wavOnly.canDo(QStringLiteral("voice-note.wav")));
    // The number in the temporary names is stable per message and never negative.
    EXPECT_EQ(DeviceTranscripts::numberOf("m1"), DeviceTranscripts::numberOf("m1"));
    EXPECT_NE(DeviceTranscripts::numberOf("m1"), DeviceTranscripts::numberOf("m2"));
    EXPECT_FALSE(DeviceTranscripts::numberOf("m1").startsWith(u'-'));
}

TEST_F(TranscriptsTest, TheModelIsReadyOnlyWhenLargerThanItsLeastSize) {
    // 30 × 1024 × 1024 bytes. The size must be above this, not equal to it.
    engine->least = 31'457'280;
    EXPECT_FALSE(await(service->ready())) << "missing";
    // Opening a file for writing doesn't create its folder, so that has to be made first.
    QDir().mkpath(QFileInfo(engine->path).absolutePath());
    QFile model(engine->path);
    ASSERT_TRUE(model.open(QIODevice::WriteOnly));
    // Sets the length without writing any model data: ready() turns true below on such a file, so
    // it goes by size and not by content.
    ASSERT_TRUE(model.resize(31'457'280));
    model.close();
    EXPECT_FALSE(await(service->ready())) << "exactly 30 MiB";
    ASSERT_TRUE(QFile(engine->path).resize(31'457'281));
    EXPECT_TRUE(await(service->ready())) << "one byte more";
}

TEST_F(TranscriptsTest, ADownloadIsCheckedByStatusFirstBytesAndPinnedDigestBeforeItTakesThePlace) {
    test::FakeServer server;
    const QByteArray good = fakeModel(5000);
    engine->uri = QUrl(server.base() + QStringLiteral("/ggml-tiny.bin"));
    // The digest of the good bytes stays pinned for the whole test, while only the server's answer
    // changes from step to step.
    engine->digest = hexDigest(good);

    server.on("GET", "/ggml-tiny.bin", test::Reply::raw("gone", 404));
    EXPECT_EQ(downloadOutcome(), "the speech model isn't on its server any more.");
    EXPECT_FALSE(QFile::exists(partPath()));
    EXPECT_FALSE(service->progress());

    QByteArray notModel = good;
    notModel[0] = 'X';
    server.on("GET", "/ggml-tiny.bin", test::Reply::raw(notModel));
    EXPECT_EQ(downloadOutcome(), "The download wasn't the speech model.");
    // A file with the right first bytes that is not the pinned model is refused just the same.
    QByteArray tampered = good;
    // Offset 4000 is far behind the first bytes, so that check passes and the digest alone can
    // refuse this file.
    tampered[4000] = '!';
    server.on("GET", "/ggml-tiny.bin", test::Reply::raw(tampered));
    EXPECT_EQ(downloadOutcome(), "The download wasn't the speech model.");
    // Checked after both refusals: neither the final file nor the partial one may remain, or a
    // later ready() could take a refused file for the model.
    EXPECT_FALSE(QFile::exists(engine->path));
    EXPECT_FALSE(QFile::exists(partPath()));

    QList<double> seen;
    // Connected only now, so the refused downloads above add nothing to the list. The signal also
    // comes when there is no progress to read, hence the test before the value is taken.
    QObject::connect(service.get(), &Transcripts::changed, [&] {
        if (service->progress()) seen << *service->progress();
    });
    server.on("GET", "/ggml-tiny.bin", test::Reply::raw(good));
    EXPECT_EQ(downloadOutcome(), "");
    QFile model(engine->path);
    ASSERT_TRUE(model.open(QIODevice::ReadOnly));
    EXPECT_EQ(model.readAll(), good);
    EXPECT_FALSE(QFile::exists(partPath()));
    EXPECT_TRUE(await(service->ready()));
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_DOUBLE_EQ(seen.first(), 0.0);
    EXPECT_DOUBLE_EQ(seen.last(), 1.0);
    EXPECT_FALSE(service->progress()) << "no progress once it ends";
}

TEST_F(TranscriptsTest, WithoutALengthProgressIsMeasuredAgainst75MiBAndACancelStopsAtTheNextChunk) {
    StreamServer stream;
    stream.first = fakeModel(3000);
    stream.second = QByteArray(2000, 'z');
    engine->uri = stream.url();
    // The digest covers both parts joined, so the download passes only if the second part is added
    // to the first.
    engine->digest = hexDigest(stream.first + stream.second);

    // Empty means still running, an empty string means success, and other text is the failure or
    // cancel. The waits below rely on telling the first two apart.
    std::optional<QString> outcome;
    // The coroutine reaches its captures through this lambda object, so the object has to stay
    // alive until the downloads have ended. Being a named local that is declared before both
    // tasks, it does.
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await service->download();
            outcome = QString();
        } catch (const DownloadCancelled& cancelled) {
            outcome = QStringLiteral("cancelled: ") + QString::fromUtf8(cancelled.what());
        } catch (const std::exception& error) {
            outcome = QString::fromUtf8(error.what());
        }
    };
    // The call starts the download and comes back while it is under way, which leaves the test
    // free to look at it and to steer the server.
    QCoro::Task<void> first = run();
    ASSERT_TRUE(test::waitUntil([&] { return service->progress() && *service->progress() > 0; }));
    // With 75 MiB assumed, 3000 bytes are about 0.000038. One byte more would shift that by some
    // 1.3e-8, so the tolerance of 1e-9 allows no miscounted byte.
    EXPECT_NEAR(*service->progress(), 3000.0 / DeviceTranscripts::kAssumedModelBytes, 1e-9);
    stream.finish();
    ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, "");
    EXPECT_TRUE(QFile::exists(engine->path));

    // Cancelled while the first part is in: the next part ends it and nothing is left behind.
    QFile::remove(engine->path);
    // Cleared so that the wait below can't be met by the first download's result.
    outcome.reset();
    QCoro::Task<void> second = run();
    ASSERT_TRUE(test::waitUntil([&] { return service->progress() && *service->progress() > 0; }));
    // The cancel has to come before finish(), while the second part is still held back, or the
    // download could complete first.
    service->cancel();
    stream.finish();
    ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, "cancelled: Cancelled");
    EXPECT_FALSE(QFile::exists(partPath()));
    EXPECT_FALSE(QFile::exists(engine->path));
    EXPECT_FALSE(service->progress());
}

// A WAV file of a 440 Hz tone, 48 kHz stereo.
QByteArray stereoTone(double seconds) {
    const int frames = int(48'000 * seconds);
    // Four bytes a frame, two channels of two bytes each: one second makes 192'000 bytes.
    QByteArray data(frames * 4, Qt::Uninitialized);
    auto* samples = reinterpret_cast<int16_t*>(data.data());
    for (int i = 0; i < frames; ++i) {
        // About a quarter of full scale, and the same in both channels, so mixing them down to
        // mono neither clips nor cancels the tone.
        const auto value = int16_t(8000 * std::sin(2 * M_PI * 440 * i / 48'000.0));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    QByteArray header(44, '\0');
    // WAV numbers are stored with the lowest byte first, so the bytes are placed one by one.
    auto put32 = [&](int at, uint32_t v) { for (int b = 0; b < 4; ++b) header[at + b] = char((v >> (8 * b)) & 0xff); };
    auto put16 = [&](int at, uint16_t v) { header[at] = char(v & 0xff); header[at + 1] = char(v >> 8); };
    header.replace(0, 4, "RIFF");
    // The RIFF size leaves out its own first 8 bytes, so of the 44 header bytes 36 are counted,
    // plus the samples.
    put32(4, uint32_t(36 + data.size()));
    header.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    // Format 1 is plain PCM. The fields after it must agree with each other: 48'000 frames of 4
    // bytes give 192'000 bytes a second.
    put16(20, 1);
    put16(22, 2);
    put32(24, 48'000);
    put32(28, 48'000 * 4);
    put16(32, 4);
    put16(34, 16);
    header.replace(36, 4, "data");
    put32(40, uint32_t(data.size()));
    return header + data;
}

TEST(TranscriptsAudio, NotesBecome16kMonoWavInThisProcessAndUnreadableOnesGiveNothing) {
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("tone.wav"));
    QFile file(in);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(stereoTone(1.0));
    // Closed before the conversion so that the buffered bytes are on disk when the file is read by
    // its path.
    file.close();
    const QString out = dir.filePath(QStringLiteral("tone-16k.wav"));
    ASSERT_TRUE(audio_wav16k::convert(in, out));
    QFile written(out);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const std::optional<WavAudio> audio = readWav(written.readAll());
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 16'000);
    EXPECT_EQ(audio->channels, 1);
    // One second at 16 kHz is 16'000 samples. The margin of 400 is 25 ms, for what resampling adds
    // or loses at the ends.
    EXPECT_NEAR(double(audio->samples.size()), 16'000.0, 400.0);

    // A note as this program records it: AAC in an MP4 container.
    const QString m4a = dir.filePath(QStringLiteral("voice-note.m4a"));
    ASSERT_TRUE(test::runPipeline(QStringLiteral("filesrc location=\"%1\" ! wavparse ! audioconvert ! audioresample ! "
                                                 "voaacenc bitrate=64000 ! mp4mux ! filesink location=\"%2\"")
                                      .arg(in, m4a)));
    const QString fromM4a = dir.filePath(QStringLiteral("note-16k.wav"));
    ASSERT_TRUE(audio_wav16k::convert(m4a, fromM4a));
    QFile converted(fromM4a);
    ASSERT_TRUE(converted.open(QIODevice::ReadOnly));
    const std::optional<WavAudio> fromNote = readWav(converted.readAll());
    ASSERT_TRUE(fromNote);
    EXPECT_EQ(fromNote->sampleRate, 16'000);
    EXPECT_EQ(fromNote->channels, 1);
    // The margin is wider here, 100 ms, because AAC works in whole blocks of samples and pads at
    // the start and end.
    EXPECT_NEAR(double(fromNote->samples.size()), 16'000.0, 1'600.0);

    const QString junk = dir.filePath(QStringLiteral("junk.m4a"));
    QFile bad(junk);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(QByteArray(4096, '\x17'));
    bad.close();
    const QString nothing = dir.filePath(QStringLiteral("junk-16k.wav"));
    EXPECT_FALSE(audio_wav16k::convert(junk, nothing));
    // A failed conversion must not leave an output file that could later be taken for a converted
    // note.
    EXPECT_FALSE(QFile::exists(nothing));
}

TEST(TranscriptsEngine, TheRecogniserWritesOutASentenceSpokenByFlite) {
    // Without flite there is nothing to recognise, so the test is skipped. A missing model, in
    // contrast, fails it at the assertion below.
    if (!test::hasFlite()) GTEST_SKIP() << "flite is not installed";
    const std::unique_ptr<SpeechEngine> engine = makeDeviceSpeechEngine();
    ASSERT_TRUE(engine) << "the speech model is not installed";
    EXPECT_EQ(engine->languages(), QStringList{"English"});
    QTemporaryDir dir;
    const QString spoken = dir.filePath(QStringLiteral("spoken.wav"));
    const QString sentence = QStringLiteral("Please call me back when you get home tonight");
    ASSERT_TRUE(test::fliteSays(sentence, spoken));
    // flite speaks at 16 kHz already; the conversion runs all the same, as for any note.
    const QString wav = dir.filePath(QStringLiteral("spoken-16k.wav"));
    ASSERT_TRUE(audio_wav16k::convert(spoken, wav));
    const std::optional<QString> text = engine->run(wav);
    ASSERT_TRUE(text);
    // At least half of the sentence's words come back.
    EXPECT_TRUE(test::holdsHalfTheWords(sentence, *text)) << text->toStdString();
    // Silence gives nothing.
    EXPECT_FALSE(engine->run(dir.filePath(QStringLiteral("missing.wav"))));
}

}  // namespace
