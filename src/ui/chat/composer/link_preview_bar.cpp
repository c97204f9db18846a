/*
 * Follows the first link in the composer's text and shows a card for its page. linkChanged hands a
 * new link to the composer and starts the timer; when it runs out, fetch gets the preview and
 * gives it to the composer, provided the link is still the current one. The composer's previewUrl
 * is the reference that each step compares with, so late answers for an older link are dropped.
 * showPreview fills the card, and remove takes the preview away while keeping the link.
 */
#include "ui/chat/composer/link_preview_bar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/net/link_preview.h"
#include "core/session/session.h"
#include "ui/chat/bubbles/text_preview_card.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_bars.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kThumb = 52;

// The thumbnail, cropped to fill its square, corners rounded 8.
class ThumbBox : public QWidget {
public:
    // The box keeps a pointer to the bar's own image, so a new picture assigned there is drawn at
    // the next paint without being handed over.
    ThumbBox(const QImage* image, QWidget* parent) : QWidget(parent), m_image(image) { setFixedSize(kThumb, kThumb); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (m_image->isNull()) return;
        QPainter painter(this);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.setClipPath(shape);
        // The picture is enlarged or reduced until it covers the square, then centred. One of 104
        // by 52 stays that size in the 52 square and starts at x = (52 - 104) / 2 = -26, so 26 are
        // cut off on each side.
        const QSizeF scaled = QSizeF(m_image->size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
        painter.drawImage(QRectF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                                 scaled.height()),
                          *m_image);
    }

private:
    const QImage* m_image;
};

}  // namespace

LinkPreviewBar::LinkPreviewBar(Composer* composer, Session* session, QWidget* parent)
    : QWidget(parent), m_composer(composer), m_session(session), m_timer(new ClockTimer(this)) {
    setObjectName(QStringLiteral("lp-card"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 8, 6, 8);
    layout->setSpacing(10);
    m_thumbBox = new ThumbBox(&m_thumb, this);
    layout->addWidget(m_thumbBox, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new TextLabel(QString(), AppFonts::font(13.5, QFont::Bold), &AppColors::ink, this);
    m_title->setObjectName(QStringLiteral("lp-title"));
    m_title->setTextFormat(Qt::PlainText);
    // With the width ignored, a long title cannot force the bar, and the window with it, to grow
    // wider.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_line = new OneLineText(AppFonts::font(12), this);
    m_line->setObjectName(QStringLiteral("lp-line"));
    texts->addWidget(m_title);
    texts->addWidget(m_line);
    layout->addLayout(texts, 1);
    m_remove = new RoundIconButton(Icon::Close, 28, 18, RoundIconButton::Look::Flat, this);
    m_remove->setObjectName(QStringLiteral("lp-remove"));
    m_remove->setToolTip(QStringLiteral("Send without the preview"));
    m_remove->setAccessibleName(QStringLiteral("Send without the preview"));
    layout->addWidget(m_remove, 0, Qt::AlignVCenter);
    connect(m_remove, &QAbstractButton::clicked, this, &LinkPreviewBar::remove);
    connect(m_timer, &ClockTimer::timeout, this, [this] {
        // A send in between took the link away: nothing is fetched for it.
        if (m_timed && m_composer && m_composer->previewUrl() == m_timed) runDetached(fetch(*m_timed), nullptr);
    });
    hide();
}

bool LinkPreviewBar::waiting() const {
    return m_timer->isActive();
}

QString LinkPreviewBar::title() const {
    return m_title->text();
}

QString LinkPreviewBar::line() const {
    return m_line->accessibleName();
}

void LinkPreviewBar::linkChanged(const QString& text) {
    if (!m_composer) return;
    const std::optional<QString> link = link_preview::firstLink(text);
    // Typing on after a link leaves the link as it was, so a running timer and a shown card are
    // kept. Having no link before and after also ends here.
    if (link == m_composer->previewUrl()) return;
    m_timer->stop();
    m_timed.reset();
    // The old preview goes at once, but the new link is recorded already, so that the timer and
    // fetch can check against it.
    m_composer->setLinkPreview(std::nullopt, link);
    // A dismissed link is still recorded with the composer; it just starts no timer. Each change
    // of the link restarts the wait, so an address being typed is fetched only after a pause.
    if (link && link != m_dismissed) {
        m_timed = link;
        m_timer->start(std::chrono::milliseconds(link_preview::kDelayMs));
    }
}

// The link is taken by value because the coroutine outlives the caller's string. After each wait
// the bar is checked again, since it may have been destroyed meanwhile.
QCoro::Task<void> LinkPreviewBar::fetch(QString link) {
    QPointer<LinkPreviewBar> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    const bool on = co_await session->linkPreviewsOn();
    if (!self || !on) co_return;
    link_preview::Fetcher fetcher = link_preview::linkPreviewFetcher();
    if (!fetcher) co_return;
    QCoro::Task<std::optional<Json>> pending = fetcher(link);
    const std::optional<Json> lp = co_await std::move(pending);
    // The user may have changed or sent the text during the fetch; a preview for any other link
    // than the current one is thrown away.
    if (!self || !m_composer || !lp || m_composer->previewUrl() != link) co_return;
    m_composer->setLinkPreview(lp, link);
}

void LinkPreviewBar::remove() {
    if (!m_composer) return;
    m_dismissed = m_composer->previewUrl();
    // The link stays with the composer while its preview is emptied. linkChanged then sees the
    // same link at the next keystroke and does not start over.
    m_composer->setLinkPreview(std::nullopt, m_composer->previewUrl());
}

void LinkPreviewBar::showPreview(const std::optional<Json>& lp) {
    if (!lp) {
        hide();
        return;
    }
    m_title->setText(json::string(*lp, "t"));
    QString line = json::string(*lp, "d");
    // A page without a description shows its host instead, so the second line is not left blank.
    if (line.isEmpty()) line = PreviewCardView::hostOf(*lp);
    m_line->setText(line);
    m_thumb = PreviewCardView::pictureOf(*lp);
    m_thumbBox->setVisible(!m_thumb.isNull());
    show();
    // The card may already be visible with other content, in which case show() alone would not
    // cause a repaint.
    update();
}

void LinkPreviewBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    painter.drawPath(card);
    // The clip makes the stripe follow the card's rounded left corners.
    painter.setClipPath(card);
    painter.fillRect(QRectF(0, 0, 4, height()), AppColors::primary());
}
