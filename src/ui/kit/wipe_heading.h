// The boxed heading of the lock and wipe settings: an icon, a title and an explanation, in the brand
// colours or, for a dangerous section, in red.
#pragma once

#include <QWidget>

#include "ui/theme/app_icons.h"

class WipeHeading : public QWidget {
    Q_OBJECT
public:
    WipeHeading(const QString& title, const QString& text, Icon icon, bool danger, QWidget* parent = nullptr);

    QColor accent() const;
    QColor fill() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_danger;
};
