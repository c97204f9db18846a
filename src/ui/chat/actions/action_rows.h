// The pieces the message-action sheets are made of: a row with an icon, a label and an optional second
// line (in the danger colour for destructive actions), a bold sheet title, and closing the overlay that
// holds a widget with a value.
#pragma once

#include <QString>
#include <QVariant>

#include "ui/kit/controls.h"
#include "ui/kit/text.h"

class ActionRow : public HoverRow {
    Q_OBJECT
public:
    ActionRow(Icon icon, const QString& text, const QString& line = {}, bool danger = false, QWidget* parent = nullptr);
    QString text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    TextLabel* m_text;
};

// The bold title at the top of a sheet ("Pin for…", "Forward to…"), size 16.
TextLabel* sheetTitle(const QString& text);

