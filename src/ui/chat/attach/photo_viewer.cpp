#include "ui/chat/attach/photo_viewer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "core/media/photo_tools.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kViewSide = 4096;
constexpr qint64 kMaxBytes = 209'715'200;
constexpr int kOnceSide = 420;

ColorFn white(int alpha = 255) {
    return [alpha] { return QColor(255, 255, 255, alpha); };
}

// The dark bar over a viewer: close, who above when, and the buttons at the end.
QWidget* viewerBar(QWidget* parent, const QString& who, const QString& when, RoundIconButton** close) {
    auto* bar = new QWidget(parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 12, 8);
    *close = new RoundIconButton(Icon::Close, 40, 24, RoundIconButton::Look::Flat, bar);
    (*close)->setObjectName(QStringLiteral("viewer-close"));
    (*close)->setAccessibleName(QStringLiteral("Close"));
    (*close)->setInk(white());
    row->addWidget(*close);
    row->addSpacing(8);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    auto* title = new TextLabel(who, AppFonts::strong(), white(), bar);
    title->setObjectName(QStringLiteral("viewer-who"));
    auto* subtitle = new TextLabel(when, AppFonts::small(), white(190), bar);
    subtitle->setObjectName(QStringLiteral("viewer-when"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    row->addLayout(titles, 1);
    return bar;
}

RoundIconButton* saveButtonIn(QWidget* bar, std::function<void()> save) {
    auto* button = new RoundIconButton(Icon::FileDownload, 40, 24, RoundIconButton::Look::Flat, bar);
    button->setObjectName(QStringLiteral("viewer-save"));
    button->setAccessibleName(QStringLiteral("Save"));
    button->setToolTip(QStringLiteral("Save"));
    button->setInk(white());
    QObject::connect(button, &QAbstractButton::clicked, bar, [save] {
        if (save) save();
    });
    static_cast<QHBoxLayout*>(bar->layout())->addWidget(button);
    return button;
}

}  // namespace

PhotoScreen::PhotoScreen(const QByteArray& bytes, const QString& who, const QString& when,
                         std::function<void()> save, QWidget* parent)
    : QWidget(parent), m_picture(photo_tools::decodeCapped(bytes, kViewSide, kMaxBytes)) {
    setObjectName(QStringLiteral("photo-screen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_bar = viewerBar(this, who, when, &m_close);
    connect(m_close, &QAbstractButton::clicked, this, &PhotoScreen::closeClicked);
    if (save) m_save = saveButtonIn(m_bar, std::move(save));
    column->addWidget(m_bar);
    column->addStretch(1);
}

void PhotoScreen::setZoom(qreal zoom) {
    m_zoom = std::clamp(zoom, 1.0, kMaxZoom);
    update();
}

void PhotoScreen::wheelEvent(QWheelEvent* event) {
    const qreal steps = event->angleDelta().y() / 120.0;
    setZoom(m_zoom * std::pow(1.2, steps));
    event->accept();
}

void PhotoScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QRect area = rect().adjusted(16, m_bar->height() + 8, -16, -16);
    if (m_picture.isNull()) {
        p.setFont(AppIcons::font(48));
        p.setPen(QColor(255, 255, 255, 160));
        p.drawText(area, Qt::AlignCenter, AppIcons::glyph(Icon::BrokenImage));
        return;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QSizeF fitted = QSizeF(m_picture.size()).scaled(area.size(), Qt::KeepAspectRatio);
    if (fitted.width() > m_picture.width()) fitted = m_picture.size();
    fitted *= m_zoom;
    const QRectF target(area.center().x() - fitted.width() / 2 + 0.5, area.center().y() - fitted.height() / 2 + 0.5,
                        fitted.width(), fitted.height());
    p.setClipRect(area);
    p.drawImage(target, m_picture);
}

VideoScreen::VideoScreen(const QString& name, const QString& who, const QString& when, std::function<void()> save,
                         QWidget* parent)
    : QWidget(parent), m_name(name) {
    setObjectName(QStringLiteral("video-screen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    RoundIconButton* close = nullptr;
    QWidget* bar = viewerBar(this, who, when, &close);
    connect(close, &QAbstractButton::clicked, this, &VideoScreen::closeClicked);
    saveButtonIn(bar, std::move(save));
    column->addWidget(bar);
    column->addStretch(1);
    auto* title = new TextLabel(name, AppFonts::mediumTitle(), white(), this);
    title->setAlignment(Qt::AlignCenter);
    title->setObjectName(QStringLiteral("video-name"));
    column->addWidget(title);
    m_status = new TextLabel(QStringLiteral("Loading…"), AppFonts::body(), white(190), this);
    m_status->setObjectName(QStringLiteral("video-status"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    column->addWidget(m_status);
    column->addStretch(1);
}

void VideoScreen::setBytes(std::optional<QByteArray> bytes, const QString& failure) {
    if (!bytes) m_status->setText(failure.isEmpty() ? QStringLiteral("The video isn't on the server any more.") : failure);
    else m_status->setText(QStringLiteral("Ready to save"));
}

QString VideoScreen::status() const {
    return m_status->text();
}

void VideoScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}

QCoro::Task<void> showPhotoScreen(QWidget* context, QByteArray bytes, QString who, QString when,
                                  std::function<void()> save) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return;
    auto* page = new PhotoScreen(bytes, who, when, std::move(save));
    QPointer<Navigator> navigator(root);
    QPointer<PhotoScreen> guard(page);
    QObject::connect(page, &PhotoScreen::closeClicked, page, [navigator, guard] {
        if (!navigator || !guard) return;
        if (Route* route = navigator->routeOf(guard)) navigator->close(route, {});
    });
    co_await root->pushForResult(page, QStringLiteral("PhotoScreen"), RouteKind::FullscreenDialog);
}

QWidget* onceMiddle(const QByteArray& bytes) {
    auto* middle = new QWidget;
    middle->setObjectName(QStringLiteral("view-once-photo"));
    auto* column = new QVBoxLayout(middle);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* picture = new QLabel(middle);
    picture->setAlignment(Qt::AlignCenter);
    const QImage image = photo_tools::decodeCapped(bytes, kOnceSide, kMaxBytes);
    if (!image.isNull()) picture->setPixmap(QPixmap::fromImage(image));
    column->addWidget(picture);
    auto* note = new TextLabel(QStringLiteral("View once: this photo is gone when you close it."), AppFonts::small(),
                               [] { return AppColors::muted(); }, middle);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    column->addWidget(note);
    return middle;
}

QCoro::Task<void> showOnce(QWidget* context, QByteArray bytes) {
    co_await inform(context, QString(), onceMiddle(bytes), QStringLiteral("view-once"), QStringLiteral("Close"));
}
