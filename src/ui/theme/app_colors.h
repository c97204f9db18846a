// The program's colours, each a light and a dark value picked by the process-wide dark flag at the
// moment it is read. Screens read them while they paint or when the theme tells them it changed, never
// once at start, so a brightness change leaves no colour of the other variant on screen.
#pragma once

#include <QColor>
#include <QString>

class AppColors {
public:
    static bool dark();
    static void setDark(bool dark);

    static QColor primary();       // brand violet: buttons, links, selected items, the "owner" role
    static QColor primaryInk();    // text on soft primary backgrounds
    static QColor primarySoft();   // soft violet backgrounds: own bubbles, selected rows and chips
    static QColor ink();           // main text
    static QColor muted();         // secondary text and icons
    static QColor ground();        // page background, covers
    static QColor surface();       // cards, bars, app bars
    static QColor line();          // dividers, card borders, track backgrounds
    static QColor chatBackground();
    static QColor notice();        // background of notice boxes
    static QColor noticeInk();     // text of notice boxes
    static QColor accentInk();     // amber accent text
    static QColor good();          // positive state, the "admin" role
    static QColor danger();        // errors and destructive actions
    static QColor onDanger();      // text and icons on a danger-coloured ground
    static QColor aiBubble();
    // The fill of one's own message bubbles: the chat's chosen entry 1 to 6 of the palette, the default
    // (0) for any other value.
    static QColor ownBubble(int index);
    static constexpr int kOwnBubbleChoices = 7;
    static QColor codeBackground();  // translucent
    static QColor bannerCard();      // the in-app message banner's card
    static QColor warningBox();      // amber warning boxes: background
    static QColor warningBoxInk();   // amber warning boxes: icon and text

    // Text and icons on primary-coloured buttons: near-black on the dark theme, white on the light one.
    static QColor onPrimary();

    // Colours that stay the same in both themes.
    static QColor secondary() { return QColor::fromRgba(0xFFE8A33D); }  // amber
    static QColor otherRole() { return QColor::fromRgba(0xFF8A8792); }
    static QColor fixedRed() { return QColor::fromRgba(0xFFB3261E); }
    static QColor onSecondary() { return QColor::fromRgba(0xFF16161D); }  // text on amber: the unread badge
    static QColor onAvatar() { return QColor(Qt::white); }                 // initials on a name's colour
    static QColor online() { return QColor::fromRgba(0xFF2E9E5B); }        // online dots, live-location pins

    // `primary` for "owner", `good` for "admin", a fixed grey for every other role.
    static QColor forRole(const QString& role);

private:
    static QColor pick(QRgb light, QRgb dark);
};
