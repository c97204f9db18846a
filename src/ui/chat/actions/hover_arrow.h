// The small round arrow that shows at the top right of a bubble while the mouse pointer is over it; a tap
// on it opens the message menu sheet. It never shows on a pending row or while anything is selected.
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <functional>
#include <optional>

class MessageListView;

class HoverArrowButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kSize = 24;  // a 20 chevron with a padding of 2
    explicit HoverArrowButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

class HoverArrow : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The bubble's frame in the row's rectangle when the arrow may show on it, else none.
        std::function<std::optional<QRectF>(int row, const QRect& rowRect)> frame;
        std::function<QString(int row)> keyOf;
        std::function<void(int row)> open;
    };
    HoverArrow(MessageListView* list, Hooks hooks);
    HoverArrowButton* button() const { return m_button; }
    // The message the pointer is over, or empty.
    const QString& hovered() const { return m_key; }
    // Places the arrow again (after a scroll, a reload or a change of the selection).
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void hoverAt(const QPoint& point);
    void clear();

    QPointer<MessageListView> m_list;
    QObject* m_viewport;  // compared only: events may come while the list is being taken down
    Hooks m_hooks;
    HoverArrowButton* m_button;
    QString m_key;
    QPoint m_pointer;
};
