/*
 * Shows the AI tab: a fixed head with a notice and two buttons for new chats, and below it the
 * kept chats of the current session. The list follows the session: a change of session empties it,
 * starts a read from that session's store and redraws it when the read is done. Opening a chat
 * waits until its page closes and then reads the list again, while deleting one writes the
 * shortened list back. These steps are coroutines, so after a wait they check that the page still
 * exists before touching it.
 */
#include "ui/assistant/ai_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/chat/ai_chats.h"
#include "core/session/session.h"
#include "ui/assistant/ai_chat_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kAvatar = 44;

// One kept chat: its title and model, tapped to reopen, with its delete button at the end.
class KeptChatRow : public HoverRow {
public:
    // The row itself is the button that reopens the chat; the caller connects that click. Only the
    // delete action is handed in, as it belongs to the button inside.
    KeptChatRow(const Json& record, std::function<void()> remove) {
        setObjectName(QStringLiteral("ai-kept-") + json::string(record, "id"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 8, 8, 8);
        row->setSpacing(12);
        auto* avatar = new SoftIconDisc(Icon::AutoAwesome, kAvatar, 22, &AppColors::primary);  // the chat's mark
        // Lets a press on the disc through to the row, so that it opens the chat too.
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(avatar);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        const Json* title = json::find(record, "title");
        // A record whose title is absent or null still gets a name to show and to be read out.
        const QString shownTitle = title && !title->is_null() ? json::text(*title) : QStringLiteral("AI chat");
        auto* name = new ElidedLabel(shownTitle, AppFonts::withEmoji(AppFonts::font(15, QFont::Bold)), &AppColors::ink);
        name->setObjectName(QStringLiteral("ai-kept-title"));
        texts->addWidget(name);
        // The label is preferred, then the plain model value; with neither, the row has no second
        // line.
        QString subtitle = json::string(record, "model_label");
        if (subtitle.isEmpty()) subtitle = json::string(record, "model");
        if (!subtitle.isEmpty()) {
            auto* line = new ElidedLabel(subtitle, AppFonts::font(13), &AppColors::muted);
            line->setObjectName(QStringLiteral("ai-kept-model"));
            texts->addWidget(line);
        }
        row->addLayout(texts, 1);
        auto* drop = new GlyphButton(Icon::DeleteOutline, QStringLiteral("Delete"));
        drop->setObjectName(QStringLiteral("ai-kept-delete"));
        drop->setToolTip(QStringLiteral("Delete"));
        connect(drop, &QAbstractButton::clicked, this, std::move(remove));
        row->addWidget(drop);
        // The title is drawn by a child label, so the row needs the name itself for screen
        // readers.
        setAccessibleName(shownTitle);
    }
};

}  // namespace

// Builds the head once; later changes touch only the rows in m_list, which rebuild clears and
// fills.
AiScreen::AiScreen(AppState& state, QWidget* parent) : GroundPage(parent), m_state(state) {
    setObjectName(QStringLiteral("ai-tab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget;
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    auto* head = new QWidget;
    auto* top = new QVBoxLayout(head);
    top->setContentsMargins(16, 24, 16, 0);
    top->setSpacing(0);
    auto* title = new TextLabel(QStringLiteral("AI chats"), AppFonts::font(26, QFont::ExtraBold), &AppColors::ink);
    title->setObjectName(QStringLiteral("ai-tab-title"));
    top->addWidget(title);
    top->addSpacing(16);
    auto* notice = new Notice(QStringLiteral("Ask different AIs, privately. We pass your question on without your name, "
                                             "account or IP, and store nothing on our server. Messages to an AI are "
                                             "not end-to-end encrypted: the AI provider reads them to answer."),
                              Icon::Shield);
    notice->setObjectName(QStringLiteral("ai-tab-notice"));
    top->addWidget(notice);
    top->addSpacing(16);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* burn = new FilledButton(QStringLiteral("Burn chat"));
    burn->setObjectName(QStringLiteral("burn-chat"));
    // The icon is made with a colour fixed at that moment, so it has to be made again when the
    // theme changes.
    Theme::follow(burn, [burn] { burn->setIcon(glyphIcon(Icon::Fire, 20, AppColors::onPrimary())); });
    auto* kept = new IconTextButton(Icon::Bookmark, QStringLiteral("Kept chat"));
    kept->setObjectName(QStringLiteral("kept-chat"));
    buttons->addWidget(burn, 1);
    buttons->addWidget(kept, 1);
    top->addLayout(buttons);
    top->addSpacing(8);
    auto* caption = new TextLabel(QStringLiteral("Burn: gone when you close it. Kept: saved on this device only."),
                                  AppFonts::small(), &AppColors::muted);
    caption->setObjectName(QStringLiteral("ai-tab-caption"));
    caption->setWordWrap(true);
    top->addWidget(caption);
    top->addSpacing(20);
    auto* section = new SectionTitle(QStringLiteral("Kept chats"));
    top->addWidget(section);
    top->addSpacing(4);
    rows->addWidget(head);

    auto* list = new QWidget;
    m_list = new QVBoxLayout(list);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(0);
    rows->addWidget(list);
    rows->addStretch(1);
    QScrollArea* scroll = scrollingColumn(column, Narrow::kPage, pagePadding(this));
    outer->addWidget(scroll);

    // Both buttons pass no record, which makes a new chat; the flag alone tells burn from kept.
    connect(burn, &QAbstractButton::clicked, this, [this] { runDetached(open(true), "ai"); });
    connect(kept, &QAbstractButton::clicked, this, [this] { runDetached(open(false), "ai"); });
    connect(&state, &AppState::changed, this, &AiScreen::follow);
    // The signal reports only later changes, so the session that is already there is taken up by
    // hand.
    follow();
}

// Gives null when there is no session, when it was destroyed, and also when it still exists but
// was disposed. Callers therefore need one null check only.
Session* AiScreen::session() const {
    return m_session && !m_session->disposed() ? m_session.data() : nullptr;
}

// AppState may report changes that leave the session as it was; those end at the comparison and
// cause no new read.
void AiScreen::follow() {
    Session* now = m_state.session();
    if (now == m_session.data()) return;
    m_session = now;
    // Emptied before the read starts, so the chats of one session are not shown under the next.
    // Until load finishes, the page says "None yet."
    m_chats.clear();
    rebuild();
    if (now) runDetached(load(), "ai");
}

QCoro::Task<void> AiScreen::load() {
    QPointer<AiScreen> self(this);
    QPointer<Session> current = session();
    if (!current) co_return;
    QCoro::Task<QList<Json>> reading = ai_chats::load(current->store());
    QList<Json> chats = co_await std::move(reading);
    // The session may have changed during the read. Its list is then dropped, and loaded is not
    // emitted; follow starts a read of its own for the new session.
    if (!self || self->session() != current) co_return;
    m_chats = std::move(chats);
    rebuild();
    emit loaded();
}

void AiScreen::rebuild() {
    clearRows(m_list);
    if (m_chats.isEmpty()) {
        auto* none = new TextLabel(QStringLiteral("None yet."), AppFonts::body(), &AppColors::muted);
        none->setObjectName(QStringLiteral("ai-tab-none"));
        none->setContentsMargins(16, 12, 16, 12);
        m_list->addWidget(none);
        return;
    }
    QPointer<AiScreen> self(this);
    // Goes from the end, so the record stored last is on top: a, b, c is shown as c, b, a.
    for (qsizetype i = m_chats.size() - 1; i >= 0; --i) {
        // Copied into the click handler, because m_chats can be replaced while the row is still
        // there.
        const Json record = m_chats[i];
        const QString id = json::string(record, "id");
        auto* row = new KeptChatRow(record, [self, id] {
            if (self) runDetached(self->remove(id), "ai");
        });
        connect(row, &QAbstractButton::clicked, this, [self, record] {
            if (self) runDetached(self->open(false, record), "ai");
        });
        m_list->addWidget(row);
    }
}

// Does nothing without a live session or a navigator. Without an existing record it opens a new
// chat. The wait lasts as long as the chat page is open, so this page may be gone by the time it
// ends.
QCoro::Task<void> AiScreen::open(bool burn, std::optional<Json> existing) {
    QPointer<AiScreen> self(this);
    Session* current = session();
    Navigator* navigator = Navigator::of(this);
    if (!current || !navigator) co_return;
    QCoro::Task<QVariant> shown =
        navigator->pushForResult(new AiChatScreen(*current, std::move(existing), burn), QStringLiteral("AiChatScreen"));
    co_await std::move(shown);
    if (!self) co_return;
    // The chat may have been saved or changed while it was open. load asks for the session anew,
    // so it reads the store of whichever one is current by now.
    QCoro::Task<void> reading = load();
    co_await std::move(reading);
}

// The id is taken by value: the row that passed it can be destroyed by a rebuild while the dialog
// is open.
QCoro::Task<void> AiScreen::remove(QString id) {
    QPointer<AiScreen> self(this);
    ConfirmOptions options;
    options.yes = QStringLiteral("Delete");
    options.danger = true;
    QCoro::Task<bool> asking =
        confirm(this, QStringLiteral("Delete this AI chat?"), QStringLiteral("It goes from this device only."), options);
    const bool yes = co_await std::move(asking);
    if (!yes || !self) co_return;
    // Fetched after the answer and not before the dialog, since the session may end while the
    // question is on screen.
    QPointer<Session> current = session();
    if (!current) co_return;
    // The list in memory is shortened first and then written as a whole. The row stays visible
    // until the write is done, when rebuild draws the list again.
    m_chats = ai_chats::without(m_chats, id);
    QCoro::Task<void> writing = ai_chats::store(current->store(), m_chats);
    co_await std::move(writing);
    if (self) rebuild();
}
