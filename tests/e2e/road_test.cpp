// The main road, as two people walk it with the program itself: each runs the real binary on a computer of
// their own (a virtual X server, a home folder with the data folder, a private session bus with a keyring),
// against one devserver. Ann signs up through the welcome screen, Bob signs up, Ann starts a chat with @bob.ray
// and sends a text and a photo, Bob finds the request, accepts it and replies, Ann sees the reply, reacts
// and edits her text; both quit, start again and find everything as it was. The windows are driven through
// their objectNames by the driver a test build links into the program (road_driver.h), and the screen of
// each running program is photographed at every step as road-<step>-<name>-<person>-light.png.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <stdexcept>

#include "core/base/json.h"
#include "core/net/api.h"
#include "support/await.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"

#include "road_people.h"

namespace {

using road::Person;
using road::RoadTest;

using road::makePhoto;

TEST_F(RoadTest, TwoPeopleSignUpChatReactEditAndFindItAllAfterARestart) {
    nameRoad(QStringLiteral("road"));
    QElapsedTimer clock;
    clock.start();
    serve();
    const QString photo = makePhoto(root.path());
    const QString first = QStringLiteral("Hello Bob, it's Ann from the road test");
    const QString edited = QStringLiteral("Hello Bob, it's Ann, now edited");
    const QString reply = QStringLiteral("Hi Ann, nice to meet you");
    const QString list = QStringLiteral("message-list");

    // Both computers start; each shows the welcome page.
    ann->start();
    bob->start();
    for (Person* person : {ann.get(), bob.get()}) {
        person->step(wait("welcome"));
        std::fprintf(stderr, "road: %s's program showed the welcome page %lld ms after it started\n",
                     qPrintable(person->name()), static_cast<long long>(person->uptime()));
    }
    shoot("welcome");

    signUp(*ann, "ann.lee");
    signUp(*bob, "bob.ray");
    shoot("home");

    // Ann starts a chat with @bob.ray from the new-chat screen.
    ann->step(click("chats-new"));
    ann->step(type("who", "@bob.ray"));
    ann->step(wait({}, "Bob (@bob.ray)", "who"));
    shoot("new-chat");
    ann->step(click("quick"));
    ann->step(wait("chat-composer"));

    // A text, then a photo picked in the file dialog and sent from its preview.
    ann->step(type("composer", first));
    ann->step(click("send"));
    ann->step(wait(list, first, {}, 30000));
    shoot("text-sent");
    ann->step(click("attach-button"));
    ann->step(wait("attach-sheet"));
    shoot("attach");
    ann->step(click("attach-image"));
    ann->step({{"do", "pick"}, {"path", photo}});
    ann->step(wait("preview-send", {}, {}, 30000));
    shoot("photo-preview");
    ann->step(click("preview-send"));
    ann->step(wait(list, "Media", {}, 30000));
    shoot("photo-sent");

    // Bob finds the request, reads it, accepts it and replies.
    bob->step(wait("requests-entry", {}, {}, 30000));
    shoot("request-waiting");
    bob->step(click("requests-entry"));
    bob->step(wait("chats-requests"));
    bob->step(click({}, "Ann", "requests-list"));
    bob->step(wait("accept-request"));
    bob->step(wait(list, first, {}, 30000));
    bob->step(wait(list, "Media", {}, 30000));
    shoot("request-open");
    bob->step(click("accept-request"));
    bob->step({{"do", "gone"}, {"name", "accept-request"}});
    bob->step(type("composer", reply));
    bob->step(click("send"));
    bob->step(wait(list, reply, {}, 30000));
    shoot("reply-sent");

    // Ann sees the reply, reacts to it and edits her text.
    ann->step(wait(list, reply, {}, 30000));
    ann->step(rightClick(reply, list));
    ann->step(wait("message-context-menu"));
    shoot("message-menu");
    ann->step(click("ctx-react-more"));
    ann->step(wait("react-any"));
    ann->step(click(QStringLiteral("emoji-😂")));
    ann->step(wait(list, QStringLiteral("Reactions: 😂 1. Yours: 😂"), {}, 30000));
    shoot("reacted");
    ann->step(rightClick(first, list));
    ann->step(click("ctx-edit"));
    ann->step(type("composer", edited, true));
    shoot("editing");
    ann->step(click("send"));
    ann->step(wait(list, edited + QStringLiteral(", Edited"), {}, 30000));
    bob->step(wait(list, edited + QStringLiteral(", Edited"), {}, 30000));
    bob->step(wait(list, QStringLiteral("Reactions: 😂 1"), {}, 30000));
    shoot("edited");

    // Both quit and start again: the home shell, the chat and everything in it as it was.
    ann->quit();
    bob->quit();
    ann->start();
    bob->start();
    for (Person* person : {ann.get(), bob.get()}) {
        person->step(wait("chats-list", {}, {}, 30000));
        person->step(click("chats-list", person == ann.get() ? "Bob" : "Ann"));
        person->step(wait(list, edited + QStringLiteral(", Edited"), {}, 30000));
        person->step(wait(list, "Media"));
        person->step(wait(list, reply));
        person->step(wait(list, QStringLiteral("Reactions: 😂 1")));
        person->step({{"do", "gone"}, {"name", "accept-request"}});
    }
    shoot("restarted");
    ann->quit();
    bob->quit();
    std::fprintf(stderr, "road: walked in %lld ms\n", static_cast<long long>(clock.elapsed()));
}

// From the Settings tab of the program itself, every settings page and every screen they lead to opens,
// and Back comes back to the page it was opened from.
TEST_F(RoadTest, EverySettingsPageOpensFromTheSettingsTab) {
    nameRoad(QStringLiteral("road-settings"));
    serve();
    ann->start();
    signUp(*ann, "ann.lee");
    ann->step(click("home-tab-settings"));
    ann->step(wait("settings-screen"));
    shoot("settings-hub");

    // The header opens the profile.
    ann->step(click("settings-me"));
    ann->step(wait("profile-screen"));
    ann->step(click("back", {}, "profile-screen"));
    ann->step(wait("settings-screen"));

    struct Entry {
        const char* row;
        const char* screen;
        const char* leave;  // what closes it again
    };
    struct Section {
        const char* id;
        QList<Entry> entries;
    };
    const QList<Section> sections{
        {"account",
         {{"settings-profile", "profile-screen", "back"},
          {"settings-devices", "devices-screen", "back"},
          {"settings-phone", "phone-screen", "back"},
          {"settings-add-account", "welcome", "back"},
          {"settings-sign-out", "confirm", "confirm-no"}}},
        {"privacy", {{"settings-who-can", "whocan-screen", "back"}}},
        {"safety", {}},
        {"chats", {{"quick-replies-settings", "quick-replies", "back"}, {"scheduled-tile", "scheduled-messages", "back"}}},
        {"notifications", {}},
        {"storage", {{"manage-storage", "chats-storage", "back"}}},
        {"help",
         {{"report-problem", "bug-report", "back"},
          {"setup-again", "setup-screen", "setup-skip-all"},
          {"help-e2ee", "private-sheet", "private-close"}}},
    };
    for (const Section& section : sections) {
        const QString page = QStringLiteral("settings-page-") + QString::fromLatin1(section.id);
        ann->step(click(QStringLiteral("settings-") + QString::fromLatin1(section.id)));
        ann->step(wait(page));
        shoot(qPrintable(QStringLiteral("settings-") + QString::fromLatin1(section.id)));
        for (const Entry& entry : section.entries) {
            ann->step(click(QString::fromLatin1(entry.row), {}, page));
            ann->step(wait(QString::fromLatin1(entry.screen)));
            const QString leave = QString::fromLatin1(entry.leave);
            ann->step(click(leave, {}, leave == QLatin1String("back") ? QString::fromLatin1(entry.screen) : QString()));
            ann->step({{"do", "gone"}, {"name", QString::fromLatin1(entry.screen)}});
            ann->step(wait(page));
        }
        ann->step(click("back", {}, page));
        ann->step(wait("settings-screen"));
    }
    ann->quit();
}

// Ann raises the alarm from her program's lock screen by holding its button: it records in secret behind
// an all-black screen, the pieces reach the server as they are cut, and Bob, her trusted contact, is alerted
// in his running program. Her PIN ends it.
TEST_F(RoadTest, APanicHeldOnTheLockScreenRecordsInSecretAndAlertsTheTrustedContact) {
    nameRoad(QStringLiteral("road-panic"));
    serve();
    ann->start();
    signUp(*ann, "ann.lee");
    bob->start();
    signUp(*bob, "bob.marsh");

    // Bob becomes Ann's safe person, each of them asking the server from a device of their own.
    const auto signIn = [this](const char* username) {
        Api anonymous(server->base());
        const Json answer = test::await(anonymous.post(
            QStringLiteral("/auth/login"), Json{{"username", username}, {"password", "a long road test password"}}));
        return std::make_unique<Api>(server->base(), json::string(answer, "token"));
    };
    const std::unique_ptr<Api> annApi = signIn("ann.lee");
    const std::unique_ptr<Api> bobApi = signIn("bob.marsh");
    const Json contact = test::await(annApi->post(QStringLiteral("/trusted-contacts"), Json{{"username", "bob.marsh"}}));
    test::await(bobApi->post(QStringLiteral("/trusted-contacts/%1/accept").arg(json::optInt(contact, "id").value_or(0)),
                             Json::object()));

    // Ann locks her program with a PIN and starts it again: it opens on the lock screen.
    lockWithPin(*ann);

    // She holds its panic button until the screen goes black.
    holdPanicOnLockScreen(*ann);
    shoot("panic-black");
    bob->step(wait({}, "started a panic recording", {}, 30000));
    shoot("panic-alerted");

    // The tone her microphone hears reaches the server piece by piece (a piece is five seconds).
    const auto pieces = [&] {
        try {
            const Json answer = test::await(annApi->get(QStringLiteral("/panic/1")));
            const Json* recording = json::find(answer, "recording");
            return recording ? json::optInt(*recording, "segment_count").value_or(0) : qint64(0);
        } catch (const std::exception&) {
            return qint64(0);
        }
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return pieces() >= 2; }, 60000)) << "pieces on the server: " << pieces();

    // Her PIN on the black screen stops it and opens the program.
    stopPanic(*ann);
    shoot("panic-stopped");
    // the last pieces go up and the recording ends on the server before she quits
    const auto ended = [&] {
        try {
            const Json answer = test::await(annApi->get(QStringLiteral("/panic/1")));
            const Json* recording = json::find(answer, "recording");
            return recording && json::string(*recording, "status") == QStringLiteral("ended");
        } catch (const std::exception&) {
            return false;
        }
    };
    EXPECT_TRUE(QTest::qWaitFor(ended, 60000));
    ann->quit();
    bob->quit();
}

// Ann calls Bob with video from their chat: his program rings, he answers, and each sees the other's moving
// picture; Ann mutes, then hangs up, and both chats log the call. Bob declines the next call and lets the
// last one ring out; after each Ann is offered a voice message or another try.
TEST_F(RoadTest, AVideoCallRingsIsAnsweredShowsBothPicturesAndEndsInTheLog) {
    nameRoad(QStringLiteral("road-call"));
    // People who write to each other: no message request, so the call may go direct.
    serve({}, false);
    ann->start();
    signUp(*ann, "ann.lee");
    bob->start();
    signUp(*bob, "bob.ray");
    const QString list = QStringLiteral("message-list");
    const QString hello = QStringLiteral("Hi Bob, shall we call?");
    startChat(*ann, "bob.ray", "Bob", hello);
    bob->step(click("chats-list", "Ann"));
    bob->step(wait(list, hello, {}, 30000));

    // The call rings on Bob's screen; he answers with video, and each sees the other's camera moving in
    // the big picture.
    answeredVideoCall(*ann, *bob, [this] { shootAs(QStringLiteral("calls-one-road-ringing")); });
    shootAs(QStringLiteral("calls-one-road-in-call"));

    // Ann mutes: her button says so and the call goes on.
    ann->step(click("call-mute"));
    ann->step(wait("call-mute", "Unmute"));
    bob->step({{"do", "video"}, {"name", "call-big-picture"}, {"changes", 3}, {"timeout", 30000}});
    shootAs(QStringLiteral("calls-one-road-muted"));

    // She hangs up: both screens end the call and both chats log it with its length.
    hangUp(*ann, *bob);
    shootAs(QStringLiteral("calls-one-road-logged"));

    // Bob declines the next call: Ann may leave him a voice message or try again, and closes instead.
    ann->step(click("chat-video-call"));
    bob->step(wait("call-decline", {}, {}, 30000));
    bob->step(click("call-decline"));
    ann->step(wait("call-status", "Declined", {}, 30000));
    ann->step(wait("call-again"));
    shootAs(QStringLiteral("calls-one-road-declined"));
    bob->step({{"do", "gone"}, {"name", "call-screen"}, {"timeout", 30000}});
    ann->step(click("call-close"));
    ann->step({{"do", "gone"}, {"name", "call-screen"}});

    // Nobody answers the last one: when it stops ringing Ann may leave a voice message or try again.
    ann->step(click("chat-video-call"));
    bob->step(wait("call-answer", {}, {}, 30000));
    ann->step(wait("call-again", {}, {}, 90000));
    ann->step(wait("call-voice-message"));
    shootAs(QStringLiteral("calls-one-road-unanswered"));
    bob->step({{"do", "gone"}, {"name", "call-answer"}, {"timeout", 30000}});
    ann->step(click("call-close"));
    ann->step({{"do", "gone"}, {"name", "call-screen"}});
    ann->quit();
    bob->quit();
}

// Quitting while the session waits on a long poll (no real-time connection) ends the program cleanly:
// the cut-off request's wait ends before the event queue goes, and nothing is left behind for the leak
// check of a sanitizer build.
TEST_F(RoadTest, QuittingWhileALongPollWaitsEndsCleanly) {
    photograph = false;  // the road's pictures are the main road's
    serve({QStringLiteral("--no-realtime")});
    ann->start();
    signUp(*ann, "ann.lee");
    ann->quit();
}

// Resting on the chat list after signing up, the program has loaded none of the libraries that only rarely used
// features need: the speech engine, QR reading, language identification and sound (Qt Multimedia, the sound
// server's client and the audio codecs) come with their first use.
TEST_F(RoadTest, AtRestOnTheChatListTheRarelyUsedFeaturesLibrariesAreNotLoaded) {
    photograph = false;  // the road's pictures are the main road's
    serve();
    ann->start();
    signUp(*ann, "ann.lee");
    ann->step(wait("chats-list"));
    ann->step({{"do", "libraries"}});
    const QJsonArray libraries = ann->reply().value("libraries").toArray();
    ASSERT_FALSE(libraries.isEmpty());
    for (const QJsonValue& library : libraries)
        for (const char* rare : {"libpocketsphinx.", "libsphinxbase.", "libsphinxad.", "libZXing.", "libcld2.",
                                 "liblapack.", "libblas.", "libgfortran.", "libquilvaret_speech.", "libquilvaret_qr.",
                                 "libquilvaret_langid.", "libquilvaret_multimedia.", "libQt6Multimedia.", "libpulse.",
                                 "libpulsecommon-", "libasyncns.", "libsndfile.", "libFLAC.", "libvorbis.",
                                 "libvorbisenc.", "libogg.", "libopus.", "libmpg123.", "libmp3lame."})
            EXPECT_FALSE(library.toString().startsWith(QLatin1String(rare))) << library.toString().toStdString();
    ann->quit();
}

}  // namespace
