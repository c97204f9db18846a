/*
 * Keeps the pending reply, edit, quote, link preview and ask mode as members, and derives what is
 * shown from them in rebuild(), which changes to that state end with. A send runs from the button,
 * the field or the offer through startSend() into the send() coroutine, which waits for an open
 * paste, lets planSend() decide what the text means, and clears the pending state before it awaits
 * the session. A question branches off into askAi(). The widget can be destroyed while these
 * coroutines are suspended, so both check a QPointer to themselves before touching members again.
 * refresh() replaces the cached chat whenever the session reports a change.
 */
#include "ui/chat/composer/composer.h"

#include <QCoro/QCoroSignal>
#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <utility>

#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/chat/send_plan.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/chat/composer/composer_bars.h"
#include "ui/chat/composer/composer_focus.h"
#include "ui/chat/composer/link_preview_bar.h"
#include "ui/chat/composer/voice_bars.h"
#include "ui/chat/composer/voice_recording.h"
#include "ui/chats/quick_replies_ui.h"
#include "ui/kit/badges.h"
#include "ui/kit/common.h"
#include "ui/kit/long_press.h"
#include "ui/kit/round_button.h"
#include "ui/kit/spinner.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"

namespace {

constexpr int kSlot = 48;         // the send or microphone button's slot
constexpr int kRowButton = 44;    // attach, emoji and stickers
constexpr int kToggle = 36;       // the ask-mode toggle
constexpr int kGrowMs = 160;      // the reply or edit bar growing and shrinking

// What the one button slot currently stands for. The last value is kept in m_buttonKey, whose
// start value of -1 matches none of these, so the first button shown counts as a change.
enum ButtonKey { MicKey, EditKey, AskKey, SendKey };

// "the last 7 days" / "the whole chat", and the same without "the".
QString scopeOf(const ChatInfo& chat, bool article) {
    // Zero days means no limit. One day has its own wording, since the general form would give
    // "last 1 days". With 7 the article form gives "the last 7 days"; askAi() takes the short form
    // because its sentence already ends in "the".
    const qint64 days = chat.aiDays();
    if (days == 1) return article ? QStringLiteral("the last day") : QStringLiteral("last day");
    if (days != 0) return QStringLiteral("%1last %2 days").arg(article ? QStringLiteral("the ") : QString()).arg(days);
    return article ? QStringLiteral("the whole chat") : QStringLiteral("whole chat");
}

}  // namespace

// The order matters in a few places: the voice recording takes the finished microphone button, its
// bars are placed relative to m_box, and refresh() comes after the widgets because it ends in
// rebuild(), which touches nearly all of them. The session may be null; the widgets are still
// built, but no chat is known.
Composer::Composer(Session* session, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(session), m_chatId(chatId) {
    setObjectName(QStringLiteral("chat-composer"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Holds everything except the read-only notice, so rebuild() can swap the whole composer for a
    // notice by hiding this one widget.
    m_column = new QWidget(this);
    auto* column = new QVBoxLayout(m_column);
    column->setContentsMargins(10, 6, 10, 10);
    column->setSpacing(6);
    outer->addWidget(m_column);

    m_quoteCard = new QuoteCard(m_column);
    m_quoteCard->setObjectName(QStringLiteral("private-quote"));
    column->addWidget(m_quoteCard);
    // Closing the card drops the quote itself and not just its display, so the next message goes
    // out without it.
    connect(m_quoteCard, &QuoteCard::closed, this, [this] {
        m_quote.reset();
        rebuild();
    });

    // The quick replies matching a leading "/" word.
    m_quickBar = new QuickReplyBar({}, QString(), m_column);
    column->addWidget(m_quickBar);
    connect(m_quickBar, &QuickReplyBar::picked, this, &Composer::pickQuick);
    connect(m_quickBar, &QuickReplyBar::manage, this, [this] { runDetached(manageQuick(), "quick replies"); });

    m_linkBar = new LinkPreviewBar(this, session, m_column);
    column->addWidget(m_linkBar);
    // textEdited follows the user's own edits through userEdited(); setText() and startEdit()
    // don't emit it, so text they put in starts no link lookup.
    connect(this, &Composer::textEdited, m_linkBar, &LinkPreviewBar::linkChanged);

    m_offer = new AiOfferBar(m_column);
    column->addWidget(m_offer);
    connect(m_offer, &AiOfferBar::addPressed, this, [this] {
        m_aiOffer = false;
        rebuild();
        emit aiSettingsRequested();
    });
    // The offer is taken down before the text is sent again. m_aiOffered stays true, which is how
    // planSend() can tell this second attempt from the one that raised the offer.
    connect(m_offer, &AiOfferBar::sendPressed, this, [this] {
        m_aiOffer = false;
        rebuild();
        startSend();
    });

    m_replyHolder = new QWidget(m_column);
    auto* holder = new QVBoxLayout(m_replyHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    m_replyCard = new QuoteCard(m_replyHolder);
    m_replyCard->setObjectName(QStringLiteral("reply-bar"));
    holder->addWidget(m_replyCard, 0, Qt::AlignBottom);
    // Starts closed. From here on only the holder's maximum height moves, between 0 and the card's
    // hinted height, driven by showReplyBar().
    m_replyHolder->setMaximumHeight(0);
    column->addWidget(m_replyHolder);
    connect(m_replyCard, &QuoteCard::closed, this, &Composer::cancelReplyOrEdit);
    m_replyGrow = new QVariantAnimation(this);
    m_replyGrow->setDuration(kGrowMs);
    m_replyGrow->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_replyGrow, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { m_replyHolder->setMaximumHeight(value.toInt()); });

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    column->addLayout(row);
    m_box = new WritingBox(m_column);
    m_box->setObjectName(QStringLiteral("writing-row"));
    auto* input = new QHBoxLayout(m_box);
    input->setContentsMargins(2, 0, 10, 2);
    input->setSpacing(0);
    m_attach = new RoundIconButton(Icon::AttachFile, kRowButton, 22, RoundIconButton::Look::Flat, m_box);
    m_attach->setObjectName(QStringLiteral("attach-button"));
    m_attach->setToolTip(QStringLiteral("Attach"));
    m_attach->setAccessibleName(QStringLiteral("Attach"));
    m_sticker = new RoundIconButton(Icon::Mood, kRowButton, 22, RoundIconButton::Look::Flat, m_box);
    m_sticker->setObjectName(QStringLiteral("sticker-button"));
    m_sticker->setToolTip(QStringLiteral("Emoji and stickers"));
    m_sticker->setAccessibleName(QStringLiteral("Emoji and stickers"));
    connect(m_attach, &QAbstractButton::clicked, this, &Composer::attachRequested);
    connect(m_sticker, &QAbstractButton::clicked, this, &Composer::stickersRequested);

    m_aiSlot = new QWidget(m_box);
    // The toggle and the spinner take turns in this slot, so its fixed size keeps the field from
    // shifting. Both are placed around the same centre: the toggle sits at (2, 4) and is 36 wide,
    // the spinner at (12, 14) and is 16 wide, so each is centred on (20, 22).
    m_aiSlot->setFixedSize(kToggle + 8, kRowButton);
    m_aiToggle = new RoundIconButton(Icon::AutoAwesome, kToggle, 20, RoundIconButton::Look::Flat, m_aiSlot);
    m_aiToggle->setObjectName(QStringLiteral("ai-toggle"));
    m_aiToggle->setCheckable(true);
    m_aiToggle->move(2, (kRowButton - kToggle) / 2);
    // A checkable button flips its own check mark on a click, but m_askMode is what counts:
    // flipAskMode() changes the member and rebuild() sets the check mark from it.
    connect(m_aiToggle, &QAbstractButton::clicked, this, &Composer::flipAskMode);
    m_aiAsking = new Spinner(16, 2, &AppColors::primary, m_aiSlot);
    m_aiAsking->setObjectName(QStringLiteral("ai-asking"));
    m_aiAsking->setFixedSize(16, 16);
    m_aiAsking->move(2 + (kToggle - 16) / 2, (kRowButton - 16) / 2);
    m_aiAsking->hide();

    m_field = new ComposerField(m_box);
    // Whoever focuses the composer means its field.
    setFocusProxy(m_field);
    input->addWidget(m_attach, 0, Qt::AlignBottom);
    input->addWidget(m_sticker, 0, Qt::AlignBottom);
    input->addWidget(m_aiSlot, 0, Qt::AlignBottom);
    input->addWidget(m_field, 1, Qt::AlignBottom);
    row->addWidget(m_box, 1, Qt::AlignBottom);

    // Send and microphone share one fixed slot and rebuild() shows one of them at a time, so
    // swapping them doesn't change the width left for the text.
    auto* slot = new QWidget(m_column);
    slot->setFixedSize(kSlot, kSlot);
    auto* slotLayout = new QHBoxLayout(slot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_send = new RoundIconButton(Icon::Send, kRowButton, 22, RoundIconButton::Look::Filled, slot);
    m_send->setObjectName(QStringLiteral("send"));
    m_mic = new RoundIconButton(Icon::Mic, kRowButton, 24, RoundIconButton::Look::Filled, slot);
    m_mic->setObjectName(QStringLiteral("mic-button"));
    m_mic->setToolTip(QStringLiteral("Record a voice note"));
    m_mic->setAccessibleName(QStringLiteral("Record a voice note"));
    slotLayout->addWidget(m_send, 0, Qt::AlignCenter);
    slotLayout->addWidget(m_mic, 0, Qt::AlignCenter);
    row->addWidget(slot, 0, Qt::AlignBottom);
    // While a voice note records, is being finished or waits, its bar stands where the writing row was.
    m_voice = new VoiceRecording(session, chatId, m_mic, m_column, this);
    // Each bar goes directly after m_box with the same stretch of 1, so it takes the box's width
    // once rebuild() hides the box. Inserting at the same place each time leaves them in reverse
    // order: draft, preparation, recording.
    for (QWidget* bar : {static_cast<QWidget*>(m_voice->recordingBar()), static_cast<QWidget*>(m_voice->prepBar()),
                         static_cast<QWidget*>(m_voice->draftBar())})
        row->insertWidget(row->indexOf(m_box) + 1, bar, 1, Qt::AlignBottom);
    connect(m_voice, &VoiceRecording::stateChanged, this, &Composer::rebuild);
    // A long press schedules (never while editing); the release that ends it is no tap.
    connect(m_send, &QAbstractButton::pressed, this, [this] { m_held = false; });
    // The flag is cleared here and also at every press. A hold released outside the button gives
    // no click, and without the reset at the press its flag would swallow the next real tap.
    connect(m_send, &QAbstractButton::clicked, this, [this] {
        if (!std::exchange(m_held, false)) startSend();
    });
    connect(m_mic, &QAbstractButton::clicked, this, &Composer::micPressed);
    m_hold = new LongPress(m_send, [this] {
        m_held = true;
        if (!m_editing) emit sendLaterRequested();
    });
    m_hold->setObjectName(QStringLiteral("send-hold"));
    connect(this, &Composer::sendLaterRequested, this, [this] { runDetached(sendLater(), "send later"); });

    m_focusNode = new ComposerFocusNode(m_field);
    connect(m_field, &ComposerField::sendRequested, this, &Composer::startSend);
    connect(m_field, &ComposerField::userEdited, this, &Composer::userEdited);
    connect(m_field, &QPlainTextEdit::cursorPositionChanged, this, &Composer::updateQuickBar);

    // Running out of time raises the same signal as a finished paste, so waitForPaste() has a
    // single thing to wait for.
    m_pasteTimer = new ClockTimer(this);
    connect(m_pasteTimer, &ClockTimer::timeout, this, &Composer::pasteSettled);

    if (m_session) connect(m_session, &Session::changed, this, &Composer::refresh);
    refresh();
    if (m_session) runDetached(loadQuick(), "quick replies");
}

Composer::~Composer() {
    // The field tells of its caret while it is taken down; nothing here listens by then.
    m_field->disconnect(this);
}

// ---- Text ----

void Composer::setText(const QString& text) {
    m_field->setProgramText(text);
    rebuild();
}

std::optional<QString> Composer::draftToKeep() const {
    // During an edit the field holds the text of an existing message, which must not come back
    // later as an unsent draft.
    if (m_editing) return std::nullopt;
    const QString trimmed = text().trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

// Reports typing as stopped once the field is empty. The test is on the raw text, so spaces alone
// still count as typing, although rebuild() trims and shows the microphone for them.
void Composer::userEdited(const QString& text) {
    rebuild();
    if (m_session) runDetached(m_session->typing(m_chatId, !text.isEmpty()), nullptr);
    emit textEdited(text);
}

// Replaces the selected range, or inserts at the caret when nothing is selected. With "bc"
// selected in "abcd" and an emoji of two UTF-16 units, start is 1 and end is 3: the result is "a",
// the emoji, "d", with the caret at 1 + 2 = 3. QString sizes and cursor positions both count
// UTF-16 units, so the sum holds for emoji made of several units.
void Composer::insertEmoji(const QString& emoji) {
    const QString current = text();
    const QTextCursor cursor = m_field->textCursor();
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    if (start >= 0 && end >= 0 && end <= current.size()) {
        m_field->setProgramText(current.left(start) + emoji + current.mid(end), start + int(emoji.size()));
    } else {
        m_field->setProgramText(current + emoji);
    }
    rebuild();
}

// ---- Reply, edit, quote ----

void Composer::startReply(const Msg& message) {
    if (m_editing) restoreDraft();
    m_replyTo = message;
    m_editing.reset();
    rebuild();
    m_field->setFocus();
}

void Composer::startEdit(const Msg& message) {
    // Kept only when no edit is open yet. With the draft "hi", opening an edit of one message and
    // then of another still keeps "hi", not the first message's text.
    if (!m_editing) m_draftBeforeEdit = text();
    m_editing = message;
    m_replyTo.reset();
    m_field->setProgramText(message.body());
    rebuild();
    m_field->setFocus();
}

void Composer::setQuote(std::optional<Json> quote) {
    m_quote = std::move(quote);
    rebuild();
}

void Composer::cancelReplyOrEdit() {
    // Only an edit replaced the field's text, so cancelling a reply leaves what the user typed
    // alone.
    if (m_editing) restoreDraft();
    m_replyTo.reset();
    m_editing.reset();
    rebuild();
}

// Doesn't end the edit by itself: m_editing is untouched, and startReply() and cancelReplyOrEdit()
// reset it afterwards and rebuild again.
void Composer::restoreDraft() {
    m_field->setProgramText(m_draftBeforeEdit.value_or(QString()));
    m_draftBeforeEdit.reset();
    rebuild();
}

void Composer::setLinkPreview(std::optional<Json> preview, std::optional<QString> url) {
    m_linkPreview = std::move(preview);
    m_previewUrl = std::move(url);
    rebuild();
}

void Composer::setAskMode(bool on) {
    m_askMode = on;
    rebuild();
}

void Composer::flipAskMode() {
    m_askMode = !m_askMode;
    rebuild();
    m_field->setFocus();
}

// ---- Pastes ----

void Composer::beginPaste() {
    // A count and not a flag, because pastes can overlap: after two begins, the first endPaste()
    // leaves the send waiting and the second one releases it.
    ++m_pastes;
}

void Composer::endPaste() {
    // An end without a begin is ignored, so the count can't go below zero.
    if (m_pastes == 0) return;
    if (--m_pastes == 0) {
        m_pasteTimer->stop();
        emit pasteSettled();
    }
}

// Call it only while a paste is open, since a signal emitted before the wait isn't seen. If the
// time runs out, m_pastes stays above zero and send() goes on with the text the field has by then.
QCoro::Task<void> Composer::waitForPaste() {
    m_pasteTimer->start(kPasteWait);
    co_await qCoro(this, &Composer::pasteSettled);
}

// ---- Sending ----

void Composer::startSend() {
    runDetached(send(), "composer");
}

QCoro::Task<void> Composer::send() {
    QPointer<Composer> self(this);
    if (m_pastes > 0) {
        co_await waitForPaste();
        if (!self) co_return;
    }
    // Read from the session now and not from m_chat, and only after the paste wait, so the plan
    // rests on the chat, text and mode as they are at this moment.
    const std::optional<ChatInfo> chat = m_session ? m_session->chatById(m_chatId) : std::nullopt;
    const ComposerMoment moment{m_editing.has_value(), m_askMode, m_asking || m_askStarting, m_aiOffered};
    const SendPlan plan = planSend(text(), chat, moment);
    switch (plan.kind) {
    case SendPlan::Kind::Nothing:
        co_return;
    case SendPlan::Kind::StillAsking:
        // A question being prepared (the warning still open) counts as running, so a double Enter never
        // puts one question twice.
        if (m_asking) toast(this, chat->aiName() + QStringLiteral(" is still answering the last question."));
        // While only m_askStarting is set, the warning or its stored flag is still pending, so the
        // repeated send is dropped without a toast.
        co_return;
    case SendPlan::Kind::Ask:
        co_await askAi(*chat, plan.question);
        co_return;
    // Nothing is sent and the text stays in the field for whichever button the user picks.
    // m_aiOffer shows the bar and is cleared by its buttons; m_aiOffered remembers that the offer
    // was made.
    case SendPlan::Kind::Offer:
        m_aiOffer = true;
        m_aiOffered = true;
        rebuild();
        co_return;
    case SendPlan::Kind::Message:
        break;
    }

    // Copies, because the members are cleared below, before the session call that needs these
    // values.
    const std::optional<Msg> replyTo = m_replyTo;
    const std::optional<Json> quote = m_quote;
    const std::optional<Msg> editing = m_editing;
    const std::optional<Json> preview = previewFor(m_linkPreview, plan.text);
    // Cleared before the session is called: a second Enter finds nothing to send.
    m_field->setProgramText(QString());
    // Saving an edit brings back the draft it displaced: with "hi" typed before the edit, the
    // field shows "hi" again.
    if (editing) {
        m_field->setProgramText(m_draftBeforeEdit.value_or(QString()));
        m_draftBeforeEdit.reset();
    }
    emit scrollToNewest();
    m_replyTo.reset();
    m_quote.reset();
    m_editing.reset();
    m_linkPreview.reset();
    m_previewUrl.reset();
    rebuild();

    // Locals from here to the end of the try block, because the composer may be destroyed during
    // an await. The message still goes through then; only the toast and signals are skipped.
    QPointer<Session> session = m_session;
    const qint64 chatId = m_chatId;
    std::optional<QString> failure;
    try {
        // Thrown so that a missing session takes the same path as a failed call: one toast and one
        // failed() signal.
        if (!session) throw std::runtime_error("You're signed out.");
        if (editing) {
            co_await session->editMessage(*editing, plan.text);
        } else {
            Session::TextOptions options;
            options.replyTo = replyTo;
            options.quote = quote;
            options.preview = preview;
            co_await session->sendText(chatId, plan.text, options);
        }
        // Emptying the field from the program isn't a user edit, so the typing state has to be
        // ended here. The session is tested again because it may have gone during the await above.
        if (session) co_await session->typing(chatId, false);
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (!self) co_return;
    if (failure) {
        toast(this, *failure);
        emit failed(*failure);
    } else {
        emit sent();
    }
    m_field->setFocus();
}

// Runs in three steps: the chat's own rules, the one-time warning, then the question. The chat and
// the question are taken by value, since references could dangle once the coroutine suspends.
QCoro::Task<void> Composer::askAi(ChatInfo chat, QString question) {
    QPointer<Composer> self(this);
    if (question.isEmpty() || !m_session) co_return;
    // The chat's rules are read again at every question; the text stays for the user to send otherwise.
    if (const QString refusal = Session::aiRefusal(chat); !refusal.isEmpty()) {
        toast(this, refusal);
        co_return;
    }
    // Blocks further questions until m_asking takes over. The two flags are swapped below with no
    // await in between, so no other send can find both of them false.
    m_askStarting = true;
    QPointer<Session> session = m_session;
    const QString warnedKey = QStringLiteral("ai_warned");
    std::optional<Json> warned;
    try {
        warned = co_await session->store().meta(warnedKey);
    } catch (const std::exception&) {
        // An unreadable flag shows the warning again.
    }
    if (!self) co_return;
    // Only a stored boolean true counts as warned. A missing flag, another type or false opens the
    // dialog.
    if (!(warned && warned->is_boolean() && warned->get<bool>())) {
        const QString text = QStringLiteral("The AI provider reads your question and the chat from the ") +
                             scopeOf(chat, false) +
                             QStringLiteral(" to answer. That part leaves end-to-end encryption (without your "
                                            "name). The answer is posted here for everyone.");
        ConfirmOptions options;
        options.yes = QStringLiteral("Ask");
        const QString title = QStringLiteral("Ask the AI?");
        const bool ok = co_await confirm(this, title, text, options);
        if (!self) co_return;
        // A refusal leaves the text and ask mode as they were, and stores nothing, so the warning
        // comes back at the next question.
        if (!ok || !session) {
            m_askStarting = false;
            co_return;
        }
        const Json yes = true;
        co_await session->store().setMeta(warnedKey, yes);
        if (!self) co_return;
    }
    m_askStarting = false;
    m_asking = true;
    m_askMode = false;
    // Emptied only now, after the consent, so every earlier exit leaves the question in the field.
    m_field->setProgramText(QString());
    rebuild();
    std::optional<QString> failure;
    try {
        if (!session) throw std::runtime_error("You're signed out.");
        co_await session->askAi(m_chatId, question);
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (!self) co_return;
    if (failure) {
        toast(this, *failure);
        emit failed(*failure);
    }
    // Cleared after success and failure alike, so the toggle replaces the spinner again and a new
    // question can be asked.
    m_asking = false;
    rebuild();
}

// ---- Look ----

void Composer::refresh() {
    m_chat = m_session ? m_session->chatById(m_chatId) : std::nullopt;
    rebuild();
}

// An open edit gets the plain hint even in a chat with the assistant. For an assistant called
// "Nova", ask mode gives "Ask Nova (only this goes to the AI)".
QString Composer::hint() const {
    if (m_chat && m_chat->aiOn() && !m_editing) {
        const QString name = m_chat->aiName();
        if (m_askMode) return QStringLiteral("Ask ") + name + QStringLiteral(" (only this goes to the AI)");
        return QStringLiteral("Message (\"") + name + QStringLiteral(", …\" asks the AI)");
    }
    return QStringLiteral("Message");
}

QString Composer::replyTitle(const Msg& message) const {
    if (message.mine()) return QStringLiteral("Replying to yourself");
    const std::optional<qint64> from = message.fromMember();
    // A message without a sender skips the search, and a sender no longer in the member list finds
    // no match; both get the neutral title below.
    if (m_chat && from)
        for (const Member& member : m_chat->members())
            if (json::optInt(member.map(), "member_id") == from) return QStringLiteral("Replying to ") + member.name();
    return QStringLiteral("Replying to message");
}

// Measures the card, so its texts must be set first, as rebuild() does. While the composer isn't
// visible the height jumps to its target without an animation.
void Composer::showReplyBar(bool shown) {
    const int target = shown ? m_replyCard->sizeHint().height() : 0;
    m_replyGrow->stop();
    if (!isVisible()) {
        m_replyHolder->setMaximumHeight(target);
        return;
    }
    if (m_replyHolder->maximumHeight() == target) return;
    // Starts from the current height, not from an end point, so a change halfway turns round
    // smoothly: a bar that has grown to 30 closes from 30 to 0.
    m_replyGrow->setStartValue(m_replyHolder->maximumHeight());
    m_replyGrow->setEndValue(target);
    m_replyGrow->start();
}

// Derives the whole look from the members and leaves the pending reply, edit and quote as they
// are, so it can be called after any change and repeatedly. stateChanged is emitted on both ways
// out.
void Composer::rebuild() {
    // Read-only chats: the first notice that holds replaces everything.
    QString key;
    if (m_chat) {
        if (m_chat->copyOf()) key = QStringLiteral("copy");
        else if (m_chat->leftBehind()) key = QStringLiteral("left");
        else if (m_chat->otherGone()) key = QStringLiteral("gone");
    }
    // The notice is replaced only when its kind changes, so ordinary session updates don't
    // recreate the widget.
    if (key != m_noticeKey) {
        delete m_notice;
        m_notice = nullptr;
        if (key == QLatin1String("copy")) m_notice = new CopyBar(m_chat->copyFrom(), this);
        else if (key == QLatin1String("left")) m_notice = new LeftBehindBar(this);
        else if (key == QLatin1String("gone")) m_notice = new GoneBar(this);
        if (m_notice) layout()->addWidget(m_notice);
        m_noticeKey = key;
    }
    m_column->setVisible(!m_notice);
    if (m_notice) {
        emit stateChanged();
        return;
    }

    const bool aiOn = m_chat && m_chat->aiOn();
    const bool editing = m_editing.has_value();
    const QString name = m_chat ? m_chat->aiName() : QStringLiteral("AI");

    // An edit hides the preview without dropping it from m_linkPreview.
    m_linkBar->showPreview(editing ? std::nullopt : m_linkPreview);

    const bool quoteShown = !m_replyTo && !editing && m_quote;
    if (quoteShown)
        m_quoteCard->set(QStringLiteral("Replying privately to a message in ") + json::string(*m_quote, "in"),
                         json::string(*m_quote, "b"));
    m_quoteCard->setVisible(quoteShown);

    // Tests aiOn as well, so the offer disappears by itself once the assistant is part of the
    // chat, even if no button was pressed.
    const bool offerShown = m_aiOffer && m_chat && !aiOn && !editing;
    if (offerShown) m_offer->setName(offerName(*m_chat));
    m_offer->setVisible(offerShown);

    // Refers to whichever member is set, without a copy; with neither set it is the empty
    // m_editing, and the bar closes.
    const std::optional<Msg>& target = m_replyTo ? m_replyTo : m_editing;
    if (target) {
        // A message with no text shows its kind instead of an empty line.
        const QString line = target->body().isEmpty() ? target->kind() : target->body();
        m_replyCard->set(editing ? QStringLiteral("Editing") : replyTitle(*target), line);
    }
    showReplyBar(target.has_value());

    const bool toggleShown = aiOn && !editing;
    m_aiSlot->setVisible(toggleShown);
    m_aiToggle->setVisible(!m_asking);
    m_aiAsking->setVisible(m_asking);
    m_aiToggle->setChecked(m_askMode);
    if (m_chat) {
        const QString tip = m_askMode ? QStringLiteral("Asking ") + name + QStringLiteral(": click for a normal message")
                                      : QStringLiteral("Ask ") + name + QStringLiteral(" (it reads ") +
                                            scopeOf(*m_chat, true) +
                                            QStringLiteral("). Only that message goes to the AI");
        m_aiToggle->setToolTip(tip);
        m_aiToggle->setAccessibleName(tip);
    }
    m_field->setPlaceholderText(hint());
    updateQuickBar();

    // An open edit keeps the save button even when its text is emptied. Otherwise an empty or
    // blank field means the microphone, also in ask mode: there the first letter typed turns it
    // into the ask button.
    int button = SendKey;
    if (text().trimmed().isEmpty() && !editing) button = MicKey;
    else if (editing) button = EditKey;
    else if (aiOn && m_askMode) button = AskKey;
    if (m_voice) {
        m_box->setVisible(!m_voice->coversInput());
        // Comes after the choice above and overrides it, so the microphone button stays in place
        // while the voice recording needs it, whatever the field holds.
        if (m_voice->holdsMic()) button = MicKey;
    }
    m_mic->setVisible(button == MicKey);
    m_send->setVisible(button != MicKey);
    QString tip = QStringLiteral("Send");
    if (button == EditKey) {
        m_send->setIcon(Icon::Check);
        tip = QStringLiteral("Save edit");
    } else if (button == AskKey) {
        m_send->setIcon(Icon::AutoAwesome);
        tip = QStringLiteral("Ask ") + name;
    } else {
        m_send->setIcon(Icon::Send);
    }
    m_send->setToolTip(tip);
    m_send->setAccessibleName(tip);
    popButton(button);
    emit stateChanged();
}

void Composer::popButton(int key) {
    // rebuild() runs at each keystroke, so the animation plays only when the meaning changes. A
    // change from send to ask pops the same m_send button again with its new icon.
    if (key == m_buttonKey) return;
    m_buttonKey = key;
    (key == MicKey ? m_mic : m_send)->popIn();
}

void Composer::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) update();
}
