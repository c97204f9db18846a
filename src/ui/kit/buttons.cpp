/*
 * Styles push buttons with style sheets filled in from the theme's colours. The themed buttons
 * hand their styling to Theme::follow() as a callback that reads the colours anew each time it
 * runs, while LightTextButton sets its white sheet once. A style sheet's text colour does not
 * reach an icon, so glyphIcon() draws the glyph in a given colour and IconTextButton redraws it
 * along with its sheet. FilledButton adds a busy state that parks its text in m_text and shows a
 * spinner.
 */
#include "ui/kit/buttons.h"

#include <QPainter>
#include <QPixmap>

#include "ui/kit/spinner.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

FilledButton::FilledButton(const QString& text, bool danger, QWidget* parent)
    : QPushButton(text, parent), m_danger(danger) {
    setFont(AppFonts::font(14, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    // A child of the button that no layout manages, so setBusy() and resizeEvent() place it by
    // hand.
    m_spinner = new Spinner(18, 2.5, [] { return AppColors::muted(); }, this);
    m_spinner->hide();
    Theme::follow(this, [this] { restyle(); });
}

void FilledButton::setDanger(bool danger) {
    if (danger == m_danger) return;
    m_danger = danger;
    restyle();
}

void FilledButton::restyle() {
    const QColor fill = m_danger ? AppColors::fixedRed() : AppColors::primary();
    const QColor ink = m_danger ? QColor(Qt::white) : AppColors::onPrimary();
    // A content height of 20 plus two paddings of 10 makes the button 40 high, so the radius of 20
    // gives fully round ends; change these together. The disabled rule stands last because it ties
    // with the hover rule in weight, and the later one wins when both match.
    setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 20px;"
                                 " padding: 10px 24px; min-height: 20px; }"
                                 "QPushButton:hover { background: %3; }"
                                 "QPushButton:disabled { background: %4; color: %5; }")
                      .arg(fill.name(), ink.name(), fill.lighter(112).name(), AppColors::line().name(),
                           AppColors::muted().name()));
}

void FilledButton::setBusy(bool busy) {
    // This guard also protects the caption: a second setBusy(true) would otherwise store the text
    // that was already cleared, and the button would come back blank.
    if (busy == m_busy) return;
    m_busy = busy;
    if (busy) {
        // text() is empty until the busy state ends, and a caption set meanwhile is overwritten by
        // the one kept here.
        m_text = text();
        setText(QString());
    } else {
        setText(m_text);
    }
    // Leaving the busy state enables the button whatever it was before, so a caller that wants it
    // disabled has to say so afterwards.
    setEnabled(!busy);
    m_spinner->setVisible(busy);
    // A spinner 18 wide in a button 120 wide goes to x = (120 - 18) / 2 = 51.
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
}

void FilledButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    // Clearing the text can make a layout resize the button after setBusy() has placed the
    // spinner, so it is centred again here.
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
}

TextButton::TextButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(AppFonts::font(14, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    Theme::follow(this, [this] { restyle(); });
}

void TextButton::setDanger(bool danger) {
    m_danger = danger;
    restyle();
}

void TextButton::restyle() {
    const QColor ink = m_danger ? AppColors::danger() : AppColors::primary();
    // An alpha of 28 out of 255 is about 11 %, a faint wash of the text's own red; the usual look
    // takes primarySoft instead.
    const QString hover = QStringLiteral("rgba(%1, %2, %3, 28)").arg(ink.red()).arg(ink.green()).arg(ink.blue());
    setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                 " border-radius: 20px; padding: 10px 16px; min-height: 20px; }"
                                 "QPushButton:hover { background: %2; }")
                      .arg(ink.name(), m_danger ? hover : AppColors::primarySoft().name()));
}

LinkButton::LinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(AppFonts::button());
    setCursor(Qt::PointingHandCursor);
    Theme::follow(this, [this] {
        setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 4px 0; }"
                                     "QPushButton:hover { text-decoration: underline; }")
                          .arg(AppColors::primary().name()));
    });
}

LightTextButton::LightTextButton(const QString& text, std::optional<Icon> icon, QWidget* parent)
    : QPushButton(text, parent) {
    setFont(AppFonts::button());
    setCursor(Qt::PointingHandCursor);
    if (icon) {
        setIconSize(QSize(20, 20));
        // Drawn once and never again, since the white does not depend on the theme.
        setIcon(glyphIcon(*icon, 20, Qt::white));
    }
    // White on any coloured ground, in both themes.
    setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: white; border: none;"
                                 " border-radius: 20px; padding: 10px 16px; min-height: 20px; }"
                                 "QPushButton:hover { background: rgba(255, 255, 255, 36); }"));
}

IconTextButton::IconTextButton(Icon icon, const QString& text, Look look, QWidget* parent)
    : QPushButton(text, parent), m_icon(icon) {
    const bool quiet = look == Look::Quiet;
    setFont(quiet ? AppFonts::small() : AppFonts::button());
    setCursor(Qt::PointingHandCursor);
    setIconSize(quiet ? QSize(16, 16) : QSize(20, 20));
    // `look` is captured by value because the callback can run long after the constructor's
    // argument is gone.
    Theme::follow(this, [this, look] {
        QColor ink = AppColors::primary();
        QColor ground = Qt::transparent;
        QColor hover = AppColors::primarySoft();
        if (look == Look::Quiet) ink = AppColors::muted();
        if (look == Look::Call) {
            ground = AppColors::callAccent();
            // The hover below is the same colour at 0.25, so pointing at the button deepens its
            // tint without changing the hue.
            ground.setAlphaF(0.15);
            hover = AppColors::callAccent();
            hover.setAlphaF(0.25);
            // Moved toward the text colour as far as its words need on the tinted ground.
            ink = AppColors::readableOn(AppColors::callAccent(), AppColors::over(ground, AppColors::ground()));
        }
        QIcon both = glyphIcon(m_icon, iconSize().width(), ink);
        // Gives the disabled state its own pixmap in the muted colour; without one, Qt would
        // derive a greyed version from the normal pixmap.
        both.addPixmap(glyphIcon(m_icon, iconSize().width(), AppColors::muted()).pixmap(iconSize()), QIcon::Disabled);
        setIcon(both);
        switch (look) {
        case Look::Quiet:
            setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                         " border-radius: 14px; padding: 6px 12px; text-align: left; }"
                                         "QPushButton:hover { background: %2; }")
                              .arg(ink.name(), AppColors::line().name()));
            break;
        case Look::Outlined:
            setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                         " border-radius: 20px; padding: 9px 20px; min-height: 20px; }"
                                         "QPushButton:hover { background: %3; }"
                                         "QPushButton:disabled { color: %4; }")
                              .arg(ink.name(), AppColors::edge().name(), AppColors::primarySoft().name(),
                                   AppColors::muted().name()));
            break;
        case Look::Flat:
        case Look::Call:
            // HexArgb keeps the alpha, which plain name() drops: the call tint of 0.15 is written
            // as #26 before its colour digits and would otherwise turn solid. Flat takes this path
            // too, with a fully transparent ground. The height is 22 + 2 * 7 = 36, twice the
            // radius.
            setStyleSheet(QStringLiteral("QPushButton { background: %2; color: %1; border: none;"
                                         " border-radius: 18px; padding: 7px 14px; min-height: 22px; }"
                                         "QPushButton:hover { background: %3; }")
                              .arg(ink.name(QColor::HexArgb), ground.name(QColor::HexArgb), hover.name(QColor::HexArgb)));
            break;
        }
    });
}

QIcon glyphIcon(Icon icon, int px, const QColor& colour) {
    const qreal scale = 2;  // sharp on high-density screens too
    // For px = 20 the pixmap holds 40 x 40 pixels but is drawn on in units of 0 to 20, because the
    // ratio is set before the painter opens.
    QPixmap pixmap(QSize(px, px) * scale);
    pixmap.setDevicePixelRatio(scale);
    // A new pixmap starts with undefined contents, so it is cleared before the glyph goes on.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(AppIcons::font(px));
    painter.setPen(colour);
    painter.drawText(QRect(0, 0, px, px), Qt::AlignCenter, AppIcons::glyph(icon));
    // The painter has to let go of the pixmap before the icon takes a copy.
    painter.end();
    return QIcon(pixmap);
}
