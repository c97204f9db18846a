#include "ui/kit/common.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <cmath>

#include "core/app/bug_log.h"
#include "core/app/problem_texts.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

// --- busy and quick ------------------------------------------------------------------------------------

BusyView::BusyView(const QString& label, Progress* progress, QWidget* parent) : QWidget(parent) {
    setProperty("bareOverlay", true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* spinner = new Spinner(48, 4, [] { return QColor(Qt::white); }, this);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    if (!progress) return;
    spinner->setObjectName(QStringLiteral("busy-progress"));
    TextLabel* text = nullptr;
    if (!label.isEmpty()) {
        text = new TextLabel({}, AppFonts::font(14, QFont::DemiBold), [] { return QColor(Qt::white); }, this);
        text->setObjectName(QStringLiteral("busy-label"));
        text->setAlignment(Qt::AlignHCenter);
        column->addWidget(text, 0, Qt::AlignHCenter);
    }
    auto show = [spinner, text, label](double fraction) {
        spinner->setFraction(fraction);
        if (text) text->setText(labelText(label, fraction));
    };
    show(progress->value());
    connect(progress, &Progress::changed, this, show);
}

QString BusyView::labelText(const QString& label, double fraction) {
    if (label.isEmpty()) return {};
    return label + u' ' + QString::number(qRound(fraction * 100)) + u'%';
}

namespace detail {

QCoro::Task<bool> runBusy(QPointer<QWidget> context, std::function<QCoro::Task<void>()> action,
                          BusyOptions options) {
    QPointer<Navigator> root = Navigator::root(context);
    QPointer<Route> dialog;
    if (root)
        dialog = root->showOverlay(new BusyView(options.label, options.progress), RouteKind::Dialog,
                                   QStringLiteral("busy"), false);
    QString failure;
    bool ok = true;
    try {
        co_await action();
    } catch (const std::exception& error) {
        ok = false;
        failure = problems::errorText(error);
    } catch (...) {
        ok = false;
        failure = problems::markImportant(QStringLiteral("Something went wrong"));
    }
    // Wherever the dialog now lies: pages opened above it meanwhile stay.
    if (root && dialog && dialog->isActive()) root->remove(dialog);
    if (ok) {
        if (!options.done.isEmpty() && context) toast(context, options.done);
        co_return true;
    }
    BugLog::add(QStringLiteral("Action failed: ") + failure);
    if (context) toast(context, failure);
    co_return false;
}

QCoro::Task<void> runQuick(QPointer<QWidget> context, std::function<QCoro::Task<void>()> action, QString done) {
    QString failure;
    bool ok = true;
    try {
        co_await action();
    } catch (const std::exception& error) {
        ok = false;
        failure = problems::errorText(error);
    } catch (...) {
        ok = false;
        failure = problems::markImportant(QStringLiteral("Something went wrong"));
    }
    if (ok) {
        if (!done.isEmpty() && context) toast(context, done);
        co_return;
    }
    BugLog::add(QStringLiteral("Action failed: ") + failure);
    if (context) toast(context, failure);
}

}  // namespace detail

void quick(QWidget* context, std::function<QCoro::Task<void>()> action, const QString& done) {
    // Started without waiting; it reports its own end.
    detail::runQuick(QPointer<QWidget>(context), std::move(action), done);
}

// --- Dialog cards --------------------------------------------------------------------------------------

namespace {

// A dialog's column: title, optional text, the caller's middle part, and the buttons at the right.
class DialogCard : public QWidget {
public:
    DialogCard(const QString& title, const QString& text) {
        m_column = new QVBoxLayout(this);
        m_column->setContentsMargins(24, 24, 24, 18);
        m_column->setSpacing(14);
        auto* heading = new TextLabel(title, AppFonts::font(19, QFont::DemiBold), &AppColors::ink, this);
        heading->setObjectName(QStringLiteral("dialog-title"));
        heading->setWordWrap(true);
        m_column->addWidget(heading);
        if (!text.isEmpty()) {
            auto* body = new TextLabel(text, AppFonts::body(), &AppColors::muted, this);
            body->setWordWrap(true);
            m_column->addWidget(body);
        }
        m_buttons = new QHBoxLayout;
        m_buttons->setSpacing(8);
        m_buttons->addStretch(1);
    }

    void addMiddle(QWidget* widget) { m_column->addWidget(widget); }
    void addButton(QPushButton* button) { m_buttons->addWidget(button); }
    void finish() {
        m_column->addSpacing(4);
        m_column->addLayout(m_buttons);
    }

private:
    QVBoxLayout* m_column;
    QHBoxLayout* m_buttons;
};

// Closes the overlay holding the widget with a result.
void closeWith(QWidget* inside, const QVariant& result) {
    if (Navigator* navigator = Navigator::of(inside))
        if (Route* route = navigator->routeOf(inside)) navigator->close(route, result);
}

QString fieldSheet() {
    return QStringLiteral("QLineEdit, QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
                          " border-radius: 10px; padding: 8px 10px; selection-background-color: %4;"
                          " lineedit-password-character: 8226; }"
                          "QLineEdit:focus, QPlainTextEdit:focus { border: 1.5px solid %4; }")
        .arg(AppColors::surface().name(), AppColors::ink().name(), AppColors::line().darker(115).name(),
             AppColors::primary().name());
}

// A multi-line field that grows to its line count and keeps Enter for new lines.
class LinesField : public QPlainTextEdit {
public:
    LinesField(int lines) : m_lines(lines) {
        setTabChangesFocus(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
    }
    QSize sizeHint() const override {
        const int line = QFontMetrics(font()).lineSpacing();
        return {360, line * m_lines + 22};
    }

private:
    int m_lines;
};

}  // namespace

QCoro::Task<bool> confirm(QWidget* context, QString title, QString text, ConfirmOptions options) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return false;
    auto* card = new DialogCard(title, text);
    card->setObjectName(QStringLiteral("confirm"));
    auto* no = new TextButton(options.no);
    no->setObjectName(QStringLiteral("confirm-no"));
    auto* yes = new FilledButton(options.yes, options.danger);
    yes->setObjectName(QStringLiteral("confirm-yes"));
    card->addButton(no);
    card->addButton(yes);
    card->finish();
    QObject::connect(no, &QPushButton::clicked, card, [card] { closeWith(card, false); });
    QObject::connect(yes, &QPushButton::clicked, card, [card] { closeWith(card, true); });
    const QVariant answer = co_await root->showForResult(card, RouteKind::Dialog, QStringLiteral("confirm"));
    co_return answer.isValid() && answer.toBool();
}

QCoro::Task<std::optional<QString>> askText(QWidget* context, QString title, AskTextOptions options) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* card = new DialogCard(title, {});
    card->setObjectName(QStringLiteral("ask-text"));
    QWidget* field = nullptr;
    std::function<QString()> read;
    auto* ok = new FilledButton(options.ok);
    ok->setObjectName(QStringLiteral("ask-text-ok"));
    if (options.obscure || options.maxLines <= 1) {
        auto* line = new QLineEdit(options.initial);
        line->setPlaceholderText(options.hint);
        if (options.obscure) line->setEchoMode(QLineEdit::Password);
        // Enter answers like the filled button.
        QObject::connect(line, &QLineEdit::returnPressed, ok, &QPushButton::click);
        read = [line] { return line->text(); };
        field = line;
    } else {
        auto* lines = new LinesField(options.maxLines);
        lines->setPlainText(options.initial);
        lines->setPlaceholderText(options.hint);
        read = [lines] { return lines->toPlainText(); };
        field = lines;
    }
    field->setObjectName(QStringLiteral("ask-text-field"));
    field->setFont(AppFonts::body());
    field->setFixedWidth(360);
    Theme::follow(field, [field] { field->setStyleSheet(fieldSheet()); });
    card->addMiddle(field);
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("ask-text-cancel"));
    card->addButton(cancel);
    card->addButton(ok);
    card->finish();
    QObject::connect(cancel, &QPushButton::clicked, card, [card] { closeWith(card, QVariant()); });
    QObject::connect(ok, &QPushButton::clicked, card, [card, read] { closeWith(card, read()); });
    Route* route = root->showOverlay(card, RouteKind::Dialog, QStringLiteral("askText"));
    field->setFocus();
    const QVariant answer = co_await route->result();
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toString();
}
