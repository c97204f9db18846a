// The panic settings screen's safety check-in: start one, check in, extend it or cancel it. The server
// keeps the timer and tells the trusted contacts when it runs out.
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/safety/safety_checkin.h"
#include "core/session/session.h"
#include "platform/location_access.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/safety/panic_screen.h"
#include "ui/safety/panic_screen_parts.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

constexpr const char* kArea = "panic screen";
// Passed to the position request as its limit. startCheckin() waits for that request before it
// sends anything, so a larger value can delay the start of the check-in.
constexpr std::chrono::milliseconds kFixLimit{5'000};

// The position when location may already be used; never asks for the permission.
QCoro::Task<std::optional<Position>> positionIfAllowed() {
    // A position is an extra: a failure in either step is logged and turned into no position, so
    // that the check-in can still start without one.
    try {
        LocationAccess& access = LocationAccess::instance();
        QCoro::Task<LocationPermission> checking = access.check();
        const LocationPermission permission = co_await std::move(checking);
        if (permission != LocationPermission::Always && permission != LocationPermission::WhileInUse) co_return std::nullopt;
        QCoro::Task<Position> fixing = access.current(kFixLimit);
        // Awaited inside the try on purpose of the catch below: returning the task unawaited would
        // let its exception pass by this handler.
        co_return co_await std::move(fixing);
    } catch (const std::exception& failure) {
        consoleLine(kArea, QStringLiteral("no position for the check-in: ") + errorText(failure));
        co_return std::nullopt;
    }
}

}  // namespace

// Draws one of two forms from m_checkin: a tile that starts a check-in, or the box of the running
// one with its buttons. Nothing here switches between them; that happens when the load after a
// change replaces m_checkin and rebuilds.
void PanicScreen::addCheckinRows() {
    if (!m_checkin) {
        auto* start = new Tile(Icon::Timer, QStringLiteral("Start a check-in"),
                               QStringLiteral("If you don't check in by then, your trusted contacts are alerted"));
        start->setObjectName(QStringLiteral("checkin-start"));
        start->setAccessibleName(start->title());
        connect(start, &QAbstractButton::clicked, this, [this] { runDetached(startCheckin(), kArea); });
        m_rows->addWidget(start);
        return;
    }
    // Created without a parent; adding it to m_rows at the end hands it to the page's widget tree.
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("checkin-active"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(16, 8, 16, 12);
    column->setSpacing(8);
    // A missing "due_at" is read as null. When no time comes out of it, the heading falls back to
    // the current time.
    const std::optional<QDateTime> due = serverTime(m_checkin->value("due_at", Json()));
    auto* heading = new TextLabel(QStringLiteral("Check in by ") + clockLabel(due.value_or(Clock::now())),
                                  AppFonts::font(18, QFont::ExtraBold), &AppColors::ink, box);
    heading->setObjectName(QStringLiteral("checkin-due"));
    column->addWidget(heading);
    if (const std::optional<QString> message = json::optString(*m_checkin, "message")) {
        auto* note = new TextLabel(*message, AppFonts::body(), &AppColors::muted, box);
        note->setObjectName(QStringLiteral("checkin-message"));
        note->setWordWrap(true);
        column->addWidget(note);
    }
    auto* safe = new FilledButton(QStringLiteral("I'm safe"));
    safe->setObjectName(QStringLiteral("checkin-done"));
    // The icon is drawn in a fixed colour, so the drawing is given to the theme as a callback
    // instead of being done once.
    Theme::follow(safe, [safe] { safe->setIcon(glyphIcon(Icon::Check, 18, AppColors::onPrimary())); });
    auto* extend = new IconTextButton(Icon::Timer, QStringLiteral("+30 min"));
    extend->setObjectName(QStringLiteral("checkin-extend"));
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("checkin-cancel"));
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    line->addWidget(safe);
    line->addWidget(extend);
    line->addWidget(cancel);
    line->addStretch(1);
    // The buttons were made without a parent; adding their line to the box's layout makes them
    // children of the box, so they go away with it.
    column->addLayout(line);
    connect(safe, &QPushButton::clicked, this, [this] { runDetached(checkinAction(QStringLiteral("done")), kArea); });
    connect(extend, &QPushButton::clicked, this, [this] { runDetached(checkinAction(QStringLiteral("extend")), kArea); });
    connect(cancel, &QPushButton::clicked, this, [this] { runDetached(checkinAction(QStringLiteral("cancel")), kArea); });
    m_rows->addWidget(box);
}

// Asks for the time, then the note, then the position, and sends one request at the end, so giving
// up on the way leaves nothing on the server. The page can be destroyed in each of these waits,
// hence the repeated test of self.
QCoro::Task<void> PanicScreen::startCheckin() {
    QPointer<PanicScreen> self(this);
    QList<std::pair<QString, QVariant>> options;
    for (const int minutes : safety_checkin::choices()) options.append({safety_checkin::choiceLabel(minutes), minutes});
    QCoro::Task<QVariant> picking = pickOne(this, QStringLiteral("Check in within…"), options, QStringLiteral("checkin-within"));
    const QVariant chosen = co_await std::move(picking);
    // An invalid QVariant means that no time was picked, which ends it here.
    if (!self || !chosen.isValid()) co_return;
    QCoro::Task<std::optional<QString>> asking =
        askText(this, QStringLiteral("Note for your trusted contacts (optional)"),
                {.hint = QStringLiteral("e.g. Walking home from the station")});
    // A missing note doesn't stop the check-in; the optional goes to body() as it is.
    const std::optional<QString> note = co_await std::move(asking);
    if (!self) co_return;
    QCoro::Task<std::optional<Position>> locating = positionIfAllowed();
    const std::optional<Position> position = co_await std::move(locating);
    // Visibility is tested as well as existence: if the user has left the page while the position
    // was sought, no check-in is started behind their back.
    if (!self || !isVisible()) co_return;
    QPointer<Session> session = m_session;
    const Json body = safety_checkin::body(chosen.toInt(), note, position);
    QCoro::Task<void> changing =
        change([session, body] { return panic_parts::send(session, "POST", QStringLiteral("/checkins"), body); },
               QStringLiteral("Check-in set. If you don't check in, your trusted contacts are told."));
    co_await std::move(changing);
}

// Takes the id from the check-in shown, sends the action's request and lets change() load the new
// state. Without a check-in, or with a null id, it ends without a request.
QCoro::Task<void> PanicScreen::checkinAction(QString action) {
    const std::optional<QString> id = m_checkin ? json::optString(*m_checkin, "id") : std::nullopt;
    const Json* number = m_checkin ? json::find(*m_checkin, "id") : nullptr;
    if (!number || number->is_null()) co_return;
    // The id may be text or a number: text is used as it is, and a number such as 42 is turned
    // into text, giving "/checkins/42". The path is complete before the first wait, because number
    // points into m_checkin, which a load may replace.
    const QString path = QStringLiteral("/checkins/") + Api::segment(id.value_or(json::text(*number)));
    QPointer<Session> session = m_session;
    std::function<QCoro::Task<void>()> call;
    QString done;
    if (action == QLatin1String("done")) {
        call = [session, path] { return panic_parts::send(session, "POST", path + QStringLiteral("/done")); };
        done = QStringLiteral("Checked in. Glad you're safe.");
    } else if (action == QLatin1String("extend")) {
        call = [session, path] {
            // The 30 minutes also stand in the button's label and in the message below; the three
            // have to change together.
            return panic_parts::send(session, "POST", path + QStringLiteral("/extend"), Json{{"minutes", 30}});
        };
        done = QStringLiteral("Extended by 30 minutes");
    } else {
        // Whatever is neither "done" nor "extend" ends up here and deletes the check-in, so a new
        // action needs its own branch above. The message stays empty.
        call = [session, path] { return panic_parts::send(session, "DELETE", path); };
    }
    QCoro::Task<void> changing = change(std::move(call), done);
    co_await std::move(changing);
}
