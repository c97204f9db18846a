/*
 * Collects digits in one string and reports it when OK is pressed. Clicks on the PinKey buttons
 * and keyboard input both end in PinPad::press, the one place that changes m_digits, so the length
 * limits hold for either. Each change sends enteredChanged, on which PinDots measures and repaints
 * itself from the pad's entered(). The helper widgets are children of the pad and keep no copy of
 * the digits.
 */
#include "ui/lock/pin_pad.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr int kDot = 14;
constexpr int kDotRim = 2;
constexpr int kDotMargin = 6;
constexpr int kKeyWidth = 72;
constexpr int kKeyHeight = 60;
constexpr int kMinDots = 4;

// The dots: one per entered digit, never fewer than four, the entered ones filled.
class PinDots : public QWidget {
public:
    explicit PinDots(PinPad* pad) : QWidget(pad), m_pad(pad) {
        setObjectName(QStringLiteral("pin-dots"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // From the fifth digit on the row gets wider, so the layout has to ask for the size hint
        // again; a repaint alone would leave the new dot without room.
        connect(pad, &PinPad::enteredChanged, this, [this] {
            updateGeometry();
            update();
        });
    }
    int count() const { return std::max<int>(kMinDots, int(m_pad->entered().size())); }
    // Each dot takes 14 + 2 * 6 = 26, so the smallest row is 4 * 26 = 104 wide and 26 high.
    QSize sizeHint() const override { return {count() * (kDot + 2 * kDotMargin), kDot + 2 * kDotMargin}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = m_pad->padColour();
        const int n = count();
        const int step = kDot + 2 * kDotMargin;
        // Centres the row in whatever width the widget got, then skips the first dot's margin: at
        // a width of 104 with four dots the first starts at 6, the next at 32.
        const int left = (width() - n * step) / 2 + kDotMargin;
        const int top = (height() - kDot) / 2;
        for (int i = 0; i < n; ++i) {
            // The rim is 2 wide and centred on the outline, so the outline is drawn 1 further in
            // on each side and the dot measures 14 in all.
            const QRectF dot(left + i * step + kDotRim / 2.0, top + kDotRim / 2.0, kDot - kDotRim, kDot - kDotRim);
            painter.setPen(QPen(colour, kDotRim));
            painter.setBrush(i < m_pad->entered().size() ? QBrush(colour) : Qt::NoBrush);
            painter.drawEllipse(dot);
        }
    }

private:
    PinPad* m_pad;
};

// One key: a rounded button tinted with the pad colour, with a digit or an icon.
class PinKey : public QPushButton {
public:
    PinKey(PinPad* pad, const QString& key) : QPushButton(pad), m_pad(pad), m_key(key) {
        setObjectName(QStringLiteral("pin-") + key);
        setFixedSize(kKeyWidth, kKeyHeight);
        // Keys take no focus, so a click leaves the keyboard with the pad and typing can go on.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        if (key == QLatin1String("<")) {
            setAccessibleName(QStringLiteral("Delete"));
        } else if (key == QLatin1String("ok")) {
            setAccessibleName(QStringLiteral("OK"));
        } else {
            setText(key);
            setAccessibleName(key);
        }
        connect(this, &QPushButton::clicked, pad, [pad, key] { pad->press(key); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const QColor colour = m_pad->padColour();
        QColor tint = colour;
        // Pressed takes precedence over hovered, as the pointer is normally over a key while it is
        // held down.
        tint.setAlphaF(isDown() ? 0.2 : underMouse() ? 0.14 : 0.08);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(rect()), 16, 16);
        painter.setPen(colour);
        if (m_key == QLatin1String("<") || m_key == QLatin1String("ok")) {
            painter.setFont(AppIcons::font(26));
            painter.drawText(rect(), Qt::AlignCenter,
                             AppIcons::glyph(m_key == QLatin1String("<") ? Icon::Backspace : Icon::Check));
        } else {
            painter.setFont(AppFonts::font(24, QFont::DemiBold));
            painter.drawText(rect(), Qt::AlignCenter, m_key);
        }
    }

private:
    PinPad* m_pad;
    QString m_key;
};

}  // namespace

PinPad::PinPad(bool light, int minLength, QWidget* parent) : QWidget(parent), m_light(light), m_minLength(minLength) {
    setObjectName(QStringLiteral("pin-pad"));
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    layout->addWidget(new PinDots(this), 0, Qt::AlignHCenter);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    const QString keys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "<", "0", "ok"};
    // Fills row by row, three to a row: "<" at index 9 goes to row 3, column 0, and "ok" at index
    // 11 to row 3, column 2.
    for (int i = 0; i < 12; ++i) grid->addWidget(new PinKey(this, keys[i]), i / 3, i % 3);
    layout->addLayout(grid);
    layout->setAlignment(grid, Qt::AlignHCenter);
}

QColor PinPad::padColour() const { return m_light ? QColor(Qt::white) : AppColors::ink(); }

// A key that has no effect returns early and sends no signal: delete on an empty entry, OK on too
// few digits, or a digit when 12 are already in. Any other string would be appended as it is, so
// callers must pass only the documented keys.
void PinPad::press(const QString& key) {
    if (key == QLatin1String("<")) {
        if (m_digits.isEmpty()) return;
        m_digits.chop(1);
    } else if (key == QLatin1String("ok")) {
        if (m_digits.size() < m_minLength) return;
        // The entry is emptied before either signal goes out, so the dots are already clear and
        // entered() is empty when the receiver of done runs. The code survives in the local copy.
        const QString code = std::exchange(m_digits, QString());
        emit enteredChanged();
        emit done(code);
        return;
    } else {
        if (m_digits.size() >= kMaxDigits) return;
        m_digits.append(key);
    }
    emit enteredChanged();
}

void PinPad::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Backspace) {
        press(QStringLiteral("<"));
    } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Compares against '0' to '9' directly, so digits of other scripts are not taken. The size
        // test comes first because many keys carry no text, and indexing an empty string is not
        // allowed.
        press(QStringLiteral("ok"));
    } else if (event->text().size() == 1 && event->text()[0] >= u'0' && event->text()[0] <= u'9') {
        press(event->text());
    } else {
        QWidget::keyPressEvent(event);
        return;
    }
    // Reached for each key the pad handles, even when press ignored it, so that an Enter on a
    // short code does not travel on to the parent widget.
    event->accept();
}

// Takes the focus whenever the pad appears, so a code can be typed without clicking first.
void PinPad::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
}
