#include "ui/settings/invites_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/settings/invite_links.h"
#include "ui/chats/details/details_rules.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chats/details/group_flows.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/settings/page_frame.h"
#include "ui/settings/page_icons.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

constexpr const char* kArea = "invites";

QColor whatsappGreen() { return QColor::fromRgba(0xFF25D366); }

// One link: its icon, the address on one line cut to fit, how often it was used, and the stop button.
class InviteRow : public HoverRow {
public:
    InviteRow(const Json& invite, QWidget* parent = nullptr) : HoverRow(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(20, 10, 8, 10);
        row->setSpacing(20);
        auto* icon = new IconView(Icon::Link, 24, &AppColors::muted, this);
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(icon, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        m_url = new ElidedLabel(json::string(invite, "url"), AppFonts::font(15), &AppColors::ink, this);
        m_url->setObjectName(QStringLiteral("invite-url"));
        auto* line = new TextLabel(invite_links::usedLine(invite), AppFonts::font(13), &AppColors::muted, this);
        line->setObjectName(QStringLiteral("invite-uses"));
        for (QWidget* label : {static_cast<QWidget*>(m_url), static_cast<QWidget*>(line)}) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(label);
        }
        row->addLayout(texts, 1);
        m_stop = new GlyphButton(Icon::DeleteOutline, QStringLiteral("Stop this link"), 40, this);
        m_stop->setObjectName(QStringLiteral("invite-stop"));
        m_stop->setToolTip(QStringLiteral("Stop this link"));
        m_stop->setColour(&AppColors::muted);
        row->addWidget(m_stop, 0, Qt::AlignVCenter);
        setAccessibleName(m_url->full());
        setAccessibleDescription(line->text());
    }
    QAbstractButton* stop() const { return m_stop; }
    QSize sizeHint() const override { return layout()->sizeHint().expandedTo({240, 64}); }

private:
    ElidedLabel* m_url;
    GlyphButton* m_stop;
};

QCoro::Task<Json> getInvites(QPointer<Session> session) {
    if (!session) throw ApiException::offline();
    co_return co_await session->api().get(QStringLiteral("/invites"));
}

// A refusal or fault of the server reads as what did not happen, in the page's words, never in the
// server's own; a connection that is down keeps saying so.
[[noreturn]] void failInOwnWords(const ApiException& failure, const char* text) {
    if (failure.status() == 0) throw failure;
    consoleLine(kArea, failure.toString());
    throw std::runtime_error(text);
}

QCoro::Task<Json> postInvite(QPointer<Session> session) {
    if (!session) throw ApiException::offline();
    Json body = Json::object();
    body["expires_in_days"] = 30;
    try {
        co_return co_await session->api().post(QStringLiteral("/invites"), std::move(body));
    } catch (const ApiException& failure) {
        failInOwnWords(failure, "Couldn't make a new invite link. Try again later.");
    }
}

QCoro::Task<void> deleteInvite(QPointer<Session> session, QString code) {
    if (!session) throw ApiException::offline();
    try {
        co_await session->api().del(QStringLiteral("/invites/") + Api::segment(code));
    } catch (const ApiException& failure) {
        failInOwnWords(failure, "Couldn't stop this link. Try again later.");
    }
}

}  // namespace

InvitesScreen::InvitesScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("invites-screen"));
    m_rows = pageFrame(this, QStringLiteral("Invite friends")).rows;
    m_new = new FilledButton(QStringLiteral("New invite"), false, this);
    m_new->setObjectName(QStringLiteral("invites-new"));
    Theme::follow(m_new, [this] { m_new->setIcon(glyphIcon(page_icons::kAddLink, 20, AppColors::onPrimary())); });
    connect(m_new, &QPushButton::clicked, this, [this] { runDetached(create(), kArea); });
    redraw();
    runDetached(load(), kArea);
}

QAbstractButton* InvitesScreen::newButton() const { return m_new; }

void InvitesScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeNew();
}

void InvitesScreen::placeNew() {
    const QSize size = m_new->sizeHint().expandedTo(QSize(150, 48));
    m_new->setGeometry(width() - size.width() - 24, height() - size.height() - 24, size.width(), size.height());
    m_new->raise();
}

void InvitesScreen::redraw() {
    clearRows(m_rows);
    auto* notice = new Notice(QStringLiteral("Whoever joins with your link starts in a chat with you. Send it any way you like."),
                              Icon::Info);
    notice->setObjectName(QStringLiteral("invites-notice"));
    auto* spaced = new QWidget;
    auto* box = new QVBoxLayout(spaced);
    box->setContentsMargins(16, 8, 16, 8);
    box->addWidget(notice);
    m_rows->addWidget(spaced);
    for (const Json& invite : m_invites) {
        const QString code = json::string(invite, "code");
        const QString url = json::string(invite, "url");
        auto* row = new InviteRow(invite);
        row->setObjectName(QStringLiteral("invite-") + code);
        connect(row, &QAbstractButton::clicked, this,
                [this, url] { runDetached(share(invite_links::joinText(url), url), kArea); });
        connect(row->stop(), &QAbstractButton::clicked, this, [this, code] { runDetached(stop(code), kArea); });
        m_rows->addWidget(row);
    }
    // Room under the last link for the floating button.
    m_rows->addSpacing(72);
    m_rows->addStretch(1);
}

QCoro::Task<void> InvitesScreen::load() {
    QPointer<InvitesScreen> self(this);
    try {
        QCoro::Task<Json> asking = getInvites(m_session);
        const Json answer = co_await std::move(asking);
        if (!self) co_return;
        QList<Json> invites;
        if (const Json* list = answer.is_object() ? json::find(answer, "invites") : nullptr; list && list->is_array())
            for (const Json& invite : *list)
                if (invite.is_object()) invites.append(invite);
        m_invites = std::move(invites);
        redraw();
    } catch (const std::exception& error) {
        // The list stays as it was.
        consoleLine(kArea, QStringLiteral("not loaded: ") + errorText(error));
    }
    if (self) emit loaded();
}

QCoro::Task<void> InvitesScreen::create() {
    QPointer<InvitesScreen> self(this);
    QPointer<Session> owner(m_session);
    std::function<QCoro::Task<Json>()> action = [owner] { return postInvite(owner); };
    QCoro::Task<std::optional<Json>> running = busy<Json>(this, std::move(action));
    const std::optional<Json> answer = co_await std::move(running);
    if (!self || !answer) co_return;
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
    if (!self) co_return;
    const QString text = answer->is_object() ? json::string(*answer, "share_text") : QString();
    const QString url = answer->is_object() ? json::string(*answer, "url") : QString();
    QCoro::Task<void> sharing = share(text, url);
    co_await std::move(sharing);
}

QCoro::Task<void> InvitesScreen::stop(QString code) {
    QPointer<InvitesScreen> self(this);
    QPointer<Session> owner(m_session);
    std::function<QCoro::Task<void>()> action = [owner, code] { return deleteInvite(owner, code); };
    QCoro::Task<bool> running = busy(this, std::move(action));
    co_await std::move(running);
    if (!self) co_return;
    // Whether or not it went, the list shows what the server now has.
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
}

QCoro::Task<void> InvitesScreen::share(QString text, QString link) {
    QPointer<InvitesScreen> self(this);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("invite-sheet-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 20, 0, 16);
    column->setSpacing(10);
    auto* qr = new QrBox(link, 180, QStringLiteral("QR code"));
    qr->setObjectName(QStringLiteral("invite-qr"));
    column->addWidget(qr, 0, Qt::AlignHCenter);
    const auto row = [&](Icon icon, ColorFn colour, const QString& title, const QString& key) {
        auto* item = new MenuRow(icon, title, QString(), false, std::move(colour));
        item->setObjectName(key);
        QObject::connect(item, &QAbstractButton::clicked, content, [content, key] { closeSheetOf(content, key); });
        column->addWidget(item);
    };
    row(Icon::Chat, &whatsappGreen, QStringLiteral("Send with WhatsApp"), QStringLiteral("invite-whatsapp"));
    row(Icon::OpenInNew, {}, QStringLiteral("Share…"), QStringLiteral("invite-share"));
    row(Icon::Copy, {}, QStringLiteral("Copy link"), QStringLiteral("invite-copy"));
    QCoro::Task<QVariant> showing = group_flows::showSheet(this, content, QStringLiteral("invite-sheet"));
    const QVariant chosen = co_await std::move(showing);
    if (!self || !chosen.isValid()) co_return;
    const QString what = chosen.toString();
    if (what == QLatin1String("invite-whatsapp")) {
        if (GroupFlowHooks::openUrl)
            GroupFlowHooks::openUrl(QUrl(details::outsideShareLink(GroupFlowHooks::outsideShareBase, text)));
    } else if (what == QLatin1String("invite-share")) {
        if (GroupFlowHooks::share) GroupFlowHooks::share(this, text);
    } else if (what == QLatin1String("invite-copy")) {
        QApplication::clipboard()->setText(link);
        toast(this, QStringLiteral("Link copied"));
    }
}
