#include "ui/kit/buttons.h"

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

FilledButton::FilledButton(const QString& text, bool danger, QWidget* parent) : QPushButton(text, parent) {
    setFont(AppFonts::font(14, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    Theme::follow(this, [this, danger] {
        const QColor fill = danger ? AppColors::fixedRed() : AppColors::primary();
        const QColor ink = danger ? QColor(Qt::white) : AppColors::onPrimary();
        setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 20px;"
                                     " padding: 10px 24px; min-height: 20px; }"
                                     "QPushButton:hover { background: %3; }"
                                     "QPushButton:disabled { background: %4; color: %5; }")
                          .arg(fill.name(), ink.name(), fill.lighter(112).name(), AppColors::line().name(),
                               AppColors::muted().name()));
    });
}

TextButton::TextButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(AppFonts::font(14, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    Theme::follow(this, [this] {
        setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                     " border-radius: 20px; padding: 10px 16px; min-height: 20px; }"
                                     "QPushButton:hover { background: %2; }")
                          .arg(AppColors::primary().name(), AppColors::primarySoft().name()));
    });
}
