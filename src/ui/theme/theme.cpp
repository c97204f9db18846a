/*
 * Applies a brightness to the whole application and tells interested code about it. buildTheme
 * sets the colour flag, then derives the palette and the scroll bar sheet from it, emits changed
 * and asks the widgets to repaint. Code that stores colours registers through Theme::follow to be
 * run again on each change; code that reads them while painting needs only the repaint.
 */
#include "ui/theme/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

Theme* Theme::instance() {
    static Theme* theme = new Theme;  // lives for the whole process
    return theme;
}

// Runs apply once straight away, so callers need no separate first setup, then on each change
// until context is destroyed. Whatever apply captures must live as long as context.
void Theme::follow(QObject* context, std::function<void()> apply) {
    apply();
    QObject::connect(instance(), &Theme::changed, context, [apply = std::move(apply)] { apply(); });
}

// A snapshot for the flag's current value, so the flag has to be set before this is called.
QPalette Theme::palette() {
    QPalette p;
    const QColor ink = AppColors::ink();
    const QColor muted = AppColors::muted();
    // Each group is filled explicitly. Disabled differs only in its muted text and in a highlight
    // that uses the line colour.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, AppColors::ground());
        p.setColor(group, QPalette::WindowText, disabled ? muted : ink);
        p.setColor(group, QPalette::Base, AppColors::surface());
        p.setColor(group, QPalette::AlternateBase, AppColors::ground());
        p.setColor(group, QPalette::Text, disabled ? muted : ink);
        p.setColor(group, QPalette::PlaceholderText, muted);
        p.setColor(group, QPalette::Button, AppColors::surface());
        p.setColor(group, QPalette::ButtonText, disabled ? muted : ink);
        p.setColor(group, QPalette::BrightText, AppColors::danger());
        p.setColor(group, QPalette::Highlight, disabled ? AppColors::line() : AppColors::primary());
        p.setColor(group, QPalette::HighlightedText, AppColors::onPrimary());
        p.setColor(group, QPalette::Link, AppColors::primary());
        p.setColor(group, QPalette::LinkVisited, AppColors::primary());
        p.setColor(group, QPalette::ToolTipBase, AppColors::surface());
        p.setColor(group, QPalette::ToolTipText, ink);
        p.setColor(group, QPalette::Light, AppColors::surface());
        p.setColor(group, QPalette::Midlight, AppColors::line());
        p.setColor(group, QPalette::Mid, AppColors::line());
        p.setColor(group, QPalette::Dark, muted);
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, 60));
    }
    return p;
}

namespace {

// Scroll bars: the thumb always shown, 8 px thick, no arrow buttons.
QString scrollBarSheet() {
    QColor thumb = AppColors::muted();
    thumb.setAlphaF(0.45f);
    // HexArgb keeps the alpha in the name; the default format would drop it and make the thumb
    // solid.
    const QString colour = thumb.name(QColor::HexArgb);
    return QStringLiteral(
               "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
               "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; }"
               "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 32px; }"
               "QScrollBar::handle:horizontal { background: %1; border-radius: 4px; min-width: 32px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(colour);
}

}  // namespace

void buildTheme(bool dark) {
    // Comes first, because the palette, the sheet and every listener below read colours through
    // this flag.
    AppColors::setDark(dark);
    // Style and font are set on the first call only, so the default font takes the text scale in
    // force at that moment.
    static bool styled = false;
    if (!styled) {
        // One look on every desktop, whatever style the platform would pick.
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
        QApplication::setFont(AppFonts::body());
        styled = true;
    }
    QApplication::setPalette(Theme::palette());
    qApp->setStyleSheet(scrollBarSheet());
    // Sent after the palette and sheet are in place, so listeners that look at either see the new
    // values.
    emit Theme::instance()->changed();
    // Reaches widgets that read AppColors in their paint code without following the theme; update
    // only queues a repaint.
    for (QWidget* widget : QApplication::allWidgets()) widget->update();
}
