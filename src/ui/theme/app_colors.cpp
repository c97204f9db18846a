#include "ui/theme/app_colors.h"

namespace {
bool darkFlag = false;
}

bool AppColors::dark() { return darkFlag; }
void AppColors::setDark(bool dark) { darkFlag = dark; }

QColor AppColors::pick(QRgb light, QRgb dark) { return QColor::fromRgba(darkFlag ? dark : light); }

QColor AppColors::notice() { return pick(0xFFFBF1DE, 0xFF3A2F1A); }
QColor AppColors::noticeInk() { return pick(0xFF6B4A12, 0xFFF0D29A); }
