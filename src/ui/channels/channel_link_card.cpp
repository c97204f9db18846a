/*
 * Opens channels from links and draws the card that stands for a channel in a chat. install hooks
 * into link opening; a recognised link is looked up by openChannelLink and passed to openChannel,
 * which uses the registered screen or a dialog with a card. A card starts from a link, which
 * lookUp and settle resolve, or from a known channel, and rebuild recreates its contents whenever
 * that state changes. The model's own record of a channel is preferred over any copy held here, so
 * what is shown follows the session.
 */
#include "ui/channels/channel_link_card.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <memory>
#include <stdexcept>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/channels/channel_labels.h"
#include "core/channels/channel_lookups.h"
#include "core/channels/channels_model.h"
#include "core/session/session.h"
#include "ui/channels/channel_avatar.h"
#include "ui/channels/channel_screen.h"
#include "ui/channels/channel_settings.h"
#include "ui/chat/bubbles/text_preview_card.h"
#include "ui/chat/link_sheet.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/navigator.h"
#include "ui/kit/outlined_buttons.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace channel_screens {

const char* const kNoKeyToast =
    "This link has no key (the part after #), so the channel can't be read. Ask for the whole link.";

// Throws inside the task when the model is gone, so openChannelLink meets that case as a failed
// lookup under busy.
QCoro::Task<ChannelInfo> previewOf(QPointer<ChannelsModel> model, ChannelLink link) {
    if (!model) throw std::runtime_error("You're signed out.");
    QCoro::Task<ChannelInfo> preview = model->preview(link);
    ChannelInfo found = co_await preview;
    co_return found;
}

// Returns a reference to the one shared opener, so callers can both set it and call it. It starts
// empty, and openChannel tests for that.
ScreenOpener& channelScreen() {
    static ScreenOpener opener;
    return opener;
}

QCoro::Task<void> openChannel(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel) {
    if (!context || !model) co_return;
    // The passed record may be older than the model's, so the model's wins when it knows the
    // channel.
    const ChannelInfo record = model->byId(channel.id()).value_or(channel);
    if (channelScreen()) {
        QCoro::Task<void> screen = channelScreen()(context, *model, record);
        co_await screen;
        co_return;
    }
    // Until the channel screen comes, the channel shows as its card, with Follow when not yet followed,
    // and the way to its details.
    QPointer<QWidget> guard(context);
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* card = new ChannelLinkCard(*model, record);
    card->setMinimumWidth(360);
    column->addWidget(card);
    auto* info = new TextButton(QStringLiteral("Channel info"));
    info->setObjectName(QStringLiteral("channel-preview-info"));
    // Shared between the click handler and this coroutine, since the button may be gone with the
    // dialog by the time the flag is read. It tells a press on "Channel info" from a plain close.
    auto wanted = std::make_shared<bool>(false);
    QObject::connect(info, &QPushButton::clicked, info, [info, wanted] {
        *wanted = true;
        Navigator::closeRouteOf(info);
    });
    column->addWidget(info, 0, Qt::AlignLeft);
    QCoro::Task<void> shown = inform(context, QStringLiteral("Channel"), box, QStringLiteral("channel-preview"));
    co_await shown;
    if (!*wanted || !guard || !model) co_return;
    // Looked up again because the record can change while the dialog is open, for instance by
    // pressing Follow on the card.
    QCoro::Task<void> settings = channel_settings::open(guard, *model, model->byId(record.id()).value_or(record));
    co_await settings;
}

QCoro::Task<void> openChannelLink(QWidget* context, QPointer<ChannelsModel> model, ChannelLink link) {
    QPointer<QWidget> guard(context);
    std::function<QCoro::Task<ChannelInfo>()> look = [model, link] { return previewOf(model, link); };
    QCoro::Task<std::optional<ChannelInfo>> looking = busy<ChannelInfo>(context, look);
    const std::optional<ChannelInfo> found = co_await looking;
    if (!found || !guard || !model) co_return;
    // A missing key doesn't stop the opening: the toast explains why nothing can be read, and the
    // channel is shown all the same.
    if (found->encrypted() && found->locked()) toast(guard, QString::fromLatin1(kNoKeyToast));
    QCoro::Task<void> opening = openChannel(guard, model, model->byId(found->id()).value_or(*found));
    co_await opening;
}

void install() {
    ChannelScreen::install();
    // Returning false leaves the link to the caller. True means it is taken over, and it comes
    // back before the lookup has finished, so a later failure doesn't change that answer.
    open_link::channelLinkOpener() = [](QWidget* context, Session* session, const QString& text) {
        if (!session || session->disposed()) return false;
        const std::optional<ChannelLink> link = channel_links::ourChannelLink(session->channels(), text);
        if (!link) return false;
        runDetached(openChannelLink(context, QPointer<ChannelsModel>(&session->channels()), *link), "channel link");
        return true;
    };
}

}  // namespace channel_screens

// ---- The card ----

namespace {

constexpr int kPad = 10;
constexpr qreal kRadius = 12;

// The locked case comes first because it replaces the follower count with the reason the channel
// can't be read.
QString cardLine(const ChannelInfo& channel) {
    if (channel.encrypted() && channel.locked()) return QStringLiteral("Encrypted channel · the link has no key");
    return (channel.encrypted() ? QStringLiteral("Encrypted") : QStringLiteral("Public")) +
           QStringLiteral(" channel · ") + followersLabel(channel.followers());
}

}  // namespace

// Starts without a channel. Until settle runs there is no body, and model changes are ignored
// because m_info is empty. With lookUp false no search starts here, and the card waits for settle
// to be called.
ChannelLinkCard::ChannelLinkCard(ChannelsModel& model, ChannelLink link, std::optional<Json> preview, bool lookUp,
                                 QWidget* parent)
    : QWidget(parent), m_model(&model), m_preview(std::move(preview)) {
    setObjectName(QStringLiteral("chlink-card"));
    setCursor(Qt::PointingHandCursor);
    connect(&model, &SessionService::changed, this, [this] {
        if (m_info) rebuild();
    });
    // The parameter lookUp hides the method of the same name, hence the explicit this.
    if (lookUp) runDetached(this->lookUp(std::move(link)), "channel link");
}

// The channel is known, so the card counts as settled from the start and is built right away.
ChannelLinkCard::ChannelLinkCard(ChannelsModel& model, ChannelInfo channel, bool opened, QWidget* parent)
    : QWidget(parent), m_model(&model), m_info(std::move(channel)), m_settled(true) {
    setObjectName(QStringLiteral("chlink-card"));
    // Must be set before rebuild, which reads it to decide whether to offer "Open".
    setProperty("opened", opened);
    connect(&model, &SessionService::changed, this, [this] { rebuild(); });
    rebuild();
}

QCoro::Task<void> ChannelLinkCard::lookUp(ChannelLink link) {
    QPointer<ChannelLinkCard> self(this);
    QCoro::Task<std::optional<ChannelInfo>> looking = channel_links::lookUp(m_model, std::move(link));
    const std::optional<ChannelInfo> found = co_await looking;
    // If settle was called from elsewhere during the search, that result stands and this one is
    // dropped.
    if (self && !self->m_settled) self->settle(found);
}

// Records the outcome of a lookup. No channel marks the card as failed, which lets the ordinary
// link preview take its place if there is one.
void ChannelLinkCard::settle(const std::optional<ChannelInfo>& found) {
    m_settled = true;
    m_info = found;
    m_failed = !found;
    rebuild();
}

// Prefers the model's current record and falls back to the card's own copy for a channel the model
// doesn't hold.
std::optional<ChannelInfo> ChannelLinkCard::shown() const {
    if (!m_info) return std::nullopt;
    if (m_model)
        if (std::optional<ChannelInfo> own = m_model->byId(m_info->id())) return own;
    return m_info;
}

// Recreates the contents from shown(). Without a channel or model m_body stays null, and
// measuring, painting and clicks then turn to the preview.
void ChannelLinkCard::rebuild() {
    delete m_body;
    m_body = nullptr;
    const std::optional<ChannelInfo> channel = shown();
    if (channel && m_model) {
        m_body = new QWidget(this);
        m_body->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        auto* row = new QHBoxLayout(m_body);
        row->setContentsMargins(kPad + 2, kPad, kPad + 2, kPad);
        row->setSpacing(10);
        auto* avatar = new ChannelAvatar(*m_model, *channel, kAvatar);
        // Mouse events pass through the picture and the texts to the card, so a click on them
        // opens the channel.
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(avatar, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* top = new QHBoxLayout;
        top->setSpacing(4);
        auto* name = new ElidedLabel(channel->name(), AppFonts::withEmoji(AppFonts::font(15, QFont::Bold)), &AppColors::ink);
        name->setObjectName(QStringLiteral("chlink-name"));
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        top->addWidget(name, 1);
        if (channel->verified()) {
            auto* tick = new IconView(Icon::Verified, 16, &AppColors::primary);
            tick->setObjectName(QStringLiteral("chlink-verified"));
            tick->setAccessibleName(QStringLiteral("Verified"));
            top->addWidget(tick);
        }
        texts->addLayout(top);
        auto* line = new TextLabel(cardLine(*channel), AppFonts::font(13), &AppColors::muted);
        line->setObjectName(QStringLiteral("chlink-line"));
        line->setWordWrap(true);
        // Caps the line at two rows of text: with a line spacing of 16 that is 32 pixels.
        line->setMaximumHeight(2 * QFontMetrics(line->font()).lineSpacing());
        line->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(line);
        row->addLayout(texts, 1);
        const bool opened = property("opened").toBool();
        // A followed channel gets "Open" unless the card is marked opened, and an unfollowed one
        // gets "Follow" unless it is locked. In the remaining cases there is no button.
        if (channel->following() && !opened) {
            auto* open = new OutlinedButton(QStringLiteral("Open"));
            open->setObjectName(QStringLiteral("chlink-open"));
            connect(open, &QPushButton::clicked, this, [this] {
                // Asks for the record at the moment of the click, not the one the button was built
                // from.
                if (const std::optional<ChannelInfo> now = shown())
                    runDetached(channel_screens::openChannel(this, m_model, *now), "channel link");
            });
            row->addWidget(open, 0, Qt::AlignVCenter);
        } else if (!channel->following() && !channel->locked()) {
            auto* follow = new FilledButton(QStringLiteral("Follow"));
            follow->setObjectName(QStringLiteral("chlink-follow"));
            follow->setEnabled(!m_busy);
            connect(follow, &QPushButton::clicked, this, [this] { runDetached(this->follow(), "channel link"); });
            row->addWidget(follow, 0, Qt::AlignVCenter);
        }
        // The body sits in no layout, so its size is set by hand, and a child added to a visible
        // parent stays hidden until it is shown.
        m_body->setGeometry(rect());
        m_body->show();
        setAccessibleName(channel->name());
    }
    updateGeometry();
    update();
    emit reshaped();
}

// A body is at least as high as the avatar with 10 pixels of padding above and below. A failed
// lookup takes the preview's height, and a card with nothing to show is 1 pixel high.
int ChannelLinkCard::heightForWidth(int width) const {
    if (m_body) return std::max(m_body->layout()->totalHeightForWidth(width), kAvatar + 2 * kPad);
    if (m_failed && m_preview) return qRound(PreviewCardView::heightFor(*m_preview, width));
    return 1;
}

QSize ChannelLinkCard::sizeHint() const {
    return {kMaxWidth, heightForWidth(kMaxWidth)};
}

void ChannelLinkCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_body) {
        // Nothing else resizes the body along with the card, so it is brought into line here.
        if (m_body->geometry() != rect()) m_body->setGeometry(rect());
        painter.setPen(QPen(AppColors::line(), 1));
        painter.setBrush(AppColors::surface());
        // The half-pixel inset puts the centre of the 1-pixel pen in the middle of the edge
        // pixels, so the border isn't cut off or smeared over two.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
        return;
    }
    if (m_failed && m_preview) PreviewCardView::paint(painter, QRectF(rect()), *m_preview);
}

void ChannelLinkCard::mouseReleaseEvent(QMouseEvent* event) {
    // A press that is released outside the card doesn't count as a click.
    if (event->button() != Qt::LeftButton || !rect().contains(event->pos())) return QWidget::mouseReleaseEvent(event);
    event->accept();
    if (m_body) {
        if (property("opened").toBool()) return;
        if (const std::optional<ChannelInfo> now = shown())
            runDetached(channel_screens::openChannel(this, m_model, *now), "channel link");
        return;
    }
    // The ordinary preview of a link that could not be looked up opens as any other link does.
    if (m_failed && m_preview && m_model) {
        const QString link = PreviewCardView::linkOf(*m_preview);
        if (!link.isEmpty())
            runDetached(open_link::openLink(this, QPointer<Session>(m_model->session()), link), "channel link");
    }
}

// Follows the channel and shows the result. m_busy turns away a second call while one runs, and
// the rebuild after setting it shows the button disabled; a rebuild caused by a model change
// meanwhile keeps it so.
QCoro::Task<void> ChannelLinkCard::follow() {
    const std::optional<ChannelInfo> channel = shown();
    if (!channel || !m_model || m_busy) co_return;
    QPointer<ChannelLinkCard> self(this);
    m_busy = true;
    rebuild();
    try {
        QCoro::Task<ChannelInfo> following = m_model->follow(*channel);
        const ChannelInfo followed = co_await following;
        if (self) {
            // Stored before the final rebuild, so that one already draws the followed state.
            self->m_info = followed;
            toast(self, QStringLiteral("Following ") + followed.name());
        }
    } catch (const std::exception& error) {
        if (self) toast(self, failureText(QStringLiteral("Couldn't follow the channel."), error));
    }
    // Success and failure both arrive here, and m_busy is cleared for either, so "Follow" can be
    // pressed again after an error.
    if (!self) co_return;
    m_busy = false;
    rebuild();
}
