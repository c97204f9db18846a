// Touch and stylus gestures on the message list: dragging a bubble right replies to it, dragging it left
// (or a long press) selects it, and while selecting a tap toggles it. The mouse never drags; the hover
// arrow and the right-click menu are its ways in.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class ClockTimer;
class MessageListView;

// The drag of one bubble: its sideways offset, kept between -64 (0 when it cannot be selected) and 64 (0
// when it cannot be replied to), armed from 48 either way.
class SwipeTracker {
public:
    static constexpr qreal kMax = 64;
    static constexpr qreal kArm = 48;
    enum class Outcome { None, Reply, Select };

    SwipeTracker(bool canReply = false, bool canSelect = false) : m_canReply(canReply), m_canSelect(canSelect) {}
    // Both missing: the bubble alone, without gestures.
    bool active() const { return m_canReply || m_canSelect; }
    // Moves by dx; true when this move armed the drag (one haptic tick).
    bool move(qreal dx);
    // What letting go does; the drag is reset.
    Outcome end();
    void reset();
    qreal dx() const { return m_dx; }
    bool armed() const { return m_armed; }
    // The opacity of the reply or select icon: |dx| / 64.
    qreal iconOpacity() const;

private:
    bool m_canReply;
    bool m_canSelect;
    qreal m_dx = 0;
    bool m_armed = false;
};

// Watches the list's viewport for touch and stylus input and turns it into the gestures above; a short tap
// goes on to the list as a press. While a bubble is dragged a layer over its row shows it moved aside with
// the reply or select icon fading in beside it.
class SwipeToReply : public QObject {
    Q_OBJECT
public:
    static constexpr int kLongPressMs = 500;
    static constexpr int kSlop = 8;

    struct Hooks {
        // For the row's message: may it be replied to now, may it be selected.
        std::function<bool(int row)> canReply;
        std::function<bool(int row)> canSelect;
        std::function<void(int row)> reply;
        std::function<void(int row)> select;
        std::function<void()> tick;  // the selection-click haptic (none on this desktop)
    };

    SwipeToReply(MessageListView* list, Hooks hooks);
    const SwipeTracker& tracker() const { return m_tracker; }
    QWidget* layer() const { return m_layer; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void press(const QPoint& point);
    void moveTo(const QPoint& point);
    void release(const QPoint& point, Qt::KeyboardModifiers modifiers);
    void longPress();
    void showLayer();
    void finish();

    QPointer<MessageListView> m_list;
    QObject* m_viewport;  // compared only: events may come while the list is being taken down
    Hooks m_hooks;
    SwipeTracker m_tracker;
    int m_row = -1;
    QString m_rowKey;
    QPoint m_start;
    QPoint m_last;
    bool m_down = false;
    bool m_dragging = false;
    bool m_longPressed = false;
    ClockTimer* m_longTimer;
    QWidget* m_layer = nullptr;
    QPixmap m_shot;
    QRect m_rowRect;
};
