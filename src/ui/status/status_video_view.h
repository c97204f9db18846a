// The video of one video status inside the status viewer. It fetches and opens the video, then lets the
// viewer's progress lead: the post stays for the video's length (6 s when it has none, at most 60 s), the
// video pauses while the progress is held, plays on when it runs, and jumps back when the progress starts
// again. Before the video is ready it shows its still under a spinner; a video that cannot play shows so
// and the post moves on after 6 s.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "core/base/json.h"
#include "core/media/video_io.h"

class ClockTimer;
class Session;
class Spinner;
class StatusProgress;

class StatusVideo : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPace{250};
    static constexpr std::chrono::milliseconds kLongest{60'000};
    static constexpr qint64 kEndMarginMs = 300;
    static constexpr qint64 kAheadMs = 1'500;

    // Makes a player from the video's bytes and a file name, with or without mixing; the private-copy
    // player unless replaced.
    using PlayerFor = std::function<std::unique_ptr<VideoPlayer>(const QByteArray& bytes, const QString& name, bool mix)>;
    static inline PlayerFor playerFor;

    // "status-" + the media id + "." + the map's "ext" in lower case when that is 2 to 5 letters or digits,
    // else "mp4".
    static QString nameOf(const Json& media);
    // Pauses and disposes of the player (ignoring failures), then deletes its copy.
    static QCoro::Task<void> drop(std::unique_ptr<VideoPlayer> player);

    StatusVideo(Session& session, Json media, StatusProgress* progress, QWidget* parent = nullptr);
    ~StatusVideo() override;

    VideoPlayer* player() const { return m_player.get(); }
    bool failed() const { return m_failed; }
    bool hasStill() const { return !m_still.isNull(); }
    // One step of keeping the video in step with the progress (every 250 ms while there is a player).
    void keepInStep();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static QCoro::Task<void> load(QPointer<StatusVideo> self, QPointer<Session> session, Json media);
    void refresh();
    void keep(std::unique_ptr<VideoPlayer> player);
    void fail();

    QPointer<StatusProgress> m_progress;
    QImage m_still;
    std::unique_ptr<VideoPlayer> m_player;
    bool m_failed = false;
    ClockTimer* m_pacer;
    QWidget* m_playing;
    QWidget* m_stillView;
    QWidget* m_failedView;
    Spinner* m_spinner;
};
