// Pictures of screens for people to judge the look: each one is saved in the light and the dark theme to
// $QUILVARET_SCREENS_DIR (default <build>/screens/) as <name>-light.png and <name>-dark.png.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace screens {

// Where the pictures go; created when missing.
QString dir();

struct Pair {
    QImage light;
    QImage dark;
};

// Shows the widget at the size, grabs it in the light theme, switches the same widget to the dark theme
// and grabs it again, saving both; the theme is light again afterwards.
Pair save(QWidget* widget, const QString& name, QSize size = {1280, 800});

// The contrast ratio of the text in a part of a picture: its most common colour is taken as the ground
// and the pixel that stands out most from it as the ink (the middle of a stroke).
double textContrast(const QImage& picture, const QRect& part);
// The same for a widget shown in the picture of one of its ancestors.
double textContrast(const QImage& picture, const QWidget* shown, const QWidget* pictured);

// The contrast of a control's outline against the ground around it: across its left and its right edge
// at half its height, the lower of the two.
double edgeContrast(const QImage& picture, const QWidget* control, const QWidget* pictured);

// The texts shown in the widget that read as a raw failure: an exception's class name or a bare status
// code. save() fails the test on any.
QStringList rawFailureTexts(QWidget* widget);

// Whether a text counts wrongly: one of a plural ("1 parts", "1 people"), none or several of a singular
// ("0 person", "3 minute"), or a count of nobody read as a number ("the 0 people", "Seen by 0").
bool miscounted(const QString& text);
// The texts shown in the widget that count wrongly or use a word a desktop text never uses, each followed
// by what is wrong. save() fails the test on any.
QStringList misworded(QWidget* widget);

// Lets pending layouts and paints run.
void settle();

// A PNG of one colour, standing for a photo.
QByteArray png(QSize size, QColor colour);
// The picture as PNG bytes.
QByteArray png(const QImage& image);

// A page on the ground colour holding the widgets from the top, each at its own height.
QWidget* page(const QList<QWidget*>& widgets, int maxWidth = 640);

}  // namespace screens
