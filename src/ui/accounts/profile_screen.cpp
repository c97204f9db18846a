/*
 * Builds the profile page and runs its actions: photo, name, about line, recovery e-mail,
 * password, recovery phrase and account deletion. The constructor lays out the controls, draws
 * them from the session's user record and then asks the server for a fresh one; redraw() runs
 * again when the session changes. Clicks start coroutines that hand a request to busy(), mostly
 * through small helpers that fail as offline once the session is gone. Page, session and state can
 * disappear during an await, so the coroutines hold QPointers to them and test these before going
 * on.
 */
#include "ui/accounts/profile_screen.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/accounts/account_deletion.h"
#include "core/accounts/account_proof.h"
#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/net/api.h"
#include "core/session/event_services.h"
#include "core/session/session.h"
#include "ui/accounts/account_proof_ask.h"
#include "ui/accounts/change_username.h"
#include "ui/accounts/confirm_words_screen.h"
#include "ui/accounts/recovery_phrase_screen.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/avatars.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Counted in UTF-16 units, both by the line's length limit and by the counter under it, so an
// emoji outside the basic plane uses up two of the 140.
constexpr int kAboutMax = 140;

// Nothing is awaited here; it is a coroutine only so that it has the type pickImage needs. An
// empty path means the dialog was cancelled and gives none. The size is what the file system
// reports at this moment, which is why choosePhoto() measures again after reading.
QCoro::Task<std::optional<PickedFile>> platformPicker(QWidget* context) {
    const QString path = pickFileToOpen(context, {QStringLiteral("Choose a photo"),
                                                  QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp)"),
                                                  StartFolder::Pictures});
    if (path.isEmpty()) co_return std::nullopt;
    const QFileInfo info(path);
    PickedFile picked;
    picked.path = path;
    picked.name = info.fileName();
    picked.size = info.size();
    co_return picked;
}

// The account shown: the saved list's entry of the session's account (it has the latest display name),
// else the session's own.
std::optional<Account> me(const AppState& state, const Session& session) {
    for (const Account& account : state.accounts())
        if (account.id() == session.account().id()) return account;
    return session.account();
}

// Gives a copy, or an empty object when the session has no user or holds something other than an
// object, so callers can look up and set keys without checking. A changed copy reaches the session
// only through setUser().
Json recordOf(const Session& session) {
    const std::optional<Json>& user = session.user();
    return user && user->is_object() ? *user : Json::object();
}

// An emptied field goes to the server as JSON null instead of as an empty string.
Json nullWhenEmpty(const QString& text) { return text.isEmpty() ? Json() : Json(text); }

// Looks up the tile's own children and skips one that isn't found. The icon is set again to the
// one it already has because setIcon() takes icon and colour together.
void paintDanger(Tile* tile) {
    if (auto* title = tile->findChild<TextLabel*>(QStringLiteral("tile-title"))) title->setColour(&AppColors::danger);
    if (auto* icon = tile->findChild<IconView*>()) icon->setIcon(icon->icon(), &AppColors::danger);
}

// The "Change password" dialog's answers, or none when cancelled.
struct PasswordChange {
    // The order of the members matters: the dialog fills the struct from a braced list, so a
    // member moved here would swap the answers without an error.
    QString current, password, again;
    bool signOutOthers = true;
};

// Shows the card on the root navigator and waits until it is closed. None comes back without a
// navigator, on Cancel, or when the dialog closes without an answer. The texts are returned
// exactly as typed; changePassword() sends the new password and its repetition on separately.
QCoro::Task<std::optional<PasswordChange>> askPasswordChange(QWidget* context) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("change-password"));
    card->setMinimumWidth(420);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    auto* heading = new TextLabel(QStringLiteral("Change password"), AppFonts::font(19, QFont::DemiBold), &AppColors::ink);
    column->addWidget(heading);
    const auto field = [&](const QString& label, const QString& name) {
        TextFieldOptions options;
        options.label = label;
        options.obscure = true;
        options.inputHints = Qt::ImhSensitiveData | Qt::ImhNoPredictiveText;
        auto* box = new TextField(options);
        box->setObjectName(name);
        column->addWidget(box);
        return box;
    };
    TextField* current = field(QStringLiteral("Current password"), QStringLiteral("password-current"));
    TextField* password = field(QStringLiteral("New password (10+ characters)"), QStringLiteral("password-new"));
    TextField* again = field(QStringLiteral("New password again"), QStringLiteral("password-again"));
    auto* others = new CheckRow(QStringLiteral("Sign out my other devices"));
    others->setObjectName(QStringLiteral("password-sign-out-others"));
    others->setChecked(true);
    column->addWidget(others);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("password-cancel"));
    auto* change = new FilledButton(QStringLiteral("Change"));
    change->setObjectName(QStringLiteral("password-change"));
    buttons->addWidget(cancel);
    buttons->addWidget(change);
    column->addLayout(buttons);
    // The route is looked up at the click, not now, because the card gets its route only when it
    // is shown further down.
    const auto closeWith = [card](bool yes) {
        if (Navigator* navigator = Navigator::of(card))
            if (Route* route = navigator->routeOf(card)) navigator->close(route, yes);
    };
    // Shared with the click handler, so the answers live on after the dialog and its fields are
    // closed. A plain local captured by value would leave the handler writing to its own copy.
    auto answers = std::make_shared<PasswordChange>();
    QObject::connect(cancel, &QPushButton::clicked, card, [closeWith] { closeWith(false); });
    QObject::connect(change, &QPushButton::clicked, card, [=] {
        *answers = {current->text(), password->text(), again->text(), others->isChecked()};
        // Closing comes after storing, since it is what lets the waiting coroutine go on and read
        // the answers.
        closeWith(true);
    });
    current->editor()->setFocus();
    const QVariant yes = co_await root->showForResult(card, RouteKind::Dialog, QStringLiteral("change-password"));
    // An invalid result counts as cancelled, the same as false.
    if (!yes.isValid() || !yes.toBool()) co_return std::nullopt;
    co_return *answers;
}

// Takes its arguments by value, as the helpers below do, so they live in the coroutine's own frame
// for as long as the request runs. The lambdas given to busy() only call such a helper: if a
// lambda were itself the coroutine, its captures would vanish with the lambda object. The
// exception is kept in the task and surfaces where that is awaited.
QCoro::Task<void> runPatch(QPointer<Session> session, Json body) {
    if (!session) throw ApiException::offline();
    co_await session->api().patch(QStringLiteral("/me"), std::move(body));
}

QCoro::Task<void> runPut(QPointer<Session> session, QString path, Json body) {
    if (!session) throw ApiException::offline();
    co_await session->api().put(std::move(path), std::move(body));
}

// Hands the server's answer back, which newPhrase() needs for the new words; runPatch() and
// runPut() drop theirs.
QCoro::Task<Json> runPost(QPointer<Session> session, QString path, Json body) {
    if (!session) throw ApiException::offline();
    co_return co_await session->api().post(std::move(path), std::move(body));
}

// DELETE /me; as soon as the server has answered, the state knows this device deleted the account, so a
// sign-out that the gone token brings about meanwhile says so.
QCoro::Task<Json> runDeleteAccount(QPointer<Session> session, QPointer<AppState> state, QString accountId, Json body) {
    if (!session) throw ApiException::offline();
    const Json answer = co_await session->api().del(QStringLiteral("/me"), std::move(body));
    // Without "delete_on" the parser gets an empty string. The answer is returned even when the
    // state is gone, because the server has already accepted the deletion.
    const Json* on = json::find(answer, "delete_on");
    if (state) state->noteDeletedHere(accountId, AccountDeletion::parse(on ? json::text(*on) : QString()));
    co_return answer;
}

QCoro::Task<void> runAvatar(QPointer<Session> session, QByteArray bytes, QString name) {
    if (!session) throw ApiException::offline();
    co_await session->setMyAvatar(std::move(bytes), std::move(name));
}

QCoro::Task<void> runRemoveAvatar(QPointer<Session> session) {
    if (!session) throw ApiException::offline();
    co_await session->removeMyAvatar();
}

QCoro::Task<void> runVisibility(QPointer<Session> session, QString value) {
    if (!session) throw ApiException::offline();
    co_await session->setAvatarVisibility(std::move(value));
}

// Pairs of the value exchanged with the session and the label shown. The value becomes the item's
// data, which setVisibility() sends and redraw() compares, so a label can be reworded freely but a
// value can't.
const QList<std::pair<QString, QString>>& visibilities() {
    static const QList<std::pair<QString, QString>> entries{{QStringLiteral("everyone"), QStringLiteral("Everyone")},
                                                            {QStringLiteral("contacts"), QStringLiteral("Only people I chat with")},
                                                            {QStringLiteral("nobody"), QStringLiteral("Nobody")}};
    return entries;
}

}  // namespace

// Can be replaced by another picker with the same signature; when it is empty, choosePhoto()
// returns false without asking.
std::function<QCoro::Task<std::optional<PickedFile>>(QWidget*)> ProfileScreen::pickImage = platformPicker;

// The controls must all exist before redraw() runs at the end, because it uses them without null
// checks. With no session the page is still built, but the fields stay empty and both redraw() and
// loadRecord() return at once.
ProfileScreen::ProfileScreen(AppState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    setObjectName(QStringLiteral("profile-screen"));
    setAutoFillBackground(true);
    Session* own = session();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Profile & password"), true, this);
    connect(bar, &TopBar::back, this, [this] {
        if (Navigator* navigator = Navigator::of(this))
            if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant());
    });
    outer->addWidget(bar);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    // Picture.
    m_avatarSpot = new QVBoxLayout;
    // Left empty here; redraw() puts a new picture into it each time.
    m_avatarSpot->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_avatarSpot);
    auto* photoRow = new QHBoxLayout;
    photoRow->setSpacing(10);
    photoRow->addStretch(1);
    m_pick = new IconTextButton(Icon::PhotoCamera, QStringLiteral("Add a photo"));
    m_pick->setObjectName(QStringLiteral("pick-photo"));
    // A click handler can't await, so the task is handed to runUncaught(), as for the page's other
    // actions.
    connect(m_pick, &QPushButton::clicked, this, [this] { BugLog::runUncaught(pickPhoto()); });
    photoRow->addWidget(m_pick);
    m_remove = new TextButton(QStringLiteral("Remove"));
    m_remove->setObjectName(QStringLiteral("remove-photo"));
    connect(m_remove, &QPushButton::clicked, this, [this] { BugLog::runUncaught(removePhoto()); });
    photoRow->addWidget(m_remove);
    photoRow->addStretch(1);
    layout->addLayout(photoRow);
    auto* visibilityLabel = new TextLabel(QStringLiteral("Who sees my photo"), AppFonts::fieldLabel(), &AppColors::ink);
    layout->addWidget(visibilityLabel);
    m_visibility = new DropDown;
    m_visibility->setObjectName(QStringLiteral("photo-visibility"));
    m_visibility->setAccessibleName(QStringLiteral("Who sees my photo"));
    m_visibility->setFont(AppFonts::fieldText());
    for (const auto& [value, label] : visibilities()) m_visibility->addItem(label, value);
    // activated fires only when the person picks an entry. With currentIndexChanged, the
    // setCurrentIndex() in redraw() would send the setting straight back to the server.
    connect(m_visibility, &QComboBox::activated, this, [this](int index) {
        BugLog::runUncaught(setVisibility(m_visibility->itemData(index).toString()));
    });
    layout->addWidget(m_visibility);
    layout->addSpacing(6);

    // Name, about line, e-mail.
    TextFieldOptions nameOptions;
    nameOptions.label = QStringLiteral("Your name");
    m_name = new TextField(nameOptions);
    m_name->setObjectName(QStringLiteral("profile-name"));
    layout->addWidget(m_name);
    TextFieldOptions aboutOptions;
    aboutOptions.label = QStringLiteral("About");
    m_about = new TextField(aboutOptions);
    m_about->setObjectName(QStringLiteral("profile-about"));
    m_about->line()->setMaxLength(kAboutMax);
    auto* aboutBox = new QVBoxLayout;
    aboutBox->setSpacing(4);
    aboutBox->addWidget(m_about);
    auto* aboutNotes = new QHBoxLayout;
    aboutNotes->addWidget(new TextLabel(QStringLiteral("A short line people see with your name"), AppFonts::fieldNote(),
                                        &AppColors::muted),
                          1);
    m_aboutCount = new TextLabel(QString(), AppFonts::fieldNote(), &AppColors::muted);
    m_aboutCount->setObjectName(QStringLiteral("profile-about-count"));
    aboutNotes->addWidget(m_aboutCount);
    aboutBox->addLayout(aboutNotes);
    layout->addLayout(aboutBox);
    connect(m_about, &TextField::textChanged, this, [this](const QString& text) {
        m_aboutCount->setText(QString::number(text.size()) + u'/' + QString::number(kAboutMax));
    });
    TextFieldOptions emailOptions;
    emailOptions.label = QStringLiteral("Email for recovery (optional)");
    emailOptions.inputHints = Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase;
    m_email = new TextField(emailOptions);
    m_email->setObjectName(QStringLiteral("profile-email"));
    layout->addWidget(m_email);
    m_save = new FilledButton(QStringLiteral("Save"));
    m_save->setObjectName(QStringLiteral("profile-save"));
    connect(m_save, &QPushButton::clicked, this, [this] { BugLog::runUncaught(save()); });
    layout->addWidget(m_save, 0, Qt::AlignLeft);

    // Username.
    m_username = new ChangeUsernameTile(state);
    layout->addWidget(m_username);

    // Security.
    layout->addWidget(new SectionTitle(QStringLiteral("Security")));
    auto* tiles = new QVBoxLayout;
    tiles->setSpacing(0);
    m_changePassword = new Tile(Icon::Password, QStringLiteral("Change password"), QString());
    m_changePassword->setObjectName(QStringLiteral("change-password-tile"));
    m_changePassword->set(Icon::Password, QStringLiteral("Change password"), QString());  // no second line
    connect(m_changePassword, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(changePassword()); });
    m_stopPassword = new Tile(Icon::Key, QStringLiteral("Stop using a password"),
                              QStringLiteral("Type your 12 recovery words once. Then new devices sign in with a QR "
                                             "code or the words."));
    m_stopPassword->setObjectName(QStringLiteral("confirm-words"));
    connect(m_stopPassword, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(stopPassword()); });
    m_noPassword = new Tile(Icon::Lock, QStringLiteral("No password"),
                            QStringLiteral("New devices sign in with a QR code from one of your devices, or your 12 "
                                           "recovery words."));
    m_noPassword->setObjectName(QStringLiteral("no-password-note"));
    // This tile is a note, not an action: it is disabled and has no click handler.
    m_noPassword->setEnabled(false);
    m_noPassword->setCursor(Qt::ArrowCursor);
    m_phrase = new Tile(Icon::Key, QStringLiteral("New recovery phrase"), QStringLiteral("The old 12 words stop working"));
    m_phrase->setObjectName(QStringLiteral("new-recovery-phrase"));
    connect(m_phrase, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(newPhrase()); });
    // All four go in; redraw() decides which of them show.
    for (Tile* tile : {m_changePassword, m_stopPassword, m_noPassword, m_phrase}) tiles->addWidget(tile);
    layout->addLayout(tiles);

    // Danger.
    layout->addWidget(new SectionTitle(QStringLiteral("Danger")));
    m_delete = new Tile(Icon::DeleteOutline, QStringLiteral("Delete my account"),
                        QStringLiteral("Gone for good after 30 days; signing in before then keeps it. Your username "
                                       "stays reserved."));
    m_delete->setObjectName(QStringLiteral("delete-account"));
    paintDanger(m_delete);
    connect(m_delete, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(deleteAccount()); });
    layout->addWidget(m_delete);

    // Only the column scrolls. The top bar sits outside it and stays in place, while the stretch
    // of 1 gives the column the remaining height.
    outer->addWidget(scrollingColumn(column, Narrow::kPage, pagePadding(this, {.bottom = 40, .sides = 16, .top = 16})), 1);

    if (own) {
        const std::optional<Account> account = me(state, *own);
        m_name->setText(account ? account->displayName().value_or(QString()) : QString());
        m_about->setText(json::string(recordOf(*own), "about"));
        // redraw() leaves the text in the name, about and e-mail fields alone, so a change in the
        // session doesn't wipe what is being typed.
        connect(own, &Session::changed, this, [this] { redraw(); });
    }
    // Needed although the counter follows textChanged: when the about line is empty or there is no
    // session, the text never changes and the label would stay blank instead of showing 0/140.
    m_aboutCount->setText(QString::number(m_about->text().size()) + u'/' + QString::number(kAboutMax));
    redraw();
    // Comes last because a QCoro task starts running at once, up to its first wait, and later
    // writes to the controls made above.
    BugLog::runUncaught(loadRecord());
}

// Null without a state or a session. It is asked afresh on each call, so a coroutine that has to
// stay with one session keeps its own QPointer to it.
Session* ProfileScreen::session() const { return m_state ? m_state->session() : nullptr; }

// Fetches the account's record and takes three things from it: whether an e-mail is set (kept on
// the page only), whether there is a password (written into the session's record) and the about
// line.
QCoro::Task<void> ProfileScreen::loadRecord() {
    Session* own = session();
    if (!own) co_return;
    QPointer<ProfileScreen> self(this);
    QPointer<Session> guard(own);
    Json answer;
    try {
        answer = co_await own->api().get(QStringLiteral("/me"));
    } catch (const std::exception&) {
        // A failed request shows no message; the page stays as drawn from the session's record.
        co_return;
    }
    if (!self || !guard) co_return;
    const std::optional<Json> user = json::optObject(answer, "user");
    const Json record = user.value_or(Json::object());
    m_hasEmail = json::flag(record, "has_email");
    // Only a real boolean is taken over, so an answer without the key leaves the session's value
    // as it was.
    if (const Json* has = json::find(record, "has_password"); has && has->is_boolean()) {
        // Changes one key in a copy of the session's record, so its other keys are kept.
        Json updated = recordOf(*guard);
        updated["has_password"] = *has;
        guard->setUser(updated);
    }
    // Fills the line only while it is empty, so that text typed during the request isn't
    // overwritten.
    if (m_about->text().isEmpty()) m_about->setText(json::string(record, "about"));
    // m_hasEmail isn't part of the session's record, so the e-mail label would keep its old
    // wording without this call.
    redraw();
}

// Brings the picture, labels and visible tiles in line with the session's record. Without a
// session it changes nothing, and the last drawing stays.
void ProfileScreen::redraw() {
    Session* own = session();
    if (!own || !m_state) return;
    const Json record = recordOf(*own);
    // What counts is whether there is a number, not its value: 0 also means a photo. With one, the
    // button reads "Change photo" and "Remove" shows; without one, it reads "Add a photo" and
    // "Remove" is hidden.
    const std::optional<qint64> version = json::optInt(record, "avatar");
    const std::optional<Account> account = me(*m_state, *own);
    const QString label = account ? account->label() : QString();
    // The old picture goes only when control is back in the event loop, since redraw() can be
    // running inside a signal handler. Until then both pictures exist.
    if (m_avatar) m_avatar->deleteLater();
    m_avatar = new PersonAvatar(*own, label, own->account().userId(), version, 96);
    m_avatar->setObjectName(QStringLiteral("profile-avatar"));
    m_avatarSpot->addWidget(m_avatar, 0, Qt::AlignHCenter);
    m_pick->setText(version ? QStringLiteral("Change photo") : QStringLiteral("Add a photo"));
    m_remove->setVisible(version.has_value());
    const QString visibility = own->myAvatarVisibility();
    // Also puts the list back after a failed change, because the session still has the old value.
    // A value that isn't in the list leaves the selection as it is.
    for (int i = 0; i < m_visibility->count(); ++i)
        if (m_visibility->itemData(i).toString() == visibility) m_visibility->setCurrentIndex(i);
    m_email->setLabel(m_hasEmail ? QStringLiteral("New email for recovery (one is set)")
                                 : QStringLiteral("Email for recovery (optional)"));
    const Json* has = json::find(record, "has_password");
    // False until a boolean "has_password" has arrived, so a missing value is kept apart from "no
    // password".
    const bool known = has && has->is_boolean();
    // "Change password" and the "No password" note hang on the same test with opposite results, so
    // exactly one of the two is shown.
    m_changePassword->setVisible(!passwordOff(*own));
    m_stopPassword->setVisible(canSwitchPasswordOff(*own));
    m_noPassword->setVisible(passwordOff(*own));
    // Shown as soon as it is known whether there is a password, whichever the answer is.
    m_phrase->setVisible(known);
}

// Works on the widget and session passed in, not on the page's own members. False means nothing
// was sent: no session or picker, cancelled, widget gone, file too large or unreadable. True means
// the upload was tried, even if it failed, as the result of busy() isn't looked at.
QCoro::Task<bool> ProfileScreen::choosePhoto(QWidget* context, QPointer<Session> session) {
    if (!session || !pickImage) co_return false;
    QPointer<QWidget> self(context);
    // Named first: a call in a co_await expression is not safe with every compiler.
    QCoro::Task<std::optional<PickedFile>> picking = pickImage(context);
    const std::optional<PickedFile> file = co_await std::move(picking);
    if (!file || !self) co_return false;
    // Turns away a large file before it is opened.
    if (file->size > kMaxPhotoBytes) {
        toast(context, QStringLiteral("Pick a photo under 2 MB."));
        co_return false;
    }
    QFile input(file->path);
    if (!input.open(QIODevice::ReadOnly)) {
        toast(context, QStringLiteral("Can't read that file."));
        co_return false;
    }
    // One byte more than the limit is enough to recognise a file that is too large without loading
    // all of it. A file of exactly kMaxPhotoBytes comes back at that size and passes; one byte
    // more fails the next test.
    const QByteArray bytes = input.read(kMaxPhotoBytes + 1);
    // The picker's size may be stale: what was read counts.
    if (bytes.size() > kMaxPhotoBytes) {
        toast(context, QStringLiteral("Pick a photo under 2 MB."));
        co_return false;
    }
    const QString name = file->name;
    BusyOptions options;
    options.done = QStringLiteral("Photo saved");
    std::function<QCoro::Task<void>()> action = [session, bytes, name] { return runAvatar(session, bytes, name); };
    co_await busy(context, std::move(action), std::move(options));
    co_return true;
}

QCoro::Task<void> ProfileScreen::pickPhoto() {
    QPointer<ProfileScreen> self(this);
    QCoro::Task<bool> choosing = choosePhoto(this, session());
    const bool chosen = co_await std::move(choosing);
    if (chosen && self) redraw();
}

// Draws again after a failure too; the session's record then still has the photo, so the page
// keeps showing it.
QCoro::Task<void> ProfileScreen::removePhoto() {
    QPointer<ProfileScreen> self(this);
    QPointer<Session> guard(session());
    std::function<QCoro::Task<void>()> action = [guard] { return runRemoveAvatar(guard); };
    co_await busy(this, std::move(action));
    if (self) redraw();
}

QCoro::Task<void> ProfileScreen::setVisibility(QString value) {
    QPointer<ProfileScreen> self(this);
    QPointer<Session> guard(session());
    std::function<QCoro::Task<void>()> action = [guard, value] { return runVisibility(guard, value); };
    co_await busy(this, std::move(action));
    // After a failure this sets the list back to the value the session still holds.
    if (self) redraw();
}

// Sends the fields, then brings the session's record and the saved account list up to date and
// closes the page. If the request fails, the page stays open with the text as typed.
QCoro::Task<void> ProfileScreen::save() {
    Session* own = session();
    if (!own || !m_state) co_return;
    QPointer<ProfileScreen> self(this);
    QPointer<Session> guard(own);
    QPointer<AppState> state(m_state);
    const QString name = m_name->text().trimmed();
    const QString about = m_about->text().trimmed();
    const QString email = m_email->text().trimmed();
    // The texts are already trimmed, so " Ann " is sent as "Ann" and a field of spaces only as
    // null.
    Json body{{"display_name", nullWhenEmpty(name)}, {"about", nullWhenEmpty(about)}};
    // The page never fills in the e-mail that is set, so an empty field means "no change" and is
    // left out of the request.
    if (!email.isEmpty()) body["email"] = email;
    BusyOptions options;
    options.done = QStringLiteral("Saved");
    std::function<QCoro::Task<void>()> action = [guard, body] { return runPatch(guard, body); };
    const bool ok = co_await busy(this, std::move(action), std::move(options));
    // The page itself isn't tested yet: the server has accepted the change, so session and state
    // are updated even if the page has gone. Only closing it further down needs the page.
    if (!ok || !guard || !state) co_return;
    Json record = recordOf(*guard);
    // An emptied about line is removed from the record, so reading it gives the same result as for
    // an account that never had one.
    if (about.isEmpty())
        record.erase("about");
    else
        record["about"] = about;
    if (!email.isEmpty()) record["has_email"] = true;
    guard->setUser(record);
    const QString accountId = guard->account().id();
    // me() prefers the saved account list over the session, so the new name has to be stored there
    // as well or the old one would be shown again.
    co_await state->updateDisplayName(accountId, name);
    if (!self) co_return;
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant());
}

// Unlike save(), this leaves the page open and the record untouched, because the account has a
// password before and after.
QCoro::Task<void> ProfileScreen::changePassword() {
    QPointer<ProfileScreen> self(this);
    QPointer<Session> guard(session());
    const std::optional<PasswordChange> change = co_await askPasswordChange(this);
    if (!change || !self || !guard) co_return;
    const Json body{{"current_password", change->current},
                    {"password", change->password},
                    {"password_confirmation", change->again},
                    {"sign_out_others", change->signOutOthers}};
    BusyOptions options;
    options.done = QStringLiteral("Password changed");
    std::function<QCoro::Task<void>()> action = [guard, body] {
        return runPut(guard, QStringLiteral("/me/password"), body);
    };
    co_await busy(this, std::move(action), std::move(options));
}

// Waits until the pushed page closes and ignores its result; redraw() reads from the session's
// record whether the password is now off.
QCoro::Task<void> ProfileScreen::stopPassword() {
    Session* own = session();
    Navigator* navigator = Navigator::of(this);
    if (!own || !navigator) co_return;
    QPointer<ProfileScreen> self(this);
    auto* page = new ConfirmWordsScreen(*own);
    const QString name = QStringLiteral("confirm-words");
    co_await navigator->pushForResult(page, name);
    if (self) redraw();
}

// Asks for proof first and sends it as the body of the request for new words. Cancelling the proof
// ends it before anything is sent, so the old words stay valid.
QCoro::Task<void> ProfileScreen::newPhrase() {
    Session* own = session();
    if (!own) co_return;
    QPointer<ProfileScreen> self(this);
    QPointer<Session> guard(own);
    const std::optional<Json> proof = co_await askAccountProof(this, *own);
    if (!proof || !self || !guard) co_return;
    std::function<QCoro::Task<Json>()> action = [guard, body = *proof] {
        return runPost(guard, QStringLiteral("/me/recovery-phrase"), body);
    };
    const std::optional<Json> answer = co_await busy<Json>(this, std::move(action));
    if (!answer || !self || !guard) co_return;
    // The words are only passed on to the next screen; this page keeps no copy.
    const QString words = json::string(*answer, "recovery_key");
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new RecoveryPhraseScreen(words, true, {}, guard->account().username()),
                        QStringLiteral("recovery-phrase"));
}

// Goes through proof, the typed word, the request, a notice with the date and finally clearing the
// account from this device. Stopping at either question ends it before the server is asked.
QCoro::Task<void> ProfileScreen::deleteAccount() {
    Session* own = session();
    if (!own || !m_state) co_return;
    QPointer<ProfileScreen> self(this);
    QPointer<Session> guard(own);
    QPointer<AppState> state(m_state);
    const std::optional<Json> proof = co_await confirmItsYou(this, *m_state, *own, QStringLiteral("Delete account"));
    if (!proof || !self || !guard) co_return;
    AskTextOptions ask;
    ask.hint = QStringLiteral("DELETE");
    ask.danger = true;
    const std::optional<QString> typed = co_await askText(this, QStringLiteral("Type DELETE to confirm"), ask);
    // The match is exact, so "delete" in small letters stops here.
    if (!typed || *typed != QLatin1String("DELETE") || !self || !guard) co_return;
    Json body = *proof;
    body["confirm"] = "DELETE";
    // Copied as text because the state still needs the id at the end, when the session may no
    // longer be there to ask.
    const QString accountId = guard->account().id();
    std::function<QCoro::Task<Json>()> action = [guard, state, accountId, body] {
        return runDeleteAccount(guard, state, accountId, body);
    };
    const std::optional<Json> answer = co_await busy<Json>(this, std::move(action));
    if (!answer || !self || !guard || !state) co_return;
    const Json* on = json::find(*answer, "delete_on");
    // The notice needs a readable date. Without one it is skipped, and the account is still erased
    // from the device below.
    if (const std::optional<QDateTime> day = AccountDeletion::parse(on ? json::text(*on) : QString())) {
        auto* text = new TextLabel(QStringLiteral("Your account goes for good on ") + deletionDay(*day) +
                                       QStringLiteral(". Sign in before then to keep it. This device is signed out now."),
                                   AppFonts::body(), &AppColors::muted);
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        text->setMinimumWidth(380);
        // The task is kept instead of awaited at once: it starts running on creation, so the
        // dialog can already be there when its button is looked up and renamed. Awaiting here
        // would delay the renaming until the dialog had closed.
        QCoro::Task<void> shown = inform(this, QStringLiteral("Deleting in 30 days"), text, QStringLiteral("delete-grace"),
                                         QStringLiteral("OK"));
        if (Navigator* root = Navigator::root(this))
            if (QWidget* ok = root->findChild<QWidget*>(QStringLiteral("delete-grace-close")))
                ok->setObjectName(QStringLiteral("delete-grace-ok"));
        co_await std::move(shown);
    }
    if (!state) co_return;
    // The condition is never true, so popping doesn't stop at any route. This page can be
    // destroyed by it.
    if (self)
        if (Navigator* root = Navigator::root(this)) root->popUntil([](Route*) { return false; });
    // Uses only the coroutine's own copies, state and accountId, because the page may be gone
    // after the popping above.
    co_await state->eraseDeleted(accountId);
}

// The page is made without a parent, so the caller has to place it in a widget tree or delete it.
QWidget* makeProfilePage(AppState& state) { return new ProfileScreen(state); }
