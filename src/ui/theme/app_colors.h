// The program's colours, each a light and a dark value picked by the process-wide dark flag at the
// moment it is read.
#pragma once

#include <QColor>

class AppColors {
public:
    static bool dark();
    static void setDark(bool dark);

    // Background and ink of notice boxes.
    static QColor notice();
    static QColor noticeInk();

private:
    static QColor pick(QRgb light, QRgb dark);
};
