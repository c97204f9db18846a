#include "ui/safety/panic_black.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "core/app/bug_log.h"
#include "core/base/clock_timer.h"
#include "ui/lock/pattern_pad.h"
#include "ui/lock/pin_pad.h"

PanicBlack::PanicBlack(const QString& method, CodeCheck check, Stop stop, std::chrono::milliseconds padShown,
                       QWidget* parent)
    : QWidget(parent), m_check(std::move(check)), m_stop(std::move(stop)), m_padShown(padShown) {
    setObjectName(QStringLiteral("panic-black"));
    auto* layout = new QVBoxLayout(this);
    if (method == QLatin1String("pattern")) {
        auto* pad = new PatternPad(true, 4, this);
        connect(pad, &PatternPad::done, this, [this](const QString& code) { BugLog::runUncaught(submit(code)); });
        m_pad = pad;
    } else {
        auto* pad = new PinPad(true, 4, this);
        connect(pad, &PinPad::done, this, [this](const QString& code) { BugLog::runUncaught(submit(code)); });
        m_pad = pad;
    }
    // Faint: readable up close, not across a room.
    auto* faint = new QGraphicsOpacityEffect(m_pad);
    faint->setOpacity(0.18);
    m_pad->setGraphicsEffect(faint);
    layout->addWidget(m_pad, 0, Qt::AlignCenter);
    m_pad->hide();
    m_hide = new ClockTimer(this);
    connect(m_hide, &ClockTimer::timeout, m_pad, &QWidget::hide);
}

bool PanicBlack::padShown() const { return !m_pad->isHidden(); }

void PanicBlack::showPad() {
    m_pad->show();
    m_pad->setFocus(Qt::OtherFocusReason);
    m_hide->start(m_padShown);
}

void PanicBlack::mousePressEvent(QMouseEvent* event) {
    showPad();
    QWidget::mousePressEvent(event);
}

void PanicBlack::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
}

QCoro::Task<void> PanicBlack::submit(QString code) {
    if (m_trying || !m_check) co_return;
    m_trying = true;
    showPad();
    QPointer<PanicBlack> self(this);
    // Kept in the frame: the screen may go while the check runs.
    CodeCheck check = m_check;
    Stop stop = m_stop;
    const UnlockResult result = co_await check(std::move(code));
    if (self) m_trying = false;
    if (result == UnlockResult::Unlocked && stop) co_await stop();
}
