// A settings tile: an icon, a title and a line under it on one tappable row.
#pragma once

#include "ui/kit/controls.h"
#include "ui/kit/text.h"

class Tile : public HoverRow {
    Q_OBJECT
public:
    Tile(Icon icon, const QString& title, const QString& line, QWidget* parent = nullptr);
    void set(Icon icon, const QString& title, const QString& line);
    QString title() const;
    QString line() const;
    // Puts a widget at the row's end (a picture, a mark); the tile owns it.
    void setTrailing(QWidget* widget);
    QSize sizeHint() const override;

private:
    IconView* m_icon;
    TextLabel* m_title;
    TextLabel* m_line;
};

// A fact drawn like a tile but not a control: an icon, a title and a line under it in a thin rounded
// frame, with no hover, no pointer and no focus, for what the user cannot change here.
class FactRow : public QWidget {
    Q_OBJECT
public:
    FactRow(Icon icon, const QString& title, const QString& line, QWidget* parent = nullptr);
    void set(const QString& title, const QString& line);
    QString title() const;
    QString line() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextLabel* m_title;
    TextLabel* m_line;
};
