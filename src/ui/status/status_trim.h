// The trim sheet of a status video: a two-thumb slider over the video picks the part to post, with its
// start, end and length, the sentence saying how many statuses it goes up as, and "Just 60 seconds" for a
// video longer than one part.
#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>
#include <optional>
#include <utility>

class RangeSlider;
class TextLabel;
class QPushButton;

class StatusTrimSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kShortestMs = 1'000;
    static constexpr qint64 kMinuteMs = 60'000;

    StatusTrimSheet(qint64 lengthMs, std::optional<qint64> fromMs, std::optional<qint64> toMs, QWidget* parent = nullptr);

    double start() const { return m_start; }
    double end() const { return m_end; }
    // The range's length in whole milliseconds.
    qint64 rangeLength() const;
    // "Goes up as one status." or how many statuses of up to 60 seconds it goes up as.
    QString partsText() const;
    // A move of the slider: taken only when the end lies at least a second after the start.
    void move(double start, double end);
    // "Just 60 seconds": a minute from the start, moved back when it would run past the end.
    void oneMinute();
    RangeSlider* slider() const { return m_slider; }

signals:
    // Done: the range in whole milliseconds; Cancel: nothing.
    void finished(std::optional<std::pair<qint64, qint64>> range);

private:
    void refresh();

    qint64 m_length;
    double m_start = 0;
    double m_end = 0;
    RangeSlider* m_slider;
    TextLabel* m_from;
    TextLabel* m_long;
    TextLabel* m_to;
    TextLabel* m_parts;
};

// Shows the sheet over the window and answers the picked range in whole milliseconds, or none when it was
// cancelled.
QCoro::Task<std::optional<std::pair<qint64, qint64>>> showStatusTrim(QWidget* context, qint64 lengthMs,
                                                                      std::optional<qint64> fromMs,
                                                                      std::optional<qint64> toMs);
