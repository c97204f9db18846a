// The second road, as two people walk it with the program itself on computers of their own against one
// devserver (road_people.h): Ann calls Bob with video and hangs up; she posts a photo status, Bob views it
// and replies from it, and Ann reads the reply in their chat; she makes a channel open to comments and posts
// in it, and Bob follows it from its link in their chat and comments; she makes Bob her trusted contact and
// holds the lock screen's panic button, and Bob, alerted, watches the recording as it arrives and keeps a
// copy of it before she stops; on a fresh computer the program's offer brings her chats back from the keyed
// backup her program made by itself behind that lock; both then quit, start again and find everything as it
// was. Each step waits for what the person would see, and both screens are photographed at every step as
// road2-<step>-<name>-<person>-light.png.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include "road_people.h"

namespace {

using road::Person;
using road::RoadTest;

class SecondRoadTest : public RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        nameRoad(QStringLiteral("road2"));
    }

    // The comments' sheet closed with Escape, and the channel with its Back.
    static void closeComments(Person& person) {
        person.step(key("comment-field", "Escape"));
        person.step(gone("comments-sheet"));
        person.step(click("back", {}, "channel-screen"));
        person.step(gone("channel-screen"));
    }

    const QString list = QStringLiteral("message-list");
};

TEST_F(SecondRoadTest, ACallAStatusAPanicAChannelAndABackupAllStayAfterARestart) {
    QElapsedTimer clock;
    clock.start();
    // People who write to each other: no message request, so the call may go direct.
    serve({}, false);
    const QString photo = road::makePhoto(root.path());
    const QString hello = QStringLiteral("Hi Bob, shall we call?");
    const QString caption = QStringLiteral("Sunset over the hills");
    const QString reply = QStringLiteral("What a view, Ann!");

    ann->start();
    signUp(*ann, "ann.lee");
    bob->start();
    signUp(*bob, "bob.ray");
    startChat(*ann, "bob.ray", "Bob", hello);
    bob->step(click("chats-list", "Ann"));
    bob->step(wait(list, hello, {}, 30000));
    shoot("chat");

    // Ann calls Bob with video; he answers and both see the other's camera move; she hangs up.
    answeredVideoCall(*ann, *bob, [this] { shoot("ringing"); });
    shoot("in-call");
    hangUp(*ann, *bob);
    shoot("call-logged");

    // Ann posts a photo with a caption as her status.
    ann->step(click({}, "Add a status", "status-strip"));
    ann->step(wait("status-composer"));
    ann->step(click("status-photo-pick"));
    ann->step({{"do", "pick"}, {"path", photo}});
    ann->step(wait("status-photo", {}, {}, 30000));
    ann->step(type("status-text", caption));
    shoot("status-composer");
    ann->step(click("status-post"));
    ann->step(gone("status-composer", {}, 30000));
    ann->step(wait({}, "My status, 1", "status-strip", 30000));
    shoot("status-posted");

    // Bob finds it in his row, views the photo and replies from the viewer.
    bob->step(click({}, "Status from Ann", "status-strip"));
    bob->step(wait("status-viewer"));
    bob->step(wait("status-viewer-picture", {}, {}, 30000));
    bob->step(wait({}, caption, "status-viewer"));
    bob->step(type("status-reply", reply));
    shoot("status-viewed");
    bob->step(key("status-reply", "Return"));
    bob->step(gone("status-viewer", {}, 30000));

    // Ann's chat with him shows his reply under the status it quotes.
    ann->step(wait(list, QStringLiteral("Reply to a status: Status: ") + caption, {}, 30000));
    ann->step(wait(list, reply));
    bob->step(click("chats-list", "Ann"));
    bob->step(wait(list, reply, {}, 30000));
    shoot("status-reply");

    // Ann makes a channel open to comments and posts in it, then sends Bob its link.
    const QString post = QStringLiteral("First light on the ridge");
    const QString comment = QStringLiteral("Following from the link, Ann");
    ann->step(click("home-tab-channels"));
    ann->step(click("channels-add", {}, {}));
    ann->step(wait("new-channel"));
    ann->step(type("channel-name", "Ridge walks"));
    ann->step(click("channel-interaction-comments"));
    shoot("new-channel");
    ann->step(click("channel-create"));
    ann->step(wait("channel-link-title", "Channel created", {}, 30000));
    shoot("channel-link");
    ann->step(click("channel-link-copy"));
    ann->step(click("channel-link-done"));
    ann->step(wait("channel-screen", {}, {}, 30000));
    ann->step(type("channel-composer", post));
    ann->step(click("channel-send"));
    ann->step(wait("post-text", post, "channel-screen", 30000));
    shoot("channel-post");
    ann->step(click("back", {}, "channel-screen"));
    ann->step(click("home-tab-chats"));
    ann->step(click("chats-list", "Bob"));
    ann->step(key("composer", "Ctrl+V"));
    ann->step(click("send"));
    ann->step(wait(list, QStringLiteral("#k="), {}, 30000));

    // Bob follows it from the link's card in their chat, opens it and comments on her post.
    bob->step(click("home-tab-chats"));
    bob->step(click("chats-list", "Ann"));
    bob->step(wait("chlink-follow", {}, {}, 30000));
    shoot("channel-link-card");
    bob->step(click("chlink-follow"));
    bob->step(click("chlink-open", {}, {}));
    bob->step(wait("channel-screen", {}, {}, 30000));
    bob->step(wait("post-text", post, "channel-screen", 30000));
    bob->step(click({}, "Comments", "channel-screen"));
    bob->step(wait("comments-sheet", {}, {}, 30000));
    bob->step(type("comment-field", comment));
    bob->step(click("comment-send"));
    bob->step(wait("comment-text", comment, "comments-sheet", 30000));
    shoot("channel-comment");
    closeComments(*bob);

    // Ann locks her program with a PIN and, from the panic screen, asks Bob to be her trusted contact;
    // he accepts on his.
    lockWithPin(*ann);
    ann->step(click("back", {}, "locks-screen"));
    ann->step(click("settings-panic", {}, "settings-page-safety"));
    ann->step(wait("PanicScreen"));
    ann->step(click("panic-add-trusted"));
    ann->step(type("ask-text-field", "bob.ray"));
    ann->step(click("ask-text-ok"));
    ann->step(wait({}, "@bob.ray", "PanicScreen", 30000));
    openPanicScreen(*bob);
    bob->step(click({}, "Accept", "PanicScreen"));
    bob->step(wait({}, "This device keeps copies of their recordings", "PanicScreen", 30000));
    shoot("trusted");

    // She holds the lock screen's panic button; Bob is alerted and watches the recording as it arrives.
    holdPanicOnLockScreen(*ann);
    bob->step(wait("emergency-text", "started a panic recording", {}, 30000));
    shoot("panic-alert");
    bob->step(click("emergency-open"));
    bob->step(wait("PanicWatchScreen", {}, {}, 30000));
    bob->step(wait("watch-status", "LIVE", "PanicWatchScreen", 30000));
    bob->step(wait("watch-sound-line", "Playing as it arrives", "PanicWatchScreen", 60000));
    bob->step(gone("watch-no-key"));
    shoot("panic-watching");

    // He keeps a copy of what came, saved where he chooses, from her recordings on his panic screen.
    const QString copy = root.path() + QStringLiteral("/ann-panic-copy.wav");
    bob->step(click("back", {}, "PanicWatchScreen"));
    bob->step(click("back", {}, "PanicWatchList"));
    bob->step(click({}, "Recordings", "PanicScreen"));
    bob->step(wait({}, "LIVE now: click to watch as it arrives", {}, 30000));
    shoot("panic-recordings");
    bob->step(click({}, "Save the sound"));
    bob->step({{"do", "save"}, {"path", copy}, {"timeout", 60000}});
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(copy).size() > 0; }, 30000)) << copy.toStdString();

    // Her PIN on the black screen stops it.
    stopPanic(*ann);
    shoot("panic-stopped");

    // Ann makes a password backup on the backup screen; the program has made its keyed backup by itself
    // a minute after it started behind her lock, with everything above in it.
    const QString annFolder = root.path() + QStringLiteral("/ann/home/Documents/Quilvaret");
    const QString passwordFile = root.path() + QStringLiteral("/ann-password-backup.msgbackup");
    openBackupScreen(*ann);
    makePasswordBackup(*ann, passwordFile);
    QString keyed;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(keyed = newestBackup(annFolder, "quilvaret-media-ann.lee-")).isEmpty(); }, 120000))
        << "no keyed backup in " << annFolder.toStdString() << "\n" << ann->log();
    ASSERT_FALSE(keyed.isEmpty());
    ann->quit();

    // On a fresh computer she signs in, takes the program's offer to bring her chats back, and finds the
    // chat with Bob as it was.
    Person& fresh = annOnANewComputer();
    restoreFromOffer(fresh, keyed);
    fresh.step(click("chats-list", "Bob", {}));
    const auto chatAsItWas = [&](Person& person) {
        person.step(wait(list, hello, {}, 30000));
        person.step(wait(list, QStringLiteral("Video call \u00B7 ")));
        person.step(wait(list, QStringLiteral("Reply to a status: Status: ") + caption));
        person.step(wait(list, reply));
        person.step(wait(list, QStringLiteral("#k=")));
    };
    chatAsItWas(fresh);
    // The link she sent him opens her channel here too: its card names it.
    fresh.step(wait("chlink-name", "Ridge walks", {}, 30000));
    fresh.step(wait("chlink-open"));
    shoot("restored-chat");

    // Both quit and start again: the chat, the channel with the comment, the trusted contact.
    fresh.quit();
    bob->quit();
    fresh.start();
    bob->start();
    for (Person* person : {&fresh, bob.get()}) {
        person->step(wait("chats-list", {}, {}, 30000));
        person->step(click("chats-list", person == bob.get() ? "Ann" : "Bob"));
        chatAsItWas(*person);
        person->step(click("home-tab-channels"));
        person->step(wait("channel-tile-name", {}, {}, 30000));
        person->step(click("channel-tile-name"));
        person->step(wait("post-text", post, "channel-screen", 30000));
    }
    bob->step(click({}, "Comments", "channel-screen"));
    bob->step(wait("comment-text", comment, "comments-sheet", 30000));
    shoot("restarted");
    closeComments(*bob);
    openPanicScreen(*bob);
    bob->step(wait({}, "This device keeps copies of their recordings", "PanicScreen", 30000));
    fresh.quit();
    bob->quit();
    std::fprintf(stderr, "road2: walked in %lld ms\n", static_cast<long long>(clock.elapsed()));
}

}  // namespace
