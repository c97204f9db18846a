#include "core/app/tray_badge.h"

#include <QBuffer>
#include <QHash>
#include <QPainter>
#include <QtEndian>
#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace tray_badge {

namespace {

bool isTrue(const Json& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

QList<QByteArray> rowsOf(std::initializer_list<const char*> rows) {
    QList<QByteArray> out;
    for (const char* row : rows) out.append(QByteArray(row));
    return out;
}

// Digits 7 pixels wide and 10 high standing on the baseline of a 14-pixel line, and a plus of 7 by 7.
const QHash<QChar, Glyph>& font() {
    static const QHash<QChar, Glyph> glyphs = [] {
        QHash<QChar, Glyph> g;
        auto digit = [&g](char c, std::initializer_list<const char*> rows) {
            g.insert(QChar::fromLatin1(c), Glyph{8, 0, 3, 7, rowsOf(rows)});
        };
        digit('0', {" ##### ", "##   ##", "##   ##", "##   ##", "##   ##", "##   ##", "##   ##", "##   ##",
                    "##   ##", " ##### "});
        digit('1', {"   ##  ", "  ###  ", " ####  ", "   ##  ", "   ##  ", "   ##  ", "   ##  ", "   ##  ",
                    "   ##  ", " ######"});
        digit('2', {" ##### ", "##   ##", "     ##", "     ##", "    ## ", "   ##  ", "  ##   ", " ##    ",
                    "##     ", "#######"});
        digit('3', {" ##### ", "##   ##", "     ##", "     ##", "  #### ", "     ##", "     ##", "     ##",
                    "##   ##", " ##### "});
        digit('4', {"    ## ", "   ### ", "  #### ", " ## ## ", "##  ## ", "#######", "    ## ", "    ## ",
                    "    ## ", "    ## "});
        digit('5', {"#######", "##     ", "##     ", "###### ", "     ##", "     ##", "     ##", "     ##",
                    "##   ##", " ##### "});
        digit('6', {" ##### ", "##   ##", "##     ", "##     ", "###### ", "##   ##", "##   ##", "##   ##",
                    "##   ##", " ##### "});
        digit('7', {"#######", "     ##", "     ##", "    ## ", "    ## ", "   ##  ", "   ##  ", "  ##   ",
                    "  ##   ", "  ##   "});
        digit('8', {" ##### ", "##   ##", "##   ##", "##   ##", " ##### ", "##   ##", "##   ##", "##   ##",
                    "##   ##", " ##### "});
        digit('9', {" ##### ", "##   ##", "##   ##", "##   ##", "##   ##", " ######", "     ##", "     ##",
                    "##   ##", " ##### "});
        g.insert(QChar::fromLatin1('+'), Glyph{8, 0, 5, 7,
                                              rowsOf({"   #   ", "   #   ", "   #   ", "#######", "   #   ",
                                                      "   #   ", "   #   "})});
        return g;
    }();
    return glyphs;
}

// Digits 3 pixels wide and 5 high, and a plus of 3 by 3, for badges too small for the 14-pixel font.
const QHash<QChar, Glyph>& smallFont() {
    static const QHash<QChar, Glyph> glyphs = [] {
        QHash<QChar, Glyph> g;
        auto digit = [&g](char c, std::initializer_list<const char*> rows) {
            g.insert(QChar::fromLatin1(c), Glyph{4, 0, 0, 3, rowsOf(rows)});
        };
        digit('0', {"###", "# #", "# #", "# #", "###"});
        digit('1', {" # ", "## ", " # ", " # ", "###"});
        digit('2', {"###", "  #", "###", "#  ", "###"});
        digit('3', {"###", "  #", " ##", "  #", "###"});
        digit('4', {"# #", "# #", "###", "  #", "  #"});
        digit('5', {"###", "#  ", "###", "  #", "###"});
        digit('6', {"###", "#  ", "###", "# #", "###"});
        digit('7', {"###", "  #", "  #", " # ", " # "});
        digit('8', {"###", "# #", "###", "# #", "###"});
        digit('9', {"###", "# #", "###", "  #", "###"});
        g.insert(QChar::fromLatin1('+'), Glyph{4, 0, 1, 3, rowsOf({" # ", "###", " # "})});
        return g;
    }();
    return glyphs;
}

QByteArray pngOf(const QImage& picture) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG"))
        throw std::runtime_error("could not encode an icon picture");
    return bytes;
}

void put16(QByteArray& out, quint16 value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void put32(QByteArray& out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

}  // namespace

int unreadTotal(const QList<ChatInfo>& chats) {
    int total = 0;
    for (const ChatInfo& chat : chats) {
        const Json& local = chat.local();
        if (chat.muted() || isTrue(local, "archived") || isTrue(local, "vault") || chat.isRequest()) continue;
        int unread = 0;
        const auto it = local.find("unread");
        if (it != local.end() && it->is_number_integer()) unread = int(std::clamp<qint64>(it->get<qint64>(), 0, 1 << 30));
        if (unread >= 1)
            total += unread;
        else if (isTrue(local, "marked_unread"))
            total += 1;
    }
    return total;
}

QString badgeText(int n) {
    if (n < 1) return {};
    if (n <= 9) return QString::number(n);
    return QStringLiteral("9+");
}

QString unreadLabel(int n) {
    if (n < 1) return QStringLiteral("Quilvaret");
    if (n == 1) return QStringLiteral("Quilvaret: 1 unread message");
    return QStringLiteral("Quilvaret: ") + QString::number(n) + QStringLiteral(" unread messages");
}

QString namePart(int n) {
    if (n < 1) return QStringLiteral("0");
    return badgeText(n).replace(QLatin1Char('+'), QLatin1String("plus"));
}

int trayRadius(int size) { return int(std::lround(size * 0.32)); }

const Glyph* glyphOf(QChar c, bool small) {
    const auto& glyphs = small ? smallFont() : font();
    const auto it = glyphs.constFind(c);
    return it == glyphs.constEnd() ? nullptr : &it.value();
}

void drawBadge(QImage& picture, int n, int radius, int centreX, int centreY) {
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(kBadgeRed));
        // Pixel centres lie half a pixel in.
        painter.drawEllipse(QPointF(centreX + 0.5, centreY + 0.5), radius + 0.5, radius + 0.5);
    }
    const QString text = badgeText(n);
    if (text.isEmpty()) return;

    int width = 0;
    int top = INT_MAX;
    int bottom = INT_MIN;
    QList<const Glyph*> glyphs;
    // The 14-pixel font when the text fits in it, else the 5-pixel one; a circle too small for both
    // stays plain.
    auto measure = [&](bool small) {
        width = 0;
        top = INT_MAX;
        bottom = INT_MIN;
        glyphs.clear();
        for (const QChar c : text) {
            const Glyph* glyph = glyphOf(c, small);
            if (!glyph) return false;
            glyphs.append(glyph);
            width += glyph->advance;
            top = std::min(top, glyph->yOffset);
            bottom = std::max(bottom, glyph->yOffset + glyph->height());
        }
        if (small) width -= 1;  // no space after the last small glyph
        return width <= 2 * radius - 2 && bottom - top <= 2 * radius - 2;
    };
    if (!measure(false) && !measure(true)) return;

    int x = centreX - width / 2;
    const int y = centreY - (top + bottom) / 2;
    for (const Glyph* glyph : glyphs) {
        for (int row = 0; row < glyph->height(); ++row) {
            const QByteArray& bits = glyph->rows[row];
            for (int column = 0; column < bits.size(); ++column) {
                if (bits[column] != '#') continue;
                const int px = x + glyph->xOffset + column;
                const int py = y + glyph->yOffset + row;
                if (picture.valid(px, py)) picture.setPixel(px, py, 0xFFFFFFFF);
            }
        }
        x += glyph->advance;
    }
}

QByteArray trayIco(const QImage& base, int n) {
    if (base.isNull()) throw std::runtime_error("the tray picture could not be decoded");
    QList<QImage> pictures;
    for (const int size : kTraySizes) {
        QImage picture = base.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_ARGB32);
        if (n >= 1) {
            const int r = trayRadius(size);
            drawBadge(picture, n, r, size - r - 1, size - r - 1);
        }
        pictures.append(picture);
    }
    return encodeIco(pictures);
}

QByteArray overlayIco(int n) {
    QList<QImage> pictures;
    for (const int size : kOverlaySizes) {
        QImage picture(size, size, QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        drawBadge(picture, n, size / 2 - 1, size / 2, size / 2);
        pictures.append(picture);
    }
    return encodeIco(pictures);
}

QByteArray encodeIco(const QList<QImage>& pictures) {
    QList<QByteArray> blobs;
    for (const QImage& picture : pictures) blobs.append(pngOf(picture));
    QByteArray out;
    put16(out, 0);                        // reserved
    put16(out, 1);                        // icon
    put16(out, quint16(pictures.size()));
    quint32 offset = 6 + 16 * quint32(pictures.size());
    for (int i = 0; i < pictures.size(); ++i) {
        const QImage& picture = pictures[i];
        out.append(char(picture.width() >= 256 ? 0 : picture.width()));
        out.append(char(picture.height() >= 256 ? 0 : picture.height()));
        out.append(char(0));  // no palette
        out.append(char(0));
        put16(out, 1);   // planes
        put16(out, 32);  // bits per pixel
        put32(out, quint32(blobs[i].size()));
        put32(out, offset);
        offset += quint32(blobs[i].size());
    }
    for (const QByteArray& blob : blobs) out.append(blob);
    return out;
}

}  // namespace tray_badge
