// A settings tile: an icon, a title and a line under it on one tappable row.
#pragma once

#include <QAbstractButton>

#include "ui/kit/text.h"

class Tile : public QAbstractButton {
    Q_OBJECT
public:
    Tile(Icon icon, const QString& title, const QString& line, QWidget* parent = nullptr);
    void set(Icon icon, const QString& title, const QString& line);
    QString title() const;
    QString line() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    IconView* m_icon;
    TextLabel* m_title;
    TextLabel* m_line;
    bool m_hover = false;
};
