/*
 * Builds the bar of a message request and the plainer one of a chat where only admins post. show()
 * stores the session and the chat, fills the labels from the static text helpers and decides which
 * parts are visible; until it has run, the request buttons do nothing. A click starts one of three
 * static coroutines, which hold their own guarded pointers and values because the bar or the
 * session may go away, or the bar may show another chat, while a dialog or a request is pending.
 * Decline and block can end in closeScreen; accept doesn't call it.
 */
#include "ui/chat/bars/request_bar.h"

#include <QHBoxLayout>
#include <algorithm>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/base/json.h"
#include "core/chat/scam_hints.h"
#include "core/session/session.h"
#include "ui/chats/request_facts.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/outlined_buttons.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kPadX = 20;
constexpr int kPadY = 14;
constexpr int kButtonGap = 10;

QColor barGround() {
    return AppColors::surface();
}

// The warm box of the scam warning: a triangle and the text, both in dark amber.
class ScamWarning : public QWidget {
public:
    explicit ScamWarning(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("scam-warning"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(10);
        auto* icon = new IconView(Icon::WarningAmber, 20, &AppColors::noticeInk, this);
        // Aligned to the top so the triangle stays beside the first line when the text wraps.
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* text = new TextLabel(RequestBar::warningText(), AppFonts::small(), &AppColors::noticeInk, this);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        // Screen readers get the same text that is drawn, from the same function, so the two can't
        // drift apart.
        setAccessibleName(RequestBar::warningText());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::notice());
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

// The session and the id are by-value parameters, so the coroutine frame owns them and doesn't
// depend on the lambda that started it. If the session is gone by then, this ends without doing
// anything.
QCoro::Task<void> acceptIn(QPointer<Session> session, qint64 chatId) {
    if (session) co_await session->accept(chatId);
}

}  // namespace

// Creates the parts once; show() later fills in the texts and switches visibility. m_buttons gets
// no layout of its own, so its children stay exactly where placeButtons puts them.
RequestBar::RequestBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("request-bar"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadX, kPadY, kPadX, kPadY);
    column->setSpacing(8);
    m_heading = new TextLabel(QString(), AppFonts::strong(), &AppColors::ink, this);
    m_heading->setObjectName(QStringLiteral("request-heading"));
    m_heading->setWordWrap(true);
    column->addWidget(m_heading);
    m_note = new TextLabel(QString(), AppFonts::small(), &AppColors::muted, this);
    m_note->setObjectName(QStringLiteral("group-request-note"));
    m_note->setWordWrap(true);
    column->addWidget(m_note);
    m_facts = new TextLabel(QString(), AppFonts::small(), &AppColors::muted, this);
    m_facts->setObjectName(QStringLiteral("request-facts"));
    m_facts->setWordWrap(true);
    column->addWidget(m_facts);
    m_warning = new ScamWarning(this);
    column->addWidget(m_warning);

    // The buttons flow in rows of their own sizes; placeButtons lays them out.
    m_buttons = new QWidget(this);
    m_accept = new FilledButton(QString(), false, m_buttons);
    m_accept->setObjectName(QStringLiteral("accept-request"));
    m_decline = new OutlinedButton(QString(), m_buttons);
    m_decline->setObjectName(QStringLiteral("decline-request"));
    // Block reads the same in direct chats and groups, so its label is set here, while show()
    // words the other two.
    m_block = new DangerTextButton(QStringLiteral("Block"), m_buttons);
    m_block->setObjectName(QStringLiteral("block-request"));
    column->addWidget(m_buttons);
    connect(m_accept, &QPushButton::clicked, this, &RequestBar::accept);
    connect(m_decline, &QPushButton::clicked, this, &RequestBar::decline);
    connect(m_block, &QPushButton::clicked, this, &RequestBar::block);
    // paintEvent reads the colours afresh, so a repaint is enough when the theme changes.
    Theme::follow(this, [this] { update(); });
}

// An empty display name counts as missing: a sender with display_name "" and username "ana" is
// shown as "@ana".
QString RequestBar::shownName(const ChatInfo& chat) {
    const std::optional<Json> from = chat.from();
    if (!from) return QStringLiteral("Someone");
    if (const std::optional<QString> name = json::optString(*from, "display_name"); name && !name->isEmpty())
        return *name;
    return QStringLiteral("@") + json::string(*from, "username");
}

QString RequestBar::heading(const ChatInfo& chat) {
    if (chat.type() == u"direct") return shownName(chat) + QStringLiteral(" wants to chat");
    return shownName(chat) + QStringLiteral(" added you to ") + chat.name();
}

QString RequestBar::groupNote(const ChatInfo& chat) {
    if (chat.type() == u"direct") return {};
    // A row without member_count counts as one person. The word forms carry the full stop because
    // the next sentence is appended right after them.
    const qint64 count = json::optInt(chat.row(), "member_count").value_or(1);
    return countText(count, QStringLiteral("person."), QStringLiteral("people.")) +
           QStringLiteral(" You haven't chatted with ") + shownName(chat) +
           QStringLiteral(" before. Its notifications stay off until you choose to stay.");
}

QString RequestBar::factsLine(const ChatInfo& chat) {
    const std::optional<Json> facts = chat.firstContact();
    // Without facts there is no line at all, so the sentence about read marks never stands alone.
    if (!facts) return {};
    return requestFacts(facts) + QStringLiteral(" They can't see if you've read anything until you accept.");
}

// Stops at the first hit, skips one's own messages and gives false for an empty list. show() takes
// the answer as a flag and doesn't look at messages itself.
bool RequestBar::risky(const QList<Msg>& messages) {
    for (const Msg& message : messages)
        if (!message.mine() && scam_hints::looksRisky(message.body())) return true;
    return false;
}

QString RequestBar::warningText() {
    return QStringLiteral("Careful: scams often start like this. Never send money, gift cards, codes or passwords "
                          "to someone you haven't met, and don't open links you weren't expecting.");
}

// May be called again for another chat: each text and visibility is set anew, so nothing of the
// previous request lingers. For callers holding a RequestBar this name hides QWidget::show(), and
// it doesn't make the bar itself visible.
void RequestBar::show(Session* session, const ChatInfo& chat, bool risky) {
    m_session = session;
    m_chat = chat;
    const bool direct = chat.type() == u"direct";
    m_heading->setText(heading(chat));
    const QString note = groupNote(chat);
    m_note->setText(note);
    m_note->setVisible(!note.isEmpty());
    const QString facts = factsLine(chat);
    m_facts->setText(facts);
    m_facts->setVisible(!facts.isEmpty());
    m_warning->setVisible(risky);
    m_accept->setText(direct ? QStringLiteral("Accept") : QStringLiteral("Stay"));
    m_decline->setText(direct ? QStringLiteral("Decline") : QStringLiteral("Leave"));
    // Blocking works by the sender's username, so without a sender there is nobody to block and
    // the button goes away. This must come before placeButtons, which leaves no gap for a hidden
    // Block.
    m_block->setVisible(chat.from().has_value());
    // A width of 0 falls back to 400, the width sizeHint assumes. resizeEvent places the buttons
    // again for the real width.
    const int width = m_buttons->width() > 0 ? m_buttons->width() : 400;
    m_buttons->setFixedHeight(placeButtons(width, true));
    updateGeometry();
}

// Flows the buttons from left to right, wraps when the next one doesn't fit, and returns the total
// height. With width 300 and buttons 120, 110 and 90 wide and 36 high, they land at x 0 and 130;
// the third would end at 340, so it moves to y 46 and the result is 82.
int RequestBar::placeButtons(int width, bool place) {
    int x = 0;
    int y = 0;
    int rowHeight = 0;
    for (QPushButton* button : {static_cast<QPushButton*>(m_accept), m_decline, m_block}) {
        // isHidden is true only for a button hidden on purpose. isVisible would also be false
        // while the bar itself isn't on screen yet, and Block would get no place.
        if (button->isHidden() && button == m_block) continue;
        const QSize size = button->sizeHint();
        // The test for x > 0 keeps a button wider than the whole row from wrapping when it already
        // starts one, which would only push it down by an empty gap.
        if (x > 0 && x + size.width() > width) {
            x = 0;
            y += rowHeight + kButtonGap;
            rowHeight = 0;
        }
        if (place) button->setGeometry(x, y, size.width(), size.height());
        x += size.width() + kButtonGap;
        rowHeight = std::max(rowHeight, size.height());
    }
    return y + rowHeight;
}

void RequestBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Qt lets the layout handle the resize before this handler runs, so m_buttons already has its
    // new width here.
    const int height = placeButtons(m_buttons->width(), true);
    // The height is set only when the number or size of rows changed, since a new fixed height
    // makes the column lay itself out again.
    if (height != m_buttons->height()) m_buttons->setFixedHeight(height);
}

QSize RequestBar::sizeHint() const {
    return {400, heightForWidth(400)};
}

// The layout has to be asked because the word-wrapped labels grow taller as the width shrinks.
int RequestBar::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

void RequestBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), barGround());
    painter.fillRect(QRect(0, 0, width(), 1), AppColors::line());
}

// ---- Actions ----

void RequestBar::accept() {
    // m_chat is empty until the first show(). The flow gets a copy of the chat, so a later show()
    // can't change what is being accepted.
    if (m_chat) runDetached(acceptFlow(QPointer<RequestBar>(this), m_session, *m_chat), "request");
}

void RequestBar::decline() {
    if (m_chat)
        runDetached(declineFlow(QPointer<RequestBar>(this), m_session, json::optInt(m_chat->row(), "id").value_or(0)),
                    "request");
}

void RequestBar::block() {
    if (m_chat) runDetached(blockFlow(QPointer<RequestBar>(this), m_session, *m_chat), "request");
}

// Someone under 18 is asked first whether they know the sender; for others the request is accepted
// at once. The user record is a reference obtained from the session, so it is read only before the
// wait for the dialog.
QCoro::Task<void> RequestBar::acceptFlow(QPointer<RequestBar> self, QPointer<Session> session, ChatInfo chat) {
    if (!session) co_return;
    const std::optional<Json>& user = session->user();
    if (user && json::flag(*user, "under_18")) {
        const QString title = QStringLiteral("Do you know ") + shownName(chat) + QStringLiteral("?");
        const QString text = QStringLiteral(
            "You haven't chatted with them on Quilvaret before. Only accept if you know them in real life. If "
            "anything they say makes you uncomfortable, block and report them, and tell an adult you trust.");
        ConfirmOptions options;
        options.yes = QStringLiteral("Accept");
        const bool yes = co_await confirm(self, title, text, options);
        // The bar or the session may have been destroyed while the dialog was open, so both are
        // checked again along with the answer.
        if (!yes || !self || !session) co_return;
    }
    const qint64 chatId = json::optInt(chat.row(), "id").value_or(0);
    // The action captures copies, because this flow doesn't wait for quick and its own variables
    // may be gone when the action runs.
    std::function<QCoro::Task<void>()> action = [session, chatId] { return acceptIn(session, chatId); };
    quick(self, std::move(action));
}

QCoro::Task<void> RequestBar::declineFlow(QPointer<RequestBar> self, QPointer<Session> session, qint64 chatId) {
    if (!session) co_return;
    std::function<QCoro::Task<void>()> action = [session, chatId] { return session->decline(chatId); };
    const bool ok = co_await busy(self, std::move(action));
    // The screen closes only after busy reports success, so a failed decline leaves the request in
    // view.
    if (ok && self && self->closeScreen) self->closeScreen();
}

QCoro::Task<void> RequestBar::blockFlow(QPointer<RequestBar> self, QPointer<Session> session, ChatInfo chat) {
    // The sender is copied out before the dialog, so the username used below belongs to the person
    // named in the question.
    const std::optional<Json> from = chat.from();
    if (!session || !from) co_return;
    ConfirmOptions options;
    options.yes = QStringLiteral("Block");
    options.danger = true;
    const QString title = QStringLiteral("Block ") + shownName(chat) + QStringLiteral("?");
    const QString text = QStringLiteral("They won't be able to message you or find you. They are not told.");
    const bool yes = co_await confirm(self, title, text, options);
    if (!yes || !self || !session) co_return;
    const QString username = json::string(*from, "username");
    std::function<QCoro::Task<void>()> action = [session, username] { return session->block(username); };
    BusyOptions busyOptions;
    busyOptions.done = QStringLiteral("Blocked");
    co_await busy(self, std::move(action), busyOptions);
    if (self && self->closeScreen) self->closeScreen();
}

// ---- The announcement bar ----

AnnounceBar::AnnounceBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("announce-bar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kPadX, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(new IconView(Icon::Campaign, 22, &AppColors::muted, this));
    auto* text = new TextLabel(QStringLiteral("Only the community's admins post here."), AppFonts::body(), &AppColors::muted, this);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    auto* community = new TextButton(QStringLiteral("Community"), this);
    community->setObjectName(QStringLiteral("announce-community"));
    // The callback is looked up at the click, so it may be set after construction; while it is
    // unset, the click does nothing.
    connect(community, &QPushButton::clicked, this, [this] {
        if (onCommunity) onCommunity();
    });
    row->addWidget(community);
    Theme::follow(this, [this] { update(); });
}

// Same ground and one-pixel top line as the request bar, so either one closes off the chat in the
// same way.
void AnnounceBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), barGround());
    painter.fillRect(QRect(0, 0, width(), 1), AppColors::line());
}
