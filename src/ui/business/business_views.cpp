/*
 * Shows other users' business profiles: a block in chat info, a notice line in the chat while the
 * business is closed, and a catalogue grid with a sheet for one product. Widgets first draw what
 * two run-long caches hold, then may start a detached coroutine that asks the server, fills the
 * cache and redraws the widget if it still exists. install() hangs these widgets on the chat, chat
 * info and settings hooks. An "ask" callback travels from the chat info hook through the block and
 * the catalogue to the product sheet, whose button closes the catalogue and sends the product's
 * line back.
 */
#include "ui/business/business_views.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "core/base/clock.h"
#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/media/photo_tools.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/business/business_owner.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/settings/settings_screen.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Remembered for the run. Profiles are what one account saw of a user, so they are kept per account of a
// server; photos are the server's own bytes, kept per server.
QHash<QString, std::optional<BusinessProfile>>& pages() {
    // A missing key means no lookup has succeeded yet. A key with an empty value means a lookup
    // succeeded and gave no profile. Code that reads this hash has to keep the two apart. There is
    // no lock, so the callers must stay on one thread.
    static QHash<QString, std::optional<BusinessProfile>> remembered;
    return remembered;
}

QHash<QString, QByteArray>& photos() {
    static QHash<QString, QByteArray> remembered;
    return remembered;
}

// The line breaks keep neighbouring numbers from running together: account 1 with user 23 and
// account 12 with user 3 would otherwise both end in "123".
QString pageKey(const Session& session, qint64 userId) {
    return session.account().server() + u'\n' + QString::number(session.account().userId()) + u'\n' +
           QString::number(userId);
}

// The photo version is part of the key, so a replaced photo misses the cache and is fetched again.
// The bytes of the older version stay under their own key.
QString photoKey(const Session& session, const CatalogueItem& item) {
    return session.account().server() + u'\n' + QString::number(item.id) + u':' + QString::number(item.photoVersion);
}

QString productCount(qsizetype count) {
    return count == 1 ? QStringLiteral("1 product") : QString::number(count) + QStringLiteral(" products");
}

}  // namespace

namespace business_ui {

// Tells three cases apart. An empty outer optional means nothing is remembered, a filled outer one
// with an empty inner one means the lookup found no profile, and both filled gives the profile.
// Test the outer one to decide whether to ask the server, and the inner one to decide whether to
// show anything.
std::optional<std::optional<BusinessProfile>> remembered(const Session& session, qint64 userId) {
    const auto found = pages().constFind(pageKey(session, userId));
    if (found == pages().constEnd()) return std::nullopt;
    return *found;
}

// Answers from the cache unless fresh is set, and a remembered "no profile" counts as an answer
// too. An empty result can therefore mean no profile, a session that is gone, or a failed lookup
// with nothing remembered.
QCoro::Task<std::optional<BusinessProfile>> page(QPointer<Session> session, qint64 userId, bool fresh) {
    if (!session || session->disposed()) co_return std::nullopt;
    // The key is built before the wait, because the session may be gone when the answer comes and
    // is not touched after it.
    const QString key = pageKey(*session, userId);
    if (!fresh && pages().contains(key)) co_return pages().value(key);
    try {
        BusinessApi api(session->api());
        QCoro::Task<std::optional<BusinessProfile>> asking = api.of(userId);
        std::optional<BusinessProfile> profile = co_await std::move(asking);
        // Empty answers are stored as well, so later calls without fresh do not ask again about a
        // user who has no profile.
        pages().insert(key, profile);
        co_return profile;
    } catch (const std::exception& failure) {
        consoleLine("business", QStringLiteral("lookup failed: ") + errorText(failure));
    }
    // Reached only after a failure. An earlier answer still serves, and with none the result is
    // empty. Nothing is inserted, so the next call asks again.
    co_return pages().value(key);
}

int today(const BusinessProfile& profile) {
    return profile.dayAt(Clock::now());
}

void forgetForTests() {
    pages().clear();
    photos().clear();
}

// Takes the profile by value, since the coroutine waits until the dialog closes and the caller's
// copy may be gone by then. Without a navigator to show it on, it does nothing.
QCoro::Task<void> showHours(QWidget* context, BusinessProfile profile) {
    Navigator* root = context ? Navigator::root(context) : nullptr;
    if (!root) co_return;
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("biz-hours"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(10);
    auto* title = new TextLabel(QStringLiteral("Opening hours"), AppFonts::font(19, QFont::DemiBold), &AppColors::ink);
    title->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(title);
    const int now = today(profile);
    for (int day = 0; day < 7; ++day) {
        auto* row = new QHBoxLayout;
        const QFont font = AppFonts::font(15, day == now ? QFont::Bold : QFont::Normal);
        auto* name = new TextLabel(BusinessProfile::dayName(day), font, &AppColors::ink);
        // A profile without hours still gets its seven rows, each labelled from a default
        // DayHours, so the optional is never read while empty.
        auto* hours = new TextLabel(BusinessProfile::dayLabel(profile.hours ? (*profile.hours)[day] : DayHours()), font,
                                    day == now ? ColorFn(&AppColors::ink) : ColorFn(&AppColors::muted));
        hours->setObjectName(QStringLiteral("biz-hours-%1").arg(day));
        row->addWidget(name, 1);
        row->addWidget(hours);
        column->addLayout(row);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = new FilledButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("biz-hours-ok"));
    // Closing the route ends the wait at the bottom of this function. The result is an empty
    // QVariant because nobody reads it.
    QObject::connect(ok, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, QVariant()); });
    buttons->addWidget(ok);
    column->addSpacing(4);
    column->addLayout(buttons);
    card->setMinimumWidth(320);
    QCoro::Task<QVariant> shown = root->showForResult(card, RouteKind::Dialog, QStringLiteral("businessHours"));
    co_await std::move(shown);
}

void install() {
    ChatInfoHooks::businessInfo = [](Session& session, qint64 userId, std::function<void(QString)> ask) -> QWidget* {
        // The hook wants plain text while the widgets hand over a whole CatalogueItem, so this
        // lambda turns the item into its askLine(). It captures ask by value because it outlives
        // this call, and checks it because the hook may be given none.
        return new BusinessInfo(session, userId, [ask](const CatalogueItem& item) {
            if (ask) ask(item.askLine());
        });
    };
    ChatScreen::businessAwayLine = [](Session& session, qint64 userId) -> QWidget* {
        return new BusinessAwayLine(session, userId);
    };
    SettingsHooks::businessProfileTile = [](Session& session) -> QWidget* { return new BusinessProfileTile(session); };
}

}  // namespace business_ui

// ---- CataloguePhoto ----

CataloguePhoto::CataloguePhoto(Session& session, const CatalogueItem& item, int side, QWidget* parent)
    : QWidget(parent), m_side(side) {
    setObjectName(QStringLiteral("biz-photo"));
    setFixedSize(side, side);
    const QString key = photoKey(session, item);
    m_bytes = photos().value(key);
    // The server is asked only when the item has a photo and the cache has no bytes for this
    // version. On a cache hit loaded() is not emitted, so code that waits for it must allow for a
    // photo that is there from the start.
    if (m_bytes.isEmpty() && item.hasPhoto) runDetached(fetch(&session, item, key), "business");
}

// The session, item and key come by value because the coroutine can outlive both the widget and
// its caller. self tells after the wait whether the widget still exists.
QCoro::Task<void> CataloguePhoto::fetch(QPointer<Session> session, CatalogueItem item, QString key) {
    QPointer<CataloguePhoto> self(this);
    if (!session || session->disposed()) co_return;
    try {
        BusinessApi api(session->api());
        QCoro::Task<QByteArray> fetching = api.photo(item);
        QByteArray bytes = co_await std::move(fetching);
        // An empty answer is not cached, so a widget built later for the same item asks again.
        if (bytes.isEmpty()) co_return;
        // Stored before the check on self: the bytes are kept for the next widget even when this
        // one was closed during the fetch.
        photos().insert(key, bytes);
        if (!self) co_return;
        m_bytes = std::move(bytes);
        update();
        emit loaded();
    } catch (const std::exception&) {
        // The bag stays.
    }
}

void CataloguePhoto::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(rect());
    QPainterPath rounded;
    rounded.addRoundedRect(box, 12, 12);
    // The picture is null both when there are no bytes yet and when they cannot be decoded, and
    // either way the bag is drawn. The size limit follows the side given to the constructor, not
    // the current width: a grid tile made with 100 passes 400 even after it has been resized.
    const QImage picture = m_bytes.isEmpty() ? QImage()
                                              : photo_tools::decodeCapped(m_bytes, 4 * m_side, photo_tools::kOutsideBytes,
                                                                          photo_tools::kSmallWholePixels);
    if (picture.isNull()) {
        painter.fillPath(rounded, AppColors::surface());
        painter.setPen(QPen(AppColors::line(), 1));
        painter.drawPath(rounded);
        painter.setFont(AppIcons::font(std::max(16, m_side / 3)));
        painter.setPen(AppColors::muted());
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::ShoppingBag));
        return;
    }
    // Cropped to fill the square.
    const QSizeF size = picture.size();
    // The larger ratio makes the picture cover the box, and the overhang is cut equally on both
    // sides. For a 400 by 300 picture in a 240 box the ratios are 0.6 and 0.8, so the scale is
    // 0.8, the visible part is 300 by 300 and it starts at x 50, y 0. A picture that is not null
    // has no zero side, so the divisions hold.
    const qreal scale = std::max(box.width() / size.width(), box.height() / size.height());
    const QSizeF shown(box.width() / scale, box.height() / scale);
    const QRectF source((size.width() - shown.width()) / 2, (size.height() - shown.height()) / 2, shown.width(),
                        shown.height());
    painter.setClipPath(rounded);
    painter.drawImage(box, picture, source);
}

// ---- BusinessBlock ----

BusinessBlock::BusinessBlock(Session& session, const BusinessProfile& profile, business_ui::Ask ask, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("biz-block"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QDateTime now = Clock::now();
    // The status is worked out once, while the block is built. It does not follow the clock
    // afterwards; a new block has to be built to renew it.
    const std::optional<QString> status = profile.statusAt(now);
    const QString today = profile.hours ? QStringLiteral("Today: ") +
                                              BusinessProfile::dayLabel((*profile.hours)[business_ui::today(profile)])
                                        : QString();
    auto* statusRow = new Tile(Icon::Storefront, status.value_or(QStringLiteral("Business")), today);
    statusRow->setObjectName(QStringLiteral("biz-status"));
    if (profile.hours) {
        QPointer<QWidget> self(this);
        // The profile is captured by value, as the constructor's reference need not live until the
        // click.
        connect(statusRow, &QAbstractButton::clicked, this, [self, profile] {
            if (self) runDetached(business_ui::showHours(self, profile), "business");
        });
    } else {
        // With no hours there is nothing to open, so the row only shows its text.
        statusRow->setEnabled(false);
    }
    column->addWidget(statusRow);

    if (profile.address && !profile.address->isEmpty()) {
        auto* address = new Tile(Icon::Place, *profile.address, QString());
        address->setObjectName(QStringLiteral("biz-address"));
        auto* copy = new GlyphButton(Icon::Copy, QStringLiteral("Copy address"));
        copy->setObjectName(QStringLiteral("biz-address-copy"));
        copy->setToolTip(QStringLiteral("Copy address"));
        const QString text = *profile.address;
        QPointer<QWidget> self(this);
        connect(copy, &QAbstractButton::clicked, this, [self, text] {
            QGuiApplication::clipboard()->setText(text);
            if (self) toast(self, QStringLiteral("Copied"));
        });
        address->setTrailing(copy);
        column->addWidget(address);
    }

    if (!profile.items.isEmpty()) {
        auto* catalogue = new Tile(Icon::ShoppingBag, QStringLiteral("Catalogue"), productCount(profile.items.size()));
        catalogue->setObjectName(QStringLiteral("biz-catalogue"));
        catalogue->setTrailing(new IconView(Icon::ChevronRight, 22, &AppColors::muted));
        QPointer<QWidget> self(this);
        QPointer<Session> owner(&session);
        // The session is held by a QPointer and checked at the click, since it can be disposed
        // while the block is still on screen. The profile and ask are copies, and the new screen
        // gets them without another lookup.
        connect(catalogue, &QAbstractButton::clicked, this, [self, owner, profile, ask] {
            Navigator* navigator = self ? Navigator::of(self) : nullptr;
            if (!navigator || !owner || owner->disposed()) return;
            navigator->push(new CatalogueScreen(*owner, profile, ask), QStringLiteral("CatalogueScreen"));
        });
        column->addWidget(catalogue);
    }
}

// ---- BusinessInfo ----

BusinessInfo::BusinessInfo(Session& session, qint64 userId, business_ui::Ask ask, QWidget* parent)
    : QWidget(parent), m_session(&session), m_ask(std::move(ask)) {
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // Draws the remembered profile at once. Here "never asked" and "no profile" come to the same
    // thing, a hidden widget, so value_or folds the two optionals into one.
    show(business_ui::remembered(session, userId).value_or(std::nullopt));
    // Asks the server even when a profile is remembered, so opening chat info also renews the
    // cache that BusinessAwayLine reads.
    runDetached(refresh(&session, userId), "business");
}

// Rebuilds the content from scratch: the old rows go first, so repeated calls do not stack blocks.
// Inside this class the name hides QWidget::show(). Without a profile or a live session the widget
// is left empty and hidden.
void BusinessInfo::show(const std::optional<BusinessProfile>& profile) {
    clearRows(m_column);
    setVisible(profile.has_value() && m_session && !m_session->disposed());
    if (profile && m_session && !m_session->disposed()) m_column->addWidget(new BusinessBlock(*m_session, *profile, m_ask));
}

// When the lookup fails, page() returns the remembered profile, so a block already on screen
// stays. looked() is emitted after a failure too, and says only that the attempt is over.
QCoro::Task<void> BusinessInfo::refresh(QPointer<Session> session, qint64 userId) {
    QPointer<BusinessInfo> self(this);
    QCoro::Task<std::optional<BusinessProfile>> asking = business_ui::page(session, userId, true);
    const std::optional<BusinessProfile> profile = co_await std::move(asking);
    if (!self) co_return;
    show(profile);
    emit looked();
}

// ---- BusinessAwayLine ----

BusinessAwayLine::BusinessAwayLine(Session& session, qint64 userId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_userId(userId) {
    setObjectName(QStringLiteral("biz-away"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);
    row->addWidget(new IconView(Icon::Storefront, 18, &AppColors::noticeInk), 0, Qt::AlignTop);
    m_text = new TextLabel(QString(), AppFonts::font(13.5), &AppColors::noticeInk);
    m_text->setObjectName(QStringLiteral("biz-away-text"));
    m_text->setWordWrap(true);
    row->addWidget(m_text, 1);
    // Unlike BusinessInfo, this line settles for a remembered answer, even an empty one, and asks
    // the server only when there is none.
    const std::optional<std::optional<BusinessProfile>> known = business_ui::remembered(session, userId);
    if (known) m_profile = *known;
    refresh();
    if (!known) runDetached(lookUp(&session, userId), "business");
}

QCoro::Task<void> BusinessAwayLine::lookUp(QPointer<Session> session, qint64 userId) {
    QPointer<BusinessAwayLine> self(this);
    QCoro::Task<std::optional<BusinessProfile>> asking = business_ui::page(session, userId);
    const std::optional<BusinessProfile> profile = co_await std::move(asking);
    if (!self) co_return;
    // An empty result may only mean that the lookup failed, so it does not overwrite a profile
    // held already.
    if (profile) m_profile = profile;
    refresh();
    emit looked();
}

// Works out the line for the moment of the call, so it has to be called again for a change between
// open and closed to show. A remembered profile wins over m_profile, because BusinessInfo may have
// renewed the cache since this widget took its copy.
void BusinessAwayLine::refresh() {
    std::optional<BusinessProfile> profile = m_profile;
    if (m_session && !m_session->disposed())
        if (const auto known = business_ui::remembered(*m_session, m_userId); known && *known) profile = *known;
    const std::optional<QString> away = profile ? profile->awayAt(Clock::now()) : std::nullopt;
    m_text->setText(away ? QStringLiteral("Closed now. ") + *away : QString());
    // The line is hidden both when there is no profile and when awayAt() gives no message for this
    // moment.
    setVisible(away.has_value());
}

QString BusinessAwayLine::text() const {
    // isHidden() looks at this widget's own flag, while isVisible() would also be false whenever a
    // parent is not shown. So the text can be read before the chat itself is on screen.
    return isHidden() ? QString() : m_text->text();
}

void BusinessAwayLine::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), AppColors::notice());
}

// ---- CatalogueScreen ----

namespace {

constexpr int kMargin = 12;
constexpr int kTileMax = 200;
constexpr qreal kTileAspect = 0.72;  // width over height

// One product of the grid: its photo as a square, the name on up to two lines, the price.
class CatalogueTile : public QAbstractButton {
public:
    CatalogueTile(Session& session, const CatalogueItem& item) {
        setObjectName(QStringLiteral("biz-item-%1").arg(item.id));
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(item.name);
        m_photo = new CataloguePhoto(session, item, 100, this);
        // The photo and labels cover the button. Letting the mouse pass through them is what makes
        // a click anywhere on the tile reach it.
        m_photo->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_name = new TextLabel(item.name, AppFonts::withEmoji(AppFonts::font(14, QFont::DemiBold)), &AppColors::ink, this);
        m_name->setWordWrap(true);
        m_name->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_price = new TextLabel(item.price.value_or(QString()), AppFonts::font(13), &AppColors::muted, this);
        m_price->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_price->setVisible(item.price && !item.price->isEmpty());
        m_fullName = item.name;
    }
    // Lays the tile out by hand for a given width: a square photo, 6 pixels of gap, two text lines
    // for the name, then the price. The space for the name is reserved even when it takes one
    // line, so prices line up across a row.
    void place(int width) {
        const int height = int(std::lround(width / kTileAspect));
        resize(width, height);
        m_photo->setFixedSize(width, width);
        m_photo->move(0, 0);
        const QFontMetrics metrics(m_name->font());
        // Two lines at most, the second cut with an ellipsis.
        QString shown = m_fullName;
        // Counts the lines by wrapping the full name at this width in a tall box and dividing by
        // the line spacing. The max keeps a zero spacing from dividing.
        const int lines = metrics.boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap, shown).height() /
                          std::max(1, metrics.lineSpacing());
        // Wrapping at words leaves part of the first line unused, so the name is cut to two widths
        // less four average characters. At width 180 with an average of 8 pixels that is 360 - 32
        // = 328 pixels.
        if (lines > 2) shown = metrics.elidedText(m_fullName, Qt::ElideRight, width * 2 - metrics.averageCharWidth() * 4);
        m_name->setText(shown);
        m_name->setGeometry(0, width + 6, width, metrics.lineSpacing() * 2);
        m_price->setGeometry(0, width + 8 + metrics.lineSpacing() * 2, width, QFontMetrics(m_price->font()).height());
    }

protected:
    // QAbstractButton leaves paintEvent pure virtual, so it must be defined. The children draw all
    // there is to see.
    void paintEvent(QPaintEvent*) override {}

private:
    CataloguePhoto* m_photo;
    TextLabel* m_name;
    TextLabel* m_price;
    // Kept whole, as the label may hold a shortened name. Each place() starts from this one, so a
    // wider tile gets its words back.
    QString m_fullName;
};

}  // namespace

CatalogueScreen::CatalogueScreen(Session& session, const BusinessProfile& profile, business_ui::Ask ask, QWidget* parent)
    : GroundPage(parent), m_session(&session), m_profile(profile), m_ask(std::move(ask)) {
    setObjectName(QStringLiteral("biz-catalogue-screen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Catalogue"));
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    column->addWidget(bar);
    auto* scroll = clearScrollArea();
    m_grid = new QWidget;
    m_grid->setObjectName(QStringLiteral("biz-grid"));
    scroll->setWidget(m_grid);
    // The grid has no layout and gets its size from arrange(). With a resizable widget the scroll
    // area would set the size itself.
    scroll->setWidgetResizable(false);
    column->addWidget(scroll, 1);
    for (const CatalogueItem& item : m_profile.items) {
        auto* tile = new CatalogueTile(session, item);
        tile->setParent(m_grid);
        // The item is captured by value, so the click does not depend on the loop's reference.
        connect(tile, &QAbstractButton::clicked, this, [this, item] { runDetached(openItem(item), "business"); });
        m_tiles.append(tile);
    }
}

void CatalogueScreen::resizeEvent(QResizeEvent* event) {
    GroundPage::resizeEvent(event);
    arrange();
}

// Splits the width into equal columns. A screen 624 wide has room for 600 between the margins:
// (600 + 12 + 199) / 212 gives 3 columns, and (600 - 24) / 3 makes each tile 192 wide and 267
// high. The floor of 60 keeps the tile width positive while the screen is still very narrow.
void CatalogueScreen::arrange() {
    const int room = std::max(width() - 2 * kMargin, 60);
    const int columns = std::max(1, (room + kMargin + kTileMax - 1) / (kTileMax + kMargin));
    const int tileWidth = (room - kMargin * (columns - 1)) / columns;
    // The same formula as in CatalogueTile::place(). Change both together, or the rows will
    // overlap or drift apart.
    const int tileHeight = int(std::lround(tileWidth / kTileAspect));
    for (int i = 0; i < m_tiles.size(); ++i) {
        // The cast holds because the constructor fills m_tiles with CatalogueTile objects.
        // Anything else added there would break it.
        auto* tile = static_cast<CatalogueTile*>(m_tiles[i]);
        tile->place(tileWidth);
        tile->move(kMargin + (i % columns) * (tileWidth + kMargin), kMargin + (i / columns) * (tileHeight + kMargin));
    }
    // Rounds up, so a part-filled last row counts: 7 tiles in 3 columns make (7 + 2) / 3 = 3 rows.
    // With no tiles the grid is just its two margins high.
    const int rows = int((m_tiles.size() + columns - 1) / columns);
    m_grid->resize(width(), 2 * kMargin + rows * tileHeight + std::max(0, rows - 1) * kMargin);
}

// Shows the product in a sheet and waits for it to close. The item comes by value because it is
// used again after the wait, when the screen that held it may be gone.
QCoro::Task<void> CatalogueScreen::openItem(CatalogueItem item) {
    QPointer<CatalogueScreen> self(this);
    if (!m_session || m_session->disposed()) co_return;
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("biz-item-sheet"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 8, 20, 16);
    column->setSpacing(8);
    // The sheet leaves the photo out when the item has none, while the grid shows the bag in its
    // place.
    if (item.hasPhoto) column->addWidget(new CataloguePhoto(*m_session, item, 240), 0, Qt::AlignHCenter);
    auto* name = new TextLabel(item.name, AppFonts::withEmoji(AppFonts::font(20, QFont::Bold)), &AppColors::ink);
    name->setObjectName(QStringLiteral("biz-item-name"));
    name->setWordWrap(true);
    column->addWidget(name);
    if (item.price && !item.price->isEmpty()) {
        auto* price = new TextLabel(*item.price, AppFonts::font(16), &AppColors::accentInk);
        price->setObjectName(QStringLiteral("biz-item-price"));
        column->addWidget(price);
    }
    if (item.description && !item.description->isEmpty()) {
        auto* description = new TextLabel(*item.description, AppFonts::withEmoji(AppFonts::body()), &AppColors::ink);
        description->setObjectName(QStringLiteral("biz-item-description"));
        description->setWordWrap(true);
        column->addWidget(description);
    }
    column->addSpacing(8);
    auto* askButton = new FilledButton(QStringLiteral("Ask about this"));
    askButton->setObjectName(QStringLiteral("biz-ask"));
    askButton->setIcon(glyphIcon(Icon::ChatBubbleOutline, 20, AppColors::onPrimary()));
    // The true given here is what the wait below receives, and it tells a press of this button
    // from the sheet being closed in another way.
    connect(askButton, &QPushButton::clicked, content, [content] { closeSheetOf(content, true); });
    column->addWidget(askButton);
    QCoro::Task<QVariant> showing = showContentSheet(this, content, QStringLiteral("biz-item"));
    const QVariant chosen = co_await std::move(showing);
    // self is checked before any member is used, since the screen may have been destroyed while
    // the sheet was open.
    if (!chosen.toBool() || !self) co_return;
    // Copied to the coroutine before the route closes, because closing may destroy this screen and
    // m_ask with it. After that line only the local ask and item may be used. The catalogue closes
    // first, so ask runs once its route has been told to go.
    business_ui::Ask ask = m_ask;
    Navigator::closeRouteOf(this);
    if (ask) ask(item);
}
