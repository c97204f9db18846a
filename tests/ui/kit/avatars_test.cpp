// Letter and picture avatars of people and chats over the session's picture cache, the role marker and
// the unread badge.
#include "ui/kit/avatars.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>

#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "support/await.h"
#include "support/session_harness.h"
#include "ui/kit/bits.h"
#include "ui/kit/text.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

using test::Reply;

// A small photo-like PNG: a diagonal gradient between two colours with a pale disc.
QByteArray photo(QColor from, QColor to) {
    // A new QImage of this size has undefined pixels. The gradient fill covers the whole
    // rectangle, so none of them reach the PNG.
    QImage image(160, 120, QImage::Format_ARGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 160, 120);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(image.rect(), gradient);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 150));
    painter.drawEllipse(QPointF(80, 52), 26, 26);
    // The second ellipse reaches from y = 130 - 42 = 88 down to 172, so the lower edge of the 120
    // px image cuts it off, like shoulders under the head disc at 26 to 78.
    painter.drawEllipse(QPointF(80, 130), 50, 42);
    // The painter has to finish with the image before the image is saved and goes out of scope.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Reads one pixel of the widget as painted now. grab() renders the widget without it being shown,
// and each call paints afresh, so a changed state is seen by the next call.
QColor pixel(QWidget& widget, int x, int y) {
    return widget.grab().toImage().pixelColor(x, y);
}

// Gives each test an open session against the test server, whose request log shows whether an
// avatar came from the cache or from a new download.
class AvatarsTest : public test::SessionHarness {
protected:
    void SetUp() override { openSession(QStringLiteral("msg_avatars")); }

    // How many GET requests the server has had for a path, given without its "/api/v1" prefix.
    int asked(const QString& path) const { return server.count("GET", "/api/v1" + path); }
};

// The letters are the initials of the name, or "?" when the name has none to give, as with "@".
// The colour follows from the name alone, so the round and the square shape agree.
TEST_F(AvatarsTest, LettersComeFromTheNameInBothShapes) {
    Avatar round("Ada Lovelace", 50, false);
    Avatar square("Ada Lovelace", 50, true);
    Avatar nobody("@", 40, false);
    EXPECT_EQ(round.initials(), "AL");
    EXPECT_EQ(round.colour(), QColor::fromRgba(colourFor("Ada Lovelace")));
    EXPECT_EQ(square.colour(), round.colour());
    EXPECT_EQ(nobody.initials(), "?");
    EXPECT_EQ(round.size(), QSize(50, 50));
    // 4 px in from a corner lies outside the circle but inside the rounded square (radius 15).
    EXPECT_EQ(pixel(round, 4, 4).alpha(), 0);
    // With radius 15 the corner arc is centred on (15, 15). The middle of pixel (6, 6) is 8.5 px
    // from it each way, about 12 px in all, so it is inside the square. In the circle, (25, 3) is
    // about 21.5 px above the centre, within the radius of 25.
    EXPECT_EQ(pixel(square, 6, 6), round.colour());
    EXPECT_EQ(pixel(round, 25, 3), round.colour());
    // Bytes that are no picture leave the letters.
    round.setPicture("not a picture");
    EXPECT_FALSE(round.showsPicture());
}

// Follows the requests for a picture through the server's counts: one download for a person and
// version, none without a version or an id, and one attempt when the download brings nothing
// usable.
TEST_F(AvatarsTest, APersonsPictureIsFetchedOnceByUserIdOrIdAndVersion) {
    server.on("GET", "/api/v1/users/7/avatar", Reply::raw(photo(Qt::red, Qt::blue), 200, "image/png"));
    server.on("GET", "/api/v1/users/9/avatar", Reply::empty(500));
    server.on("GET", "/api/v1/users/10/avatar", Reply::raw(""));

    // A map with "id" but no "user_id" fetches by that id.
    std::unique_ptr<PersonAvatar> byId(PersonAvatar::of(*session, "Ann", Json{{"id", 7}, {"avatar", 2}}));
    ASSERT_TRUE(test::waitUntil([&] { return byId->showsPicture(); }));
    // No size was passed, so this is the default; the avatars below ask for 32.
    EXPECT_EQ(byId->avatarSize(), 50);
    EXPECT_EQ(asked("/users/7/avatar"), 1);

    // A hundred more of the same person and version make no request; each shows the picture at once.
    std::vector<std::unique_ptr<PersonAvatar>> many;
    // "user_id" wins over "id": the server has a picture for 7 and was given none for 99. The
    // check comes right after construction, with no event loop run in between, so the picture must
    // already be in the cache. The other size makes no new request either.
    for (int i = 0; i < 100; ++i) {
        many.emplace_back(
            PersonAvatar::of(*session, "Ann", Json{{"user_id", 7}, {"id", 99}, {"avatar", 2}}, 32));
        EXPECT_TRUE(many.back()->showsPicture());
    }
    EXPECT_EQ(asked("/users/7/avatar"), 1);

    // No version, no map or no id: letters and no request.
    const int before = server.requests().size();
    std::unique_ptr<PersonAvatar> noVersion(PersonAvatar::of(*session, "Bo", Json{{"user_id", 8}}));
    std::unique_ptr<PersonAvatar> noMap(PersonAvatar::of(*session, "Bo", std::nullopt));
    std::unique_ptr<PersonAvatar> noId(new PersonAvatar(*session, "Bo", std::nullopt, 3));
    // The condition is never true, so this just waits out its limit. A request made by mistake
    // gets the time to reach the server before the totals are compared.
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_FALSE(noVersion->showsPicture());

    // A failed download and an empty one leave the letters, and are not asked again.
    for (qint64 user : {9, 10}) {
        std::unique_ptr<PersonAvatar> first(new PersonAvatar(*session, "Cy", user, 1));
        const QString path = QStringLiteral("/users/%1/avatar").arg(user);
        ASSERT_TRUE(test::waitUntil([&] { return asked(path) == 1; }));
        // A count of 1 shows that the request has arrived, not that its answer has been handled.
        // This wait lets the answer come back, so that the second avatar meets a finished failure
        // and not a download still under way.
        test::waitUntil([] { return false; }, 50);
        std::unique_ptr<PersonAvatar> again(new PersonAvatar(*session, "Cy", user, 1));
        test::waitUntil([] { return false; }, 50);
        EXPECT_FALSE(first->showsPicture());
        EXPECT_FALSE(again->showsPicture());
        EXPECT_EQ(asked(path), 1);
    }
}

// Both groups have the same title and differ in the "avatar" version. The wait for the pictured
// group also gives a mistaken request for chat 6 time to arrive before its count is checked.
TEST_F(AvatarsTest, AGroupShowsItsPictureOnlyWithAVersion) {
    server.on("GET", "/api/v1/chats/5/avatar", Reply::raw(photo(Qt::green, Qt::darkGreen), 200, "image/png"));
    const ChatInfo withPicture(Json{{"id", 5}, {"type", "group"}, {"title", "Book club"}, {"avatar", 3}});
    const ChatInfo without(Json{{"id", 6}, {"type", "group"}, {"title", "Book club"}});
    GroupAvatar pictured(*session, withPicture, 44);
    GroupAvatar letters(*session, without, 44);
    ASSERT_TRUE(test::waitUntil([&] { return pictured.showsPicture(); }));
    EXPECT_TRUE(pictured.roundedSquare());
    EXPECT_EQ(letters.initials(), "BC");
    EXPECT_FALSE(letters.showsPicture());
    EXPECT_EQ(server.count("GET", "/api/v1/chats/6/avatar"), 0);
    EXPECT_EQ(server.count("GET", "/api/v1/chats/5/avatar"), 1);
}

TEST(RoleMarkerAndBadge, TextsAndColours) {
    // The colour is kept as a function and called inside the loop, because its value depends on
    // the theme built last. A stored QColor would still hold the colour of the theme in force when
    // the table was made.
    struct Case {
        QString role, text;
        QColor (*colour)();
    };
    // Roles are matched exactly: "Owner" with a capital is not "owner" and falls back to "Member",
    // as do an empty and an unknown role.
    const Case cases[] = {
        {"owner", "Owner", &AppColors::primary},     {"admin", "Admin", &AppColors::good},
        {"member", "Member", &AppColors::otherRole}, {"", "Member", &AppColors::otherRole},
        {"Owner", "Member", &AppColors::otherRole},  {"moderator", "Member", &AppColors::otherRole},
    };
    for (bool dark : {false, true}) {
        buildTheme(dark);
        for (const Case& c : cases) {
            RoleMarker marker(c.role);
            EXPECT_EQ(marker.text(), c.text) << c.role.toStdString();
            EXPECT_EQ(marker.colour(), c.colour()) << c.role.toStdString();
        }
    }
    // The theme is shared by the whole process, so the light one is put back for the badge checks
    // below and for later tests.
    buildTheme(false);

    struct BadgeCase {
        qint64 count;
        QString text;
    };
    for (const BadgeCase& c : {BadgeCase{1, "1"}, BadgeCase{1234, "1234"}, BadgeCase{1234567, "1234567"}}) {
        UnreadBadge badge(c.count);
        EXPECT_EQ(badge.text(), c.text);
        EXPECT_EQ(badge.sizeHint().height(), 22);
        // The badge shows the full number without shortening it, so its width must grow with the
        // text: at least the text plus 2 px, and no less than 22 px, which makes a single digit a
        // 22 by 22 circle.
        const int needed = QFontMetrics(AppFonts::unreadBadge()).horizontalAdvance(c.text);
        EXPECT_GE(badge.sizeHint().width(), qMax(22, needed + 2));
    }
    UnreadBadge one(1);
    EXPECT_EQ(one.sizeHint(), QSize(22, 22));
    // No layout sizes this badge, so it gets its own hint before being painted. Pixel (11, 2) is
    // then in the middle of the top edge, inside the circle and clear of the digit.
    one.resize(one.sizeHint());
    EXPECT_EQ(pixel(one, 11, 2), AppColors::secondary());
}

// ---- Pictures ----

// A list row on the surface colour: avatar, name and role, and the unread count at the end.
QWidget* row(QWidget* avatar, const QString& name, const QString& role, qint64 unread) {
    class Surface : public QWidget {
    protected:
        void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), AppColors::surface()); }
    };
    // The tile has no parent yet. The layout makes the avatar and the labels children of the tile,
    // so whoever takes the tile owns them all.
    auto* tile = new Surface;
    auto* layout = new QHBoxLayout(tile);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(12);
    layout->addWidget(avatar);
    layout->addWidget(new TextLabel(name, AppFonts::font(15, QFont::DemiBold), &AppColors::ink));
    // An empty role leaves the marker out here, since RoleMarker itself would show "Member" for
    // it.
    if (!role.isEmpty()) layout->addWidget(new RoleMarker(role));
    // The stretch takes the spare width and pushes the count to the right end of the row.
    layout->addStretch(1);
    if (unread > 0) layout->addWidget(new UnreadBadge(unread));
    return tile;
}

// Saves two sheets, one with letters alone and one with downloaded photos. User 23 answers 404 to
// show a failed download among the photos.
TEST_F(AvatarsTest, Pictures) {
    server.on("GET", "/api/v1/users/21/avatar",
              Reply::raw(photo(QColor(0xE0, 0x8A, 0x5B), QColor(0x6B, 0x3A, 0x8F))));
    server.on("GET", "/api/v1/users/22/avatar",
              Reply::raw(photo(QColor(0x3C, 0x9D, 0xB8), QColor(0x1F, 0x4E, 0x5F))));
    server.on("GET", "/api/v1/users/23/avatar", Reply::empty(404));
    server.on("GET", "/api/v1/chats/31/avatar",
              Reply::raw(photo(QColor(0x7B, 0xB6, 0x5A), QColor(0x2E, 0x5E, 0x3A))));

    const ChatInfo bookClub(Json{{"id", 30}, {"type", "group"}, {"title", "Book club"}});
    const ChatInfo hikers(Json{{"id", 31}, {"type", "group"}, {"title", "Weekend hikers"}, {"avatar", 4}});
    const ChatInfo family(Json{{"id", 32}, {"type", "group"}, {"title", "Family"}});

    // None of these avatars has a picture version, so nothing is downloaded and the sheet can be
    // saved without waiting.
    std::unique_ptr<QWidget> letters(screens::page({
        row(new PersonAvatar(*session, "Ada Lovelace", std::nullopt, std::nullopt), "Ada Lovelace", "owner",
            3),
        row(new PersonAvatar(*session, "grace.hopper", std::nullopt, std::nullopt), "grace.hopper", "admin",
            0),
        row(new PersonAvatar(*session, "Linus", std::nullopt, std::nullopt), "Linus", "member", 12),
        row(new PersonAvatar(*session, "Émile Zola", std::nullopt, std::nullopt), "Émile Zola", "", 1234),
        row(new GroupAvatar(*session, bookClub, 50), "Book club", "", 0),
        row(new GroupAvatar(*session, family, 50), "Family", "", 7),
    }));
    screens::save(letters.get(), "chats-avatars-letters");

    // These pointers are kept for the waits below; the page owns the avatars once their rows are
    // in it.
    auto* ada = new PersonAvatar(*session, "Ada Lovelace", 21, 1);
    auto* grace = new PersonAvatar(*session, "Grace Hopper", 22, 5);
    auto* failed = new PersonAvatar(*session, "Linus", 23, 2);
    auto* group = new GroupAvatar(*session, hikers, 50);
    std::unique_ptr<QWidget> pictures(screens::page({
        row(ada, "Ada Lovelace", "owner", 2),
        row(grace, "Grace Hopper", "admin", 0),
        row(failed, "Linus", "member", 0),
        row(group, "Weekend hikers", "", 48),
        row(new PersonAvatar(*session, "Ada Lovelace", 21, 1, 32), "Ada Lovelace (32 px)", "", 0),
    }));
    // Downloads finish later through the event loop, so saving at once would photograph the
    // letters.
    ASSERT_TRUE(test::waitUntil(
        [&] { return ada->showsPicture() && grace->showsPicture() && group->showsPicture(); }));
    // A failed avatar gives no sign of its own to wait for, so the request reaching the server is
    // what is awaited.
    ASSERT_TRUE(test::waitUntil([&] { return asked("/users/23/avatar") == 1; }));
    EXPECT_FALSE(failed->showsPicture());
    screens::save(pictures.get(), "chats-avatars-pictures");
}

}  // namespace
