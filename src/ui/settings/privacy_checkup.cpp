/*
 * Builds a four-step page of privacy choices and keeps it in line with the app state and the
 * session. The constructor creates the widgets of all steps once; after that redraw() only updates
 * them, and it runs on each change signal and after the page's own actions. The photo, status and
 * notification controls show what the session or state holds, while the preset comes from
 * m_preset, the page's own copy, which readPreset() fills from the session. Choices are sent by
 * detached coroutines, which hold QPointers because the page may close while they wait.
 */
#include "ui/settings/privacy_checkup.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/settings/privacy_rules.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choice_card.h"
#include "ui/kit/common.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/stepper.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/settings/safety_screen.h"
#include "ui/settings/settings_screen.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

// Defined here and only declared in the header, where the cards() template names it. value is the
// word that is stored and compared; title and line are what the user reads.
struct PrivacyCheckupScreen::CardText {
    const char* value;
    const char* title;
    const char* line;
};

namespace {

// The titles array, the constructor's loop and the choice between Next and Done all depend on this
// number, and stepContent() needs a case for each step below it.
constexpr int kSteps = 4;
using CardText = PrivacyCheckupScreen::CardText;
constexpr CardText kPresetCards[] = {
    {"standard", "Standard", "Like WhatsApp: read ticks, typing and online are shown."},
    {"private", "Private", "People see a message arrived, not that you read it. Online and typing are hidden."},
    {"ghost", "Ghost", "Nothing shows: no ticks, no online, no typing."},
};
constexpr CardText kPhotoCards[] = {
    {"everyone", "Everyone sees my photo", "Anyone who finds you."},
    {"contacts", "People I chat with", "Only people you have accepted a chat with."},
    {"nobody", "Nobody", "Your initials instead."},
};

// Creating the layout with the widget as parent installs it there, so this is for a widget that
// has no layout yet.
QVBoxLayout* column(QWidget* widget, int spacing = 10) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

PrivacyCheckupScreen::PrivacyCheckupScreen(AppState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    setObjectName(QStringLiteral("privacy-checkup"));
    QVBoxLayout* outer = barredPage(this, QStringLiteral("Privacy check-up")).column;

    auto* body = new QWidget;
    auto* layout = column(body, 0);
    m_stepper = new Stepper(body);
    m_stepper->setObjectName(QStringLiteral("checkup-stepper"));
    const char* titles[kSteps] = {"Who can reach you", "How new chats start", "Your photo and status views", "This device"};
    // The steps have to be built in order: each stepContent() call appends one entry to
    // m_controls, and redraw() takes the index in that list as the step number.
    for (int step = 0; step < kSteps; ++step)
        m_stepper->addStep(QString::fromUtf8(titles[step]), stepContent(body, step));
    m_stepper->setSubtitle(0, QStringLiteral("Strangers, message requests, blocked people"));
    connect(m_stepper, &Stepper::headerTapped, this, [this](int step) { goTo(step); });
    layout->addWidget(m_stepper);
    outer->addWidget(scrollingColumn(body, Narrow::kPage, pagePadding(this, {.bottom = 40, .sides = 8, .top = 12})), 1);

    connect(&state, &AppState::changed, this, [this] { redraw(); });
    if (Session* session = state.session()) connect(session, &Session::changed, this, [this] { redraw(); });
    redraw();

    // The stored default replaces "standard" once it is read.
    runDetached(readPreset(QPointer<PrivacyCheckupScreen>(this), state.session()), "settings");
}

// Static, with guarded pointers as parameters, so that the coroutine's frame holds its own copies
// and doesn't touch a closed page after the wait. Without a session the screen keeps "standard".
QCoro::Task<void> PrivacyCheckupScreen::readPreset(QPointer<PrivacyCheckupScreen> self, QPointer<Session> session) {
    if (!self || !session) co_return;
    QCoro::Task<QString> reading = session->defaultPreset();
    const QString preset = co_await std::move(reading);
    if (!self) co_return;
    self->m_preset = preset;
    self->redraw();
}

// N is deduced from the table, so a new line in it becomes a new card with no count to update.
// Each card gets its own copy of the callback and its value; the returned list lets redraw() find
// the card to check.
template <size_t N>
QList<PrivacyCheckupScreen::Card> PrivacyCheckupScreen::cards(QWidget* content, QVBoxLayout* layout, const CardText (&texts)[N],
                                                              const QString& prefix, std::function<void(QString)> chosen) {
    QList<Card> made;
    for (const CardText& text : texts) {
        auto* card = new ChoiceCard(QString::fromUtf8(text.title), QString::fromUtf8(text.line),
                                    ChoiceCard::Look{.radius = 14, .accentMark = true, .filled = true}, content);
        const QString value = QString::fromLatin1(text.value);
        card->setObjectName(prefix + value);
        connect(card, &QAbstractButton::clicked, this, [chosen, value] { chosen(value); });
        layout->addWidget(card);
        made.append({card, value});
    }
    return made;
}

// Creates one step's widgets and stores those that redraw() updates later in members. It is meant
// to run once per step, since a second run would append to m_controls again and shift the indexes.
QWidget* PrivacyCheckupScreen::stepContent(QWidget* body, int step) {
    auto* content = new QWidget(body);
    auto* layout = column(content);
    Session* session = m_state ? m_state->session() : nullptr;
    switch (step) {
    case 0: {
        auto* text = new TextLabel(QStringLiteral("Anyone who knows your username can send you a message request; you "
                                                  "choose to accept it, and calls from them never ring. A contact PIN "
                                                  "means strangers need it (or your contact link) first."),
                                   AppFonts::font(14), &AppColors::ink, content);
        text->setWordWrap(true);
        layout->addWidget(text);
        auto* reach = new IconTextButton(Icon::Shield, QStringLiteral("Contact PIN, contact link, blocked people"),
                                         IconTextButton::Look::Outlined, content);
        reach->setObjectName(QStringLiteral("checkup-reach"));
        connect(reach, &QPushButton::clicked, this, [this] {
            // The session is looked up at the tap and not kept from the time of building, as it
            // may have gone since then.
            if (Session* now = m_state ? m_state->session() : nullptr)
                SettingsScreen::push(this, new SafetyScreen(*now), QStringLiteral("SafetyScreen"));
        });
        layout->addWidget(reach, 0, Qt::AlignLeft);
        break;
    }
    case 1:
        m_presetCards = cards(content, layout, kPresetCards, QStringLiteral("checkup-preset-"),
                              [this](QString value) { runDetached(setPreset(std::move(value)), "settings"); });
        break;
    case 2:
        m_photoCards = cards(content, layout, kPhotoCards, QStringLiteral("checkup-photo-"),
                             [this](QString value) { runDetached(setPhoto(std::move(value)), "settings"); });
        m_statusViews = new SwitchTile(Icon::CheckCircleOutline, QStringLiteral("Let people see I viewed their status"),
                                       QString(), session && session->sendsStatusViews(), content);
        m_statusViews->set(Icon::CheckCircleOutline, QStringLiteral("Let people see I viewed their status"), QString());
        m_statusViews->setObjectName(QStringLiteral("checkup-status-views"));
        m_statusViews->layout()->setContentsMargins(8, 8, 8, 8);
        connect(m_statusViews, &SwitchTile::toggledByUser, this, [this](bool on) {
            // redraw() sets the switch from the session and not from the tapped position. The new
            // position therefore shows once the session holds it and the page is redrawn.
            redraw();
            if (Session* now = m_state ? m_state->session() : nullptr) runDetached(now->setSendsStatusViews(on), "settings");
        });
        layout->addWidget(m_statusViews);
        break;
    case 3:
        m_previews = new SwitchTile(Icon::Notifications, QStringLiteral("Show message text in notifications"),
                                    QStringLiteral("Off: just \"New message\""), m_state && m_state->notifPreview(), content);
        m_previews->setObjectName(QStringLiteral("checkup-previews"));
        m_previews->layout()->setContentsMargins(8, 8, 8, 8);
        connect(m_previews, &SwitchTile::toggledByUser, this, [this](bool on) {
            redraw();
            if (m_state) runDetached(m_state->setNotifPreview(on), "settings");
        });
        layout->addWidget(m_previews);
        // The app lock's own screen is given by the app lock's settings; without it the row is left out.
        if (SettingsHooks::locksScreen) {
            m_lock = new Tile(Icon::Lock, QString(), QString(), content);
            m_lock->setObjectName(QStringLiteral("checkup-lock"));
            m_lock->layout()->setContentsMargins(8, 8, 8, 8);
            addTrailingIcon(m_lock, Icon::ChevronRight);
            connect(m_lock, &QAbstractButton::clicked, this, [this] {
                // Both are tested again at the tap, because the state may be gone by then and is
                // dereferenced here.
                if (m_state && SettingsHooks::locksScreen)
                    SettingsScreen::push(this, SettingsHooks::locksScreen(*m_state), QStringLiteral("LocksScreen"));
            });
            layout->addWidget(m_lock);
        }
        break;
    default:
        break;
    }
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 0);
    buttons->setSpacing(8);
    Controls controls;
    // With four steps, step 3 gets Done and steps 0 to 2 get Next. Step 0 has no Back button, so
    // its controls.back stays null.
    controls.next = new FilledButton(step == kSteps - 1 ? QStringLiteral("Done") : QStringLiteral("Next"), false, content);
    connect(controls.next, &QPushButton::clicked, this, [this, step] {
        if (step == kSteps - 1) {
            done();
        } else {
            goTo(step + 1);
        }
    });
    buttons->addWidget(controls.next);
    if (step > 0) {
        controls.back = new TextButton(QStringLiteral("Back"), content);
        controls.back->setObjectName(QStringLiteral("checkup-back"));
        connect(controls.back, &QPushButton::clicked, this, [this, step] { goTo(step - 1); });
        buttons->addWidget(controls.back);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    m_controls.append(controls);
    return content;
}

int PrivacyCheckupScreen::step() const { return m_stepper->current(); }

// The redraw is needed because the object names of the Next buttons depend on which step is open.
void PrivacyCheckupScreen::goTo(int step) {
    m_stepper->setCurrent(step);
    redraw();
}

// Works without a session or state too: the photo falls back to "contacts" and the switches show
// off. It uses m_stepper and m_controls as they are, so the constructor calls it after building
// the steps.
void PrivacyCheckupScreen::redraw() {
    Session* session = m_state ? m_state->session() : nullptr;
    // The open step's button is the one named checkup-next. With step 1 open the names are
    // checkup-next-0, checkup-next, checkup-next-2 and checkup-next-3.
    for (int i = 0; i < m_controls.size(); ++i)
        m_controls[i].next->setObjectName(i == step() ? QStringLiteral("checkup-next") : QStringLiteral("checkup-next-%1").arg(i));
    m_stepper->setSubtitle(1, settings::presetLabel(m_preset));
    for (const Card& card : m_presetCards) card.card->setChecked(card.value == m_preset);
    const QString photo = session ? session->myAvatarVisibility() : QStringLiteral("contacts");
    for (const Card& card : m_photoCards) card.card->setChecked(card.value == photo);
    if (m_statusViews) m_statusViews->setOn(session && session->sendsStatusViews());
    if (m_previews) m_previews->setOn(m_state && m_state->notifPreview());
    // m_lock stays null when no lock screen hook was set at the time the steps were built.
    if (m_lock) {
        const bool locked = m_state && m_state->lockConfig().enabled;
        m_lock->set(Icon::Lock, locked ? QStringLiteral("App lock is on") : QStringLiteral("Lock the app with a PIN or pattern"),
                    QString());
    }
}

QCoro::Task<void> PrivacyCheckupScreen::setPreset(QString preset) {
    QPointer<PrivacyCheckupScreen> self(this);
    // Copied before the move further down, so the page keeps its value while the session receives
    // the string.
    m_preset = preset;
    redraw();
    QPointer<Session> session = m_state ? m_state->session() : nullptr;
    if (!session) co_return;
    QCoro::Task<void> storing = session->setDefaultPreset(std::move(preset));
    co_await std::move(storing);
}

// Unlike setPreset(), this doesn't mark the choice first. The redraw at the end runs after success
// and failure alike and reads the session: if it holds "contacts" and sending "nobody" fails,
// "contacts" is checked again.
QCoro::Task<void> PrivacyCheckupScreen::setPhoto(QString visibility) {
    QPointer<PrivacyCheckupScreen> self(this);
    QPointer<Session> session = m_state ? m_state->session() : nullptr;
    if (!session) co_return;
    try {
        QCoro::Task<void> sending = session->setAvatarVisibility(std::move(visibility));
        co_await std::move(sending);
    } catch (const std::exception& error) {
        if (self) toast(self, failureText(QStringLiteral("Couldn't change who sees your photo."), error));
    }
    if (self) self->redraw();
}

void PrivacyCheckupScreen::done() {
    // Fetched before the route is closed, because afterwards this page can't be relied on to lead
    // to its navigator. The toast goes to the page that is then on top, as this one is leaving.
    Navigator* navigator = Navigator::of(this);
    if (!navigator) return;
    Navigator::closeRouteOf(this);
    if (Route* top = navigator->top()) toast(top->widget(), QStringLiteral("Privacy check-up done."));
}
