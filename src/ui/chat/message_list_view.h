// The message list on screen: a bottom-anchored, virtualised view of a MessageListModel. Its scroll
// offset runs from 0 (the newest message at the bottom edge) towards older messages; only the rows near
// the visible part are measured and painted. The rows hold no widget: a screen may lay live elements over
// the viewport at the places rows keep for them, moving them on `rowsPlaced`. Row heights are kept per
// row key and width, so a reload that keeps a row keeps its height.
#pragma once

#include <QAbstractScrollArea>
#include <QEasingCurve>
#include <QHash>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

#include "ui/chat/message_list_model.h"

class QVariantAnimation;

// Paints the rows of the message list: day chips and the unread line itself, and each message row
// through one replaceable painter with its height-for-width.
class MessageRowDelegate {
public:
    using Painter = std::function<void(QPainter& painter, const QRect& rect, const MessageRowState& state)>;
    using Sizer = std::function<int(const MessageRowState& state, int width)>;
    using Labeller = std::function<QString(const MessageRowState& state)>;

    static constexpr int kDayChipHeight = 8 + 24 + 8;
    static constexpr int kUnreadLineHeight = 8 + 28 + 8;

    MessageRowDelegate();

    // Replaces how one message row is painted and how tall it is at a width.
    void setMessagePainter(Painter painter, Sizer sizer);
    // Replaces what screen readers read for a message row (the row's text unless set).
    void setMessageLabel(Labeller labeller) { m_labeller = std::move(labeller); }
    // Whether the ground under the list is dark, asked at each paint: the list's own marks (day chips, the
    // unread line, system and call chips) take that brightness. Unset, they take the theme's.
    void setMarksDark(std::function<bool()> dark) { m_marksDark = std::move(dark); }
    QString label(const MessageListModel& model, int row) const;

    int height(const MessageListModel& model, int row, int width) const;
    // A guess for rows not measured yet.
    int estimate(const MessageListModel& model, int row) const;
    void paint(QPainter& painter, const QRect& rect, const MessageListModel& model, int row) const;

    // The stand-in message row: the text on a plain rounded box, own messages on the right, with the
    // time under it.
    static void paintPlainMessage(QPainter& painter, const QRect& rect, const MessageRowState& state);
    static int plainMessageHeight(const MessageRowState& state, int width);

private:
    Painter m_painter;
    Sizer m_sizer;
    Labeller m_labeller;
    std::function<bool()> m_marksDark;
};

class MessageListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kPadSides = 10;
    // On a wide window the rows keep to a centred column of this width, so bubbles stay near each other
    // and away from the window's edges.
    static constexpr int kReadingWidth = 920;
    static constexpr int kPadTop = 8;     // above the oldest row
    static constexpr int kPadBottom = 6;  // below the newest row
    static constexpr int kCacheExtent = 250;

    explicit MessageListView(MessageListModel* model, QWidget* parent = nullptr);
    ~MessageListView() override;

    MessageListModel* model() const { return m_model; }
    MessageRowDelegate& delegate() { return m_delegate; }

    // Scroll offset from the newest end, and its largest value.
    qreal offset() const { return m_offset; }
    qreal maxOffset() const;
    qreal visibleHeight() const { return viewport()->height(); }
    // Jumps at once; the offset is kept between 0 and the largest offset.
    void jumpTo(qreal offset);
    // Scrolls over the duration (at once while animations are off).
    void scrollTo(qreal offset, int ms, QEasingCurve curve = QEasingCurve::InOutCubic);
    bool scrolling() const;

    // Whether the row is laid out: measured and within the visible part or close to it.
    bool laidOut(int row) const;
    // Measures every row from the newest one to this one, so that its place is exact.
    void measureThrough(int row);
    // The offset at which the row stands at the alignment within the visible part (0 its bottom at the
    // bottom edge, 1 its top at the top edge, 0.5 in the middle).
    qreal offsetFor(int row, qreal align) const;
    // The width every row is laid out at (-1 before the first layout).
    int rowWidth() const { return m_width; }
    // The row's rectangle in the viewport, laid out or not.
    QRect rowRect(int row) const;
    // The rows painted at the last layout, newest first.
    int firstVisible() const { return m_firstLaid; }
    int lastVisible() const { return m_lastLaid; }

    // The row under a point of the viewport among the rows laid out now, or -1.
    int rowAt(const QPoint& point) const;

    // The row at a position among the rows laid out now (0 the newest), for screen readers; -1 past them.
    int laidOutRow(int index) const;
    int laidOutCount() const { return m_firstLaid < 0 ? 0 : m_lastLaid - m_firstLaid + 1; }

    // Tests turn scroll animations off so that scrolls end at once.
    static void setAnimationsForTest(bool on);

signals:
    void offsetChanged(qreal offset);
    // After each paint of the rows.
    void painted();
    // After each layout: the rows near the visible part may have moved (scroll, resize, new heights).
    void rowsPlaced();
    // A mouse button went down on a row (a right click also comes as a context menu request).
    void rowPressed(int row, const QRect& rect, const QPoint& point, Qt::MouseButton button,
                    Qt::KeyboardModifiers modifiers);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // Rows are kept newest first: position r is model row count - 1 - r.
    int modelRow(int position) const { return int(m_heights.size()) - 1 - position; }
    int positionOf(int row) const { return int(m_heights.size()) - 1 - row; }
    void rebuild();
    void setHeight(int position, int height);
    qint64 prefix(int positions) const;  // total height of the newest `positions` rows
    int positionAt(qint64 fromBottom) const;
    qint64 contentHeight() const;
    void layOut();
    int measure(int position) const;
    void syncScrollBar();
    void setOffset(qreal offset);

    QPointer<MessageListModel> m_model;
    MessageRowDelegate m_delegate;
    std::vector<int> m_heights;   // newest first
    std::vector<char> m_measured;
    std::vector<qint64> m_tree;   // Fenwick tree over m_heights
    QHash<QString, int> m_known;  // measured heights by row key, at m_width
    int m_width = -1;
    qreal m_offset = 0;
    int m_firstLaid = -1;
    int m_lastLaid = -1;
    bool m_syncing = false;
    QVariantAnimation* m_animation = nullptr;
};
