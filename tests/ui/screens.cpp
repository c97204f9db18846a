/*
 * Shows widgets, saves them as light and dark PNG pictures, and fails the running test when their
 * texts expose a raw error or are worded wrongly. The text checks share one walk over the widget
 * tree and report each finding once, so they depend on events having been delivered first. The
 * contrast functions work on finished pictures instead: they count pixels and compare colours,
 * with widget positions scaled to the picture's own pixels. Small builders supply a themed page to
 * place widgets on and PNG bytes for tests that need an image.
 */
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

#include "support/desktop_words.h"
#include "ui/kit/page_elements.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace screens {

namespace {

// A plain container that paints the page background from the theme.
class Ground : public QWidget {
protected:
    // The colour is asked for at each paint, so the same page can be pictured in both themes
    // without being rebuilt.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), AppColors::ground()); }
};

// The texts a person reads in the widget: each shown widget's text, accessible name and typed text, and
// the rows of shown lists.
QStringList visibleTexts(QWidget* top) {
    QStringList texts;
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    widgets.prepend(top);
    for (QWidget* widget : widgets) {
        // Visibility is judged relative to the top widget, so this also works before the top
        // itself is shown.
        if (widget != top && !widget->isVisibleTo(top)) continue;
        // Reading the property by name covers labels, buttons and line edits alike; a widget
        // without it gives an invalid variant and is passed over.
        if (const QVariant text = widget->property("text"); text.typeId() == QMetaType::QString)
            texts << text.toString();
        texts << widget->accessibleName();
        if (const auto* edit = qobject_cast<QTextEdit*>(widget)) texts << edit->toPlainText();
        if (const auto* edit = qobject_cast<QPlainTextEdit*>(widget)) texts << edit->toPlainText();
        // Only the first column of top-level rows is read, and at most 200 of them, which bounds
        // the work on long lists.
        if (const auto* view = qobject_cast<QAbstractItemView*>(widget); view && view->model())
            for (int row = 0; row < std::min(view->model()->rowCount(), 200); ++row)
                texts << view->model()->index(row, 0).data(Qt::DisplayRole).toString();
    }
    // A null string equals an empty one in Qt, so this drops both kinds.
    texts.removeAll(QString());
    return texts;
}

}  // namespace

// "Failed (503)", "status 404" and "runtime_error" are caught, while "503 messages" passes because
// its number has neither brackets nor a leading word.
QStringList rawFailureTexts(QWidget* widget) {
    // A class name, or a status code standing alone where the words of what went wrong belong.
    static const QRegularExpression raw(
        QStringLiteral(R"(\b\w*Exception\b|\bstd::|\b\w+_error\b|\((?:HTTP\s*|status\s*)?[45]\d\d\)|\b(?:HTTP|status)\s+[45]\d\d\b)"));
    QStringList found;
    for (const QString& text : visibleTexts(widget))
        if (raw.match(text).hasMatch() && !found.contains(text)) found << text;
    return found;
}

// The two directions differ: after 1, any word that looks plural is wrong ("1 messages"), but
// after another number, 0 included, only the listed singulars are ("2 message"). A new counted
// noun must therefore join that list to be caught in the second case.
bool miscounted(const QString& text) {
    // A count stands alone: not a digit of a longer number, a time, a ratio, a version or a size.
    static const QRegularExpression count(QStringLiteral(R"((?<![\d.,:/×x-])(\d+) ([A-Za-z]+)\b(?![.,:/]\d))"));
    // Plural forms of the words the program counts that do not end in an s.
    static const QStringList irregular = {QStringLiteral("people"), QStringLiteral("children"),
                                          QStringLiteral("men"), QStringLiteral("women")};
    // Words after a count that end in an s and are no plural.
    static const QStringList notPlural = {QStringLiteral("this"), QStringLiteral("plus"), QStringLiteral("minus"),
                                          QStringLiteral("across"), QStringLiteral("versus"), QStringLiteral("has"),
                                          QStringLiteral("was"), QStringLiteral("does"), QStringLiteral("always"),
                                          QStringLiteral("unless"), QStringLiteral("besides"), QStringLiteral("whereas")};
    // The singular of the things the program counts.
    static const QStringList singular = {
        QStringLiteral("person"), QStringLiteral("member"), QStringLiteral("message"), QStringLiteral("part"),
        QStringLiteral("file"), QStringLiteral("chat"), QStringLiteral("contact"), QStringLiteral("minute"),
        QStringLiteral("hour"), QStringLiteral("second"), QStringLiteral("day"), QStringLiteral("week"),
        QStringLiteral("month"), QStringLiteral("year"), QStringLiteral("photo"), QStringLiteral("video"),
        QStringLiteral("view"), QStringLiteral("reply"), QStringLiteral("comment"), QStringLiteral("post"),
        QStringLiteral("item"), QStringLiteral("device"), QStringLiteral("place"), QStringLiteral("follower"),
        QStringLiteral("vote"), QStringLiteral("try"), QStringLiteral("recording"), QStringLiteral("piece"),
        QStringLiteral("subscriber"), QStringLiteral("update"), QStringLiteral("group"), QStringLiteral("channel")};
    // Catches phrases such as "Seen by 0" even when the noun after it is right; "by 0.5" passes
    // because of the lookahead.
    static const QRegularExpression nobody(QStringLiteral(R"(\b(?:the|by|of) 0\b(?![.,:/]\d))"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (nobody.match(text).hasMatch()) return true;
    for (auto it = count.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const bool one = match.captured(1) == u"1";
        const QString word = match.captured(2).toLower();
        // The length and ending tests keep words like "gas", "class", "status" and "analysis" from
        // passing for plurals.
        const bool plural = irregular.contains(word) ||
                            (word.size() >= 4 && word.endsWith(u's') && !word.endsWith(u"ss") &&
                             !word.endsWith(u"us") && !word.endsWith(u"is") && !notPlural.contains(word));
        if (one && plural) return true;
        // A singular before a plural noun is part of a compound ("2 message requests").
        static const QRegularExpression nextWord(QStringLiteral(R"(^ ([A-Za-z]+))"));
        // The rest of the text starts right after the counted word, so the pattern needs the space
        // before the next one. In "2 message requests" it finds "requests" and lets the text pass;
        // in "2 message left" it finds "left" and the text is reported.
        const QRegularExpressionMatch after = nextWord.match(text.mid(match.capturedEnd()));
        const bool compound = after.hasMatch() && after.captured(1).endsWith(u's');
        if (!one && singular.contains(word) && !compound) return true;
    }
    return false;
}

QStringList misworded(QWidget* widget) {
    QStringList found;
    for (const QString& text : visibleTexts(widget)) {
        QString why;
        // The count is checked first, so a text with both faults is reported for its count alone.
        if (miscounted(text)) why = QStringLiteral("counts wrongly");
        else if (const auto fault = desktop_words::find(text))
            why = QStringLiteral("says \"%1\" where a desktop says %2").arg(fault->found, fault->say);
        if (!why.isEmpty() && !found.contains(text + QStringLiteral(" (") + why + u')'))
            found << text + QStringLiteral(" (") + why + u')';
    }
    return found;
}

QString dir() {
    // An unset variable and an empty one both lead to the folder built in at compile time.
    QString folder = qEnvironmentVariable("QUILVARET_SCREENS_DIR");
    if (folder.isEmpty()) folder = QStringLiteral(QUILVARET_SCREENS_DEFAULT);
    QDir().mkpath(folder);
    return folder;
}

// Takes the most frequent colour as the ground and returns the strongest contrast any other colour
// has with it. Smoothed letter edges blend towards the ground, so the maximum picks out the full
// strokes.
double textContrast(const QImage& picture, const QRect& part) {
    // Without an alpha channel, equal colours give equal keys in the count.
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    const QRect inside = part.intersected(rgb.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[rgb.pixel(x, y)];
    QRgb ground = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), ground = it.key();
    // A colour has a contrast of 1 with itself, so a plain area, or one wholly outside the
    // picture, gives 1.
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, AppColors::contrast(QColor(it.key()), QColor(ground)));
    return best;
}

double textContrast(const QImage& picture, const QWidget* shown, const QWidget* pictured) {
    // Widgets measure in logical pixels, the picture in device pixels: at a scale of 2, a widget
    // at (10, 20) sized 30 by 8 is read at (20, 40), sized 60 by 16.
    const qreal scale = picture.devicePixelRatio();
    const QRect at(shown->mapTo(pictured, QPoint(0, 0)), shown->size());
    return textContrast(picture, QRect((at.topLeft() * scale), at.size() * scale));
}

double edgeContrast(const QImage& picture, const QWidget* control, const QWidget* pictured) {
    const qreal scale = picture.devicePixelRatio();
    const QRect at(control->mapTo(pictured, QPoint(0, 0)), control->size());
    // Half way down, the strip stays clear of rounded corners.
    const int middle = at.center().y();
    // A strip across the edge: the ground outside and inside it is the most common colour, the outline
    // stands out of it.
    const auto across = [&](int x) { return textContrast(picture, QRect(QPoint(x - 4, middle - 1) * scale, QSize(9, 3) * scale)); };
    // The weaker side decides. For a left edge at 20 the strip covers columns 16 to 24, so the
    // picture needs some ground around the control.
    return std::min(across(at.left()), across(at.right()));
}

// Handling one event can post others, such as a layout request after a deletion, hence the
// repeated rounds. Deferred deletions are sent by type because processing events outside an event
// loop leaves them waiting.
void settle() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// The widget stays shown and remains the caller's.
Pair save(QWidget* widget, const QString& name, QSize size) {
    Pair pair;
    buildTheme(false);
    widget->resize(size);
    widget->show();
    settle();
    // These failures do not stop the function, so both pictures are still written for someone to
    // look at.
    for (const QString& text : rawFailureTexts(widget))
        ADD_FAILURE() << "the picture " << name.toStdString() << " shows a raw failure: " << text.toStdString();
    for (const QString& text : misworded(widget))
        ADD_FAILURE() << "the picture " << name.toStdString() << " shows " << text.toStdString();
    pair.light = widget->grab().toImage();
    pair.light.save(dir() + u'/' + name + QStringLiteral("-light.png"));
    buildTheme(true);
    settle();
    pair.dark = widget->grab().toImage();
    pair.dark.save(dir() + u'/' + name + QStringLiteral("-dark.png"));
    // The theme is shared by the whole program, so it goes back to light before the next picture
    // or test.
    buildTheme(false);
    settle();
    return pair;
}

// The layouts take the given widgets as children, and the returned page has no parent, so the
// caller must delete it.
QWidget* page(const QList<QWidget*>& widgets, int maxWidth) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(pagePadding(column, {.bottom = 40, .sides = 0, .top = 24}));
    layout->setSpacing(0);
    for (QWidget* widget : widgets) layout->addWidget(widget);
    // Takes up the spare height, so the widgets stay together at the top.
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
    // A buffer has no file name to tell the format from, so it is named here.
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray png(QSize size, QColor colour) {
    // A new image holds undefined pixels until it is filled.
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return png(image);
}

}  // namespace screens
