// The full-screen page of the group call this device takes part in, in mesh mode or on the call server.
// It keeps no call state of its own: the tiles, the title and status, the encryption badge and the
// controls all follow the session's group call engine, and every control runs one engine operation.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

#include "core/calls/group_call_manager.h"
#include "core/session/session.h"
#include "ui/calls/video_view.h"

class AppLifecycle;
class Avatar;
class CallTileGrid;
class CallWaitingBanner;
class QHBoxLayout;
class QVBoxLayout;
class RecordingPill;
class TextLabel;
namespace rtc {
class MediaStreamTrack;
class MediaStream;
class VideoRenderer;
}  // namespace rtc

// What one tile shows.
struct GroupTileLook {
    QString name;
    // A picture when set; else the letters of avatarName.
    rtc::VideoRenderer* renderer = nullptr;
    VideoView::Fit fit = VideoView::Fit::cover;
    bool mirrored = false;
    bool muted = false;
    bool screen = false;
    bool connecting = false;
    QString avatarName;

    // What makes two tiles look the same.
    QString key() const;
};

// One tile: a rounded frame holding the picture or a letter avatar, with the badges and the name at the
// bottom. Announced with its name.
class GroupTile : public QWidget {
    Q_OBJECT
public:
    // The view (when the look has a picture) is given by the screen, which keeps it across rebuilds.
    GroupTile(const GroupTileLook& look, VideoView* view, QWidget* parent = nullptr);
    const GroupTileLook& look() const { return m_look; }
    VideoView* view() const { return m_view; }
    // Hands the view back before the tile goes.
    VideoView* takeView();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    GroupTileLook m_look;
    QPointer<VideoView> m_view;
    Avatar* m_avatar = nullptr;
    QWidget* m_foot;
    TextLabel* m_name;
};

class GroupCallScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kStripHeight = 132;
    static constexpr int kStripTile = 99;

    GroupCallScreen(Session& session, GroupCallManager& calls, qint64 chatId, QWidget* parent = nullptr);
    ~GroupCallScreen() override;

    Session* session() const { return m_session; }
    GroupCallManager* calls() const { return m_calls; }
    qint64 chatId() const { return m_chatId; }

    // The shown name of a member id of the chat: "You", the member's name, "Member" or "Someone".
    QString nameOf(std::optional<qint64> memberId) const;
    QString title() const;
    QString statusLine() const;
    // The tiles as they are now, the focus tile (a shared screen) first when there is one.
    QList<GroupTileLook> tiles(std::optional<GroupTileLook>* focus = nullptr);
    // The keys of the controls on show, in order.
    QStringList controls() const;
    bool hadCall() const { return m_hadCall; }

    // Ring again: everyone missing, or those picked when there are more than one to choose from.
    QCoro::Task<void> ringAgain();
    // Closes the page (popped when on top, else removed from the stack).
    void close();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void changed();
    void refresh();
    void rebuildTiles();
    void rebuildControls();
    QWidget* makeControls();
    // The view of a renderer, made once and kept while it is shown.
    VideoView* viewFor(rtc::VideoRenderer* renderer);
    // The screen's own renderer of a stream or track of another participant.
    rtc::VideoRenderer* rendererFor(const std::shared_ptr<rtc::MediaStream>& stream);
    rtc::VideoRenderer* rendererFor(const std::shared_ptr<rtc::MediaStreamTrack>& track);
    qint64 memberCount() const;
    bool video() const;

    QPointer<Session> m_session;
    QPointer<GroupCallManager> m_calls;
    qint64 m_chatId;
    AppLifecycle* m_life = nullptr;
    bool m_awake = false;
    bool m_hadCall = false;
    bool m_severalCameras = false;
    bool m_camerasCounted = false;
    bool m_closing = false;
    bool m_inLifecycle = false;

    CallWaitingBanner* m_waiting;
    TextLabel* m_title;
    TextLabel* m_status;
    QWidget* m_badge;
    QWidget* m_infoButton;
    RecordingPill* m_recording;
    TextLabel* m_error;
    QWidget* m_stage;
    QVBoxLayout* m_stageColumn;
    QVBoxLayout* m_column;
    QWidget* m_controls = nullptr;
    QString m_controlsKey;
    QString m_tilesKey;
    QHash<rtc::VideoRenderer*, QPointer<VideoView>> m_views;
    // Renderers of the other participants' pictures, by the stream or track they show.
    QHash<const void*, QPointer<rtc::VideoRenderer>> m_renderers;
};
