#include "ui/safety/panic_black.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app/bug_log.h"
#include "core/base/clock_timer.h"
#include "ui/kit/page_elements.h"
#include "ui/lock/pattern_pad.h"
#include "ui/lock/pin_pad.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

PanicBlack::PanicBlack(const QString& method, CodeCheck check, Stop stop, std::chrono::milliseconds padShown,
                       QWidget* parent)
    : QWidget(parent), m_check(std::move(check)), m_stop(std::move(stop)), m_padShown(padShown) {
    setObjectName(QStringLiteral("panic-black"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // the pad scrolls when the window is too short for it
    QScrollArea* scroll = clearScrollArea(this);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    if (method == QLatin1String("pattern")) {
        auto* pad = new PatternPad(true, 4, this);
        connect(pad, &PatternPad::done, this, [this](const QString& code) { BugLog::runUncaught(submit(code)); });
        m_pad = pad;
    } else {
        auto* pad = new PinPad(true, 4, this);
        connect(pad, &PinPad::done, this, [this](const QString& code) { BugLog::runUncaught(submit(code)); });
        m_pad = pad;
    }
    m_noteLine = new TextLabel(QString(), AppFonts::font(14, QFont::DemiBold), &AppColors::onBrand, page);
    m_noteLine->setObjectName(QStringLiteral("panic-black-note"));
    m_noteLine->setWordWrap(true);
    m_noteLine->setAlignment(Qt::AlignHCenter);
    m_noteLine->setFixedWidth(360);
    m_noteLine->hide();
    layout->addStretch(1);
    layout->addWidget(m_noteLine, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    layout->addWidget(m_pad, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    scroll->setWidget(page);
    // Faint: readable up close, not across a room. A veil of black over the pad and its note, not an
    // opacity effect, which left its last picture on the window once this screen went.
    m_veil = new BlackVeil(this);
    m_veil->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_veil->hide();
    m_pad->hide();
    m_hide = new ClockTimer(this);
    connect(m_hide, &ClockTimer::timeout, this, &PanicBlack::hidePad);
}

void PanicBlack::BlackVeil::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, qRound(255 * (1 - kPadOpacity))));
}

void PanicBlack::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_veil->setGeometry(rect());
}

bool PanicBlack::padShown() const { return !m_pad->isHidden(); }

bool PanicBlack::noteShown() const { return !m_noteLine->isHidden(); }

void PanicBlack::setNote(const std::optional<QString>& note) {
    if (note == m_note) return;
    m_note = note;
    m_noteLine->setText(note.value_or(QString()));
    // the page sits in a scroll area, whose layout asks no height for the wrapped width: the line says it
    m_noteLine->setFixedHeight(std::max(m_noteLine->heightForWidth(m_noteLine->width()), 0));
    if (!note) {
        m_noteLine->hide();
        if (!padShown()) m_veil->hide();
        return;
    }
    m_noteLine->show();
    m_veil->setGeometry(rect());
    m_veil->show();
    m_veil->raise();
    if (!padShown()) m_hide->start(m_padShown);
}

void PanicBlack::showPad() {
    m_pad->show();
    m_veil->setGeometry(rect());
    m_veil->show();
    m_veil->raise();
    m_pad->setFocus(Qt::OtherFocusReason);
    if (m_note) m_noteLine->show();
    m_hide->start(m_padShown);
}

void PanicBlack::hidePad() {
    m_hide->stop();
    m_pad->hide();
    m_noteLine->hide();
    m_veil->hide();
}

void PanicBlack::mousePressEvent(QMouseEvent* event) {
    // a tap anywhere brings the pad; while it shows, taps beside it do nothing
    if (!padShown()) showPad();
    event->accept();
}

void PanicBlack::keyPressEvent(QKeyEvent* event) {
    // there is no way back from this screen but the code
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) return event->accept();
    QWidget::keyPressEvent(event);
}

void PanicBlack::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
}

QCoro::Task<void> PanicBlack::submit(QString code) {
    if (m_trying || !m_check) co_return;
    m_trying = true;
    QPointer<PanicBlack> self(this);
    // Kept in the frame: the screen may go while the check runs.
    CodeCheck check = m_check;
    Stop stop = m_stop;
    QCoro::Task<UnlockResult> checking = check(std::move(code));
    const UnlockResult result = co_await checking;
    if (result == UnlockResult::Unlocked) {
        // the app is unlocked; the recording stops and the lock screen leaves this screen by itself
        if (stop) {
            QCoro::Task<void> stopping = stop();
            co_await stopping;
        }
        if (self) m_trying = false;
        co_return;
    }
    // nothing says the code was wrong: the pad just goes
    if (!self) co_return;
    hidePad();
    m_trying = false;
}
