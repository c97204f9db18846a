/*
 * Runs a photo editor as one chain of picture bytes with strokes and labels lying above it.
 * Pointer input goes from the canvas and the label views to the page, which owns the layers and
 * keeps them in canvas coordinates. Steps that replace the picture first put the old bytes in the
 * history, then measure the new ones for display. A turn, a crop or finishing first burns the
 * layers in, so those steps work on pixels that include them. Field changes are followed by
 * refresh(), which sets the widgets' state from the fields. Coroutines check a guarded pointer
 * after waiting, because the page can close meanwhile.
 */
#include "ui/media/photo_edit.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/base/worker.h"
#include "core/media/photo_tools.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/spinner.h"
#include "ui/kit/toast.h"
#include "ui/media/free_crop.h"
#include "ui/theme/photo_look.h"

namespace {

// Caps the decode for the screen only; kFlatWidth separately limits what is burnt into the
// picture.
constexpr int kShownSide = 2400;
// In canvas units. It sets both the blur radius and the margin left around the text for the shadow
// to spread into.
constexpr qreal kShadowBlur = 4;

// The picture upright and within the side, decoded off the main thread.
struct Measured {
    std::optional<QSize> size;
    QImage shown;
};

// Runs on a worker thread, so it takes only bytes and touches no widget. When no size can be read,
// the picture stays null and the size empty, and refresh() then keeps the canvas hidden.
Measured measureOf(const QByteArray& bytes) {
    Measured out;
    out.size = photo_tools::photoSize(bytes);
    if (out.size) out.shown = photo_tools::decodeCapped(bytes, kShownSide, bytes.size());
    return out;
}

// One pass of a box blur over the alpha of a premultiplied black picture, across or down.
void boxBlur(QImage& image, int radius, bool across) {
    if (radius < 1) return;
    const int w = image.width();
    const int h = image.height();
    const int lines = across ? h : w;
    const int length = across ? w : h;
    QList<int> alpha(length);
    for (int line = 0; line < lines; ++line) {
        // The line's alphas are copied out first, because the loop below overwrites pixels that
        // the sliding window still has to read.
        for (int k = 0; k < length; ++k) {
            const QRgb px = across ? image.pixel(k, line) : image.pixel(line, k);
            alpha[k] = qAlpha(px);
        }
        // The window's sum is built once and then slid, so the cost per pixel does not grow with
        // the radius. Positions past an end repeat the end pixel. With radius 1 the span is 3, and
        // alphas 0, 0, 255, 0, 0 become 0, 85, 85, 85, 0.
        int sum = 0;
        const int span = 2 * radius + 1;
        for (int k = -radius; k <= radius; ++k) sum += alpha[std::clamp(k, 0, length - 1)];
        for (int k = 0; k < length; ++k) {
            const int a = sum / span;
            // Writing black is enough: with all colour channels at zero, a pixel reads the same
            // premultiplied or not.
            const QRgb out = qRgba(0, 0, 0, a);
            if (across) image.setPixel(k, line, out);
            else image.setPixel(line, k, out);
            sum += alpha[std::clamp(k + radius + 1, 0, length - 1)] - alpha[std::clamp(k - radius, 0, length - 1)];
        }
    }
}

}  // namespace

// A colour of the palette: a 30 px circle with a 3 px white ring when current, else a faint one.
class ColourDot : public QAbstractButton {
public:
    // The header names this class at global scope, so it has to stay outside the unnamed
    // namespace. The index only picks the object name and the spoken name; the colour is passed
    // separately.
    ColourDot(const QColor& colour, int index, QWidget* parent) : QAbstractButton(parent), m_colour(colour) {
        setObjectName(QStringLiteral("edit-colour-%1").arg(index));
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        // The names follow the order of palette(); a colour added or moved there needs the same
        // change here, or the dot is announced wrongly.
        static const QStringList names = {QStringLiteral("White"),  QStringLiteral("Black"), QStringLiteral("Red"),
                                          QStringLiteral("Yellow"), QStringLiteral("Green"), QStringLiteral("Blue"),
                                          QStringLiteral("Purple")};
        setAccessibleName(names.value(index));
        setToolTip(names.value(index));
    }
    QColor colour() const { return m_colour; }
    QSize sizeHint() const override { return {42, 42}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF disc = QRectF(6, 6, 30, 30);
        p.setPen(Qt::NoPen);
        p.setBrush(m_colour);
        p.drawEllipse(disc);
        p.setBrush(Qt::NoBrush);
        if (isChecked()) {
            p.setPen(QPen(Qt::white, 3));
            // A pen is centred on its outline, so the outline is moved in by half the pen's 3 px.
            // The ring then covers the outer 3 px of the 30 px disc and does not spill past it.
            p.drawEllipse(disc.adjusted(1.5, 1.5, -1.5, -1.5));
        } else {
            p.setPen(QPen(photo_look::white(61), 1));
            p.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }

private:
    QColor m_colour;
};

namespace {

// A placed text on the canvas, dragged with the pointer in either mode.
class LabelView : public QWidget {
public:
    // The index points into the page's labels(), and both placing and painting read through it. A
    // view must therefore not outlive its label; rebuildLabels() replaces the views when the list
    // changes length.
    LabelView(PhotoEditScreen* screen, int index, QWidget* canvas)
        : QWidget(canvas), m_screen(screen), m_index(index) {
        setObjectName(QStringLiteral("edit-label-%1").arg(index));
        setCursor(Qt::SizeAllCursor);
        place();
    }
    void place() {
        const PhotoLabel& label = m_screen->labels()[m_index];
        // The 8 px on each side leave room for the shadow, matching the margin in
        // paintPhotoLabel(), which is twice the blur of 4. A larger blur needs a larger border
        // here, or the shadow is cut off.
        setGeometry(photoLabelRect(label).toAlignedRect().adjusted(-8, -8, 8, 8));
        setAccessibleName(label.text);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The label's position is in canvas coordinates and this view is a child of the canvas, so
        // shifting by its own position makes both line up.
        p.translate(-pos());
        paintPhotoLabel(p, m_screen->labels()[m_index]);
    }
    // Not calling the base class leaves the press accepted, so it does not go on to the canvas and
    // start a stroke under the label in drawing mode.
    void mousePressEvent(QMouseEvent* event) override { m_last = event->scenePosition(); }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton)) return;
        // Scene coordinates are used because the view moves under the pointer, which would distort
        // positions measured within it. A pointer going from x 100 to 107 moves the label by 7,
        // and the new point becomes the start of the next step.
        const QPointF now = event->scenePosition();
        m_screen->moveLabel(m_index, now - m_last);
        m_last = now;
    }

private:
    PhotoEditScreen* m_screen;
    int m_index;
    QPointF m_last;
};

// The drawing surface: the picture stretched over it, the strokes above; pans draw in drawing mode.
class EditCanvas : public QWidget {
public:
    EditCanvas(PhotoEditScreen* screen, const QImage* shown, QWidget* parent)
        : QWidget(parent), m_screen(screen), m_shown(shown) {
        setObjectName(QStringLiteral("edit-canvas"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Points at the page's own image, so a newly measured picture shows at the next repaint.
        // It is null until the first measuring ends. Stretching does not distort it, as
        // placeCanvas() gives the canvas the picture's proportions.
        if (!m_shown->isNull()) p.drawImage(QRectF(rect()), *m_shown);
        photo_page::paintStrokes(p, m_screen->strokes());
    }
    void mousePressEvent(QMouseEvent* event) override {
        // Positions are local to the canvas, the same space in which strokes are painted and later
        // scaled by flatten().
        if (event->button() == Qt::LeftButton && m_screen->drawing()) m_screen->strokeStart(event->position());
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if ((event->buttons() & Qt::LeftButton) && m_screen->drawing()) m_screen->strokeTo(event->position());
    }

private:
    PhotoEditScreen* m_screen;
    const QImage* m_shown;
};

}  // namespace

// Uses the same font as paintPhotoLabel(), so the box and the drawn text agree. The width is the
// text's advance on a single line.
QRectF photoLabelRect(const PhotoLabel& label) {
    const QFontMetricsF metrics(photo_look::label());
    return QRectF(label.position, QSizeF(metrics.horizontalAdvance(label.text), metrics.height()));
}

void paintPhotoLabel(QPainter& painter, const PhotoLabel& label) {
    const QFont font = photo_look::label();
    const QFontMetricsF metrics(font);
    const QRectF box = photoLabelRect(label);
    // The shadow: the text in 54 % black, blurred, drawn at the resolution the painter draws at.
    const qreal scale = std::max<qreal>(1.0, std::abs(painter.transform().m11()));
    const int margin = int(std::ceil(kShadowBlur * 2));
    const QSize pixels = ((box.size() + QSizeF(2 * margin, 2 * margin)) * scale).toSize();
    QImage shadow(pixels, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter s(&shadow);
        s.setRenderHint(QPainter::TextAntialiasing);
        s.scale(scale, scale);
        s.setFont(font);
        s.setPen(QColor(0, 0, 0, 138));
        // Text is drawn from its baseline, so the ascent is added to get from the box's top to the
        // line the letters stand on.
        s.drawText(QPointF(margin, margin + metrics.ascent()), label.text);
    }
    // At scale 1 the radius is 2, and two passes spread the shadow by at most 4 px, well within
    // the 8 px margin. At scale 4 it is 8, spreading 16 px within 32.
    const int radius = int(std::round(kShadowBlur * scale / 2));
    for (int pass = 0; pass < 2; ++pass) {
        boxBlur(shadow, radius, true);
        boxBlur(shadow, radius, false);
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.drawImage(QRectF(box.topLeft() - QPointF(margin, margin), box.size() + QSizeF(2 * margin, 2 * margin)), shadow);
    painter.setFont(font);
    painter.setPen(label.colour);
    painter.drawText(QPointF(box.left(), box.top() + metrics.ascent()), label.text);
    painter.restore();
}

const QList<QColor>& PhotoEditScreen::palette() {
    static const QList<QColor> colours = {QColor(Qt::white),         QColor(Qt::black),
                                          QColor::fromRgba(0xFFE53935), QColor::fromRgba(0xFFFDD835),
                                          QColor::fromRgba(0xFF43A047), QColor::fromRgba(0xFF1E88E5),
                                          QColor::fromRgba(0xFF8E24AA)};
    return colours;
}

// The given and the current bytes start out sharing one buffer. original() relies on that, so
// neither may be detached or deep-copied here.
PhotoEditScreen::PhotoEditScreen(QByteArray bytes, QWidget* parent)
    : QWidget(parent), m_given(bytes), m_bytes(bytes) {
    setObjectName(QStringLiteral("photo-edit"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_bar = new PhotoBar(Icon::ArrowBack, QStringLiteral("Back"), QStringLiteral("edit-back"),
                         QStringLiteral("Edit photo"), this);
    m_undo = photo_page::iconButton(Icon::Undo, QStringLiteral("Undo"), QStringLiteral("edit-undo"), m_bar);
    m_done = photo_page::wordButton(QStringLiteral("Done"), QStringLiteral("edit-done"), m_bar);
    m_bar->addAction(m_undo);
    m_bar->addAction(m_done);
    connect(m_bar->leading(), &QAbstractButton::clicked, this, &PhotoEditScreen::backClicked);
    connect(m_undo, &QAbstractButton::clicked, this, &PhotoEditScreen::undoLast);
    connect(m_done, &QPushButton::clicked, this, &PhotoEditScreen::doneClicked);
    column->addWidget(m_bar);

    // This area has no layout: placeCanvas() positions the spinner and the canvas by hand, since
    // the canvas must keep the picture's proportions.
    m_work = new QWidget(this);
    m_work->setObjectName(QStringLiteral("edit-work"));
    m_spinner = new Spinner(36, 3, [] { return photo_look::ink(); }, m_work);
    m_canvas = new EditCanvas(this, &m_shown, m_work);
    column->addWidget(m_work, 1);

    m_colours = new QWidget(this);
    m_colours->setObjectName(QStringLiteral("edit-colours"));
    m_colours->setFixedHeight(44);
    auto* dots = new QHBoxLayout(m_colours);
    dots->setContentsMargins(12, 0, 12, 0);
    dots->setSpacing(0);
    dots->addStretch(1);
    for (int k = 0; k < palette().size(); ++k) {
        auto* dot = new ColourDot(palette()[k], k, m_colours);
        connect(dot, &QAbstractButton::clicked, this, [this, dot] { setColour(dot->colour()); });
        dots->addWidget(dot);
        m_dots.append(dot);
    }
    dots->addStretch(1);
    column->addWidget(m_colours);

    auto* tools = new QWidget(this);
    auto* row = new QHBoxLayout(tools);
    row->setContentsMargins(12, 4, 12, 12);
    m_cropButton = photo_page::iconButton(photo_look::kCrop, QStringLiteral("Crop"), QStringLiteral("edit-crop"), tools);
    m_turn = photo_page::iconButton(photo_look::kRotateRight, QStringLiteral("Turn"), QStringLiteral("edit-rotate"), tools);
    m_draw = photo_page::iconButton(photo_look::kPen, QStringLiteral("Draw"), QStringLiteral("edit-draw"), tools);
    m_text = photo_page::iconButton(photo_look::kTitle, QStringLiteral("Add words"), QStringLiteral("edit-text"), tools);
    for (RoundIconButton* tool : {m_cropButton, m_turn, m_draw, m_text}) {
        row->addStretch(1);
        row->addWidget(tool);
    }
    row->addStretch(1);
    connect(m_cropButton, &QAbstractButton::clicked, this, [this] { runDetached(crop(), "photo edit"); });
    connect(m_turn, &QAbstractButton::clicked, this, [this] { runDetached(rotate(), "photo edit"); });
    connect(m_draw, &QAbstractButton::clicked, this, [this] { setDrawing(!m_drawing); });
    connect(m_text, &QAbstractButton::clicked, this, [this] { runDetached(addText(), "photo edit"); });
    column->addWidget(tools);

    // Must come after all the widgets above are made, because refresh() uses them. No size is
    // known yet, so it shows the spinner until measure() delivers one.
    refresh();
    runDetached(measure(), "photo edit");
}

PhotoEditScreen::~PhotoEditScreen() {
    *m_alive = false;
}

// Compares the buffer's address, not its content. The history keeps shared copies, so undoing back
// to the first picture brings the same buffer back and this is true again. Four quarter turns give
// new bytes and count as a change.
bool PhotoEditScreen::original() const {
    return m_bytes.constData() == m_given.constData() && m_bytes.size() == m_given.size();
}

void PhotoEditScreen::setDrawing(bool on) {
    m_drawing = on;
    refresh();
}

void PhotoEditScreen::setColour(const QColor& colour) {
    m_colour = colour;
    refresh();
}

void PhotoEditScreen::strokeStart(const QPointF& p) {
    // The colour is stored with the stroke, so picking another one later leaves earlier strokes as
    // they are. The full refresh is needed because a first stroke enables Undo.
    m_strokes.append(PhotoStroke{{p}, m_colour});
    refresh();
}

void PhotoEditScreen::strokeTo(const QPointF& p) {
    // Moves can arrive with no stroke left, for instance when the layers were burnt in or undone
    // while the button was held.
    if (m_strokes.isEmpty()) return;
    m_strokes.last().points.append(p);
    m_canvas->update();
}

void PhotoEditScreen::moveLabel(int index, const QPointF& movement) {
    if (index < 0 || index >= m_labels.size()) return;
    m_labels[index].position += movement;
    // The cast holds because rebuildLabels() is the only place that fills this list, and it adds
    // only LabelView objects.
    if (index < m_labelViews.size()) static_cast<LabelView*>(m_labelViews[index])->place();
}

QCoro::Task<void> PhotoEditScreen::addText() {
    QPointer<PhotoEditScreen> self(this);
    AskTextOptions options;
    options.hint = QStringLiteral("Type here");
    options.ok = QStringLiteral("Add");
    QCoro::Task<std::optional<QString>> asking = askText(this, QStringLiteral("Add words"), options);
    const std::optional<QString> answer = co_await std::move(asking);
    if (!self || !answer) co_return;
    const QString text = answer->trimmed();
    if (text.isEmpty()) co_return;
    // On a 600 by 450 canvas the label starts at (150, 205). The current colour is taken once,
    // like a stroke's.
    m_labels.append(PhotoLabel{QPointF(m_canvas->width() / 4.0, m_canvas->height() / 2.0 - 20), text, m_colour});
    rebuildLabels();
    refresh();
}

void PhotoEditScreen::undoLast() {
    // Strokes are undone before labels, whatever order they were made in, and the picture itself
    // steps back only when no layer is left.
    if (!m_labels.isEmpty() && m_strokes.isEmpty()) {
        m_labels.removeLast();
        rebuildLabels();
    } else if (!m_strokes.isEmpty()) {
        m_strokes.removeLast();
    } else if (!m_history.isEmpty()) {
        // A shared copy comes back, not new content, which lets original() recognise the first
        // picture. The size and preview still belong to the undone step until the measuring below
        // ends.
        m_bytes = m_history.takeLast();
        runDetached(measure(), "photo edit");
    }
    refresh();
}

QCoro::Task<void> PhotoEditScreen::flatten() {
    if (m_strokes.isEmpty() && m_labels.isEmpty()) co_return;
    // The layers are in canvas coordinates, so without a measured picture and a visible canvas
    // there is no scale to burn them with. They are then left in place.
    if (!m_measured || m_canvas->width() <= 0 || m_canvas->isHidden()) co_return;
    const QSize picture = *m_measured;
    const int width = std::min(picture.width(), kFlatWidth);
    // A 4000 by 3000 photo becomes 2400 by 1800, while a 1000 by 5000 one keeps its size, as only
    // the width is limited. The lower bound keeps a very flat picture at least one pixel high.
    const int height = std::max(1, int(std::lround(qreal(width) * picture.height() / picture.width())));
    const QSizeF surface = m_canvas->size();
    QImage flat(width, height, QImage::Format_ARGB32_Premultiplied);
    // Transparent parts of the source come out black.
    flat.fill(Qt::black);
    {
        const QImage source = photo_tools::decodeCapped(m_bytes, std::max(width, height), m_bytes.size());
        QPainter p(&flat);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setRenderHint(QPainter::Antialiasing);
        p.drawImage(QRectF(0, 0, width, height), source);
        // Maps canvas coordinates to the output's pixels: on a 600 by 450 canvas and a 2400 by
        // 1800 output, a point at (100, 50) lands at (400, 200). Line widths and text grow with
        // it.
        p.scale(width / surface.width(), height / surface.height());
        photo_page::paintStrokes(p, m_strokes);
        for (const PhotoLabel& label : m_labels) paintPhotoLabel(p, label);
    }
    const QByteArray png = photo_tools::pngOf(flat);
    // Frees the pixels now, because the coroutine would otherwise hold them through the wait for
    // measuring. At 2400 by 1800 that is about 17 MB.
    flat = QImage();
    // Nothing has changed up to here, so a failed encoding leaves the picture, the history and the
    // layers intact.
    if (png.isEmpty()) co_return;
    m_history.append(m_bytes);
    m_bytes = png;
    m_strokes.clear();
    m_labels.clear();
    // Has to follow the clearing at once, since the old views still index into the emptied list.
    rebuildLabels();
    refresh();
    // Waiting for this lets callers such as crop() go on with the size of the burnt picture
    // instead of the old one.
    QCoro::Task<void> measuring = measure();
    co_await std::move(measuring);
}

QCoro::Task<void> PhotoEditScreen::measure() {
    QPointer<PhotoEditScreen> self(this);
    // Each call takes a new number, and a result is used only if its number is still the latest. A
    // slow decode of an older picture thus cannot replace a newer one.
    const int ticket = ++m_measuring;
    const QByteArray bytes = m_bytes;
    auto job = [bytes] { return measureOf(bytes); };
    QCoro::Task<Measured> measuring = worker::run(std::move(job));
    Measured result = co_await std::move(measuring);
    if (!self || ticket != m_measuring) co_return;
    m_measured = result.size;
    m_shown = result.shown;
    refresh();
}

// With layers present, one step adds two history entries: the picture before burning and the burnt
// one. The first undo then takes back the turn or crop, the second the drawing; the strokes do not
// return as layers.
QCoro::Task<void> PhotoEditScreen::run(std::function<QByteArray(QByteArray)> job) {
    QPointer<PhotoEditScreen> self(this);
    QCoro::Task<void> flattening = flatten();
    co_await std::move(flattening);
    if (!self) co_return;
    m_busy = true;
    refresh();
    try {
        // The job gets its own shared copy, so the worker thread does not read the page's field.
        const QByteArray input = m_bytes;
        auto work = [job, input] { return job(input); };
        QCoro::Task<QByteArray> working = worker::run(std::move(work));
        QByteArray out = co_await std::move(working);
        if (self) {
            // Reached only when the job succeeded. If it throws, the picture and the history stay
            // as they were and the message is shown as a toast.
            m_history.append(m_bytes);
            m_bytes = out;
            refresh();
            QCoro::Task<void> measuring = measure();
            co_await std::move(measuring);
        }
    } catch (const std::exception& error) {
        if (self) toast(this, problems::errorText(error));
    }
    if (!self) co_return;
    // Cleared only after measuring, so the canvas does not reappear with the old picture in
    // between.
    m_busy = false;
    refresh();
}

QCoro::Task<void> PhotoEditScreen::rotate() {
    QCoro::Task<void> running = run([](QByteArray bytes) { return photo_tools::rotatePhoto(bytes, 1); });
    co_await std::move(running);
}

QCoro::Task<void> PhotoEditScreen::crop() {
    QPointer<PhotoEditScreen> self(this);
    // Burning comes first because it can change the pixel size: a 4000 px wide photo with strokes
    // is 2,400 px wide afterwards, and the rectangle must fit the bytes that get cropped.
    QCoro::Task<void> flattening = flatten();
    co_await std::move(flattening);
    if (!self || !m_measured) co_return;
    QCoro::Task<std::optional<QRect>> choosing = showFreeCrop(this, m_bytes, *m_measured);
    const std::optional<QRect> chosen = co_await std::move(choosing);
    if (!self || !chosen) co_return;
    const QRect rect = *chosen;
    QCoro::Task<void> running = run([rect](QByteArray bytes) {
        return photo_tools::cropPhoto(bytes, rect.x(), rect.y(), rect.width(), rect.height());
    });
    co_await std::move(running);
}

QCoro::Task<std::optional<QByteArray>> PhotoEditScreen::finish() {
    QPointer<PhotoEditScreen> self(this);
    QCoro::Task<void> flattening = flatten();
    co_await std::move(flattening);
    if (!self || original()) co_return std::nullopt;
    const QByteArray out = m_bytes;  // a copy: the task's answer is moved from
    co_return out;
}

void PhotoEditScreen::rebuildLabels() {
    // All views are made anew, which keeps each view's index equal to its label's place in the
    // list.
    qDeleteAll(m_labelViews);
    m_labelViews.clear();
    for (int k = 0; k < m_labels.size(); ++k) {
        auto* view = new LabelView(this, k, m_canvas);
        view->show();
        m_labelViews.append(view);
    }
}

void PhotoEditScreen::refresh() {
    const bool ready = !m_busy && m_measured.has_value();
    m_spinner->setVisible(!ready);
    m_canvas->setVisible(ready);
    // Anything other than the given picture means there is a step to take back, so the history
    // need not be asked.
    m_undo->setEnabled(!m_strokes.isEmpty() || !m_labels.isEmpty() || !original());
    m_done->setEnabled(!m_busy);
    m_cropButton->setEnabled(!m_busy);
    m_turn->setEnabled(!m_busy);
    // Drawing mode shows as the pen in amber.
    const bool drawing = m_drawing;
    m_draw->setInk([drawing] { return drawing ? photo_look::selected() : photo_look::ink(); });
    m_draw->setAccessibleDescription(drawing ? QStringLiteral("On") : QString());
    m_draw->update();
    m_colours->setVisible(m_drawing || !m_labels.isEmpty());
    // A click toggles a checkable button by itself, so clicking the current colour would uncheck
    // it. Setting every dot from the current colour puts that right.
    for (ColourDot* dot : m_dots) dot->setChecked(dot->colour() == m_colour);
    m_canvas->setCursor(m_drawing ? Qt::CrossCursor : Qt::ArrowCursor);
    placeCanvas();
    m_canvas->update();
}

void PhotoEditScreen::placeCanvas() {
    const QRect area = m_work->rect().adjusted(12, 12, -12, -12);
    m_spinner->move(area.center() - QPoint(m_spinner->width() / 2, m_spinner->height() / 2));
    if (!m_measured || m_measured->isEmpty() || area.isEmpty()) return;
    // Small pictures are enlarged too. In a 624 by 524 work area, 600 by 500 remain inside the
    // margins; a 4000 by 3000 picture fits as 600 by 450 and starts at (12, 37).
    const QSize fitted = m_measured->scaled(area.size(), Qt::KeepAspectRatio);
    m_canvas->setGeometry(QRect(area.left() + (area.width() - fitted.width()) / 2,
                                area.top() + (area.height() - fitted.height()) / 2, fitted.width(), fitted.height()));
}

void PhotoEditScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCanvas();
}

void PhotoEditScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), photo_look::ground());
}

namespace {

QCoro::Task<void> finishAndClose(QPointer<PhotoEditScreen> page) {
    if (!page || page->busy()) co_return;
    QCoro::Task<std::optional<QByteArray>> finishing = page->finish();
    const std::optional<QByteArray> out = co_await std::move(finishing);
    if (!page) co_return;
    // An unchanged picture closes with an invalid value, which showPhotoEditor() turns into no
    // answer.
    Navigator::closeRouteOf(page, out ? QVariant(*out) : QVariant());
}

}  // namespace

QCoro::Task<std::optional<QByteArray>> showPhotoEditor(QWidget* context, QByteArray bytes) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* page = new PhotoEditScreen(std::move(bytes));
    QPointer<PhotoEditScreen> guard(page);
    QObject::connect(page, &PhotoEditScreen::doneClicked, page, [guard] { runDetached(finishAndClose(guard), "photo edit"); });
    QObject::connect(page, &PhotoEditScreen::backClicked, page, [guard] {
        // Back closes without calling finish(), so the edits are dropped.
        if (guard) Navigator::closeRouteOf(guard, {});
    });
    QCoro::Task<QVariant> shown = root->pushForResult(page, QStringLiteral("PhotoEditScreen"), RouteKind::Page);
    const QVariant answer = co_await std::move(shown);
    if (answer.typeId() != QMetaType::QByteArray) co_return std::nullopt;
    co_return answer.toByteArray();
}
