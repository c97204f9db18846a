/*
 * Shows a sheet that explains chat privacy and plays a single opening animation over it. One
 * progress value from 0 to 1 drives everything: setT() stores it, sets the opacity of the texts,
 * rows and note, moves the rows, and repaints the picture, which reads the value back from the
 * sheet. The constructor builds all the widgets before the first setT(0), and the first show event
 * then either jumps to the end or starts the animation. showPrivateSheet() puts the sheet on the
 * navigator and turns its closeWanted signal into closing the route.
 */
#include "ui/chats/private_sheet.h"

#include <QDesktopServices>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/kit/buttons.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

double eased(double p, QEasingCurve::Type type) {
    return QEasingCurve(type).valueForProgress(p);
}

// The picture: a chat square that grows in, and a padlock badge that drops onto its corner and shuts.
class SheetPicture : public QWidget {
public:
    // Keeps a plain pointer to the sheet, which is sound only because the picture sits inside that
    // sheet's widget tree and goes away with it.
    explicit SheetPicture(const PrivateSheet* sheet, QWidget* parent) : QWidget(parent), m_sheet(sheet) {
        setObjectName(QStringLiteral("private-picture"));
        setFixedSize(190, 140);
        setAccessibleName(QStringLiteral("A chat bubble with a padlock"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double t = m_sheet->t();
        // The chat square, scaled about its centre.
        const double grow = eased(PrivateSheet::partProgress(t, 0, 0.45), QEasingCurve::OutElastic);
        // The square starts at 0.6 of its size, 62.4 px, and ends at 104 px. OutElastic passes 1
        // before it settles, so the square is briefly larger than 104 px, and the fixed widget
        // size has to leave room for that.
        const double scale = 0.6 + 0.4 * grow;
        const QPointF centre(95, 64);
        const double side = 104 * scale;
        const QRectF square(centre.x() - side / 2, centre.y() - side / 2, side, side);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::primary());
        painter.drawRoundedRect(square, 28 * scale, 28 * scale);
        painter.setFont(AppIcons::font(56 * scale));
        painter.setPen(AppColors::onPrimary());
        painter.drawText(square, Qt::AlignCenter, AppIcons::glyph(Icon::ChatBubble));

        // The padlock badge comes down onto the lower right corner.
        const double drop = eased(PrivateSheet::partProgress(t, 0.3, 0.7), QEasingCurve::OutBounce);
        // Up to t = 0.3 the drop is 0 and only the square is painted.
        if (drop <= 0) return;
        painter.setOpacity(drop);
        // Falls from -24, partly above the widget, to 64. At rest the badge covers 128 to 176
        // across and 64 to 112 down, over the square's lower right corner at (147, 116).
        const double top = 88 * drop - 24;
        const QRectF badge(128, top, 48, 48);
        // An outline in the surface colour separates the badge from the square beneath it.
        painter.setPen(QPen(AppColors::surface(), 3));
        painter.setBrush(AppColors::secondary());
        painter.drawEllipse(badge);
        painter.setFont(AppIcons::font(26));
        painter.setPen(AppColors::onSecondary());
        painter.drawText(badge, Qt::AlignCenter, AppIcons::glyph(m_sheet->padlockShut() ? Icon::Lock : Icon::LockOpen));
    }

private:
    const PrivateSheet* m_sheet;
};

// The handle at the top of the sheet.
class DragHandle : public QWidget {
public:
    explicit DragHandle(QWidget* parent) : QWidget(parent) { setFixedHeight(14); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::line());
        painter.drawRoundedRect(QRectF(width() / 2.0 - 20, 4, 40, 5), 2.5, 2.5);
    }
};

// Holds one row and lets it sit lower by an offset, whatever its width.
class SlideHolder : public QWidget {
public:
    using QWidget::QWidget;
    // Only stores the pointer; the content gets its geometry at the next resize or setOffset(). It
    // should be a child of this holder, since its position is set in the holder's coordinates.
    void setContent(QWidget* content) { m_content = content; }
    void setOffset(int offset) {
        m_offset = offset;
        place();
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    void place() {
        // The content keeps the holder's full height, so with an offset of 12 its lowest 12 px are
        // clipped, and the rows below don't move.
        if (m_content) m_content->setGeometry(0, m_offset, width(), height());
    }
    QWidget* m_content = nullptr;
    int m_offset = 0;
};

// The widget owns the effect and can have only one, so the returned pointer is good until the
// widget is destroyed or given another effect.
QGraphicsOpacityEffect* fadeOf(QWidget* widget) {
    auto* effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
    return effect;
}

}  // namespace

// Maps the overall progress onto one part's window, giving 0 before it and 1 after it. For
// example, t = 0.4 in the window 0.3 to 0.7 gives 0.25. An empty window never reaches the
// division, because one of the two checks returns first.
double PrivateSheet::partProgress(double t, double start, double end) {
    end = qMin(end, 1.0);
    if (t <= start) return 0;
    if (t >= end) return 1;
    return (t - start) / (end - start);
}

// Rows start 0.09 apart and overlap: row 0 runs from 0.45 to 0.65, row 1 from 0.54 to 0.74. Row 4
// would end at 1.01, so the cap makes it finish exactly with the animation.
std::pair<double, double> PrivateSheet::rowInterval(int row) {
    const double start = 0.45 + 0.09 * row;
    return {start, qMin(0.65 + 0.09 * row, 1.0)};
}

PrivateSheet::PrivateSheet(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("private-sheet"));
    setProperty("sheetMaxWidth", kMaxWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new DragHandle(this));
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
    // Created without a parent; the scroll area takes ownership in setWidget() below.
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(0);

    auto* close = new GlyphButton(Icon::Close, QStringLiteral("Close"), 40, content);
    close->setObjectName(QStringLiteral("private-close"));
    connect(close, &QAbstractButton::clicked, this, &PrivateSheet::closeWanted);
    column->addWidget(close, 0, Qt::AlignLeft);

    m_picture = new SheetPicture(this, content);
    column->addWidget(m_picture, 0, Qt::AlignHCenter);
    column->addSpacing(16);

    // The title and lead share this parent so that a single opacity effect fades both together.
    m_texts = new QWidget(content);
    auto* texts = new QVBoxLayout(m_texts);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(10);
    auto* title = new TextLabel(QStringLiteral("Your chats and calls are private"), AppFonts::font(24, QFont::ExtraBold),
                                &AppColors::ink, m_texts);
    title->setObjectName(QStringLiteral("private-title"));
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    texts->addWidget(title);
    auto* lead = new TextLabel(QStringLiteral("End-to-End Encryption keeps your messages and calls between you and the "
                                              "people you choose. No one outside the chat, not even Quilvaret, can "
                                              "read them, listen to them or share them. This includes your:"),
                               AppFonts::body(), &AppColors::muted, m_texts);
    lead->setObjectName(QStringLiteral("private-text"));
    lead->setAlignment(Qt::AlignHCenter);
    lead->setWordWrap(true);
    texts->addWidget(lead);
    m_textFade = fadeOf(m_texts);
    column->addWidget(m_texts);
    column->addSpacing(18);

    struct Line {
        Icon icon;
        const char* text;
    };
    // The count of five is repeated in the loop below and in setT(), so adding or removing a line
    // means changing those too, along with the row arrays.
    const Line lines[5] = {{Icon::ChatBubbleOutline, "Text and voice messages"},
                           {Icon::Call, "Voice and video calls"},
                           {Icon::AttachFile, "Photos, videos and files"},
                           {Icon::LocationOn, "Location sharing"},
                           {Icon::HistoryToggleOff, "Status updates"}};
    m_rowBox = new QWidget(content);
    auto* rowColumn = new QVBoxLayout(m_rowBox);
    rowColumn->setContentsMargins(8, 0, 8, 0);
    rowColumn->setSpacing(0);
    for (int i = 0; i < 5; ++i) {
        // Each row sits in a holder so that it can slide down inside it while it fades in.
        auto* holder = new SlideHolder(m_rowBox);
        // The holder has no layout and so takes no height from its row; without a fixed height it
        // could collapse.
        holder->setFixedHeight(44);
        auto* row = new QWidget(holder);
        row->setObjectName(QStringLiteral("private-row-%1").arg(i));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(16);
        line->addWidget(new IconView(lines[i].icon, 24, &AppColors::primary, row));
        auto* text = new TextLabel(QLatin1String(lines[i].text), AppFonts::font(15, QFont::Medium), &AppColors::ink, row);
        line->addWidget(text, 1);
        holder->setContent(row);
        m_rows[i] = row;
        m_rowFades[i] = fadeOf(row);
        rowColumn->addWidget(holder);
    }
    column->addWidget(m_rowBox);
    column->addSpacing(14);

    auto* note = new TextLabel(QStringLiteral("AI answers and GIF search work differently: the app says how when you use "
                                              "them."),
                               AppFonts::small(), &AppColors::muted, content);
    note->setObjectName(QStringLiteral("private-note"));
    note->setAlignment(Qt::AlignHCenter);
    note->setWordWrap(true);
    m_noteFade = fadeOf(note);
    column->addWidget(note);
    column->addSpacing(20);

    auto* more = new FilledButton(QStringLiteral("Learn more"), false, content);
    more->setObjectName(QStringLiteral("private-learn-more"));
    connect(more, &QPushButton::clicked, this, [] {
        // When the openUrl hook is set it receives the address in place of the desktop's handler.
        const QUrl url(kWebsite + QStringLiteral("/security"));
        if (openUrl) openUrl(url);
        else QDesktopServices::openUrl(url);
    });
    column->addWidget(more);
    scroll->setWidget(content);
    // Has to come last, as setT() uses the fades, rows and picture made above. It also hides the
    // texts before the first paint; a new opacity effect would otherwise show them at its default
    // of 0.7.
    setT(0);
}

PrivateSheet::~PrivateSheet() {
    // Stops the ticks while the members that setT() touches still exist.
    if (m_animation) m_animation->stop();
}

bool PrivateSheet::animating() const {
    return m_animation && m_animation->state() == QAbstractAnimation::Running;
}

// Show events can come again after hiding, so the flag keeps the animation to the first one. An
// unset reducedMotion hook counts as motion allowed.
void PrivateSheet::showEvent(QShowEvent*) {
    if (m_started) return;
    m_started = true;
    if (reducedMotion && reducedMotion()) {
        setT(1);
        return;
    }
    // Right after the first frame.
    QPointer<PrivateSheet> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->start();
    });
}

// The progress runs linearly, so the windows are plain fractions of kDurationMs and each part
// applies its own easing in setT(). The animation deletes itself once it stops.
void PrivateSheet::start() {
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(kDurationMs);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { setT(value.toDouble()); });
    m_animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Puts the whole sheet into the state for one moment and can be called with any value, in any
// order. At t = 0.5, row 0 is a quarter through its window, which OutCubic turns into an opacity
// of about 0.58 and an offset of 5 px, while row 1 is still hidden and 12 px low.
void PrivateSheet::setT(double t) {
    m_t = qBound(0.0, t, 1.0);
    m_textFade->setOpacity(eased(partProgress(m_t, 0.35, 0.6), QEasingCurve::OutCubic));
    for (int i = 0; i < 5; ++i) {
        const auto [start, end] = rowInterval(i);
        const double p = eased(partProgress(m_t, start, end), QEasingCurve::OutCubic);
        m_rowFades[i]->setOpacity(p);
        // The cast relies on the constructor making each row a direct child of a SlideHolder;
        // another widget in between would break it. The offset shrinks to 0, so the row rises into
        // place.
        static_cast<SlideHolder*>(m_rows[i]->parentWidget())->setOffset(qRound(12 * (1 - p)));
    }
    m_noteFade->setOpacity(eased(partProgress(m_t, 0.85, 1), QEasingCurve::OutCubic));
    // The picture holds no progress of its own, so it needs a repaint after each change to m_t.
    m_picture->update();
}

// Finishes at once when the context has no root navigator; otherwise it stays suspended until the
// navigator reports the sheet's result, which is ignored.
QCoro::Task<void> showPrivateSheet(QWidget* context) {
    Navigator* navigator = Navigator::root(context);
    if (!navigator) co_return;
    auto* sheet = new PrivateSheet;
    QPointer<Navigator> guard(navigator);
    // The navigator is the receiver, so the connection ends with it. A sheet that no longer has a
    // route is left alone, which makes a repeated close request harmless.
    QObject::connect(sheet, &PrivateSheet::closeWanted, navigator, [guard, sheet] {
        if (!guard) return;
        if (Route* route = guard->routeOf(sheet)) guard->close(route, {});
    });
    co_await navigator->showForResult(sheet, RouteKind::Sheet, QStringLiteral("private-sheet"));
}
