/*
 * Builds a page that takes the recovery words, posts them to the server and, once it answers,
 * marks the account as having no password. The button starts checkWords(), which runs
 * confirmWords() behind a busy state and merges the returned user into the session's record. It
 * then tells the user, closes the route with true and emits finished. The page and the session are
 * held by guarded pointers, because either can go while a request or a message is open.
 */
#include "ui/accounts/confirm_words_screen.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/bug_log.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, QWidget* parent) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setWordWrap(true);
    // With plain text the label shows its string literally, where Qt's automatic format could take
    // some strings for markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Both arguments are taken by value, so the coroutine keeps its own copies while it is suspended.
// A session that has already gone is reported as being offline instead of being dereferenced.
QCoro::Task<Json> confirmWords(QPointer<Session> session, QString words) {
    if (!session) throw ApiException::offline();
    Json body = Json::object();
    body["recovery_key"] = words;
    co_return co_await session->api().post(QStringLiteral("/me/recovery-phrase/confirm"), body);
}

}  // namespace

ConfirmWordsScreen::ConfirmWordsScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("confirm-words-screen"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Stop using a password"), true, this);
    // The back button closes the route with false and emits nothing; only a completed check gives
    // true.
    connect(bar, &TopBar::back, this, [this] {
        if (Navigator* navigator = Navigator::of(this))
            if (Route* route = navigator->routeOf(this)) navigator->close(route, false);
    });
    outer->addWidget(bar);

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(wrapped(QStringLiteral("Quilvaret doesn't need a password any more. Type your 12 recovery words to "
                                             "show you have them, and your password switches off."),
                              AppFonts::body(), &AppColors::ink, column));
    layout->addWidget(wrapped(QStringLiteral("After that, a new phone, computer or browser signs in with a QR code from one "
                                             "of your devices, or with these 12 words."),
                              AppFonts::body(), &AppColors::ink, column));
    layout->addWidget(wrapped(QStringLiteral("Keep the 12 words somewhere safe and private: anyone who has them can get "
                                             "into your account. If you lose every device and the words, the account "
                                             "can't be got back."),
                              AppFonts::body(), &AppColors::muted, column));
    TextFieldOptions options;
    options.label = QStringLiteral("Your 12 recovery words");
    options.hint = QStringLiteral("In order, with spaces");
    options.lines = 3;
    // These hints ask an on-screen keyboard not to capitalise or predict the words and not to
    // remember them.
    options.inputHints = Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData;
    m_words = new TextField(options, column);
    m_words->setObjectName(QStringLiteral("confirm-words"));
    layout->addWidget(m_words);
    m_check = new FilledButton(QStringLiteral("Check my words"), false, column);
    m_check->setObjectName(QStringLiteral("confirm-words-check"));
    connect(m_check, &QPushButton::clicked, this, [this] { BugLog::runUncaught(checkWords()); });
    layout->addWidget(m_check, 0, Qt::AlignLeft);
    layout->addWidget(wrapped(QStringLiteral("Can't find them? Go back and click New recovery phrase: you'll get 12 new "
                                             "words (your password is asked once)."),
                              AppFonts::fieldNote(), &AppColors::muted, column));
    outer->addWidget(scrollingColumn(column, Narrow::kPage, QMargins(24, 32, 24, 40)), 1);
}

QCoro::Task<void> ConfirmWordsScreen::checkWords() {
    // Only the outer blanks are cut; spacing between the words goes to the server as typed. Empty
    // input ends here without a request.
    const QString words = m_words->text().trimmed();
    if (words.isEmpty() || !m_session) co_return;
    QPointer<ConfirmWordsScreen> self(this);
    QPointer<Session> session = m_session;
    // Named first: a temporary in a co_await expression is not safe with every compiler.
    std::function<QCoro::Task<Json>()> action = [session, words] { return confirmWords(session, words); };
    const std::optional<Json> answer = co_await busy<Json>(this, std::move(action));
    // Without an answer nothing below may run, since the record would then claim a change that was
    // not confirmed.
    if (!answer || !self || !session) co_return;
    // The record is read after the wait, so changes made to it meanwhile are kept. A missing or
    // non-object record starts as an empty object.
    Json record = session->user().value_or(Json::object());
    if (!record.is_object()) record = Json::object();
    // Keys from the answer overwrite the stored ones and the rest stay: {"a":1,"b":2} merged with
    // {"b":3} gives {"a":1,"b":3}.
    if (const Json* user = json::find(*answer, "user"); user && user->is_object())
        for (auto it = user->begin(); it != user->end(); ++it) record[it.key()] = it.value();
    // Set after the merge, so that a has_password value in the answer cannot override it.
    record["has_password"] = false;
    session->setUser(record);
    co_await inform(this, QStringLiteral("All done"),
                    QStringLiteral("Your password is off. To sign in on a new phone, computer or browser, scan a QR "
                                   "code from one of your devices, or type your 12 recovery words."));
    // The page can go while the message is open, and the lines below use it.
    if (!self) co_return;
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this)) navigator->close(route, true);
    emit finished(true);
}
