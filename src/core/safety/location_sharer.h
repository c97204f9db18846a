// Live location sharing for one signed-in account: one position subscription per sharing chat, updates on
// the chat's cadence or when I move, coarsened to the chat's precision, timed shares that end by
// themselves, and marks in the chat's local map so that running shares start again after a restart.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "platform/location_access.h"

class Session;
class LocationSharer;
LocationSharer& sharerFor(Session& session);

struct LocationPrecision {
    QString id;
    QString label;
    double grid = 0;         // degrees
    double minAccuracy = 0;  // metres

    static const std::array<LocationPrecision, 6>& all();
    // The row with that id, else "exact".
    static const LocationPrecision& byId(const std::optional<QString>& id);
    // The centre of the grid cell that holds the point; unchanged with a grid of 0.
    std::pair<double, double> blur(double latitude, double longitude) const;
};

struct LocationSettings2 {
    QString precision = QStringLiteral("exact");
    qint64 every = 300;  // seconds between updates; 0: only when I move
    bool moved = true;   // also send the time of my last move

    static LocationSettings2 fromLocal(const Json& local);
    Json toLocal() const;
};

struct LocationChoice {
    qint64 seconds;
    QString label;
};

// A timer the sharer runs; destroying it cancels it.
class SharerTimer {
public:
    virtual ~SharerTimer() = default;
};

class LocationSharer : public QObject {
    Q_OBJECT
public:
    static const std::array<LocationChoice, 6>& durations();
    static const std::array<LocationChoice, 5>& cadences();

    // How the sharer makes its timers (milliseconds, repeating, what to run); by default Qt timers.
    using TimerMaker = std::function<std::unique_ptr<SharerTimer>(qint64, bool, std::function<void()>)>;
    static TimerMaker& makeTimer();

    explicit LocationSharer(Session& session);
    ~LocationSharer() override;

    bool isSharing(qint64 chatId) const { return streams_.contains(chatId); }
    // A sharing chat that has had an update of my position; until then nothing of it has gone out.
    bool placed(qint64 chatId) const { return isSharing(chatId) && !unplaced_.contains(chatId); }
    std::optional<QDateTime> until(qint64 chatId) const;
    std::optional<Position> last() const { return last_; }
    LocationSettings2 settingsFor(qint64 chatId) const;
    QCoro::Task<void> applySettings(qint64 chatId, LocationSettings2 settings);
    // Nothing on success, else a message for the person. A zero duration runs until stopped.
    QCoro::Task<std::optional<QString>> start(qint64 chatId, qint64 seconds, std::optional<bool> isLong = {},
                                              bool resumed = false);
    QCoro::Task<void> stop(qint64 chatId);
    // Silences everything: nothing is sent and the marks stay for a later resume.
    QCoro::Task<void> stopAll();
    QCoro::Task<void> resume();
    // Why sharing cannot start, or nothing; never asks for permission.
    static QCoro::Task<std::optional<QString>> blocker();

signals:
    // A chat's share had its first update out, or ended.
    void changed();

private:
    friend LocationSharer& sharerFor(Session& session);
    friend LocationSharer* sharerIfAny(const Session& session);
    bool sessionGone() const;
    QCoro::Task<void> firstFix(qint64 chatId);
    bool track(const Position& position);
    void onPosition(qint64 chatId, const Position& position);
    void restartTimer(qint64 chatId);
    QCoro::Task<void> send(qint64 chatId, Position position);
    void sendLater(qint64 chatId, const Position& position);

    QPointer<Session> session_;
    QHash<qint64, std::shared_ptr<PositionStream>> streams_;
    QHash<qint64, std::shared_ptr<SharerTimer>> timers_;
    QHash<qint64, std::shared_ptr<SharerTimer>> untilTimers_;
    QHash<qint64, QDateTime> untils_;
    // Sharing chats that have had no update yet, and the start lines that wait for that first update: the
    // chat hears of a share only once it can see where the person is.
    QSet<qint64> unplaced_;
    QHash<qint64, QString> startLines_;
    bool resumed_ = false;
    std::optional<Position> last_;
    std::optional<Position> movedFrom_;
    QDateTime movedAt_;
};

// The account's sharer, one per account for the process; a new session of the account replaces the old
// sharer (which falls silent) and the new one resumes the marked shares right after this step.
LocationSharer& sharerFor(Session& session);
// The session's sharer when one has been made, without making one (nothing is shared without it).
LocationSharer* sharerIfAny(const Session& session);
