/*
 * Runs the request for a channel's verified tick as a chain of coroutines over one screen.
 * askForTick reads the server's status and branches: it stops with a toast, goes to the code
 * prompt, or opens the form and then, if the code could be emailed, the prompt. The form hands its
 * answer back as JSON text through the navigator's route result, and tickForm parses it again.
 * Both the model and the screen can go while the user types, so the model is looked up through a
 * QPointer at each call and the screen is checked after a wait before it is used again.
 */
#include "ui/channels/verify_tick.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/channels/channel_tick.h"
#include "core/channels/channels_model.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// QLineEdit applies the length limit to text set from code as well as to typing, so a prefilled
// value is bound by max too.
TextField* formField(const QString& label, const QString& hint, int max, const QString& key,
                     Qt::InputMethodHints hints = Qt::ImhNone) {
    auto* field = new TextField({.label = label, .hint = hint, .inputHints = hints});
    field->setObjectName(key);
    field->line()->setMaxLength(max);
    return field;
}

// The form's scroll area asks for the whole form's height; the window's height still caps the dialog,
// and then the form scrolls.
class WholeFormScroll : public QScrollArea {
public:
    // QScrollArea bounds its own hint, so a tall form would scroll even in a window with room for
    // it. Wrapped labels make the form's height depend on its width, hence the height is asked for
    // at the hinted width.
    QSize sizeHint() const override {
        if (!widget()) return QScrollArea::sizeHint();
        QSize hint = widget()->sizeHint();
        if (widget()->hasHeightForWidth()) hint.setHeight(widget()->heightForWidth(hint.width()));
        return hint + QSize(0, 2 * frameWidth());
    }
};

// Every model call of the flow fails the same way once the model has gone.
ChannelsModel& alive(const QPointer<ChannelsModel>& model) {
    // The throw happens inside the coroutines below, so it reaches whoever awaits them as a failed
    // task and does not leave the call itself.
    if (!model) throw std::runtime_error("You're signed out.");
    return *model;
}

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references could dangle once it is suspended.
QCoro::Task<Json> statusOf(QPointer<ChannelsModel> model, ChannelInfo channel) {
    QCoro::Task<Json> asking = alive(model).verificationStatus(channel);
    co_return co_await asking;
}

QCoro::Task<Json> requestOf(QPointer<ChannelsModel> model, ChannelInfo channel, Json form) {
    // The channel and the form live in this coroutine's frame until the awaited task ends, so they
    // stay valid however the model takes them.
    QCoro::Task<Json> asking = alive(model).requestVerification(channel, form);
    co_return co_await asking;
}

// The reply is dropped: the caller only learns that the code was accepted, by a normal end, or
// that it failed, by the exception.
QCoro::Task<void> confirmOf(QPointer<ChannelsModel> model, ChannelInfo channel, QString code) {
    QCoro::Task<Json> asking = alive(model).confirmVerification(channel, code);
    co_await asking;
}

}  // namespace

// ---- TickForm ----

TickForm::TickForm(const QString& website, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tick-form-card"));
    setMinimumWidth(440);
    setMaximumWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(12);
    auto* title = new TextLabel(QStringLiteral("Ask for the verified tick"), AppFonts::font(19, QFont::DemiBold),
                                &AppColors::ink);
    title->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(title);
    auto* text = new TextLabel(QStringLiteral("Free, for businesses. We check the company number on its register, "
                                              "and email a code to an address at the company's own website."),
                               AppFonts::body(), &AppColors::muted);
    text->setWordWrap(true);
    column->addWidget(text);
    m_company = formField(QStringLiteral("Company name"), QString(), 160, QStringLiteral("tick-company"));
    m_number = formField(QStringLiteral("Company number"), QStringLiteral("UK: Companies House, like 01234567"), 40,
                         QStringLiteral("tick-number"));
    // The input hint only advises an on-screen keyboard and does not change letters typed on a
    // physical one.
    m_country = formField(QStringLiteral("Country it's registered in"), QStringLiteral("GB"), 2,
                          QStringLiteral("tick-country"), Qt::ImhPreferUppercase);
    m_country->setText(QStringLiteral("GB"));
    typeCapitals(m_country);
    m_website = formField(QStringLiteral("Website"), QString::fromLatin1(channel_tick::kExampleSite), 200,
                          QStringLiteral("tick-website"), Qt::ImhUrlCharactersOnly);
    m_website->setText(website);
    m_email = formField(QStringLiteral("Email at that website"), QString::fromLatin1(channel_tick::kExampleEmail), 190,
                        QStringLiteral("tick-email"), Qt::ImhEmailCharactersOnly);
    // The fields are made without a parent; adding them to the card's layout makes the card own
    // them. The order here is the order on the screen.
    for (TextField* field : {m_company, m_number, m_country, m_website, m_email}) column->addWidget(field);
    m_problem = new TextLabel(QString(), AppFonts::body(), &AppColors::danger);
    m_problem->setObjectName(QStringLiteral("tick-problem"));
    m_problem->setWordWrap(true);
    // A hidden widget takes no room in a layout, so the card stays shorter until there is a
    // problem to show.
    m_problem->hide();
    column->addWidget(m_problem);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("tick-cancel"));
    auto* sendButton = new FilledButton(QStringLiteral("Send"));
    sendButton->setObjectName(QStringLiteral("tick-send"));
    buttons->addWidget(cancel);
    buttons->addWidget(sendButton);
    column->addSpacing(4);
    column->addLayout(buttons);
    // An invalid QVariant is the sign for a cancelled form, which tickForm turns into no answer.
    connect(cancel, &QPushButton::clicked, this, [this] { Navigator::closeRouteOf(this, QVariant()); });
    connect(sendButton, &QPushButton::clicked, this, [this] { send(); });
}

std::optional<QString> TickForm::problem() const {
    // The argument order differs from the one in answer(). All five are strings, so the compiler
    // does not notice a swap.
    return channel_tick::tickProblem(m_company->text(), m_country->text(), m_email->text(), m_number->text(),
                                     m_website->text());
}

// Builds the body from the fields without checking them; send() calls it only after problem() has
// found nothing.
Json TickForm::answer() const {
    return channel_tick::tickForm(m_company->text(), m_number->text(), m_country->text(), m_website->text(),
                                  m_email->text());
}

void TickForm::send() {
    // With a problem the card stays open and keeps what was typed. The label is not hidden again
    // on success, since the card closes then.
    if (const std::optional<QString> found = problem()) {
        m_problem->setText(*found);
        m_problem->show();
        // The dialog grows by the line while the window has the room.
        layout()->activate();
        // A scroll area puts its widget inside a viewport, so the form's parent is the viewport,
        // the next one up is the scroll area, and the one above that is the frame around the
        // dialog. A form placed without these parents skips the step.
        if (QWidget* scroll = parentWidget() ? parentWidget()->parentWidget() : nullptr)
            if (QWidget* frame = scroll->parentWidget()) {
                // The frame's own size has not changed, so Qt would send it no resize event; this
                // one, with equal old and new sizes, makes it handle a resize anyway. sendEvent
                // delivers before it returns, so the event can live on the stack.
                QResizeEvent again(frame->size(), frame->size());
                QCoreApplication::sendEvent(frame, &again);
            }
        return;
    }
    // dump() gives UTF-8 and fromStdString reads UTF-8, so accented company names survive the
    // trip.
    Navigator::closeRouteOf(this, QString::fromStdString(answer().dump()));
}

// ---- The flow ----

namespace channel_verify {

QCoro::Task<std::optional<Json>> tickForm(QWidget* context, QString website) {
    Navigator* root = Navigator::root(context);
    // Without a navigator there is nowhere to show the form, and the caller sees the same result
    // as for a cancel.
    if (!root) co_return std::nullopt;
    auto* form = new TickForm(website);
    QScrollArea* dialog = new WholeFormScroll;
    dialog->setObjectName(QStringLiteral("tick-form"));
    // The form follows the scroll area's width, so its wrapped labels break at the visible edge;
    // that matters because the horizontal bar is off.
    dialog->setWidgetResizable(true);
    dialog->setFrameShape(QFrame::NoFrame);
    dialog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    dialog->setWidget(form);
    dialog->setMinimumWidth(440);
    QCoro::Task<QVariant> shown = root->showForResult(dialog, RouteKind::Dialog, QStringLiteral("tick-form"));
    const QVariant answer = co_await shown;
    if (!answer.isValid()) co_return std::nullopt;
    // With exceptions turned off, text that does not parse gives a discarded value instead of a
    // throw; askForTick rejects it with its is_object() test.
    co_return Json::parse(answer.toString().toStdString(), nullptr, false);
}

QCoro::Task<void> enterCode(QWidget* screen, QPointer<ChannelsModel> model, ChannelInfo channel, QString email) {
    // The screen can be destroyed while the prompt is open; the guard then turns null and the flow
    // ends without touching it.
    QPointer<QWidget> guard(screen);
    AskTextOptions options;
    options.hint = email.isEmpty() ? QStringLiteral("6 digits from our email")
                                   : QStringLiteral("6 digits, emailed to ") + email;
    options.ok = QStringLiteral("Check");
    QCoro::Task<std::optional<QString>> asking = askText(screen, QStringLiteral("Enter the code"), options);
    const std::optional<QString> typed = co_await asking;
    // A cancelled prompt and one holding only spaces both end quietly. Otherwise the outer spaces
    // go, so " 123456 " is sent as "123456"; the number of digits is not checked here.
    if (!typed || typed->trimmed().isEmpty() || !guard) co_return;
    // The lambda is a plain function that passes copies on to confirmOf. If it were a coroutine
    // itself, its captures would live only as long as the function object, not as long as the
    // task.
    std::function<QCoro::Task<void>()> check = [model, channel, code = typed->trimmed()] {
        return confirmOf(model, channel, code);
    };
    QCoro::Task<bool> checking =
        busy(guard, check, {.done = QStringLiteral("Email checked. We'll look at the company and let you know.")});
    co_await checking;
}

QCoro::Task<void> askForTick(QWidget* screen, QPointer<ChannelsModel> model, ChannelInfo channel) {
    QPointer<QWidget> guard(screen);
    std::function<QCoro::Task<Json>()> look = [model, channel] { return statusOf(model, channel); };
    QCoro::Task<std::optional<Json>> looking = busy<Json>(screen, look);
    const std::optional<Json> status = co_await looking;
    // No status means the call gave no answer, and the flow stops here without opening the form.
    if (!status || !guard) co_return;
    // Tested before the request, so a verified channel gets this answer whatever request is still
    // on record.
    if (json::flag(*status, "verified")) {
        toast(guard, QStringLiteral("This channel already has the tick."));
        co_return;
    }
    const std::optional<Json> request = json::optObject(*status, "request");
    // Only a pending request keeps the user from the form. With no request, or one in another
    // state, the flow goes on and a new one can be sent.
    if (request && json::string(*request, "status") == u"pending") {
        if (json::flag(*request, "email_confirmed")) {
            toast(guard, QStringLiteral("Your request is with us. We'll check the company soon."));
            co_return;
        }
        // This is how a user who closed the code prompt gets back to it: starting the flow again
        // finds the unconfirmed request and takes the address from the server's record.
        QCoro::Task<void> code = enterCode(guard, model, channel, json::string(*request, "email"));
        co_await code;
        co_return;
    }
    QCoro::Task<std::optional<Json>> filling = tickForm(guard, channel.website());
    const std::optional<Json> form = co_await filling;
    // Stops on a cancelled form, on an answer that is not a JSON object, and on a screen that has
    // gone.
    if (!form || !form->is_object() || !guard) co_return;
    std::function<QCoro::Task<Json>()> send = [model, channel, form = *form] { return requestOf(model, channel, form); };
    QCoro::Task<std::optional<Json>> sending = busy<Json>(guard, send);
    const std::optional<Json> answer = co_await sending;
    if (!answer || !guard) co_return;
    if (json::flag(*answer, "email_sent")) {
        // The address comes from the form just sent, since the reply is read only for the flag.
        QCoro::Task<void> code = enterCode(guard, model, channel, json::string(*form, "email"));
        co_await code;
    } else {
        // The request itself has gone through at this point; only the email failed, so no code is
        // asked for.
        doneToast(guard, QStringLiteral("Request sent. We couldn't email the code just now, so we'll check it by hand."));
    }
}

}  // namespace channel_verify
