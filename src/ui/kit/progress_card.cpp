/*
 * Shows the progress of a task as a thin bar, alone or in a dialog card with a title and a line of
 * text. The bar has two modes, chosen by whether m_fraction holds a value: a filled part, or a
 * sweep driven by a timer that runs only in that mode. ProgressCard::show puts the card on the
 * Navigator, its setters pass values on, and dismiss takes its route away.
 */
#include "ui/kit/progress_card.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

LinearProgress::LinearProgress(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("linear-progress"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(6);
    m_sweep.setInterval(16);
    connect(&m_sweep, &QTimer::timeout, this, [this] {
        // The phase runs from 0 to 99 at 16 ms a step, so one sweep takes about 1.6 seconds.
        m_phase = (m_phase + 1) % 100;
        update();
    });
    m_sweep.start();
}

void LinearProgress::setFraction(std::optional<double> fraction) {
    if (fraction) fraction = qBound(0.0, *fraction, 1.0);
    m_fraction = fraction;
    if (m_fraction) m_sweep.stop();
    else m_sweep.start();
    // The percentage is cut, not rounded, so 0.996 is announced as 99 percent. Without a fraction
    // the name is cleared, so no old number lingers.
    setAccessibleName(m_fraction ? QString::number(int(*m_fraction * 100)) + QStringLiteral(" percent") : QString());
    update();
}

void LinearProgress::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(0, 0.5, 0, -0.5);
    const qreal radius = track.height() / 2;
    QPainterPath clip;
    clip.addRoundedRect(track, radius, radius);
    // Clipping to the rounded track lets both fills below be plain rectangles and still get round
    // ends.
    painter.setClipPath(clip);
    painter.fillRect(track, AppColors::primarySoft());
    QRectF filled = track;
    if (m_fraction) {
        filled.setWidth(track.width() * *m_fraction);
    } else {
        // A third of the track sliding across and out.
        const qreal length = track.width() / 3;
        // On a 300 px track the piece is 100 long: its left edge is at -100 in phase 0, at 100 in
        // phase 50 and at 296 in phase 99, so the jump back to the start is hardly seen.
        filled.setLeft(track.left() - length + (track.width() + length) * m_phase / 100.0);
        // setLeft keeps the right edge and so changes the width; the length has to be set after
        // it.
        filled.setWidth(length);
    }
    painter.fillRect(filled, AppColors::primary());
}

ProgressCard::ProgressCard(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* heading = new TextLabel(title, AppFonts::font(19, QFont::DemiBold), &AppColors::ink, this);
    heading->setObjectName(QStringLiteral("dialog-title"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    m_bar = new LinearProgress(this);
    column->addWidget(m_bar);
    m_line = new TextLabel({}, AppFonts::body(), &AppColors::muted, this);
    m_line->setObjectName(QStringLiteral("progress-line"));
    m_line->setWordWrap(true);
    column->addWidget(m_line);
    setMinimumWidth(360);
}

void ProgressCard::setFraction(std::optional<double> fraction) { m_bar->setFraction(fraction); }
void ProgressCard::setLine(const QString& line) { m_line->setText(line); }
QString ProgressCard::line() const { return m_line->text(); }

// The result is a QPointer because the card can be destroyed while the caller still holds it;
// check it before each use. It is null from the start when no navigator is found.
QPointer<ProgressCard> ProgressCard::show(QWidget* context, const QString& title, const QString& name) {
    Navigator* root = Navigator::root(context);
    if (!root) return nullptr;
    auto* card = new ProgressCard(title);
    card->setObjectName(name);
    root->showOverlay(card, RouteKind::Dialog, name, false);
    return card;
}

void ProgressCard::dismiss() {
    Navigator* root = Navigator::root(this);
    if (!root) return;
    // A card whose route is missing or no longer active is left alone, so a late dismiss does
    // nothing.
    if (Route* route = root->routeOf(this); route && route->isActive()) root->remove(route);
}
