/*
 * Offers the kinds of attachment as a grid of tiles in a sheet and returns the key of the chosen
 * one. showAttachSheet() fills an AttachSheet from attachTiles() and attachMore(), puts it in a
 * scroll area and waits on the navigator; a click on a tile closes the route with its key, which
 * resumes the coroutine. "More" rebuilds the grid with the extra entries and emits grew(), upon
 * which the overlay is made to place the sheet again. The keys are the contract with the caller,
 * while the labels are only for show.
 */
#include "ui/chat/attach/attach_sheet.h"

#include <QApplication>
#include <QEnterEvent>
#include <QResizeEvent>
#include <QGridLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Three tiles make 372, and with the sheet's side margins of 12 the content is 396 wide, within
// the 420 set on the scroll area.
constexpr int kTileWidth = 124;
constexpr int kTileHeight = 112;
constexpr int kLabelGap = 6;

// The sheet's scrolling area asks for the whole height of the tiles; the window caps it.
class AttachScroll : public QScrollArea {
public:
    // QScrollArea's own hint is bounded by a multiple of the font height, which would make a tall
    // grid scroll even where the window has room.
    QSize sizeHint() const override {
        if (!widget()) return QScrollArea::sizeHint();
        // The tiles may have changed since the last layout pass.
        if (QLayout* layout = widget()->layout()) layout->activate();
        // The grid's layout belongs to a nested widget, so it is looked up and activated
        // separately.
        if (QLayout* grid = widget()->findChild<QGridLayout*>()) grid->activate();
        return widget()->sizeHint() + QSize(2 * frameWidth(), 2 * frameWidth());
    }
};

QFont labelFont() {
    return AppFonts::font(12.5, QFont::Medium);
}

}  // namespace

// Six tiles fill two rows of three; with solo, location and poll drop out and four remain. The
// order here is the order on screen.
QList<AttachEntry> attachTiles(bool solo) {
    QList<AttachEntry> tiles = {
        {QStringLiteral("image"), Icon::Image, QStringLiteral("Photos")},
        {QStringLiteral("video"), Icon::Videocam, QStringLiteral("Video")},
        {QStringLiteral("file"), Icon::InsertDriveFile, QStringLiteral("File")},
    };
    if (!solo) tiles.append({QStringLiteral("location"), Icon::LocationOn, QStringLiteral("Location")});
    tiles.append({QStringLiteral("contact"), Icon::PersonAdd, QStringLiteral("Contact")});
    if (!solo) tiles.append({QStringLiteral("poll"), Icon::Poll, QStringLiteral("Poll")});
    return tiles;
}

// Gives five entries, or two with solo, so a sheet built from this always has a "More" button.
QList<AttachEntry> attachMore(bool solo) {
    QList<AttachEntry> more;
    if (!solo) {
        more.append({QStringLiteral("once"), Icon::LooksOne, QStringLiteral("Photo, view once")});
        more.append({QStringLiteral("event"), Icon::Event, QStringLiteral("Event")});
        more.append({QStringLiteral("callsched"), Icon::EditCalendar, QStringLiteral("Scheduled call")});
    }
    more.append({QStringLiteral("fx"), Icon::GraphicEq, QStringLiteral("Voice changer")});
    more.append({QStringLiteral("later"), Icon::ScheduleSend, QStringLiteral("Send later")});
    return more;
}

// ---- the tile ----

AttachTile::AttachTile(const AttachEntry& entry, QWidget* parent) : QAbstractButton(parent), m_entry(entry) {
    setObjectName(QStringLiteral("attach-") + entry.key);
    setAccessibleName(entry.label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QSize AttachTile::sizeHint() const {
    return {kTileWidth, kTileHeight};
}

void AttachTile::enterEvent(QEnterEvent* event) {
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void AttachTile::leaveEvent(QEvent* event) {
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// Everything is laid out from the top down: the badge 10 below the box, then the label under it.
// The highlight is painted first because the rest lies on it.
void AttachTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (m_hover || isDown() || hasFocus()) {
        QPainterPath shape;
        shape.addRoundedRect(box, 14, 14);
        p.fillPath(shape, AppColors::primarySoft());
    }
    const qreal side = 2 * kBadgeRadius;
    const QRectF badge(box.center().x() - kBadgeRadius, box.top() + 10, side, side);
    p.setPen(Qt::NoPen);
    // Under the pointer the tile itself takes the soft colour, so the badge changes to the surface
    // colour to stay visible.
    p.setBrush(m_hover || isDown() ? AppColors::surface() : AppColors::primarySoft());
    p.drawEllipse(badge);
    p.setFont(AppIcons::font(26));
    p.setPen(AppColors::primary());
    p.drawText(badge, Qt::AlignCenter, AppIcons::glyph(m_entry.icon));
    const QFont font = labelFont();
    p.setFont(font);
    p.setPen(AppColors::ink());
    const QRectF label(box.left() + 4, badge.bottom() + kLabelGap, box.width() - 8, box.bottom() - badge.bottom() - kLabelGap);
    const QFontMetricsF metrics(font);
    // At most two lines, the second cut with an ellipsis.
    QTextLayout layout(m_entry.label, font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = label.top();
    // The layout only decides where the lines break; the text is drawn by hand, because
    // QTextLayout does not add an ellipsis.
    for (int n = 0; n < 2; ++n) {
        QTextLine line = layout.createLine();
        // A label that fits on one line has no second line to create, so the loop ends here.
        if (!line.isValid()) break;
        line.setLineWidth(label.width());
        // The second line takes all the remaining text, not just its own part, so that whatever a
        // third line would have held shows up as an ellipsis. The first line is trimmed because
        // wrapping leaves the space at its end, which would shift the centred text.
        const QString text = n == 1 ? metrics.elidedText(m_entry.label.mid(line.textStart()), Qt::ElideRight, label.width())
                                    : m_entry.label.mid(line.textStart(), line.textLength()).trimmed();
        p.drawText(QRectF(label.left(), y, label.width(), metrics.height()), Qt::AlignHCenter | Qt::AlignVCenter, text);
        y += metrics.height();
    }
    layout.endLayout();
}

// ---- the sheet ----

AttachSheet::AttachSheet(QList<AttachEntry> tiles, QList<AttachEntry> more, std::function<void(QString)> choose,
                         QWidget* parent)
    : QWidget(parent), m_tiles(std::move(tiles)), m_extra(std::move(more)), m_choose(std::move(choose)) {
    setObjectName(QStringLiteral("attach-sheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 8);
    column->setSpacing(4);
    m_grid = new QWidget(this);
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setContentsMargins(0, 0, 0, 0);
    m_gridLayout->setSpacing(0);
    column->addWidget(m_grid, 0, Qt::AlignHCenter);
    // Without extra entries there is nothing to unfold, and the button is not made.
    if (!m_extra.isEmpty()) {
        m_moreButton = new TextButton(QStringLiteral("More"), this);
        m_moreButton->setObjectName(QStringLiteral("attach-more"));
        connect(m_moreButton, &QPushButton::clicked, this, [this] { setMore(!m_more); });
        column->addWidget(m_moreButton, 0, Qt::AlignHCenter);
    }
    // Comes last, as it works on the grid layout and the button made above.
    layTiles();
}

void AttachSheet::setMore(bool more) {
    // Setting the same state again neither rebuilds the tiles nor emits grew().
    if (m_more == more) return;
    m_more = more;
    layTiles();
    // Emitted after the new layout, so that a listener already finds the new size. It is sent for
    // "Less" too, when the sheet shrinks.
    emit grew();
}

void AttachSheet::layTiles() {
    // takeAt() hands over the layout item but not its widget, so both are disposed of separately.
    // The old tiles live on until the event loop deletes them, but being out of the layout they no
    // longer count towards its size.
    while (QLayoutItem* item = m_gridLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    QList<AttachEntry> shown = m_tiles;
    if (m_more) shown += m_extra;
    for (int i = 0; i < shown.size(); ++i) {
        auto* tile = new AttachTile(shown[i], m_grid);
        // The handler gets its own copy of the key, because the shown list is gone when this
        // function returns.
        const QString key = shown[i].key;
        connect(tile, &QAbstractButton::clicked, this, [this, key] {
            if (m_choose) m_choose(key);
        });
        // Three to a row: tile 4 lands in row 1, column 1. Six tiles take two rows, 224 high; all
        // eleven take four rows, 448 high.
        m_gridLayout->addWidget(tile, i / 3, i % 3);
        // Shown now, so that the sheet's height counts it at once.
        tile->show();
    }
    if (m_moreButton) {
        m_moreButton->setText(m_more ? QStringLiteral("Less") : QStringLiteral("More"));
        m_moreButton->setIcon(glyphIcon(m_more ? Icon::ExpandLess : Icon::ExpandMore, 20, AppColors::primary()));
        // Right-to-left puts the arrow after the word instead of before it.
        m_moreButton->setLayoutDirection(Qt::RightToLeft);
    }
    // From the inside out: the sheet's size depends on the grid's, and updateGeometry() then tells
    // the surroundings that the hint has changed.
    m_grid->adjustSize();
    adjustSize();
    updateGeometry();
}

QCoro::Task<std::optional<QString>> showAttachSheet(QWidget* context, bool solo) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* scroll = new AttachScroll;
    scroll->setObjectName(QStringLiteral("attach-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setProperty("sheetMaxWidth", 420);
    scroll->setProperty("sheetMaxHeight", 0.85);
    // These become null when the scroll area or the navigator is deleted, and the callbacks below
    // then do nothing.
    QPointer<QScrollArea> guard(scroll);
    QPointer<Navigator> navigator(root);
    auto* sheet = new AttachSheet(attachTiles(solo), attachMore(solo), [guard, navigator](const QString& key) {
        if (!guard || !navigator) return;
        // The route is looked up by the scroll area, because that is the widget shown as the
        // route's content, not the sheet inside it.
        if (Route* route = navigator->routeOf(guard)) navigator->close(route, key);
    });
    scroll->setWidget(sheet);
    // Must follow setWidget(), which turns the background filling of its widget on.
    sheet->setAutoFillBackground(false);  // the sheet's card shows through
    scroll->setProperty("sheetAnchor", QVariant::fromValue<QObject*>(context));
    // The overlay places its content when it is resized: a taller sheet is placed again.
    QObject::connect(sheet, &AttachSheet::grew, scroll, [guard] {
        if (!guard || !guard->parentWidget()) return;
        QWidget* frame = guard->parentWidget();
        // The frame's size has not changed, so resizing it to the same size would send no event.
        // One is made by hand with equal old and new sizes and delivered at once.
        QResizeEvent again(frame->size(), frame->size());
        QApplication::sendEvent(frame, &again);
    });
    const QVariant chosen = co_await root->showForResult(scroll, RouteKind::Sheet, QStringLiteral("showAttachSheet"));
    // Only a string counts as a choice; any other result, an invalid one included, is reported as
    // none.
    if (chosen.typeId() != QMetaType::QString) co_return std::nullopt;
    co_return chosen.toString();
}
