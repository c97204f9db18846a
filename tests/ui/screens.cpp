#include "ui/screens.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QHash>
#include <QAbstractItemView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "ui/kit/page_elements.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace screens {

namespace {

// A plain container that paints the page background from the theme.
class Ground : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), AppColors::ground()); }
};

// The texts a person reads in the widget: each shown widget's text, accessible name and typed text, and
// the rows of shown lists.
QStringList visibleTexts(QWidget* top) {
    QStringList texts;
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    widgets.prepend(top);
    for (QWidget* widget : widgets) {
        if (widget != top && !widget->isVisibleTo(top)) continue;
        if (const QVariant text = widget->property("text"); text.typeId() == QMetaType::QString)
            texts << text.toString();
        texts << widget->accessibleName();
        if (const auto* edit = qobject_cast<QTextEdit*>(widget)) texts << edit->toPlainText();
        if (const auto* edit = qobject_cast<QPlainTextEdit*>(widget)) texts << edit->toPlainText();
        if (const auto* view = qobject_cast<QAbstractItemView*>(widget); view && view->model())
            for (int row = 0; row < std::min(view->model()->rowCount(), 200); ++row)
                texts << view->model()->index(row, 0).data(Qt::DisplayRole).toString();
    }
    texts.removeAll(QString());
    return texts;
}

}  // namespace

QStringList rawFailureTexts(QWidget* widget) {
    // A class name, or a status code standing alone where the words of what went wrong belong.
    static const QRegularExpression raw(
        QStringLiteral(R"(\b\w*Exception\b|\bstd::|\b\w+_error\b|\((?:HTTP\s*|status\s*)?[45]\d\d\)|\b(?:HTTP|status)\s+[45]\d\d\b)"));
    QStringList found;
    for (const QString& text : visibleTexts(widget))
        if (raw.match(text).hasMatch() && !found.contains(text)) found << text;
    return found;
}

QString dir() {
    QString folder = qEnvironmentVariable("QUILVARET_SCREENS_DIR");
    if (folder.isEmpty()) folder = QStringLiteral(QUILVARET_SCREENS_DEFAULT);
    QDir().mkpath(folder);
    return folder;
}

double textContrast(const QImage& picture, const QRect& part) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    const QRect inside = part.intersected(rgb.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[rgb.pixel(x, y)];
    QRgb ground = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), ground = it.key();
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, AppColors::contrast(QColor(it.key()), QColor(ground)));
    return best;
}

double textContrast(const QImage& picture, const QWidget* shown, const QWidget* pictured) {
    const qreal scale = picture.devicePixelRatio();
    const QRect at(shown->mapTo(pictured, QPoint(0, 0)), shown->size());
    return textContrast(picture, QRect((at.topLeft() * scale), at.size() * scale));
}

void settle() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

Pair save(QWidget* widget, const QString& name, QSize size) {
    Pair pair;
    buildTheme(false);
    widget->resize(size);
    widget->show();
    settle();
    for (const QString& text : rawFailureTexts(widget))
        ADD_FAILURE() << "the picture " << name.toStdString() << " shows a raw failure: " << text.toStdString();
    pair.light = widget->grab().toImage();
    pair.light.save(dir() + u'/' + name + QStringLiteral("-light.png"));
    buildTheme(true);
    settle();
    pair.dark = widget->grab().toImage();
    pair.dark.save(dir() + u'/' + name + QStringLiteral("-dark.png"));
    buildTheme(false);
    settle();
    return pair;
}

QWidget* page(const QList<QWidget*>& widgets, int maxWidth) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(pagePadding(column, {.bottom = 40, .sides = 0, .top = 24}));
    layout->setSpacing(0);
    for (QWidget* widget : widgets) layout->addWidget(widget);
    layout->addStretch(1);
    auto* ground = new Ground;
    auto* outer = new QVBoxLayout(ground);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Narrow(column, maxWidth));
    return ground;
}

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray png(QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return png(image);
}

}  // namespace screens
