// Choosing among a few options: chips (a tappable pill, or one that stays chosen) and a segmented switch
// of equal segments of which exactly one is chosen.
#pragma once

#include <QAbstractButton>
#include <QList>
#include <QStringList>
#include <QWidget>

// A pill with a text. A choice chip (checkable) shows a tick and the soft primary colours while chosen.
class Chip : public QAbstractButton {
    Q_OBJECT
public:
    explicit Chip(const QString& text, bool choice = false, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool m_hover = false;
};

// A row of chips that wraps onto more lines when the width runs out.
class ChipRow : public QWidget {
    Q_OBJECT
public:
    explicit ChipRow(QWidget* parent = nullptr);
    void setChips(const QList<Chip*>& chips);  // takes them; the old ones go
    const QList<Chip*>& chips() const { return m_chips; }
    // The space between chips, across and down (8 unless set).
    void setGap(int gap);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int arrange(int width, bool place);
    QList<Chip*> m_chips;
    int m_gap = 8;
};

// Equal segments side by side in one rounded track; the chosen one is filled.
class SegmentedSwitch : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedSwitch(const QStringList& labels, QWidget* parent = nullptr);
    int current() const { return m_current; }
    void setCurrent(int index);  // quietly
    QAbstractButton* segment(int index) const { return m_segments.value(index); }
    QSize sizeHint() const override;

signals:
    // A tap on a segment, chosen or not.
    void chosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QAbstractButton*> m_segments;
    int m_current = 0;
};
