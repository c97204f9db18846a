/*
 * Runs the page that writes a status: text, a photo or a video on a coloured ground, posted
 * through the session. Picking a photo drops the video and the reverse, so at most one is held.
 * Handlers change the members and then call rebuild(), which works out what is shown and enabled.
 * post() sends text and photos through postOne(); for a video, postVideo() works out the cuts and
 * postParts() makes and posts one part after another. The slow work runs in coroutines, and a
 * QPointer tells them after a wait whether the page still exists.
 */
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
#include "core/media/photo_tools.h"
#include "core/media/status_video.h"
#include "core/media/video_io.h"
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
#include "ui/status/status_trim.h"
#include "ui/theme/theme.h"

namespace {

// A picked photo or a video's still is read at most this long on its longer side.
constexpr int kReadSide = 2560;

// Starts with a space because rebuild() appends it to the sentence from who().
const QString kSentenceTail = QStringLiteral(" Gone after 24 hours. Encrypted like messages.");
// What a run of video parts ends with when it could not go on: the tools could not cut, or a part is too big.
constexpr int kNotCut = -2;
// Both codes travel in the same int as the number of people reached, which starts at 0, so they
// must stay negative. They must not be 0 either, since MadePart::failure uses 0 for a part that
// was made.
constexpr int kTooBig = -1;
// Ten minutes in milliseconds. It only decides whether postVideo() adds a sentence to its
// question; the cuts themselves come from statusCutsFor().
constexpr qint64 kOnlyFirstMs = 600'000;

const QString kSentenceTap = QStringLiteral(" Click to change who sees it.");

QColor white(double alpha = 1.0) {
    QColor colour(Qt::white);
    colour.setAlphaF(alpha);
    return colour;
}

QString people(int count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" person") : QStringLiteral(" people"));
}

using status_video::clipLength;

// The last "." and 2 to 5 letters or digits at the end of the name, in lower case.
std::optional<QString> extensionOf(const QString& name) {
    // "Clip.MP4" gives "mp4" and "a.tar.gz" gives "gz"; "clip" and "notes.backup" give nothing,
    // the latter because six letters are too many.
    static const QRegularExpression pattern(QStringLiteral("\\.([A-Za-z0-9]{2,5})$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toLower();
}

// Any filter but "image" gets the video patterns, and a cancelled dialog gives no value. The
// dialog runs its own event loop, so the page may be gone when it returns; callers have to check.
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
    // The colour is asked for at each paint rather than stored, so the icon follows the page when
    // stepColour() changes it.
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
        // The inset leaves room for the focus ring: the 52 px button gets a 48 px disc, and a pen
        // 2 px wide on its edge reaches 1 px further out.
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
    // The reduced picture serves the preview only; the post sends the picked bytes held in
    // m_photo.
    void setPhoto(const QByteArray& bytes) {
        m_image = photo_tools::decodeCapped(bytes, kReadSide, photo_tools::kOutsideBytes);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (m_image.isNull()) return;
        // Fits the whole picture without cropping: 2560 x 1440 in a frame of 720 x 600 becomes 720
        // x 405, placed 97.5 px from the top. The clip follows this box and not the widget, so the
        // picture's own corners are the rounded ones.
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

// The picked video: its still fitted inside a rounded frame, or a dark rounded card with the video mark.
class VideoCard : public QWidget {
public:
    explicit VideoCard(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding); }
    // The still, decoded once; the card keeps its old picture until the new one is ready, so it never flickers.
    void setStill(const std::optional<QByteArray>& bytes) {
        // No bytes clear the picture and bring back the dark card, while bytes that do not decode
        // leave the earlier picture in place.
        const QImage image = bytes ? photo_tools::decodeCapped(*bytes, kReadSide, photo_tools::kOutsideBytes) : QImage();
        if (bytes && image.isNull()) return;
        m_still = image;
        update();
    }
    bool hasStill() const { return !m_still.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!m_still.isNull()) {
            const QSize fitted = m_still.size().scaled(size(), Qt::KeepAspectRatio);
            const QRectF box(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
            QPainterPath frame;
            frame.addRoundedRect(box, 16, 16);
            painter.setClipPath(frame);
            painter.drawImage(box, m_still);
            return;
        }
        // The card takes the full height and is at most 16:9. At 400 px high it wants 711 px: a
        // widget 900 px wide centres it 94.5 px from the left, one 600 px wide limits it to 600.
        const int side = std::min(width(), int(height() * 16 / 9.0));
        const QRectF box((width() - side) / 2.0, 0, side, height());
        QPainterPath frame;
        frame.addRoundedRect(box, 16, 16);
        painter.fillPath(frame, QColor(0, 0, 0, 90));
        painter.setPen(Qt::NoPen);
        painter.setBrush(white(0.18));
        // The disc is 64 px across and its centre lies 12 px above the middle of the card.
        const QRectF disc(box.center().x() - 32, box.center().y() - 44, 64, 64);
        painter.drawEllipse(disc);
        painter.setFont(AppIcons::font(34));
        painter.setPen(Qt::white);
        painter.drawText(disc, Qt::AlignCenter, AppIcons::glyph(Icon::Videocam));
    }
    QSize sizeHint() const override { return {320, 240}; }
    QSize minimumSizeHint() const override { return {80, 60}; }

private:
    QImage m_still;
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
        // Neither the viewport nor the editor paints a ground, so the colour painted by the page
        // shows through behind the text.
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        QPalette colours = palette();
        colours.setColor(QPalette::Base, Qt::transparent);
        colours.setColor(QPalette::Text, Qt::white);
        // The hint is painted centred below; the editor's own one, at the left, stays unseen.
        colours.setColor(QPalette::PlaceholderText, Qt::transparent);
        colours.setColor(QPalette::Highlight, white(0.35));
        colours.setColor(QPalette::HighlightedText, Qt::white);
        setPalette(colours);
        QTextOption option = document()->defaultTextOption();
        option.setAlignment(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        document()->setDefaultTextOption(option);
        connect(document(), &QTextDocument::contentsChanged, this, [this] { centre(); });
    }
    // The viewport height plus the margin already set is the full height, so the result does not
    // depend on the present margin. With a viewport of 300, a margin of 50 and text 100 high, free
    // is 250 and top 125; the next call finds 225 + 125 and gets 125 again. Text taller than the
    // area gives a margin of 0 and scrolls.
    void centre() {
        const int free = viewport()->height() + m_top - int(document()->size().height());
        const int top = std::max(0, free / 2);
        if (top != m_top) {
            // Stored before the margins are set, because the new margins resize the viewport and
            // so call centre() again through resizeEvent(). That inner call must see the new
            // value, or it would work out a wrong height; finding top unchanged, it stops there.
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
        // The viewport already begins at the centred top, so a hint drawn at its upper edge sits
        // where the first typed line will be. The inset of 4 px matches the default margin of a
        // QTextDocument.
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
    // Checked after the thumbnail wait, during which the session may have ended. It throws because
    // any int returned from here would be read as a number of people reached.
    if (!session) throw std::runtime_error("The session has ended.");
    Session::StatusPostOptions options;
    options.photo = photo;
    co_return co_await session->postStatus(caption, colour, thumb, options);
}

// What the parts of a video are made from: the bytes held whole, or the picked file that the tools cut.
struct VideoSource {
    std::optional<QByteArray> bytes;
    QString path;
    // The length of the whole video, not of the picked range.
    std::optional<qint64> ms;
    std::optional<QString> ext;
    std::optional<QByteArray> still;
};

// One part ready to post: its bytes, length, extension and thumbnail; or the code that ends the run.
struct MadePart {
    QByteArray bytes;
    std::optional<qint64> ms;
    std::optional<QString> ext;
    std::optional<QByteArray> thumb;
    // 0 for a part that was made, otherwise kNotCut or kTooBig; the other fields do not describe a
    // usable part then.
    int failure = 0;
};

// Held bytes pass through uncut, with the source's length and extension and no thumbnail.
// Otherwise video_io::shrink() works on the file for the range in cut, and the size, bytes, still
// and length are all taken from the file it answers with.
QCoro::Task<MadePart> makePart(VideoSource source, status_video::Cut cut) {
    MadePart made;
    if (source.bytes) {
        made.bytes = *source.bytes;
        made.ms = source.ms;
        made.ext = source.ext;
        co_return made;
    }
    const bool askedCut = cut.from.has_value() || cut.to.has_value();
    QCoro::Task<QString> shrinking = video_io::shrink(source.path, cut.from, cut.to);
    const QString file = co_await shrinking;
    // The source path coming back means that no new file was made. For a whole video that is fine
    // and the picked file itself goes up. If a cut was asked for, it would post the wrong stretch,
    // so the part fails with kNotCut.
    const bool replaced = file != source.path;
    if (askedCut && !replaced) {
        made.failure = kNotCut;
        co_return made;
    }
    std::exception_ptr failed;
    // The size is looked at before the file is read, so one that is too big is never loaded into
    // memory.
    if (QFileInfo(file).size() > StatusComposer::kMaxVideoBytes) {
        made.failure = kTooBig;
    } else {
        try {
            QCoro::Task<QByteArray> reading = tmp_io::readFileBytes(file);
            made.bytes = co_await reading;
            QCoro::Task<std::optional<QByteArray>> taking = video_io::still(file);
            const std::optional<QByteArray> still = co_await taking;
            if (still) {
                QCoro::Task<std::optional<QByteArray>> thumbing = status_video::statusThumb(*still);
                made.thumb = co_await thumbing;
            }
            QCoro::Task<std::optional<qint64>> measuring = video_io::lengthMs(file);
            made.ms = co_await measuring;
        } catch (...) {
            // Kept and thrown again further down, because the cut file has to be deleted first and
            // C++ does not allow co_await inside a catch block.
            failed = std::current_exception();
        }
    }
    // Only a file made by shrink() may be deleted: when replaced is false, the path is the user's
    // own video. This step is also reached when the part was too big or reading it failed.
    if (replaced) {
        // The cut file held the part in the clear; it goes as soon as its bytes are read.
        QCoro::Task<void> removing = tmp_io::deleteFile(file);
        co_await removing;
    }
    if (failed) std::rethrow_exception(failed);
    // The measured length comes first, then the length of the cut, then that of the whole video. A
    // cut from 60000 to 95000 that could not be measured counts as 35000 ms.
    if (!made.ms && cut.from && cut.to) made.ms = *cut.to - *cut.from;
    if (!made.ms) made.ms = source.ms;
    made.ext = replaced ? std::optional(QStringLiteral("mp4")) : source.ext;
    co_return made;
}

// The parts of a video one after another, the caption and the composer's still on the first; answers the
// chats the last part reached, or a negative code when a part could not be made.
QCoro::Task<int> postParts(QPointer<Session> session, QString caption, qint64 colour, VideoSource source,
                           QList<status_video::Cut> cuts, QPointer<Progress> progress) {
    int reached = 0;
    const int parts = int(cuts.size());
    std::optional<QByteArray> firstThumb;
    // Made once, before the loop, and used only if part 1 brings no thumbnail of its own.
    if (source.still) {
        QCoro::Task<std::optional<QByteArray>> thumbing = status_video::statusThumb(*source.still);
        firstThumb = co_await thumbing;
    }
    for (int part = 1; part <= parts; ++part) {
        if (!session) throw std::runtime_error("The session has ended.");
        QCoro::Task<MadePart> making = makePart(source, cuts[part - 1]);
        const MadePart made = co_await making;
        // The first part that cannot be made ends the run. The parts before it have been posted by
        // then and stay posted.
        if (made.failure) co_return made.failure;
        if (!session) throw std::runtime_error("The session has ended.");
        Session::StatusPostOptions options;
        options.video = made.bytes;
        options.ms = made.ms;
        options.part = part;
        options.parts = parts;
        options.ext = made.ext;
        const QString text = part == 1 ? caption : QString();
        // A still taken from the part itself is preferred, since it shows that part's own picture.
        // Part 1 falls back on the composer's still; a later part goes without a thumbnail.
        const std::optional<QByteArray> thumb = made.thumb ? made.thumb : part == 1 ? firstThumb : std::nullopt;
        QCoro::Task<int> posting = session->postStatus(text, colour, thumb, options);
        reached = co_await posting;
        // Moves only after a part has been posted: the first of four sets 0.25. The page may have
        // gone and taken the bar with it, hence the QPointer check.
        if (progress) progress->set(double(part) / parts);
    }
    co_return reached;
}

}  // namespace

// The modulo leads from the last palette entry back to the first. A colour that is not in the
// palette also goes to the first entry.
QRgb StatusComposer::nextColour(QRgb colour) {
    for (size_t i = 0; i < kPalette.size(); ++i)
        if (kPalette[i] == colour) return kPalette[(i + 1) % kPalette.size()];
    return kPalette[0];
}

// The count is worded by mode: as people left out under "except", and as people who see the status
// otherwise. A mode other than "only" or "except" gets the wording for all contacts.
QString StatusComposer::who(const QString& mode, int count) {
    // Nobody and one person read as words, not as "0 people" or "the 1 person".
    if (mode == u"only") {
        if (count == 0) return QStringLiteral("Nobody is picked yet: pick who sees it.");
        if (count == 1) return QStringLiteral("Only the person you picked.");
        return QStringLiteral("Only the ") + people(count) + QStringLiteral(" you picked.");
    }
    if (mode == u"except") {
        if (count == 0) return QStringLiteral("All your contacts: you left nobody out.");
        return QStringLiteral("Your contacts, minus the ones you left out: ") + people(count) + QStringLiteral(".");
    }
    if (count == 0) return QStringLiteral("Nobody yet: start a 1:1 chat first.");
    if (count == 1) return QStringLiteral("Seen by the one person you have a 1:1 chat with.");
    return QStringLiteral("Seen by the ") + people(count) + QStringLiteral(" you have a 1:1 chat with.");
}

// Nobody reached is tested first, so the number of parts is not mentioned in that case. Three
// people and two parts give "Posted in 2 parts to 3 people for 24 hours".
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
    // A hook that is already set is kept. pickPhoto() and pickVideo() call these without testing
    // them, so none of the three may be empty.
    if (!pickFile) pickFile = &pickWithDialog;
    if (!measureVideo) measureVideo = &status_video::lengthOf;
    if (!cutsVideos) cutsVideos = &video_io::canCut;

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
    connect(m_trim, &QAbstractButton::clicked, this, [self] { if (self) runDetached(self->trim(), "status"); });
    connect(m_removeVideo, &QAbstractButton::clicked, this, [this] {
        // These six members describe one video and are reset together; a still or a range left
        // behind would belong to a file that is no longer picked.
        m_videoFile.reset();
        m_videoBytes.reset();
        m_videoMs.reset();
        m_still.reset();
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
    // m_photoView, m_videoCard and m_textEdit are turned back into PhotoFrame, VideoCard and
    // StatusTextEdit by static_cast in other methods. Putting a widget of another class into one
    // of them means changing those casts too.
    m_photoView = frame;
    mediaColumn->addWidget(frame, 1);
    m_videoView = new QWidget(m_media);
    m_videoView->setObjectName(QStringLiteral("status-video-preview"));
    auto* videoColumn = new QVBoxLayout(m_videoView);
    videoColumn->setContentsMargins(0, 0, 0, 0);
    videoColumn->setSpacing(8);
    m_videoCard = new VideoCard(m_videoView);
    m_videoCard->setObjectName(QStringLiteral("status-video-still"));
    videoColumn->addWidget(m_videoCard, 1);
    m_videoLine = new TextLabel(QString(), AppFonts::small(), [] { return white(0.85); }, m_videoView);
    m_videoLine->setAlignment(Qt::AlignHCenter);
    m_videoLine->setObjectName(QStringLiteral("status-video-line"));
    videoColumn->addWidget(m_videoLine);
    mediaColumn->addWidget(m_videoView, 1);
    // The media gets 3 shares of the spare height and the text 1; with the media hidden, the text
    // area takes all of it.
    stack->addWidget(m_media, 3);

    m_textEdit = new StatusTextEdit(inner);
    stack->addWidget(m_textEdit, 1);
    connect(m_textEdit, &QTextEdit::textChanged, this, [this] {
        const QString text = m_textEdit->toPlainText();
        // setPlainText() moves the cursor to the start, so its place is read first and put back,
        // held within the shortened text. The blocker stops the editor's textChanged from running
        // this handler again. The document's own signal is not blocked, so the text is still
        // centred anew.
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
    // A QLabel has no clicked signal; eventFilter() turns a mouse release on this one into
    // pickAudience().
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
    // Needs all the widgets made above, so it comes after them. The audience sentence starts from
    // what the session holds now, and refreshAudience() has it written again when the refresh is
    // done.
    rebuild();
    runDetached(refreshAudience(), "status");
}

StatusComposer::~StatusComposer() = default;

QString StatusComposer::text() const { return m_textEdit->toPlainText(); }
// Goes through the textChanged handler, so a text that is too long is cut to kMaxLength here as
// well.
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
    // Trimming needs a video kept as a file and a known length above kTrimAboveMs. An unknown
    // length counts as 0 and hides the button.
    m_trim->setVisible(video && !m_videoBytes && m_videoMs.value_or(0) > kTrimAboveMs);
    m_removeVideo->setVisible(video);
    m_removePhoto->setVisible(m_photo.has_value());
    m_media->setVisible(withMedia);
    m_photoView->setVisible(m_photo.has_value());
    m_videoView->setVisible(video);
    if (video) {
        m_videoLine->setText(videoLine());
        static_cast<VideoCard*>(m_videoCard)->setStill(m_still);
    }
    const QFont font = AppFonts::font(withMedia ? 18 : 28, QFont::Bold);
    // rebuild() runs on each edit, and setting a font lays the document out again, so it is set
    // only when the size really changes, as when media is added or removed.
    if (m_textEdit->font() != font) {
        m_textEdit->setFont(font);
        m_textEdit->document()->setDefaultFont(font);
    }
    m_textEdit->setPlaceholderText(withMedia ? QStringLiteral("Add a caption") : QStringLiteral("Type a status"));
    const QString text = m_textEdit->toPlainText();
    // size() counts UTF-16 units, so a character outside the Basic Multilingual Plane adds two.
    // The limit in the textChanged handler counts the same way, which keeps the two in step.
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
    // A photo or a video can go up without a caption, but a text of spaces alone cannot. post()
    // applies the same rule to the trimmed text.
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
    // Only the first show puts the cursor in the text; later ones leave the focus where it is.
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
    // The route's result is not used: rebuild() reads the mode and the count from the session
    // again, whether or not the user changed them.
    co_await navigator->pushForResult(screen, route);
    if (self) self->rebuild();
}

QCoro::Task<std::optional<QByteArray>> StatusComposer::readPicked(Picked picked, qint64 maxBytes, QString tooBig,
                                                                 QString unreadable) {
    QPointer<StatusComposer> self(this);
    // The size noted at picking refuses a large file before anything is read. The bytes are
    // measured again after reading, since the file may have grown in between.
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
    // The page is checked before either toast, because both need it as their parent. The catch
    // block therefore only sets a flag.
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
    // Nothing has been changed up to here, so a cancelled dialog or a failed read leaves the
    // earlier photo or video in place.
    if (!read || !self) co_return;
    const QByteArray bytes = *read;
    m_photo = bytes;
    static_cast<PhotoFrame*>(m_photoView)->setPhoto(bytes);
    m_videoFile.reset();
    m_videoBytes.reset();
    m_videoMs.reset();
    m_still.reset();
    m_fromMs.reset();
    m_toMs.reset();
    rebuild();
}

// There are two routes. If this computer can cut videos, only the path is kept and there is no
// size limit yet, as makePart() checks each part. If not, the whole file is read into memory and
// has to keep to the size and length limits here.
QCoro::Task<void> StatusComposer::pickVideo() {
    QPointer<StatusComposer> self(this);
    const std::optional<Picked> picked = pickFile(this, QStringLiteral("video"));
    if (!picked || !self) co_return;
    if (cutsVideos()) {
        // Kept as a file: its parts are cut when it is posted.
        QCoro::Task<std::optional<qint64>> measuring = video_io::lengthMs(picked->path);
        const std::optional<qint64> length = co_await measuring;
        if (!self) co_return;
        QCoro::Task<std::optional<QByteArray>> taking = video_io::still(picked->path);
        const std::optional<QByteArray> still = co_await taking;
        if (!self) co_return;
        // Set only after both waits and without a wait in between, so a rebuild() caused by typing
        // meanwhile never sees the new file beside the old length or still.
        m_videoFile = picked;
        m_videoBytes.reset();
        m_videoMs = length;
        m_still = still;
        m_fromMs.reset();
        m_toMs.reset();
        m_photo.reset();
        rebuild();
        co_return;
    }
    const QString tooBig = QStringLiteral("Pick a video under 64 MB.");
    const QString unreadable = QStringLiteral("That video couldn't be read.");
    const std::optional<QByteArray> read = co_await readPicked(*picked, kMaxVideoBytes, tooBig, unreadable);
    if (!read || !self) co_return;
    const QByteArray bytes = *read;
    const std::optional<qint64> length = co_await measureVideo(bytes, picked->name);
    if (!self) co_return;
    // Only a known length can be refused; a video whose length could not be measured is let
    // through.
    if (length && *length > kMaxVideoMs) {
        toast(this, QStringLiteral("Here a video status can be up to 60 seconds. Post longer ones from your "
                                   "phone: it cuts them into 60-second parts."));
        co_return;
    }
    m_videoFile = picked;
    // Holding bytes marks the video as one that is not cut: rebuild() hides the trim button,
    // videoParts() answers 1 and postVideo() sends it whole.
    m_videoBytes = bytes;
    m_videoMs = length;
    m_still.reset();
    m_fromMs.reset();
    m_toMs.reset();
    m_photo.reset();
    rebuild();
}

void StatusComposer::close(const QString& toastText) {
    // The navigator and the opener are looked up before the route closes, since this page may no
    // longer be usable afterwards. The toast has to appear on something that outlives the page:
    // the opener if it still exists, otherwise the navigator.
    Navigator* navigator = Navigator::root(this);
    const QPointer<QWidget> opener = m_opener;
    Navigator::closeRouteOf(this, true);
    if (opener) toast(opener, toastText);
    else if (navigator) toast(navigator, toastText);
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
    // The action holds its own copies of the caption, colour and photo, so it does not read the
    // page while it runs. The photo's bytes are shared by QByteArray and not duplicated.
    std::function<QCoro::Task<int>()> action = [session, caption, colour, photo] {
        return postOne(session, caption, colour, photo);
    };
    const std::optional<int> reached = co_await busy<int>(this, std::move(action));
    // Without a number the page stays open and keeps its text and photo.
    if (!reached || !self || !session) co_return;
    close(postedText(*reached, 1, session->statusMode()));
}

QString StatusComposer::videoLine() const {
    if (!m_videoFile) return {};
    QStringList items{m_videoFile->name.isEmpty() ? QStringLiteral("Video") : m_videoFile->name};
    if (m_videoMs) items << clipLength(*m_videoMs);
    if (m_fromMs && m_toMs)
        items << QStringLiteral("posting ") + clipLength(*m_fromMs) + QStringLiteral(" to ") + clipLength(*m_toMs);
    // Counted from the same cuts that postVideo() makes, so this line and the later question name
    // the same number of parts.
    const int parts = videoParts();
    if (parts > 1) items << QStringLiteral("goes up as %1 parts of up to 60 seconds").arg(parts);
    return items.join(QStringLiteral(" · "));
}

int StatusComposer::videoParts() const {
    if (m_videoBytes) return 1;
    return int(status_video::statusCutsFor(m_videoMs, m_fromMs, m_toMs).size());
}

QCoro::Task<void> StatusComposer::trim() {
    QPointer<StatusComposer> self(this);
    if (!m_videoMs) co_return;
    const qint64 length = *m_videoMs;
    QCoro::Task<std::optional<std::pair<qint64, qint64>>> asking = showStatusTrim(this, length, m_fromMs, m_toMs);
    const std::optional<std::pair<qint64, qint64>> range = co_await asking;
    if (!range || !self) co_return;
    // A range that starts at 0 and ends within half a second of the end counts as the whole video.
    // With a length of 90000, 0 to 89600 clears the range, while 0 to 89000 is kept. Both ends are
    // set or cleared together, as videoLine() and postVideo() use the range only when both exist.
    if (range->first <= 0 && range->second >= length - 500) {
        m_fromMs.reset();
        m_toMs.reset();
    } else {
        m_fromMs = range->first;
        m_toMs = range->second;
    }
    rebuild();
}

QCoro::Task<void> StatusComposer::postVideo(QString caption) {
    QPointer<StatusComposer> self(this);
    QPointer<Session> session = m_session;
    if (!session || !m_videoFile) co_return;
    // Filled before the first wait, so postParts() works from this copy and not from members that
    // may change or vanish during the post.
    VideoSource source;
    source.bytes = m_videoBytes;
    source.path = m_videoFile->path;
    source.ms = m_videoMs;
    source.ext = extensionOf(m_videoFile->name);
    source.still = m_still;
    // An empty Cut has neither end, which goes with held bytes: makePart() returns them whole.
    const QList<status_video::Cut> cuts =
        m_videoBytes ? QList<status_video::Cut>{status_video::Cut{}} : status_video::statusCutsFor(m_videoMs, m_fromMs, m_toMs);
    const int parts = int(cuts.size());
    if (parts >= 2) {
        const bool picked = m_fromMs && m_toMs;
        // The length named in the question: a range from 30000 to 210000 is told as 180000 ms,
        // three minutes. Without a range it is the whole length, or 0 if that is unknown.
        const qint64 told = picked ? *m_toMs - *m_fromMs : m_videoMs.value_or(0);
        QString text = (picked ? QStringLiteral("The part you picked") : QStringLiteral("Your video")) +
                       QStringLiteral(" is ") + clipLength(told) +
                       QStringLiteral(" long. It goes up as %1 statuses of up to 60 seconds, one after another.").arg(parts);
        if (told > kOnlyFirstMs) text += QStringLiteral(" Only the first 10 minutes go up.");
        ConfirmOptions ask;
        ask.yes = QStringLiteral("Post");
        QCoro::Task<bool> asking = confirm(this, QStringLiteral("Post as %1 parts?").arg(parts), text, ask);
        const bool yes = co_await asking;
        if (!yes || !self || !session) co_return;
    }
    const qint64 colour = qint64(m_colour);
    auto* progress = new Progress(this);
    std::function<QCoro::Task<int>()> action = [session, caption, colour, source, cuts,
                                                progress = QPointer<Progress>(progress)] {
        return postParts(session, caption, colour, source, cuts, progress);
    };
    BusyOptions options;
    options.label = QStringLiteral("Posting your video");
    // With a single part the bar would only jump from empty to full at the end, so none is handed
    // over.
    if (parts >= 2) options.progress = progress;
    const std::optional<int> reached = co_await busy<int>(this, std::move(action), options);
    // The bar is a child of the page. If the page has gone, the bar has gone with it and this
    // pointer must not be used.
    if (self) progress->deleteLater();
    if (!reached || !self || !session) co_return;
    // The negative codes are sorted out before postedText(), which would take them for a number of
    // people. The page stays open, so another video can be picked.
    if (*reached == kNotCut) {
        toast(this, QStringLiteral("This computer couldn't cut the video. Pick one of 60 seconds or less."));
        co_return;
    }
    if (*reached == kTooBig) {
        toast(this, QStringLiteral("That video is too big even after making it smaller. Try a shorter one."));
        co_return;
    }
    close(postedText(*reached, parts, session->statusMode()));
}
