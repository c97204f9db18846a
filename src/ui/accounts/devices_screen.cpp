/*
 * Shows the account's devices from a fetched answer and lets the user rename them or sign them
 * out. load() stores the answer in m_answer, and redraw() rebuilds every row from it, so the rows
 * hold no state of their own. rename() and signOut() do not edit the list: they send their request
 * and then load again, which makes the server's answer the only source of what is shown. Each
 * coroutine checks after a wait that the screen still exists before touching it.
 */
#include "ui/accounts/devices_screen.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "core/app/bug_log.h"
#include "core/app/bug_report.h"
#include "core/app/problem_texts.h"
#include "core/base/clock.h"
#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/accounts/device_holds_dialog.h"
#include "ui/kit/badges.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/menu.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The address lives in one static string, returned by reference so that the getter and the setter
// share it. A change therefore applies to the whole process, but a notice already drawn keeps the
// old text until the next redraw.
QString& webApp() {
    static QString address = QStringLiteral("web.quilvaret.app");
    return address;
}

// A missing or null id gives an empty string. The result is used for object names and for the
// request path.
QString idText(const Json& device) {
    const Json* id = json::find(device, "id");
    return id && !id->is_null() ? json::text(*id) : QString();
}

QString nameText(const Json& device) {
    const Json* name = json::find(device, "name");
    return name && !name->is_null() ? json::text(*name) : QString();
}

// A missing key gives no date, and so does a value that serverTime() cannot turn into one; isNew()
// then answers false.
std::optional<QDateTime> dateOf(const Json& device, std::string_view key) {
    const Json* value = json::find(device, key);
    return value ? serverTime(*value) : std::nullopt;
}

Icon platformIcon(const QString& platform) {
    if (platform == QLatin1String("android") || platform == QLatin1String("ios")) return Icon::Smartphone;
    if (platform == QLatin1String("web")) return Icon::Public;
    // Any other value, an empty one included, falls back to the desktop icon, so a platform added
    // later still gets a row.
    return Icon::DesktopWindows;
}

// Path and name are by value because they must outlive the suspension. If the session has gone,
// the coroutine ends without sending anything.
QCoro::Task<void> patchName(QPointer<Session> session, QString path, QString name) {
    if (!session) co_return;
    Json body{{"name", name}};
    co_await session->api().patch(path, std::move(body));
}

QCoro::Task<void> deleteDevice(QPointer<Session> session, QString path) {
    if (session) co_await session->api().del(path);
}

// Renaming and signing out use the same path. The id goes through Api::segment() first, so build
// device paths here and not by joining strings elsewhere.
QString devicePath(const QString& id) {
    return QStringLiteral("/devices/") + Api::segment(id);
}

}  // namespace

DevicesScreen::DevicesScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("devices-screen"));
    // Paired with remove() in the destructor; an early return added between the two would upset
    // the balance only if it skipped one of them.
    BugButtonHidden::add();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Linked devices"), true, this);
    connect(bar, &TopBar::back, this, [this] {
        if (Navigator* navigator = Navigator::of(this)) navigator->pop();
    });
    outer->addWidget(bar);
    auto* ground = new GroundPage(this);
    // Page 0 of this stack is the spinner and page 1 the list. redraw() switches by these numbers,
    // so the order of the two addWidget calls matters.
    m_stack = new QStackedLayout(ground);
    auto* waiting = new QWidget(ground);
    auto* waitingLayout = new QVBoxLayout(waiting);
    auto* spinner = new Spinner(32, 3, &AppColors::primary, waiting);
    spinner->setObjectName(QStringLiteral("devices-loading"));
    waitingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_stack->addWidget(waiting);
    m_list = new QWidget;
    m_column = new QVBoxLayout(m_list);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(4);
    QScrollArea* scroll = scrollingColumn(m_list, Narrow::kPage, pagePadding(this, {.bottom = 40, .sides = 16, .top = 16}));
    m_stack->addWidget(scroll);
    outer->addWidget(ground, 1);
    // The constructor does not wait for this; the spinner page stays in front until an answer has
    // been drawn.
    BugLog::runUncaught(load());
}

DevicesScreen::~DevicesScreen() { BugButtonHidden::remove(); }

QString DevicesScreen::webAppAddress() { return webApp(); }
void DevicesScreen::setWebAppAddress(const QString& address) { webApp() = address; }

// Builds its text from the answer alone, so it needs no screen. Three entries and a max_devices of
// 5 begin it with "3 of 5 devices". A missing or non-array list counts as 0, and a missing maximum
// leaves its place blank.
QString DevicesScreen::noticeText(const Json& answer) {
    const Json* devices = json::find(answer, "devices");
    const qsizetype count = devices && devices->is_array() ? qsizetype(devices->size()) : 0;
    const Json* max = json::find(answer, "max_devices");
    return QString::number(count) + QStringLiteral(" of ") + (max ? json::text(*max) : QString()) +
           QStringLiteral(" devices. To link a computer or another phone, open Quilvaret there (or ") + webAppAddress() +
           QStringLiteral("), choose Sign in with a QR code and scan its code ") +
           QStringLiteral("with Quilvaret on your phone (Settings > Account > Linked devices > Link a device)") +
           QStringLiteral(". Or sign in there with your username and password.");
}

bool DevicesScreen::isNew(const Json& device, const QDateTime& now) {
    if (json::flag(device, "this_device")) return false;
    const std::optional<QDateTime> linked = dateOf(device, "linked_at");
    // Both times are compared in UTC, so the time zone plays no part. The limit is strict: at
    // 12:00, a device linked at 12:01 the day before is new, while one linked at exactly 12:00 is
    // not.
    return linked && linked->toUTC() > now.toUTC().addSecs(-24 * 3600);
}

QString DevicesScreen::subtitleOf(const Json& device) {
    return QStringLiteral("Linked ") + timeLabel(dateOf(device, "linked_at")) + QStringLiteral(" · last active ") +
           timeLabel(dateOf(device, "last_seen_at"));
}

QCoro::Task<void> DevicesScreen::load() {
    QPointer<DevicesScreen> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    try {
        Json answer = co_await session->api().get(QStringLiteral("/devices"));
        if (!self) co_return;
        // The answer is replaced only after a successful request and with the screen still there,
        // so a failed reload keeps the earlier rows and just shows a toast.
        m_answer = std::move(answer);
        redraw();
    } catch (const std::exception& error) {
        if (self) toast(this, problems::errorText(error));
    }
}

void DevicesScreen::redraw() {
    // Taking an item out of the layout does not delete its widget, so both are released here. The
    // widget goes by deleteLater(), which lets an event still running in an old row finish.
    // Spacings and stretches are items without a widget.
    while (QLayoutItem* item = m_column->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    if (!m_answer) {
        m_stack->setCurrentIndex(0);
        return;
    }
    auto* notice = new Notice(noticeText(*m_answer), Icon::InfoOutline, m_list);
    notice->setObjectName(QStringLiteral("devices-notice"));
    m_column->addWidget(notice);
    m_column->addSpacing(12);
    const QDateTime now = Clock::now();
    const Json* devices = json::find(*m_answer, "devices");
    if (devices && devices->is_array()) {
        for (const Json& device : *devices) {
            // Entries that are not objects get no row, although noticeText() still counts them.
            if (!device.is_object()) continue;
            const QString id = idText(device);
            const bool mine = json::flag(device, "this_device");
            auto* row = new QWidget(m_list);
            row->setObjectName(QStringLiteral("device-") + id);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(8, 8, 0, 8);
            line->setSpacing(14);
            line->addWidget(new IconView(platformIcon(json::string(device, "platform")), 26, &AppColors::muted, row),
                            0, Qt::AlignVCenter);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto* titleRow = new QHBoxLayout;
            titleRow->setSpacing(0);
            auto* title = new ElidedLabel(nameText(device) + (mine ? QStringLiteral(" (this device)") : QString()),
                                      AppFonts::font(15, QFont::Medium), &AppColors::ink, row);
            title->setObjectName(QStringLiteral("device-title-") + id);
            // As wide as its text while there is room, so that the badge follows it; cut short when not.
            title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
            titleRow->addWidget(title, 0);
            if (isNew(device, now)) {
                auto* badge = new Pill(QStringLiteral("New"), AppFonts::font(11, QFont::Bold),
                                       &AppColors::onSecondary, &AppColors::secondary, 6, 7, row);
                badge->setObjectName(QStringLiteral("device-new-") + id);
                titleRow->addWidget(badge, 0, Qt::AlignVCenter);
            }
            titleRow->addStretch(1);
            texts->addLayout(titleRow);
            auto* subtitle = new ElidedLabel(subtitleOf(device), AppFonts::font(13), &AppColors::muted, row);
            texts->addWidget(subtitle);
            line->addLayout(texts, 1);
            // The device in use cannot be signed out from its own row, but it can be renamed
            // through the menu below.
            if (!mine) {
                auto* signOutButton = new TextButton(QStringLiteral("Sign out"), row);
                signOutButton->setObjectName(QStringLiteral("device-signout-") + id);
                signOutButton->setDanger(true);
                // The handler keeps a copy of the device. A reference would point into m_answer,
                // which the next load() replaces.
                connect(signOutButton, &QPushButton::clicked, this,
                        [this, device] { BugLog::runUncaught(signOut(device)); });
                line->addWidget(signOutButton, 0, Qt::AlignVCenter);
            }
            auto* more = new GlyphButton(Icon::MoreVert, QStringLiteral("Options for ") + nameText(device), 40, row);
            more->setObjectName(QStringLiteral("device-options-") + id);
            // The menu has a single entry, so the handler ignores which one was chosen and goes
            // straight to renaming.
            openMenuOnClick(
                more, [] { return QList<MenuItem>{{QStringLiteral("rename"), QStringLiteral("Rename"), std::nullopt,
                                                   QStringLiteral("device-rename")}}; },
                QStringLiteral("deviceMenu"), QStringLiteral("device-menu"), this,
                [this, device](const QString&) { BugLog::runUncaught(rename(device)); });
            line->addWidget(more, 0, Qt::AlignVCenter);
            m_column->addWidget(row);
        }
    }
    // The stretch takes up the spare height and keeps the rows at the top.
    m_column->addStretch(1);
    m_stack->setCurrentIndex(1);
}

QCoro::Task<void> DevicesScreen::rename(Json device) {
    QPointer<DevicesScreen> self(this);
    AskTextOptions options;
    options.initial = nameText(device);
    const std::optional<QString> typed = co_await askText(this, QStringLiteral("Device name"), options);
    if (!self) co_return;
    // A cancelled dialog and a name of only blanks both end up empty here, so no request is sent
    // and the old name stays.
    const QString name = typed ? typed->trimmed() : QString();
    if (!name.isEmpty()) {
        QPointer<Session> session = m_session;
        const QString path = devicePath(idText(device));
        // The action captures values, not the screen, so the request does not depend on the screen
        // staying open.
        std::function<QCoro::Task<void>()> action = [session, path, name] { return patchName(session, path, name); };
        co_await busy(this, std::move(action));
        if (!self) co_return;
    }
    // Reached with or without a new name, so even a cancelled rename brings the list up to date.
    co_await load();
}

QCoro::Task<void> DevicesScreen::signOut(Json device) {
    QPointer<DevicesScreen> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    // Stays false when the question fails, so an error while fetching what the device holds can
    // never lead to a sign-out.
    bool yes = false;
    try {
        // The session is dereferenced right after the check above, with no wait in between.
        yes = co_await confirmDeviceSignOut(this, *session, device);
    } catch (const std::exception& error) {
        if (self) toast(this, problems::errorText(error));
    }
    // Covers both ways out of the question, an answer and an error, before the screen is used
    // again.
    if (!self) co_return;
    if (yes) {
        BusyOptions options;
        options.done = QStringLiteral("Signed out");
        const QString path = devicePath(idText(device));
        std::function<QCoro::Task<void>()> action = [session, path] { return deleteDevice(session, path); };
        co_await busy(this, std::move(action), std::move(options));
        if (!self) co_return;
    }
    co_await load();
}
