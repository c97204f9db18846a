// Choosing among a few options: chips (a tappable pill, or one that stays chosen) and a segmented switch
// of equal segments of which exactly one is chosen.
#pragma once

#include <QAbstractButton>
#include <QList>
#include <QStringList>
#include <QWidget>

class QPainter;
class QRectF;

// The round check mark of a row that can be picked (a message in selection mode): a filled accent circle
// with a tick while picked, else an empty ring. `box` is the mark's square.
void paintCheckMark(QPainter& painter, const QRectF& box, bool checked);

// A pill with a text. A choice chip (checkable) shows a tick and the soft primary colours while chosen.
class Chip : public QAbstractButton {
    Q_OBJECT
public:
    explicit Chip(const QString& text, bool choice = false, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // A chosen choice chip shows only its colours, without the tick.
    void setTick(bool tick) {
        m_tick = tick;
        updateGeometry();
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool m_hover = false;
    bool m_tick = true;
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

class GlyphButton;

// A line of chips that moves sideways when they do not all fit: it never shows a scroll bar and never
// cuts a chip. Only whole chips show; a round arrow at either end (keyed "chips-back" and "chips-next")
// and the wheel move the line a chip at a time, and the chosen chip is kept in view.
class ChipLine : public QWidget {
    Q_OBJECT
public:
    explicit ChipLine(QWidget* parent = nullptr);
    void setChips(const QList<Chip*>& chips);  // takes them; the old ones go
    const QList<Chip*>& chips() const { return m_chips; }
    void setGap(int gap);
    // Moves the line so that the chip shows whole.
    void bringIntoView(const Chip* chip);
    // The first chip the line shows.
    int first() const { return m_first; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // The chips from `first` that show whole in the width, given which arrows take room.
    int fitting(int first, bool back, bool next) const;
    // The last chip shown when the line starts at `first`.
    int lastShown(int first) const;
    void step(int by);
    void arrange();
    QList<Chip*> m_chips;
    GlyphButton* m_back;
    GlyphButton* m_next;
    int m_first = 0;
    int m_gap = 6;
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
