// Icons are glyphs of the Material Icons font (Debian fonts-material-design-icons-iconfont), drawn in a
// theme colour at any size.
#pragma once

#include <QFont>
#include <QString>

// Gives names to code points in the icon font's private use range and turns them into text that
// can be painted. A glyph string shows its picture only when drawn with the font from
// AppIcons::font; a text font has no agreed meaning for these codes. Since the type is a plain
// 16-bit number, other code may cast a raw code point to it, as photo_look does, so a switch over
// the names need not cover every value.
enum class Icon : char16_t {
    PersonOff = 0xe510,
    History = 0xe889,
    Lock = 0xe897,
    Info = 0xe88e,
    InfoOutline = 0xe88f,
    Warning = 0xe002,
    WarningAmber = 0xf083,
    Fire = 0xef55,
    QrCode = 0xef6b,
    Close = 0xe5cd,
    Check = 0xe5ca,
    Copy = 0xe14d,
    ErrorOutline = 0xe001,
    Undo = 0xe166,
    Shield = 0xe9e0,
    Pause = 0xe034,
    ArrowUp = 0xe5d8,
    ArrowDown = 0xe5db,
    Call = 0xe0b0,
    ArrowBack = 0xe5c4,
    AlternateEmail = 0xe0e6,
    CheckCircle = 0xe86c,
    Error = 0xe000,
    SystemUpdate = 0xe62a,
    Logout = 0xe9ba,
    Dialpad = 0xe0bc,
    Key = 0xe73c,
    Dns = 0xe875,
    Refresh = 0xe5d5,
    Tune = 0xe429,
    VisibilityOff = 0xe8f5,
    Sos = 0xebf7,
    ChatBubble = 0xe0ca,
    ChatBubbleOutline = 0xe0cb,
    Campaign = 0xef49,
    AutoAwesome = 0xe65f,
    Settings = 0xe8b8,
    BugReport = 0xe868,
    Send = 0xe163,
    Image = 0xe3f4,
    Star = 0xe838,
    Bookmark = 0xe866,
    Timer = 0xe425,
    Schedule = 0xe8b5,
    Forward = 0xe154,
    FastForward = 0xe01f,
    Videocam = 0xe04b,
    CallMissed = 0xe0b4,
    MissedVideoCall = 0xe073,
    Place = 0xe55f,
    InsertDriveFile = 0xe24d,
    Poll = 0xe801,
    Link = 0xe157,
    Event = 0xe878,
    ChevronRight = 0xe5cc,
    PersonOutline = 0xe7ff,
    Group = 0xe7ef,
    DeleteOutline = 0xe92e,
    PhotoCamera = 0xe412,
    Password = 0xf042,
    ExpandMore = 0xe5cf,
};

class AppIcons {
public:
    // The icon font at a glyph size of px logical pixels.
    static QFont font(qreal px);
    // One QChar holds one UTF-16 unit, so this works for code points up to 0xFFFF; a higher one
    // would need a surrogate pair.
    static QString glyph(Icon icon) { return QString(QChar(char16_t(icon))); }
};
