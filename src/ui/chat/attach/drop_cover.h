// The cover that lies over the chat screen while files are dragged over it: the accent colour at 10 %
// over everything, and in the middle a box with an upload icon and "Drop to send to <chat>". It lets
// pointer events through. Keyed "drop-here".
#pragma once

#include <QWidget>

class DropCover : public QWidget {
    Q_OBJECT
public:
    DropCover(const QString& chatName, QWidget* parent = nullptr);
    QString text() const;
    // The box in the middle.
    QRectF boxRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_chatName;
};
