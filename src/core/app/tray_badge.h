// The unread total of the tray icon and the taskbar button, its words, and the pictures that carry it: the
// tray icon (the program's picture with a red badge in the bottom-right corner) and the overlay badge,
// each an ICO file of PNG entries.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

#include "core/chat/models.h"

namespace tray_badge {

// The badge's fill: the theme's fixed red (AppColors::fixedRed), on which white digits read.
inline constexpr QRgb kBadgeRed = 0xFFB3261E;
// The tray icon's sizes, in this order, and the overlay's.
inline constexpr int kTraySizes[] = {16, 20, 24, 32};
inline constexpr int kOverlaySizes[] = {16, 32};

// The unread total over a chat list: muted, archived, hidden chats and message requests count nothing; a
// chat counts its unread messages, or 1 when it was marked unread by hand.
int unreadTotal(const QList<ChatInfo>& chats);
// "" below 1, the number for 1 to 9, "9+" from 10.
QString badgeText(int n);
// "Quilvaret", "Quilvaret: 1 unread message" or "Quilvaret: <n> unread messages".
QString unreadLabel(int n);
// The part of the icon files' names: "0" below 1, else the badge text with "+" written "plus".
QString namePart(int n);

// The badge radius of a tray icon of side s: s × 0.32 rounded.
int trayRadius(int size);

// The tray icon file for n: the base picture at each tray size, with the badge from 1 on.
QByteArray trayIco(const QImage& base, int n);
// The overlay file for n (at least 1): the badge alone on a clear square at each overlay size.
QByteArray overlayIco(int n);
// Draws the badge of n into the picture: a red circle and the count in white, in the 14-pixel font when it
// fits and else in a 5-pixel one, so that the small tray sizes carry the count too.
void drawBadge(QImage& picture, int n, int radius, int centreX, int centreY);

// One ICO file (icon type) holding the pictures, in order, each stored as a 32-bit PNG.
QByteArray encodeIco(const QList<QImage>& pictures);

// A 14-pixel bitmap font with the badge's characters "0"-"9" and "+": per character its advance, its
// offsets and its rows (top first; "#" marks a pixel).
struct Glyph {
    int advance = 0;
    int xOffset = 0;
    int yOffset = 0;
    int width = 0;
    QList<QByteArray> rows;
    int height() const { return int(rows.size()); }
};
// The glyph of a character; none for a character the font lacks. small: the 5-pixel font.
const Glyph* glyphOf(QChar c, bool small = false);

}  // namespace tray_badge
