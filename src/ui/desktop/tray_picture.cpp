#include "ui/desktop/tray_picture.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "ui/kit/zuli_logo.h"

namespace tray_picture {

QByteArray png() {
    QImage picture(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        // The logo on a white rounded square, as on the welcome page: the deep violet alone would vanish
        // on a dark panel. The light theme's colours: the tray does not follow the program's theme.
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(0, 0, kSide, kSide), kSide * 0.22, kSide * 0.22);
        const qreal inset = kSide * 0.1;
        painter.translate(inset, inset);
        ZuliPainter(QColor(0x3B3486), QColor(0xE4E1F7)).paint(painter, QSizeF(kSide - 2 * inset, kSide - 2 * inset));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

}  // namespace tray_picture
