// The small pieces around the call screens: the tile grid's shape and layout, the picture choice, the
// call-info lines, the sound button's words, the ring-again sheet, the live-call pill and the count of
// screens that keep the display awake.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "core/calls/call_audio.h"
#include "core/calls/group_call_manager.h"
#include "core/calls/tones.h"
#include "support/await.h"
#include "support/group_call_doubles.h"
#include "ui/calls/call_grid.h"
#include "ui/calls/call_info.h"
#include "ui/calls/call_pics.h"
#include "ui/calls/call_pill.h"
#include "ui/calls/call_screen.h"
#include "ui/calls/call_waiting.h"
#include "ui/calls/ring_who.h"
#include "ui/calls/sound_button.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

// Each case pairs a tile count and a space with the shape wanted, columns first and rows second.
// No tile and one tile both give 1 by 1. A width or height of zero or less gives a single column,
// as 2 tiles in 0 x 600 or in 800 x -1 come out as 1 by 2. Seven tiles in 1600 x 900 make 4 by 2,
// which leaves one cell empty.
TEST(CallGrid, ChoosesTheLargestTilesWithFewEmptyCells) {
    struct Case {
        int count;
        double width, height;
        std::pair<int, int> expected;
    };
    const Case cases[] = {
        {0, 800, 600, {1, 1}},  {1, 800, 600, {1, 1}},   {4, 800, 600, {2, 2}},  {3, 1200, 400, {3, 1}},
        {5, 800, 800, {2, 3}},  {2, 0, 600, {1, 2}},     {7, 1600, 900, {4, 2}}, {3, 1000, 700, {3, 1}},
        {2, 800, -1, {1, 2}},   {6, 1280, 800, {3, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call_grid::callGrid(c.count, c.width, c.height), c.expected)
            << c.count << " in " << c.width << "x" << c.height;
}

TEST(CallGrid, LaysTilesOutInEqualCellsOneGapApartAndShowsThem) {
    buildTheme(false);
    QList<QWidget*> tiles;
    // The labels get a colour each so that the saved pictures show where one tile ends and the
    // next begins. A label paints its Window colour only with autoFillBackground on.
    const QRgb colours[] = {0xFF1F7A6B, 0xFF3B3486, 0xFFB3261E, 0xFFE8A33D, 0xFF2E9E5B};
    const char* names[] = {"Ann Lee", "Bob Ray", "Cleo Ito", "Dev Shah", "Eva Holm"};
    for (int i = 0; i < 5; ++i) {
        auto* tile = new QLabel(QString::fromLatin1(names[i]));
        tile->setAlignment(Qt::AlignCenter);
        tile->setAutoFillBackground(true);
        QPalette palette = tile->palette();
        palette.setColor(QPalette::Window, QColor::fromRgba(colours[i]));
        palette.setColor(QPalette::WindowText, Qt::white);
        tile->setPalette(palette);
        tiles << tile;
    }
    CallTileGrid grid(tiles, 8);
    grid.resize(808, 608);
    grid.show();
    screens::settle();
    // 5 tiles in 800 x 600 (the grid less half a gap each side): 3 columns and 2 rows.
    EXPECT_EQ(grid.shape(), std::make_pair(3, 2));
    // The first tile is a whole gap from the corner: half a gap kept free around the grid and half
    // a gap inside its cell, 4 + 4 = 8.
    EXPECT_EQ(tiles[0]->geometry().topLeft(), QPoint(8, 8));
    // QRect::right() and bottom() give the last pixel inside the rectangle, so one more is taken
    // off to count the free pixels between two tiles.
    EXPECT_EQ(tiles[1]->x() - tiles[0]->geometry().right() - 1, 8);
    EXPECT_EQ(tiles[3]->y() - tiles[0]->geometry().bottom() - 1, 8);
    // The short last row starts at the left and is not centred: with 3 columns, tile 4 is the
    // second of its row and lines up with tile 1 above it.
    EXPECT_EQ(tiles[4]->x(), tiles[1]->x());
    // A new space lays it out again: tall and narrow, one column.
    grid.resize(300, 1400);
    screens::settle();
    EXPECT_EQ(grid.shape(), std::make_pair(1, 5));
    // The same size as the picture saved below, so the tile geometry read afterwards fits the
    // picture's pixels.
    grid.resize(1288, 808);
    screens::settle();
    // The grid is a reusable element: the same grid with the floating form's gap.
    grid.setGap(4);
    // Nothing settles between setGap and this check, so setGap has to lay the tiles out before it
    // returns.
    EXPECT_EQ(tiles[0]->geometry().topLeft(), QPoint(4, 4));
    // The gap goes back to 8 before the picture, since the empty cell's point is worked out with a
    // gap of 8.
    grid.setGap(8);
    const screens::Pair pair = screens::save(&grid, QStringLiteral("calls-one-grid-five"), QSize(1288, 808));
    // The sixth cell stays empty: the call's dark ground in both themes, like the gaps around the tiles.
    const QPoint emptyCell = tiles[4]->geometry().center() + QPoint(tiles[4]->width() + 8, 0);
    for (const QImage& picture : {pair.light, pair.dark})
        EXPECT_EQ(QColor(picture.pixel(emptyCell)).rgb(), AppColors::callGround().rgb());
}

// A tap makes a picture the big one, and a tap on their second picture while it is big goes back
// to theirs. The steps build on each other through the one pics object, so their order matters.
TEST(CallPics, TapsAndLostPicturesPutThePeerBackBig) {
    CallPics pics;
    pics.tap(CallPic::theirs);
    EXPECT_EQ(pics.big, CallPic::theirs);
    pics.tap(CallPic::mine);
    EXPECT_EQ(pics.big, CallPic::mine);
    pics.tap(CallPic::theirSecond);
    EXPECT_EQ(pics.big, CallPic::theirSecond);
    pics.tap(CallPic::theirSecond);
    EXPECT_EQ(pics.big, CallPic::theirs);
    // Makes the second picture big again, so that keep() has a choice to take back.
    pics.tap(CallPic::theirSecond);
    // The peer turns its second camera off while it is shown big.
    pics.keep({CallPic::theirs, CallPic::mine});
    EXPECT_EQ(pics.big, CallPic::theirs);
    // The other side of keep(): a big picture that is still among those left stays the chosen one.
    pics.tap(CallPic::mine);
    pics.keep({CallPic::theirs, CallPic::mine});
    EXPECT_EQ(pics.big, CallPic::mine);
}

// The lock line comes first in each case, then the route line if a route is known, then the
// address line when the first argument is true. Without a route the middle line is left out, not
// shown empty.
TEST(CallInfo, LinesSayHowTheMediaTravel) {
    using call_info::lines;
    const QString lock = QStringLiteral("🔒 End-to-End Encrypted");
    EXPECT_EQ(lines(false, std::nullopt), QStringList{lock});
    EXPECT_EQ(lines(false, QStringLiteral("Direct"), true),
              (QStringList{lock, QStringLiteral("Direct: straight between your devices")}));
    EXPECT_EQ(lines(true, QStringLiteral("Via server")),
              (QStringList{lock, QStringLiteral("Via server: through our relay (no direct link was possible), still encrypted"),
                           QStringLiteral("Protected: your address is hidden")}));
    // The same route word as above, but with the first argument false and the third true: the line
    // speaks of the call server instead of the relay, and there is no address line.
    EXPECT_EQ(lines(false, QStringLiteral("Via server"), true),
              (QStringList{lock, QStringLiteral("Via server: through our call server, still encrypted")}));
    EXPECT_EQ(lines(true, std::nullopt), (QStringList{lock, QStringLiteral("Protected: your address is hidden")}));
}

TEST(SoundButton, ShowsTheRouteInUseAndTogglesTheSpeakerWithoutAHeadset) {
    // Phone and speaker share one word, so the label alone doesn't tell which of the two is in
    // use.
    EXPECT_EQ(sound_button::soundLabel(SoundRoute::phone), QStringLiteral("Speaker"));
    EXPECT_EQ(sound_button::soundLabel(SoundRoute::speaker), QStringLiteral("Speaker"));
    EXPECT_EQ(sound_button::soundLabel(SoundRoute::bluetooth), QStringLiteral("Bluetooth"));
    EXPECT_EQ(sound_button::soundLabel(SoundRoute::headphones), QStringLiteral("Headphones"));

    CallAudio::prepare();  // no route chosen
    // With no route chosen, the argument decides: true shows the speaker, false the phone. Once a
    // route is chosen, as Bluetooth is below, that route shows although the argument is false.
    EXPECT_EQ(sound_button::shownSound(true), SoundRoute::speaker);
    EXPECT_EQ(sound_button::shownSound(false), SoundRoute::phone);

    // Bluetooth was in use, the headset went, Bluetooth is allowed: back to the phone, then the toggle.
    CallAudio::use(SoundRoute::bluetooth);
    EXPECT_EQ(sound_button::shownSound(false), SoundRoute::bluetooth);
    std::optional<SoundRoute> atToggle;
    int toggles = 0;
    QWidget page;
    test::await(sound_button::tapSoundWith(
        &page, false,
        [&] {
            ++toggles;
            // The route is read inside the callback to check the order: it must already be the
            // phone when the toggle runs, not only after the tap has finished.
            atToggle = CallAudio::current();
        },
        [](SoundRoute) { ADD_FAILURE() << "no sheet without a headset"; }, {}, QStringLiteral("granted")));
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(atToggle, SoundRoute::phone);
    // The route is held by CallAudio itself, not by an object of this test, so it is cleared for
    // the tests that run after this one.
    CallAudio::prepare();
}

TEST(RingWho, TheSheetRingsTheTickedAndTheToastCountsThem) {
    // When the first number reaches the second, the words name everyone instead of a count, so 3
    // of 3 doesn't read as "Ringing 3 people".
    EXPECT_EQ(ring_who::ringingWords(1, 3), QStringLiteral("Ringing 1 person"));
    EXPECT_EQ(ring_who::ringingWords(2, 3), QStringLiteral("Ringing 2 people"));
    EXPECT_EQ(ring_who::ringingWords(3, 3), QStringLiteral("Ringing everyone not in the call"));

    buildTheme(false);
    QList<Member> members;
    const char* names[] = {"Bea Marsh", "Cal Ortiz", "Dee Ansah", "Eli Park"};
    // Ids 10 to 13 go to rows 0 to 3, which is how the ids checked at the end are told from the
    // rows clicked.
    for (int i = 0; i < 4; ++i) members << Member(Json{{"member_id", 10 + i}, {"display_name", names[i]}});
    RingWhoSheet sheet(members);
    sheet.resize(480, 420);
    sheet.show();
    screens::settle();
    EXPECT_EQ(sheet.ringButton()->text(), QStringLiteral("Ring everyone"));
    QList<qint64> picked;
    QObject::connect(&sheet, &RingWhoSheet::picked, [&](const QList<qint64>& ids) { picked = ids; });
    // The sheet opens with everyone ticked, so this first click takes Cal out and leaves 3 of 4.
    QTest::mouseClick(sheet.rows()[1], Qt::LeftButton);
    EXPECT_EQ(sheet.ringButton()->text(), QStringLiteral("Ring 3"));
    screens::save(&sheet, QStringLiteral("calls-one-ring-who-three"), QSize(480, 420));
    // Row 1 is already unticked and a click would tick it again, hence the check before each
    // click. With nobody left the button must be disabled.
    for (CheckRow* row : sheet.rows())
        if (row->isChecked()) QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_FALSE(sheet.ringButton()->isEnabled());
    // Ticked last row first, so that the order of ticking differs from the order offered.
    QTest::mouseClick(sheet.rows()[3], Qt::LeftButton);
    QTest::mouseClick(sheet.rows()[0], Qt::LeftButton);
    QTest::mouseClick(sheet.ringButton(), Qt::LeftButton);
    // The ids in the order offered, not the order ticked.
    EXPECT_EQ(picked, (QList<qint64>{10, 13}));
}

TEST(LiveCallPill, ShowsJoinWithTheDevicesOfTheChatsGroupCall) {
    buildTheme(false);
    constexpr qint64 kChat = 70;
    GroupCallManager engine(std::make_unique<test::QuietGroupCallHost>(1));
    LiveCallPill pill(engine, kChat);
    EXPECT_TRUE(pill.text().isEmpty());
    // Without a call the pill asks for no room at all, so it leaves no gap where it is placed.
    EXPECT_EQ(pill.sizeHint(), QSize(0, 0));
    const auto start = [](qint64 dev) {
        return Json{{"k", "start"}, {"id", "c1"}, {"video", true}, {"key", "a2V5"}, {"mode", "mesh"}, {"dev", dev}};
    };
    engine.onMessage(kChat, 2, false, start(21));
    // The pill doesn't have to change within onMessage, so the test waits up to 5 seconds. It
    // asserts, since the checks below need a pill with text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pill.text().isEmpty(); }, 5000));
    EXPECT_EQ(pill.text(), QStringLiteral("Join · 1"));
    EXPECT_TRUE(pill.videoCall());
    // Another chat's call shows nothing here.
    LiveCallPill other(engine, kChat + 1);
    EXPECT_TRUE(other.text().isEmpty());
    QWidget* shown = screens::page({&pill});
    // The size hint was 0 by 0 before the call, so the size is taken now that there is text.
    pill.setFixedSize(pill.sizeHint());
    const screens::Pair pair = screens::save(shown, QStringLiteral("calls-one-live-pill-join"), QSize(320, 80));
    EXPECT_GE(screens::textContrast(pair.light, &pill, shown), 4.5) << "light";
    EXPECT_GE(screens::textContrast(pair.dark, &pill, shown), 4.5) << "dark";
    // The pill lives on the stack but became a child of the page. It is taken out first, or
    // deleting the page would delete it too and it would be destroyed twice.
    pill.setParent(nullptr);
    delete shown;
}

TEST(CallRound, ControlsReadOnTheBrightestVideo) {
    // A white picture stands for the brightest video under the controls; their labels and icons keep 4.5:1.
    QWidget video;
    video.setAutoFillBackground(true);
    QPalette palette = video.palette();
    palette.setColor(QPalette::Window, Qt::white);
    video.setPalette(palette);
    auto* row = new QHBoxLayout(&video);
    QList<CallRound*> rounds;
    for (const auto& [icon, label] : {std::pair{Icon::ScreenShare, "Share screen"}, std::pair{Icon::Mic, "Mute"}}) {
        // The layout hands each control to the video widget, which deletes it. The list only
        // points at them.
        rounds << new CallRound(icon, QString::fromLatin1(label), CallRound::Disc::plain, [] {});
        row->addWidget(rounds.last());
    }
    const screens::Pair pair = screens::save(&video, QStringLiteral("calls-one-controls-on-video"), QSize(360, 140));
    for (CallRound* control : rounds) {
        // The control's place in the video widget's coordinates, which are those of the saved
        // picture.
        const QRect at(control->mapTo(&video, QPoint(0, 0)), control->size());
        // The disc is 64 wide, or as wide as the control when that is narrower. The label starts 6
        // below it.
        const int discSize = control->width() < 64 ? control->width() : 64;
        // The middle of the label's line, where its words lie on what is under them.
        const int words = QFontMetrics(AppFonts::font(12)).horizontalAdvance(control->text());
        const QRect label(at.center().x() - words / 3, at.top() + discSize + 6, 2 * words / 3,
                          QFontMetrics(AppFonts::font(12)).height());
        // A 28 x 28 square around the disc's centre, to hold the icon and leave out the disc's
        // edge: for a disc of 64 it starts 18 below the top.
        const QRect disc(at.center().x() - 14, at.top() + discSize / 2 - 14, 28, 28);
        for (const QImage& picture : {pair.light, pair.dark}) {
            EXPECT_GE(screens::textContrast(picture, label), 4.5) << control->text().toStdString() << " label";
            EXPECT_GE(screens::textContrast(picture, disc), 4.5) << control->text().toStdString() << " icon";
        }
    }
}

TEST(CallWaitingCard, ShowsTheCallerOnTheRaisedCard) {
    buildTheme(false);
    int answers = 0, declines = 0;
    CallWaitingCard card(QStringLiteral("Bea Marsh"), true, [&] { ++answers; }, [&] { ++declines; });
    QWidget* shown = screens::page({&card}, 560);
    screens::save(shown, QStringLiteral("calls-one-waiting-card-video"), QSize(560, 120));
    // The buttons are found by object name, so renaming them in the card makes findChild return
    // null here. Each click must run its own callback once and not the other's.
    QTest::mouseClick(card.findChild<QWidget*>(QStringLiteral("call-waiting-answer")), Qt::LeftButton);
    QTest::mouseClick(card.findChild<QWidget*>(QStringLiteral("call-waiting-decline")), Qt::LeftButton);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(declines, 1);
    // As with the pill, a card on the stack must leave the page before the page is deleted.
    card.setParent(nullptr);
    delete shown;
}

TEST(ScreenAwake, TheCountNeverGoesBelowZero) {
    // The count is shared by the whole process, so the test measures from whatever earlier tests
    // left.
    const int before = ScreenAwake::count();
    ScreenAwake::hold();
    EXPECT_EQ(ScreenAwake::count(), before + 1);
    ScreenAwake::release();
    // After the hold and its release the count is back at its start, so this releases two more
    // than are held. From a start of 0, both calls must leave it at 0.
    for (int i = 0; i < before + 2; ++i) ScreenAwake::release();
    EXPECT_EQ(ScreenAwake::count(), 0);
}

TEST(CallSounds, RingAndRingBackAreSoundsOfTheirOwn) {
    const QByteArray ring = Tones::soundOf(QStringLiteral("sounds/ring.wav"));
    const QByteArray back = Tones::soundOf(QStringLiteral("sounds/ringback.wav"));
    // A plain WAV header takes 44 bytes, so anything longer also carries sound.
    ASSERT_GT(ring.size(), 44);
    ASSERT_GT(back.size(), 44);
    EXPECT_NE(ring, back);
    EXPECT_TRUE(ring.startsWith("RIFF"));
    // A sound that doesn't exist has to throw, so a misspelt name doesn't pass as silence.
    EXPECT_THROW(Tones::loop(QStringLiteral("sounds/none.wav"), nullptr), std::exception);
}
