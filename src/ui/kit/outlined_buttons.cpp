/*
 * Styles three kinds of push button through Qt style sheets, with the constructors doing all the
 * work. Each sets the font and cursor, then hands Theme::follow a callback that builds the whole
 * sheet from AppColors, so every run reads the palette afresh instead of keeping colours from
 * construction. The widget is passed along with its callback, which captures it as a raw pointer.
 */
#include "ui/kit/outlined_buttons.h"

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

OutlinedButton::OutlinedButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(AppFonts::button());
    setCursor(Qt::PointingHandCursor);
    Theme::follow(this, [this] {
        // The height adds up to 40 px: 20 of content, 9 + 9 of padding and 1 + 1 of border. The
        // radius of 20 is half of that, which makes the ends full half circles; change one and the
        // other must follow.
        setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                     " border-radius: 20px; padding: 9px 20px; min-height: 20px; }"
                                     "QPushButton:hover { background: %3; }"
                                     "QPushButton:disabled { color: %4; }")
                          .arg(AppColors::primary().name(), AppColors::edge().name(),
                               AppColors::primarySoft().name(), AppColors::muted().name()));
    });
}

DangerOutlinedButton::DangerOutlinedButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(AppFonts::button());
    setCursor(Qt::PointingHandCursor);
    Theme::follow(this, [this] {
        QColor hover = AppColors::danger();
        // An alpha of 28 out of 255 is a tint of about 11 percent. It survives only because the
        // name is asked for as HexArgb, which starts with 1c here; a plain name() drops the alpha
        // and the hover would be solid.
        hover.setAlpha(28);
        setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                                     " border-radius: 20px; padding: 9px 20px; min-height: 20px; }"
                                     "QPushButton:hover { background: %2; }")
                          .arg(AppColors::danger().name(), hover.name(QColor::HexArgb)));
    });
}

DangerTextButton::DangerTextButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(AppFonts::font(14, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    Theme::follow(this, [this] {
        QColor hover = AppColors::danger();
        hover.setAlpha(28);
        // With no border the padding is 10 instead of 9, so the height still comes to 20 + 10 + 10
        // = 40.
        setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                     " border-radius: 20px; padding: 10px 16px; min-height: 20px; }"
                                     "QPushButton:hover { background: %2; }")
                          .arg(AppColors::danger().name(), hover.name(QColor::HexArgb)));
    });
}
