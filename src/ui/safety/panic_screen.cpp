/*
 * Draws the panic page from the recorder's state, the space reserve and three server answers that
 * load() fetches one after the other. rebuild() is the one place that draws: it clears the rows
 * and builds them again from the members, so a change of state needs only new member values and
 * another rebuild(). Changes sent to the server go through change(), which loads again afterwards,
 * so the rows follow the server's answer and not the user's click. The coroutines keep a QPointer
 * to the page and test it after a wait before they touch members, because the page can be closed
 * meanwhile.
 */
#include "ui/safety/panic_screen.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app/app_state.h"
#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/safety/emergency_numbers.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_key_share.h"
#include "core/safety/panic_recorder.h"
#include "core/safety/panic_reserve.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/safety/panic_screen_parts.h"
#include "ui/safety/watch_icons.h"
#include "ui/settings/page_frame.h"
#include "ui/settings/settings_screen.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr const char* kArea = "panic screen";

// The reserve tile: the size kept free, what the reserve holds now and the size to keep.
class ReserveTile : public Tile {
public:
    // The tile starts with empty texts and refresh() fills them in. rebuild() makes a new tile
    // each time, so the reserve is held by a QPointer and the connection to it has the tile as
    // context, which ends it together with the tile.
    explicit ReserveTile(PanicReserve& reserve) : Tile(Icon::Storage, QString(), QString()), m_reserve(&reserve) {
        setObjectName(QStringLiteral("panic-reserve"));
        m_size = new DropDown(false, this);
        m_size->setObjectName(QStringLiteral("panic-reserve-size"));
        m_size->setAccessibleName(QStringLiteral("Space kept free"));
        for (const int mb : {250, 500, 1024, 2048}) m_size->addItem(panicReserveLabel(mb), mb);
        setTrailing(m_size);
        // QComboBox emits activated for a choice of the user, not for setCurrentIndex(), so
        // refresh() can move the selection without calling choose() again.
        connect(m_size, &QComboBox::activated, this, [this](int index) {
            if (m_reserve) runDetached(m_reserve->choose(m_size->itemData(index).toInt()), kArea);
        });
        connect(this, &QAbstractButton::clicked, m_size, &QComboBox::showPopup);
        connect(&reserve, &SessionService::changed, this, [this] { refresh(); });
        refresh();
    }

private:
    // Released is tested before short: while a recording has the space back, the text explains
    // that and leaves out what is held. Otherwise a short reserve names the held and the used
    // size, and a full one just the used size.
    void refresh() {
        if (!m_reserve) return;
        const PanicReserve& reserve = *m_reserve;
        QString line;
        if (reserve.released())
            line = QStringLiteral("Given back while you record, so the recording has room. It's kept again when you stop.");
        else if (reserve.isShort())
            line = QStringLiteral("This device is short of space: ") + sizeLabel(reserve.held()) +
                   QStringLiteral(" is kept right now (it always leaves the device 300 MB). Recordings kept here use ") +
                   sizeLabel(reserve.used()) + QLatin1Char('.');
        else
            line = QStringLiteral("A file in the app's own folder holds the space; starting a recording gives it back at "
                                  "once. Recordings kept here use ") +
                   sizeLabel(reserve.used()) + QStringLiteral(" of it.");
        set(Icon::Storage, panicReserveLabel(reserve.sizeMb()) + QStringLiteral(" kept free for panic recordings"), line);
        // Read after set(), so that the spoken name follows the title just given to the tile.
        setAccessibleName(title());
        // findData() looks for the megabytes stored with each entry and gives -1 for a size that
        // isn't one of the four; the selection then stays as it was.
        const int index = m_size->findData(reserve.sizeMb());
        if (index >= 0) m_size->setCurrentIndex(index);
    }

    QPointer<PanicReserve> m_reserve;
    DropDown* m_size;
};

// A missing key, null or a number sent as text gives the fallback. A fraction is cut toward zero,
// so 2.9 becomes 2.
qint64 intOr(const Json& object, const char* key, qint64 fallback) {
    const Json* value = json::find(object, key);
    if (!value || !value->is_number()) return fallback;
    return value->is_number_integer() ? value->get<qint64>() : static_cast<qint64>(value->get<double>());
}

// Takes its arguments by value because they must live in the coroutine's frame across the wait.
// The session can go away between two of load()'s requests; the exception then comes out at
// load()'s co_await and ends in its catch like a failed request.
QCoro::Task<Json> getFrom(QPointer<Session> session, QString path) {
    if (!session) throw ApiException::offline();
    co_return co_await session->api().get(path);
}

}  // namespace

QString panicClipsLine(const QString& word, qint64 clips) {
    return word + QLatin1Char(' ') + QString::number(clips) + (clips == 1 ? QStringLiteral(" clip") : QStringLiteral(" clips"));
}

// Draws once before anything is loaded, so the emergency number and the recorder's state are there
// at once; the SIM's country and the server's answers each cause another rebuild() when they
// arrive.
PanicScreen::PanicScreen(Session& session, AppState& state, QWidget* parent)
    : QWidget(parent), m_session(&session), m_state(&state) {
    setObjectName(QStringLiteral("PanicScreen"));
    m_rows = pageFrame(this, QStringLiteral("Panic recording")).rows;
    connect(&recorder(), &SessionService::changed, this, [this] {
        // Bursts of the recorder's news are drawn once per turn of the event loop.
        if (m_rebuildQueued) return;
        // Set until the timer fires: ten signals in one turn lead to one rebuild(). It is cleared
        // before rebuild(), so news that comes during the drawing queues another one. The timer
        // has the page as context and does nothing once the page is gone.
        m_rebuildQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_rebuildQueued = false;
            rebuild();
        });
    });
    rebuild();
    runDetached(session.panicReserve().load(), kArea);
    // The lambda captures nothing and gets the page as a parameter: parameters are copied into the
    // coroutine's frame, whereas captures would die with the temporary lambda at the end of this
    // statement, before the wait is over.
    runDetached([](QPointer<PanicScreen> self) -> QCoro::Task<void> {
        const std::optional<QString> code = co_await SimCountry::code();
        if (!self || !code) co_return;
        self->m_sim = *code;
        self->rebuild();
    }(this), kArea);
    runDetached(load(), kArea);
    PanicKeyShare::later(session, std::chrono::milliseconds(0));
}

// Dereferences m_session, so callers make sure of it first, as rebuild() does. The constructor
// connects to the recorder returned at that moment; recorderOf therefore has to be set before the
// page is built.
PanicRecorder& PanicScreen::recorder() const {
    return recorderOf ? recorderOf(*m_session) : m_session->panic();
}

// Trims and upper-cases before the lookup: " zr" becomes "ZR" and then "CD", while "de" becomes
// "DE" and, not being in the table, is returned as it is.
QString PanicScreen::country(const QString& localeCode) {
    static const QHash<QString, QString> retired{{QStringLiteral("BU"), QStringLiteral("MM")},
                                                 {QStringLiteral("DD"), QStringLiteral("DE")},
                                                 {QStringLiteral("FX"), QStringLiteral("FR")},
                                                 {QStringLiteral("TP"), QStringLiteral("TL")},
                                                 {QStringLiteral("YD"), QStringLiteral("YE")},
                                                 {QStringLiteral("ZR"), QStringLiteral("CD")}};
    const QString code = localeCode.trimmed().toUpper();
    return retired.value(code, code);
}

// m_sim stays empty until SimCountry has given a code, and is passed on as no value rather than as
// an empty country. The result can therefore change while the page is open, which is why the
// constructor rebuilds after that answer.
QString PanicScreen::emergencyNumber() const {
    const QString locale = localeCountry ? localeCountry()
                                         : QLocale::territoryToCode(QLocale::system().territory());
    return EmergencyNumbers::forCountry(m_sim.isEmpty() ? std::nullopt : std::optional<QString>(m_sim), country(locale));
}

// The requests run in sequence and the first failure skips the rest. The members are assigned
// after the last answer, so a failure leaves the previous answers and the rows drawn from them in
// place.
QCoro::Task<void> PanicScreen::load() {
    QPointer<PanicScreen> self(this);
    QPointer<Session> session = m_session;
    try {
        QCoro::Task<Json> first = getFrom(session, QStringLiteral("/trusted-contacts"));
        const Json trusted = co_await std::move(first);
        QCoro::Task<Json> second = getFrom(session, QStringLiteral("/panic"));
        const Json panic = co_await std::move(second);
        QCoro::Task<Json> third = getFrom(session, QStringLiteral("/checkins"));
        const Json checkins = co_await std::move(third);
        if (!self) co_return;
        m_trusted = trusted;
        m_panic = panic;
        // Just the "active" part is kept; without one, addCheckinRows() offers to start a
        // check-in.
        m_checkin = json::optObject(checkins, "active");
        rebuild();
    } catch (const std::exception& failure) {
        if (!self) co_return;
        consoleLine(kArea, QStringLiteral("not loaded: ") + errorText(failure));
        toast(this, problems::errorText(failure));
    }
    // Reached after success and failure alike, but not when the page was destroyed during a wait,
    // since there is no sender left then.
    emit loaded();
}

// The bool that busy() gives is not looked at: after a failed change the reload is what brings a
// control the user has already moved back to the server's value.
QCoro::Task<void> PanicScreen::change(std::function<QCoro::Task<void>()> action, QString done) {
    QPointer<PanicScreen> self(this);
    QCoro::Task<bool> running = busy(this, std::move(action), {.done = done});
    co_await std::move(running);
    if (!self) co_return;
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
}

// Stores nothing itself; the drop-down gets the new number from the "copies" of the answer that
// change() loads afterwards.
QCoro::Task<void> PanicScreen::setCopies(int copies) {
    QPointer<Session> session = m_session;
    QCoro::Task<void> changing = change(
        [session, copies] { return panic_parts::send(session, "PUT", QStringLiteral("/me/panic-copies"), Json{{"copies", copies}}); },
        QString());
    co_await std::move(changing);
}

// Loads again after the vault closes, because its rows can delete recordings, and the redraw also
// reads anew whether a vault is set up.
QCoro::Task<void> PanicScreen::openVault() {
    QPointer<PanicScreen> self(this);
    QCoro::Task<void> opening = openHiddenChats(this, m_state);
    co_await std::move(opening);
    if (!self) co_return;
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
}

// Rows appear in the order they are added here. Widgets from an earlier call are cleared first, so
// no pointer to a row may be kept in the page between two calls.
void PanicScreen::rebuild() {
    if (!m_session) return;
    clearRows(m_rows);
    const PanicRecorder& panic = recorder();

    // What a recording that runs or still sends has done.
    const QList<qint64> waiting = panic.pending();
    // Also true after the recording has stopped, for as long as clips wait to be sent.
    if (panic.recording() || !waiting.isEmpty()) {
        // Recorded is what was sent plus what still waits: with 5 sent and 2 waiting the lines say
        // 7 recorded and 5 sent.
        QStringList lines{panicClipsLine(QStringLiteral("Recorded"), panic.sentCount() + waiting.size()),
                          panicClipsLine(QStringLiteral("Sent"), panic.sentCount())};
        if (panic.statusLine()) lines << *panic.statusLine();
        if (panic.recording() && panic.withoutPlace()) lines << QString::fromUtf8(PanicRecorder::kNoPlaceText);
        auto* live = new Notice(lines.join(QLatin1Char('\n')), watch_icons::kCloudUpload);
        live->setObjectName(QStringLiteral("panic-live"));
        m_rows->addWidget(panic_parts::padded(live));
    }

    // The number to call where the user is.
    const QString number = emergencyNumber();
    auto* emergency = new Notice(QStringLiteral("Emergency number here: ") + number +
                                     QStringLiteral(". Call it first if you are in danger; the panic alarm does not call anyone."),
                                 Icon::Phone);
    emergency->setObjectName(QStringLiteral("panic-emergency"));
    m_rows->addWidget(panic_parts::padded(emergency));

    // Left out until a load has succeeded, so that the page doesn't show zeros as if they were the
    // server's figures.
    if (m_panic) {
        m_rows->addWidget(panic_parts::paragraph(
            QStringLiteral("On our server: ") + sizeLabel(intOr(*m_panic, "used_bytes", 0)) + QStringLiteral(" of ") +
                sizeLabel(intOr(*m_panic, "quota_bytes", 0)) +
                QStringLiteral(". Up to 6 hours per recording. Only you and trusted contacts who may listen can play them."),
            QStringLiteral("panic-quota")));
    }

    addCopiesRows();

    m_rows->addWidget(new SectionTitle(QStringLiteral("Space on this device")));
    m_rows->addWidget(new ReserveTile(m_session->panicReserve()));

    m_rows->addWidget(new SectionTitle(QStringLiteral("Safety check-in")));
    addCheckinRows();

    m_rows->addWidget(new SectionTitle(QStringLiteral("My trusted contacts")));
    addTrustedRows();

    m_rows->addWidget(new SectionTitle(QStringLiteral("People who trust me")));
    addTrustedByRows();

    m_rows->addWidget(new SectionTitle(QStringLiteral("My recordings")));
    addRecordingsRow();
    // The stretch has to come last: it takes up the spare height and keeps the rows together at
    // the top.
    m_rows->addStretch(1);
}

void PanicScreen::addCopiesRows() {
    // Before the first answer, and when the answer has no number there, 2 is assumed, which is
    // also the smallest choice offered.
    const qint64 copies = m_panic ? intOr(*m_panic, "copies", 2) : 2;
    m_rows->addWidget(new SectionTitle(QStringLiteral("Copies on devices")));
    auto* row = new Tile(Icon::Devices, QStringLiteral("Keep copies on"),
                         QStringLiteral("Your other devices and your trusted contacts' devices keep copies. Once ") +
                             QString::number(copies) +
                             QStringLiteral(" of them have all of it, our server deletes its copy."));
    row->setObjectName(QStringLiteral("panic-copies-row"));
    auto* choice = new DropDown(false, row);
    choice->setObjectName(QStringLiteral("panic-copies"));
    choice->setAccessibleName(QStringLiteral("Keep copies on"));
    for (int n = 2; n <= 10; ++n) choice->addItem(QString::number(n) + QStringLiteral(" devices"), n);
    // The entries start at 2, so the index is the number less 2: 5 copies select index 3. The
    // clamp keeps the index within the list, so 14 selects the last entry, index 8.
    choice->setCurrentIndex(static_cast<int>(std::clamp<qint64>(copies, 2, 10) - 2));
    row->setTrailing(choice);
    connect(choice, &QComboBox::activated, this,
            [this, choice](int index) { runDetached(setCopies(choice->itemData(index).toInt()), kArea); });
    connect(row, &QAbstractButton::clicked, choice, &QComboBox::showPopup);
    m_rows->addWidget(row);

    // How many devices can hold copies is known from the server alone, so nothing is said about it
    // before an answer came.
    if (!m_panic) return;
    const qint64 holders = intOr(*m_panic, "holders", 0);
    // The notice is for too few holders: with 2 copies wanted, 1 holder brings it up and 2 holders
    // don't.
    if (holders >= copies) return;
    auto* notice = new Notice(QStringLiteral("Only ") + QString::number(holders) + QStringLiteral(" device") +
                                  (holders == 1 ? QString() : QStringLiteral("s")) +
                                  QStringLiteral(" can keep copies right now, so recordings stay on our server (within ") +
                                  sizeLabel(intOr(*m_panic, "quota_bytes", 0)) +
                                  QStringLiteral("). Add trusted contacts below, or link another device."),
                              Icon::Info);
    notice->setObjectName(QStringLiteral("panic-holders-notice"));
    m_rows->addWidget(panic_parts::padded(notice));
}

void PanicScreen::addRecordingsRow() {
    const Json* recordings = m_panic ? json::find(*m_panic, "recordings") : nullptr;
    // No answer yet, no list, or something that isn't an array all count as 0 and read "None yet".
    const qsizetype count = recordings && recordings->is_array() ? static_cast<qsizetype>(recordings->size()) : 0;
    const bool vault = m_session->vaultPub().has_value();
    auto* row = new Tile(Icon::Lock,
                         count == 0 ? QStringLiteral("None yet")
                                    : QString::number(count) + (count == 1 ? QStringLiteral(" recording")
                                                                           : QStringLiteral(" recordings")),
                         vault ? QStringLiteral("Kept on your devices in Hidden chats: listen to them there, with your vault PIN.")
                               : QStringLiteral("Set up Hidden chats to lock your recordings on this device with their own PIN."));
    row->setObjectName(QStringLiteral("panic-my-recordings"));
    auto* open = new TextButton(vault ? QStringLiteral("Open") : QStringLiteral("Set up"), row);
    open->setObjectName(QStringLiteral("panic-my-recordings-open"));
    row->setTrailing(open);
    connect(open, &QPushButton::clicked, this, [this] { runDetached(openVault(), kArea); });
    // A click on the row is passed on as a click on the button, so both take the same way to
    // openVault().
    connect(row, &QAbstractButton::clicked, open, &QPushButton::click);
    m_rows->addWidget(row);
}
