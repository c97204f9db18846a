// Small controls of sheets and dialogs: a switch, a tappable row, a check row and a divider, all drawn
// from the theme.
#pragma once

#include <QAbstractButton>
#include <QWidget>

class TextLabel;

// An on/off switch.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 26}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A row with a text and a switch at its end; tapping the row flips the switch.
class SwitchRow : public QWidget {
    Q_OBJECT
public:
    SwitchRow(const QString& text, bool on, QWidget* parent = nullptr);
    Switch* toggle() const { return m_switch; }
    bool isOn() const;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Switch* m_switch;
};

// A tappable row whose ground turns `primarySoft` under the pointer or while it is pressed.
class HoverRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit HoverRow(QWidget* parent = nullptr);

protected:
    // Paints the ground; rows that draw more call it first.
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool m_hover = false;
};

// A row of text that answers a tap.
class TapRow : public HoverRow {
    Q_OBJECT
public:
    explicit TapRow(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // A quieter row (the "Not now" of a list of choices) in the muted colour.
    void setMuted(bool muted);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_muted = false;
};

// A check box with a title and an optional line under it; tapping anywhere on the row ticks it.
class CheckRow : public QAbstractButton {
    Q_OBJECT
public:
    CheckRow(const QString& title, const QString& line = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_line;
};

// A thin line across.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
