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
    auto* optionsBox = new QWidget;
    auto* optionsColumn = new QVBoxLayout(optionsBox);
    optionsColumn->setContentsMargins(0, 0, 0, 0);
    optionsColumn->setSpacing(10);
    middle->addWidget(optionsBox);
    auto* add = new IconTextButton(Icon::Add, QStringLiteral("Add option"), IconTextButton::Look::Quiet);
    add->setObjectName(QStringLiteral("poll-add-option"));
    middle->addWidget(add, 0, Qt::AlignLeft);
    auto* multi = new SwitchRow(QStringLiteral("Allow several answers"), false);
    multi->setObjectName(QStringLiteral("poll-multi"));
    middle->addWidget(multi);

    auto fields = std::make_shared<QList<TextField*>>();
    // Enter in a field moves on to the next one.
    auto addOption = [fields, optionsColumn, add, question](bool focus) {
        auto* field = new TextField(TextFieldOptions{.label = QStringLiteral("Option %1").arg(fields->size() + 1)});
        field->setObjectName(QStringLiteral("poll-option-%1").arg(fields->size() + 1));
        limitLength(field, kOptionMax);
        optionsColumn->addWidget(field);
        TextField* before = fields->isEmpty() ? question : fields->last();
        QObject::connect(before, &TextField::submitted, field, [field] { field->editor()->setFocus(); });
        fields->append(field);
        add->setVisible(fields->size() < kMaxOptions);
        if (focus) QTimer::singleShot(0, field, [field] { field->editor()->setFocus(); });
    };
    addOption(false);
    addOption(false);
    QObject::connect(add, &QPushButton::clicked, dialog, [addOption] { addOption(true); });

    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("poll-cancel"));
    auto* post = new FilledButton(QStringLiteral("Post poll"));
    post->setObjectName(QStringLiteral("poll-post"));
    dialog->addButton(cancel);
    dialog->addButton(post);
    auto chosen = std::make_shared<std::optional<PollDraft>>();
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { CardDialog::close(dialog, {}); });
    QObject::connect(post, &QPushButton::clicked, dialog, [dialog, question, fields, multi, chosen] {
        QStringList options;
        for (TextField* field : *fields) options << field->text();
        *chosen = result(question->text(), options, multi->isOn());
        if (!*chosen) {
            toast(dialog, QStringLiteral("Write a question and at least two options."));
            return;
        }
        CardDialog::close(dialog, true);
    });
    QTimer::singleShot(0, question, [question] { question->editor()->setFocus(); });
    const QVariant answer = co_await CardDialog::show(context, dialog, QStringLiteral("PollDialog"));
    if (!answer.isValid() || !guard) co_return std::nullopt;
    co_return *chosen;
}

}  // namespace poll_dialog
