// The hint above the chat list that names the missing permissions, with "Turn on" at its end; a tap
// anywhere on it asks for them (or opens the system's settings). Shows nothing while nothing is missing,
// which on the desktop is always.
#pragma once

#include "ui/kit/controls.h"

class TextLabel;

class PermissionsBar : public HoverRow {
    Q_OBJECT
public:
    explicit PermissionsBar(QWidget* parent = nullptr);
    QString text() const;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    void refresh();
    TextLabel* m_text;
};
