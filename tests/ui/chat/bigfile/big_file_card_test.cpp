// The big-file card: its size texts, status lines, circle states and buttons for each state of a transfer,
// the question before a received program is opened, and pictures of the card in every state.
#include "ui/chat/bigfile/big_file_card.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include "core/files/big_file.h"
#include "core/files/p2p_manager.h"
#include "support/fake_server.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/screens.h"

namespace {

// A host that finishes each call at once and supplies nothing: no stored state, no seeds, no other
// devices, no blobs. The manager can then run without a server, and its records change only
// through the test or the card's buttons.
class QuietHost : public P2PHost {
public:
    qint64 deviceId() const override { return 1; }
    QCoro::Task<void> announce(QString, qint64, qint64, bool) override { co_return; }
    QCoro::Task<void> saveState(Json) override { co_return; }
    QCoro::Task<std::optional<Json>> loadState() override { co_return std::nullopt; }
    QCoro::Task<void> signal(qint64, std::optional<qint64>, Json) override { co_return; }
    QCoro::Task<QList<Json>> seeds(QString) override { co_return QList<Json>{}; }
    QCoro::Task<void> forgetSeed(QString) override { co_return; }
    QCoro::Task<QList<qint64>> myOtherDevices() override { co_return QList<qint64>{}; }
    // Answers yes for every chat, which is why pressing Download in these tests ends in the
    // consent state and not in a connection.
    bool needsConsent(qint64) override { return true; }
    QCoro::Task<bool> wantsBlob(QString) override { co_return false; }
    QCoro::Task<void> gotBlob(QString, Json, QByteArray) override { co_return; }
    QCoro::Task<std::optional<QByteArray>> blobFor(QString) override { co_return std::nullopt; }
};

constexpr qint64 kChat = 4;

// Builds a manifest with one filler hash per piece, so the hash list always has the length that
// the size and piece size call for. The id is one character repeated 32 times, so a single
// character names a transfer. With 10,000,000 bytes and pieces of 1,048,576 there are ten pieces,
// the last one only 562,816 bytes long.
Json manifest(char c, const char* name, qint64 size, qint64 ps) {
    Json h = Json::array();
    for (qint64 i = 0; i < p2p::pieceCount(size, ps); ++i) h.push_back(std::string(44, 'A'));
    return Json{{"tid", std::string(32, c)}, {"name", name}, {"size", size}, {"ps", ps}, {"h", h}};
}

Msg messageWith(const Json& bf) {
    Json row{{"id", "m1"}, {"chat_id", kChat}, {"kind", "bigfile"}, {"at", "2026-03-10T09:41:00Z"}};
    // A null manifest leaves the key out altogether, which gives a big-file message that carries
    // no description of its file.
    if (!bf.is_null()) row["bf"] = bf;
    return Msg(row);
}

// Sets the first `count` pieces as held.
void holdPieces(BigFile& file, qint64 count) {
    // Clears all bits first, so a call sets the exact number held and does not add to an earlier
    // one. Piece i is bit i % 8 of byte i / 8, lowest bit first: a count of 10 gives 0xFF in byte
    // 0 and 0x03 in byte 1. The count must not exceed the record's pieces, since the array keeps
    // its size.
    file.have = QByteArray(file.have.size(), '\0');
    for (qint64 i = 0; i < count; ++i) file.have[i / 8] = static_cast<char>(file.have[i / 8] | (1 << (i % 8)));
}

// Cards hold a pointer to the manager, so it is a fixture member: cards made inside a test body
// are destroyed before it. Tests edit a record directly, then emit the manager's changed signal
// when a card already exists and has to follow.
class BigFileCardTest : public ::testing::Test {
protected:
    P2PManager manager{std::make_unique<QuietHost>()};

    // Registers the manifest and returns the manager's own record, with the const removed so a
    // test can put it in any state. Nothing is signalled by such an edit.
    BigFile& record(char c, const char* name = "Holiday video.mp4", qint64 size = 10'000'000, qint64 ps = 1048576) {
        return *const_cast<BigFile*>(manager.onManifest(kChat, manifest(c, name, size, ps)));
    }
    // Makes a card for the transfer named by the character without registering it. It shares a
    // record with the manager only if the same character was passed to record() or Download was
    // pressed. The online flag is copied into the callback, so it stays fixed for the card's life.
    std::unique_ptr<BigFileCard> card(char c, bool online = true, const char* name = "Holiday video.mp4",
                                      qint64 size = 10'000'000) {
        auto made = std::make_unique<BigFileCard>(&manager, messageWith(manifest(c, name, size, 1048576)),
                                                  [online] { return online; });
        // Stands in for the system's way of opening files: it notes the path and reports success,
        // so no program is started by a test.
        made->setOpener([this](const QUrl& url) {
            opened << url.toLocalFile();
            return true;
        });
        return made;
    }
    static QStringList buttons(const QWidget& card) {
        QStringList keys;
        // Asks isHidden instead of isVisible, because isVisible is false for every child as long
        // as the card's window has not been shown, and several tests never show it. The keys come
        // in child order, so the expected lists check the order as well.
        for (const QPushButton* button : card.findChildren<QPushButton*>())
            if (!button->isHidden()) keys << button->objectName();
        return keys;
    }
    QStringList opened;
};

// The cases sit on the edges of the rounding. 99,949 bytes are 99.949 KB and become 99.9, while
// 99,950 round up to 100.0; from 100,000 the decimal is dropped. 1,250,000 is exactly 1.25 MB and
// goes up to 1.3. TB is the largest unit here, so the number itself grows to 2500.
TEST(BigFileSizeText, DecimalUnitsRoundedHalfUp) {
    const std::vector<std::pair<qint64, const char*>> cases = {
        {0, "0 B"},           {999, "999 B"},           {1000, "1.0 KB"},         {1500, "1.5 KB"},
        {99'949, "99.9 KB"},  {99'950, "100.0 KB"},     {100'000, "100 KB"},      {150'000, "150 KB"},
        {1'250'000, "1.3 MB"}, {5'242'880, "5.2 MB"},   {2'500'000'000'000'000, "2500 TB"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(big_file_card::sizeText(bytes), text) << bytes;
}

TEST_F(BigFileCardTest, StatusLines) {
    using big_file_card::statusText;
    // A null record is a valid input: it means the manager does not know the transfer yet.
    EXPECT_EQ(statusText(nullptr, 0), "Goes straight from the sender's device, not through our server.");

    BigFile& file = record('a');
    file.status = "connecting";
    EXPECT_EQ(statusText(&file, 0), "Connecting…");
    holdPieces(file, 1);
    // One held piece is 1,048,576 of 10,000,000 bytes, or 10.48 percent, shown as 10. With no
    // piece held the bracket is left out, as the check before shows.
    EXPECT_EQ(statusText(&file, 0), "Connecting… (10% so far)");

    // 1,024,000 bytes in pieces of 1024 make exactly 1000 pieces, so 427 held are 42.7 percent.
    // The expected 42 shows that the percentage is cut, not rounded.
    BigFile& active = record('b', "Film.mkv", 1024 * 1000, 1024);
    active.status = "active";
    holdPieces(active, 427);
    active.rate = 1'250'000;
    active.peers = 2;
    EXPECT_EQ(statusText(&active, 0), "42% · 1.3 MB/s · from 2 devices · Direct");
    // With no peers and no rate, the speed, the device count and the word Direct all drop out,
    // leaving the bare percentage.
    active.peers = 0;
    active.rate = 0;
    EXPECT_EQ(statusText(&active, 0), "42%");
    active.status = "paused";
    EXPECT_EQ(statusText(&active, 0), "Paused at 42%.");
    active.status = "consent";
    EXPECT_EQ(statusText(&active, 0),
              "To download this file you can't stay anonymous: the sender (and others sharing it) will see your "
              "network address.");
    active.status = "waiting";
    // With no note, this state shows its own status word; once a note is set, the note takes its
    // place.
    EXPECT_EQ(statusText(&active, 0), "waiting");
    active.note = P2PManager::kNobodyText;
    EXPECT_EQ(statusText(&active, 0), P2PManager::kNobodyText);

    active.status = "done";
    // The note has to go first, because it would otherwise still be set from the waiting case when
    // the saved line is checked.
    active.note.reset();
    EXPECT_EQ(statusText(&active, 0), "Saved on this device.");
    // The rate is still 0 from above, so no speed follows. One peer also checks the singular form,
    // against the plural for three below.
    active.peers = 1;
    EXPECT_EQ(statusText(&active, 0), "Saved on this device · sharing with 1 other");
    active.peers = 3;
    active.rate = 2000;
    EXPECT_EQ(statusText(&active, 0), "Saved on this device · sharing with 3 others · 2.0 KB/s");

    BigFile& mine = record('c');
    mine.mine = true;
    mine.status = "done";
    EXPECT_EQ(statusText(&mine, 0), "Ready. It goes straight from this device when someone downloads it.");
    mine.peers = 3;
    // For a file of one's own the percentage comes from the second argument, the share already
    // sent: 0.5 gives 50%. No pieces were marked as held on this record.
    EXPECT_EQ(statusText(&mine, 0.5), "Sending to 3 devices · 50% · Direct");
    mine.note = P2PManager::kWifiText;
    EXPECT_EQ(statusText(&mine, 0.5), P2PManager::kWifiText);
    // The note is still set here, so this check also shows that a delivered file reads as sent
    // whatever its note says.
    mine.delivered = true;
    EXPECT_EQ(statusText(&mine, 1), "Sent.");
    // Delivered stays true from here on, so a missing or stopped file must win over it.
    mine.status = "missing";
    mine.note.reset();
    EXPECT_EQ(statusText(&mine, 1), "The file is no longer on this device.");
    mine.status = "stopped";
    EXPECT_EQ(statusText(&mine, 1), "You stopped sharing this file.");
}

TEST_F(BigFileCardTest, CircleStates) {
    using S = CircleState;
    BigFile& mine = record('a');
    mine.mine = true;
    mine.status = "done";
    // The sender's circle takes its fraction from the argument. Without a peer it waits; one peer
    // sets it going; being offline or having a note pauses it, and the fraction stays at 0.25
    // throughout.
    EXPECT_EQ(BigFileProgress::stateFor(mine, true, 0.25), std::make_pair(S::Waiting, 0.25));
    mine.peers = 1;
    EXPECT_EQ(BigFileProgress::stateFor(mine, true, 0.25), std::make_pair(S::Going, 0.25));
    EXPECT_EQ(BigFileProgress::stateFor(mine, false, 0.25), std::make_pair(S::Paused, 0.25));
    mine.note = P2PManager::kWifiText;
    EXPECT_EQ(BigFileProgress::stateFor(mine, true, 0.25), std::make_pair(S::Paused, 0.25));
    mine.status = "stopped";
    // Stopping throws away the 0.25 passed in and empties the circle. Once the file counts as
    // delivered, the same stopped record gives a full one.
    EXPECT_EQ(BigFileProgress::stateFor(mine, true, 0.25), std::make_pair(S::Done, 0.0));
    mine.delivered = true;
    EXPECT_EQ(BigFileProgress::stateFor(mine, true, 1), std::make_pair(S::Done, 1.0));

    BigFile& got = record('b', "x.bin", 1024 * 10, 1024);
    // Five of ten equal pieces make 0.5. The loop passes 0 as the sent share and still expects
    // 0.5, so a receiver's circle is filled by the pieces held.
    holdPieces(got, 5);
    const std::vector<std::tuple<const char*, bool, S>> cases = {
        {"active", true, S::Going},      {"active", false, S::Paused},     {"paused", true, S::Paused},
        {"waiting", true, S::Paused},    {"nodirect", true, S::Paused},    {"connecting", true, S::Waiting},
        {"connecting", false, S::Paused}, {"offered", true, S::Done},      {"failed", true, S::Done}};
    // The offline rows matter most: losing the connection turns both an active and a connecting
    // transfer into a paused circle. The offered and failed states also keep the half-filled
    // fraction.
    for (const auto& [status, online, state] : cases) {
        got.status = status;
        EXPECT_EQ(BigFileProgress::stateFor(got, online, 0), std::make_pair(state, 0.5)) << status << online;
    }
    got.status = "done";
    // Only five pieces are held, yet the status alone fills the circle.
    EXPECT_EQ(BigFileProgress::stateFor(got, true, 0), std::make_pair(S::Done, 1.0));
}

TEST_F(BigFileCardTest, ButtonsFollowTheRecord) {
    // No manifest at all: the stand-in texts and a Download that registers nothing.
    BigFileCard bare(&manager, messageWith(Json()), [] { return true; });
    EXPECT_EQ(buttons(bare), QStringList{"bigfile-download"});
    EXPECT_EQ(bare.findChild<TextLabel*>("bigfile-name")->text(), "File");
    EXPECT_EQ(bare.findChild<TextLabel*>("bigfile-size")->text(), "0 B · device to device");
    bare.findChild<QPushButton*>("bigfile-download")->click();
    EXPECT_TRUE(manager.files().empty());

    // A manifest the manager has no record of yet: Download registers it first; this chat asks consent.
    auto fresh = card('a');
    EXPECT_EQ(buttons(*fresh), QStringList{"bigfile-download"});
    EXPECT_TRUE(fresh->findChild<IconView*>("bigfile-icon"));
    fresh->findChild<QPushButton*>("bigfile-download")->click();
    ASSERT_TRUE(manager.byId(QString(32, 'a')));
    // The quiet host asks for consent in every chat, so the transfer stops here before connecting.
    // The test emits no signal itself; the card hears of the change from the manager.
    EXPECT_EQ(manager.byId(QString(32, 'a'))->status, "consent");
    EXPECT_EQ(buttons(*fresh), QStringList{"bigfile-anyway"});

    BigFile& file = record('b');
    auto shown = card('b');
    const std::vector<std::pair<const char*, QStringList>> cases = {
        {"offered", {"bigfile-download"}},
        {"failed", {"bigfile-download"}},
        {"paused", {"bigfile-retry"}},
        {"nodirect", {"bigfile-retry"}},
        {"connecting", {"bigfile-pause"}},
        {"active", {"bigfile-pause"}},
        {"waiting", {"bigfile-pause"}}};
    for (const auto& [status, keys] : cases) {
        file.status = status;
        // The status was written straight into the record, which the card cannot notice, so the
        // signal is sent by hand. Without it the card would keep the buttons of the previous case.
        emit manager.changed();
        EXPECT_EQ(buttons(*shown), keys) << status;
        EXPECT_FALSE(shown->findChild<QWidget*>("bigfile-bar")) << "no bar before the first piece";
    }
    // Holding a first piece is what brings the bar and the Cancel button; the same active status
    // had neither in the loop above.
    holdPieces(file, 1);
    file.status = "active";
    emit manager.changed();
    EXPECT_EQ(buttons(*shown), (QStringList{"bigfile-pause", "bigfile-cancel"}));
    EXPECT_TRUE(shown->findChild<QWidget*>("bigfile-bar"));
    file.status = "paused";
    // The Wi-Fi note adds the mobile button to a paused transfer, which otherwise offers only to
    // go on or cancel.
    file.note = P2PManager::kWifiText;
    emit manager.changed();
    EXPECT_EQ(buttons(*shown), (QStringList{"bigfile-mobile", "bigfile-retry", "bigfile-cancel"}));
    EXPECT_EQ(shown->findChild<QPushButton*>("bigfile-retry")->text(), "Resume");

    file.note.reset();
    file.status = "done";
    holdPieces(file, file.pieces());
    // The record is done with all its pieces, but the name still ends in .part, so the card must
    // not offer it for opening.
    file.path = "/tmp/downloads/Holiday video.mp4.part";
    emit manager.changed();
    EXPECT_TRUE(buttons(*shown).isEmpty()) << "a path still ending in .part has no Open";
    file.path = "/tmp/downloads/Holiday video.mp4";
    emit manager.changed();
    EXPECT_EQ(buttons(*shown), QStringList{"bigfile-open"});
    shown->findChild<QPushButton*>("bigfile-open")->click();
    EXPECT_EQ(opened, QStringList{"/tmp/downloads/Holiday video.mp4"});

    // Owning the file adds Stop beside Open; nothing else in the record is changed.
    file.mine = true;
    emit manager.changed();
    EXPECT_EQ(buttons(*shown), (QStringList{"bigfile-open", "bigfile-stop"}));
}

TEST_F(BigFileCardTest, AReceivedProgramIsNotRunOnOneClick) {
    QTemporaryDir dir;
    // None of these files is created, so the verdict rests on the name alone, for the harmless
    // names below as well.
    for (const char* name : {"setup.exe", "run.sh", "app.desktop", "tool.AppImage"})
        EXPECT_TRUE(big_file_card::runsWhenOpened(dir.filePath(name))) << name;
    for (const char* name : {"photo.jpg", "notes.txt", "film.mkv"})
        EXPECT_FALSE(big_file_card::runsWhenOpened(dir.filePath(name))) << name;
    // This name has no ending to judge by. The file is really created, and its execute permission
    // is what makes it count as a program.
    QFile marked(dir.filePath("plain"));
    ASSERT_TRUE(marked.open(QIODevice::WriteOnly));
    marked.close();
    marked.setPermissions(marked.permissions() | QFileDevice::ExeOwner);
    EXPECT_TRUE(big_file_card::runsWhenOpened(marked.fileName()));

    BigFile& file = record('a', "setup.exe");
    file.status = "done";
    holdPieces(file, file.pieces());
    file.path = dir.filePath("setup.exe");
    // The card is released into the page, which takes it over as a child widget, and the raw
    // pointer is kept for the clicks below.
    auto* shown = card('a', true, "setup.exe").release();
    Navigator navigator;
    navigator.push(screens::page({shown}, 380));
    navigator.resize(420, 520);
    navigator.show();
    screens::settle();
    // The question comes first and names the risk; "Cancel" opens nothing, "Open anyway" opens it.
    for (const char* answer : {"confirm-no", "confirm-yes"}) {
        shown->findChild<QPushButton*>("bigfile-open")->click();
        // The question may appear only after the click has returned, so the test waits for it
        // instead of looking once.
        ASSERT_TRUE(test::waitUntil([&] { return navigator.findChild<QWidget*>("confirm") != nullptr; }, 3000));
        QWidget* question = navigator.findChild<QWidget*>("confirm");
        bool namesRisk = false;
        for (const QLabel* label : question->findChildren<QLabel*>())
            namesRisk = namesRisk || label->text().contains("\"setup.exe\" is a program or script");
        EXPECT_TRUE(namesRisk);
        if (QString(answer) == "confirm-no") {
            screens::save(&navigator, "chat-bigfile-open-question", {420, 520});
        }
        // Checked in both rounds before an answer is given. In the second round it also proves
        // that the first answer, Cancel, opened nothing.
        EXPECT_TRUE(opened.isEmpty());
        question->findChild<QPushButton*>(answer)->click();
        // Waits until the question is gone; otherwise the next round could find this one and press
        // a button on it.
        ASSERT_TRUE(test::waitUntil([&] { return navigator.findChild<QWidget*>("confirm") == nullptr; }, 3000));
    }
    EXPECT_EQ(opened, QStringList{dir.filePath("setup.exe")});
}

// Saves pictures and makes no checks. Each record is put in its state before its card is built, so
// no changed signal is needed.
TEST_F(BigFileCardTest, Pictures) {
    // The name ends up in the picture's file name, the function edits a freshly registered record,
    // and online is true unless a state says otherwise.
    struct State {
        const char* name;
        std::function<void(BigFile&)> set;
        bool online = true;
    };
    const std::vector<State> states = {
        {"offered", [](BigFile&) {}},
        {"consent", [](BigFile& f) { f.status = "consent"; }},
        {"connecting", [](BigFile& f) {
             f.status = "connecting";
             holdPieces(f, 1);
         }},
        {"active", [](BigFile& f) {
             f.status = "active";
             // Four pieces are 4,194,304 of 10,000,000 bytes, so this picture shows 41%, not 40%.
             holdPieces(f, 4);
             f.rate = 1'250'000;
             f.peers = 2;
         }},
        {"paused", [](BigFile& f) {
             f.status = "paused";
             holdPieces(f, 6);
         }},
        {"nodirect", [](BigFile& f) {
             f.status = "nodirect";
             f.note = P2PManager::kNoDirectText;
         }},
        {"offline", [](BigFile& f) {
             f.status = "active";
             // The record itself still says active with a peer; only the card's online callback
             // makes this the offline picture.
             holdPieces(f, 3);
             f.peers = 1;
         }, false},
        {"done", [](BigFile& f) {
             f.status = "done";
             holdPieces(f, f.pieces());
             f.path = "/tmp/Holiday video.mp4";
             f.peers = 1;
         }},
        {"mine-ready", [](BigFile& f) {
             f.mine = true;
             f.status = "done";
             holdPieces(f, f.pieces());
             f.path = "/tmp/Holiday video.mp4";
         }},
        {"mine-sending", [](BigFile& f) {
             f.mine = true;
             f.status = "done";
             holdPieces(f, f.pieces());
             f.path = "/tmp/Holiday video.mp4";
             f.peers = 3;
             f.rate = 850'000;
         }},
        {"mine-sent", [](BigFile& f) {
             f.mine = true;
             f.status = "done";
             holdPieces(f, f.pieces());
             f.path = "/tmp/Holiday video.mp4";
             f.delivered = true;
         }},
    };
    // The longest name the card has to cut.
    auto none = std::make_unique<BigFileCard>(
        &manager, messageWith(manifest('z', "A very long file name from the trip to the mountains, all of it, uncut.zip",
                                       2'500'000'000, 4194304)),
        [] { return true; });
    // Nothing is registered for this manifest, so the card is drawn without a record. The page
    // takes the released card, and the smart pointer deletes both.
    std::unique_ptr<QWidget> bare(screens::page({none.release()}, 380));
    screens::save(bare.get(), "chat-bigfile-none", {400, 250});
    // Transfer ids are hexadecimal: one digit per state.
    const QByteArray digits = "0123456789abcdef";
    for (size_t i = 0; i < states.size(); ++i) {
        const State& state = states[i];
        // A separate id per state gives each its own record, so one state's edits cannot leak into
        // the next picture. Eleven states fit in the sixteen digits.
        const char c = digits.at(qsizetype(i));
        BigFile& file = record(c);
        state.set(file);
        auto shown = card(c, state.online);
        std::unique_ptr<QWidget> page(screens::page({shown.release()}, 380));
        screens::save(page.get(), QStringLiteral("chat-bigfile-") + state.name, {400, 250});
    }
}

}  // namespace
