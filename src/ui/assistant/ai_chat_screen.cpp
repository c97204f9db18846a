/*
 * Runs one AI conversation page: it restores or starts a chat, loads the offered models, sends
 * questions and draws the rows, with a thin bar for the day's allowance. The conversation lives in
 * a shared State, which the page and each running request hold together, so a request can finish
 * after the page is gone. Requests change the State first and then call rebuild(), which redraws
 * the picker, notice, allowance bar and conversation from it. Every question passes the consent
 * check before it joins the rows. Code that resumes after a wait must check its QPointers before
 * touching the page or the session.
 */
#include "ui/assistant/ai_chat_screen.h"

#include <QAccessible>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/chat/ai_chats.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "core/text/ai_markdown.h"
#include "ui/assistant/ai_markdown_view.h"
#include "ui/chat/composer/composer_bars.h"
#include "ui/chat/composer/composer_field.h"
#include "ui/kit/accessible.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/drawn_text.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/navigator.h"
#include "ui/kit/progress_card.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Upper width for both the conversation bubbles and the notice above them.
constexpr int kBubbleWidth = 640;
constexpr qreal kTextSize = 15;
const QString kConsentText = QStringLiteral(
    "Your question goes through our server to the AI provider (Groq), without your name, account or IP address. "
    "It is not end-to-end encrypted: the provider reads it to answer, but doesn't keep it or train on it. Don't "
    "send passwords, health details or private things about other people. AI answers can be wrong.");

// The roles handled here are "user", "assistant" and "error"; bubble() draws any other value in
// the notice colours, like an error.
QString roleOf(const Json& row) {
    return json::string(row, "role");
}

// A row without content gives an empty string, so callers need no check of their own.
QString contentOf(const Json& row) {
    const Json* content = json::find(row, "content");
    return content ? json::text(*content) : QString();
}

// A conversation row's rounded ground.
class Bubble : public QWidget {
public:
    // The colour is kept as a function and asked for at each paint, so a repaint picks up whatever
    // it returns then.
    Bubble(ColorFn fill, QWidget* parent = nullptr) : QWidget(parent), m_fill(std::move(fill)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_fill());
        painter.drawRoundedRect(QRectF(rect()), 16, 16);
    }

private:
    ColorFn m_fill;
};

// Used for questions and errors: the text goes in as a single run without markdown parsing, so
// typed asterisks or backticks are not interpreted here.
DrawnText* plainText(const QString& text) {
    DrawnParagraph paragraph;
    paragraph.font = AppFonts::withEmoji(AppFonts::font(kTextSize));
    paragraph.lineHeight = 1.4;
    paragraph.runs = {{text, {}}};
    return new DrawnText({paragraph});
}

}  // namespace

// What the conversation is; shared with a question that is still out when the page closes, so that its
// answer is still kept.
struct AiChatScreen::State {
    // A burn chat is never written to the store by send(); otherwise the whole conversation is
    // saved after each answer.
    bool burn = false;
    // The key the chat is saved under; it stays the same for the page's life, so each save carries
    // the same id.
    QString id;
    QList<Json> models;
    // Empty until a record or the loaded list supplies one; send() does nothing without it.
    std::optional<QString> model;
    // Holds either the server's notice or the error text of a failed model load.
    QString notice;
    // Today's count and its ceiling as last reported; a limit of 0 means unknown, and no allowance
    // bar is drawn.
    qint64 used = 0;
    qint64 limit = 0;
    // Every row in display order, error rows included; those are filtered out when a request is
    // built.
    QList<Json> rows;
    // True from the moment a question joins the rows until its answer is shown and, for a kept
    // chat, saved; it blocks a further send.
    bool busy = false;
};

// ---- AllowanceBar ----

AllowanceBar::AllowanceBar(qint64 used, qint64 limit, QWidget* parent)
    : QWidget(parent), m_fraction(std::clamp(double(used) / double(limit), 0.0, 1.0)), m_full(used >= limit) {
    setObjectName(QStringLiteral("ai-allowance"));
    setFixedHeight(3);
    const QString share = QString::number(percent(used, limit));
    setToolTip(share + QStringLiteral("% of today's free messages used. Resets at midnight UTC."));
    setAccessibleName(share + QStringLiteral("% of today's free messages used"));
}

// Clamped before rounding, so the result stays within 0 to 100: 30 of 200 gives 15, and 250 of 200
// gives 100. A limit of zero or less gives 0 instead of dividing.
int AllowanceBar::percent(qint64 used, qint64 limit) {
    return limit > 0 ? int(std::lround(std::clamp(double(used) / double(limit), 0.0, 1.0) * 100)) : 0;
}

void AllowanceBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track(rect());
    painter.setBrush(AppColors::line());
    painter.drawRoundedRect(track, 1.5, 1.5);
    // The colour follows the raw counts, not the rounded percentage: 399 of 400 reads as 100% but
    // keeps the secondary colour, and only 400 of 400 turns to danger.
    painter.setBrush(m_full ? AppColors::danger() : AppColors::secondary());
    // The filled part is a share of the current width, so 50 of 200 on a bar 300 pixels wide fills
    // 75.
    painter.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * m_fraction, track.height()), 1.5, 1.5);
}

// ---- AiChatScreen ----

AiChatScreen::AiChatScreen(Session& session, std::optional<Json> record, bool burn, QWidget* parent)
    : GroundPage(parent), m_state(std::make_shared<State>()), m_session(&session) {
    setObjectName(QStringLiteral("ai-chat"));
    m_state->burn = burn;
    if (record) {
        m_state->id = json::string(*record, "id");
        m_state->model = json::optString(*record, "model");
        // Entries that are not objects are dropped here, so the later code can read role and
        // content from each row.
        if (const Json* messages = json::find(*record, "messages"); messages && messages->is_array())
            for (const Json& row : *messages)
                if (row.is_object()) m_state->rows.append(row);
    }
    // A new chat, or a record without an id, gets one from the UTC clock: milliseconds times 1000,
    // so 1700000000000 becomes "1700000000000000".
    if (m_state->id.isEmpty())
        m_state->id = QString::number(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_bar = new TopBar(burn ? QStringLiteral("Burn chat") : QStringLiteral("Kept chat"));
    m_bar->setObjectName(QStringLiteral("ai-chat-bar"));
    if (burn)
        m_bar->setTitleIcon(Icon::Fire, &AppColors::danger);
    else
        m_bar->setTitleIcon(Icon::Bookmark, &AppColors::primary);
    connect(m_bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    column->addWidget(m_bar);

    m_head = new QVBoxLayout;
    m_head->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_head);

    m_scroll = clearScrollArea();
    m_scroll->setObjectName(QStringLiteral("ai-conversation"));
    auto* list = new QWidget;
    m_rows = new QVBoxLayout(list);
    m_rows->setContentsMargins(16, 16, 16, 16);
    m_rows->setSpacing(10);
    m_scroll->setWidget(list);
    column->addWidget(m_scroll, 1);

    m_foot = new QVBoxLayout;
    m_foot->setContentsMargins(16, 0, 16, 0);
    column->addLayout(m_foot);

    auto* input = new QHBoxLayout;
    input->setContentsMargins(12, 8, 12, 12 + bottomSafeInset(this));
    input->setSpacing(8);
    auto* box = new WritingBox;
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(12, 0, 12, 0);
    m_field = new ComposerField(box);
    m_field->setObjectName(QStringLiteral("ai-input"));
    m_field->setMaxLines(5);
    boxRow->addWidget(m_field);
    input->addWidget(box, 1, Qt::AlignBottom);
    // The program's one send mark, as in a chat's composer.
    m_send = new RoundIconButton(Icon::Send, 48, 24, RoundIconButton::Look::Filled);
    m_send->setObjectName(QStringLiteral("ai-send"));
    m_send->setToolTip(QStringLiteral("Send"));
    m_send->setAccessibleName(QStringLiteral("Send"));
    m_send->setCursor(Qt::PointingHandCursor);
    input->addWidget(m_send, 0, Qt::AlignBottom);
    column->addLayout(input);
    // The button and the field's own send request share this one path, so the checks in send()
    // hold for both.
    const auto sendNow = [this] { runDetached(send(), "ai chat"); };
    connect(m_send, &QAbstractButton::clicked, this, sendNow);
    connect(m_field, &ComposerField::sendRequested, this, sendNow);

    // Draws the restored rows and the loading bar at once; the picker appears when loadModels()
    // has finished and rebuilds again.
    rebuild();
    runDetached(loadModels(), "ai chat");
}

const QList<Json>& AiChatScreen::rows() const { return m_state->rows; }
std::optional<QString> AiChatScreen::model() const { return m_state->model; }
bool AiChatScreen::busy() const { return m_state->busy; }
QString AiChatScreen::chatId() const { return m_state->id; }

// Resolves to true when consent is already stored or is given now. It uses no member of the page,
// and takes guarded pointers because either object may be destroyed while the store or the dialog
// is awaited.
QCoro::Task<bool> AiChatScreen::aiConsent(QPointer<QWidget> context, QPointer<Session> session) {
    if (!session || session->disposed()) co_return false;
    QCoro::Task<std::optional<Json>> reading = session->store().meta(QString::fromLatin1(ai_chats::kConsentMeta));
    const std::optional<Json> given = co_await std::move(reading);
    // Only a stored boolean true counts; a missing value or one of another type leads to the
    // question.
    if (given && given->is_boolean() && given->get<bool>()) co_return true;
    // With no visible widget to ask on, the answer is no, and nothing is stored.
    if (!context || !context->isVisible()) co_return false;
    ConfirmOptions options;
    options.yes = QStringLiteral("I understand");
    QCoro::Task<bool> asking = confirm(context, QStringLiteral("Before you ask an AI"), kConsentText, options);
    const bool yes = co_await std::move(asking);
    // A refusal is not stored, so the next question asks again. The session is checked anew
    // because it may have ended while the dialog was open.
    if (yes && session && !session->disposed()) {
        QCoro::Task<void> writing = session->store().setMeta(QString::fromLatin1(ai_chats::kConsentMeta), Json(true));
        co_await std::move(writing);
    }
    co_return yes;
}

// Started once by the constructor. Success and failure both end in a rebuild and modelsLoaded,
// unless the page was closed meanwhile.
QCoro::Task<void> AiChatScreen::loadModels() {
    QPointer<AiChatScreen> self(this);
    QPointer<Session> session = m_session;
    std::shared_ptr<State> state = m_state;
    try {
        QCoro::Task<Json> asking = session->api().get(QStringLiteral("/ai/models"));
        const Json answer = co_await std::move(asking);
        if (!self) co_return;
        state->models.clear();
        if (const Json* models = json::find(answer, "models"); models && models->is_array())
            for (const Json& model : *models)
                if (model.is_object()) state->models.append(model);
        // The first offered model is only a default: a kept chat's own model, or one already
        // chosen, is left alone.
        if (!state->model && !state->models.isEmpty()) state->model = json::optString(state->models.first(), "id");
        state->notice = json::string(answer, "notice");
        state->used = ai_chats::count(answer, "used", "used_today").value_or(0);
        state->limit = ai_chats::count(answer, "limit", "daily_limit").value_or(0);
    } catch (const std::exception& error) {
        if (!self) co_return;
        // Placing the error in the notice also ends the loading bar, which is drawn only while
        // models and notice are both empty.
        state->notice = problems::errorText(error);
    }
    rebuild();
    emit modelsLoaded();
}

// Handles one question from consent to saved answer. The local copies of the pointers and the
// State keep the later steps usable if the page closes during a wait.
QCoro::Task<void> AiChatScreen::send() {
    QPointer<AiChatScreen> self(this);
    QPointer<Session> session = m_session;
    std::shared_ptr<State> state = m_state;
    const QString content = m_field->text().trimmed();
    // Blank text, no chosen model or a question still out ends the call quietly, without
    // questionDone.
    if (content.isEmpty() || !state->model || state->busy) co_return;
    QCoro::Task<bool> consenting = aiConsent(QPointer<QWidget>(this), session);
    const bool consent = co_await std::move(consenting);
    // Consent alone is not enough, since page and session may both have gone during the wait. A
    // page that is still there gets questionDone, so whoever listens for the end is told.
    if (!consent || !self || !session || session->disposed()) {
        if (self) emit self->questionDone();
        co_return;
    }
    state->rows.append(Json{{"role", "user"}, {"content", content.toStdString()}});
    // Cleared only after consent, so refusing leaves the typed question in the field.
    m_field->setProgramText(QString());
    state->busy = true;
    rebuildConversation();
    try {
        // The request carries the conversation in order, the new question last; failed questions' error
        // rows are left out, as they are of a kept chat's record.
        Json messages = Json::array();
        // After a failed question A and a new question B the rows are A, error, B, and the request
        // carries A and B.
        for (const Json& row : state->rows)
            if (roleOf(row) != u"error")
                messages.push_back(Json{{"role", roleOf(row).toStdString()}, {"content", contentOf(row).toStdString()}});
        const Json body{{"model", state->model->toStdString()}, {"messages", std::move(messages)}};
        QCoro::Task<Json> asking = session->api().post(QStringLiteral("/ai/complete"), body);
        const Json answer = co_await std::move(asking);
        const std::optional<QString> label = json::optString(answer, "label");
        state->rows.append(Json{{"role", "assistant"},
                                {"content", json::string(answer, "text").toStdString()},
                                {"label", label ? Json(label->toStdString()) : Json(nullptr)}});
        // A reply without a count adds one to the known figure, so 7 becomes 8; a missing limit
        // keeps the earlier one.
        state->used = ai_chats::count(answer, "used", "used_today").value_or(state->used + 1);
        state->limit = ai_chats::count(answer, "limit", "daily_limit").value_or(state->limit);
        // Shows the answer before the save is awaited. As busy is still set, "Thinking…" stays
        // below it until the save ends.
        if (self) self->rebuild();
        // This does not ask for the page: an answer that arrives after closing is still kept, as
        // long as the session lives.
        if (!state->burn && session && !session->disposed()) {
            const Json record = ai_chats::recordOf(state->id, state->rows, state->model,
                                                   ai_chats::labelOf(state->models, state->model));
            QCoro::Task<void> saving = ai_chats::save(session->store(), record);
            co_await std::move(saving);
        }
    } catch (const std::exception& error) {
        // Reached by a failed save as well as a failed request, so the error row can also follow
        // an answer. With the page gone nobody would see it, and it is dropped.
        if (self) state->rows.append(Json{{"role", "error"}, {"content", problems::errorText(error).toStdString()}});
    }
    if (!self) co_return;
    state->busy = false;
    rebuild();
    emit questionDone();
}

// Brings the whole page in line with the State and can be called repeatedly: the picker is reused,
// while the head, foot and conversation are emptied and built afresh.
void AiChatScreen::rebuild() {
    const State& state = *m_state;
    // The model picker, while the server offers models.
    if (state.models.isEmpty() != !m_picker) {
        if (m_picker) {
            delete m_picker;
            m_picker = nullptr;
        } else {
            m_picker = new DropDown;
            m_picker->setObjectName(QStringLiteral("ai-model"));
            m_bar->addAction(m_picker);
            // QComboBox emits activated for the user's choice only, so setting the index during a
            // rebuild does not lead back here.
            connect(m_picker, &QComboBox::activated, this, [this](int index) {
                m_state->model = m_picker->itemData(index).toString();
                rebuild();
            });
        }
    }
    if (m_picker) {
        // Clearing and refilling would otherwise emit index changes for states that last only
        // until the stored model is selected again.
        const QSignalBlocker quiet(m_picker);
        m_picker->clear();
        for (const Json& model : state.models)
            m_picker->addItem(ai_chats::nameOf(model), json::string(model, "id"));
        // A stored model the server no longer offers stays chosen, named by its id.
        if (state.model && m_picker->findData(*state.model) < 0) m_picker->addItem(*state.model, *state.model);
        if (state.model) m_picker->setCurrentIndex(m_picker->findData(*state.model));
        // 38% of the window within fixed bounds: 400 gives 152, 200 is raised to 96, and 1000 is
        // cut to 240. It is worked out at each rebuild.
        m_picker->setFixedWidth(std::clamp(int(window()->width() * 0.38), 96, 240));
    }
    m_field->setPlaceholderText(QStringLiteral("Ask ") + ai_chats::labelOf(state.models, state.model));

    clearRows(m_head);
    // The notice belongs to an empty conversation and goes away with the first question.
    if (!state.notice.isEmpty() && state.rows.isEmpty()) {
        auto* notice = new Notice(state.notice, Icon::Shield);
        notice->setObjectName(QStringLiteral("ai-notice"));
        auto* holder = new QWidget;
        auto* pad = new QVBoxLayout(holder);
        pad->setContentsMargins(16, 12, 16, 0);
        pad->addWidget(new Narrow(notice, kBubbleWidth));
        m_head->addWidget(holder);
    } else if (state.models.isEmpty() && state.notice.isEmpty()) {
        auto* loading = new LinearProgress;
        loading->setObjectName(QStringLiteral("ai-loading"));
        loading->setFixedHeight(3);
        m_head->addWidget(loading);
    }

    clearRows(m_foot);
    // The bar takes its figures in the constructor, so new counts need a new bar. The check also
    // keeps its division away from a zero limit.
    if (state.limit > 0) m_foot->addWidget(new AllowanceBar(state.used, state.limit));
    rebuildConversation();
}

// Builds one row and returns it wrapped in a full line. The index only names the widgets, and last
// marks the row that may be read aloud.
QWidget* AiChatScreen::bubble(const Json& row, int index, bool last) {
    const QString role = roleOf(row);
    const bool user = role == u"user";
    const bool answer = role == u"assistant";
    ColorFn fill = user ? ColorFn(&AppColors::primarySoft) : answer ? ColorFn(&AppColors::surface) : ColorFn(&AppColors::notice);
    auto* box = new Bubble(std::move(fill));
    box->setObjectName(QStringLiteral("ai-row-") + QString::number(index));
    box->setMaximumWidth(kBubbleWidth);
    // Maximum makes the size hint the upper limit, so a short message keeps a narrow bubble
    // instead of filling the line.
    box->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    auto* inside = new QVBoxLayout(box);
    inside->setContentsMargins(14, 10, 14, answer ? 4 : 10);
    inside->setSpacing(6);
    if (const std::optional<QString> label = json::optString(row, "label"); label && !label->isEmpty()) {
        auto* line = new TextLabel(*label, AppFonts::font(11, QFont::Bold), &AppColors::muted);
        line->setObjectName(QStringLiteral("ai-label"));
        inside->addWidget(line);
    }
    const QString content = contentOf(row);
    if (answer) {
        auto* text = new AiMarkdown(content, kTextSize);
        // Assistive technology gets the text without markdown signs; the Copy button puts the same
        // plain form on the clipboard.
        text->setAccessibleName(QStringLiteral("Answer: ") + markdownToPlain(content));
        inside->addWidget(text);
        auto* copy = new IconTextButton(Icon::Copy, QStringLiteral("Copy"), IconTextButton::Look::Quiet);
        copy->setObjectName(QStringLiteral("ai-copy-") + QString::number(index));
        QPointer<AiChatScreen> self(this);
        // The content is captured by value, so the button does not depend on the row list, which
        // may change later.
        connect(copy, &QAbstractButton::clicked, this, [self, content] {
            QGuiApplication::clipboard()->setText(markdownToPlain(content));
            if (self && self->isVisible()) toast(self, QStringLiteral("Copied"));
        });
        inside->addWidget(copy, 0, Qt::AlignRight);
        // Delayed until the event loop runs again, because the bubble joins the list only after
        // this method returns. With the text as context, the call is dropped if the widget is
        // destroyed first.
        if (last) QTimer::singleShot(0, text, [text] { announce(text); });
    } else {
        DrawnText* text = plainText(content);
        text->setObjectName(QStringLiteral("ai-text"));
        if (!user) text->setInk(&AppColors::noticeInk);
        inside->addWidget(text);
    }
    auto* line = new QWidget;
    auto* row2 = new QHBoxLayout(line);
    row2->setContentsMargins(0, 0, 0, 0);
    // The stretch goes before a question and after anything else, which puts the two sides of the
    // conversation at opposite edges.
    if (user) row2->addStretch(1);
    row2->addWidget(box);
    if (!user) row2->addStretch(1);
    return line;
}

// Redraws only the rows, which is all send() needs after adding a question; rebuild() ends with it
// too.
void AiChatScreen::rebuildConversation() {
    clearRows(m_rows);
    const QList<Json>& rows = m_state->rows;
    for (int i = 0; i < rows.size(); ++i) m_rows->addWidget(bubble(rows[i], i, i + 1 == rows.size()));
    if (m_state->busy) {
        auto* thinking = new TextLabel(QStringLiteral("Thinking…"), AppFonts::font(kTextSize), &AppColors::muted);
        thinking->setObjectName(QStringLiteral("ai-thinking"));
        m_rows->addWidget(thinking);
        QTimer::singleShot(0, thinking, [thinking] { announce(thinking); });
    }
    // Takes up the spare height, so a short conversation stays at the top.
    m_rows->addStretch(1);
    QPointer<QScrollArea> scroll = m_scroll;
    // The scroll range grows only once the new rows have been laid out, so jumping to the end
    // right away would use the old maximum.
    QTimer::singleShot(0, this, [scroll] {
        if (scroll) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
}
