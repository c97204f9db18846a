/*
 * Lets the user change the account's name, through a row that tells whether a change is allowed
 * now and a page of three steps behind it. The row pushes the page and waits for its result: the
 * new name, or an empty QVariant after going back. On the page, typing starts a delayed check of
 * the name, the chat list collects the ids to leave behind in m_leave, and toConfirm() fetches the
 * warnings for that choice before go() sends the change. The server calls are coroutines, so each
 * checks a QPointer to its widget before touching it after a wait.
 */
#include "ui/accounts/change_username.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "core/accounts/account_proof.h"
#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/base/clock_timer.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/accounts/account_proof_ask.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

using namespace std::chrono_literals;

namespace {

// Plain text matters because these labels show names and server messages: a name containing markup
// must appear as typed, not be rendered.
TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, QWidget* parent = nullptr) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The rounded amber box of the confirmation's warnings.
class AmberBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::warningBox());
        painter.drawRoundedRect(QRectF(rect()), 14, 14);
    }
};

// Only a count of exactly 1 takes the singular, so 0 gives "0 people". The words must be Latin-1.
QString plural(qsizetype count, const char* one, const char* many) {
    return QString::number(count) + u' ' + QLatin1String(count == 1 ? one : many);
}

// A check that shows a failure as a name that cannot be had.
UsernameCheck failedCheck(const QString& text) { return UsernameCheck(Json{{"available", false}, {"message", text}}); }

// The result is what pushForResult() hands to the waiting ChangeUsernameTile::open(). Does nothing
// when the page is not on a navigator's route.
void closeRoute(QWidget* page, const QVariant& result) {
    if (Navigator* navigator = Navigator::of(page))
        if (Route* route = navigator->routeOf(page)) navigator->close(route, result);
}

}  // namespace

// ---- The row ----

ChangeUsernameTile::ChangeUsernameTile(AppState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_tile = new Tile(Icon::AlternateEmail, QString(), QString(), this);
    m_tile->setObjectName(QStringLiteral("change-username"));
    auto* chevron = new IconView(Icon::ChevronRight, 22, &AppColors::muted, m_tile);
    chevron->setObjectName(QStringLiteral("change-username-chevron"));
    // Without this the chevron would catch clicks meant for the tile beneath it.
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The cast is unchecked, so Tile must go on using a QHBoxLayout.
    static_cast<QHBoxLayout*>(m_tile->layout())->addWidget(chevron, 0, Qt::AlignVCenter);
    connect(m_tile, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(open()); });
    layout->addWidget(m_tile);
    redraw();
}

// Asks the server on the first show only; later refreshes come from open() after the page closes.
void ChangeUsernameTile::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_loaded) return;
    m_loaded = true;
    BugLog::runUncaught(load());
}

// Exactly one of check and error is set after the try block. Both are kept in locals until the row
// is known to exist still, and only then moved into the members.
QCoro::Task<void> ChangeUsernameTile::load() {
    Session* session = m_state ? m_state->session() : nullptr;
    if (!session) co_return;
    QPointer<ChangeUsernameTile> self(this);
    std::optional<UsernameCheck> check;
    std::optional<QString> error;
    try {
        check = co_await username_change::check(*session);
    } catch (const ApiException& failure) {
        // A 404 is read as a server that does not offer username changes, which gets its own
        // wording; other API failures bring their own text.
        error = failure.status() == 404
                    ? QStringLiteral("Usernames can't be changed yet, so nobody can take yours.")
                    : failure.friendly();
    } catch (const std::exception&) {
        error = QStringLiteral("Can't check right now. Try again in a moment.");
    }
    if (!self) co_return;
    if (check) {
        m_check = std::move(check);
        m_error.reset();
    } else {
        m_error = std::move(error);
    }
    redraw();
}

// The cases go from strongest to weakest: an error hides whatever check there is, and no check at
// all means one is still awaited. The row can be clicked only when a check allows the change and
// no error is set, so it is disabled while checking.
void ChangeUsernameTile::redraw() {
    Session* session = m_state ? m_state->session() : nullptr;
    const QString username = session ? session->account().username() : QString();
    QString line;
    if (m_error)
        line = *m_error;
    else if (!m_check)
        line = QStringLiteral("Checking…");
    else if (m_check->canChange())
        line = QStringLiteral("Change username (once every 30 days)");
    else if (const std::optional<QDateTime> next = m_check->nextChangeAt())
        line = QStringLiteral("You can change it again on ") + renameDate(next->date());
    else
        line = QStringLiteral("You can change it again on a later date");
    m_tile->set(Icon::AlternateEmail, QStringLiteral("Username: @") + username, line);
    const bool open = m_check && m_check->canChange() && !m_error;
    m_tile->setEnabled(open);
    m_tile->setCursor(open ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Found by the object name given in the constructor; the two strings must stay the same.
    if (auto* chevron = m_tile->findChild<QWidget*>(QStringLiteral("change-username-chevron")))
        chevron->setVisible(open);
}

QCoro::Task<void> ChangeUsernameTile::open() {
    if (!m_state || !m_check || !m_check->canChange()) co_return;
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    QPointer<ChangeUsernameTile> self(this);
    auto* page = new ChangeUsernameScreen(*m_state);
    const QString name = QStringLiteral("change-username");
    const QVariant result = co_await navigator->pushForResult(page, name);
    if (!self) co_return;
    // Going back yields an empty QVariant, so the type test keeps the toast for a completed
    // change.
    if (result.typeId() == QMetaType::QString && !result.toString().isEmpty())
        toast(this, QStringLiteral("You're now @") + result.toString());
    // The old answer is dropped even when the user only went back, because it may no longer hold.
    // With both members empty redraw() shows "Checking…" and disables the row until load() has
    // finished.
    m_check.reset();
    m_error.reset();
    redraw();
    co_await load();
}

// ---- The page ----

ChangeUsernameScreen::ChangeUsernameScreen(AppState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    setObjectName(QStringLiteral("change-username-screen"));
    setAutoFillBackground(true);
    Session* own = session();
    const QString current = own ? own->account().username() : QString();
    if (own) {
        // Takes a copy of the chats as they are when the page opens. A chat skipped here gets no
        // row in step 1 and is not counted in the summary of step 2.
        for (const ChatInfo& chat : own->chats()) {
            if (chat.solo() || chat.isRequest() || chat.inVault() || chat.copyOf() || leftBehind(chat) ||
                (chat.isDirect() && chat.otherGone()))
                continue;
            m_chats.append(chat);
        }
        // Sorts without regard to case; being stable, it leaves names that differ only in case,
        // such as "Ann" and "ann", in the order the session listed them.
        std::stable_sort(m_chats.begin(), m_chats.end(), [](const ChatInfo& a, const ChatInfo& b) {
            return a.name().toLower() < b.name().toLower();
        });
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_bar = new TopBar(QStringLiteral("Change username"), true, this);
    connect(m_bar, &TopBar::back, this, [this] { goBack(); });
    outer->addWidget(m_bar);
    m_steps = new QStackedWidget(this);
    outer->addWidget(m_steps, 1);

    // Wraps a column in its own scroll area and appends it to m_steps. The order of the calls
    // gives each step its index, which setStep() relies on, so a new step must be added at the
    // right place here.
    const auto scrollingStep = [this](QWidget* column) {
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(pagePadding(this, {.bottom = 32, .sides = 16, .top = 16}));
        layout->addWidget(new Narrow(column, Narrow::kPage));
        layout->addStretch(1);
        // Comes after the layout is filled, since QScrollArea needs the widget's layout in place
        // before it takes the widget.
        scroll->setWidget(content);
        m_steps->addWidget(scroll);
    };

    // Step 0: the name.
    auto* nameColumn = new QWidget;
    auto* name = new QVBoxLayout(nameColumn);
    name->setContentsMargins(0, 0, 0, 0);
    name->setSpacing(12);
    m_now = wrapped(QStringLiteral("Now @") + current, AppFonts::body(), &AppColors::muted);
    name->addWidget(m_now);
    TextFieldOptions nameOptions;
    nameOptions.label = QStringLiteral("New username");
    nameOptions.icon = Icon::AlternateEmail;
    nameOptions.inputHints = Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhPreferLowercase;
    m_name = new TextField(nameOptions);
    m_name->setObjectName(QStringLiteral("new-username"));
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(10);
    nameRow->addWidget(m_name, 1);
    m_checking = new Spinner(18, 2, &AppColors::primary);
    m_checking->setObjectName(QStringLiteral("new-username-checking"));
    m_checking->hide();
    nameRow->addWidget(m_checking, 0, Qt::AlignVCenter);
    name->addLayout(nameRow);
    m_status = wrapped(QString(), AppFonts::small(), &AppColors::good);
    m_status->setObjectName(QStringLiteral("new-username-status"));
    name->addWidget(m_status);
    m_chips = new ChipRow;
    m_chips->setObjectName(QStringLiteral("new-username-suggestions"));
    name->addWidget(m_chips);
    name->addWidget(wrapped(QStringLiteral("Your chats, history, photo and devices all come with you. Next you choose who "
                                           "comes too: they see a short note with your new name, and nobody has to "
                                           "accept you again.\n\nYour old name is retired: nobody can take it, not even "
                                           "you. You can change your username once every 30 days."),
                            AppFonts::body(), &AppColors::muted));
    m_nameNext = new FilledButton(QStringLiteral("Next"));
    m_nameNext->setObjectName(QStringLiteral("username-next"));
    // Tests the name again at the click, so a name without a matching positive check cannot get
    // past this step.
    connect(m_nameNext, &QPushButton::clicked, this, [this] {
        if (acceptable()) setStep(1);
    });
    name->addWidget(m_nameNext, 0, Qt::AlignLeft);
    scrollingStep(nameColumn);
    m_timer = new ClockTimer(this);
    connect(m_timer, &ClockTimer::timeout, this, [this] { BugLog::runUncaught(checkName()); });
    connect(m_name, &TextField::textChanged, this, [this] { typed(); });

    // Step 1: who comes along.
    auto* keepColumn = new QWidget;
    auto* keep = new QVBoxLayout(keepColumn);
    keep->setContentsMargins(0, 0, 0, 0);
    keep->setSpacing(10);
    keep->addWidget(wrapped(QStringLiteral("Everyone is ticked. Untick anyone you want to leave behind: they aren't told, "
                                           "and they keep seeing @") +
                                current + QStringLiteral(". You can read those chats but not write in them."),
                            AppFonts::body(), &AppColors::muted));
    auto* keepButtons = new QHBoxLayout;
    auto* all = new TextButton(QStringLiteral("Keep all"));
    all->setObjectName(QStringLiteral("keep-all"));
    auto* none = new TextButton(QStringLiteral("Keep none"));
    none->setObjectName(QStringLiteral("keep-none"));
    keepButtons->addWidget(all);
    keepButtons->addWidget(none);
    keepButtons->addStretch(1);
    keep->addLayout(keepButtons);
    // An empty m_leave means everyone comes along; the rows are rebuilt because their ticks are
    // set from that list.
    connect(all, &QPushButton::clicked, this, [this] {
        m_leave.clear();
        buildKeep();
    });
    // Adds to what is already unticked without making duplicates. m_leave holds ids only, so a
    // chat that has none is passed over.
    connect(none, &QPushButton::clicked, this, [this] {
        for (const ChatInfo& chat : m_chats)
            if (const std::optional<qint64> id = chat.id(); id && !m_leave.contains(*id))
                m_leave.append(*id);
        buildKeep();
    });
    auto* rows = new QWidget;
    m_keepRows = new QVBoxLayout(rows);
    m_keepRows->setContentsMargins(0, 0, 0, 0);
    m_keepRows->setSpacing(2);
    keep->addWidget(rows);
    m_keepNext = new FilledButton(QStringLiteral("Next"));
    m_keepNext->setObjectName(QStringLiteral("keep-next"));
    connect(m_keepNext, &QPushButton::clicked, this, [this] { BugLog::runUncaught(toConfirm()); });
    keep->addWidget(m_keepNext, 0, Qt::AlignLeft);
    scrollingStep(keepColumn);
    buildKeep();

    // Step 2: the confirmation.
    auto* confirmColumn = new QWidget;
    auto* confirm = new QVBoxLayout(confirmColumn);
    confirm->setContentsMargins(0, 0, 0, 0);
    confirm->setSpacing(14);
    // Holds the part of the step that buildConfirm() throws away and builds anew. The password
    // field sits outside it, so what was typed and the focus survive each redraw.
    m_confirmTop = new QWidget;
    m_confirmTopLayout = new QVBoxLayout(m_confirmTop);
    m_confirmTopLayout->setContentsMargins(0, 0, 0, 0);
    m_confirmTopLayout->setSpacing(12);
    confirm->addWidget(m_confirmTop);
    // The server cannot check a code that only this device knows, so the words are the proof here.
    m_pinNote = wrapped(QStringLiteral("You'll confirm with your 12 recovery words."), AppFonts::body(), &AppColors::muted);
    m_pinNote->setObjectName(QStringLiteral("rename-pin-note"));
    confirm->addWidget(m_pinNote);
    TextFieldOptions passwordOptions;
    passwordOptions.label = QStringLiteral("Your password");
    passwordOptions.obscure = true;
    passwordOptions.inputHints = Qt::ImhSensitiveData | Qt::ImhNoPredictiveText;
    m_password = new TextField(passwordOptions);
    m_password->setObjectName(QStringLiteral("rename-password"));
    // Submitting from the field follows the same condition as the button, so it cannot bypass a
    // group warning that has not been answered.
    connect(m_password, &TextField::submitted, this, [this] {
        if (m_confirm->isEnabled()) BugLog::runUncaught(go());
    });
    confirm->addWidget(m_password);
    m_confirm = new FilledButton(QStringLiteral("Change username"));
    m_confirm->setObjectName(QStringLiteral("rename-confirm"));
    connect(m_confirm, &QPushButton::clicked, this, [this] { BugLog::runUncaught(go()); });
    confirm->addWidget(m_confirm, 0, Qt::AlignLeft);
    auto* footer = wrapped(QStringLiteral("It happens at once, on all your devices."), AppFonts::small(), &AppColors::muted);
    footer->setAlignment(Qt::AlignHCenter);
    confirm->addWidget(footer);
    scrollingStep(confirmColumn);

    // Brings the widgets in line with the empty starting state: no status, no suggestions, and
    // Next disabled.
    redraw();
    m_name->editor()->setFocus();
}

// Stops the timer while the page is still whole, so no timeout can start a check on a page that is
// being destroyed.
ChangeUsernameScreen::~ChangeUsernameScreen() { m_timer->stop(); }

// Looked up afresh at each call, because the session can end while the page is open; callers must
// expect null.
Session* ChangeUsernameScreen::session() const { return m_state ? m_state->session() : nullptr; }

// The form in which a name is checked, compared and sent: trimmed, without one leading @, in lower
// case. " @Anna_1 " becomes "anna_1", while "@@ann" becomes "@ann", as only the first @ is
// removed.
QString ChangeUsernameScreen::newName() const {
    QString name = m_name->text().trimmed();
    if (name.startsWith(u'@')) name.remove(0, 1);
    return name.toLower();
}

// The answer must also belong to the name now in the field. Comparing with m_checkedName keeps a
// positive answer for an earlier name from letting a different one through.
bool ChangeUsernameScreen::acceptable() const {
    return m_check && m_check->available() == true && m_checkedName == newName();
}

// Each edit discards the last answer and starts the 400 ms wait over, so the server is asked after
// a pause in typing and not for each letter. An empty name only stops the timer.
void ChangeUsernameScreen::typed() {
    m_timer->stop();
    m_check.reset();
    if (!newName().isEmpty()) m_timer->start(400ms);
    redraw();
}

// Asks the server about the name as it stands when the timer fires. An ApiException becomes a
// check that says no, with its text as the reason; another exception leaves no answer, so no
// status appears and Next stays disabled.
QCoro::Task<void> ChangeUsernameScreen::checkName() {
    Session* own = session();
    if (!own) co_return;
    QPointer<ChangeUsernameScreen> self(this);
    const QString name = newName();
    m_checkRunning = true;
    redraw();
    std::optional<UsernameCheck> answer;
    try {
        answer = co_await username_change::check(*own, name);
    } catch (const ApiException& failure) {
        answer = failedCheck(failure.friendly());
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    // Drops an answer that came too late. If "ann" was sent and the field says "anna" by now, the
    // names differ and the answer is ignored; the edit has already started the timer for "anna".
    if (answer && newName() == name) {
        m_check = std::move(answer);
        m_checkedName = name;
    }
    m_checkRunning = false;
    redraw();
}

// Takes 0 to 2, the index of both the stacked page and the title. m_step must be set before
// redraw(), which builds the confirmation only for step 2, and the focus comes last because
// redraw() decides whether the password field is visible.
void ChangeUsernameScreen::setStep(int step) {
    m_step = step;
    m_steps->setCurrentIndex(step);
    static const char* titles[] = {"Change username", "Who comes with you?", "Before you go"};
    m_bar->title()->setText(QString::fromUtf8(titles[step]));
    redraw();
    if (step == 0) m_name->editor()->setFocus();
    if (step == 2 && m_password->isVisible()) m_password->editor()->setFocus();
}

// Steps back one at a time and keeps the name and the unticked chats. From step 0 it closes the
// page with an empty result, which the row takes as no change.
void ChangeUsernameScreen::goBack() {
    if (m_step > 0) return setStep(m_step - 1);
    m_timer->stop();
    closeRoute(this, QVariant());
}

void ChangeUsernameScreen::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        goBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Rebuilds the rows from m_chats and m_leave, so it must run after m_leave is changed by anything
// other than a row's own tick. Deleting the old rows at once is possible because no row's own
// signal leads here; the callers are the constructor and buttons outside the list.
void ChangeUsernameScreen::buildKeep() {
    while (QLayoutItem* item = m_keepRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QList<const ChatInfo*> people, groups;
    // Anything that is not "direct" is listed as a group; buildConfirm() counts by the same test.
    // The pointers lead into m_chats and are used only during this call.
    for (const ChatInfo& chat : m_chats) (chat.type() == QLatin1String("direct") ? people : groups).append(&chat);
    const auto section = [this](const QString& title, const QList<const ChatInfo*>& chats, const QString& empty) {
        m_keepRows->addWidget(new SectionTitle(title + QStringLiteral(" (") + QString::number(chats.size()) + u')'));
        if (chats.isEmpty()) m_keepRows->addWidget(wrapped(empty, AppFonts::body(), &AppColors::muted));
        for (const ChatInfo* chat : chats) {
            const qint64 id = chat->id().value_or(0);
            QString line;
            if (chat->type() == QLatin1String("direct")) {
                // The username is a second line only where the name does not already show one:
                // "Ann" gets "@ann_b" beneath it, while a chat named "@ann_b" gets nothing.
                const QString username = chat->other() ? json::string(*chat->other(), "username") : QString();
                if (!username.isEmpty() && !chat->name().startsWith(u'@')) line = u'@' + username;
            }
            auto* row = new CheckRow(chat->name(), line);
            row->setObjectName(QStringLiteral("keep-") + QString::number(id));
            // Set before the signal is connected, so the initial tick does not call setTicked().
            row->setChecked(!m_leave.contains(id));
            connect(row, &QAbstractButton::toggled, this, [this, id](bool on) { setTicked(id, on); });
            m_keepRows->addWidget(row);
        }
    };
    section(QStringLiteral("People"), people, QStringLiteral("No one yet."));
    section(QStringLiteral("Groups"), groups, QStringLiteral("No groups yet."));
}

// m_leave is the list of the unticked, so ticking removes the id and unticking adds it, at most
// once. No redraw is needed, as the row already shows its new state.
void ChangeUsernameScreen::setTicked(qint64 chatId, bool ticked) {
    if (ticked)
        m_leave.removeAll(chatId);
    else if (!m_leave.contains(chatId))
        m_leave.append(chatId);
}

void ChangeUsernameScreen::setBusy(bool busy) {
    m_busy = busy;
    redraw();
}

// Asks the server what the current choice would lead to and moves to step 2 only when the answer
// is there. It runs from step 1 and again from step 2, after groups were unticked or a safe person
// removed; while another call is busy it does nothing.
QCoro::Task<void> ChangeUsernameScreen::toConfirm() {
    Session* own = session();
    if (!own || m_busy) co_return;
    QPointer<ChangeUsernameScreen> self(this);
    setBusy(true);
    try {
        RenameWarnings warnings = co_await username_change::warnings(*own, m_leave);
        if (self) {
            m_warnings = std::move(warnings);
            // "Keep them anyway" was said about the previous warnings, so new ones must be
            // answered again.
            m_keptAnyway = false;
            // Cleared before setStep(), whose redraw would otherwise build the confirmation with
            // its buttons disabled.
            m_busy = false;
            setStep(2);
        }
    } catch (const ApiException& failure) {
        if (self) toast(this, failure.friendly());
    } catch (const std::exception&) {
        // Nothing to show; the buttons come back.
    }
    if (self) setBusy(false);
}

// Looks up the contact's id by username, since the warnings carry only names, deletes each match,
// and then fetches the warnings again so the box for that person can go.
QCoro::Task<void> ChangeUsernameScreen::removeSafe(QString username) {
    Session* own = session();
    if (!own || m_busy) co_return;
    QPointer<ChangeUsernameScreen> self(this);
    // The session is checked separately from the page, because it can end during one of the waits
    // in the loop.
    QPointer<Session> guard(own);
    setBusy(true);
    bool reached = false;
    try {
        const Json answer = co_await own->api().get(QStringLiteral("/trusted-contacts"));
        const Json* listed = json::find(answer, "my_contacts");
        // A missing or malformed list becomes an empty one, and the loop then has nothing to
        // delete.
        const Json contacts = listed && listed->is_array() ? *listed : Json::array();
        for (const Json& contact : contacts) {
            if (!contact.is_object() || json::string(contact, "username") != username) continue;
            const std::optional<qint64> id = json::optInt(contact, "id");
            if (!id || !guard) continue;
            co_await guard->api().del(QStringLiteral("/trusted-contacts/") + QString::number(*id));
        }
        if (self) toast(this, u'@' + username + QStringLiteral(" is no longer one of your safe people"));
        reached = true;
    } catch (const ApiException& failure) {
        if (self) toast(this, failure.friendly());
        // An API failure also leads to fresh warnings, while another exception leaves the step as
        // it was. The flag carries this out of the handlers, because C++ does not allow co_await
        // inside a catch block.
        reached = true;
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    // Has to come before toConfirm(), which returns at once while m_busy is set.
    setBusy(false);
    if (reached) co_await toConfirm();
}

// Sends the change with the proof that fits the account: without a password the recovery words are
// asked for in a dialog, otherwise the field on the page is used and must not be empty. Success
// closes the page with the new name; a failure is shown where the user can act on it.
QCoro::Task<void> ChangeUsernameScreen::go() {
    Session* own = session();
    if (!own || m_busy || warnsOfGroups()) co_return;
    QPointer<ChangeUsernameScreen> self(this);
    QPointer<Session> guard(own);
    std::optional<Json> proof;
    if (passwordOff(*own)) {
        proof = co_await confirmItsYou(this, *m_state, *own, QStringLiteral("Change username"));
        // The dialog may have been cancelled, or the page or session may have gone while it was
        // open; in each case nothing is sent.
        if (!proof || !self || !guard) co_return;
    } else if (m_password->text().isEmpty()) {
        m_password->setNote(TextField::Note::Error, QStringLiteral("Type your password."));
        co_return;
    }
    m_password->setNote(TextField::Note::None);
    setBusy(true);
    // Taken before the wait, so a refusal is recorded for the name that was really sent.
    const QString name = newName();
    try {
        const QString done = co_await username_change::change(*guard, name, m_leave, m_password->text(), proof);
        if (self) {
            // Everything the page still has to do comes before the close, and the coroutine
            // returns right after it without touching the page again.
            m_busy = false;
            m_timer->stop();
            closeRoute(this, QVariant(done));
        }
        co_return;
    } catch (const ApiException& failure) {
        if (!self) co_return;
        const Json& errors = failure.errors();
        if (errors.contains("recovery_key")) {
            toast(this, failure.friendly());
        } else if (errors.contains("password")) {
            m_password->setNote(TextField::Note::Error, failure.friendly());
        } else if (errors.contains("username")) {
            // Stored as if the check in step 0 had refused the name, so its redraw shows the
            // server's reason beneath the field and keeps Next disabled. m_busy is cleared first
            // because setStep() redraws.
            m_check = failedCheck(failure.friendly());
            m_checkedName = name;
            m_busy = false;
            setStep(0);
        } else {
            toast(this, failure.friendly());
        }
    } catch (const std::exception&) {
        // Nothing to show; the buttons come back.
    }
    if (self) setBusy(false);
}

// True while people being left behind would still see the new name in a kept group and the user
// has not accepted that. It blocks go() as well as the confirm button.
bool ChangeUsernameScreen::warnsOfGroups() const {
    return m_warnings && !m_warnings->inKeptGroups.isEmpty() && !m_keptAnyway;
}

void ChangeUsernameScreen::buildConfirm() {
    while (QLayoutItem* item = m_confirmTopLayout->takeAt(0)) {
        // Deleted later and not at once, because a button inside these boxes can be the one whose
        // click led here; deleting it during its own signal would crash.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    Session* own = session();
    const QString current = own ? own->account().username() : QString();
    const auto boxWith = [](const QString& name) {
        auto* box = new AmberBox;
        box->setObjectName(name);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(16, 12, 12, 12);
        layout->setSpacing(6);
        return std::pair{box, layout};
    };
    if (warnsOfGroups()) {
        const qsizetype count = m_warnings->inKeptGroups.size();
        auto [box, layout] = boxWith(QStringLiteral("rename-warn-groups"));
        layout->addWidget(wrapped((count == 1 ? QStringLiteral("1 person") : QString::number(count) + QStringLiteral(" people")) +
                                      QStringLiteral(" you're leaving behind ") +
                                      (count == 1 ? QStringLiteral("is") : QStringLiteral("are")) +
                                      QStringLiteral(" in groups you're keeping. They'll see your new name there."),
                                  AppFonts::notice(), &AppColors::warningBoxInk));
        QStringList names;
        for (const RenameWarnings::KeptGroups& record : m_warnings->inKeptGroups) names << u'@' + record.username;
        layout->addWidget(wrapped(names.join(QStringLiteral(", ")), AppFonts::font(13.5, QFont::DemiBold),
                                  &AppColors::warningBoxInk));
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* untick = new TextButton(QStringLiteral("Untick those groups"));
        untick->setObjectName(QStringLiteral("untick-groups"));
        untick->setEnabled(!m_busy);
        // Leaves the groups behind, brings the ticks of step 1 in line, and asks for warnings
        // again, since the new choice can change them.
        connect(untick, &QPushButton::clicked, this, [this] {
            for (const qint64 id : m_warnings->groupIds())
                if (!m_leave.contains(id)) m_leave.append(id);
            buildKeep();
            BugLog::runUncaught(toConfirm());
        });
        auto* anyway = new TextButton(QStringLiteral("Keep them anyway"));
        anyway->setObjectName(QStringLiteral("keep-anyway"));
        // Only the flag changes: the redraw then leaves out this box and enables the confirm
        // button.
        connect(anyway, &QPushButton::clicked, this, [this] {
            m_keptAnyway = true;
            redraw();
        });
        buttons->addWidget(untick);
        buttons->addWidget(anyway);
        layout->addLayout(buttons);
        m_confirmTopLayout->addWidget(box);
    }
    // These boxes inform and do not block: unlike the group warning, they leave the confirm button
    // enabled.
    if (m_warnings)
        for (const QString& person : m_warnings->safePeople) {
            auto [box, layout] = boxWith(QStringLiteral("rename-warn-safe-") + person);
            auto* row = new QHBoxLayout;
            row->setSpacing(12);
            row->addWidget(wrapped(u'@' + person + QStringLiteral(" is one of your safe people. They'll keep getting your "
                                                                 "panic alerts, with your new name, until you remove them."),
                                   AppFonts::notice(), &AppColors::warningBoxInk),
                           1);
            auto* remove = new TextButton(QStringLiteral("Remove as safe person"));
            remove->setObjectName(QStringLiteral("rename-remove-safe-") + person);
            remove->setEnabled(!m_busy);
            connect(remove, &QPushButton::clicked, this, [this, person] { BugLog::runUncaught(removeSafe(person)); });
            row->addWidget(remove, 0, Qt::AlignVCenter);
            layout->addLayout(row);
            m_confirmTopLayout->addWidget(box);
        }
    auto* becomes = wrapped(u'@' + current + QStringLiteral(" becomes @") + newName(), AppFonts::font(18, QFont::Bold),
                            &AppColors::ink);
    becomes->setObjectName(QStringLiteral("rename-becomes"));
    m_confirmTopLayout->addWidget(becomes);
    // Each chat is counted once, and being left behind comes before its type. With 3 direct chats
    // and 2 groups, one group unticked, the text reads "Coming with you: 3 people and 1 group.
    // Left behind: 1 chat, told nothing."
    qsizetype people = 0, groups = 0, left = 0;
    for (const ChatInfo& chat : m_chats) {
        const qint64 id = chat.id().value_or(0);
        if (m_leave.contains(id))
            ++left;
        else if (chat.type() == QLatin1String("direct"))
            ++people;
        else
            ++groups;
    }
    QString summary = QStringLiteral("Coming with you: ") + plural(people, "person", "people") + QStringLiteral(" and ") +
                      plural(groups, "group", "groups") + QStringLiteral(". ");
    summary += left > 0 ? QStringLiteral("Left behind: ") + plural(left, "chat", "chats") + QStringLiteral(", told nothing.")
                        : QStringLiteral("Nobody is left behind.");
    auto* summaryLabel = wrapped(summary, AppFonts::body(), &AppColors::muted);
    summaryLabel->setObjectName(QStringLiteral("rename-summary"));
    m_confirmTopLayout->addWidget(summaryLabel);
}

// Sets the widgets of all three steps from the fields, whichever step is showing, so it can be
// called after any change of state.
void ChangeUsernameScreen::redraw() {
    // Step 0.
    const bool current = m_check && m_checkedName == newName();
    m_checking->setVisible(m_checkRunning);
    m_status->setVisible(current);
    m_chips->setVisible(current && !m_check->suggestions().isEmpty());
    if (current) {
        // Anything but a clear yes counts as refused, with a general text when the server gave no
        // message.
        const bool free = m_check->available() == true;
        m_status->setText(free ? QStringLiteral("That one is free.")
                               : m_check->message().value_or(QStringLiteral("That username can't be used.")));
        m_status->setColour(free ? ColorFn(&AppColors::good) : ColorFn(&AppColors::danger));
        QList<Chip*> chips;
        for (const QString& suggestion : m_check->suggestions()) {
            auto* chip = new Chip(u'@' + suggestion);
            chip->setObjectName(QStringLiteral("suggestion-") + suggestion);
            connect(chip, &QAbstractButton::clicked, this, [this, suggestion] {
                m_name->setText(suggestion);
                m_name->moveCursorToEnd();
            });
            chips.append(chip);
        }
        m_chips->setChips(chips);
    } else {
        m_chips->setChips({});
    }
    m_nameNext->setEnabled(acceptable());
    // Step 1.
    m_keepNext->setBusy(m_busy && m_step == 1);
    m_keepNext->setEnabled(!m_busy);
    // Step 2.
    if (m_step == 2) buildConfirm();
    // The same test as in go(), so the page shows either the password field or the note about the
    // recovery words, matching the proof that will be asked for.
    const bool noPassword = session() && passwordOff(*session());
    m_pinNote->setVisible(noPassword);
    m_password->setVisible(!noPassword);
    m_confirm->setBusy(m_busy && m_step == 2);
    m_confirm->setEnabled(!m_busy && !warnsOfGroups());
}
