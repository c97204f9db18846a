// A month of days to pick one from, drawn in the theme: the month and year with arrows to the months
// before and after, the weekday letters from Monday, and the days as round cells. Days outside the range
// show faded and cannot be picked; the picked day is filled in `primary`, today has a ring.
#pragma once

#include <QDate>
#include <QWidget>

class GlyphButton;
class TextLabel;

class DatePicker : public QWidget {
    Q_OBJECT
public:
    explicit DatePicker(QWidget* parent = nullptr);

    QDate selectedDate() const { return m_selected; }
    // Picks the day (kept within the range) and shows its month.
    void setSelectedDate(const QDate& date);
    QDate minimumDate() const { return m_min; }
    QDate maximumDate() const { return m_max; }
    void setDateRange(const QDate& first, const QDate& last);
    // The first day of the month on show.
    QDate shownMonth() const { return m_month; }
    void showMonth(const QDate& anyDay);
    // The cell of a day of the month on show, in the picker's coordinates; empty for other days.
    QRect cellOf(const QDate& date) const;

    QSize sizeHint() const override;

signals:
    void picked(const QDate& date);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect grid() const;
    QDate firstCell() const;
    bool pickable(const QDate& date) const;
    void refresh();

    QDate m_selected;
    QDate m_min;
    QDate m_max;
    QDate m_month;
    TextLabel* m_title;
    GlyphButton* m_previous;
    GlyphButton* m_next;
};
