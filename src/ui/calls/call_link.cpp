/*
 * Runs the call link flows: making a link, joining from one, and showing or turning off the link
 * of an existing call. Each flow is a coroutine that alternates sheets or confirmations with
 * server requests, and an empty result at a step ends it. The widget and the session can both
 * vanish during a wait, so they are held by weak pointers and checked again before use. Joining
 * and creating end alike: the session is told which chat's call to join, then the caller's
 * openChat is run.
 */
#include "ui/calls/call_link.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chats/details/group_flows.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The longest name, in characters, that the create sheet's field accepts.
constexpr int kNameLimit = 100;

// The icon of an entry row on a soft circle of the accent.
class IconDisc : public QWidget {
public:
    IconDisc(Icon icon, CallsEntryRow::Colours colours, QWidget* parent = nullptr)
        : QWidget(parent), m_icon(icon), m_colours(std::move(colours)) {
        setFixedSize(44, 44);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The colours are functions called at each paint, so a repaint picks up their present
        // value. Either may be empty, and then the accent colours stand in.
        painter.setBrush(m_colours.ground ? m_colours.ground() : AppColors::primarySoft());
        painter.drawEllipse(rect());
        painter.setPen(m_colours.ink ? m_colours.ink() : AppColors::primary());
        painter.setFont(AppIcons::font(22));
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(m_icon));
    }

private:
    Icon m_icon;
    CallsEntryRow::Colours m_colours;
};

TextLabel* sheetLine(const QString& text, const QFont& font, ColorFn colour, const QString& name) {
    auto* label = new TextLabel(text, font, std::move(colour));
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}

// The hand that share() starts with: it puts the text on the clipboard and says so.
void copyToClipboard(QWidget* context, const QString& text) {
    QApplication::clipboard()->setText(text);
    toast(context, QStringLiteral("Copied. Paste it wherever you want to share it."));
}

}  // namespace

// ---- CallsEntryRow ----

CallsEntryRow::CallsEntryRow(Icon icon, const QString& title, const QString& line, QWidget* parent)
    : CallsEntryRow(icon, title, line, Colours{}, parent) {}

CallsEntryRow::CallsEntryRow(Icon icon, const QString& title, const QString& line, Colours colours, QWidget* parent)
    : HoverRow(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(16);
    auto* disc = new IconDisc(icon, std::move(colours));
    // The disc and both labels let the mouse through, so a click on them lands on the row itself
    // and counts as its click.
    disc->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(disc, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = new TextLabel(title, AppFonts::font(15, QFont::Bold), &AppColors::ink);
    heading->setObjectName(QStringLiteral("calls-entry-title"));
    auto* under = new TextLabel(line, AppFonts::font(13), &AppColors::muted);
    under->setObjectName(QStringLiteral("calls-entry-line"));
    under->setWordWrap(true);
    for (QWidget* label : {static_cast<QWidget*>(heading), static_cast<QWidget*>(under)}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    setAccessibleName(title);
    setAccessibleDescription(line);
    setCursor(Qt::PointingHandCursor);
}

QSize CallsEntryRow::sizeHint() const {
    // The minimum height of 64 is the 44 disc with the 10 margins above and below; a wrapped
    // second line can make the row taller.
    return layout()->sizeHint().expandedTo({240, 64});
}

// ---- CallLinkTile ----

CallLinkTile::CallLinkTile(AppState& state, call_link::OpenChat openChat, QWidget* parent)
    : CallsEntryRow(Icon::Link, QStringLiteral("Create call link"), QStringLiteral("Anyone on Quilvaret with the link can join"),
                    parent),
      m_state(state),
      m_openChat(std::move(openChat)) {
    setObjectName(QStringLiteral("calls-link-tile"));
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The flow takes its own copy of openChat and reads the state only before its first wait,
        // to get the session.
        runDetached(call_link::createCallLink(this, m_state, m_openChat), "call link");
    });
}

namespace call_link {

// Gives a reference to the one stored function, so assigning to it changes what the Share button
// does from then on. It may be set to an empty function, and the button then does nothing.
std::function<void(QWidget*, const QString&)>& share() {
    static std::function<void(QWidget*, const QString&)> hand = copyToClipboard;
    return hand;
}

// Builds the question from the previewed facts. A title "Standup" with call_video set gives: Join
// the call "Standup"? and a text that starts "A video call." Without a title the name is "Call".
CallJoinAsk joinAsk(const Json& facts) {
    const QString name = json::optString(facts, "title").value_or(QStringLiteral("Call"));
    return {QStringLiteral("Join the call \"") + name + QStringLiteral("\"?"),
            (json::flag(facts, "call_video") ? QStringLiteral("A video") : QStringLiteral("A voice")) +
                QStringLiteral(" call. The others in it see your name, not your number or network address.")};
}

bool isCallLink(const Session& session, const QString& text) {
    // The whole path must match: /call/, then 10 to 32 letters or digits, then at most one slash.
    // A further path segment makes it no call link.
    static const QRegularExpression path(QStringLiteral("^/call/[A-Za-z0-9]{10,32}/?$"));
    const QUrl link(text.trimmed());
    const QUrl server(session.account().server());
    // The link must point at the account's own server. The host must not be empty, since a bare
    // path such as /call/abcdefghij has none. Ports are compared as written, with -1 for none on
    // either side.
    return link.isValid() && path.match(link.path()).hasMatch() && !link.host().isEmpty() &&
           link.host().compare(server.host(), Qt::CaseInsensitive) == 0 && link.port(-1) == server.port(-1);
}

// Previews the link, asks, joins, then opens the chat. Nothing is joined before the user agrees,
// as the preview is a separate request. The link and session are taken by value because the
// coroutine outlives the call that started it.
QCoro::Task<void> joinFromLink(QWidget* context, QPointer<Session> session, QString link, OpenChat openChat) {
    QPointer<QWidget> guard(context);
    if (!session || !context) co_return;
    // The request is kept in a named local because a lambda coroutine reads its captures from the
    // closure object, which must outlive the wait. The session is checked inside too, as it may be
    // gone by the time the request runs; the throw then ends it as an offline failure.
    std::function<QCoro::Task<Json>()> look = [session, link]() -> QCoro::Task<Json> {
        if (!session) throw ApiException::offline();
        co_return co_await session->previewInvite(link);
    };
    const std::optional<Json> facts = co_await busy<Json>(context, look);
    if (!facts || !guard) co_return;
    const CallJoinAsk ask = joinAsk(*facts);
    ConfirmOptions options;
    options.yes = QStringLiteral("Join call");
    const bool yes = co_await confirm(context, ask.title, ask.text, options);
    if (!yes || !guard) co_return;
    std::function<QCoro::Task<std::pair<qint64, QString>>()> enter = [session, link]() -> QCoro::Task<std::pair<qint64, QString>> {
        if (!session) throw ApiException::offline();
        co_return co_await session->joinInvite(link);
    };
    const std::optional<std::pair<qint64, QString>> joined = co_await busy<std::pair<qint64, QString>>(context, enter);
    // From here only the session is required: the join has gone through, so the chat is still
    // opened when the widget that started the flow is gone.
    if (!joined || !session) co_return;
    // A pending join still waits for an admin, so no call is marked and no chat opened.
    if (joined->second == QLatin1String("pending")) {
        if (guard) toast(guard, QStringLiteral("Asked to join. You'll see it when an admin lets you in."));
        co_return;
    }
    // Marked before openChat runs, so that the chat being opened can already find the call to
    // join.
    session->setPendingCallJoin(joined->first);
    if (openChat) openChat(joined->first);
}

// Asks for a name and a kind, has the server make the link, then shows it. The link exists as soon
// as the request succeeds: closing the second sheet without "Join now" leaves it in force and only
// skips the joining.
QCoro::Task<void> createCallLink(QWidget* context, AppState& state, OpenChat openChat) {
    QPointer<QWidget> guard(context);
    QPointer<Session> session = state.session();
    if (!session || !context) co_return;

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("call-link-create"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(12);
    column->addWidget(sheetLine(QStringLiteral("Create call link"), AppFonts::font(17, QFont::Bold), &AppColors::ink,
                                QStringLiteral("call-link-create-title")));
    column->addWidget(sheetLine(QStringLiteral("Anyone on Quilvaret who has the link can join. The call goes through our "
                                               "relay, so nobody sees anybody's network address."),
                                AppFonts::body(), &AppColors::muted, QStringLiteral("call-link-create-text")));
    TextFieldOptions options;
    options.label = QStringLiteral("Name (optional)");
    // The hint is only shown in the field. When nothing is typed, the title sent to the server is
    // the empty text, not the hint.
    options.hint = session->account().label() + QStringLiteral("'s call");
    auto* name = new TextField(options);
    name->setObjectName(QStringLiteral("call-link-name"));
    name->line()->setMaxLength(kNameLimit);
    column->addWidget(name);
    auto* kind = new SegmentedSwitch({QStringLiteral("Voice"), QStringLiteral("Video")});
    kind->setObjectName(QStringLiteral("call-link-kind"));
    // Index 0 is voice and 1 is video, so a new link is for video unless the user switches. The
    // create button compares current() with 1, which is why a chosen index is written back to the
    // switch.
    kind->setCurrent(1);
    QObject::connect(kind, &SegmentedSwitch::chosen, kind, [kind](int index) { kind->setCurrent(index); });
    column->addWidget(kind);
    auto* create = new FilledButton(QStringLiteral("Create link"));
    create->setObjectName(QStringLiteral("call-link-create-go"));
    // The sheet's widgets go as it closes: it closes with what they hold.
    QObject::connect(create, &QPushButton::clicked, content, [content, name, kind] {
        closeSheetOf(content, QVariantMap{{QStringLiteral("name"), name->text()},
                                          {QStringLiteral("video"), kind->current() == 1}});
    });
    column->addWidget(create);
    const QVariant answer = co_await group_flows::showSheet(context, content, QStringLiteral("call-link-create"));
    const QVariantMap chosen = answer.toMap();
    // A dismissed sheet gives an empty map. "Create link" always puts both keys in, even with a
    // blank name, so an empty map can only mean that the user backed out.
    if (chosen.isEmpty() || !guard || !session) co_return;
    const QString title = chosen.value(QStringLiteral("name")).toString();
    const bool video = chosen.value(QStringLiteral("video")).toBool();
    std::function<QCoro::Task<Session::CallLink>()> make = [session, title, video]() -> QCoro::Task<Session::CallLink> {
        if (!session) throw ApiException::offline();
        co_return co_await session->createCallLink(title, video);
    };
    const std::optional<Session::CallLink> made = co_await busy<Session::CallLink>(context, make);
    if (!made || !guard) co_return;
    QCoro::Task<std::optional<bool>> showing = showCallLinkSheet(context, made->link, false, true);
    const std::optional<bool> joined = co_await showing;
    // True comes from "Join now"; a dismissed sheet gives nullopt, which also differs from true
    // and ends the flow here.
    if (joined != true || !session) co_return;
    session->setPendingCallJoin(made->chatId);
    if (openChat) openChat(made->chatId);
}

// Shows the link and answers with how the sheet was closed: true for "Join now", false for "Turn
// off this link", nullopt when it was dismissed. The first button appears only when fresh, the
// second only when canTurnOff. Sharing and copying leave the sheet open.
QCoro::Task<std::optional<bool>> showCallLinkSheet(QWidget* context, QString link, bool canTurnOff, bool fresh) {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("call-link-sheet-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(12);
    TextLabel* heading = sheetLine(fresh ? QStringLiteral("Your call link is ready") : QStringLiteral("Call link"),
                                   AppFonts::font(17, QFont::Bold), &AppColors::ink, QStringLiteral("call-link-heading"));
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    auto* qr = new QrBox(link, 180, QStringLiteral("QR code"));
    qr->setObjectName(QStringLiteral("call-link-qr"));
    column->addWidget(qr, 0, Qt::AlignHCenter);
    TextLabel* text = sheetLine(link, AppFonts::body(), &AppColors::ink, QStringLiteral("call-link-text"));
    text->setAlignment(Qt::AlignHCenter);
    // Lets the user select the link by hand, besides the copy button.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(text);
    auto* pair = new QHBoxLayout;
    pair->setSpacing(8);
    auto* shareButton = new IconTextButton(Icon::OpenInNew, QStringLiteral("Share"));
    shareButton->setObjectName(QStringLiteral("call-link-share"));
    auto* copy = new IconTextButton(Icon::Copy, QStringLiteral("Copy link"));
    copy->setObjectName(QStringLiteral("call-link-copy"));
    pair->addWidget(shareButton, 1);
    pair->addWidget(copy, 1);
    column->addLayout(pair);
    QObject::connect(shareButton, &QPushButton::clicked, content, [content, link] {
        if (share()) share()(content, QStringLiteral("Join my call on Quilvaret: ") + link);
    });
    QObject::connect(copy, &QPushButton::clicked, content, [content, link] {
        QApplication::clipboard()->setText(link);
        toast(content, QStringLiteral("Link copied"));
    });
    if (fresh) {
        auto* join = new FilledButton(QStringLiteral("Join now"));
        join->setObjectName(QStringLiteral("call-link-join"));
        join->setIcon(glyphIcon(Icon::Phone, 18, AppColors::onPrimary()));
        QObject::connect(join, &QPushButton::clicked, content, [content] { closeSheetOf(content, true); });
        column->addWidget(join);
    }
    if (canTurnOff) {
        auto* off = new TextButton(QStringLiteral("Turn off this link"));
        off->setObjectName(QStringLiteral("call-link-turn-off"));
        off->setDanger(true);
        // This only closes the sheet with false. The confirmation and the request that ends the
        // link belong to showCallLink, once the sheet is gone.
        QObject::connect(off, &QPushButton::clicked, content, [content] { closeSheetOf(content, false); });
        column->addWidget(off, 0, Qt::AlignHCenter);
    }
    TextLabel* note = sheetLine(QStringLiteral("People who join see your name, not your number or network address. "
                                               "Nobody is rung: the call waits for people."),
                                AppFonts::fieldNote(), &AppColors::muted, QStringLiteral("call-link-note"));
    note->setAlignment(Qt::AlignHCenter);
    column->addWidget(note);
    const QVariant answer = co_await group_flows::showSheet(context, content, QStringLiteral("call-link-sheet"));
    // Must come before toBool(): an invalid QVariant converts to false, so a dismissed sheet would
    // otherwise be taken for "Turn off this link".
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toBool();
}

// Shows the link of an existing call. When the link is off it first offers to make a new one, and
// after the sheet it can turn the shown link off, each behind a confirmation.
QCoro::Task<void> showCallLink(QWidget* context, QPointer<Session> session, qint64 chatId) {
    QPointer<QWidget> guard(context);
    if (!session || !context) co_return;
    std::function<QCoro::Task<std::optional<Session::CallLinkInvite>>()> read =
        [session, chatId]() -> QCoro::Task<std::optional<Session::CallLinkInvite>> {
        if (!session) throw ApiException::offline();
        co_return co_await session->callLinkOf(chatId);
    };
    // Two levels of empty: the outer one means that the read gave no answer, and the flow stops;
    // the inner one means that the call has no active link, and a new one is offered.
    const std::optional<std::optional<Session::CallLinkInvite>> current =
        co_await busy<std::optional<Session::CallLinkInvite>>(context, read);
    if (!current || !guard) co_return;
    std::optional<Session::CallLinkInvite> invite = *current;
    if (!invite) {
        ConfirmOptions options;
        options.yes = QStringLiteral("New link");
        const bool renew = co_await confirm(context, QStringLiteral("This call's link is off"),
                                            QStringLiteral("Make a new link for it? The old one stays off."), options);
        if (!renew || !guard) co_return;
        std::function<QCoro::Task<Session::CallLinkInvite>()> make = [session, chatId]() -> QCoro::Task<Session::CallLinkInvite> {
            if (!session) throw ApiException::offline();
            co_return co_await session->newCallLink(chatId);
        };
        // The new invite takes the place of the missing one, so the sheet below works the same for
        // both. An empty result means that none was made, and nothing is shown.
        invite = co_await busy<Session::CallLinkInvite>(context, make);
        if (!invite || !guard) co_return;
    }
    // The code goes to endCallLink along with the chat, so the request names the very link that
    // the sheet showed.
    const QString code = invite->code;
    QCoro::Task<std::optional<bool>> showing = showCallLinkSheet(context, invite->link, true, false);
    const std::optional<bool> answer = co_await showing;
    // Only an explicit false goes on. A dismissed sheet gives nullopt, which differs from false,
    // and so leaves the link on.
    if (answer != false || !guard) co_return;
    ConfirmOptions options;
    options.yes = QStringLiteral("Turn off");
    options.danger = true;
    const bool off = co_await confirm(context, QStringLiteral("Turn off this link?"),
                                      QStringLiteral("Nobody new can join with it. People already in the call's chat stay."),
                                      options);
    if (!off || !guard) co_return;
    std::function<QCoro::Task<void>()> end = [session, chatId, code]() -> QCoro::Task<void> {
        if (!session) throw ApiException::offline();
        co_await session->endCallLink(chatId, code);
    };
    BusyOptions done;
    done.done = QStringLiteral("Link turned off");
    co_await busy(context, end, done);
}

}  // namespace call_link
