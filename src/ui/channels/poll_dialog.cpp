/*
 * Collects a poll draft from a dialog and hands it to the awaiting caller. The coroutine builds
 * the fields and buttons, shows the dialog and suspends until it closes. Posting runs the fields
 * through the same check that callers can use directly, and a draft that fails it keeps the dialog
 * open. The draft travels in a shared slot, while the dialog's own answer only tells whether
 * posting took place.
 */
#include "ui/channels/poll_dialog.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "ui/chat/cards/card_dialogs.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"

namespace poll_dialog {

std::optional<PollDraft> result(const QString& question, const QStringList& options, bool multi) {
    PollDraft poll{question.trimmed(), {}, multi};
    for (const QString& option : options)
        if (const QString kept = option.trimmed(); !kept.isEmpty()) poll.options << kept;
    // The count is taken after blanks are dropped: "Pizza", " " and "Soup" leave two options and
    // pass, while "Pizza" and " " leave one and give none.
    if (poll.question.isEmpty() || poll.options.size() < 2) return std::nullopt;
    return poll;
}

QCoro::Task<std::optional<PollDraft>> ask(QWidget* context) {
    QPointer<QWidget> guard(context);
    auto* dialog = new CardDialog(QStringLiteral("New poll"), 400);
    dialog->setObjectName(QStringLiteral("channel-poll"));
    QVBoxLayout* middle = dialog->middle();
    auto* question = new TextField(TextFieldOptions{.label = QStringLiteral("Question")});
    question->setObjectName(QStringLiteral("poll-question"));
    limitLength(question, kQuestionMax);
    middle->addWidget(question);
    const PollOptionFields options(middle, question, kMaxOptions, 1,
                                   [](TextField* field) { limitLength(field, kOptionMax); });
    auto* multi = new SwitchRow(QStringLiteral("Allow several answers"), false);
    multi->setObjectName(QStringLiteral("poll-multi"));
    middle->addWidget(multi);

    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("poll-cancel"));
    auto* post = new FilledButton(QStringLiteral("Post poll"));
    post->setObjectName(QStringLiteral("poll-post"));
    dialog->addButton(cancel);
    dialog->addButton(post);
    // Shared by the click handler, which fills it, and this coroutine, which reads it after the
    // dialog has closed.
    auto chosen = std::make_shared<std::optional<PollDraft>>();
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { CardDialog::close(dialog, {}); });
    QObject::connect(post, &QPushButton::clicked, dialog, [dialog, question, options, multi, chosen] {
        *chosen = result(question->text(), options.texts(), multi->isOn());
        if (!*chosen) {
            toast(dialog, QStringLiteral("Write a question and at least two options."));
            // Returning before the close keeps the dialog and the typed text for another try.
            return;
        }
        CardDialog::close(dialog, true);
    });
    QTimer::singleShot(0, question, [question] { question->editor()->setFocus(); });
    const QVariant answer = co_await CardDialog::show(context, dialog, QStringLiteral("PollDialog"));
    // Cancel closes with an invalid variant. The guard covers a context destroyed while the dialog
    // was open, when the draft is dropped too.
    if (!answer.isValid() || !guard) co_return std::nullopt;
    co_return *chosen;
}

}  // namespace poll_dialog
