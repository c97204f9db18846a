/*
 * Builds a column of step pairs, a clickable header with a body under it, and keeps their look in
 * line with one current index. Adding a step and choosing one both end in arrange(), which works
 * out every dot, line and content afresh from m_current. A click on a header only goes out as
 * headerTapped; m_current moves when setCurrent() is called.
 */
#include "ui/kit/stepper.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/kit/controls.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kDot = 28;      // the round number's diameter
constexpr int kIndent = 56;   // where titles and content begin
constexpr int kDotLeft = 14;  // the round number's left edge

// The round number of a step: filled in the accent once active, outlined otherwise.
class StepDot : public QWidget {
public:
    StepDot(int number, QWidget* parent) : QWidget(parent), m_number(number) {
        setFixedSize(kDot, kDot);
        // The dot lies on top of the header button, so the mouse has to pass through it for a
        // click on the number to reach the header.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setActive(bool active) {
        m_active = active;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // One pixel in on each side keeps the 1.5 wide outline inside the widget: 28 becomes a
        // circle 26 across.
        const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (m_active) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppColors::primary());
        } else {
            painter.setPen(QPen(AppColors::line().darker(120), 1.5));
            painter.setBrush(AppColors::surface());
        }
        painter.drawEllipse(circle);
        painter.setPen(m_active ? AppColors::onPrimary() : AppColors::muted());
        painter.setFont(AppFonts::font(13, QFont::Bold));
        painter.drawText(rect(), Qt::AlignCenter, QString::number(m_number));
    }

private:
    int m_number;
    bool m_active = false;
};

// The space under a header: the thin line down from the round number, and the step's content beside it.
class StepBody : public QWidget {
public:
    explicit StepBody(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The line runs at 14 + 28 / 2 = 28, the middle of the dot. This holds because header and
        // body share the column's left edge.
        painter.fillRect(QRect(kDotLeft + kDot / 2, 0, 1, height()), AppColors::line().darker(110));
    }
};

}  // namespace

Stepper::Stepper(QWidget* parent) : QWidget(parent) {
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
}

int Stepper::addStep(const QString& title, QWidget* content) {
    // Taken before the append, so it is the new step's position. The click handler captures it,
    // and it stays right because steps are only added at the end.
    const int index = count();
    Step step;
    auto* header = new HoverRow(this);
    header->setObjectName(QStringLiteral("step-%1").arg(index));
    header->setAccessibleName(title);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(kDotLeft, 10, 16, 10);
    // The gap is 56 - 14 - 28 = 14, which starts the title at kIndent, the same left edge the
    // content gets below.
    row->setSpacing(kIndent - kDotLeft - kDot);
    step.dot = new StepDot(index + 1, header);
    row->addWidget(step.dot, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = new TextLabel(title, AppFonts::font(15, QFont::DemiBold), &AppColors::ink, header);
    heading->setObjectName(QStringLiteral("step-title"));
    step.subtitle = new TextLabel(QString(), AppFonts::font(13), &AppColors::muted, header);
    step.subtitle->setObjectName(QStringLiteral("step-subtitle"));
    step.subtitle->hide();
    for (QWidget* label : {static_cast<QWidget*>(heading), static_cast<QWidget*>(step.subtitle)}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    connect(header, &QAbstractButton::clicked, this, [this, index] { emit headerTapped(index); });
    step.header = header;

    step.body = new StepBody(this);
    auto* inside = new QVBoxLayout(step.body);
    inside->setContentsMargins(kIndent, 4, 16, 16);
    // The body owns the content from here on. Changing the parent hides a widget, and arrange()
    // shows it again if its step is the current one.
    content->setParent(step.body);
    inside->addWidget(content);
    step.content = content;
    m_column->addWidget(header);
    m_column->addWidget(step.body);
    m_steps.append(step);
    // All steps are gone over, not just the new one: the step that was last until now needs its
    // line.
    arrange();
    return index;
}

void Stepper::setSubtitle(int index, const QString& text) {
    if (index < 0 || index >= count()) return;
    m_steps[index].subtitle->setText(text);
    m_steps[index].subtitle->setVisible(!text.isEmpty());
}

void Stepper::setCurrent(int index) {
    // An index outside the list leaves the current step as it was, so a step must be added before
    // it can be chosen.
    if (index < 0 || index >= count()) return;
    m_current = index;
    arrange();
}

QAbstractButton* Stepper::header(int index) const { return index >= 0 && index < count() ? m_steps[index].header : nullptr; }
TextLabel* Stepper::subtitle(int index) const { return index >= 0 && index < count() ? m_steps[index].subtitle : nullptr; }
QWidget* Stepper::content(int index) const { return index >= 0 && index < count() ? m_steps[index].content : nullptr; }

void Stepper::arrange() {
    for (int i = 0; i < count(); ++i) {
        const Step& step = m_steps[i];
        static_cast<StepDot*>(step.dot)->setActive(isActive(i));
        step.header->setProperty("active", isActive(i));
        // The last step draws no line under it once closed.
        step.body->setVisible(i == m_current || i < count() - 1);
        step.content->setVisible(i == m_current);
        // With three steps and m_current at 1, step 0 shows a bare line at least 16 tall, step 1
        // its content, and step 2 no body. Zero hands the height back to the layout.
        step.body->setMinimumHeight(i == m_current ? 0 : 16);
    }
}
