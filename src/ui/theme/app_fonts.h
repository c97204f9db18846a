// The program's type: Inter where it is installed, the desktop's sans-serif otherwise, and every text style
// the shared elements use. Sizes are logical pixels.
#pragma once

#include <QFont>
#include <QString>

class AppFonts {
public:
    // "Inter" when the font is installed, else the desktop's sans-serif family.
    static QString family();
    // A font of the given logical pixel size (fractions kept) and weight, times the text scale.
    static QFont font(qreal px, QFont::Weight weight = QFont::Normal);
    // The user's text size as a factor on every text style (1 unless the root window sets another).
    static qreal scale() { return scale_; }
    static void setScale(qreal scale) { scale_ = scale; }
    // The desktop's monospace family.
    static QFont monospace(qreal px);

    static QFont body() { return font(14); }
    static QFont sectionTitle();  // 12, bold, letter spacing 0.8
    static QFont notice() { return font(13.5); }
    static QFont bar() { return font(14); }
    static QFont tag() { return font(10, QFont::DemiBold); }
    static QFont adultsBadge() { return font(11, QFont::ExtraBold); }
    static QFont footer() { return font(12.5); }
    static QFont footerStrong() { return font(12.5, QFont::DemiBold); }
    static QFont headingTitle() { return font(16, QFont::ExtraBold); }
    static QFont headingText() { return font(13); }
    static QFont coverText() { return font(16); }
    static QFont pageTitle() { return font(20, QFont::Bold); }
    static QFont mediumTitle() { return font(16, QFont::DemiBold); }
    static QFont barTitle() { return font(18, QFont::Bold); }
    static QFont fieldLabel() { return font(13, QFont::DemiBold); }
    static QFont fieldText() { return font(15); }
    static QFont fieldNote() { return font(12.5); }
    static QFont chip() { return font(13.5, QFont::Medium); }
    static QFont recoveryOwner() { return font(22, QFont::Bold); }  // "For @name" over the recovery words
    static QFont recoveryWord() { return font(15, QFont::Medium); }
    static QFont button() { return font(14, QFont::DemiBold); }
    static QFont small() { return font(12.5); }
    static QFont strong() { return font(14, QFont::Bold); }
    static QFont lead() { return font(16); }
    static QFont screenTitle() { return font(28, QFont::ExtraBold); }  // a form's big heading
    static QFont brandName() { return font(26, QFont::ExtraBold); }
    static QFont brandHero() { return font(40, QFont::ExtraBold); }
    // The initials of a letter avatar: bold, 0.34 of the avatar's size.
    static QFont avatarInitials(int size) { return font(size * 0.34, QFont::Bold); }
    static QFont roleMarker() { return font(11, QFont::Bold); }
    static QFont unreadBadge() { return font(12, QFont::Bold); }
    // Message bubbles: the text, a stored notice in its place, the sender line, the forwarded line and the
    // quote's title (12), the quote's text, the footer, the reactions chip and the chips of the list.
    // Each falls back to the colour emoji font before any other, so emoji that also exist as plain symbols
    // (a heart, a sun) show in colour.
    static QFont bubbleText() { return withEmoji(font(15.5)); }
    static QFont bubbleNotice();  // 15, italic
    static QFont bubbleSender() { return withEmoji(font(12.5, QFont::Bold)); }
    static QFont bubbleSmall() { return withEmoji(font(12)); }
    static QFont bubbleQuote() { return withEmoji(font(13)); }
    static QFont bubbleFooter() { return font(11); }
    static QFont bubbleReactions() { return withEmoji(font(13)); }
    // The font with the colour emoji font as its first fallback.
    static QFont withEmoji(QFont font);

private:
    static inline qreal scale_ = 1.0;
};
