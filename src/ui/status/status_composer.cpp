#include "ui/status/status_composer.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextEdit>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/files/tmp_io.h"
#include "core/media/status_video.h"
#include "core/session/session.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/status/status_icons.h"
#include "ui/theme/theme.h"

namespace {

const QString kSentenceTail = QStringLiteral(" Gone after 24 hours. Encrypted like messages.");
// The picked video is held whole in memory, so it goes up as one part.
constexpr int kParts = 1;

const QString kSentenceTap = QStringLiteral(" Tap to change who sees it.");

QColor white(double alpha = 1.0) {
    QColor colour(Qt::white);
    colour.setAlphaF(alpha);
    return colour;
}

QString people(int count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" person") : QStringLiteral(" people"));
}

// "m:ss" of a length in milliseconds.
QString clipLength(qint64 ms) {
    const qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The last "." and 2 to 5 letters or digits at the end of the name, in lower case.
std::optional<QString> extensionOf(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("\\.([A-Za-z0-9]{2,5})$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toLower();
}

std::optional<StatusComposer::Picked> pickWithDialog(QWidget* parent, const QString& filter) {
    const QString filters = filter == u"image" ? QStringLiteral("Pictures (*.jpg *.jpeg *.png *.gif *.webp *.bmp)")
                                               : QStringLiteral("Videos (*.mp4 *.mov *.m4v *.webm *.mkv *.avi)");
    const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), filters);
    if (path.isEmpty()) return std::nullopt;
    const QFileInfo info(path);
    return StatusComposer::Picked{path, info.fileName(), info.size()};
}

// The post button: a white disc with the send icon in the page's colour.
class PostButton : public QAbstractButton {
public:
    PostButton(std::function<QColor()> colour, QWidget* parent) : QAbstractButton(parent), m_colour(std::move(colour)) {
        setCursor(Qt::PointingHandCursor);
        setFixedSize(52, 52);
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!isEnabled()) painter.setOpacity(0.4);
        painter.setPen(hasFocus() ? QPen(white(0.7), 2) : Qt::NoPen);
        painter.setBrush(isDown() ? white(0.85) : white());
        painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        painter.setFont(AppIcons::font(24));
        painter.setPen(m_colour());
        painter.drawText(rect().translated(2, 0), Qt::AlignCenter, AppIcons::glyph(Icon::Send));
    }

private:
    std::function<QColor()> m_colour;
};

// The picked photo, fitted inside a rounded frame.
class PhotoFrame : public QLabel {
public:
    explicit PhotoFrame(QWidget* parent) : QLabel(parent) { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding); }
    void setPhoto(const QByteArray& bytes) {
        m_image = QImage::fromData(bytes);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (m_image.isNull()) return;
        const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
        const QRectF box(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
        QPainterPath frame;
        frame.addRoundedRect(box, 16, 16);
        painter.setClipPath(frame);
        painter.drawImage(box, m_image);
    }
    QSize sizeHint() const override { return {320, 240}; }
    QSize minimumSizeHint() const override { return {80, 60}; }

private:
    QImage m_image;
};

// The picked video: a dark rounded card with the video mark, the file's name and its length.
class VideoCard : public QWidget {
public:
    explicit VideoCard(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int side = std::min(width(), int(height() * 16 / 9.0));
        const QRectF box((width() - side) / 2.0, 0, side, height());
        QPainterPath frame;
        frame.addRoundedRect(box, 16, 16);
        painter.fillPath(frame, QColor(0, 0, 0, 90));
        painter.setPen(Qt::NoPen);
        painter.setBrush(white(0.18));
        const QRectF disc(box.center().x() - 32, box.center().y() - 44, 64, 64);
        painter.drawEllipse(disc);
        painter.setFont(AppIcons::font(34));
        painter.setPen(Qt::white);
        painter.drawText(disc, Qt::AlignCenter, AppIcons::glyph(Icon::Videocam));
    }
    QSize sizeHint() const override { return {320, 240}; }
    QSize minimumSizeHint() const override { return {80, 60}; }
};

// The status text: centred, white and bold, several lines, vertically centred in its area.
class StatusTextEdit : public QTextEdit {
public:
    explicit StatusTextEdit(QWidget* parent) : QTextEdit(parent) {
        setObjectName(QStringLiteral("status-text"));
        setAcceptRichText(false);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        QPalette colours = palette();
        colours.setColor(QPalette::Base, Qt::transparent);
        colours.setColor(QPalette::Text, Qt::white);
        colours.setColor(QPalette::PlaceholderText, white(0.6));
        colours.setColor(QPalette::Highlight, white(0.35));
        colours.setColor(QPalette::HighlightedText, Qt::white);
        setPalette(colours);
        QTextOption option = document()->defaultTextOption();
        option.setAlignment(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        document()->setDefaultTextOption(option);
        connect(document(), &QTextDocument::contentsChanged, this, [this] { centre(); });
    }
    void centre() {
        const int free = viewport()->height() + m_top - int(document()->size().height());
        const int top = std::max(0, free / 2);
        if (top != m_top) {
            m_top = top;
            setViewportMargins(0, top, 0, 0);
        }
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QTextEdit::resizeEvent(event);
        centre();
    }
    void paintEvent(QPaintEvent* event) override {
        QTextEdit::paintEvent(event);
        if (!document()->isEmpty() || placeholderText().isEmpty()) return;
        // The hint, centred like the text (the editor draws it at the left).
        QPainter painter(viewport());
        painter.setFont(font());
        painter.setPen(white(0.6));
        painter.drawText(viewport()->rect().adjusted(4, 4, -4, 0), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                         placeholderText());
    }

private:
    int m_top = 0;
};


// A text or photo post; the thumbnail of a photo is made on a worker thread first.
QCoro::Task<int> postOne(QPointer<Session> session, QString caption, qint64 colour, std::optional<QByteArray> photo) {
    std::optional<QByteArray> thumb;
    if (photo) thumb = co_await status_video::statusThumb(*photo);
    if (!session) throw std::runtime_error("The session has ended.");
    Session::StatusPostOptions options;
    options.photo = photo;
    co_return co_await session->postStatus(caption, colour, thumb, options);
}

// The parts of a video one after another, the caption on the first; answers the chats the last reached.
QCoro::Task<int> postParts(QPointer<Session> session, QString caption, qint64 colour, QByteArray bytes,
                           std::optional<qint64> ms, std::optional<QString> ext, QPointer<Progress> progress) {
    int reached = 0;
    for (int part = 1; part <= kParts; ++part) {
        if (!session) throw std::runtime_error("The session has ended.");
        Session::StatusPostOptions options;
        options.video = bytes;
        options.ms = ms;
        options.part = part;
        options.parts = kParts;
        options.ext = ext;
        const QString text = part == 1 ? caption : QString();
        reached = co_await session->postStatus(text, colour, std::nullopt, options);
        if (progress) progress->set(double(part) / kParts);
    }
    co_return reached;
}

}  // namespace

QRgb StatusComposer::nextColour(QRgb colour) {
    for (size_t i = 0; i < kPalette.size(); ++i)
        if (kPalette[i] == colour) return kPalette[(i + 1) % kPalette.size()];
    return kPalette[0];
}

QString StatusComposer::who(const QString& mode, int count) {
    if (mode == u"only") return QStringLiteral("Only the ") + people(count) + QStringLiteral(" you picked.");
    if (mode == u"except")
        return QStringLiteral("Your contacts, minus the ones you left out: ") + people(count) + QStringLiteral(".");
    return QStringLiteral("Seen by the ") + people(count) + QStringLiteral(" you have a 1:1 chat with.");
}

QString StatusComposer::postedText(int reached, int parts, const QString& mode) {
    if (reached == 0)
        return mode == u"contacts" ? QStringLiteral("Posted. Nobody to show it to yet: start a 1:1 chat first.")
                                   : QStringLiteral("Posted, but nobody is picked to see it.");
    if (parts >= 2)
        return QStringLiteral("Posted in %1 parts to ").arg(parts) + people(reached) + QStringLiteral(" for 24 hours");
    return QStringLiteral("Posted to ") + people(reached) + QStringLiteral(" for 24 hours");
}

StatusComposer::StatusComposer(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("status-composer"));
    if (!pickFile) pickFile = &pickWithDialog;
    if (!measureVideo) measureVideo = &status_video::lengthOf;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The top bar: transparent, white text and icons.
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("status-composer-bar"));
    bar->setFixedHeight(60);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 12, 8);
    barRow->setSpacing(4);
    const ColorFn ink = [] { return white(); };
    auto makeButton = [&](Icon icon, const QString& label, const QString& key) {
        auto* button = new GlyphButton(icon, label, 44, bar);
        button->setColour(ink);
        if (!key.isEmpty()) button->setObjectName(key);
        return button;
    };
    GlyphButton* close = makeButton(Icon::Close, QStringLiteral("Close"), QStringLiteral("status-close"));
    connect(close, &QAbstractButton::clicked, this, [this] { Navigator::closeRouteOf(this); });
    barRow->addWidget(close);
    auto* title = new TextLabel(QStringLiteral("New status"), AppFonts::barTitle(), ink, bar);
    barRow->addWidget(title, 1);
    GlyphButton* photo = makeButton(Icon::Image, QStringLiteral("Photo"), QStringLiteral("status-photo-pick"));
    GlyphButton* video = makeButton(Icon::Videocam, QStringLiteral("Video"), QStringLiteral("status-video-pick"));
    m_trim = makeButton(status_icons::kCut, QStringLiteral("Trim"), QStringLiteral("status-video-trim"));
    m_removeVideo = makeButton(status_icons::kVideoOff, QStringLiteral("Remove video"), QStringLiteral("status-video-remove"));
    m_removePhoto = makeButton(status_icons::kPhotoOff, QStringLiteral("Remove photo"), QStringLiteral("status-photo-remove"));
    GlyphButton* colourButton = makeButton(status_icons::kPalette, QStringLiteral("Colour"), QStringLiteral("status-colour"));
    for (QWidget* button : {static_cast<QWidget*>(photo), static_cast<QWidget*>(video), static_cast<QWidget*>(m_trim),
                            static_cast<QWidget*>(m_removeVideo), static_cast<QWidget*>(m_removePhoto),
                            static_cast<QWidget*>(colourButton)})
        barRow->addWidget(button);
    QPointer<StatusComposer> self(this);
    connect(photo, &QAbstractButton::clicked, this, [self] { if (self) runDetached(self->pickPhoto(), "status"); });
    connect(video, &QAbstractButton::clicked, this, [self] { if (self) runDetached(self->pickVideo(), "status"); });
    connect(m_removeVideo, &QAbstractButton::clicked, this, [this] {
        m_videoFile.reset();
        m_videoBytes.reset();
        m_videoMs.reset();
        m_fromMs.reset();
        m_toMs.reset();
        rebuild();
    });
    connect(m_removePhoto, &QAbstractButton::clicked, this, [this] {
        m_photo.reset();
        rebuild();
    });
    connect(colourButton, &QAbstractButton::clicked, this, [this] { stepColour(); });
    column->addWidget(bar);

    // The body: the media, the text and the bottom row, in a column of a readable width.
    auto* body = new QWidget(this);
    auto* bodyRow = new QHBoxLayout(body);
    bodyRow->setContentsMargins(24, 8, 24, 20);
    auto* inner = new QWidget(body);
    inner->setMaximumWidth(720);
    auto* stack = new QVBoxLayout(inner);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    bodyRow->addWidget(inner, 1);

    m_media = new QWidget(inner);
    auto* mediaColumn = new QVBoxLayout(m_media);
    mediaColumn->setContentsMargins(0, 0, 0, 0);
    mediaColumn->setSpacing(8);
    auto* frame = new PhotoFrame(m_media);
    frame->setObjectName(QStringLiteral("status-photo"));
    m_photoView = frame;
    mediaColumn->addWidget(frame, 1);
    m_videoView = new QWidget(m_media);
    m_videoView->setObjectName(QStringLiteral("status-video-preview"));
    auto* videoColumn = new QVBoxLayout(m_videoView);
    videoColumn->setContentsMargins(0, 0, 0, 0);
    videoColumn->setSpacing(8);
    videoColumn->addWidget(new VideoCard(m_videoView), 1);
    m_videoLine = new TextLabel(QString(), AppFonts::small(), [] { return white(0.85); }, m_videoView);
    m_videoLine->setAlignment(Qt::AlignHCenter);
    m_videoLine->setObjectName(QStringLiteral("status-video-line"));
    videoColumn->addWidget(m_videoLine);
    mediaColumn->addWidget(m_videoView, 1);
    stack->addWidget(m_media, 3);

    m_textEdit = new StatusTextEdit(inner);
    stack->addWidget(m_textEdit, 1);
    connect(m_textEdit, &QTextEdit::textChanged, this, [this] {
        const QString text = m_textEdit->toPlainText();
        if (text.size() > kMaxLength) {
            QTextCursor cursor = m_textEdit->textCursor();
            const int at = std::min<int>(cursor.position(), kMaxLength);
            QSignalBlocker quiet(m_textEdit);
            m_textEdit->setPlainText(text.left(kMaxLength));
            cursor = m_textEdit->textCursor();
            cursor.setPosition(at);
            m_textEdit->setTextCursor(cursor);
        }
        rebuild();
    });
    m_counter = new TextLabel(QString(), AppFonts::small(), [] { return white(0.7); }, inner);
    m_counter->setObjectName(QStringLiteral("status-counter"));
    m_counter->setAlignment(Qt::AlignRight);
    stack->addWidget(m_counter);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(16);
    m_who = new QLabel(inner);
    m_who->setObjectName(QStringLiteral("status-who"));
    m_who->setTextFormat(Qt::PlainText);
    m_who->setWordWrap(true);
    m_who->installEventFilter(this);
    bottom->addWidget(m_who, 1, Qt::AlignVCenter);
    m_post = new PostButton([this] { return QColor::fromRgba(m_colour); }, inner);
    m_post->setObjectName(QStringLiteral("status-post"));
    m_post->setToolTip(QStringLiteral("Post status"));
    m_post->setAccessibleName(QStringLiteral("Post status"));
    connect(m_post, &QAbstractButton::clicked, this, [self] { if (self) runDetached(self->post(), "status"); });
    bottom->addWidget(m_post, 0, Qt::AlignVCenter);
    stack->addLayout(bottom);
    column->addWidget(body, 1);

    Theme::follow(this, [this] { rebuild(); });
    rebuild();
    runDetached(refreshAudience(), "status");
}

StatusComposer::~StatusComposer() = default;

QString StatusComposer::text() const { return m_textEdit->toPlainText(); }
void StatusComposer::setText(const QString& text) { m_textEdit->setPlainText(text); }

QCoro::Task<void> StatusComposer::refreshAudience() {
    QPointer<StatusComposer> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    co_await session->refreshStatusAudience();
    if (!self) co_return;
    m_refreshed = true;
    rebuild();
}

void StatusComposer::stepColour() {
    m_colour = nextColour(m_colour);
    rebuild();
}

void StatusComposer::rebuild() {
    const bool video = m_videoFile.has_value();
    const bool withMedia = video || m_photo.has_value();
    m_trim->setVisible(video && !m_videoBytes && m_videoMs.value_or(0) > kTrimAboveMs);
    m_removeVideo->setVisible(video);
    m_removePhoto->setVisible(m_photo.has_value());
    m_media->setVisible(withMedia);
    m_photoView->setVisible(m_photo.has_value());
    m_videoView->setVisible(video);
    if (video)
        m_videoLine->setText(m_videoFile->name +
                             (m_videoMs ? QStringLiteral(" · ") + clipLength(*m_videoMs) : QString()));
    const QFont font = AppFonts::font(withMedia ? 18 : 28, QFont::Bold);
    if (m_textEdit->font() != font) {
        m_textEdit->setFont(font);
        m_textEdit->document()->setDefaultFont(font);
    }
    m_textEdit->setPlaceholderText(withMedia ? QStringLiteral("Add a caption") : QStringLiteral("Type a status"));
    const QString text = m_textEdit->toPlainText();
    m_counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(kMaxLength));
    QString sentence;
    if (m_session) sentence = who(m_session->statusMode(), m_session->statusAudienceCount());
    sentence += kSentenceTail;
    if (audienceScreen) sentence += kSentenceTap;
    m_who->setText(sentence);
    QFont small = AppFonts::small();
    small.setUnderline(bool(audienceScreen));
    m_who->setFont(small);
    QPalette colours = m_who->palette();
    colours.setColor(QPalette::WindowText, white(0.9));
    m_who->setPalette(colours);
    m_who->setCursor(audienceScreen ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_post->setEnabled(!text.trimmed().isEmpty() || withMedia);
    update();
}

void StatusComposer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(m_colour));
}

void StatusComposer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    static_cast<StatusTextEdit*>(m_textEdit)->centre();
}

void StatusComposer::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_focused) {
        m_focused = true;
        m_textEdit->setFocus();
    }
}

bool StatusComposer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_who && event->type() == QEvent::MouseButtonRelease && audienceScreen) {
        runDetached(pickAudience(), "status");
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

QCoro::Task<void> StatusComposer::pickAudience() {
    Navigator* navigator = Navigator::root(this);
    if (!navigator || !m_session || !audienceScreen) co_return;
    QWidget* screen = audienceScreen(*m_session);
    if (!screen) co_return;
    QPointer<StatusComposer> self(this);
    const QString route = QStringLiteral("status-audience");
    co_await navigator->pushForResult(screen, route);
    if (self) self->rebuild();
}

QCoro::Task<std::optional<QByteArray>> StatusComposer::readPicked(Picked picked, qint64 maxBytes, QString tooBig,
                                                                 QString unreadable) {
    QPointer<StatusComposer> self(this);
    if (picked.size > maxBytes) {
        toast(this, tooBig);
        co_return std::nullopt;
    }
    QByteArray bytes;
    bool read = true;
    try {
        bytes = co_await tmp_io::readFileBytes(picked.path);
    } catch (const std::exception&) {
        read = false;
    }
    if (!self) co_return std::nullopt;
    if (!read || bytes.size() > maxBytes) {
        toast(this, read ? tooBig : unreadable);
        co_return std::nullopt;
    }
    co_return bytes;
}

QCoro::Task<void> StatusComposer::pickPhoto() {
    QPointer<StatusComposer> self(this);
    const std::optional<Picked> picked = pickFile(this, QStringLiteral("image"));
    if (!picked || !self) co_return;
    const QString tooBig = QStringLiteral("Pick a photo under 10 MB.");
    const QString unreadable = QStringLiteral("That photo couldn't be read.");
    const std::optional<QByteArray> read = co_await readPicked(*picked, kMaxPhotoBytes, tooBig, unreadable);
    if (!read || !self) co_return;
    const QByteArray bytes = *read;
    m_photo = bytes;
    static_cast<PhotoFrame*>(m_photoView)->setPhoto(bytes);
    m_videoFile.reset();
    m_videoBytes.reset();
    m_videoMs.reset();
    m_fromMs.reset();
    m_toMs.reset();
    rebuild();
}

QCoro::Task<void> StatusComposer::pickVideo() {
    QPointer<StatusComposer> self(this);
    const std::optional<Picked> picked = pickFile(this, QStringLiteral("video"));
    if (!picked || !self) co_return;
    const QString tooBig = QStringLiteral("Pick a video under 64 MB.");
    const QString unreadable = QStringLiteral("That video couldn't be read.");
    const std::optional<QByteArray> read = co_await readPicked(*picked, kMaxVideoBytes, tooBig, unreadable);
    if (!read || !self) co_return;
    const QByteArray bytes = *read;
    const std::optional<qint64> length = co_await measureVideo(bytes, picked->name);
    if (!self) co_return;
    if (length && *length > kMaxVideoMs) {
        toast(this, QStringLiteral("Here a video status can be up to 60 seconds. Post longer ones from your "
                                   "phone: it cuts them into 60-second parts."));
        co_return;
    }
    m_videoFile = picked;
    m_videoBytes = bytes;
    m_videoMs = length;
    m_fromMs.reset();
    m_toMs.reset();
    m_photo.reset();
    rebuild();
}

void StatusComposer::close(const QString& toastText) {
    Navigator* navigator = Navigator::root(this);
    Navigator::closeRouteOf(this, true);
    if (navigator) toast(navigator, toastText);
}

QCoro::Task<void> StatusComposer::post() {
    QPointer<StatusComposer> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    const QString caption = text().trimmed();
    if (m_videoFile) {
        co_await postVideo(caption);
        co_return;
    }
    if (caption.isEmpty() && !m_photo) co_return;
    const std::optional<QByteArray> photo = m_photo;
    const qint64 colour = qint64(m_colour);
    std::function<QCoro::Task<int>()> action = [session, caption, colour, photo] {
        return postOne(session, caption, colour, photo);
    };
    const std::optional<int> reached = co_await busy<int>(this, std::move(action));
    if (!reached || !self || !session) co_return;
    close(postedText(*reached, 1, session->statusMode()));
}

QCoro::Task<void> StatusComposer::postVideo(QString caption) {
    QPointer<StatusComposer> self(this);
    QPointer<Session> session = m_session;
    if (!session || !m_videoBytes) co_return;
    const QByteArray bytes = *m_videoBytes;
    const std::optional<qint64> ms = m_videoMs;
    const std::optional<QString> ext = extensionOf(m_videoFile->name);
    const qint64 colour = qint64(m_colour);
    auto* progress = new Progress(this);
    std::function<QCoro::Task<int>()> action = [session, caption, colour, bytes, ms, ext,
                                                progress = QPointer<Progress>(progress)] {
        return postParts(session, caption, colour, bytes, ms, ext, progress);
    };
    BusyOptions options;
    options.label = QStringLiteral("Posting your video");
    if (kParts >= 2) options.progress = progress;
    const std::optional<int> reached = co_await busy<int>(this, std::move(action), options);
    if (self) progress->deleteLater();
    if (!reached || !self || !session) co_return;
    close(postedText(*reached, kParts, session->statusMode()));
}
