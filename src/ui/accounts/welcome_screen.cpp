/*
 * Builds one form for creating an account, signing in and recovering, then drives it from a few
 * members: the mode, the age band, the error, the username verdict and the busy flag. User actions
 * change a member and call refresh(), which turns the members into visible rows, captions and
 * notes; AppState::changed leads there too. Typing a username schedules a delayed check whose
 * answer counts only while its serial number is still the latest. submit() checks the form
 * locally, sets the server, then registers, signs in or recovers, and ends in leaveAfterSignIn()
 * or the error line. The coroutines hold a QPointer to the screen and test it after waiting,
 * because the screen may be gone by then.
 */
#include "ui/accounts/welcome_screen.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "core/net/api.h"
#include "ui/accounts/phone_sign_in_screen.h"
#include "ui/accounts/qr_sign_in_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/controls.h"
#include "ui/kit/long_press.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/top_bar.h"
#include "ui/kit/zuli_logo.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

const char* const kProduct = "Quilvaret";
const char* const kTagline = "Private chats you control. No phone number needed.";
// The two age texts are more than captions: chooseAge() stores them in m_ageBand, refresh()
// compares against them, and submit() passes the stored one to registerAccount(). Rewording a chip
// here therefore changes the value sent as well.
const char* const kTeen13 = "13-17";
const char* const kAdult = "18+";

// Feeds the wide heading and the main button alike, so the two read the same in each mode.
QString titleOf(WelcomeScreen::Mode mode) {
    switch (mode) {
    case WelcomeScreen::Mode::New: return QStringLiteral("Create account");
    case WelcomeScreen::Mode::SignIn: return QStringLiteral("Sign in");
    case WelcomeScreen::Mode::Recover: return QStringLiteral("Recover account");
    }
    // Reached only for a value outside the enum. The switch has no default case, so a compiler can
    // warn when a mode is added without a title.
    return {};
}

// A plain area painted in one theme colour.
class Fill : public QWidget {
public:
    // Takes a function instead of a fixed colour: it is called anew at each paint, so a repaint
    // after a theme change picks up the new colour.
    Fill(ColorFn colour, qreal radius = 0, QWidget* parent = nullptr)
        : QWidget(parent), m_colour(std::move(colour)), m_radius(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Without this the painter's default pen would draw an outline round the area. A radius of
        // 0 gives plain square corners, as the brand panel uses.
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_colour());
        painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
    }

private:
    ColorFn m_colour;
    qreal m_radius;
};

// The logo on a white rounded square, the same in both themes.
QWidget* logoBox(int size, QWidget* parent) {
    // The corner radius follows the logo's size, not the box's: a size of 84 gives a radius of
    // about 23.5.
    auto* box = new Fill([] { return QColor(Qt::white); }, size * 0.28, parent);
    box->setObjectName(QStringLiteral("logo"));
    // Integer division: a logo of 84 gets a pad of 16 and a box of 116 by 116, one of 76 gets 15
    // and 106.
    const int pad = size / 5;
    box->setFixedSize(size + 2 * pad, size + 2 * pad);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(pad, pad, pad, pad);
    auto* logo = new ZuliLogo(size, box);
    // Presses on the logo fall through to the box around it, which is the widget the callers
    // attach their LongPress to.
    logo->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(logo);
    return box;
}

TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, QWidget* parent) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Keeps a reference to the state, which must outlive the screen. The form has to be built before
// the first refresh(), since that touches nearly every widget buildForm() creates.
WelcomeScreen::WelcomeScreen(AppState& state, bool add, QWidget* parent)
    : QWidget(parent), m_state(state), m_add(add), m_checkTimer(new ClockTimer(this)) {
    // openPage() goes through this member and not straight to QDesktopServices, so assigning
    // another function redirects both the terms and the privacy link.
    openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    setObjectName(QStringLiteral("welcome"));
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    if (m_add) {
        auto* bar = new TopBar(QStringLiteral("Add an account"), true, this);
        // Going back closes the route with an empty QVariant, while leaveAfterSignIn() closes it
        // with true; that is how the opener can tell a cancelled visit from a new account. Without
        // a navigator only the signal is sent.
        connect(bar, &TopBar::back, this, [this] {
            emit backWanted();
            if (Navigator* navigator = Navigator::of(this))
                if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant());
        });
        outer->addWidget(bar);
    }
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    outer->addLayout(row, 1);

    m_brand = buildBrandPanel();
    // Starts hidden, matching the narrow layout; setWide() brings it out once a resize event
    // reports enough width.
    m_brand->hide();
    row->addWidget(m_brand, 5);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The page follows the width of the view, so with the horizontal bar switched off the rows fit
    // themselves to the window and only the height scrolls.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(24, 32, 24, 40);
    pageLayout->addWidget(new Narrow(buildForm(), kFormWidth));
    pageLayout->addStretch(1);
    m_scroll->setWidget(page);
    row->addWidget(m_scroll, 6);

    // The server is read when the timer fires, not when the name was typed, so an address edited
    // meanwhile counts. An empty field is passed as nullopt and not as an empty address.
    connect(m_checkTimer, &ClockTimer::timeout, this, [this] {
        const QString server = m_server->text().trimmed();
        checkUsername(m_pendingCheck, m_pendingName, server.isEmpty() ? std::nullopt : std::optional(server));
    });
    connect(&m_state, &AppState::changed, this, [this] { refresh(); });
    refresh();
}

// The timer is a child and is deleted only by the base class destructor, after this class's own
// members are gone; stopping it here keeps it from firing into them.
WelcomeScreen::~WelcomeScreen() { m_checkTimer->stop(); }

// Built once and kept for the life of the screen; setWide() only shows or hides it.
QWidget* WelcomeScreen::buildBrandPanel() {
    auto* panel = new Fill(&AppColors::brandGround, 0, this);
    panel->setObjectName(QStringLiteral("brand-panel"));
    auto* outer = new QVBoxLayout(panel);
    outer->setContentsMargins(48, 48, 48, 48);
    auto* column = new QWidget(panel);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QWidget* logo = logoBox(84, column);
    // While the default server is in use the server button is hidden, so a long press on the logo
    // is the way to the address field. It only opens the field; closing it is up to the button.
    // The narrow heading's logo does the same.
    new LongPress(logo, [this] { showServer(true); });
    layout->addWidget(logo, 0, Qt::AlignLeft);
    layout->addSpacing(28);
    layout->addWidget(wrapped(QString::fromUtf8(kProduct), AppFonts::brandHero(), &AppColors::onBrand, column));
    layout->addSpacing(10);
    layout->addWidget(wrapped(QString::fromUtf8(kTagline), AppFonts::coverText(), &AppColors::onBrand, column));
    layout->addSpacing(32);
    const std::pair<Icon, const char*> features[] = {
        {Icon::Lock, "End-to-End Encrypted messages, calls and files"},
        {Icon::Tune, "Privacy rules for each chat: you decide who sees what"},
        {Icon::VisibilityOff, "Hidden chats in an encrypted vault"},
        {Icon::Sos, "A panic button that alerts the people you trust"},
    };
    for (const auto& [icon, text] : features) {
        auto* line = new QHBoxLayout;
        line->setSpacing(14);
        // Top alignment keeps the icon beside the first line when the text next to it wraps.
        line->addWidget(new IconView(icon, 22, &AppColors::onBrand, column), 0, Qt::AlignTop);
        line->addWidget(wrapped(QString::fromUtf8(text), AppFonts::lead(), &AppColors::onBrand, column), 1);
        layout->addLayout(line);
        layout->addSpacing(16);
    }
    outer->addStretch(1);
    outer->addWidget(new Narrow(column, 460));
    outer->addStretch(1);
    return panel;
}

// Creates the rows of all the modes at once, and refresh() shows the ones that apply. What was
// typed thus survives a change of mode, and a hidden row still holds its text.
QWidget* WelcomeScreen::buildForm() {
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    // 1. Heading: the mode's title when wide, the logo and the product's line otherwise.
    m_wideTitle = new TextLabel(titleOf(m_mode), AppFonts::screenTitle(), &AppColors::ink, form);
    m_wideTitle->setObjectName(QStringLiteral("heading"));
    // A second name for the same label: refresh() sets its text through m_wideTitle and its
    // visibility through m_wideHeading.
    m_wideHeading = m_wideTitle;
    column->addWidget(m_wideTitle);
    m_narrowHeading = new QWidget(form);
    {
        auto* heading = new QVBoxLayout(m_narrowHeading);
        heading->setContentsMargins(0, 0, 0, 4);
        heading->setSpacing(8);
        QWidget* logo = logoBox(76, m_narrowHeading);
        new LongPress(logo, [this] { showServer(true); });
        heading->addWidget(logo, 0, Qt::AlignHCenter);
        heading->addSpacing(6);
        auto* name = new TextLabel(QString::fromUtf8(kProduct), AppFonts::brandName(), &AppColors::ink, m_narrowHeading);
        name->setAlignment(Qt::AlignHCenter);
        heading->addWidget(name);
        auto* line = wrapped(QString::fromUtf8(kTagline), AppFonts::body(), &AppColors::muted, m_narrowHeading);
        line->setAlignment(Qt::AlignHCenter);
        heading->addWidget(line);
    }
    column->addWidget(m_narrowHeading);

    // 2. Mode switch.
    m_modes = new SegmentedSwitch({QStringLiteral("New"), QStringLiteral("Sign in"), QStringLiteral("Recover")}, form);
    m_modes->setObjectName(QStringLiteral("mode"));
    for (const auto& [index, key] : {std::pair{0, "mode-new"}, {1, "mode-sign-in"}, {2, "mode-recover"}})
        m_modes->segment(index)->setObjectName(QString::fromUtf8(key));
    // The segment's index is cast straight to Mode, and refresh() casts back to mark the current
    // segment, so the captions must stay in the order of the enum's values.
    connect(m_modes, &SegmentedSwitch::chosen, this, [this](int index) { setMode(Mode(index)); });
    column->addWidget(m_modes);

    // 3. Username, 4. its suggestions.
    m_username = new TextField({.label = QStringLiteral("Username"),
                                .icon = Icon::AlternateEmail,
                                .allowed = QRegularExpression(QStringLiteral("^[A-Za-z0-9._]$")),
                                .inputHints = Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText,
                                .noteRoom = true},
                               form);
    m_username->setObjectName(QStringLiteral("username"));
    // Runs for text set by code too, which is how a clicked suggestion gets its own check.
    connect(m_username, &TextField::textChanged, this, [this] { runUsernameCheck(); });
    column->addWidget(m_username);
    // Stays empty here; showVerdict() fills it with the names that came with a verdict.
    m_chips = new ChipRow(form);
    m_chips->setObjectName(QStringLiteral("suggestions"));
    column->addWidget(m_chips);

    // 5. Recovery words.
    m_recoverBlock = new QWidget(form);
    {
        auto* block = new QVBoxLayout(m_recoverBlock);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(8);
        // The phrase opens an account without a password, so the hints ask the input method
        // neither to predict the words nor to store them in its dictionary.
        m_words = new TextField({.label = QStringLiteral("Your 12-word recovery phrase"),
                                 .lines = 3,
                                 .inputHints = Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText |
                                               Qt::ImhSensitiveData},
                                m_recoverBlock);
        m_words->setObjectName(QStringLiteral("recovery-words"));
        block->addWidget(m_words);
        block->addWidget(wrapped(QStringLiteral("No password needed. This signs out your other devices and gives you "
                                                "12 new words to keep."),
                                 AppFonts::small(), &AppColors::muted, m_recoverBlock));
    }
    column->addWidget(m_recoverBlock);

    // 6. Password.
    const Qt::InputMethodHints secret = Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText;
    m_password = new TextField({.label = QStringLiteral("Password"), .obscure = true, .inputHints = secret}, form);
    m_password->setObjectName(QStringLiteral("password"));
    // Submitting from either password field takes the same path as the main button, so the checks
    // in submit() hold for all three.
    connect(m_password, &TextField::submitted, this, [this] { submit(); });
    column->addWidget(m_password);

    // 7. The rest of a new account.
    m_newBlock = new QWidget(form);
    {
        auto* block = new QVBoxLayout(m_newBlock);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(16);
        m_passwordAgain =
            new TextField({.label = QStringLiteral("Password again"), .obscure = true, .inputHints = secret}, m_newBlock);
        m_passwordAgain->setObjectName(QStringLiteral("password-again"));
        connect(m_passwordAgain, &TextField::submitted, this, [this] { submit(); });
        block->addWidget(m_passwordAgain);

        auto* age = new QVBoxLayout;
        age->setSpacing(8);
        age->addWidget(new TextLabel(QStringLiteral("Your age"), AppFonts::fieldLabel(), &AppColors::ink, m_newBlock));
        auto* chips = new QHBoxLayout;
        chips->setSpacing(8);
        m_teen = new Chip(QString::fromUtf8(kTeen13), true, m_newBlock);
        m_teen->setObjectName(QStringLiteral("age-13-17"));
        m_adult = new Chip(QString::fromUtf8(kAdult), true, m_newBlock);
        m_adult->setObjectName(QStringLiteral("age-18+"));
        // The click only reports a choice; refresh() then sets both chips from m_ageBand. That
        // makes them exclusive, and clicking the chosen chip again leaves it chosen.
        connect(m_teen, &QAbstractButton::clicked, this, [this] { chooseAge(QString::fromUtf8(kTeen13)); });
        connect(m_adult, &QAbstractButton::clicked, this, [this] { chooseAge(QString::fromUtf8(kAdult)); });
        chips->addWidget(m_teen);
        chips->addWidget(m_adult);
        chips->addStretch(1);
        age->addLayout(chips);
        m_ageNote = wrapped(QString(), AppFonts::small(), &AppColors::muted, m_newBlock);
        m_ageNote->setObjectName(QStringLiteral("age-note"));
        age->addWidget(m_ageNote);
        block->addLayout(age);

        m_displayName = new TextField({.label = QStringLiteral("Your name (optional)")}, m_newBlock);
        m_displayName->setObjectName(QStringLiteral("display-name"));
        m_email = new TextField({.label = QStringLiteral("Email for recovery (optional)"),
                                 .inputHints = Qt::ImhEmailCharactersOnly},
                                m_newBlock);
        m_email->setObjectName(QStringLiteral("email"));
        // The two short optional fields share a line, so the form and its button fit a 800 px window.
        auto* optional = new QHBoxLayout;
        optional->setSpacing(12);
        optional->addWidget(m_displayName, 1);
        optional->addWidget(m_email, 1);
        block->addLayout(optional);
        m_invite = new TextField({.label = QStringLiteral("Invite code (optional)")}, m_newBlock);
        m_invite->setObjectName(QStringLiteral("invite-code"));
        block->addWidget(m_invite);

        m_terms = new CheckRow(QStringLiteral("I agree to the terms of use and privacy policy"), {}, m_newBlock);
        m_terms->setObjectName(QStringLiteral("terms"));
        block->addWidget(m_terms);
        auto* links = new QHBoxLayout;
        links->setSpacing(20);
        auto* terms = new LinkButton(QStringLiteral("Terms of use"), m_newBlock);
        terms->setObjectName(QStringLiteral("terms-link"));
        auto* privacy = new LinkButton(QStringLiteral("Privacy policy"), m_newBlock);
        privacy->setObjectName(QStringLiteral("privacy-link"));
        connect(terms, &QPushButton::clicked, this, [this] { openPage(QStringLiteral("terms")); });
        connect(privacy, &QPushButton::clicked, this, [this] { openPage(QStringLiteral("privacy")); });
        links->addWidget(terms);
        links->addWidget(privacy);
        links->addStretch(1);
        block->addLayout(links);
    }
    column->addWidget(m_newBlock);

    // 8. The note of a forced sign-out.
    m_signOutNote = new Notice(QString(), Icon::Logout, form);
    m_signOutNote->setObjectName(QStringLiteral("signed-out-note"));
    column->addWidget(m_signOutNote);

    // 9. Error line, 10. main button.
    m_errorLabel = new ErrorLine(form);
    m_errorLabel->setObjectName(QStringLiteral("error-line"));
    column->addWidget(m_errorLabel);
    m_main = new FilledButton(titleOf(m_mode), false, form);
    m_main->setObjectName(QStringLiteral("main-button"));
    connect(m_main, &QPushButton::clicked, this, [this] { submit(); });
    column->addWidget(m_main);

    // 11. The other ways to sign in.
    m_signInBlock = new QWidget(form);
    {
        auto* block = new QVBoxLayout(m_signInBlock);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(10);
        m_qr = new IconTextButton(Icon::QrCode, QStringLiteral("Sign in with a QR code"),
                                  IconTextButton::Look::Outlined, m_signInBlock);
        m_qr->setObjectName(QStringLiteral("qr-sign-in"));
        connect(m_qr, &QPushButton::clicked, this, [this] { openQrSignIn(); });
        m_phone = new IconTextButton(Icon::Dialpad, QStringLiteral("Sign in with your phone number"),
                                     IconTextButton::Look::Outlined, m_signInBlock);
        m_phone->setObjectName(QStringLiteral("phone-sign-in"));
        connect(m_phone, &QPushButton::clicked, this, [this] {
            // An address that is refused stops here, before listeners of the signal or the phone
            // screen get to see it.
            if (refusedServer()) return;
            emit phoneSignInWanted(m_server->text(), m_add);
            openPhoneSignInHere();
        });
        m_useWords = new IconTextButton(Icon::Key, QStringLiteral("No password? Use your 12 recovery words"),
                                        IconTextButton::Look::Outlined, m_signInBlock);
        m_useWords->setObjectName(QStringLiteral("use-recovery-words"));
        // Leaves out the runUsernameCheck() that setMode() ends with: outside Mode::New that call
        // would do no more than stop the timer.
        connect(m_useWords, &QPushButton::clicked, this, [this] {
            m_mode = Mode::Recover;
            setError({});
            refresh();
        });
        block->addWidget(m_qr);
        block->addWidget(m_phone);
        block->addWidget(m_useWords);
    }
    column->addWidget(m_signInBlock);

    // 12. The server button, 13. the server field.
    m_serverButton = new IconTextButton(Icon::Dns, QString(), IconTextButton::Look::Quiet, form);
    m_serverButton->setObjectName(QStringLiteral("server-toggle"));
    connect(m_serverButton, &QPushButton::clicked, this, [this] { showServer(!m_serverShown); });
    column->addWidget(m_serverButton, 0, Qt::AlignHCenter);
    m_server = new TextField({.label = QStringLiteral("Server address"),
                              .hint = m_state.defaultServer(),
                              .inputHints = Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase},
                             form);
    m_server->setObjectName(QStringLiteral("server"));
    // The field starts with the address in use, while its hint names the default server; the two
    // differ once another server has been set.
    m_server->setText(m_state.server());
    column->addWidget(m_server);
    column->addStretch(1);  // spare height goes under the form, not between its rows
    return form;
}

// runUsernameCheck() reads m_mode, so it comes after the change. Coming back to a new account with
// a name still typed schedules a fresh check; going to another mode only stops a waiting one.
void WelcomeScreen::setMode(Mode mode) {
    m_mode = mode;
    setError({});
    refresh();
    runUsernameCheck();
}

// Can run at any moment, as every AppState::changed leads here, so it derives everything from the
// members and must give the same result when repeated. A new widget that depends on the mode or on
// the busy flag belongs here, not in the handlers.
void WelcomeScreen::refresh() {
    const bool isNew = m_mode == Mode::New;
    m_modes->setCurrent(int(m_mode));
    // When adding an account neither heading shows, because the top bar already carries a title.
    m_wideHeading->setVisible(!m_add && m_wide);
    m_wideTitle->setText(titleOf(m_mode));
    m_narrowHeading->setVisible(!m_add && !m_wide);
    m_username->setHint(isNew ? QStringLiteral("At least 5 characters, e.g. kiwi.z") : QStringLiteral("e.g. kiwi.z"));
    m_recoverBlock->setVisible(m_mode == Mode::Recover);
    m_password->setVisible(m_mode != Mode::Recover);
    m_password->setHint(isNew ? QStringLiteral("At least 10 characters") : QString());
    m_newBlock->setVisible(isNew);
    m_signInBlock->setVisible(m_mode == Mode::SignIn);
    showVerdict();

    // m_ageBand is optional, and an empty optional equals no string, so before a choice both chips
    // are off and the last of the three notes below applies.
    m_teen->setChecked(m_ageBand == QString::fromUtf8(kTeen13));
    m_adult->setChecked(m_ageBand == QString::fromUtf8(kAdult));
    if (m_ageBand == QString::fromUtf8(kTeen13))
        m_ageNote->setText(QStringLiteral(
            "People you don't know can't find you. Share your link or QR code with friends.\n"
            "\u2022 Nobody can find you by your username.\n"
            "\u2022 People you don't know can't message you first. They can send a request: you accept it or "
            "ignore it.\n"
            "\u2022 You join groups by invite, never added straight in.\n"
            "\u2022 Your location is off until you turn it on."));
    else if (m_ageBand)
        m_ageNote->setText(QStringLiteral("Never shown to anyone. Under 18s get extra protection from strangers."));
    else
        m_ageNote->setText(QStringLiteral("Quilvaret is for people aged 13 and over. Never shown to anyone."));

    const auto& note = m_state.signedOutNote();
    // Must be worked out before the two lines below change the label, or it would never be true. A
    // note that is new or reworded makes the page scroll once; a later refresh() with the same
    // note finds it shown with the same text and leaves the user's scroll position alone.
    const bool noteCame = note && (m_signOutNote->isHidden() || m_signOutNote->label()->text() != *note);
    m_signOutNote->setVisible(note.has_value());
    if (note) m_signOutNote->label()->setText(*note);
    if (noteCame) {
        // The note lengthens the form: the page scrolls so that the main button under it stays in the window.
        QTimer::singleShot(0, this, [this] {
            // Runs from the event loop, so the layout can first take in the longer form. The
            // screen is the timer's context object, so nothing runs if it is destroyed before
            // then.
            if (m_scroll && m_main) m_scroll->ensureWidgetVisible(m_main, 0, 24);
        });
    }

    showErrorLine();
    m_main->setText(titleOf(m_mode));
    // These lead to other ways of signing in, and the QR one sets the server itself, which must
    // not happen in the middle of a running submit(). The casts give the list a single element
    // type.
    for (QWidget* option : {static_cast<QWidget*>(m_qr), static_cast<QWidget*>(m_phone),
                            static_cast<QWidget*>(m_useWords)})
        option->setEnabled(!m_busy);

    // With the default server and the field closed there is nothing to show, so the button
    // disappears. Another server keeps it visible, so the user can see where the account will be
    // looked up.
    const bool serverButton = m_serverShown || m_state.server() != m_state.defaultServer();
    m_serverButton->setVisible(serverButton);
    if (m_serverShown) {
        m_serverButton->setText(QStringLiteral("Hide server address"));
    } else {
        const QString full = QStringLiteral("Server: ") + m_state.server();
        m_serverButton->setToolTip(full);
        // The address can be of any length: the caption is cut to 60 px less than the form's
        // width, and the tooltip carries it in full.
        m_serverButton->setText(m_serverButton->fontMetrics().elidedText(full, Qt::ElideRight, kFormWidth - 60));
    }
    m_server->setVisible(m_serverShown);
}

void WelcomeScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The limit is inclusive: a width of exactly kWideFrom is already wide. Adding an account
    // keeps the narrow layout at any width.
    setWide(!m_add && event->size().width() >= kWideFrom);
}

void WelcomeScreen::setWide(bool wide) {
    // Spares a refresh() on each step of a resize. isVisible() stays false until the window itself
    // is shown, so before that a wide layout is applied again on a repeated call, which only sets
    // the same values.
    if (wide == m_wide && m_brand->isVisible() == wide) return;
    m_wide = wide;
    m_brand->setVisible(wide);
    refresh();
}

// The refresh() is what greys out the other ways to sign in, as setBusy() on the main button
// covers that button alone.
void WelcomeScreen::setBusy(bool busy) {
    m_busy = busy;
    m_main->setBusy(busy);
    refresh();
}

// An empty text clears the line. The text is kept in m_error because refresh() and showVerdict()
// draw the line again later.
void WelcomeScreen::setError(const QString& text) {
    m_error = text;
    showErrorLine();
}

void WelcomeScreen::showErrorLine() {
    // A failure the username field already shows as its error is not said a second time under the form.
    const bool atTheField = m_username->note() == TextField::Note::Error && m_username->noteText() == m_error;
    // The outcome depends on the username's note, so whoever changes that note must come back
    // here, as showVerdict() does. Only an identical text counts as already shown; a different
    // failure appears under the form even while the field has an error.
    m_errorLabel->setText(m_error);
    m_errorLabel->setVisible(!m_error.isEmpty() && !atTheField);
}

// Closing the field hides it but keeps its text, which submit() goes on using. The refresh() comes
// first so that the field is visible when it receives the focus.
void WelcomeScreen::showServer(bool shown) {
    m_serverShown = shown;
    refresh();
    if (shown) m_server->editor()->setFocus();
}

void WelcomeScreen::chooseAge(const QString& band) {
    m_ageBand = band;
    refresh();
}

// The address as typed, even if it has not been set in the state yet; an empty field falls back to
// the server in use. Trailing slashes go, so "host//" becomes "host" and openPage() makes
// "host/terms" of it.
QString WelcomeScreen::typedServer() const {
    QString address = m_server->text().trimmed();
    if (address.isEmpty()) address = m_state.server();
    while (address.endsWith(u'/')) address.chop(1);
    return address;
}

// The pages come from the typed server, so someone choosing another server reads that server's
// terms before agreeing to them.
void WelcomeScreen::openPage(const QString& page) { openUrl(QUrl(typedServer() + u'/' + page)); }

// True means that the caller must stop; the reason is then already in the error line. The ways to
// submit, scan a code or use a phone number ask this before the address goes any further.
bool WelcomeScreen::refusedServer() {
    if (!AppState::plainRemote(m_server->text())) return false;
    setError(QStringLiteral("This server address isn't safe: use https://. Plain http:// only works for a "
                            "server on this computer."));
    return true;
}

void WelcomeScreen::leaveAfterSignIn() {
    // The signal goes out before the route is closed. Both callers do nothing more with the screen
    // afterwards, and that should stay so, as closing the route takes the screen off the
    // navigator.
    emit signedIn();
    if (!m_add) return;  // the root application shows the new account in place of this screen
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this)) navigator->close(route, true);
}

// ---- Username check ----

void WelcomeScreen::runUsernameCheck() {
    // Every change puts the check off again, so four quick keystrokes closer together than
    // kCheckDelay lead to one request, for the last text.
    m_checkTimer->stop();
    if (m_mode != Mode::New) return;
    // The field accepts capitals, but they are lowered here and in submit(), so "Kiwi.Z" is
    // checked and registered as "kiwi.z".
    const QString name = m_username->text().trimmed().toLower();
    // The old verdict belongs to the old name, so the note and the chips go at once and not only
    // when the next answer arrives.
    m_free.reset();
    m_message.reset();
    m_suggestions.clear();
    showVerdict();
    if (name.isEmpty()) return;
    // The number and the name are stored together for the timer's handler. Each scheduled check
    // gets a higher number, which is how checkUsername() tells a late answer from the current one.
    m_pendingCheck = ++m_checks;
    m_pendingName = name;
    m_checkTimer->start(kCheckDelay);
}

// The name and server are taken by value, because the timer handler's own variables are gone once
// this coroutine suspends. If check 3 for "kiwi" answers after check 4 for "kiwi.z" was scheduled,
// 3 no longer equals m_checks and the answer is dropped.
QCoro::Task<void> WelcomeScreen::checkUsername(quint64 serial, QString name, std::optional<QString> server) {
    QPointer<WelcomeScreen> self(this);
    const std::optional<UsernameVerdict> verdict = co_await m_state.usernameFree(name, server);
    // A newer change of the name, or a failed check, leaves the field as it is.
    if (!self || serial != m_checks || !verdict) co_return;
    m_free = verdict->available;
    m_message = verdict->available ? QStringLiteral("@") + name + QStringLiteral(" is free")
                                   : verdict->message.value_or(QStringLiteral("That username is taken."));
    m_suggestions = verdict->suggestions;
    showVerdict();
}

// m_free has three states: unset shows no note, true a good one, false an error. The verdict stays
// stored when the mode changes, so the mode is tested here as well.
void WelcomeScreen::showVerdict() {
    const bool show = m_mode == Mode::New && m_free.has_value();
    if (!show) m_username->setNote(TextField::Note::None);
    else m_username->setNote(*m_free ? TextField::Note::Good : TextField::Note::Error, m_message.value_or(QString()));
    // The error line depends on the note just set, so it is worked out again. The test is there
    // because buildForm() creates the username field before the error line.
    if (m_errorLabel) showErrorLine();
    QList<Chip*> chips;
    if (m_mode == Mode::New) {
        for (const QString& name : m_suggestions) {
            auto* chip = new Chip(QStringLiteral("@") + name);
            chip->setObjectName(QStringLiteral("suggestion-") + name);
            // The name is captured by value: setting the text starts runUsernameCheck(), which
            // clears m_suggestions while this handler is still running.
            connect(chip, &QAbstractButton::clicked, this, [this, name] {
                m_username->setText(name);  // runs the check
                m_username->moveCursorToEnd();
            });
            chips.append(chip);
        }
    }
    // refresh() comes through here often, so the row is left alone when it was empty and stays
    // empty.
    if (!chips.isEmpty() || !m_chips->chips().isEmpty()) m_chips->setChips(chips);
    m_chips->setVisible(!chips.isEmpty());
}

// ---- The main button ----

QCoro::Task<void> WelcomeScreen::submit() {
    // A second press, or a submit from a password field, does nothing while a request is under
    // way.
    if (m_busy) co_return;
    if (m_mode == Mode::New) {
        // Compared exactly as typed, without trimming; spaces at either end are part of the
        // password.
        if (m_password->text() != m_passwordAgain->text()) {
            setError(QStringLiteral("The two passwords are different."));
            co_return;
        }
        // registerAccount() below dereferences m_ageBand, so this test is a precondition and not
        // just a courtesy. chooseAge() only ever sets a value, so it still holds after the wait
        // for the server.
        if (!m_ageBand) {
            setError(QStringLiteral("Choose your age: 13-17 or 18+."));
            co_return;
        }
        if (!m_terms->isChecked()) {
            setError(QStringLiteral("Please agree to the terms of use and privacy policy."));
            co_return;
        }
    }
    if (refusedServer()) co_return;
    QPointer<WelcomeScreen> self(this);
    setBusy(true);
    setError({});
    // Fixed before the first wait: the mode switch stays usable while busy, and the request has to
    // match the mode that was checked above.
    const Mode mode = m_mode;
    const QString name = m_username->text().trimmed().toLower();
    bool done = false;
    QString failure;
    // A copy, since the caught exception ends with its handler while the refusal is needed further
    // down.
    std::optional<ApiException> refusal;
    try {
        // An emptied field keeps the address in use.
        const QString server = m_server->text().trimmed();
        // The server has to be set before the request that follows is sent. If setting it fails,
        // the handlers below treat that like a failed sign-in.
        co_await m_state.setServer(server.isEmpty() ? m_state.server() : server);
        if (!self) co_return;
        switch (mode) {
        case Mode::New:
            co_await m_state.registerAccount(*m_ageBand, m_displayName->text().trimmed(), m_email->text().trimmed(),
                                             m_invite->text().trimmed(), m_password->text(), name);
            break;
        case Mode::SignIn:
            co_await m_state.login(name, m_password->text());
            break;
        case Mode::Recover:
            co_await m_state.recover(name, m_words->text());
            break;
        }
        done = true;
    } catch (const ApiException& error) {
        failure = problems::errorText(error);
        // Only a refusal that reserved() marks is kept for the username field; other failures
        // reach the error line alone.
        if (error.reserved()) refusal = error;
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    // Needed for the failure path too: a request can throw after the screen has been destroyed,
    // and everything below uses members.
    if (!self) co_return;
    if (done) {
        // Comes before leaving, because leaveAfterSignIn() may close this screen's route.
        setBusy(false);
        leaveAfterSignIn();
        co_return;
    }
    // Set before showVerdict() below, which compares the username's note with m_error and hides
    // the lower line when both say the same.
    setError(failure);
    if (refusal) {
        // The refusal is newer than any check, so a waiting one is stopped and the raised number
        // makes an answer under way count as old: a check sent as number 7 comes back to find 8.
        m_checkTimer->stop();
        ++m_checks;  // an answer still on its way is older than this one
        m_free = false;
        m_message = refusal->friendly();
        m_suggestions = refusal->suggestions();
        showVerdict();
    }
    setBusy(false);
}

// ---- Phone sign-in ----

QCoro::Task<void> WelcomeScreen::openPhoneSignInHere() {
    if (m_busy) co_return;
    QPointer<WelcomeScreen> self(this);
    const QPointer<QWidget> caller(this);
    // Copied so that the text stays fixed, and stays alive, while the phone sign-in is open.
    const QString server = m_server->text();
    // This local hides the signal of the same name, which is why the emit below has to go through
    // this->.
    const bool signedIn = co_await openPhoneSignIn(caller, m_state, server, m_add);
    // Adding an account, the entry has closed this page already.
    if (self && signedIn) emit this->signedIn();
}

// ---- QR sign-in ----

QCoro::Task<void> WelcomeScreen::openQrSignIn() {
    if (m_busy || refusedServer()) co_return;
    QPointer<WelcomeScreen> self(this);
    QString failure;
    try {
        const QString server = m_server->text().trimmed();
        // Set before the QR screen opens, because that screen is given only the state and no
        // address.
        co_await m_state.setServer(server.isEmpty() ? m_state.server() : server);
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (!self) co_return;
    if (!failure.isEmpty()) {
        setError(failure);
        co_return;
    }
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    // Waits until the QR screen is closed. Closed without a result, it yields an empty QVariant,
    // which toBool() reads as false, and this form simply stays open.
    const QVariant result = co_await navigator->pushForResult(new QrSignInScreen(m_state), QStringLiteral("qr-sign-in"));
    if (!self) co_return;
    if (result.toBool()) leaveAfterSignIn();
}
