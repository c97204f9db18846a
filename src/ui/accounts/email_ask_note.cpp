/*
 * Shows a card that asks for an email address until the user adds one or declines. Whether it
 * shows is decided in showing(), from m_hidden and the session's user record; redraw() applies
 * that and runs again when the session changes. start() lifts m_hidden unless the local store
 * already holds an answer. Both buttons end in answered(), which records the answer locally, in
 * the session and, when asked to, on the server.
 */
#include "ui/accounts/email_ask_note.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "core/app/bug_log.h"
#include "core/net/api.h"
#include "core/store/store.h"
#include "core/app/problem_texts.h"
#include "ui/accounts/field_dialog.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

QString savedText() {
    return QStringLiteral("Email saved");
}

QString notAnAddress() {
    return QStringLiteral("That doesn't look like an email address.");
}

// With the session gone this sends nothing and raises no error; saveEmail() then stops at its own
// showing() check.
QCoro::Task<void> patchMe(QPointer<Session> session, Json body) {
    if (session) co_await session->api().patch(QStringLiteral("/me"), std::move(body));
}

}  // namespace

EmailAskNote::EmailAskNote(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 8, 12, 4);
    m_card = new NoticeCard(this);
    m_card->setObjectName(QStringLiteral("email-ask"));
    auto* column = new QVBoxLayout(m_card);
    column->setContentsMargins(16, 12, 12, 8);
    column->setSpacing(6);
    auto* text = new TextLabel(QStringLiteral("Add an email? It's only for notices about your account and help getting "
                                              "back in. Never shown to anyone."),
                               AppFonts::notice(), &AppColors::noticeInk, m_card);
    text->setWordWrap(true);
    column->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    buttons->addStretch(1);
    auto* no = new TextButton(QStringLiteral("Not now"), m_card);
    no->setObjectName(QStringLiteral("email-ask-no"));
    auto* yes = new TextButton(QStringLiteral("Add email"), m_card);
    yes->setObjectName(QStringLiteral("email-ask-yes"));
    buttons->addWidget(no);
    buttons->addWidget(yes);
    column->addLayout(buttons);
    outer->addWidget(m_card);
    connect(no, &QPushButton::clicked, this, [this] { BugLog::runUncaught(notNow()); });
    connect(yes, &QPushButton::clicked, this, [this] { BugLog::runUncaught(addEmail()); });
    connect(&session, &Session::changed, this, [this] { redraw(); });
    // Drawn once before start() has read the store, so the note has its proper size from the
    // beginning.
    redraw();
    BugLog::runUncaught(start());
}

bool EmailAskNote::looksLikeEmail(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    // The whole text, not one line of it: "$" may not stop before a final line break.
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() && match.capturedLength() == text.size();
}

bool EmailAskNote::showing() const {
    if (m_hidden || !m_session || !m_session->user()) return false;
    const Json& user = *m_session->user();
    const Json* hasEmail = json::find(user, "has_email");
    // The card needs a definite false: if has_email is missing or not a boolean, it stays away
    // rather than asking someone who may have an address.
    if (!hasEmail || !hasEmail->is_boolean() || hasEmail->get<bool>()) return false;
    return !json::flag(user, "email_asked");
}

void EmailAskNote::redraw() {
    const bool show = showing();
    m_card->setVisible(show);
    // Hiding the card alone would leave the margins as a gap of 8 + 4 pixels, so they go to zero
    // with it.
    layout()->setContentsMargins(show ? QMargins(12, 8, 12, 4) : QMargins());
    if (show) {
        // setFixedHeight(0) below sets both the minimum and the maximum, so both have to be undone
        // for the card to come back.
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        setFixedHeight(0);
    }
    updateGeometry();
}

QCoro::Task<void> EmailAskNote::start() {
    QPointer<EmailAskNote> self(this);
    std::optional<Json> asked;
    try {
        if (m_session) asked = co_await m_session->store().meta(QStringLiteral("email_asked"));
    } catch (const std::exception&) {
        // Read as not answered.
    }
    if (!self) co_return;
    // Only a stored boolean true counts as answered. Clearing m_hidden does not force the card to
    // appear, as showing() still looks at the user record.
    if (!(asked && asked->is_boolean() && asked->get<bool>())) {
        m_hidden = false;
        redraw();
    }
}

QCoro::Task<void> EmailAskNote::answered(bool tellServer) {
    QPointer<EmailAskNote> self(this);
    QPointer<Session> session = m_session;
    // Hidden before the first wait, so the card goes at once and not after the store or the server
    // replies.
    m_hidden = true;
    redraw();
    // The meta first: the card stays away after a restart even when the server call fails.
    try {
        if (session) co_await session->store().setMeta(QStringLiteral("email_asked"), Json(true));
    } catch (const std::exception&) {
    }
    if (session && session->user()) {
        // The record is copied, changed in one key and set as a whole, which keeps its other
        // fields.
        Json user = *session->user();
        user["email_asked"] = true;
        session->setUser(std::move(user));
    }
    // saveEmail() passes false because its own request already carried email_asked; "Not now"
    // passes true.
    if (!tellServer || !session) co_return;
    try {
        Json body{{"email_asked", true}};
        const QString path = QStringLiteral("/me");
        co_await session->api().patch(path, std::move(body));
    } catch (const std::exception&) {
        // Other devices may still ask; this one never does again.
    }
    Q_UNUSED(self);
}

QCoro::Task<void> EmailAskNote::notNow() { co_await answered(true); }

QCoro::Task<void> EmailAskNote::addEmail() {
    QPointer<EmailAskNote> self(this);
    CheckedAsk ask;
    ask.title = QStringLiteral("Email for your account");
    ask.field.label = QStringLiteral("Email");
    ask.field.inputHints = Qt::ImhEmailCharactersOnly;
    ask.note = QStringLiteral("Never shown to anyone. To change it later: Settings > Profile & password.");
    ask.ok = QStringLiteral("Save");
    ask.route = QStringLiteral("email-ask");
    ask.fieldName = QStringLiteral("email-ask-field");
    ask.cancelName = QStringLiteral("email-ask-cancel");
    ask.okName = QStringLiteral("email-ask-save");
    ask.width = 380;
    // An address that is not one, or that the server refuses, keeps the dialog open with it.
    FieldCheck save = [self](QString typed) { return saveEmailOf(self, std::move(typed)); };
    QCoro::Task<std::optional<QString>> asking = askChecked(this, ask, save);
    co_await std::move(asking);
}

// Checks the pointer before calling the member, which a direct call from the callback would not
// do.
QCoro::Task<std::optional<QString>> EmailAskNote::saveEmailOf(QPointer<EmailAskNote> note, QString typed) {
    if (!note) co_return std::nullopt;
    QCoro::Task<std::optional<QString>> saving = note->saveEmail(std::move(typed));
    co_return co_await std::move(saving);
}

QCoro::Task<std::optional<QString>> EmailAskNote::saveEmail(QString typed) {
    QPointer<EmailAskNote> self(this);
    const QString address = typed.trimmed();
    // An empty field, or a card that no longer applies, ends without a complaint and without a
    // request.
    if (address.isEmpty() || !showing()) co_return std::nullopt;
    if (!looksLikeEmail(address)) co_return notAnAddress();
    QPointer<Session> session = m_session;
    // The address and the answer travel in one request, so the server cannot end up with just one
    // of them through a lost second call.
    Json body{{"email", address}, {"email_asked", true}};
    std::optional<QString> failure;
    try {
        co_await patchMe(session, std::move(body));
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (failure) {
        BugLog::add(QStringLiteral("Action failed: ") + *failure);
        co_return failure;
    }
    // The wait may have outlived the note, or the question may have been settled meanwhile; then
    // there is no toast and the record is left alone.
    if (!self || !showing()) co_return std::nullopt;
    toast(this, savedText());
    if (session && session->user()) {
        Json user = *session->user();
        // has_email is set only after the server accepted the address; from then on showing() is
        // false whatever m_hidden says.
        user["has_email"] = true;
        session->setUser(std::move(user));
    }
    co_await answered(false);
    co_return std::nullopt;
}
