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
        // The light theme's colours: the tray does not follow the program's theme.
        ZuliPainter(QColor(0x3B3486), QColor(0xE4E1F7)).paint(painter, QSizeF(kSide, kSide));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

}  // namespace tray_picture
