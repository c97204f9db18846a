/*
 * Follows a chat's wallpaper from the stored value to the painted pixels. The value tests settle
 * which of two values wins and what colour, doodles and name it gives; a layout test pins down the
 * doodle pattern. The widget tests open a chat, set a value for all chats or pick one through the
 * chat menu, and read the outcome from the wallpaper view, the session, the store or a grabbed
 * image. A value is Json: a string id or an integer ARGB colour, with null or an empty string
 * meaning no choice. The theme is global, so the tests that judge brightness build it first.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "core/base/console.h"

#include "ui/chat/menu/chat_menu.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/chat/wallpaper/wallpaper_screen.h"
#include "ui/chat/wallpaper/wallpaper_view.h"
#include "ui/chat/wallpaper/wallpapers.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/chat_tools_fixture.h"
#include "support/sessions.h"
#include "ui/theme/app_colors.h"

namespace {

using test::await;

// With full alpha the number is 4279970338, beyond a signed 32-bit int, so it is held as a 64-bit
// integer and does not turn negative.
const Json kForest = Json(static_cast<qint64>(0xFF1B2A22));
// A colour that belongs to no tile: it draws like any other, but has only a general name and
// leaves every tile in the picker unchecked.
const Json kOddColour = Json(static_cast<qint64>(0xFF123456));

TEST(WallpaperValuesTest, AChatShowsItsOwnValueElseTheAllChatsValueElseTheDoodles) {
    struct Case {
        Json own, all, shown;
    };
    // An empty string counts as no choice just as null does, so "" with "app" gives "app". The
    // values true and 2.5 are neither a string nor an integer, so both are passed over and the
    // last resort, "zuli", is shown.
    const Case cases[] = {
        {Json("g-sea"), Json("app"), Json("g-sea")}, {Json(""), Json("app"), Json("app")},
        {Json(), kForest, kForest},                   {Json(""), Json(""), Json("zuli")},
        {Json(true), Json(2.5), Json("zuli")},        {Json(), Json(), Json("zuli")},
    };
    for (const Case& c : cases) EXPECT_EQ(Wallpapers::resolve(c.own, c.all), c.shown) << c.own << " " << c.all;
}

TEST(WallpaperValuesTest, NamesColoursAndDoodlesOfEveryKindOfValue) {
    // baseColour answers for the theme built last, so the whole set of checks runs once in each
    // theme.
    for (const bool dark : {false, true}) {
        buildTheme(dark);
        SCOPED_TRACE(dark ? "dark" : "light");
        EXPECT_EQ(Wallpapers::baseColour(Json("zuli")), Wallpapers::baseColour(Json("app")));
        EXPECT_EQ(Wallpapers::baseColour(Json("app")), AppColors::chatBackground());
        EXPECT_TRUE(Wallpapers::hasDoodles(Json("zuli")));
        EXPECT_FALSE(Wallpapers::hasDoodles(Json("app")));
        // "zuli-sky" has a flat ground under its doodles; a "g-" value such as "g-dawn" has a
        // gradient.
        EXPECT_FALSE(Wallpapers::gradientOf(Json("zuli-sky")).has_value());
        EXPECT_TRUE(Wallpapers::gradientOf(Json("g-dawn")).has_value());
        EXPECT_EQ(Wallpapers::baseColour(kOddColour), QColor::fromRgba(0xFF123456)) << "any colour draws the same way";
        // An unknown id still draws: it falls back to the theme's chat background.
        EXPECT_EQ(Wallpapers::baseColour(Json("zuli-odd")), AppColors::chatBackground());
        // dark grounds: the two dark plain colours, and every dark-theme ground and gradient bottom
        EXPECT_TRUE(Wallpapers::isDark(Wallpapers::baseColour(kForest)));
        EXPECT_TRUE(Wallpapers::isDark(Wallpapers::baseColour(Json(static_cast<qint64>(0xFF20212B)))));
        // These grounds change with the theme, so the same choice must be dark in the dark theme
        // and light in the light one.
        for (const QList<WallpaperChoice>& group : {Wallpapers::doodles(), Wallpapers::gradients()})
            for (const WallpaperChoice& choice : group)
                EXPECT_EQ(Wallpapers::isDark(Wallpapers::baseColour(choice.value)), dark) << choice.value;
        // Plain colours are fixed numbers and keep their brightness in both themes. An entry that
        // is not an integer, such as "app", takes its colour from the theme and is skipped.
        for (const WallpaperChoice& choice : Wallpapers::plains()) {
            if (!choice.value.is_number_integer()) continue;
            EXPECT_EQ(Wallpapers::isDark(Wallpapers::baseColour(choice.value)),
                      choice.name == "Forest" || choice.name == "Night")
                << choice.name.toStdString();
        }
    }
    // The loop ends with the dark theme built; this puts the light one back for what follows.
    buildTheme(false);
    // Names have two fallbacks: an integer without a tile is "A colour", and an unknown string,
    // with or without the "zuli" start, is "Zuli doodles".
    const std::pair<Json, QString> names[] = {
        {Json("app"), "Plain"},      {Json("zuli-mint"), "Zuli on mint"}, {Json("g-lilac"), "Lilac sky"},
        {kForest, "Forest"},         {kOddColour, "A colour"},            {Json("zuli-odd"), "Zuli doodles"},
        {Json("nope"), "Zuli doodles"},
    };
    for (const auto& [value, name] : names) EXPECT_EQ(Wallpapers::nameOf(value), name) << value;
}

TEST(DoodleLayoutTest, ThePatternIsStableGrowsInPlaceAndKeepsMascotsApart) {
    // Nothing to cover, or a second argument of 0, gives an empty list.
    EXPECT_TRUE(DoodlePainter::layout({0, 300}, 1).isEmpty());
    EXPECT_TRUE(DoodlePainter::layout({300, 0}, 1).isEmpty());
    EXPECT_TRUE(DoodlePainter::layout({300, 300}, 0).isEmpty());

    const QList<DoodlePlacement> small = DoodlePainter::layout({400, 300}, 1);
    const QList<DoodlePlacement> again = DoodlePainter::layout({400, 300}, 1);
    // Fatal on a mismatch, because the loop below indexes both lists by the length of the first.
    ASSERT_EQ(small.size(), again.size());
    // Exact equality is meant, even for positions and turns: the same cell has to be computed to
    // the same numbers, not to close ones.
    const auto same = [](const DoodlePlacement& a, const DoodlePlacement& b) {
        return a.x == b.x && a.y == b.y && a.size == b.size && a.rotation == b.rotation && a.motif == b.motif;
    };
    for (qsizetype i = 0; i < small.size(); ++i) EXPECT_TRUE(same(small[i], again[i]));

    // a bigger window keeps every cell it had
    const QList<DoodlePlacement> big = DoodlePainter::layout({1200, 900}, 1);
    // Searched by content and not by index, since a wider area has more cells in a row and so
    // moves the same cell to a later place in the list.
    for (const DoodlePlacement& place : small)
        EXPECT_TRUE(std::any_of(big.begin(), big.end(), [&](const DoodlePlacement& other) { return same(place, other); }));

    // mascots: never side by side nor diagonal neighbours, with their own sizes and turns
    const double a = DoodlePainter::kCell;
    QSet<QPair<int, int>> mascots;
    int seen = 0;
    for (const DoodlePlacement& place : big) {
        // Motif 0 is the mascot. The two size ranges do not meet: other doodles stay below 23 and
        // mascots start at 29.
        if (place.motif == 0) {
            ++seen;
            EXPECT_GE(place.size, 29);
            EXPECT_LT(place.size, 33);
            EXPECT_LE(std::abs(place.rotation), 14);
        } else {
            EXPECT_GE(place.size, 15);
            EXPECT_LT(place.size, 23);
            EXPECT_LE(std::abs(place.rotation), 30);
            EXPECT_LE(place.motif, 9);
        }
    }
    // Without a mascot the neighbour checks at the end would pass with nothing to compare.
    EXPECT_GT(seen, 0) << "a window this size holds a mascot";
    // rebuild the grid cells from the order the layout lists them in
    const int rows = static_cast<int>(std::ceil(900 / a));
    // Rounded up, so a cell cut off by the right edge still counts, as one cut off by the bottom
    // edge does in the row count.
    const int columns = static_cast<int>(std::ceil(1200 / a));
    qsizetype index = 0;
    // Odd rows begin one column further left and so hold one cell more. With three columns, row 0
    // lists 0, 1, 2 and row 1 lists -1, 0, 1, 2.
    for (int row = 0; row < rows; ++row)
        for (int column = row % 2 ? -1 : 0; column < columns; ++column, ++index)
            if (big[index].motif == 0) mascots.insert({row, column});
    // The walk has to use up the list exactly; otherwise doodles were given to the wrong cells and
    // the neighbour checks mean nothing.
    ASSERT_EQ(index, big.size());
    // Looking left and up is enough: a neighbour to the right or below makes the same comparison
    // from its own side.
    for (const auto& [row, column] : mascots) {
        EXPECT_FALSE(mascots.contains({row, column - 1}));
        // In the staggered grid a cell touches two cells of the row above. Cell (1, 2) is held
        // against (0, 2) and (0, 3), while cell (2, 2) is held against (1, 1) and (1, 2).
        if (row % 2) {
            EXPECT_FALSE(mascots.contains({row - 1, column}));
            EXPECT_FALSE(mascots.contains({row - 1, column + 1}));
        } else {
            EXPECT_FALSE(mascots.contains({row - 1, column - 1}));
            EXPECT_FALSE(mascots.contains({row - 1, column}));
        }
    }
}

class WallpaperTest : public test::ChatToolsTest {
protected:
    void SetUp() override {
        // The base comes first, as the messages go into what it prepares.
        ChatToolsTest::SetUp();
        putMessage(kGroup, "m1", "Seedlings are up on plot 4", false);
        putMessage(kGroup, "m2", "Lovely, I'll bring the netting", true);
    }
    ChatWallpaper* wallpaper() const { return navigator->findChild<ChatWallpaper*>("chat-wallpaper"); }
    // The picker on show; a closed one is gone once its deletion has run.
    WallpaperScreen* picker() const {
        // findChild would still return a closed picker until its deferred deletion has run, so
        // that event is delivered here by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return navigator->findChild<WallpaperScreen*>("wallpaper-screen");
    }
    // Asked of the current session on each call, which matters where a test closes the session and
    // opens another.
    WallpaperHolder& all() { return Wallpapers::allOf(*session); }
    // Null stands for an unknown chat as well as for a chat without a value of its own.
    Json own(qint64 chat) const {
        const std::optional<ChatInfo> info = session->chatById(chat);
        const Json* value = info ? json::find(info->local(), Wallpapers::kChatKey) : nullptr;
        return value ? *value : Json();
    }
    // Opens the chat menu's wallpaper entry and picks the tile (none: goes back).
    void pickForChat(ChatScreen& chat, const char* tile) {
        const std::optional<ChatInfo> info = session->chatById(kGroup);
        // A fatal check in a helper like this one ends the helper only; the test that called it
        // goes on.
        ASSERT_TRUE(info);
        // Started without waiting for it, because the clicks that let the picker close come
        // afterwards.
        runDetached(chat.chatMenu()->menu(QStringLiteral("wallpaper"), *info), "test");
        ASSERT_TRUE(until([&] { return picker() != nullptr && picker()->isVisible(); }));
        // Only a null pointer means going back. "wallpaper-" is a real tile, the one for "Same as
        // all chats".
        if (tile)
            click(tile);
        else
            backFromPicker();
        ASSERT_TRUE(until([&] { return picker() == nullptr; }));
        settle();
    }
    // Goes back from the picker with its own back arrow.
    void backFromPicker() {
        QWidget* back = picker()->findChild<QWidget*>("back");
        ASSERT_NE(back, nullptr);
        QTest::mouseClick(back, Qt::LeftButton, {}, back->rect().center());
        settle();
    }
    // The colour at a spot of the message area with no bubble on it.
    QColor groundOf(ChatScreen& chat) {
        QWidget* area = chat.findChild<QWidget*>("message-area");
        return area->grab().toImage().pixelColor(area->width() / 2, 8);
    }
};

TEST_F(WallpaperTest, EachKindShowsBehindTheChatForOneChatOrForAll) {
    ChatScreen& chat = show(kGroup);
    ASSERT_NE(wallpaper(), nullptr);
    EXPECT_EQ(wallpaper()->shows(), Json("zuli")) << "doodles until something is chosen";
    screens::save(navigator.get(), "media-wallpaper-chat-zuli");

    for (const auto& [value, name] : std::initializer_list<std::pair<Json, const char*>>{
             {Json("zuli-rose"), "zuli-rose"}, {Json("g-sunset"), "g-sunset"}, {Json("app"), "app"}, {kForest, "forest"}}) {
        Wallpapers::setAll(*session, value);
        settle();
        EXPECT_EQ(wallpaper()->shows(), value) << "a new all-chats value redraws the open chat at once";
        screens::save(navigator.get(), QStringLiteral("media-wallpaper-chat-%1").arg(QString::fromLatin1(name)));
    }
    // The loop ended on Forest, a flat colour, so one painted pixel can be compared exactly.
    // Another value at the end of that list would break this check.
    EXPECT_EQ(groundOf(chat), QColor::fromRgba(0xFF1B2A22));

    // the chat's own value wins, and stays when all chats change
    pickForChat(chat, "wallpaper-g-meadow");
    EXPECT_EQ(own(kGroup), Json("g-meadow"));
    EXPECT_EQ(wallpaper()->shows(), Json("g-meadow"));
    Wallpapers::setAll(*session, Json("zuli-sky"));
    settle();
    EXPECT_EQ(wallpaper()->shows(), Json("g-meadow"));
    screens::save(navigator.get(), "media-wallpaper-chat-own-gradient");

    // "Same as all chats" takes the chat's own away again
    pickForChat(chat, "wallpaper-");
    // The tile leaves null, not an empty string, and the chat falls through to "zuli-sky", which
    // was set while its own value still hid it.
    EXPECT_TRUE(own(kGroup).is_null());
    EXPECT_EQ(wallpaper()->shows(), Json("zuli-sky"));
}

TEST_F(WallpaperTest, TheChatsOwnMarksTakeTheBrightnessOfTheWallpaperNotOfTheTheme) {
    putMessage(kGroup, "s1", "joined", false, Json{{"kind", "system"}});
    struct Case {
        const char* name;
        bool darkTheme;
        Json wallpaper;
        bool darkMarks;
    };
    // Forest in the light theme and Paper in the dark one are the telling rows, as there the
    // wallpaper and the theme disagree. Doodles and Dawn change with the theme, so they agree with
    // it.
    const Case cases[] = {
        {"light theme, doodles", false, Json("zuli"), false},
        {"light theme, Forest", false, kForest, true},
        {"light theme, Night", false, Json(static_cast<qint64>(0xFF20212B)), true},
        {"dark theme, doodles", true, Json("zuli"), true},
        {"dark theme, Paper", true, Json(static_cast<qint64>(0xFFF1EEE7)), false},
        {"dark theme, Dawn", true, Json("g-dawn"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buildTheme(c.darkTheme);
        Wallpapers::setAll(*session, c.wallpaper);
        ChatScreen& chat = show(kGroup);
        MessageListView* list = chat.listView();
        ASSERT_NE(list, nullptr);
        // The day chip has a row of its own among the messages. With several the last is used, and
        // with none -1 fails the check below.
        int day = -1;
        for (int row = 0; row < list->model()->rowCount(); ++row)
            if (list->model()->row(row).kind == MessageListModel::RowKind::Day) day = row;
        ASSERT_GE(day, 0);
        const QRect at = list->rowRect(day);
        const QImage painted = list->viewport()->grab().toImage();
        // just inside the chip's top edge, above its text
        const QColor chip = painted.pixelColor(at.center().x(), at.top() + 9);
        EXPECT_EQ(Wallpapers::isDark(chip), c.darkMarks) << chip.name().toStdString();
        EXPECT_EQ(AppColors::dark(), c.darkTheme) << "painting leaves the theme as it was";
        if (QString(c.name) == "light theme, Forest") screens::save(navigator.get(), "media-wallpaper-chat-marks-forest");
        if (QString(c.name) == "dark theme, Paper") screens::save(navigator.get(), "media-wallpaper-chat-marks-paper");
    }
}

TEST_F(WallpaperTest, ThePickerMarksTheCurrentChoiceAndGoingBackChangesNothing) {
    ChatScreen& chat = show(kGroup);
    const std::optional<ChatInfo> info = session->chatById(kGroup);
    // Opened directly and not with pickForChat, which would close the picker before its tiles
    // could be looked at.
    runDetached(chat.chatMenu()->menu(QStringLiteral("wallpaper"), *info), "test");
    ASSERT_TRUE(until([&] { return picker() != nullptr; }));
    // A missing tile reads as unchecked too.
    const auto checked = [&](const char* name) {
        auto* tile = picker()->findChild<QAbstractButton*>(QString::fromLatin1(name));
        return tile && tile->isChecked();
    };
    EXPECT_TRUE(checked("wallpaper-")) << "a chat without its own shows Same as all chats chosen";
    EXPECT_FALSE(checked("wallpaper-zuli"));
    screens::save(navigator.get(), "media-wallpaper-picker-chat");
    backFromPicker();
    ASSERT_TRUE(until([&] { return picker() == nullptr; }));
    EXPECT_TRUE(own(kGroup).is_null());
    EXPECT_EQ(all().value(), Json("zuli"));

    // for all chats, from the settings row: an odd colour is named, and marks no tile
    Wallpapers::setAll(*session, kOddColour);
    // The row stays on its page under the picker, so the same pointer can be read again after the
    // choice to see that its line has changed.
    auto* row = new WallpaperAllTile(*session);
    auto* pageOfRow = screens::page({row});
    navigator->push(pageOfRow, QStringLiteral("row"));
    settle();
    EXPECT_EQ(row->line(), "A colour. A chat can have its own.");
    click("wallpaper-all");
    ASSERT_TRUE(until([&] { return picker() != nullptr; }));
    for (QAbstractButton* tile : picker()->findChildren<QAbstractButton*>())
        EXPECT_FALSE(tile->isChecked()) << tile->objectName().toStdString();
    EXPECT_EQ(picker()->findChild<QWidget*>("wallpaper-group-chat"), nullptr);
    click("wallpaper-g-dawn");
    ASSERT_TRUE(until([&] { return picker() == nullptr; }));
    EXPECT_EQ(all().value(), Json("g-dawn"));
    EXPECT_EQ(row->line(), "Dawn. A chat can have its own.") << "the row follows the value";
    click("wallpaper-all");
    ASSERT_TRUE(until([&] { return picker() != nullptr; }));
    screens::save(navigator.get(), "media-wallpaper-picker-all");
}

TEST_F(WallpaperTest, TheAllChatsValueIsReadFromTheStoreButAChoiceMadeMeanwhileWins) {
    // Written straight to the store. The holder takes the stored value over in its own time, hence
    // the wait that follows.
    await(store->setMeta(QString::fromLatin1(Wallpapers::kAllKey), Json("g-sea")));
    ASSERT_TRUE(until([&] { return all().value() == Json("g-sea"); }));

    // a second session of the same store reads it afresh; a choice before the read completes stays
    test::closeSession(session);
    // Opening the same database again keeps "g-sea" in it, so the new session has an older value
    // to find.
    store->close();
    openSession(QStringLiteral("chat-tools.db"));
    // Nothing is awaited between opening and choosing, so the stored "g-sea" may still arrive
    // later and must not replace "app".
    Wallpapers::setAll(*session, Json("app"));
    settle();
    EXPECT_EQ(all().value(), Json("app"));
    // The store is asked as well, to show that the choice was written over "g-sea" and is not only
    // held in memory.
    EXPECT_EQ(await(store->meta(QString::fromLatin1(Wallpapers::kAllKey))), Json("app"));
}

}  // namespace
