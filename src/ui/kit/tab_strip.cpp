/*
 * Lays out checkable buttons in a row and keeps one of them checked. Clicks and calls from the
 * owner both go through setCurrent(), which sets the tabs first and emits currentChanged only for
 * a new index. Each tab paints its own label and bar, while the strip paints the hairline beneath
 * them.
 */
#include "ui/kit/tab_strip.h"

#include <QHBoxLayout>
#include <QPainter>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kBar = 3;
constexpr int kPad = 16;

class StripTab : public QAbstractButton {
public:
    StripTab(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setAccessibleName(text);
        setCheckable(true);
        setFont(AppFonts::button());
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * kPad, TabStrip::kHeight};
    }

protected:
    void enterEvent(QEnterEvent*) override {
        m_hover = true;
        update();
    }
    void leaveEvent(QEvent*) override {
        m_hover = false;
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The lowest pixel row is left out so that the strip's hairline, painted before its
        // children, still shows under a hovered tab.
        if (m_hover && !isChecked()) painter.fillRect(rect().adjusted(0, 0, 0, -1), AppColors::primarySoft());
        painter.setFont(font());
        painter.setPen(isChecked() ? AppColors::primary() : AppColors::muted());
        // The bar's height is kept free whether or not the tab is checked, so the label does not
        // jump when it is chosen.
        painter.drawText(rect().adjusted(4, 0, -4, -kBar), Qt::AlignCenter,
                         QFontMetrics(font()).elidedText(text(), Qt::ElideRight, width() - 8));
        if (isChecked()) {
            // The bar reaches 6 past the text on each side, but stays 4 off the tab's edges. In a
            // tab 100 wide, a text of 60 gives a bar of 72, and a text of 90 gives 92 instead of
            // 102.
            const int textWidth = std::min(width() - 8, QFontMetrics(font()).horizontalAdvance(text()) + 12);
            const QRectF bar((width() - textWidth) / 2.0, height() - kBar, textWidth, kBar);
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppColors::primary());
            painter.drawRoundedRect(bar, 1.5, 1.5);
        }
    }

private:
    bool m_hover = false;
};

}  // namespace

TabStrip::TabStrip(const QStringList& labels, const QStringList& keys, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto* tab = new StripTab(labels[i], this);
        // With fewer keys than labels, value() answers an empty string and the name is just
        // "tab-".
        tab->setObjectName(QStringLiteral("tab-") + keys.value(i));
        tab->setChecked(i == 0);
        connect(tab, &QAbstractButton::clicked, this, [this, i] { setCurrent(i); });
        m_tabs.append(tab);
        row->addWidget(tab, 1);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
}

void TabStrip::setCurrent(int index) {
    if (index < 0 || index >= m_tabs.size()) return;
    // This runs even for the current tab: the click has already toggled that button off, and
    // returning first would leave no tab checked.
    for (int i = 0; i < m_tabs.size(); ++i) m_tabs[i]->setChecked(i == index);
    if (index == m_current) return;
    // Stored before the signal, so a listener that asks current() gets the new index.
    m_current = index;
    emit currentChanged(index);
}

QSize TabStrip::sizeHint() const {
    int width = 0;
    for (QAbstractButton* tab : m_tabs) width += tab->sizeHint().width();
    return {width, kHeight};
}

void TabStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRect(0, height() - 1, width(), 1), AppColors::line());
}
