/*
 * Builds the frame of a page and the small painted boxes that go on it. The page builders nest
 * plain Qt layouts: centredPage and scrollingColumn both wrap their column in a Narrow, which
 * limits its width and passes size questions on to it, while barredPage hands back an open column
 * for the caller to fill. The painted widgets fetch their colours from AppColors inside
 * paintEvent, so a repaint is enough to show a changed palette. Widgets are owned through Qt
 * parents; a builder that takes no parent returns a page the caller has to place or delete.
 */
#include "ui/kit/page_elements.h"

#include <QScrollArea>

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <qrencode.h>

#include "ui/kit/accessible.h"
#include "ui/kit/navigator.h"
#include "ui/kit/top_bar.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

Narrow::Narrow(QWidget* child, int maxWidth, QWidget* parent)
    : QWidget(parent), m_child(child), m_maxWidth(maxWidth) {
    // From here on this widget owns the child, which must not be null: every size question below
    // goes straight to it.
    child->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Copied once, for code that looks at the policy alone, as centredPage does. The
    // hasHeightForWidth() override asks the child each time, so a child that starts wrapping later
    // is still noticed there.
    policy.setHeightForWidth(child->sizePolicy().hasHeightForWidth());
    setSizePolicy(policy);
}

QSize Narrow::sizeHint() const {
    const QSize hint = m_child->sizeHint();
    return {qMin(hint.width(), m_maxWidth), hint.height()};
}

QSize Narrow::minimumSizeHint() const { return m_child->minimumSizeHint(); }

bool Narrow::hasHeightForWidth() const { return m_child->hasHeightForWidth(); }

// Uses the same limit as resizeEvent, so the height is measured at the width the child will really
// get. At 1000 px with a limit of 640, asking for 1000 would count too few lines of text and cut
// off the last ones.
int Narrow::heightForWidth(int width) const { return m_child->heightForWidth(qMin(width, m_maxWidth)); }

bool Narrow::event(QEvent* event) {
    // The child's wanted size changed (a row shown, a text rewrapped): with no layout of its own to pass
    // that on, this widget tells the layout around it, so a scroll area grows its page instead of the
    // child's rows being squeezed into the old height.
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return QWidget::event(event);
}

void Narrow::resizeEvent(QResizeEvent* event) {
    const int width = qMin(event->size().width(), m_maxWidth);
    // The spare width is split evenly: 1000 px with a limit of 640 puts the child at x = 180,
    // while at 500 px it fills the width from x = 0. It takes the full height in both cases.
    m_child->setGeometry((event->size().width() - width) / 2, 0, width, event->size().height());
}

SectionTitle::SectionTitle(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 20, 16, 6);
    m_label = new TextLabel(text.toUpper(), AppFonts::sectionTitle(), &AppColors::muted, this);
    // Screen readers get the text as it was given, not the capitals shown on screen.
    m_label->setAccessibleName(text);
    layout->addWidget(m_label);
}

Notice::Notice(const QString& text, Icon icon, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    // Each margin is the gap paintEvent leaves outside the box (16 at the sides, 6 above and
    // below) plus 12 of padding inside it. Keep the first numbers equal to those in paintEvent, or
    // the text drifts from its background.
    layout->setContentsMargins(16 + 12, 6 + 12, 16 + 12, 6 + 12);
    layout->setSpacing(10);
    auto* iconView = new IconView(icon, 18, &AppColors::noticeInk, this);
    layout->addWidget(iconView, 0, Qt::AlignTop);
    m_label = new TextLabel(text, AppFonts::notice(), &AppColors::noticeInk, this);
    m_label->setWordWrap(true);
    m_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(m_label, 1, Qt::AlignTop);
}

void Notice::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::notice());
    painter.drawRoundedRect(QRectF(rect()).adjusted(16, 6, -16, -6), 12, 12);
}

QrBox::QrBox(const QString& text, int size, const QString& label, QWidget* parent)
    : QWidget(parent), m_size(size) {
    setFixedSize(size + 20, size + 20);
    markAsImage(this, label);
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest code that fits. When encoding fails it returns
    // null, m_modules stays empty and paintEvent draws just the white square.
    if (QRcode* code = QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M)) {
        m_modules.assign(code->width, std::vector<bool>(code->width, false));
        // The library stores the modules row by row, one byte each; only the lowest bit says
        // whether a module is dark, so the others are masked off.
        for (int y = 0; y < code->width; ++y)
            for (int x = 0; x < code->width; ++x) m_modules[y][x] = code->data[y * code->width + x] & 1;
        QRcode_free(code);
    }
}

void QrBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::black);
    const int count = int(m_modules.size());
    // Module edges are rounded to whole pixels so that neighbouring modules meet without seams.
    auto edge = [&](int index) { return 10 + qRound(double(index) * m_size / count); };
    // For 180 px and 25 modules a module is 7.2 px, and the edges fall at 10, 17, 24 and 32,
    // giving widths of 7, 7 and 8. A QRect made from two points includes both, hence the -1: the
    // first module covers 10 to 16 and the next starts at 17. With no modules the loops do not
    // run, so edge() never divides by zero.
    for (int y = 0; y < count; ++y)
        for (int x = 0; x < count; ++x)
            if (m_modules[y][x]) painter.drawRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)));
}

// The attribute tells Qt not to clear the background first, so paintEvent has to cover the whole
// rectangle.
GroundPage::GroundPage(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void GroundPage::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), AppColors::ground()); }

SoftIconDisc::SoftIconDisc(Icon icon, int size, int glyphSize, QColor (*ink)(), QWidget* parent)
    : QWidget(parent), m_icon(icon), m_glyphSize(glyphSize), m_ink(ink) {
    setFixedSize(size, size);
}

void SoftIconDisc::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::primarySoft());
    painter.drawEllipse(QRectF(rect()));
    // The ink is kept as a function and called at each paint; a stored colour would go stale when
    // the theme changes.
    painter.setPen(m_ink());
    painter.setFont(AppIcons::font(m_glyphSize));
    painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(m_icon));
}

EmptyState::EmptyState(Icon icon, const QString& text, const QString& key, const QString& note, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 56, 24, 32);
    column->setSpacing(0);
    column->addWidget(new SoftIconDisc(icon, 72, 32, &AppColors::primaryInk, this), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    m_label = new TextLabel(text, AppFonts::font(16, QFont::DemiBold), &AppColors::ink, this);
    m_label->setObjectName(key);
    // Plain text keeps characters such as < in the words from being read as markup.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    m_label->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_label);
    if (!note.isEmpty()) {
        column->addSpacing(6);
        auto* line = new TextLabel(note, AppFonts::body(), &AppColors::muted, this);
        line->setObjectName(key + QStringLiteral("-note"));
        line->setTextFormat(Qt::PlainText);
        line->setWordWrap(true);
        line->setAlignment(Qt::AlignHCenter);
        column->addWidget(line);
    }
}

GroundPage* centredPage(const QList<QWidget*>& widgets, const QList<int>& spaces, int maxWidth) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 0, 24, 0);
    layout->setSpacing(0);
    for (int i = 0; i < widgets.size(); ++i) {
        // Wrapping text takes the column's width (and centres its lines itself); the rest keep their size.
        const bool wraps = widgets[i]->sizePolicy().hasHeightForWidth();
        // The wrap flag is read at this moment, so word wrap must be set on a label before it is
        // passed in. Adding the widget also hands it to the column.
        layout->addWidget(widgets[i], 0, wraps ? Qt::Alignment() : Qt::AlignHCenter);
        // A space is added only between two widgets: with three widgets and spaces of 8, 12 and
        // 20, the 20 is dropped.
        if (i < spaces.size() && spaces[i] > 0 && i + 1 < widgets.size()) layout->addSpacing(spaces[i]);
    }
    auto* page = new GroundPage;
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);
    outer->addWidget(new Narrow(column, maxWidth));
    outer->addStretch(1);
    return page;
}

void foldBar(QWidget* bar, QLayout* layout, bool shown) {
    layout->setContentsMargins(shown ? QMargins(12, 8, 12, 4) : QMargins());
    if (shown) {
        bar->setMinimumHeight(0);
        bar->setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        // This fixes both the minimum and the maximum at 0, which is why showing the bar has to
        // reset both. The bar is never hidden, only left without height.
        bar->setFixedHeight(0);
    }
    bar->updateGeometry();
}

int bottomSafeInset(const QWidget*) { return 0; }

QMargins pagePadding(const QWidget* context, PagePadding padding) {
    return {padding.sides, padding.top, padding.sides, padding.bottom + bottomSafeInset(context)};
}

void clearRows(QVBoxLayout* rows) {
    // takeAt(0) moves the remaining items up and gives null once the column is empty, which ends
    // the loop. Rows are expected to be widgets, as widgets inside a nested layout are not
    // reached.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, so the row is hidden now to keep it from showing
            // beside its replacement.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QScrollArea* clearScrollArea(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The second selector reaches the page inside the viewport, whose background a scroll area
    // otherwise fills by itself.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    return scroll;
}

QScrollArea* scrollingColumn(QWidget* column, int maxWidth, const QMargins& padding) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(padding);
    // The padding comes off before the limit applies: a 700 px viewport with sides of 16 leaves
    // 668, and a limit of 640 then centres the column in that.
    contentLayout->addWidget(new Narrow(column, maxWidth));
    contentLayout->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

BarredPage barredPage(QWidget* page, const QString& title) {
    auto* ground = new GroundPage(page);
    // The page must not have a layout yet, since Qt refuses a second one.
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(ground);
    auto* column = new QVBoxLayout(ground);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new TopBar(title, true, ground);
    QObject::connect(bar, &TopBar::back, page, [page] { Navigator::closeRouteOf(page); });
    column->addWidget(bar);
    return {ground, column};
}

NoticeCard::NoticeCard(QWidget* parent, qreal radius) : QWidget(parent), m_radius(radius) {
    Theme::follow(this, [this] { update(); });
}

void NoticeCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::notice());
    painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
}

SurfaceCard::SurfaceCard(qreal radius, QWidget* parent) : QWidget(parent), m_radius(radius) {}

void SurfaceCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    // A 1 px pen is centred on its path, so half a pixel of inset keeps the whole border inside
    // the widget and on one row of pixels.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}
