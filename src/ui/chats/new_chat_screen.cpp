/*
 * Runs the page on which a chat is started: with one person, as a group, alone, for a family, or
 * by an invite link or scanned code. The mode and a few state fields are the only truth, and
 * `refresh` turns them into what is visible, so it follows each change of them. Typing leads
 * through `whoChanged` and a timer to a look-up, while the buttons lead to `start`, which
 * completes whatever is still missing before it creates the chat. The flows are coroutines, and
 * after a wait they test that the screen still exists and is not closed before going on. `finish`
 * closes the page and hands the chat's id to the caller waiting in `open`.
 */
#include "ui/chats/new_chat_screen.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/net/api.h"
#include "core/safety/family_group.h"
#include "core/session/session.h"
#include "ui/calls/call_link.h"
#include "ui/channels/community_screen.h"
#include "ui/chats/customise_flow.h"
#include "ui/chats/qr_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Marks the typed text as a contact link rather than a username: the look-up while typing skips
// such text, and `start` hands it to `resolveLink`.
const QString kLinkMark = QStringLiteral("/u/");

// The strings and details are taken by value so that the coroutine owns them across its wait. The
// session is only a reference and has to outlive the call.
QCoro::Task<qint64> createOverSession(Session& session, QString type, QStringList usernames, NewChatDetails details) {
    const ChatInfo chat = co_await session.createChat(type, usernames, details);
    co_return chat.id().value_or(0);
}

QCoro::Task<Json> previewOverSession(Session& session, QString link) {
    co_return co_await session.previewInvite(link);
}

QCoro::Task<std::pair<qint64, QString>> joinOverSession(Session& session, QString link) {
    co_return co_await session.joinInvite(link);
}

}  // namespace

NewChatServices NewChatServices::standard() {
    NewChatServices services;
    services.createChat = createOverSession;
    services.previewInvite = previewOverSession;
    services.joinInvite = joinOverSession;
    services.newCommunity = [](QWidget* context) -> QCoro::Task<std::optional<qint64>> {
        // The service is given a plain widget, so it casts back to reach the session. Any other
        // widget, or a screen whose session is gone, ends as if the user had cancelled.
        auto* screen = qobject_cast<NewChatScreen*>(context);
        if (!screen || !screen->session()) co_return std::nullopt;
        QCoro::Task<std::optional<qint64>> making = NewCommunityScreen::open(context, *screen->session());
        co_return co_await making;
    };
    services.setFamily = [](Session& session, qint64 chatId) {
        return FamilyGroup::setFamily(session, chatId, true, false);
    };
    services.scanCode = [](QWidget* context) -> QCoro::Task<std::optional<QString>> {
        auto* screen = qobject_cast<NewChatScreen*>(context);
        if (!screen || !screen->session()) co_return std::nullopt;
        QCoro::Task<std::optional<QString>> scanning = openQrScreen(context, *screen->session());
        co_return co_await scanning;
    };
    return services;
}

// " @Ann " becomes "ann". The look-ups, the list of added people and the duplicate tests all use
// this form, so different spellings of one username count as the same person.
QString NewChatScreen::clean(const QString& username) {
    QString text = username.trimmed().toLower();
    text.remove(QLatin1Char('@'));
    return text;
}

// "Ann (@ann)" with a display name, "@ann" when it is missing or blank.
QString NewChatScreen::labelOf(const Json& user) {
    const QString at = QStringLiteral("@") + json::string(user, "username");
    const QString name = json::string(user, "display_name").trimmed();
    return name.isEmpty() ? at : name + QStringLiteral(" (") + at + QStringLiteral(")");
}

// Builds the widgets for all modes once; afterwards `refresh` only shows, hides and relabels them.
// The timer is created first because the username field's change handler uses it.
NewChatScreen::NewChatScreen(Session& session, QString startText, NewChatServices services, QWidget* parent)
    : QWidget(parent), m_session(&session), m_services(std::move(services)), m_started(!startText.isEmpty()) {
    setObjectName(QStringLiteral("chats-new"));
    m_timer = new ClockTimer(this);
    auto* ground = new GroundPage(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(ground);
    auto* page = new QVBoxLayout(ground);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    m_bar = new TopBar(QStringLiteral("New chat"), true, ground);
    connect(m_bar, &TopBar::back, this, &NewChatScreen::goBack);
    page->addWidget(m_bar);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 32);
    column->setSpacing(14);

    // The choices of what to start.
    m_kinds = new ChipRow;
    m_kinds->setObjectName(QStringLiteral("new-kinds"));
    QList<Chip*> kinds;
    // Collects each chip as it is made, so the order of the calls below is the order on the page.
    auto kind = [&kinds](const char* text, const char* key) {
        auto* chip = new Chip(QString::fromUtf8(text));
        chip->setObjectName(QString::fromLatin1(key));
        kinds << chip;
        return chip;
    };
    connect(kind("New group", "kind-group"), &QAbstractButton::clicked, this, [this] { setMode(Mode::Group); });
    connect(kind("Just me", "kind-solo"), &QAbstractButton::clicked, this, [this] { setMode(Mode::Solo); });
    connect(kind("Family", "kind-family"), &QAbstractButton::clicked, this, [this] { setMode(Mode::Family); });
    connect(kind("Join with a link", "kind-link"), &QAbstractButton::clicked, this,
            [this] { runDetached(joinWithLink(std::nullopt), "join with a link"); });
    // A service left empty removes its chip, so the user is not offered something that can't run.
    // The community chip below follows the same rule.
    if (m_services.scanCode)
        connect(kind("QR code", "kind-qr"), &QAbstractButton::clicked, this, [this] { runDetached(scan(), "scan"); });
    if (m_services.newCommunity)
        connect(kind("New community", "kind-community"), &QAbstractButton::clicked, this,
                [this] { runDetached(community(), "new community"); });
    m_kinds->setChips(kinds);
    column->addWidget(m_kinds);

    // Who: the username field with its spinner or "Add" button at the end.
    TextFieldOptions whoOptions;
    whoOptions.label = QStringLiteral("Their username or contact link");
    // Slash, colon and dot are let in besides the username characters so that a whole contact link
    // can be pasted.
    whoOptions.allowed = QRegularExpression(QStringLiteral("[A-Za-z0-9._@:/_-]"));
    whoOptions.icon = Icon::AlternateEmail;
    m_who = new TextField(whoOptions);
    m_who->setObjectName(QStringLiteral("who"));
    m_spinner = new Spinner(20, 2.5, &AppColors::primary);
    m_spinner->setObjectName(QStringLiteral("who-checking"));
    m_add = new GlyphButton(Icon::Check, QStringLiteral("Add"), 40);
    m_add->setObjectName(QStringLiteral("add-person"));
    m_add->setToolTip(QStringLiteral("Add"));
    auto* whoRow = new QHBoxLayout;
    whoRow->setSpacing(8);
    whoRow->addWidget(m_who, 1);
    // The spinner and the button share this spot, and `refresh` shows at most one of them.
    auto* ends = new QVBoxLayout;
    ends->setContentsMargins(0, 22, 0, 0);
    ends->addWidget(m_spinner, 0, Qt::AlignCenter);
    ends->addWidget(m_add, 0, Qt::AlignCenter);
    ends->addStretch(1);
    whoRow->addLayout(ends);
    column->addLayout(whoRow);
    connect(m_who, &TextField::textChanged, this, &NewChatScreen::whoChanged);
    // Enter starts the chat when it is for one person and adds the name to the list otherwise. The
    // small coroutine takes the screen as a parameter, not as a capture: captures live in the
    // lambda object, which is gone once this statement ends, while parameters are kept in the
    // coroutine itself.
    connect(m_who, &TextField::submitted, this, [this] {
        if (m_mode == Mode::Person)
            runDetached(start(false), "start a chat");
        else
            runDetached([](QPointer<NewChatScreen> self) -> QCoro::Task<void> {
                if (self) co_await self->addPerson();
            }(this),
                        "add a person");
    });
    connect(m_add, &QAbstractButton::clicked, this, [this] {
        runDetached([](QPointer<NewChatScreen> self) -> QCoro::Task<void> {
            if (self) co_await self->addPerson();
        }(this),
                    "add a person");
    });

    m_addedRow = new ChipRow;
    m_addedRow->setObjectName(QStringLiteral("added"));
    column->addWidget(m_addedRow);

    TextFieldOptions nameOptions;
    nameOptions.label = QStringLiteral("Name");
    m_name = new TextField(nameOptions);
    m_name->setObjectName(QStringLiteral("name"));
    column->addWidget(m_name);
    m_nameButton = new TextButton(QStringLiteral("Name this thread (optional)"));
    m_nameButton->setObjectName(QStringLiteral("add-thread-name"));
    connect(m_nameButton, &QAbstractButton::clicked, this, [this] {
        // From here on the name field stays open even while it is empty.
        m_nameShown = true;
        refresh();
        m_name->editor()->setFocus();
    });
    column->addWidget(m_nameButton, 0, Qt::AlignLeft);

    m_pinNotice = new Notice(QStringLiteral("They only accept new chats with their contact PIN (or their contact "
                                            "link). Ask them for it."),
                             Icon::Key);
    m_pinNotice->setObjectName(QStringLiteral("pin-notice"));
    column->addWidget(m_pinNotice);
    TextFieldOptions pinOptions;
    pinOptions.label = QStringLiteral("Their contact PIN");
    pinOptions.allowed = QRegularExpression(QStringLiteral("[0-9]"));
    pinOptions.inputHints = Qt::ImhDigitsOnly;
    m_pin = new TextField(pinOptions);
    m_pin->setObjectName(QStringLiteral("contact-pin"));
    column->addWidget(m_pin);

    m_familyNotice = new Notice(QStringLiteral("Everyone in the group can share their live location on a map, and "
                                               "pause it any time. Locations are end-to-end encrypted."),
                                Icon::LocationOn);
    m_familyNotice->setObjectName(QStringLiteral("family-notice"));
    column->addWidget(m_familyNotice);

    column->addSpacing(6);
    m_create = new FilledButton(QStringLiteral("Create"));
    m_create->setObjectName(QStringLiteral("create"));
    connect(m_create, &QAbstractButton::clicked, this, [this] { runDetached(start(false), "create a chat"); });
    column->addWidget(m_create);
    // Starts the chat just as `m_create` does. The two are never seen together: `m_create` belongs
    // to "Just me", this one to the other modes.
    m_quick = new FilledButton(QStringLiteral("Start chat"));
    m_quick->setObjectName(QStringLiteral("quick"));
    connect(m_quick, &QAbstractButton::clicked, this, [this] { runDetached(start(false), "start a chat"); });
    column->addWidget(m_quick);
    m_customise = new TextButton(QStringLiteral("Choose its privacy first"));
    m_customise->setObjectName(QStringLiteral("customise"));
    connect(m_customise, &QAbstractButton::clicked, this, [this] { runDetached(start(true), "start a chat"); });
    column->addWidget(m_customise, 0, Qt::AlignHCenter);
    m_caption = new TextLabel(QString(), AppFonts::small(), &AppColors::muted);
    m_caption->setObjectName(QStringLiteral("caption"));
    m_caption->setWordWrap(true);
    m_caption->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_caption);
    column->addStretch(1);

    scroll->setWidget(new Narrow(content, Narrow::kPage));
    page->addWidget(scroll, 1);

    // Generation and name are read when the timer fires. `whoChanged` sets both together, so they
    // belong to the same text.
    connect(m_timer, &ClockTimer::timeout, this, [this] {
        runDetached(debouncedCheck(m_generation, m_pending), "look a username up");
    });

    // Comes after all widgets and connections are in place, because setting the text runs
    // `whoChanged`, which schedules the look-up and calls `refresh`.
    if (m_started) m_who->setText(startText);
    refresh();
    setFocusProxy(m_who->editor());
}

// Takes the same two steps as `finish`, for a screen that is destroyed without having passed
// through it.
NewChatScreen::~NewChatScreen() {
    m_closed = true;
    m_timer->stop();
}

// Gives the id of the chat that was made or joined. Nothing comes back when there is no navigator
// around the context or when the user left without a chat; the latter arrives as an invalid
// variant, which is what `finish` sends for a missing id.
QCoro::Task<std::optional<qint64>> NewChatScreen::open(QWidget* context, Session& session, QString startText,
                                                       NewChatServices services) {
    Navigator* navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator) co_return std::nullopt;
    auto* screen = new NewChatScreen(session, std::move(startText), std::move(services));
    const QString name = QStringLiteral("new-chat");
    screen->m_who->editor()->setFocus();
    const QVariant result = co_await navigator->pushForResult(screen, name);
    if (!result.isValid()) co_return std::nullopt;
    co_return result.toLongLong();
}

// Leaving the one-person mode drops the name found and the error, as both speak of a single
// person. The typed text, the name and the people already added stay, so changing the mode costs
// the user no input.
void NewChatScreen::setMode(Mode mode) {
    if (m_mode == mode) return;
    m_mode = mode;
    if (mode != Mode::Person) {
        m_resolved.reset();
        m_error.clear();
    }
    refresh();
}

// Works in two steps: from a group, solo or family page it returns to the first page, and only
// from there does it close the screen.
void NewChatScreen::goBack() {
    if (m_mode != Mode::Person) {
        setMode(Mode::Person);
        return;
    }
    finish(std::nullopt);
}

// The flag is set before the route is closed, so a second call does nothing and flows still
// waiting stop at their next test. It also makes the result a one-time thing: the first id given,
// or none, is the one the caller gets.
void NewChatScreen::finish(std::optional<qint64> chatId) {
    if (m_closed) return;
    m_closed = true;
    m_timer->stop();
    if (Navigator* navigator = Navigator::of(this)) {
        if (Route* route = navigator->routeOf(this)) navigator->close(route, chatId ? QVariant(*chatId) : QVariant());
    }
}

// Derives the whole page from the current state and changes none of that state, so it can be
// called at any time and as often as needed. Code that changes the mode, the error, the name found
// or the checking flag has to call it afterwards.
void NewChatScreen::refresh() {
    const bool person = m_mode == Mode::Person;
    const bool solo = m_mode == Mode::Solo;
    const bool family = m_mode == Mode::Family;
    // Indexed by the value of `Mode`, so the titles have to stay in the order of that enum.
    static const char* const titles[] = {"New chat", "New group", "Just me", "Family locations"};
    m_bar->title()->setText(QString::fromUtf8(titles[int(m_mode)]));
    m_kinds->setVisible(person && !m_started);

    m_who->setVisible(!solo);
    m_who->setLabel(person ? QStringLiteral("Their username or contact link") : QStringLiteral("Add a username"));
    // An error wins over a name found, and the name is shown only once no check is running.
    if (!m_error.isEmpty())
        m_who->setNote(TextField::Note::Error, m_error);
    else if (person && m_resolved && !m_checking)
        m_who->setNote(TextField::Note::Good, *m_resolved);
    else
        m_who->setNote(TextField::Note::None);
    m_spinner->setVisible(!solo && m_checking);
    m_add->setVisible(!solo && !person && !m_checking);

    m_addedRow->setVisible(m_mode == Mode::Group || family);
    // For one person the field is optional and stays folded away until asked for. Text in it keeps
    // it open: a name typed for a group and left there on going back would still become the title
    // in `start`, so the user has to see it.
    const bool nameShown = !person || m_nameShown || !m_name->text().isEmpty();
    m_name->setVisible(nameShown);
    m_name->setLabel(person ? QStringLiteral("Thread name (optional), e.g. \"Dinner plans\"") : QStringLiteral("Name"));
    m_name->setHint(solo ? QStringLiteral("Notes") : family ? QStringLiteral("Family") : QString());
    m_nameButton->setVisible(!nameShown);
    m_pinNotice->setVisible(person && m_needsPin);
    m_pin->setVisible(person && m_needsPin);
    m_familyNotice->setVisible(family);

    m_create->setVisible(solo);
    m_quick->setVisible(!solo);
    m_quick->setText(person ? QStringLiteral("Start chat") : QStringLiteral("Create group"));
    m_customise->setVisible(!solo);
    m_caption->setVisible(!solo);
    m_caption->setText(person ? QStringLiteral("It starts with your usual privacy (Settings > Privacy); change it "
                                               "any time in the chat. You own this thread.")
                              : QStringLiteral("It starts with your usual privacy (Settings > Privacy); change it "
                                               "any time in the group."));
}

// Builds all chips anew from `m_added`, which holds the truth; `m_labels` only supplies the shown
// text, with the bare username as a fallback. Removing a person therefore changes both and calls
// this again.
void NewChatScreen::refreshAdded() {
    QList<Chip*> chips;
    for (const QString& username : std::as_const(m_added)) {
        auto* chip = new Chip(m_labels.value(username, QStringLiteral("@") + username));
        chip->setObjectName(QStringLiteral("added-") + username);
        chip->setToolTip(QStringLiteral("Remove"));
        connect(chip, &QAbstractButton::clicked, this, [this, username] {
            m_added.removeAll(username);
            m_labels.remove(username);
            refreshAdded();
        });
        chips << chip;
    }
    m_addedRow->setChips(chips);
}

// Looks nothing up itself. For one person each change stops the timer and, if the text is long
// enough, starts it again, so "ann" typed quickly causes one look-up, half a second after the last
// key. "an" is too short for one, and a contact link waits until `start`. In the other modes a
// name is looked up only when it is added, so clearing the old error is enough.
void NewChatScreen::whoChanged(const QString& text) {
    if (m_mode != Mode::Person) {
        m_error.clear();
        refresh();
        return;
    }
    m_timer->stop();
    m_resolved.reset();
    m_error.clear();
    const QString username = clean(text);
    if (username.size() >= 3 && !text.contains(kLinkMark)) {
        ++m_generation;
        m_pending = username;
        m_timer->start(std::chrono::milliseconds(500));
    }
    refresh();
}

// Looks a username up and returns the label to show, or nothing when it can't be used, with the
// reason left in `m_error`. It calls neither `refresh` nor touches `m_checking`; both are left to
// the three callers, `debouncedCheck`, `addPerson` and `start`.
QCoro::Task<std::optional<QString>> NewChatScreen::check(QString username) {
    QPointer<NewChatScreen> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return std::nullopt;
    // The outcome is gathered in locals because the screen may be gone when the answer or a
    // failure arrives. Members are written only after `self` has been tested.
    std::optional<QString> error;
    std::optional<QString> label;
    try {
        const Json answer = co_await session->lookupUser(username);
        if (!self) co_return std::nullopt;
        if (json::flag(answer, "you")) {
            error = m_mode == Mode::Person ? QStringLiteral("That's you. Try \"Just me\" for notes to yourself.")
                                           : QStringLiteral("That's you: you're in it already, as its owner.");
        } else {
            // Needing a PIN is no error: the person still counts as found, and the flag makes
            // `refresh` show the notice and the PIN field.
            if (json::flag(answer, "needs_pin") && m_mode == Mode::Person) m_needsPin = true;
            label = labelOf(json::optObject(answer, "user").value_or(Json::object()));
        }
    } catch (const ApiException& failure) {
        // A 404 that brings its own text explains itself and is shown as it is. The bare "Not
        // Found" tells the user nothing, so it gets the general wording like other failures.
        if (failure.status() == 404 && !failure.message().isEmpty() && failure.message() != QLatin1String("Not Found"))
            error = failure.message();
        else
            error = failureText(QStringLiteral("Couldn't look that up."), failure);
    } catch (const std::exception& failure) {
        error = failureText(QStringLiteral("Couldn't look that up."), failure);
    }
    if (!self) co_return std::nullopt;
    if (error) m_error = *error;
    co_return label;
}

QCoro::Task<void> NewChatScreen::debouncedCheck(int generation, QString username) {
    QPointer<NewChatScreen> self(this);
    m_checking = true;
    refresh();
    const std::optional<QString> label = co_await check(username);
    // If the generation has moved on, another look-up or an added person has taken over, so this
    // label is dropped and the checking flag is left to the newer one.
    if (!self || self->m_closed || generation != m_generation) co_return;
    m_checking = false;
    m_resolved = label;
    refresh();
}

// The result tells `start` whether it may go on. It is true when the field holds nothing to add,
// when the person is in the list already and when they have just been added; it is false when the
// look-up failed or the screen is gone.
QCoro::Task<bool> NewChatScreen::addPerson() {
    QPointer<NewChatScreen> self(this);
    const QString username = clean(m_who->text());
    if (username.isEmpty()) co_return true;
    if (m_added.contains(username)) {
        m_who->setText(QString());
        co_return true;
    }
    m_timer->stop();
    // Makes the answer of an earlier look-up from typing stale, so it can't change the page while
    // this one runs.
    ++m_generation;
    m_checking = true;
    m_error.clear();
    m_resolved.reset();
    refresh();
    const std::optional<QString> label = co_await check(username);
    if (!self || m_closed) co_return false;
    m_checking = false;
    if (label) {
        // Tested again because the list may have changed during the wait, for example when the
        // same name was submitted twice.
        if (!m_added.contains(username)) m_added.append(username);
        m_labels.insert(username, *label);
        m_who->setText(QString());
        refreshAdded();
    }
    refresh();
    co_return label.has_value();
}

// Turns a contact link in the field into the username it stands for and keeps the link's token for
// creating the chat. Without a match, or when the request brings no answer, the field stays as it
// was.
QCoro::Task<void> NewChatScreen::resolveLink() {
    static const QRegularExpression link(QStringLiteral("/u/([A-Za-z0-9_-]{8,64})"));
    // Reads the raw text and not the cleaned one, as `clean` would put the token in lower case.
    // "/u/AbCd1234" gives "AbCd1234"; "/u/abc" is shorter than eight characters and does not
    // match.
    const QRegularExpressionMatch match = link.match(m_who->text());
    if (!match.hasMatch() || !m_session) co_return;
    QPointer<NewChatScreen> self(this);
    QPointer<Session> session = m_session;
    const QString token = match.captured(1);
    // The captured values live in `ask`, which stays in this coroutine until the request behind
    // the busy dialog has ended. The session is tested inside, because it may go away before the
    // request runs.
    std::function<QCoro::Task<Json>()> ask = [session, token]() -> QCoro::Task<Json> {
        if (!session) throw ApiException::offline();
        co_return co_await session->api().get(QStringLiteral("/contact-links/") + Api::segment(token));
    };
    const std::optional<Json> answer = co_await busy<Json>(this, ask);
    if (!self || m_closed || !answer) co_return;
    m_linkToken = json::string(*answer, "link_token");
    {
        // With signals on, the new text would run `whoChanged`, which schedules a look-up for a
        // person this answer has already named.
        const QSignalBlocker quiet(m_who);
        m_who->setText(json::string(*answer, "username"));
    }
    m_timer->stop();
    ++m_generation;
    m_error.clear();
    // Puts the answer into the shape `labelOf` reads, so a person found by link is shown just like
    // one found by name.
    m_resolved = labelOf(Json{{"username", json::string(*answer, "username").toStdString()},
                              {"display_name", json::string(*answer, "display_name").toStdString()}});
    refresh();
}

// Brings the input into a complete state first, then creates the chat: resolve a link, add a name
// left in the field, look up a person not yet checked, choose the privacy, create. Any step that
// fails or is cancelled returns early and leaves the page open with what the user typed.
// `customise` puts the privacy questions in before the chat exists.
QCoro::Task<void> NewChatScreen::start(bool customise) {
    QPointer<NewChatScreen> self(this);
    if (m_closed || !m_session) co_return;
    // Has to come first, since the steps below read the field as a username.
    if (m_who->text().contains(kLinkMark)) {
        co_await resolveLink();
        if (!self || m_closed) co_return;
    }
    const bool person = m_mode == Mode::Person;
    // A name typed but not yet added is treated as meant. If it can't be found, nothing is created
    // and the error stays at the field.
    if ((m_mode == Mode::Group || m_mode == Mode::Family) && !clean(m_who->text()).isEmpty()) {
        const bool added = co_await addPerson();
        if (!self || m_closed || !added) co_return;
    }
    // Reached when the button is pressed before the delayed look-up has answered. A name already
    // found is not asked for again.
    if (person && !m_who->text().trimmed().isEmpty() && !m_who->text().contains(kLinkMark) && !m_resolved) {
        m_checking = true;
        refresh();
        const QString username = clean(m_who->text());
        const std::optional<QString> label = co_await check(username);
        if (!self || m_closed) co_return;
        m_checking = false;
        m_resolved = label;
        refresh();
        if (!label) co_return;
    }
    // "Just me" is a group as well, one that is created with an empty list of usernames.
    const QString type = person ? QStringLiteral("direct") : QStringLiteral("group");
    QStringList usernames;
    if (m_mode != Mode::Solo) {
        usernames = m_added;
        const QString typed = clean(m_who->text());
        if (!typed.isEmpty() && !usernames.contains(typed)) usernames.append(typed);
    }
    // A chat with one person needs exactly one name; an empty field gives none and ends here.
    if (person && usernames.size() != 1) {
        toast(this, QStringLiteral("Type their username."));
        co_return;
    }
    if ((m_mode == Mode::Group || m_mode == Mode::Family) && usernames.isEmpty()) {
        toast(this, QStringLiteral("Add at least one username."));
        co_return;
    }
    NewChatDetails details;
    const bool family = m_mode == Mode::Family;
    // A family group has fixed settings and does not ask for the user's default preset, which the
    // other modes take from the session.
    if (family) {
        details.preset = QStringLiteral("standard");
        details.settings = Json{{"show_online", true}, {"show_last_seen", true}, {"history_for_new_members", true}};
    } else {
        QPointer<Session> session = m_session;
        const QString preset = co_await session->defaultPreset();
        if (!self || m_closed) co_return;
        details.preset = preset;
    }
    if (customise && m_mode != Mode::Solo) {
        const std::optional<CustomiseAnswer> answer = co_await CustomiseFlow::ask(this, type == QLatin1String("group"));
        if (!self || m_closed || !answer) co_return;
        Json settings = details.settings.value_or(Json::object());
        // The answers are laid over the settings already there, key by key. In a family group
        // "show_online" thus stays true unless the user's answers contain that key.
        for (auto it = answer->settings.begin(); it != answer->settings.end(); ++it) settings[it.key()] = it.value();
        details.settings = settings;
        details.locked = answer->locked;
    }
    const QString title = m_name->text().trimmed();
    if (!title.isEmpty())
        details.title = title;
    else if (m_mode == Mode::Solo)
        details.title = QStringLiteral("Notes");
    else if (family)
        details.title = QStringLiteral("Family");
    const QString pin = m_pin->text().trimmed();
    // The PIN goes along only when it was asked for and the chat is for one person, so digits left
    // in a hidden field are not sent.
    if (person && m_needsPin && !pin.isEmpty()) details.contactPin = pin;
    details.linkToken = m_linkToken;

    QPointer<Session> session = m_session;
    // The service is copied along with the other values, so the work uses nothing of the screen
    // and survives its closing.
    auto create = m_services.createChat;
    std::function<QCoro::Task<qint64>()> make = [session, create, type, usernames, details]() -> QCoro::Task<qint64> {
        if (!session || !create) throw ApiException::offline();
        co_return co_await create(*session, type, usernames, details);
    };
    const std::optional<qint64> chatId = co_await busy<qint64>(this, make);
    if (!self || m_closed || !chatId) co_return;
    if (family && session) {
        const Json local{{"family", true}};
        co_await session->setChatLocal(*chatId, local);
        if (!self || m_closed) co_return;
        if (m_services.setFamily && session) {
            // The chat exists by now. Staying on the page after a failure would invite another
            // press, and that would create a second chat.
            try {
                co_await m_services.setFamily(*session, *chatId);
            } catch (const std::exception&) {
                // The chat opens all the same.
            }
            if (!self || m_closed) co_return;
        }
    }
    finish(*chatId);
}

// Joins by an invite link, either the one given by `scan` or one the user pastes. The link is
// previewed first, so the question can name the group or call, and the user joins only after
// saying yes. Cancelling or a failed request leaves the page open.
QCoro::Task<void> NewChatScreen::joinWithLink(std::optional<QString> given) {
    QPointer<NewChatScreen> self(this);
    QString link;
    if (given) {
        link = *given;
    } else {
        AskTextOptions options;
        options.hint = QStringLiteral("http://…/g/…");
        const std::optional<QString> typed = co_await askText(this, QStringLiteral("Paste the invite link"), options);
        if (!typed) co_return;
        link = *typed;
    }
    if (!self || m_closed || link.trimmed().isEmpty() || !m_session) co_return;
    QPointer<Session> session = m_session;
    auto preview = m_services.previewInvite;
    auto join = m_services.joinInvite;
    // Both services are needed, so a missing one ends the flow before anything is asked of the
    // server.
    if (!preview || !join) co_return;
    std::function<QCoro::Task<Json>()> look = [session, preview, link]() -> QCoro::Task<Json> {
        if (!session) throw ApiException::offline();
        co_return co_await preview(*session, link);
    };
    const std::optional<Json> facts = co_await busy<Json>(this, look);
    if (!self || m_closed || !facts) co_return;
    // Calls and groups use the same preview and the same join; this flag decides the wording and,
    // at the end, whether a call is to be entered.
    const bool call = json::flag(*facts, "call_link");
    QString title;
    QString body;
    ConfirmOptions options;
    if (call) {
        const call_link::CallJoinAsk ask = call_link::joinAsk(*facts);
        title = ask.title;
        body = ask.text;
        options.yes = QStringLiteral("Join call");
    } else {
        const QString name = json::optString(*facts, "title").value_or(QStringLiteral("this group"));
        title = QStringLiteral("Join ") + name + QStringLiteral("?");
        body = countText(json::optInt(*facts, "member_count").value_or(0), QStringLiteral("member."), QStringLiteral("members."));
        if (json::flag(*facts, "needs_approval")) body += QStringLiteral(" An admin has to let you in.");
        options.yes = QStringLiteral("Join");
    }
    const bool yes = co_await confirm(this, title, body, options);
    if (!self || m_closed || !yes) co_return;
    std::function<QCoro::Task<std::pair<qint64, QString>>()> enter =
        [session, join, link]() -> QCoro::Task<std::pair<qint64, QString>> {
        if (!session) throw ApiException::offline();
        co_return co_await join(*session, link);
    };
    const std::optional<std::pair<qint64, QString>> joined = co_await busy<std::pair<qint64, QString>>(this, enter);
    if (!self || m_closed || !joined) co_return;
    // The user is not a member yet, so the page closes without an id and there is no chat for the
    // caller to open.
    if (joined->second == QLatin1String("pending")) {
        toast(this, QStringLiteral("Asked to join. You'll see it when an admin lets you in."));
        finish(std::nullopt);
        co_return;
    }
    // Has to be set before `finish`, which gives control back to the caller waiting in `open`.
    if (call && session) session->setPendingCallJoin(joined->first);
    finish(joined->first);
}

// Sorts the scanned text: a group or call link goes to `joinWithLink`, and anything else is put
// into the username field of the one-person page.
QCoro::Task<void> NewChatScreen::scan() {
    QPointer<NewChatScreen> self(this);
    if (!m_services.scanCode) co_return;
    // A copy, because the screen and its services may be destroyed while the scanner is open, and
    // a lambda's captures must live as long as its coroutine.
    auto scanner = m_services.scanCode;
    const std::optional<QString> text = co_await scanner(this);
    if (!self || m_closed || !text) co_return;
    // "/g/AbC123" and "/call/x9" match, a contact link with "/u/" does not.
    static const QRegularExpression groupOrCall(QStringLiteral("/(?:g|call)/[A-Za-z0-9]+"));
    if (groupOrCall.match(*text).hasMatch()) {
        co_await joinWithLink(*text);
        co_return;
    }
    // A look-up scheduled or under way for the earlier text is made void before the field is
    // filled.
    m_timer->stop();
    ++m_generation;
    setMode(Mode::Person);
    {
        const QSignalBlocker quiet(m_who);
        m_who->setText(*text);
    }
    // With the signals blocked, `whoChanged` has not run, so its clearing up is done here by hand.
    m_resolved.reset();
    m_error.clear();
    refresh();
    // Text that holds no contact link simply stays in the field, where the user can change it or
    // start the chat.
    co_await resolveLink();
}

// The new community's page opens over this one. When it gives an id, this page closes with it;
// when the user backs out, this page is still there.
QCoro::Task<void> NewChatScreen::community() {
    QPointer<NewChatScreen> self(this);
    if (!m_services.newCommunity) co_return;
    auto opener = m_services.newCommunity;
    const std::optional<qint64> chatId = co_await opener(this);
    if (!self || m_closed || !chatId) co_return;
    finish(*chatId);
}
