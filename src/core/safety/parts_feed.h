// One watcher's view of the parts of one panic recording (sound pieces and, where a camera records,
// front and back camera pieces): pages through the server's list with a cursor, polls every 3 s while
// the recording is live and at once when the server announces a new part, and merges in the parts this
// device holds on disk. A part is keyed by its kind, ":" and its number ("audio:3").
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>

#include <QCoro/QCoroTask>

#include "core/base/json.h"
#include "core/safety/panic_recorder.h"

class Api;

// The part key of a kind and number.
QString partKey(const QString& kind, qint64 seq);
// The parts on disk for a recording folder, audio first, then front, then back, each by number.
QStringList partsHeld(const QString& folder);

class PartsFeed : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kPollEvery{3};

    // The feed asks through api for as long as api lives: it disposes itself when api goes.
    PartsFeed(Api& api, QString id, std::shared_ptr<PanicClock> clock = nullptr, QObject* parent = nullptr);
    ~PartsFeed() override;

    const QString& id() const { return id_; }
    // The recording as the server last described it; empty until an answer carries one.
    const Json& recording() const { return recording_; }
    // Part key to part object, in the order first seen.
    const Json& parts() const { return parts_; }
    qint64 after() const { return after_; }
    bool busy() const { return busy_; }
    bool disposed() const { return disposed_; }

    // Joins the open feeds, starts the 3-second timer (its ticks poll while the recording is live or not
    // yet described) and polls now.
    void start();
    // Fetches every part after the cursor, page by page; dropped while a poll runs. Listeners are told
    // when it ends without a failure.
    QCoro::Task<void> poll();
    // Merges one answer of the parts request: the number of part keys that were new. Throws
    // std::runtime_error for an answer or part entry of the wrong shape (entries before it stay).
    int take(const Json& answer);
    bool live() const;
    bool ended() const;
    // The kinds of the known parts in their order, then the recording's own "kinds".
    QStringList kinds() const;
    // The parts of a kind by number.
    QList<Json> ofKind(const QString& kind) const;
    // Adds the parts held on disk that the feed does not know yet: the number added. Keys that are not
    // "<kind>:<number>" are ignored.
    int addHeld(const QStringList& keys);
    void dispose();

    // Every open feed of the recording polls (the server announced a new part).
    static void pollOpen(const QString& id);
    static const QList<PartsFeed*>& open();

Q_SIGNALS:
    void changed();

private:
    QPointer<Api> api_;
    QString id_;
    std::shared_ptr<PanicClock> clock_;
    Json recording_ = Json::object();
    Json parts_ = Json::object();
    qint64 after_ = 0;
    bool busy_ = false;
    bool disposed_ = false;
    std::unique_ptr<PanicClock::Timer> timer_;
};
