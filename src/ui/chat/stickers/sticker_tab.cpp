/*
 * Draws the sticker tiles, arranges them in scrolling grids and turns a click into a sent sticker.
 * The constructor builds the built-in tiles once, while rebuildMine() makes the saved tiles anew
 * from the session's sticker book after one is added or removed. Both grids go through lay(),
 * which a resize runs again with the new width. Sending copies what it needs, closes the sheet
 * through m_close and then hands the work to quick(). The jobs that wait are coroutines started
 * with runDetached(), so after a wait they check that what they go on to use still exists.
 */
#include "ui/chat/stickers/sticker_tab.h"

#include <QFile>
#include <QGridLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/media/photo_tools.h"
#include "core/media/stickers.h"
#include "core/session/session.h"
#include "ui/chat/stickers/gif_tab.h"
#include "ui/chat/stickers/sticker_pictures.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/common.h"
#include "ui/kit/long_press.h"
#include "ui/kit/navigator.h"
#include "ui/kit/tab_strip.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

// The most bytes of a picture read for making a sticker.
constexpr qint64 kMaxPhotoBytes = 64 * 1024 * 1024;

// The parameters are taken by value because a coroutine keeps its own copies of them, so the task
// does not depend on the lambda that started it. A session that has gone becomes an exception for
// whoever awaits the task.
QCoro::Task<void> sendName(QPointer<Session> session, qint64 chatId, QString name) {
    if (!session) throw std::runtime_error("The session has ended.");
    co_await session->sendSticker(chatId, name);
}

QCoro::Task<void> sendPicture(QPointer<Session> session, qint64 chatId, QByteArray picture) {
    if (!session) throw std::runtime_error("The session has ended.");
    co_await session->sendStickerImage(chatId, std::move(picture));
}

// Turns the empty result of an unreadable picture into an exception, so a caller that awaits it
// gets either finished sticker bytes or an error. There is no wait inside, so the conversion runs
// in one go.
QCoro::Task<QByteArray> makeSticker(QByteArray picture) {
    const std::optional<QByteArray> made = stickerFromPhoto(picture);
    if (!made) throw std::runtime_error("That picture can't be read.");
    co_return *made;
}

}  // namespace

// ---- StickerTile ----

StickerTile::StickerTile(Kind kind, const QString& name, QWidget* parent) : QAbstractButton(parent), m_kind(kind), m_name(name) {
    setCursor(Qt::PointingHandCursor);
    // The name serves as the key of the object name for built-in and saved tiles. A saved tile
    // gets its accessible name later from rebuildMine(), which knows its position in the list.
    switch (kind) {
        case Kind::BuiltIn:
            setObjectName(QStringLiteral("sticker-pick-") + name);
            setAccessibleName(QStringLiteral("Sticker: ") + StickerBook::labelOf(name));
            setToolTip(StickerBook::labelOf(name));
            break;
        case Kind::Saved: setObjectName(QStringLiteral("sticker-mine-") + name); break;
        case Kind::FromPhoto:
            setObjectName(QStringLiteral("sticker-from-photo"));
            setAccessibleName(QStringLiteral("From a photo"));
            break;
    }
}

void StickerTile::setPicture(QImage picture) {
    m_picture = std::move(picture);
    update();
}

void StickerTile::enterEvent(QEnterEvent*) {
    m_hover = true;
    update();
}

void StickerTile::leaveEvent(QEvent*) {
    m_hover = false;
    update();
}

void StickerTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    // Keyboard focus gets the same highlight as the mouse, so a tile reached with Tab can be seen.
    if (m_hover || hasFocus()) {
        QPainterPath hover;
        hover.addRoundedRect(box, 12, 12);
        painter.fillPath(hover, AppColors::primarySoft());
    }
    const QRectF inner = box.adjusted(6, 6, -6, -6);
    switch (m_kind) {
        case Kind::BuiltIn: sticker_pictures::paintBuiltIn(painter, inner, m_name); break;
        // Until loadSaved() delivers the picture, m_picture is still a null image here.
        case Kind::Saved: sticker_pictures::paintContained(painter, inner, m_picture); break;
        case Kind::FromPhoto: {
            QPainterPath card;
            card.addRoundedRect(inner, 12, 12);
            painter.setPen(QPen(AppColors::line(), 1.2, Qt::DashLine));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(card);
            const QFont words = AppFonts::font(11);
            const qreal wordsHeight = QFontMetricsF(words).height();
            const qreal iconSide = 26;
            // Centres icon, 4 pixel gap and label as one block. In an 88 pixel tile the centre is
            // at 44; with a label 14 high the block is 26 + 4 + 14 = 44, so the icon starts at 22
            // and the label at 52.
            const qreal top = inner.center().y() - (iconSide + 4 + wordsHeight) / 2;
            painter.setFont(AppIcons::font(iconSide));
            painter.setPen(AppColors::primary());
            painter.drawText(QRectF(inner.left(), top, inner.width(), iconSide), Qt::AlignCenter, AppIcons::glyph(Icon::AddPhotoAlternate));
            painter.setFont(words);
            painter.setPen(AppColors::ink());
            // The label is measured against the outer box, not the dashed card, which gives it 86
            // - 4 = 82 pixels instead of 74 in an 88 pixel tile before it is cut with an ellipsis.
            const QString label = QFontMetricsF(words).elidedText(QStringLiteral("From a photo"), Qt::ElideRight, box.width() - 4);
            painter.drawText(QRectF(box.left() + 2, top + iconSide + 4, box.width() - 4, wordsHeight), Qt::AlignCenter, label);
            break;
        }
    }
}

// ---- StickerTab ----

StickerTab::StickerTab(Session* session, qint64 chatId, bool gifsWanted, std::function<void()> close, QWidget* parent)
    : QWidget(parent), m_session(session), m_chatId(chatId), m_close(std::move(close)) {
    setObjectName(QStringLiteral("sticker-tab"));
    pickPicture = [this] {
        return pickFileToOpen(this, {QString(), QStringLiteral("Pictures (*.jpg *.jpeg *.png *.gif *.webp *.bmp)"),
                                     StartFolder::Pictures});
    };
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Labels, keys and the pages added below must keep the same order, because the tab's index is
    // used directly as the page's index.
    QStringList labels{QStringLiteral("Quilvaret"), QStringLiteral("My stickers")};
    QStringList keys{QStringLiteral("stickers-pack"), QStringLiteral("stickers-own")};
    if (gifsWanted) {
        labels << QStringLiteral("KLIPY");
        keys << QStringLiteral("klipy-stickers");
    }
    m_tabs = new TabStrip(labels, keys, this);
    column->addWidget(m_tabs);
    auto* pages = new QStackedWidget(this);
    column->addWidget(pages, 1);

    pages->addWidget(gridPage(QStringLiteral("stickers-builtin"), &m_builtInGrid));
    for (const QString& name : StickerBook::builtIns()) {
        // Created without a parent; lay() puts the tile in the grid, and the widget that holds the
        // grid then owns it.
        auto* tile = new StickerTile(StickerTile::Kind::BuiltIn, name);
        connect(tile, &QAbstractButton::clicked, this, [this, name] { sendBuiltIn(name); });
        m_builtIn.append(tile);
    }
    pages->addWidget(gridPage(QStringLiteral("stickers-mine"), &m_mineGrid));
    m_fromPhoto = new StickerTile(StickerTile::Kind::FromPhoto, QString());
    connect(m_fromPhoto, &QAbstractButton::clicked, this, [this] { runDetached(fromPhoto(), "stickers"); });
    if (gifsWanted) {
        m_klipy = new GifTab(session, chatId, m_close, true);
        // Declining leads back to tab 0, the built-in pack, which is there whether or not the
        // third tab exists.
        m_klipy->onNotNow = [this] { m_tabs->setCurrent(0); };
        pages->addWidget(m_klipy);
    }
    connect(m_tabs, &TabStrip::currentChanged, pages, &QStackedWidget::setCurrentIndex);
    lay(m_builtInGrid, m_builtIn);
    rebuildMine();
}

// Builds an empty scrolling page and passes its grid back through `layout`, so that lay() can fill
// it later. The returned scroll area has no parent yet; the stacked widget takes it over.
QWidget* StickerTab::gridPage(const QString& key, QGridLayout** layout) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(key);
    scroll->setFrameShape(QFrame::NoFrame);
    // The inner widget follows the width of the view, so the grid wraps with the sheet and needs
    // no sideways scrolling.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* grid = new QWidget;
    grid->setAutoFillBackground(false);
    *layout = new QGridLayout(grid);
    (*layout)->setContentsMargins(12, 10, 12, 10);
    (*layout)->setSpacing(kGap);
    (*layout)->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(grid);
    grid->setAutoFillBackground(false);  // setWidget turned it on
    return scroll;
}

// Fits the tiles to the width by adding a column as soon as full-size tiles would leave space
// over, then shrinking them all to fit. With 360 pixels of room, columns = (360 + 8 + 88 + 8 - 1)
// / 96 = 4 and side = (360 - 24) / 4 = 84. The 24 taken from the width is the grid's left and
// right margins of 12 each.
void StickerTab::lay(QGridLayout* layout, const QList<StickerTile*>& tiles) {
    if (!layout) return;
    // Room is kept for the scroll bar, so tiles never go under it.
    const int room = std::max(kMaxTile, width() - 24 - style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    // Rounds up: 88 pixels of room give one column of 88, but 89 give two columns of 40.
    const int columns = std::max(1, (room + kGap + kMaxTile + kGap - 1) / (kMaxTile + kGap));
    const int side = std::min(kMaxTile, (room - (columns - 1) * kGap) / columns);
    // Tiles leave their old cells first, because a new column count moves them: index 5 is row 1,
    // column 1 with four columns, but row 1, column 2 with three.
    for (StickerTile* tile : tiles) layout->removeWidget(tile);
    for (int i = 0; i < tiles.size(); ++i) {
        tiles[i]->setFixedSize(side, side);
        layout->addWidget(tiles[i], i / columns, i % columns);
    }
}

void StickerTab::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    lay(m_builtInGrid, m_builtIn);
    // The "From a photo" tile comes first, in the same order that rebuildMine() uses, so a resize
    // does not shuffle the page.
    QList<StickerTile*> mine{m_fromPhoto};
    mine += m_saved;
    lay(m_mineGrid, mine);
}

void StickerTab::rebuildMine() {
    // Deletion is put off to the event loop, so a tile whose event is still being handled is not
    // destroyed under it. The list is emptied at once, before the session check, so lay() cannot
    // meet the old pointers.
    for (StickerTile* tile : m_saved) tile->deleteLater();
    m_saved.clear();
    if (!m_session) return;
    const QStringList ids = m_session->stickers().ids();
    for (int i = 0; i < ids.size(); ++i) {
        const QString id = ids[i];
        auto* tile = new StickerTile(StickerTile::Kind::Saved, id);
        // Numbers follow the position, so removing the second of three makes the third "My sticker
        // 2". The handlers below hold the id instead, which does not depend on the position.
        tile->setAccessibleName(QStringLiteral("My sticker %1").arg(i + 1));
        tile->setAccessibleDescription(QStringLiteral("Press and hold to remove"));
        connect(tile, &QAbstractButton::clicked, this, [this, id] { runDetached(sendSaved(id), "stickers"); });
        new LongPress(tile, [this, id] { runDetached(removeSaved(id), "stickers"); });
        m_saved.append(tile);
        runDetached(loadSaved(tile, id), "stickers");
    }
    QList<StickerTile*> mine{m_fromPhoto};
    mine += m_saved;
    lay(m_mineGrid, mine);
}

// Fills in one tile's picture after the grid is already laid out. The tile is held by a QPointer
// because a rebuild may delete it while the bytes are being read.
QCoro::Task<void> StickerTab::loadSaved(QPointer<StickerTile> tile, QString id) {
    if (!m_session) co_return;
    const std::optional<QByteArray> bytes = co_await m_session->stickers().bytes(id);
    // From here on the tab itself is not touched, so it may be gone too. The limit given to the
    // decoder is 2 * 88 = 176.
    if (tile && bytes)
        tile->setPicture(photo_tools::decodeCapped(*bytes, 2 * StickerTab::kMaxTile, photo_tools::kOutsideBytes,
                                                   photo_tools::kSmallWholePixels));
}

void StickerTab::sendBuiltIn(const QString& name) {
    QPointer<Session> session = m_session;
    const qint64 chat = m_chatId;
    // The root widget is looked up before closing, because the sheet, and this tab with it, may
    // not outlast m_close().
    QWidget* context = Navigator::root(this);
    if (m_close) m_close();
    quick(context ? context : this, [session, chat, name] { return sendName(session, chat, name); });
}

QCoro::Task<void> StickerTab::sendSaved(QString id) {
    QPointer<StickerTab> self(this);
    if (!m_session) co_return;
    const std::optional<QByteArray> bytes = co_await m_session->stickers().bytes(id);
    // `self` has to be tested first, since m_session is a member of the tab. Without bytes nothing
    // is sent and the sheet stays open.
    if (!self || !bytes || !m_session) co_return;
    QPointer<Session> session = m_session;
    const qint64 chat = m_chatId;
    const QByteArray picture = *bytes;
    QWidget* context = Navigator::root(this);
    if (m_close) m_close();
    quick(context ? context : this, [session, chat, picture] { return sendPicture(session, chat, picture); });
}

QCoro::Task<void> StickerTab::removeSaved(QString id) {
    QPointer<StickerTab> self(this);
    ConfirmOptions options;
    options.yes = QStringLiteral("Remove");
    options.danger = true;
    const bool yes = co_await confirm(this, QStringLiteral("Remove this sticker?"),
                                      QStringLiteral("It goes from My stickers on this device. Chats keep what was sent."),
                                      options);
    // The question can stay open for any length of time, so the tab and the session are checked
    // again along with the answer.
    if (!yes || !self || !m_session) co_return;
    co_await m_session->stickers().remove(id);
    // Runs after the removal has finished, so that the ids read by the rebuild reflect it.
    if (self) rebuildMine();
}

QCoro::Task<void> StickerTab::fromPhoto() {
    QPointer<StickerTab> self(this);
    const QString path = pickPicture ? pickPicture() : QString();
    // The tab is checked here although nothing was awaited, because it may have gone while the
    // picker was open. An empty path means the choice was cancelled.
    if (path.isEmpty() || !self || !m_session) co_return;
    QFile file(path);
    // The size is tested before readAll(), so an oversized file is never loaded into memory. A
    // file of exactly 64 MiB still passes.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPhotoBytes) {
        toast(this, QStringLiteral("That picture can't be read."));
        co_return;
    }
    const QByteArray picture = file.readAll();
    std::function<QCoro::Task<QByteArray>()> make = [picture] { return makeSticker(picture); };
    const std::optional<QByteArray> made = co_await busy<QByteArray>(this, std::move(make));
    // No result means that no sticker was made, and the book is left as it was.
    if (!self || !made || !m_session) co_return;
    co_await m_session->stickers().add(*made);
    if (self) rebuildMine();
}
