// Following panic recordings: the list of one person's recordings, live or ended, with their newest
// location on top, and the screen that plays one recording as its parts arrive. The screen plays the sound
// in one lane and, where cameras record, the front and back camera pictures in two more; each lane plays
// its parts strictly in number order, waits on a part it cannot have yet, and skips only a part that
// fails to play.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/base/json.h"

class AudioOut;
class GlyphButton;
class IconView;
class PanicClock;
class PartsFeed;
class QTimer;
class QVBoxLayout;
class Session;
class TextLabel;
class VideoPlayer;

// One person's recordings: "@<username>: recordings".
class PanicWatchList : public QWidget {
    Q_OBJECT
public:
    PanicWatchList(Session& session, QString username, std::optional<QString> openAtOnce = std::nullopt,
                   QWidget* parent = nullptr);

    bool loading() const { return m_loading; }
    const QList<Json>& rows() const { return m_rows; }
    const std::optional<QString>& error() const { return m_error; }

    // The list's title of a row: "Recording now" or "Recording", then " · camera" or " · sound".
    static QString rowTitle(const Json& row);
    static QString rowSubtitle(const Json& row);

signals:
    // After each answer (or failure) of the list request has been shown.
    void loaded();

private:
    QCoro::Task<void> load();
    QCoro::Task<void> open(Json row);
    void rebuild();

    QPointer<Session> m_session;
    QString m_username;
    std::optional<QString> m_openAtOnce;
    bool m_openedOnce = false;
    bool m_loading = true;
    QList<Json> m_rows;
    std::optional<QString> m_error;
    QVBoxLayout* m_body;
};

// One recording as it arrives.
class PanicWatchScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSideBySide = 600;

    // The audio output of each screen; the desktop's sound output unless tests put in their own.
    static inline std::function<std::unique_ptr<AudioOut>()> makeAudio;
    // A player for a camera part's bytes and a file name; the private-copy player unless replaced.
    static inline std::function<std::unique_ptr<VideoPlayer>(const QByteArray&, const QString&, bool)> playerFor;
    // The clock of each screen's parts feed; the event loop's unless tests put in their own.
    static inline std::shared_ptr<PanicClock> clock;

    struct Options {
        std::optional<QString> owner;
        std::optional<QByteArray> key;
        std::optional<QString> folder;
        bool mine = false;
    };
    PanicWatchScreen(Session& session, QString id, Options options, QWidget* parent = nullptr);
    ~PanicWatchScreen() override;

    struct Lane {
        QString kind;
        int next = 0;
        bool busy = false;
        bool waiting = false;
        std::unique_ptr<VideoPlayer> player;
        QTimer* pacer = nullptr;
    };
    const Lane& lane(const QString& kind) const { return m_lanes.at(kind); }
    PartsFeed& feed() { return *m_feed; }
    bool paused() const { return m_paused; }
    bool noKey() const { return m_noKey; }
    bool hasKey() const { return m_key.has_value(); }

    // The sound row's texts and the status word, as shown now.
    QString soundTitle() const;
    QString soundLine() const;
    QString statusWord() const;
    QString explanation() const;

    void togglePause();

signals:
    // After each change of the feed has been taken in.
    void fed();
    // A lane started a part ("audio:3").
    void started(const QString& partKey);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void onFeed();
    QCoro::Task<void> advance(QString kind);
    QCoro::Task<std::optional<QByteArray>> bytesOf(Json part);
    bool playAudio(const QByteArray& bytes);
    bool playVideo(Lane& lane, const QByteArray& bytes, const QString& number);
    void dropVideo(Lane& lane);
    void checkVideoEnd(const QString& kind);
    void close();
    void rebuild();
    QWidget* tile(const QString& kind);
    int partsOf(const QString& kind) const;
    int shownNext(const QString& kind) const;
    bool live() const;
    bool ended() const;

    QPointer<Session> m_session;
    QString m_id;
    Options m_options;
    std::unique_ptr<PartsFeed> m_feed;
    std::map<QString, Lane> m_lanes;
    QHash<QString, QByteArray> m_cache;
    std::unique_ptr<AudioOut> m_audio;
    std::optional<QByteArray> m_key;
    int m_envelopes = 0;
    bool m_noKey = false;
    bool m_paused = false;
    bool m_closed = false;
    int m_laidWidth = 0;
    TextLabel* m_status;
    QVBoxLayout* m_body;
};
