#include "ui/chat/attach/send_preview.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <memory>

#include "core/media/photo_tools.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kShownSide = 1600;
constexpr qint64 kMaxDecodeBytes = 209'715'200;
const QColor kStage = QColor::fromRgb(0x0E, 0x0E, 0x12);

// Whether the picture's header can be read, without decoding the picture.
bool opens(const file_drops::TakenFile& file) {
    QBuffer buffer;
    QFile disk;
    QIODevice* device = nullptr;
    if (file.bytes) {
        buffer.setData(*file.bytes);
        device = &buffer;
    } else {
        disk.setFileName(file.path);
        device = &disk;
    }
    if (!device->open(QIODevice::ReadOnly)) return false;
    QImageReader reader(device);
    return reader.canRead() && reader.size().isValid();
}

}  // namespace

QByteArray bytesOf(const file_drops::TakenFile& file) {
    if (file.bytes) return *file.bytes;
    QFile disk(file.path);
    if (!disk.open(QIODevice::ReadOnly)) return {};
    return disk.readAll();
}

// One of the two size choices: a rounded chip, filled while chosen.
class QualityChip : public QAbstractButton {
public:
    QualityChip(const QString& text, const QString& key, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setObjectName(key);
        setAccessibleName(text);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override {
        return {int(QFontMetricsF(AppFonts::chip()).horizontalAdvance(text())) + 32, 34};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        shape.addRoundedRect(box, box.height() / 2, box.height() / 2);
        if (isChecked()) p.fillPath(shape, AppColors::primary());
        else {
            p.setPen(QPen(QColor(255, 255, 255, 90), 1));
            p.drawPath(shape);
        }
        p.setFont(AppFonts::chip());
        p.setPen(isChecked() ? AppColors::onPrimary() : QColor(Qt::white));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

SendPreview::SendPreview(QList<file_drops::TakenFile> photos, bool viewOnce, QWidget* parent)
    : QWidget(parent), m_photos(std::move(photos)), m_viewOnce(viewOnce) {
    setObjectName(QStringLiteral("send-preview"));
    for (int i = 0; i < m_photos.size(); ++i)
        if (!opens(m_photos[i])) m_broken.append(i);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(10);

    auto* top = new QHBoxLayout;
    m_close = new RoundIconButton(Icon::Close, 40, 24, RoundIconButton::Look::Flat, this);
    m_close->setObjectName(QStringLiteral("preview-close"));
    m_close->setAccessibleName(QStringLiteral("Close"));
    m_close->setInk([] { return QColor(Qt::white); });
    connect(m_close, &QAbstractButton::clicked, this, &SendPreview::closeClicked);
    const qsizetype count = m_photos.size();
    QString title = count == 1 ? QStringLiteral("Send photo") : QStringLiteral("Send %1 photos").arg(count);
    if (viewOnce) title = QStringLiteral("Send photo, view once");
    m_title = new TextLabel(title, AppFonts::barTitle(), [] { return QColor(Qt::white); }, this);
    m_title->setObjectName(QStringLiteral("preview-title"));
    m_counter = new TextLabel(QString(), AppFonts::body(), [] { return QColor(255, 255, 255, 200); }, this);
    m_counter->setObjectName(QStringLiteral("preview-counter"));
    top->addWidget(m_close);
    top->addSpacing(8);
    top->addWidget(m_title, 1);
    top->addWidget(m_counter);
    column->addLayout(top);

    auto* stage = new QHBoxLayout;
    m_prev = new RoundIconButton(Icon::ArrowBack, 44, 24, RoundIconButton::Look::Flat, this);
    m_prev->setObjectName(QStringLiteral("preview-prev"));
    m_prev->setAccessibleName(QStringLiteral("Previous photo"));
    m_prev->setInk([] { return QColor(Qt::white); });
    m_next = new RoundIconButton(Icon::ChevronRight, 44, 28, RoundIconButton::Look::Flat, this);
    m_next->setObjectName(QStringLiteral("preview-next"));
    m_next->setAccessibleName(QStringLiteral("Next photo"));
    m_next->setInk([] { return QColor(Qt::white); });
    connect(m_prev, &QAbstractButton::clicked, this, [this] { showPhoto(m_current - 1); });
    connect(m_next, &QAbstractButton::clicked, this, [this] { showPhoto(m_current + 1); });
    stage->addWidget(m_prev, 0, Qt::AlignVCenter);
    stage->addStretch(1);
    stage->addWidget(m_next, 0, Qt::AlignVCenter);
    column->addLayout(stage, 1);

    auto* bottom = new QWidget(this);
    bottom->setMaximumWidth(720);
    auto* bottomRow = new QVBoxLayout(bottom);
    bottomRow->setContentsMargins(0, 0, 0, 0);
    bottomRow->setSpacing(10);
    m_caption = new TextField(TextFieldOptions{.hint = QStringLiteral("Add a caption")}, bottom);
    m_caption->setObjectName(QStringLiteral("preview-caption"));
    bottomRow->addWidget(m_caption);
    auto* actions = new QHBoxLayout;
    m_quality = new QWidget(bottom);
    auto* chips = new QHBoxLayout(m_quality);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(8);
    m_standard = new QualityChip(QStringLiteral("Standard"), QStringLiteral("quality-standard"), m_quality);
    m_hdChip = new QualityChip(QStringLiteral("HD"), QStringLiteral("quality-hd"), m_quality);
    connect(m_standard, &QAbstractButton::clicked, this, [this] { setHd(false); });
    connect(m_hdChip, &QAbstractButton::clicked, this, [this] { setHd(true); });
    chips->addWidget(m_standard);
    chips->addWidget(m_hdChip);
    actions->addWidget(m_quality);
    actions->addStretch(1);
    m_send = new FilledButton(QStringLiteral("Send"), false, bottom);
    m_send->setObjectName(QStringLiteral("preview-send"));
    connect(m_send, &QPushButton::clicked, this, [this] {
        if (allOpen()) emit sendClicked();
    });
    actions->addWidget(m_send);
    bottomRow->addLayout(actions);
    column->addWidget(bottom, 0, Qt::AlignHCenter);
    bottom->setMinimumWidth(360);

    setHd(false);
    showPhoto(0);
}

void SendPreview::setHd(bool hd) {
    m_hd = hd;
    m_standard->setChecked(!hd);
    m_hdChip->setChecked(hd);
}

void SendPreview::showPhoto(int index) {
    if (m_photos.isEmpty()) return;
    index = std::clamp(index, 0, int(m_photos.size()) - 1);
    if (index == m_current) return;
    m_current = index;
    m_shown = photo_tools::decodeCapped(bytesOf(m_photos[index]), kShownSide, kMaxDecodeBytes);
    refresh();
}

void SendPreview::refresh() {
    const qsizetype count = m_photos.size();
    m_counter->setText(count > 1 ? QStringLiteral("%1 / %2").arg(m_current + 1).arg(count) : QString());
    m_prev->setVisible(count > 1);
    m_next->setVisible(count > 1);
    m_prev->setEnabled(m_current > 0);
    m_next->setEnabled(m_current < count - 1);
    m_send->setEnabled(allOpen());
    update();
}

SendChoice SendPreview::choice() const {
    return SendChoice{m_caption->text().trimmed(), m_photos, m_hd};
}

QRect SendPreview::pictureRect() const {
    const int top = m_close->geometry().bottom() + 12;
    const int bottom = m_caption->mapTo(this, QPoint(0, 0)).y() - 12;
    const int side = m_prev->isVisible() ? m_prev->geometry().right() + 12 : 16;
    return QRect(side, top, width() - 2 * side, std::max(0, bottom - top));
}

void SendPreview::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

void SendPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kStage);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect area = pictureRect();
    if (m_shown.isNull()) {
        p.setFont(AppIcons::font(48));
        p.setPen(QColor(255, 255, 255, 160));
        p.drawText(area, Qt::AlignCenter, AppIcons::glyph(Icon::BrokenImage));
        p.setFont(AppFonts::body());
        p.drawText(area.adjusted(0, 80, 0, 0), Qt::AlignCenter, QStringLiteral("This picture can't be opened."));
        return;
    }
    QSizeF fitted = QSizeF(m_shown.size()).scaled(area.size(), Qt::KeepAspectRatio);
    if (fitted.width() > m_shown.width()) fitted = m_shown.size();
    const QRectF target(area.left() + (area.width() - fitted.width()) / 2, area.top() + (area.height() - fitted.height()) / 2,
                        fitted.width(), fitted.height());
    p.drawImage(target, m_shown);
    if (m_viewOnce) {
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF badge(target.right() - 44, target.top() + 10, 34, 34);
        p.setPen(Qt::NoPen);
        p.setBrush(AppColors::primary());
        p.drawEllipse(badge);
        p.setFont(AppIcons::font(20));
        p.setPen(AppColors::onPrimary());
        p.drawText(badge, Qt::AlignCenter, AppIcons::glyph(Icon::LooksOne));
    }
}

QCoro::Task<std::optional<SendChoice>> showSendPreview(QWidget* context, QList<file_drops::TakenFile> photos,
                                                       bool viewOnce) {
    Navigator* root = Navigator::root(context);
    if (!root || photos.isEmpty()) co_return std::nullopt;
    auto* page = new SendPreview(std::move(photos), viewOnce);
    auto chosen = std::make_shared<std::optional<SendChoice>>();
    QPointer<Navigator> navigator(root);
    QPointer<SendPreview> guard(page);
    QObject::connect(page, &SendPreview::sendClicked, page, [navigator, guard, chosen] {
        if (!navigator || !guard) return;
        *chosen = guard->choice();
        if (Route* route = navigator->routeOf(guard)) navigator->close(route, true);
    });
    QObject::connect(page, &SendPreview::closeClicked, page, [navigator, guard] {
        if (!navigator || !guard) return;
        if (Route* route = navigator->routeOf(guard)) navigator->close(route, false);
    });
    co_await root->pushForResult(page, QStringLiteral("SendPreview"), RouteKind::FullscreenDialog);
    co_return *chosen;
}
