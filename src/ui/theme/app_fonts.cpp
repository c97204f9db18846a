/*
 * Builds the fonts behind the text styles from one family, chosen once, and a size multiplied by
 * the shared text scale. The scale is read when a font is made, so a font already handed out keeps
 * its old size.
 */
#include "ui/theme/app_fonts.h"

#include <QFontDatabase>
#include <QStringList>

// Looked up on the first call and then kept, so that call must come after the application object
// exists.
QString AppFonts::family() {
    static const QString chosen = [] {
        const QString inter = QStringLiteral("Inter");
        if (QFontDatabase::families().contains(inter)) return inter;
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return chosen;
}

QFont AppFonts::font(qreal px, QFont::Weight weight) {
    QFont font(family());
    // Logical pixels at the toolkit's 96 dots per inch; point sizes keep the fractional ones (13.5, 12.5).
    font.setPointSizeF(px * scale_ * 72.0 / 96.0);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Sized like font: 14 px at scale 1 becomes 10.5 points.
QFont AppFonts::monospace(qreal px) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(px * scale_ * 72.0 / 96.0);
    return font;
}

QFont AppFonts::sectionTitle() {
    QFont title = font(12, QFont::Bold);
    title.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    return title;
}

QFont AppFonts::bubbleNotice() {
    QFont notice = withEmoji(font(15));
    notice.setItalic(true);
    return notice;
}

QFont AppFonts::withEmoji(QFont font) {
    // Replaces only the family list; size, weight and slant stay as passed in.
    font.setFamilies({family(), QStringLiteral("Noto Color Emoji")});
    return font;
}
