/*
 * Draws a round transfer indicator and binds one to a single upload. The constructor and set of
 * ProgressCircle both end in apply, which brings object name, spoken text, size, timer and repaint
 * in line with the stored state; paintEvent then only reads the fields. UploadCircle stores no
 * progress itself: a signal from the upload registry or the session runs refresh, which reads both
 * afresh, lets stateFor pick the state and hands it to the inner circle.
 */
#include "ui/kit/progress_circle.h"

#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "core/net/upload_progress.h"
#include "core/session/session.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_icons.h"

ProgressCircle::ProgressCircle(CircleState state, std::optional<double> fraction, int size, bool upload,
                               QColor colour, QWidget* parent)
    : QWidget(parent), m_state(state), m_fraction(fraction), m_size(size), m_upload(upload), m_colour(colour) {
    m_turn.setInterval(16);
    connect(&m_turn, &QTimer::timeout, this, [this] {
        // Six degrees every 16 ms makes 60 steps a turn, so about one second; the modulo keeps the
        // angle within 0 to 359.
        m_angle = (m_angle + 6) % 360;
        update();
    });
    apply();
}

void ProgressCircle::set(CircleState state, std::optional<double> fraction) {
    m_state = state;
    m_fraction = fraction;
    apply();
}

const char* ProgressCircle::stateName(CircleState state) {
    switch (state) {
    case CircleState::Waiting: return "waiting";
    case CircleState::Going: return "going";
    case CircleState::Paused: return "paused";
    case CircleState::Done: return "done";
    }
    return "done";
}

QString ProgressCircle::spokenLabel(CircleState state, std::optional<double> fraction, bool upload) {
    switch (state) {
    case CircleState::Waiting: return upload ? QStringLiteral("Waiting to send") : QStringLiteral("Waiting");
    case CircleState::Going:
        // Rounded down, so 0.996 is read out as 99 percent and 100 is kept for a full 1. A
        // fraction that is not known is read as 0 percent.
        return QString::number(int(std::floor(qBound(0.0, fraction.value_or(0), 1.0) * 100))) +
               QStringLiteral(" percent");
    case CircleState::Paused: return QStringLiteral("Paused");
    case CircleState::Done: return {};
    }
    return {};
}

void ProgressCircle::apply() {
    const bool done = m_state == CircleState::Done;
    setObjectName(done ? QString() : QStringLiteral("circle-") + QLatin1String(stateName(m_state)));
    setAccessibleName(spokenLabel(m_state, m_fraction, m_upload));
    // Done has a size of 0 by 0, so a finished circle gives up its room in a layout; leaving Done
    // brings the full square back.
    setFixedSize(sizeHint());
    if (m_state == CircleState::Waiting) m_turn.start();
    else m_turn.stop();
    updateGeometry();
    update();
}

QSize ProgressCircle::sizeHint() const {
    return m_state == CircleState::Done ? QSize(0, 0) : QSize(m_size, m_size);
}

void ProgressCircle::paintEvent(QPaintEvent*) {
    if (m_state == CircleState::Done) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(0, 0, m_size, m_size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::progressDisc());
    painter.drawEllipse(disc);

    const qreal inset = m_size / 14.0, stroke = m_size / 20.0;
    // A pen paints half its width on either side of the path, hence the extra half stroke: at size
    // 56 the inset is 4 and the stroke 2.8, so the path lies 5.4 inside the disc.
    const QRectF ring = disc.adjusted(inset + stroke / 2, inset + stroke / 2, -inset - stroke / 2, -inset - stroke / 2);
    QColor track = m_colour;
    track.setAlphaF(0.25f);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(track, stroke));
    painter.drawEllipse(ring);
    painter.setPen(QPen(m_colour, stroke, Qt::SolidLine, Qt::RoundCap));
    if (m_state == CircleState::Waiting) {
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock; negating
        // the start makes the quarter arc travel clockwise.
        painter.drawArc(ring, -m_angle * 16, 90 * 16);
    } else {
        const double fraction = qBound(0.0, m_fraction.value_or(0), 1.0);
        // Starts at the top and runs clockwise because the span is negative: 0.5 gives -2880, half
        // a turn. A paused circle takes this branch too and keeps the part it had reached.
        if (fraction > 0) painter.drawArc(ring, 90 * 16, -int(fraction * 360 * 16));
    }

    const Icon icon = m_state == CircleState::Paused ? Icon::Pause : m_upload ? Icon::ArrowUp : Icon::ArrowDown;
    painter.setFont(AppIcons::font(m_size * 0.45));
    painter.setPen(m_colour);
    painter.drawText(disc, Qt::AlignCenter, AppIcons::glyph(icon));
}

UploadCircle::UploadCircle(Session* session, QString key, int size, QColor colour, QWidget* parent)
    : QWidget(parent), m_session(session), m_key(std::move(key)) {
    setObjectName(QStringLiteral("uploading"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_circle = new ProgressCircle(CircleState::Waiting, std::nullopt, size, true, colour, this);
    layout->addWidget(m_circle);
    connect(&UploadProgress::instance(), &UploadProgress::changed, this, &UploadCircle::refresh);
    // Without a session, or once it has been destroyed, refresh treats the upload as online.
    if (session) connect(session, &Session::changed, this, &UploadCircle::refresh);
    refresh();
}

CircleState UploadCircle::stateFor(bool offline, std::optional<double> fraction) {
    if (offline) return CircleState::Paused;
    // Both ends count as waiting: 0.4 is going, while 0 and 1 show the turning arc. Done is not
    // among the results, so this circle does not collapse by itself.
    if (!fraction || *fraction <= 0 || *fraction >= 1) return CircleState::Waiting;
    return CircleState::Going;
}

void UploadCircle::refresh() {
    const std::optional<double> fraction = UploadProgress::instance().value(m_key);
    const bool offline = m_session && !m_session->online();
    m_circle->set(stateFor(offline, fraction), fraction);
}
