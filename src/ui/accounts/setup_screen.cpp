/*
 * Leads the user through a row of set-up pages that slide sideways. kinds() decides which pages
 * there are, buildPages() creates them, and refresh() brings the title, buttons and switches in
 * line with m_page, the session and AppState. next() saves what the current page holds, then moves
 * m_page and starts a slide, during which m_offset follows m_page and placePages() lays the pages
 * out. The saved preset and the phone options arrive later from the session, and the latter can
 * add a page. The last page, or skipping, ends in finish(), which runs the given callback or
 * closes the route.
 */
#include "ui/accounts/setup_screen.h"

#include <QFile>
#include <cmath>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/app/problem_texts.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/accounts/phone_screen.h"
#include "ui/accounts/profile_screen.h"
#include "ui/kit/avatars.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/choice_card.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// key is the value that is stored and compared with m_preset, so it must stay as the session knows
// it; title and line are just the words on the card.
struct PresetText {
    const char* key;
    const char* title;
    const char* line;
};
constexpr PresetText kPresets[] = {
    {"standard", "Standard", "Like WhatsApp: read ticks, typing and online are shown."},
    {"private", "Private", "People see a message arrived, not that you read it. Online and typing are hidden."},
    {"ghost", "Ghost", "Nothing shows: no ticks, no online, no typing."},
};

TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, QWidget* parent) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The thin bar under the top bar that fills with the pages passed.
class ProgressLine : public QWidget {
public:
    explicit ProgressLine(QWidget* parent) : QWidget(parent) {
        setFixedHeight(3);
        Theme::follow(this, [this] { update(); });
    }
    // Takes a share from 0 to 1 and does not clamp it. At 0.4 a bar 500 px wide is filled for 200
    // px.
    void set(double fraction) {
        m_fraction = fraction;
        update();
    }
    double fraction() const { return m_fraction; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), AppColors::line());
        painter.fillRect(QRectF(0, 0, width() * m_fraction, height()), AppColors::primary());
    }

private:
    double m_fraction = 0;
};

// A radio card: a bold title and a line under it, outlined, and filled softly when chosen.
QCoro::Task<void> patchName(QPointer<Session> session, QString name) {
    if (!session) co_return;
    Json body{{"display_name", name}};
    const QString path = QStringLiteral("/me");
    co_await session->api().patch(path, std::move(body));
}

// Any method other than "pattern" is shown as PIN. A pattern with biometric set reads "Pattern and
// fingerprint. Change it in Settings."
QString lockLine(const LockConfig& config) {
    return (config.method == QLatin1String("pattern") ? QStringLiteral("Pattern") : QStringLiteral("PIN")) +
           (config.biometric ? QStringLiteral(" and fingerprint") : QString()) + QStringLiteral(". Change it in Settings.");
}

}  // namespace

namespace {

// A function of its own rather than a coroutine lambda: the pointer is copied into the coroutine's
// frame, while a lambda's captures would be lost if the lambda were destroyed during the wait.
QCoro::Task<void> finishFirstRun(QPointer<AppState> state) {
    if (state) co_await state->finishSetup();
}

}  // namespace

// Passing a callback does more than end the set-up: it also makes systemBack() refuse to close the
// screen from the first page.
QWidget* makeFirstRunSetup(AppState& state) {
    QPointer<AppState> owner(&state);
    return new SetupScreen(state, [owner] { return finishFirstRun(owner); });
}

// These three return a reference to a shared slot that starts empty and is filled from elsewhere.
// An empty lock slot leaves out the lock page; the other two hide their tiles. They are read while
// the pages are built, so they have to be set before the screen is made.
SetupScreen::Opener& SetupScreen::openLocks() {
    static Opener opener;
    return opener;
}
SetupScreen::Opener& SetupScreen::openPanic() {
    static Opener opener;
    return opener;
}
SetupScreen::Opener& SetupScreen::openInvites() {
    static Opener opener;
    return opener;
}

SetupScreen::SetupScreen(AppState& state, std::function<QCoro::Task<void>()> done, QWidget* parent)
    : QWidget(parent), m_state(&state), m_done(std::move(done)) {
    setObjectName(QStringLiteral("setup-screen"));
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* ground = new GroundPage(this);
    outer->addWidget(ground);
    // Without a session there is nothing to set up: only the plain ground remains, with no pages,
    // no slide and no connections.
    if (!session()) return;

    auto* column = new QVBoxLayout(ground);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new TopBar(QString(), false, ground);
    // Putting the back button in front of the title needs insertWidget(), which a plain QLayout
    // lacks. The cast relies on the bar using a QHBoxLayout.
    auto* barRow = static_cast<QHBoxLayout*>(bar->layout());
    GlyphButton* backButton = TopBar::makeBack(bar);
    backButton->setObjectName(QStringLiteral("setup-back"));
    connect(backButton, &QAbstractButton::clicked, this, [this] { back(); });
    barRow->insertWidget(0, backButton);
    m_backButton = backButton;
    m_title = bar->title();
    m_title->setObjectName(QStringLiteral("setup-title"));
    auto* skip = new TextButton(QStringLiteral("Skip set-up"), bar);
    skip->setObjectName(QStringLiteral("setup-skip-all"));
    // Ends the set-up from whichever page is showing without going through next(), so a typed name
    // or a newly chosen preset on that page is not saved.
    connect(skip, &QPushButton::clicked, this, [this] { BugLog::runUncaught(finish()); });
    barRow->addWidget(skip);
    barRow->setContentsMargins(TopBar::kSide, 0, 12, 1);
    column->addWidget(bar);
    m_progress = new ProgressLine(ground);
    m_progress->setObjectName(QStringLiteral("setup-progress"));
    column->addWidget(m_progress);

    // Has no layout on purpose: placePages() sets the pages' geometry by hand, which a layout
    // would undo.
    m_viewport = new QWidget(ground);
    m_viewport->setObjectName(QStringLiteral("setup-pages"));
    m_viewport->installEventFilter(this);
    column->addWidget(m_viewport, 1);

    auto* bottom = new QWidget(ground);
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(8, 10, 8, 18);
    bottomRow->setSpacing(8);
    m_later = new TextButton(QStringLiteral("Not now"), bottom);
    m_later->setObjectName(QStringLiteral("setup-later"));
    // Takes the same step as Next, so the name or preset on the page is saved this way too.
    connect(m_later, &QPushButton::clicked, this, [this] { BugLog::runUncaught(next()); });
    bottomRow->addWidget(m_later);
    bottomRow->addStretch(1);
    m_next = new FilledButton(QStringLiteral("Next"), false, bottom);
    m_next->setObjectName(QStringLiteral("setup-next"));
    m_next->setMinimumWidth(140);
    connect(m_next, &QPushButton::clicked, this, [this] { BugLog::runUncaught(next()); });
    bottomRow->addWidget(m_next);
    column->addWidget(new Narrow(bottom, Narrow::kPage, ground));

    m_slide = new QVariantAnimation(this);
    m_slide->setDuration(250);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    // The animated value is a position counted in pages, so 1.5 means halfway between the second
    // and the third page.
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_offset = value.toDouble();
        placePages();
    });

    // The pages come first because refresh() counts them and fills in their tiles. The two
    // requests start last, since their answers rebuild or refresh what was made here.
    buildPages();
    refresh();
    connect(&state, &AppState::changed, this, [this] { refresh(); });
    BugLog::runUncaught(readPreset());
    BugLog::runUncaught(readPhoneOptions());
}

// Null once the state is gone or has no session, so callers must check it each time, and again
// after a wait.
Session* SetupScreen::session() const { return m_state ? m_state->session() : nullptr; }

// The list is in display order and has 4 to 6 entries: four fixed ones, plus people and lock when
// available. People must stay at index 2, as takePhoneOptions() relies on it.
QList<SetupScreen::Kind> SetupScreen::kinds() const {
    QList<Kind> list{Kind::Profile, Kind::Privacy};
    if (m_showPeople) list << Kind::People;
    // The lock page only leads to the app-lock settings: without them it is left out.
    if (openLocks()) list << Kind::Lock;
    list << Kind::Safety << Kind::Notifications;
    return list;
}

// m_page counts from 0 and the title from 1: page 1 of five reads "Set up (2 of 5)".
QString SetupScreen::title() const {
    return QStringLiteral("Set up (") + QString::number(m_page + 1) + QStringLiteral(" of ") +
           QString::number(pageCount()) + QLatin1Char(')');
}

bool SetupScreen::sliding() const { return m_slide && m_slide->state() == QAbstractAnimation::Running; }

// ---- Pages ----

void SetupScreen::buildPages() {
    // Widgets that already exist are used again and only missing kinds are made. A name typed
    // before the people page joins is therefore kept, and the member pointers into the old pages
    // stay valid.
    const QList<Kind> wanted = kinds();
    QList<std::pair<Kind, QWidget*>> pages;
    for (Kind kind : wanted) {
        QWidget* page = nullptr;
        for (const auto& [have, widget] : m_pages)
            if (have == kind) page = widget;
        pages.append({kind, page ? page : makePage(kind)});
    }
    m_pages = pages;
    placePages();
}

// Builds one page and keeps pointers to the parts that refresh() updates later. Tiles made here
// with empty texts get them from refresh(), so a call to it must follow before the page is read.
QWidget* SetupScreen::makePage(Kind kind) {
    Session* own = session();
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    const auto head = [&](Icon icon, const QString& title, const QString& text) {
        column->addWidget(new IconView(icon, 48, &AppColors::primary, body), 0, Qt::AlignLeft);
        column->addSpacing(4);
        auto* heading = wrapped(title, AppFonts::font(24, QFont::Bold), &AppColors::ink, body);
        heading->setObjectName(QStringLiteral("setup-page-title"));
        column->addWidget(heading);
        column->addWidget(wrapped(text, AppFonts::body(), &AppColors::muted, body));
        column->addSpacing(10);
    };
    QString key;
    switch (kind) {
        case Kind::Profile: {
            key = QStringLiteral("profile");
            const QString username = m_state->activeAccount() ? m_state->activeAccount()->username() : QString();
            head(Icon::Person, QStringLiteral("What should people call you?"),
                 QStringLiteral("Your name and photo are what people see in their chats with you. Your username stays @") +
                     username + QStringLiteral("."));
            auto* photoRow = new QHBoxLayout;
            photoRow->setSpacing(18);
            m_avatarHolder = new QWidget(body);
            m_avatarHolder->setFixedSize(88, 88);
            // The layout installs itself on the holder, which is why the next line can fetch it
            // with layout(). redrawAvatar() needs it to be there.
            new QVBoxLayout(m_avatarHolder);
            m_avatarHolder->layout()->setContentsMargins(0, 0, 0, 0);
            photoRow->addWidget(m_avatarHolder);
            m_photoButton = new IconTextButton(Icon::PhotoCamera, QStringLiteral("Add a photo"),
                                               IconTextButton::Look::Outlined, body);
            m_photoButton->setObjectName(QStringLiteral("setup-photo"));
            connect(m_photoButton, &QPushButton::clicked, this, [this] { BugLog::runUncaught(pickPhoto()); });
            photoRow->addWidget(m_photoButton, 0, Qt::AlignVCenter);
            photoRow->addStretch(1);
            column->addLayout(photoRow);
            column->addSpacing(8);
            TextFieldOptions options;
            options.label = QStringLiteral("Your name");
            options.inputHints = Qt::ImhPreferUppercase;
            m_name = new TextField(options, body);
            m_name->setObjectName(QStringLiteral("setup-name"));
            m_name->line()->setMaxLength(kNameMax);
            const std::optional<QString> shown =
                m_state->activeAccount() ? m_state->activeAccount()->displayName() : std::nullopt;
            // Filled before textChanged is connected, so this does not draw the avatar; the call
            // at the end of the case draws it once.
            m_name->setText(shown.value_or(QString()));
            connect(m_name, &TextField::textChanged, this, [this] { redrawAvatar(); });
            connect(m_name, &TextField::submitted, this, [this] { BugLog::runUncaught(next()); });
            column->addWidget(m_name);
            redrawAvatar();
            break;
        }
        case Kind::Privacy: {
            key = QStringLiteral("privacy");
            head(Icon::Lock, QStringLiteral("How private should new chats be?"),
                 QStringLiteral("Every chat has its own privacy rules. This is where new chats start; you can change any "
                                "chat later from its menu."));
            m_presetCards.clear();
            for (const PresetText& preset : kPresets) {
                auto* card = new ChoiceCard(QLatin1String(preset.title), QLatin1String(preset.line), body);
                const QString value = QLatin1String(preset.key);
                card->setObjectName(QStringLiteral("setup-preset-") + value);
                // refresh() reads this property back to find the card whose value equals m_preset.
                card->setProperty("preset", value);
                connect(card, &QAbstractButton::clicked, this, [this, value] { choosePreset(value); });
                m_presetCards << card;
                column->addWidget(card);
            }
            column->addSpacing(6);
            m_ring = new SwitchTile(Icon::RingVolume, QStringLiteral("Let callers see when Quilvaret is ringing"),
                                    QStringLiteral("Off: they see \"Calling…\" until you answer, so they can't tell your "
                                                   "computer is on"),
                                    own && own->ringVisible(), body);
            m_ring->setObjectName(QStringLiteral("setup-ring-visible"));
            m_ring->layout()->setContentsMargins(8, 12, 8, 12);
            // The session can go away while the switch is still on screen, so the slot holds a
            // guarded pointer and then does nothing.
            QPointer<Session> watched(own);
            connect(m_ring, &SwitchTile::toggledByUser, this, [this, watched](bool on) {
                if (watched) BugLog::runUncaught(watched->setRingVisible(on));
                refresh();
            });
            column->addWidget(m_ring);
            break;
        }
        case Kind::People: {
            key = QStringLiteral("people");
            head(Icon::Contacts, QStringLiteral("Find people you know"),
                 QStringLiteral("Optional. Your number is never shown to anyone."));
            m_phoneTile = new Tile(Icon::Phone, QString(), QStringLiteral("So people who have it can find you, if you let them"),
                                   body);
            m_phoneTile->setObjectName(QStringLiteral("setup-phone"));
            m_phoneTile->layout()->setContentsMargins(8, 12, 8, 12);
            addTrailingIcon(m_phoneTile, Icon::ChevronRight);
            connect(m_phoneTile, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(openPhone()); });
            column->addWidget(m_phoneTile);
            break;
        }
        case Kind::Lock: {
            key = QStringLiteral("lock");
            head(Icon::PhonelinkLock, QStringLiteral("Lock Quilvaret"),
                 QStringLiteral("A PIN or a pattern to open the app, so nobody who sits down at your computer "
                                "can read your chats."));
            m_lockTile = new Tile(Icon::Lock, QString(), QString(), body);
            m_lockTile->setObjectName(QStringLiteral("setup-lock"));
            m_lockTile->layout()->setContentsMargins(8, 12, 8, 12);
            addTrailingIcon(m_lockTile, Icon::ChevronRight);
            connect(m_lockTile, &QAbstractButton::clicked, this,
                    [this] { BugLog::runUncaught(openOther(openLocks())); });
            column->addWidget(m_lockTile);
            break;
        }
        case Kind::Safety: {
            key = QStringLiteral("safety");
            head(Icon::Sos, QStringLiteral("The panic alarm"),
                 QStringLiteral("Held for a few seconds, the SOS button records audio in secret, keeps it safe on other "
                                "devices and alerts the people you trust. It is always on the lock screen."));
            m_sos = new SwitchTile(Icon::Sos, QStringLiteral("SOS button on my chats too"),
                                   QStringLiteral("At the top of the chat list"), m_state->panicShortcut(), body);
            m_sos->setObjectName(QStringLiteral("setup-sos"));
            m_sos->layout()->setContentsMargins(8, 12, 8, 12);
            QPointer<AppState> state = m_state;
            connect(m_sos, &SwitchTile::toggledByUser, this, [state](bool on) {
                if (state) BugLog::runUncaught(state->setPanicShortcut(on));
            });
            column->addWidget(m_sos);
            auto* trusted = new Tile(Icon::Groups, QStringLiteral("Add people you trust"),
                                     QStringLiteral("They are told, and keep a copy, when you use the alarm"), body);
            trusted->setObjectName(QStringLiteral("setup-trusted"));
            trusted->layout()->setContentsMargins(8, 12, 8, 12);
            addTrailingIcon(trusted, Icon::ChevronRight);
            connect(trusted, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(openOther(openPanic())); });
            column->addWidget(trusted);
            // Visibility is settled once, here; refresh() does not look at it again.
            trusted->setVisible(bool(openPanic()));
            break;
        }
        case Kind::Notifications: {
            key = QStringLiteral("notifications");
            head(Icon::Notifications, QStringLiteral("Notifications"),
                 QStringLiteral("What a new message's notification shows. Locked and hidden chats never show their "
                                "words."));
            m_preview = new SwitchTile(Icon::ChatBubbleOutline, QStringLiteral("Show the message text"),
                                       QStringLiteral("Off: just \"New message\""), m_state->notifPreview(), body);
            m_preview->setObjectName(QStringLiteral("setup-preview"));
            m_preview->layout()->setContentsMargins(8, 12, 8, 12);
            QPointer<AppState> state = m_state;
            connect(m_preview, &SwitchTile::toggledByUser, this, [state](bool on) {
                if (state) BugLog::runUncaught(state->setNotifPreview(on));
            });
            column->addWidget(m_preview);
            auto* invite = new Tile(Icon::PersonAdd, QStringLiteral("Invite friends"),
                                    QStringLiteral("Send your link. Whoever joins starts in a chat with you."), body);
            invite->setObjectName(QStringLiteral("setup-invite"));
            invite->layout()->setContentsMargins(8, 12, 8, 12);
            addTrailingIcon(invite, Icon::ChevronRight);
            connect(invite, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(openOther(openInvites())); });
            column->addWidget(invite);
            invite->setVisible(bool(openInvites()));
            column->addSpacing(10);
            column->addWidget(wrapped(QStringLiteral("That's it. All of this is in Settings if you change your mind."),
                                      AppFonts::body(), &AppColors::muted, body));
            break;
        }
    }
    column->addStretch(1);
    QScrollArea* scroll = scrollingColumn(body, Narrow::kPage, pagePadding(this, {.bottom = 24, .sides = 24, .top = 28}));
    // Changing a widget's parent hides it, so show() is needed below, above all for a page added
    // when the window is already up. Its place is set afterwards by placePages().
    scroll->setParent(m_viewport);
    scroll->setObjectName(QStringLiteral("setup-page-") + key);
    scroll->show();
    return scroll;
}

// Runs on every change of the name field, so the picture follows the typing. A name of only spaces
// counts as none and the account's label is used instead.
void SetupScreen::redrawAvatar() {
    Session* own = session();
    if (!own || !m_avatarHolder) return;
    const QString typed = m_name ? m_name->text() : QString();
    const QString label = !typed.trimmed().isEmpty() ? typed
                          : m_state->activeAccount() ? m_state->activeAccount()->label()
                                                     : QString();
    const Json* avatar = own->user() ? json::find(*own->user(), "avatar") : nullptr;
    // Stays empty when the user record has no avatar, which also decides between "Add a photo" and
    // "Change photo".
    const std::optional<qint64> version = avatar ? json::toInt(*avatar) : std::nullopt;
    // takeAt() hands the item over without deleting anything. The widget and its item are separate
    // objects, and the widget has to be read from the item before that is deleted.
    while (QLayoutItem* item = m_avatarHolder->layout()->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* picture = new PersonAvatar(*own, label, own->account().userId(), version, 88, m_avatarHolder);
    picture->setObjectName(QStringLiteral("setup-avatar"));
    m_avatarHolder->layout()->addWidget(picture);
    if (m_photoButton) m_photoButton->setText(version ? QStringLiteral("Change photo") : QStringLiteral("Add a photo"));
}

// The one place that writes state into the controls; other methods change a member and then call
// this. It can run at any time and as often as needed, since it just copies values, and it skips
// parts whose page was not made.
void SetupScreen::refresh() {
    if (!m_title) return;
    m_title->setText(title());
    // The cast to double avoids integer division, which would give 0 on all but the last page. The
    // first of five pages shows 0.2 and the last fills the bar.
    static_cast<ProgressLine*>(m_progress)->set(double(m_page + 1) / pageCount());
    m_backButton->setVisible(m_page > 0);
    const bool last = m_page == pageCount() - 1;
    m_later->setVisible(!last);
    m_next->setText(last ? QStringLiteral("Start chatting") : QStringLiteral("Next"));
    m_next->setEnabled(!m_saving);
    // A preset that matches no card leaves them all unchecked.
    for (QWidget* card : m_presetCards)
        static_cast<QAbstractButton*>(card)->setChecked(card->property("preset").toString() == m_preset);
    Session* own = session();
    if (m_ring && own) m_ring->setOn(own->ringVisible());
    if (m_sos && m_state) m_sos->setOn(m_state->panicShortcut());
    if (m_preview && m_state) m_preview->setOn(m_state->notifPreview());
    if (m_lockTile && m_state) {
        const LockConfig& config = m_state->lockConfig();
        if (config.enabled) {
            m_lockTile->set(Icon::CheckCircle, QStringLiteral("The app lock is on"), lockLine(config));
            if (auto* icon = m_lockTile->findChild<IconView*>()) icon->setIcon(Icon::CheckCircle, &AppColors::good);
        } else {
            m_lockTile->set(Icon::Lock, QStringLiteral("Set up the app lock"), QStringLiteral("PIN or pattern"));
        }
    }
    if (m_phoneTile) {
        // Until the server has answered, an empty object stands in, so each flag is false and the
        // tile stays hidden.
        const Json options = m_phoneOptions.value_or(Json::object());
        // has_phone counts here though not in takePhoneOptions(): a number already saved keeps its
        // tile even when no way to add one is offered, but does not bring the page in by itself.
        const bool offered = json::flag(options, "whatsapp") || json::flag(options, "sms_in") ||
                             json::flag(options, "sms_code") || json::flag(options, "has_phone");
        m_phoneTile->setVisible(offered);
        m_phoneTile->set(Icon::Phone,
                         json::flag(options, "has_phone")
                             ? QStringLiteral("Your number: ") + json::string(options, "phone")
                             : QStringLiteral("Add my phone number"),
                         QStringLiteral("So people who have it can find you, if you let them"));
    }
}

// A page's left edge is its distance from m_offset times the width. At width 600 and offset 0.5,
// page 0 is at -300, page 1 at 300, and page 2 is 1.5 away and hidden. A distance of exactly 1 is
// hidden too, so one page is visible at rest.
void SetupScreen::placePages() {
    if (!m_viewport) return;
    const QSize size = m_viewport->size();
    for (int i = 0; i < m_pages.size(); ++i) {
        QWidget* page = m_pages[i].second;
        page->setGeometry(int((i - m_offset) * size.width()), 0, size.width(), size.height());
        // Pages out of sight take no keyboard focus.
        page->setVisible(std::abs(i - m_offset) < 1.0);
    }
}

void SetupScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placePages();
}

bool SetupScreen::eventFilter(QObject* watched, QEvent* event) {
    // The viewport can get its new size from the layout after this screen's own resizeEvent() has
    // run, so its resize is watched as well.
    if (watched == m_viewport && event->type() == QEvent::Resize) placePages();
    return QWidget::eventFilter(watched, event);
}

void SetupScreen::slideTo(int page) {
    m_slide->stop();
    m_slide->setStartValue(m_offset);
    m_slide->setEndValue(double(page));
    m_slide->start();
}

// ---- Steps ----

QCoro::Task<void> SetupScreen::next() {
    QPointer<SetupScreen> self(this);
    if (m_saving) co_return;
    // Takes the focus off a field before its page slides out of sight.
    if (QWidget* focused = focusWidget()) focused->clearFocus();
    const Kind kind = m_pages.value(m_page).first;
    if (kind == Kind::Profile) {
        // saveName() shows its own error and returns as usual, so a failed save does not hold the
        // user on this page. The preset below is treated the same way.
        co_await saveName();
        if (!self) co_return;
    } else if (kind == Kind::Privacy) {
        if (Session* own = session()) {
            QPointer<Session> watched(own);
            try {
                co_await own->setDefaultPreset(m_preset);
            } catch (const std::exception& error) {
                if (self) toast(this, problems::errorText(error));
            }
            if (!self) co_return;
        }
    }
    // Compared only after the waits, because the people page may have joined meanwhile and made
    // the list longer.
    if (m_page >= pageCount() - 1) {
        co_await finish();
        co_return;
    }
    ++m_page;
    refresh();
    slideTo(m_page);
}

// Saves nothing; the fields keep what was typed, as the pages are not destroyed.
void SetupScreen::back() {
    if (m_page <= 0) return;
    --m_page;
    refresh();
    slideTo(m_page);
}

// True tells the caller to close the screen. That happens only on the first page and without a
// callback; with one, going back from the first page does nothing, so the user must finish or
// skip.
bool SetupScreen::systemBack() {
    if (m_page == 0 && !m_done) return true;
    back();
    return false;
}

void SetupScreen::keyPressEvent(QKeyEvent* event) {
    // Returning without the base class leaves the event accepted, so the key does not reach a
    // parent. Alt must be the only modifier held with Left.
    if (event->key() == Qt::Key_Escape || (event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier)) {
        if (systemBack())
            if (Navigator* navigator = Navigator::of(this))
                if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant());
        return;
    }
    QWidget::keyPressEvent(event);
}

QCoro::Task<void> SetupScreen::finish() {
    if (m_done) {
        // The callback can lead to this screen being destroyed while its task still runs, so a
        // copy is kept in the coroutine's frame and no member is used afterwards.
        std::function<QCoro::Task<void>()> done = m_done;
        co_await done();
        co_return;
    }
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant());
}

// An empty or unchanged name sends no request, so clearing the field leaves the old name in place.
// Otherwise the server is asked first and the local account is updated only if that did not throw.
QCoro::Task<void> SetupScreen::saveName() {
    QPointer<SetupScreen> self(this);
    Session* own = session();
    if (!own || !m_name || !m_state) co_return;
    const QString name = m_name->text().trimmed();
    const std::optional<Account>& account = m_state->activeAccount();
    const QString current = account ? account->displayName().value_or(QString()) : QString();
    if (name.isEmpty() || name == current) co_return;
    // Makes next() return at once and, through refresh(), disables the Next button, so a second
    // press cannot send the name twice.
    m_saving = true;
    refresh();
    // Read before the wait, so that the name goes to the account it was typed for even if another
    // one becomes active meanwhile.
    const QString accountId = own->account().id();
    QPointer<AppState> state = m_state;
    try {
        QPointer<Session> watched(own);
        co_await patchName(watched, name);
        const std::optional<QString> saved = name;
        if (state) co_await state->updateDisplayName(accountId, saved);
    } catch (const std::exception& error) {
        if (self) toast(this, problems::errorText(error));
    }
    if (!self) co_return;
    // Reached after success and failure alike; without it the button would stay disabled after an
    // error.
    m_saving = false;
    refresh();
}

// Only marks the card. The choice is sent when next() leaves the privacy page.
void SetupScreen::choosePreset(const QString& preset) {
    m_preset = preset;
    refresh();
}

QCoro::Task<void> SetupScreen::readPreset() {
    QPointer<SetupScreen> self(this);
    Session* own = session();
    if (!own) co_return;
    try {
        const QString preset = co_await own->defaultPreset();
        if (!self) co_return;
        m_preset = preset;
        refresh();
    } catch (const std::exception&) {
        // "standard" stays.
    }
}

// The people page goes in at index 2, behind pages 0 and 1, so while m_page is below 2 it still
// points at the same page after the insertion. With m_page at 2 or more, it would suddenly mean
// another page. The title's total changes, so refresh() follows even when no page is added.
void SetupScreen::takePhoneOptions(Json options) {
    m_phoneOptions = std::move(options);
    const bool offered = json::flag(*m_phoneOptions, "whatsapp") || json::flag(*m_phoneOptions, "sms_in") ||
                         json::flag(*m_phoneOptions, "sms_code");
    // Once the privacy page is behind, the people page never joins in this run.
    if (offered && m_page < 2 && !m_showPeople) {
        m_showPeople = true;
        buildPages();
    }
    refresh();
}

QCoro::Task<void> SetupScreen::readPhoneOptions() {
    QPointer<SetupScreen> self(this);
    Session* own = session();
    if (!own) co_return;
    try {
        Json options = co_await own->api().get(QStringLiteral("/me/phone/options"));
        // An answer that is not an object is dropped, as the flags are looked up by key.
        if (self && options.is_object()) takePhoneOptions(std::move(options));
    } catch (const std::exception&) {
        // No people page.
    }
}

QCoro::Task<void> SetupScreen::openPhone() {
    QPointer<SetupScreen> self(this);
    Session* own = session();
    Navigator* navigator = Navigator::root(this);
    if (!own || !navigator) co_return;
    co_await navigator->pushForResult(new PhoneScreen(*own), QStringLiteral("phone"));
    if (!self) co_return;
    // The number may have been added or removed on the phone screen, so the options are read again
    // and the tile shows what the server now holds.
    co_await readPhoneOptions();
}

// The opener is passed by value, which keeps it alive in this coroutine while it runs. The refresh
// afterwards shows what was changed there, such as an app lock just turned on.
QCoro::Task<void> SetupScreen::openOther(Opener opener) {
    QPointer<SetupScreen> self(this);
    if (!m_state || !opener) co_return;
    co_await opener(this, *m_state);
    if (self) refresh();
}

QCoro::Task<void> SetupScreen::pickPhoto() {
    QPointer<SetupScreen> self(this);
    QCoro::Task<bool> choosing = ProfileScreen::choosePhoto(this, session());
    const bool chosen = co_await std::move(choosing);
    // Only a photo that was really set needs a new picture; redrawAvatar() then takes the version
    // from the session's user record.
    if (chosen && self) redrawAvatar();
}
