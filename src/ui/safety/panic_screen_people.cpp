// The panic settings screen's two sections of trusted contacts, and the sheet of a trusted person's
// recordings.
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_copies.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/safety/panic_recordings.h"
#include "ui/safety/panic_screen.h"
#include "ui/safety/panic_screen_parts.h"
#include "ui/safety/panic_watch.h"
#include "ui/safety/pick_trusted.h"
#include "ui/safety/recording_row.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr const char* kArea = "panic screen";

// Reads a list out of a server answer without relying on its shape: an absent answer, a missing
// key or a value that is not an array gives an empty list, and entries that are not objects are
// left out. The callers can therefore read fields from each entry without testing its type.
QList<Json> objectsOf(const std::optional<Json>& answer, const char* key) {
    QList<Json> out;
    const Json* list = answer ? json::find(*answer, key) : nullptr;
    if (list && list->is_array())
        for (const Json& item : *list)
            if (item.is_object()) out.append(item);
    return out;
}

// Ids are handled as text whatever their JSON type, since they go into object names and request
// paths.
QString idText(const Json& contact) {
    const Json* id = json::find(contact, "id");
    return id ? json::text(*id) : QString();
}

// Throws a 404 failure for an id that names no contact; the change then shows it like any failure.
QString contactPath(const QString& id) {
    return QStringLiteral("/trusted-contacts/") + Api::segment(id);
}

bool hasKind(const Json& recording, const char* kind) {
    const Json* kinds = json::find(recording, "kinds");
    if (!kinds || !kinds->is_array()) return false;
    for (const Json& each : *kinds)
        if (each.is_string() && each.get<std::string>() == kind) return true;
    return false;
}

// The session is held by QPointer because it may end before this task gets to use it; a session
// already gone throws here instead of being dereferenced.
QCoro::Task<PanicAudio> assembleCopy(QPointer<Session> session, QString id) {
    if (!session) throw std::runtime_error("The session has ended.");
    QCoro::Task<PanicAudio> joining = PanicCopies::assemble(*session, id);
    co_return co_await std::move(joining);
}

QCoro::Task<Json> watchList(QPointer<Session> session, QString username) {
    if (!session) throw ApiException::offline();
    QCoro::Task<Json> getting = session->api().get(QStringLiteral("/panic/watch/") + Api::segment(username));
    co_return co_await std::move(getting);
}

}  // namespace

void PanicScreen::addTrustedRows() {
    const QList<Json> mine = objectsOf(m_trusted, "my_contacts");
    qint64 max = 5;
    // The server's limit replaces 5 only when it is a number. A limit written as 8.0 is not an
    // integer to the JSON library, so it is read as a double and cut to 8.
    if (const Json* value = m_trusted ? json::find(*m_trusted, "max") : nullptr; value && value->is_number())
        max = value->is_number_integer() ? value->get<qint64>() : static_cast<qint64>(value->get<double>());
    m_rows->addWidget(panic_parts::paragraph(
        QStringLiteral("Up to ") + QString::number(max) +
            QStringLiteral(". They're all alerted at once and see your recording and live location until you stop."),
        QStringLiteral("safe-people-note")));
    for (const Json& contact : mine) {
        const QString id = idText(contact);
        const bool shares = json::flag(contact, "share_location");
        const QString status = json::string(contact, "status");
        auto* row = new RecordingRow(Icon::Shield, &AppColors::primary,
                                     QStringLiteral("@") + json::string(contact, "username"),
                                     status + (shares ? QStringLiteral(" · gets location")
                                                      : QStringLiteral(" · no live location: click to turn on")));
        row->setObjectName(QStringLiteral("trusted-") + id);
        auto* remove = new GlyphButton(Icon::Close, QStringLiteral("Remove"), 40);
        remove->setObjectName(QStringLiteral("trusted-") + id + QStringLiteral("-remove"));
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setColour(&AppColors::muted);
        row->addTrailing(remove);
        const QString number = id;
        // Only a row without live location reacts to a click, and the click can only turn sharing
        // on. A row that already shares has no handler, so the remove button is the one thing to
        // press there.
        if (!shares)
            connect(row, &QAbstractButton::clicked, this, [this, number] { runDetached(shareLocation(number), kArea); });
        connect(remove, &QAbstractButton::clicked, this, [this, number] { runDetached(removeTrusted(number), kArea); });
        m_rows->addWidget(row);
    }
    // Every listed contact takes up a place, whatever its status: with a limit of 5, three
    // accepted and two pending ones hide the add tile.
    if (mine.size() < max) {
        auto* add = new Tile(Icon::PersonAdd, QStringLiteral("Add a trusted contact"), QString());
        add->setObjectName(QStringLiteral("panic-add-trusted"));
        add->setAccessibleName(add->title());
        connect(add, &QAbstractButton::clicked, this, [this] { runDetached(addTrusted(), kArea); });
        m_rows->addWidget(add);
    }
}

void PanicScreen::addTrustedByRows() {
    const QList<Json> people = objectsOf(m_trusted, "trusted_by");
    if (people.isEmpty()) {
        m_rows->addWidget(emptyListLine(QStringLiteral("Nobody yet."), QStringLiteral("trusted-by-none")));
        return;
    }
    for (const Json& person : people) {
        const QString id = idText(person);
        const QString status = json::string(person, "status");
        const QString username = json::string(person, "username");
        // An accepted person gets the sentence about copies; for any other status the server's own
        // word is shown.
        auto* row = new RecordingRow(Icon::FavoriteBorder, &AppColors::danger, QStringLiteral("@") + username,
                                     status == QLatin1String("accepted")
                                         ? QStringLiteral("This device keeps copies of their recordings")
                                         : status);
        row->setObjectName(QStringLiteral("trusted-by-") + id);
        const QString number = id;
        // A pending request offers Accept, and its row itself does nothing on a click. Every other
        // status, not just accepted, gets the Recordings button.
        if (status == QLatin1String("pending")) {
            auto* accepting = new FilledButton(QStringLiteral("Accept"));
            accepting->setObjectName(QStringLiteral("trusted-by-") + id + QStringLiteral("-accept"));
            row->addTrailing(accepting);
            connect(accepting, &QPushButton::clicked, this, [this, number] { runDetached(accept(number), kArea); });
        } else {
            auto* recordings = new TextButton(QStringLiteral("Recordings"));
            recordings->setObjectName(QStringLiteral("trusted-by-") + id + QStringLiteral("-recordings"));
            row->addTrailing(recordings);
            // The recordings are asked for by username, not by id as in the other handlers. The
            // name is copied into the lambda because the loop's variables are gone by the time of
            // the click.
            connect(recordings, &QPushButton::clicked, this, [this, username] { runDetached(watch(username), kArea); });
            // Clicking the row presses the button, so both ways run the same handler. The button
            // is the receiver, so the connection ends with it.
            connect(row, &QAbstractButton::clicked, recordings, &QPushButton::click);
        }
        m_rows->addWidget(row);
    }
}

// Asks for a username first, then sends the request through change(). The picker stays open for as
// long as the user likes, so the screen may be destroyed in the meantime; self is tested before
// any member is read again.
QCoro::Task<void> PanicScreen::addTrusted() {
    QPointer<PanicScreen> self(this);
    if (!m_session) co_return;
    QCoro::Task<std::optional<QString>> asking = pickTrustedContact(this, *m_session);
    const std::optional<QString> answer = co_await std::move(asking);
    const std::optional<QString> username = trustedUsername(answer);
    if (!self || !username) co_return;
    QPointer<Session> session = m_session;
    // All three permissions are asked for at once; shareLocation() covers a contact whose location
    // sharing is off.
    const Json body{{"username", username->toStdString()}, {"auto_alert", true}, {"share_location", true}, {"can_watch", true}};
    // The request is passed as a function, and its own copies of session and body keep it
    // independent of this coroutine's locals and of the screen.
    QCoro::Task<void> changing =
        change([session, body] { return panic_parts::send(session, "POST", QStringLiteral("/trusted-contacts"), body); },
               QStringLiteral("Asked. They need to accept."));
    co_await std::move(changing);
}

QCoro::Task<void> PanicScreen::shareLocation(QString id) {
    QPointer<Session> session = m_session;
    const QString path = contactPath(id);
    // Sends just the one field, as a PATCH, so the body does not mention the contact's other
    // permissions.
    QCoro::Task<void> changing =
        change([session, path] { return panic_parts::send(session, "PATCH", path, Json{{"share_location", true}}); },
               QStringLiteral("They'll see your live location during a panic."));
    co_await std::move(changing);
}

QCoro::Task<void> PanicScreen::removeTrusted(QString id) {
    QPointer<Session> session = m_session;
    const QString path = contactPath(id);
    QCoro::Task<void> changing = change([session, path] { return panic_parts::send(session, "DELETE", path); }, QString());
    co_await std::move(changing);
}

QCoro::Task<void> PanicScreen::accept(QString id) {
    QPointer<Session> session = m_session;
    const QString path = contactPath(id) + QStringLiteral("/accept");
    QCoro::Task<void> changing =
        change([session, path] { return panic_parts::send(session, "POST", path); }, QStringLiteral("Accepted"));
    co_await std::move(changing);
}

// Works in three steps: fetches the person's recordings under busy(), lets the user choose in a
// sheet, then saves the sound or opens the watch screen. Each co_await gives the screen or the
// session time to vanish, so both are tested again after the first two.
QCoro::Task<void> PanicScreen::watch(QString username) {
    QPointer<PanicScreen> self(this);
    QPointer<Session> session = m_session;
    std::function<QCoro::Task<Json>()> asking = [session, username] { return watchList(session, username); };
    QCoro::Task<std::optional<Json>> running = busy<Json>(this, std::move(asking));
    const std::optional<Json> answer = co_await std::move(running);
    if (!self || !answer || !m_session) co_return;
    const QList<Json> recordings = objectsOf(answer, "recordings");
    // Taken as a snapshot before the sheet opens, so the rows' notes about copies show the state
    // at that moment.
    const Json copies = m_session->panicCopies().copies();
    // The builder captures its data by value, so it needs neither this screen nor the locals here
    // when the sheet calls it.
    RowBuilder rows = [username, recordings, copies](std::function<void(QVariant)> close) {
        QList<QWidget*> out;
        auto* header = new TextLabel(QStringLiteral("@") + username + QStringLiteral(": recordings"),
                                     AppFonts::font(16, QFont::Bold), &AppColors::ink);
        header->setObjectName(QStringLiteral("panic-watch-sheet-title"));
        header->setContentsMargins(16, 16, 16, 8);
        out << header;
        if (recordings.isEmpty()) {
            out << emptyListLine(QStringLiteral("None"), QStringLiteral("panic-watch-sheet-none"));
        }
        for (int i = 0; i < recordings.size(); ++i) {
            const Json& recording = recordings.at(i);
            const bool live = json::string(recording, "status") == QLatin1String("recording");
            const QString id = idText(recording);
            // value() throws on anything but an object; objectsOf() has already dropped other
            // entries. A missing start time is passed on as null.
            QString title = timeLabel(serverTime(recording.value("started_at", Json()))) + QStringLiteral(" · ") +
                            countText(json::optInt(recording, "segment_count").value_or(0), QStringLiteral("part"), QStringLiteral("parts"));
            if (hasKind(recording, "front")) title += QStringLiteral(" · camera");
            QString line = live ? QStringLiteral("LIVE now: click to watch as it arrives") : QStringLiteral("Ended: click to play");
            // The copies are keyed by recording id as text, so a numeric id 12 is looked up as
            // "12".
            if (copies.is_object() && copies.contains(id.toStdString())) line += QStringLiteral(" · a copy is on this device");
            auto* row = live ? new RecordingRow(Icon::FiberManualRecord, &AppColors::danger, title, line)
                             : new RecordingRow(Icon::PlayArrow, &AppColors::primary, title, line);
            row->setObjectName(QStringLiteral("panic-watch-") + id);
            auto* download = new GlyphButton(Icon::Download, QStringLiteral("Save the sound"), 40);
            download->setObjectName(QStringLiteral("panic-watch-") + id + QStringLiteral("-save"));
            download->setToolTip(QStringLiteral("Save the sound"));
            download->setColour(&AppColors::muted);
            row->addTrailing(download);
            // The sheet's result is an action and a row index: the third row gives watch:2 when
            // clicked and save:2 from its button. The index points into the same recordings list
            // that is read after the sheet closes.
            QObject::connect(row, &QAbstractButton::clicked, row, [close, i] { close(QStringLiteral("watch:%1").arg(i)); });
            QObject::connect(download, &QAbstractButton::clicked, row, [close, i] { close(QStringLiteral("save:%1").arg(i)); });
            out << row;
        }
        return out;
    };
    QCoro::Task<QVariant> sheet = showRowSheet(this, std::move(rows));
    const QString chosen = (co_await std::move(sheet)).toString();
    if (!self || !m_session || chosen.isEmpty()) co_return;
    const QStringList parts = chosen.split(QLatin1Char(':'));
    // For save:2 the parts are save and 2, which picks the third recording. An index outside the
    // list gives an empty object instead of an out-of-range access.
    const Json recording = recordings.value(parts.value(1).toInt(), Json::object());
    if (parts.value(0) == QLatin1String("save")) {
        QCoro::Task<void> saving = save(username, recording);
        co_await std::move(saving);
        co_return;
    }
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    auto* screen = new PanicWatchScreen(*m_session, idText(recording), {.owner = username, .mine = false});
    navigator->push(screen, QStringLiteral("PanicWatchScreen"));
}

// Joins the recording's sound under busy() and then offers it for saving. When busy() gives no
// audio, nothing is offered.
QCoro::Task<void> PanicScreen::save(QString username, Json recording) {
    QPointer<PanicScreen> self(this);
    QPointer<Session> session = m_session;
    const QString id = idText(recording);
    std::function<QCoro::Task<PanicAudio>()> joining = [session, id] { return assembleCopy(session, id); };
    QCoro::Task<std::optional<PanicAudio>> running = busy<PanicAudio>(this, std::move(joining));
    const std::optional<PanicAudio> audio = co_await std::move(running);
    if (!self || !audio) co_return;
    // User ana and recording 12 give the name panic-ana-12.
    PanicRowActions::offerToSave(this, QStringLiteral("panic-") + username + QLatin1Char('-') + id, *audio);
}
