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
    // While one lives, every colour read is the one of the given brightness: what is drawn over a ground
    // of its own (a chat's day chips and notices over its wallpaper) follows that ground, not the theme.
    class Shade {
    public:
        explicit Shade(bool dark) : m_was(AppColors::dark()) { AppColors::setDark(dark); }
        ~Shade() { AppColors::setDark(m_was); }
        Shade(const Shade&) = delete;
        Shade& operator=(const Shade&) = delete;

    private:
        bool m_was;
    };

    static QColor primary();       // brand violet: buttons, links, selected items, the "owner" role
    static QColor primaryInk();    // text on soft primary backgrounds
    static QColor primarySoft();   // soft violet backgrounds: own bubbles, selected rows and chips
    static QColor ink();           // main text
    static QColor muted();         // secondary text and icons
    static QColor ground();        // page background, covers
    static QColor surface();       // cards, bars, app bars
    static QColor line();          // dividers, card borders, track backgrounds
    static QColor edge();          // the outline of a control: 3:1 on the ground and on cards
    static QColor chatBackground();
    static QColor notice();        // background of notice boxes
    static QColor noticeInk();     // text of notice boxes
    static QColor accentInk();     // amber accent text
    static QColor good();          // positive state, the "admin" role
    static QColor danger();        // errors and destructive actions
    static QColor onDanger();      // text and icons on a danger-coloured ground
    // Large brand-coloured grounds (the lock screen, the welcome brand panel): the light theme's violet in
    // both themes, a shade deeper on the dark one, so that white text reads on it.
    static QColor brandGround();
    static QColor onBrand() { return QColor(Qt::white); }  // text and icons on brandGround
    static QColor brandMessage() { return QColor::fromRgba(0xFFFFC9C4); }  // light red problem text on it
    static QColor aiBubble();
    // The fill of one's own message bubbles: the chat's chosen entry 1 to 6 of the palette, the default
    // (0) for any other value.
    static QColor ownBubble(int index);
    static constexpr int kOwnBubbleChoices = 7;
    static QColor codeBackground();  // translucent
    static QColor bannerCard();      // the in-app message banner's card
    // Toasts: a filled card that stands apart from the page (dark on the light theme, light on the dark
    // one), its text, and its action's colour.
    static QColor toastCard();
    static QColor toastInk();
    static QColor toastAction();
    static QColor toastDanger();     // the problem icon on the toast's card
    static QColor warningBox();      // amber warning boxes: background
    static QColor warningBoxInk();   // amber warning boxes: icon and text
    static QColor historyBadge();    // the round badge of the left-behind chats' row
    static QColor progressDisc();    // the dark disc under a progress ring drawn over a picture

    // Text and icons on primary-coloured buttons: near-black on the dark theme, white on the light one.
    static QColor onPrimary();
    // Text and icons on a `good` ground, likewise.
    static QColor onGood() { return onPrimary(); }

    // Colours that stay the same in both themes.
    static QColor secondary() { return QColor::fromRgba(0xFFE8A33D); }  // amber
    static QColor otherRole() { return QColor::fromRgba(0xFF8A8792); }
    static QColor fixedRed() { return QColor::fromRgba(0xFFB3261E); }
    // The fill of the hold-to-panic button, darkening as the hold goes from 0 to 1.
    static QColor sosFill(qreal progress);
    static QColor onSecondary() { return QColor::fromRgba(0xFF16161D); }  // text on amber: the unread badge
    static QColor onAvatar() { return QColor(Qt::white); }                 // initials on a name's colour
    static QColor online() { return QColor::fromRgba(0xFF2E9E5B); }        // online dots, live-location pins
    // The call screens: their dark ground in both themes, and the call-waiting card on it.
    static QColor callGround() { return QColor::fromRgba(0xFF16161D); }
    static QColor callCard() { return QColor::fromRgba(0xFF2B2A35); }
    // The one green of answering, joining and calling again, wherever a call is taken; icons on it are
    // `onGood`.
    static QColor callAccent();

    // `primary` for "owner", `good` for "admin", a fixed grey for every other role.
    static QColor forRole(const QString& role);
    // The text of a role's marker: the role's colour, except that the fixed grey, too pale for small text,
    // gives way to `muted`.
    static QColor roleInk(const QString& role);

    // The contrast ratio of two opaque colours after WCAG 2 (1 to 21).
    static double contrast(const QColor& a, const QColor& b);
    // The relative luminance of an opaque colour after WCAG 2 (0 black to 1 white).
    static double luminance(const QColor& colour);
    // The light-theme colour or the dark-theme one, as the theme stands.
    static QColor pick(QRgb light, QRgb dark);
    // The text colour moved toward `ink` just far enough to read on the ground (4.5:1), for secondary
    // text on fills a person picks, such as their own bubbles.
    static QColor readableOn(const QColor& text, const QColor& ground);
    // The colour shown where a translucent colour lies over an opaque ground.
    static QColor over(const QColor& top, const QColor& ground);
};
