// One row of a list of panic recordings: an icon in its colour, a title, a line under it and, at the end,
// the row's own controls; a tap on the row is its main action.
#pragma once

#include <QString>

#include "ui/kit/controls.h"
#include "ui/kit/text.h"
#include "ui/theme/app_icons.h"

class QHBoxLayout;

// A muted line in a list of recordings or people that has nothing to list, keyed key.
TextLabel* emptyListLine(const QString& text, const QString& key);

class RecordingRow : public HoverRow {
    Q_OBJECT
public:
    RecordingRow(Icon icon, ColorFn iconColour, const QString& title, const QString& line, QWidget* parent = nullptr);
    QString title() const { return m_title->text(); }
    QString line() const { return m_line->text(); }
    IconView* icon() const { return m_icon; }
    // Puts controls at the row's end, after the ones added before.
    void addTrailing(QWidget* widget);
    QSize sizeHint() const override;

private:
    IconView* m_icon;
    TextLabel* m_title;
    TextLabel* m_line;
    QHBoxLayout* m_row;
};
