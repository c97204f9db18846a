/*
 * Shows picked photos one page at a time and gathers the caption, size choice and edits into a
 * SendChoice. showSendPreview() pushes a SendPreview page and waits for its route to close; the
 * page's signals decide whether a choice is stored first. SendPreview owns the photo list, the
 * current index and the set of photos that failed to open, and passes raw bytes to PreviewPager,
 * which decodes them asynchronously and reports failures back by index. After the photos, the
 * index or the failed set changes, refresh() must run, since it derives the title, labels,
 * thumbnail marks and send button from them.
 */
#include "ui/chat/attach/send_preview.h"

#include <QAbstractButton>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <memory>

#include "core/base/console.h"
#include "core/base/worker.h"
#include "core/media/photo_tools.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/media/photo_edit.h"
#include "ui/media/photo_page.h"
#include "ui/theme/photo_look.h"

namespace {

constexpr int kPageSide = 4096;
// 200 * 1024 * 1024. Thumbnails and full pages both pass this limit to the decoder; they differ
// only in the side they ask for.
constexpr qint64 kMaxDecodeBytes = 209'715'200;
constexpr int kThumbWide = 160;
// The drawn square, without the 6 pixel margin around it: a thumbnail button is 54 + 12 = 66
// pixels a side, which with the row's 1 pixel margins fills the strip's height of 68.
constexpr int kThumbSide = 54;
// Sideways travel, in widget pixels, that a drag must exceed before it counts as a page turn.
constexpr int kSwipe = 60;

// An edited photo keeps its name, with the extension of what it became.
QString editedName(const QString& name, const QByteArray& bytes) {
    // The type is read from the leading PNG signature, not from the old extension, because editing
    // may have changed the format.
    if (!bytes.startsWith("\x89PNG")) return file_drops::jpgName(name, bytes);
    // A dot in first place is part of the name and starts no extension: "a.b.jpg" becomes
    // "a.b.png", "scan" becomes "scan.png" and ".hidden" becomes ".hidden.png".
    const qsizetype dot = name.lastIndexOf(u'.');
    return (dot > 0 ? name.left(dot) : name) + QStringLiteral(".png");
}

// The words "HD" in a thin rounded frame: amber while on, dim white while off.
class HdSwitch : public QAbstractButton {
public:
    explicit HdSwitch(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("preview-hd"));
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setText(QStringLiteral("HD"));
    }
    QSize sizeHint() const override { return {52, 44}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = isChecked() ? photo_look::selected() : photo_look::dim();
        const QFontMetricsF metrics(photo_look::quality());
        // The frame is measured from the text, so it follows the font and not the widget's size,
        // which is larger to give a comfortable click area.
        const QSizeF box(metrics.horizontalAdvance(text()) + 12, metrics.height() + 4);
        const QRectF frame(QPointF((width() - box.width()) / 2, (height() - box.height()) / 2), box);
        if (underMouse()) {
            // At the hinted size of 52 by 44, taking 4 pixels off each side leaves 44 by 44, so
            // the hover mark is a true circle.
            p.setPen(Qt::NoPen);
            p.setBrush(photo_look::white(28));
            p.drawEllipse(QRectF(rect()).adjusted(4, 0, -4, 0));
        }
        p.setPen(QPen(ink, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(frame, 5, 5);
        p.setFont(photo_look::quality());
        p.drawText(frame, Qt::AlignCenter, text());
    }
};

// The broken-picture sign and its words, centred.
class BrokenNote : public QWidget {
public:
    BrokenNote(QWidget* parent, int icon) : QWidget(parent) {
        // Clicks and drags fall through to the widget underneath, so a broken thumbnail can still
        // be picked and a broken page can still be swiped.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(16, 0, 16, 0);
        column->setSpacing(8);
        column->addStretch(1);
        auto* sign = new TextLabel(AppIcons::glyph(Icon::BrokenImage), AppIcons::font(icon),
                                   [] { return photo_look::dim(); }, this);
        sign->setAlignment(Qt::AlignCenter);
        column->addWidget(sign);
        // The icon size also picks the variant: the pager passes 64 and gets the sentence, while a
        // thumbnail passes 54 / 2 = 27 and has room for the sign only.
        if (icon >= 64) {
            auto* words = new TextLabel(QStringLiteral("Can't open this photo. Try picking it again."), photo_look::note(),
                                        [] { return photo_look::white(178); }, this);
            words->setObjectName(QStringLiteral("photo-broken"));
            words->setAlignment(Qt::AlignCenter);
            words->setWordWrap(true);
            column->addWidget(words);
        }
        column->addStretch(1);
    }
};

}  // namespace

// One entry of the thumbnail strip: the photo filled and cut to a rounded square, framed in amber while
// its page is in view.
class ThumbButton : public QAbstractButton {
public:
    ThumbButton(int index, const QByteArray& bytes, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("preview-thumb-%1").arg(index));
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(kThumbSide + 12, kThumbSide + 12);
        // Decoded right here on the calling thread; the button keeps the reduced image and not the
        // bytes. A null image means the photo could not be decoded.
        m_picture = photo_tools::decodeCapped(bytes, kThumbWide, kMaxDecodeBytes);
        if (m_picture.isNull()) {
            auto* broken = new BrokenNote(this, kThumbSide / 2);
            broken->setGeometry(6, 6, kThumbSide, kThumbSide);
        }
    }
    void setPicture(const QByteArray& bytes) {
        m_picture = photo_tools::decodeCapped(bytes, kThumbWide, kMaxDecodeBytes);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF square(6, 6, kThumbSide, kThumbSide);
        if (!m_picture.isNull()) {
            QPainterPath clip;
            clip.addRoundedRect(square, 6, 6);
            p.save();
            p.setClipPath(clip);
            // Scaled to cover the square, then centred, so the longer side overflows evenly and
            // the clip cuts it. An image of 160 by 80 becomes 108 by 54 and loses 27 pixels left
            // and right.
            const QSizeF cover = QSizeF(m_picture.size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
            p.drawImage(QRectF(square.center() - QPointF(cover.width() / 2, cover.height() / 2), cover), m_picture);
            p.restore();
        }
        if (isChecked()) {
            p.setPen(QPen(photo_look::selected(), 2));
            p.setBrush(Qt::NoBrush);
            // The 2 pixel pen straddles its path, which lies 1 pixel outside the photo, so the
            // frame touches the photo's edge without covering it.
            p.drawRoundedRect(QRectF(5, 5, kThumbSide + 2, kThumbSide + 2), 8, 8);
        }
    }

private:
    QImage m_picture;
};

// Held bytes win even when they are empty; the path is tried only when there are none. The read
// blocks the caller and loads the whole file, and an empty result then shows up as a failed
// decode.
QByteArray bytesOf(const file_drops::TakenFile& file) {
    if (file.bytes) return *file.bytes;
    QFile disk(file.path);
    if (!disk.open(QIODevice::ReadOnly)) return {};
    return disk.readAll();
}

// ---- Caption ----

CaptionField::CaptionField(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("caption"));
    setAccessibleName(QStringLiteral("Caption"));
    setPlaceholderText(QStringLiteral("Add a caption"));
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab leaves the caption for the next control and is not typed into the text.
    setTabChangesFocus(true);
    setFont(photo_look::caption());
    setViewportMargins(0, 0, 0, 0);
    // sizeHint() counts bare text lines, so the document must not add a margin of its own to them.
    document()->setDocumentMargin(0);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, photo_look::ink());
    colours.setColor(QPalette::PlaceholderText, photo_look::white(153));
    colours.setColor(QPalette::Highlight, photo_look::white(90));
    colours.setColor(QPalette::HighlightedText, photo_look::ink());
    setPalette(colours);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    connect(document(), &QTextDocument::contentsChanged, this, &CaptionField::fitHeight);
    fitHeight();
}

QSize CaptionField::sizeHint() const {
    const int line = QFontMetrics(font()).lineSpacing();
    int lines = 1;
    if (document()) {
        lines = 0;
        // Wrapped lines count, not just paragraphs. A block without a layout yet reports no lines
        // and is taken as one. With a line spacing of 20, one paragraph wrapped over two lines
        // plus a short one gives 3 lines and 3 * 20 + 4 = 64 pixels; longer text stops at 84.
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
            lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    }
    lines = std::clamp(lines, 1, kMaxLines);
    return {240, line * lines + 4};
}

// Fixes the height to the text and allows a scroll bar only at the line limit. With a spacing of
// 20 the threshold is 80: three lines need 64 and get no bar, four need 84 and may show one.
void CaptionField::fitHeight() {
    setFixedHeight(sizeHint().height());
    setVerticalScrollBarPolicy(sizeHint().height() >= QFontMetrics(font()).lineSpacing() * kMaxLines
                                   ? Qt::ScrollBarAsNeeded
                                   : Qt::ScrollBarAlwaysOff);
}

void CaptionField::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    // A new width can change the wrapping, and with it the height. Waiting for the next turn of
    // the event loop avoids resizing the field from inside its own resize event. This settles by
    // itself, because setting the same height again causes no further resize.
    QTimer::singleShot(0, this, [this] { fitHeight(); });
}

void CaptionField::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The keypad's Enter carries KeypadModifier, so that one is masked out; otherwise it would not
    // count as a plain Enter.
    if (enter && !(event->modifiers() & ~Qt::KeypadModifier)) {
        emit sendRequested();
        return;
    }
    if (enter && (event->modifiers() & Qt::ShiftModifier)) {
        // Inserts a real paragraph break, which sizeHint() counts as a block and toPlainText()
        // returns as a newline. The base class would put in a line separator for this key.
        textCursor().insertBlock();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

namespace {

// The caption's dark rounded panel.
class CaptionPanel : public QWidget {
public:
    explicit CaptionPanel(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(photo_look::white(36));
        // Half the height while the panel is low gives fully round ends; from a height of 48 on,
        // the radius stays at 24. A panel 44 high gets 22.
        const qreal radius = std::min<qreal>(24, height() / 2.0);
        p.drawRoundedRect(QRectF(rect()), radius, radius);
    }
};

}  // namespace

// ---- The pager ----

PreviewPager::PreviewPager(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("preview-pager"));
    setFocusPolicy(Qt::StrongFocus);
    m_animation = new QVariantAnimation(this);
    m_animation->setDuration(200);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_slide = value.toReal();
        update();
    });
    // Runs only when a slide reaches its end. It lets go of the old picture, which also puts
    // paintEvent() back to drawing the current one fully opaque.
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        m_slide = 1.0;
        m_leaving = QImage();
        update();
    });
    m_brokenNote = new BrokenNote(this, 64);
    m_brokenNote->hide();
}

// Starts a decode and returns at once; the picture arrives later in decode(). A new index resets
// zoom and pan, while the same index, as after an edit, keeps both and does not slide.
void PreviewPager::showBytes(int index, const QByteArray& bytes, int direction) {
    const bool turning = index != m_index;
    m_index = index;
    m_broken = false;
    m_brokenNote->hide();
    if (turning) {
        m_zoom = 1.0;
        m_pan = {};
        // There must be a picture on screen to slide away from, so the first page, or one that
        // follows a broken photo, appears without animation.
        if (direction != 0 && isVisible() && !m_picture.isNull()) {
            m_leaving = m_picture;
            m_direction = direction;
            m_slide = 0.0;
            // Stopping midway does not emit finished(), so a quick second turn keeps the m_leaving
            // just set and restarts from 0.
            m_animation->stop();
            m_animation->start();
        }
    }
    // Each request takes a higher ticket, and only the holder of the newest may deliver. If page 1
    // decodes slowly under ticket 1 and the user moves on under ticket 2, the late result of
    // ticket 1 is dropped.
    const int ticket = ++m_decoding;
    runDetached(decode(ticket, index, bytes), "send preview");
}

// The bytes come by value because this coroutine outlives the call that started it, and a
// reference could dangle after the first suspension.
QCoro::Task<void> PreviewPager::decode(int ticket, int index, QByteArray bytes) {
    QPointer<PreviewPager> self(this);
    // The job captures its own copy of the bytes and not the widget, so it can run to its end even
    // when the pager is destroyed meanwhile.
    auto job = [bytes] { return photo_tools::decodeCapped(bytes, kPageSide, kMaxDecodeBytes); };
    QCoro::Task<QImage> decoding = worker::run(std::move(job));
    QImage image = co_await std::move(decoding);
    // The pager may be gone after the wait, so self has to be tested before m_decoding, which is a
    // member, is read.
    if (!self || ticket != m_decoding) co_return;
    m_done = ticket;
    m_picture = image;
    // State, note and picture are set before the signals go out, so that listeners see the
    // finished result. shown() follows a failure too: it says that the decode has ended, not that
    // it worked.
    m_broken = image.isNull();
    m_brokenNote->setVisible(m_broken);
    update();
    if (m_broken) emit failed(index);
    emit shown();
}

void PreviewPager::setZoom(qreal zoom) {
    m_zoom = std::clamp(zoom, 1.0, kMaxZoom);
    // clamp() returns the bound itself, so this exact comparison is reliable. At the fitted size
    // the photo is centred again, and mouseReleaseEvent() uses the same test to allow swipes.
    if (m_zoom == 1.0) m_pan = {};
    update();
}

QRectF PreviewPager::fitted(const QImage& image) const {
    if (image.isNull()) return {};
    // A little room above and below, so the photo never touches the bar or the caption.
    const QSizeF room(width(), std::max(0, height() - 16));
    // Small photos are enlarged as well as large ones reduced. On a page of 800 by 616 the room is
    // 800 by 600, so a photo of 4000 by 2000 is drawn 800 by 400 at (0, 108).
    const QSizeF shown = QSizeF(image.size()).scaled(room, Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

void PreviewPager::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Distance of the incoming page from its place. With a width of 400, direction 1 and m_slide
    // at 0.25 it is 300 pixels to the right; it shrinks to 0 as m_slide reaches 1.
    const qreal shift = (1.0 - m_slide) * width() * m_direction;
    if (!m_leaving.isNull() && m_slide < 1.0) {
        p.setOpacity(1.0 - m_slide);
        p.drawImage(fitted(m_leaving).translated(-shift / 2 - m_direction * width() * m_slide * 0.5, 0), m_leaving);
        p.setOpacity(1.0);
    }
    if (m_picture.isNull()) return;
    QRectF target = fitted(m_picture);
    const QPointF centre = target.center();
    // Zoom grows the fitted rectangle about its own centre, and the pan then moves that centre, so
    // m_pan is in widget pixels whatever the zoom.
    target.setSize(target.size() * m_zoom);
    target.moveCenter(centre + m_pan);
    p.setOpacity(m_leaving.isNull() ? 1.0 : m_slide);
    p.drawImage(target.translated(shift, 0), m_picture);
}

void PreviewPager::wheelEvent(QWheelEvent* event) {
    const qreal steps = event->angleDelta().y() / 120.0;
    if (steps == 0) return;
    // A wheel notch reports 120, which makes one step of 25 percent. Steps multiply, so zooming in
    // and out by equal turns cancels out; from the fitted size the eighth notch would give 5.96
    // and is held at kMaxZoom.
    setZoom(m_zoom * std::pow(1.25, steps));
    event->accept();
}

void PreviewPager::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    m_pressed = true;
    // Two positions are kept: the press point gives the whole travel for a swipe, and m_last gives
    // the small steps for panning.
    m_pressAt = event->position();
    m_last = event->position();
    setFocus();
}

void PreviewPager::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed) return;
    if (m_zoom > 1.0) {
        m_pan += event->position() - m_last;
        // The photo stays over the page: it pans no further than its zoomed edges.
        const QRectF base = fitted(m_picture);
        // Half of what sticks out of the page is the farthest the centre may move. A photo fitted
        // 400 wide on a page of 400 has (800 - 400) / 2 = 200 to each side at zoom 2; a side that
        // still fits has 0 and stays centred.
        const qreal spareX = std::max<qreal>(0, (base.width() * m_zoom - width()) / 2);
        const qreal spareY = std::max<qreal>(0, (base.height() * m_zoom - height()) / 2);
        m_pan.setX(std::clamp(m_pan.x(), -spareX, spareX));
        m_pan.setY(std::clamp(m_pan.y(), -spareY, spareY));
        update();
    }
    // Updated at the fitted size too, so that zooming in during a drag does not make the photo
    // jump by the distance already covered.
    m_last = event->position();
}

void PreviewPager::mouseReleaseEvent(QMouseEvent* event) {
    if (!m_pressed) return;
    m_pressed = false;
    const QPointF moved = event->position() - m_pressAt;
    // The drag must be long enough and more sideways than upright. Moving by (-80, 30) goes on to
    // the next photo, (80, 30) goes back one, and (80, 100) does nothing.
    if (m_zoom == 1.0 && std::abs(moved.x()) > kSwipe && std::abs(moved.x()) > std::abs(moved.y()))
        emit swiped(moved.x() < 0 ? 1 : -1);
}

void PreviewPager::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The note sits in no layout, so it has to be stretched over the page by hand.
    m_brokenNote->setGeometry(rect());
}

// ---- The preview ----

SendPreview::SendPreview(QList<file_drops::TakenFile> photos, bool viewOnce, QWidget* parent)
    : QWidget(parent), m_photos(std::move(photos)), m_viewOnce(viewOnce) {
    setObjectName(QStringLiteral("send-preview"));
    Navigator::setBackAllowed(this, false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_bar = new PhotoBar(Icon::Close, QStringLiteral("Don't send"), QStringLiteral("preview-close"), QString(), this);
    m_bar->title()->setObjectName(QStringLiteral("preview-title"));
    m_hdSwitch = new HdSwitch(m_bar);
    m_edit = photo_page::iconButton(Icon::Tune, QStringLiteral("Edit: crop, turn, draw, add words"),
                                    QStringLiteral("preview-edit"), m_bar);
    m_bar->addAction(m_hdSwitch);
    m_bar->addAction(m_edit);
    connect(m_bar->leading(), &QAbstractButton::clicked, this, [this] { runDetached(close(), "send preview"); });
    connect(m_hdSwitch, &QAbstractButton::clicked, this, [this] { setHd(!m_hd); });
    connect(m_edit, &QAbstractButton::clicked, this, [this] { runDetached(edit(), "send preview"); });
    column->addWidget(m_bar);

    m_pager = new PreviewPager(this);
    connect(m_pager, &PreviewPager::failed, this, [this](int index) {
        // Marked after the current frame, and only while the page is open.
        QPointer<SendPreview> self(this);
        QTimer::singleShot(0, this, [self, index] {
            if (self) self->markBroken(index);
        });
    });
    // The sum may run past either end; showPhoto() clamps it back to the current index and then
    // does nothing.
    connect(m_pager, &PreviewPager::swiped, this, [this](int direction) { showPhoto(m_current + direction); });
    column->addWidget(m_pager, 1);

    // A single photo gets no strip, so m_thumbs stays empty and code that indexes it has to check
    // its size.
    if (m_photos.size() > 1) {
        auto* scroll = new QScrollArea(this);
        scroll->setObjectName(QStringLiteral("preview-strip"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setFixedHeight(68);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidgetResizable(true);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setStyleSheet(QStringLiteral("background: transparent;"));
        // Created without a parent because setWidget() below hands it to the scroll area. The
        // stretches at both ends of its row keep a few thumbnails centred.
        m_strip = new QWidget;
        auto* row = new QHBoxLayout(m_strip);
        row->setContentsMargins(8, 1, 8, 1);
        row->setSpacing(0);
        row->addStretch(1);
        for (int k = 0; k < m_photos.size(); ++k) {
            auto* thumb = new ThumbButton(k, bytesOf(m_photos[k]), m_strip);
            connect(thumb, &QAbstractButton::clicked, this, [this, k] { showPhoto(k); });
            row->addWidget(thumb);
            m_thumbs.append(thumb);
        }
        row->addStretch(1);
        scroll->setWidget(m_strip);
        column->addWidget(scroll);
    }

    auto* bottom = new QWidget(this);
    auto* line = new QHBoxLayout(bottom);
    line->setContentsMargins(8, 6, 8, 8);
    line->setSpacing(8);
    auto* panel = new CaptionPanel(bottom);
    auto* inside = new QHBoxLayout(panel);
    inside->setContentsMargins(16, 12, 16, 12);
    m_caption = new CaptionField(panel);
    inside->addWidget(m_caption);
    connect(m_caption, &CaptionField::sendRequested, this, &SendPreview::send);
    // Both are aligned to the bottom, so the send button stays beside the last line as the caption
    // grows upwards.
    line->addWidget(panel, 1, Qt::AlignBottom);
    m_send = new RoundIconButton(Icon::Send, 48, 24, RoundIconButton::Look::Filled, bottom);
    m_send->setObjectName(QStringLiteral("preview-send"));
    m_send->setCursor(Qt::PointingHandCursor);
    connect(m_send, &QAbstractButton::clicked, this, &SendPreview::send);
    line->addWidget(m_send, 0, Qt::AlignBottom);
    column->addWidget(bottom);

    setHd(false);
    if (!m_photos.isEmpty()) m_pager->showBytes(0, bytesOf(m_photos[0]), 0);
    refresh();
}

QString SendPreview::title() const {
    if (m_photos.size() == 1) return m_viewOnce ? QStringLiteral("Photo, view once") : QStringLiteral("Photo");
    return QStringLiteral("%1 of %2").arg(m_current + 1).arg(m_photos.size());
}

QString SendPreview::pageName(int index) const {
    QString name = m_photos.size() == 1 ? QStringLiteral("Photo")
                                        : QStringLiteral("Photo %1 of %2").arg(index + 1).arg(m_photos.size());
    name += QStringLiteral(" to send");
    if (m_viewOnce) name += QStringLiteral(", view once");
    return name;
}

QString SendPreview::thumbName(int index) const {
    QString name = QStringLiteral("Photo %1 of %2").arg(index + 1).arg(m_photos.size());
    if (m_broken.contains(index)) name += QStringLiteral(", can't be shown");
    return name;
}

void SendPreview::setHd(bool hd) {
    m_hd = hd;
    // A click has already toggled the checkable button by itself. Setting it again from m_hd keeps
    // the two in step, also when this is called from code.
    m_hdSwitch->setChecked(hd);
    m_hdSwitch->setToolTip(hd ? QStringLiteral("HD: sent as it is") : QStringLiteral("Standard: smaller, quicker (click for HD)"));
    m_hdSwitch->setAccessibleName(m_hdSwitch->toolTip());
    m_hdSwitch->update();
}

void SendPreview::showPhoto(int index) {
    if (m_photos.isEmpty()) return;
    // The empty list must be ruled out first, since clamp() is undefined when its upper bound,
    // here -1, lies below the lower.
    index = std::clamp(index, 0, int(m_photos.size()) - 1);
    if (index == m_current) return;
    const int direction = index > m_current ? 1 : -1;
    m_current = index;
    m_pager->showBytes(index, bytesOf(m_photos[index]), direction);
    refresh();
}

// Called once a photo's decode has failed, so photos not yet paged to do not count as broken. A
// repeated failure of the same index changes nothing.
void SendPreview::markBroken(int index) {
    if (m_broken.contains(index)) return;
    m_broken.insert(index);
    refresh();
}

void SendPreview::replaceCurrent(const QByteArray& bytes) {
    if (m_current < 0 || m_current >= m_photos.size()) return;
    file_drops::TakenFile& photo = m_photos[m_current];
    photo.name = editedName(photo.name, bytes);
    // The edited photo now lives in memory only. Clearing the path stops it from pointing at the
    // unedited file, and the size follows the new bytes.
    photo.path.clear();
    photo.bytes = bytes;
    photo.size = bytes.size();
    // Direction 0 with the same index swaps the picture in place, without a slide.
    m_pager->showBytes(m_current, bytes, 0);
    if (m_current < m_thumbs.size()) m_thumbs[m_current]->setPicture(bytes);
    refresh();
}

SendChoice SendPreview::choice() const {
    return SendChoice{m_caption->text().trimmed(), m_photos, m_hd};
}

void SendPreview::send() {
    // Enter in the caption comes here without passing through the button, so disabling the button
    // alone would not hold back a batch with a broken photo.
    if (!m_broken.isEmpty()) return;
    emit sendClicked();
}

// Goes through close() so that leaving this way also asks before a written caption is lost.
void SendPreview::requestBack() {
    runDetached(close(), "send preview");
}

QCoro::Task<void> SendPreview::close() {
    QPointer<SendPreview> self(this);
    // A caption of nothing but spaces or line breaks counts as empty and is dropped without
    // asking.
    if (m_caption->text().trimmed().isEmpty()) {
        emit closeClicked();
        co_return;
    }
    ConfirmOptions options;
    options.yes = QStringLiteral("Discard");
    options.no = QStringLiteral("Keep writing");
    options.yesKey = QStringLiteral("discard-yes");
    options.noKey = QStringLiteral("discard-keep");
    QCoro::Task<bool> asking = confirm(this, QStringLiteral("Discard caption?"),
                                       QStringLiteral("The photo and what you wrote won't be sent."), options);
    const bool discard = co_await std::move(asking);
    // The page can be destroyed while the question is open, so self is tested before the signal is
    // sent through it.
    if (self && discard) emit self->closeClicked();
}

QCoro::Task<void> SendPreview::edit() {
    QPointer<SendPreview> self(this);
    if (m_photos.isEmpty()) co_return;
    const QByteArray bytes = bytesOf(m_photos[m_current]);
    QCoro::Task<std::optional<QByteArray>> editing = showPhotoEditor(this, bytes);
    const std::optional<QByteArray> edited = co_await std::move(editing);
    // No answer from the editor leaves the photo as it was; and the page may have gone during the
    // wait, so nothing of it is touched before this test.
    if (!self || !edited) co_return;
    replaceCurrent(*edited);
}

void SendPreview::refresh() {
    m_bar->title()->setText(title());
    m_pager->setAccessibleName(pageName(m_current));
    for (int k = 0; k < m_thumbs.size(); ++k) {
        m_thumbs[k]->setChecked(k == m_current);
        m_thumbs[k]->setAccessibleName(thumbName(k));
    }
    // One unreadable photo blocks the whole batch, and the tooltip then gives the reason in place
    // of the count.
    const bool ready = m_broken.isEmpty();
    m_send->setEnabled(ready);
    if (ready) m_send->setFill({});
    else m_send->setFill([] { return photo_look::white(61); });
    if (!ready) m_send->setToolTip(QStringLiteral("A photo can't be opened"));
    else if (m_photos.size() == 1) m_send->setToolTip(QStringLiteral("Send"));
    else m_send->setToolTip(QStringLiteral("Send %1 photos").arg(m_photos.size()));
    // Read back from the tooltip, so it has to follow the lines that set it; the spoken label and
    // the visible hint then agree.
    m_send->setAccessibleName(m_send->toolTip());
    m_send->update();
}

void SendPreview::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Left) showPhoto(m_current - 1);
    else if (event->key() == Qt::Key_Right) showPhoto(m_current + 1);
    else QWidget::keyPressEvent(event);
}

void SendPreview::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), photo_look::ground());
}

QCoro::Task<std::optional<SendChoice>> showSendPreview(QWidget* context, QList<file_drops::TakenFile> photos,
                                                       bool viewOnce) {
    Navigator* root = Navigator::root(context);
    if (!root || photos.isEmpty()) co_return std::nullopt;
    auto* page = new SendPreview(std::move(photos), viewOnce);
    // Shared by the send handler and this coroutine, and empty until the user sends. Closing the
    // page in another way leaves it empty, which is the answer for having backed out.
    auto chosen = std::make_shared<std::optional<SendChoice>>();
    QPointer<SendPreview> guard(page);
    QObject::connect(page, &SendPreview::sendClicked, page, [guard, chosen] {
        if (!guard) return;
        *chosen = guard->choice();
        Navigator::closeRouteOf(guard, true);
    });
    QObject::connect(page, &SendPreview::closeClicked, page, [guard] {
        if (guard) Navigator::closeRouteOf(guard, false);
    });
    QCoro::Task<QVariant> shown = root->pushForResult(page, QStringLiteral("SendPreview"), RouteKind::FullscreenDialog);
    // Waits only for the route to close; its own result is not used, since the answer travels in
    // chosen.
    co_await std::move(shown);
    co_return *chosen;
}
