// Pictures of the tray icons and overlay badges the desktop shell draws, as the tray shows them on a light
// and a dark panel, for people to judge; also checks that the program's own tray picture decodes.
#include <gtest/gtest.h>

#include <QPainter>
#include <QTemporaryDir>

#include "core/app/tray_badge.h"
#include "support/ico_reader.h"
#include "ui/desktop/tray_picture.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Rows of counts; in each, the tray icon at 16, 20, 24 and 32 pixels and the overlay at 16 and 32, first at
// their own size and then four times larger, pixel for pixel.
class BadgeSheet : public QWidget {
public:
    BadgeSheet() {
        const QImage base = QImage::fromData(tray_picture::png(), "PNG");
        for (const int n : {0, 1, 7, 12}) {
            Row row;
            row.n = n;
            for (const auto& entry : test::readIco(tray_badge::trayIco(base, n)).entries) row.tray.append(entry.picture);
            if (n >= 1)
                for (const auto& entry : test::readIco(tray_badge::overlayIco(n)).entries) row.overlay.append(entry.picture);
            m_rows.append(row);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), AppColors::ground());
        painter.setFont(AppFonts::body());
        int y = 24;
        for (const Row& row : m_rows) {
            painter.setPen(AppColors::ink());
            painter.drawText(QRect(24, y, 120, 128), Qt::AlignLeft | Qt::AlignVCenter,
                             QStringLiteral("count %1").arg(row.n));
            int x = 140;
            for (const QList<QImage>* pictures : {&row.tray, &row.overlay}) {
                for (const QImage& picture : *pictures) {
                    painter.drawImage(x, y + 128 - picture.height(), picture);
                    x += picture.width() + 8;
                }
                for (const QImage& picture : *pictures) {
                    const QImage big = picture.scaled(picture.size() * 4, Qt::KeepAspectRatio, Qt::FastTransformation);
                    painter.drawImage(x, y + 128 - big.height(), big);
                    x += big.width() + 12;
                }
                x += 24;
            }
            y += 152;
        }
    }

private:
    struct Row {
        int n = 0;
        QList<QImage> tray;
        QList<QImage> overlay;
    };
    QList<Row> m_rows;
};

TEST(TrayPictures, TheProgramsPictureDecodesAndTheBadgesArePhotographed) {
    const QImage base = QImage::fromData(tray_picture::png(), "PNG");
    ASSERT_FALSE(base.isNull());
    EXPECT_EQ(base.size(), QSize(tray_picture::kSide, tray_picture::kSide));
    EXPECT_GT(qAlpha(base.pixel(base.width() / 2, base.height() / 2)), 0);
    BadgeSheet sheet;
    screens::save(&sheet, "shell-tray-badges-counts", {1280, 660});
}

}  // namespace
