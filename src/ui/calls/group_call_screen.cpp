/*
 * Shows a group call as a stage of participant tiles over a row of round controls, drawn from the
 * state of GroupCallManager. The engine's signal runs changed(), which shows notices, keeps the
 * display awake for video, closes the page when the call is over and otherwise goes on to
 * refresh(). That sets the texts and calls rebuildTiles() and rebuildControls(), which compare a
 * key with the last one and replace widgets when it differs. Renderers are cached by stream or
 * track and views by renderer, so pictures carry over from one set of tiles to the next.
 */
#include "ui/calls/group_call_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app/bug_report.h"
#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/calls/call_recording.h"
#include "core/calls/call_audio.h"
#include "core/calls/callserver/call_room.h"
#include "core/calls/group_call_manager.h"
#include "core/calls/group_mesh.h"
#include "core/session/session.h"
#include "platform/rtc/media.h"
#include "platform/rtc/video_renderer.h"
#include "ui/calls/call_grid.h"
#include "ui/calls/call_info.h"
#include "ui/calls/call_screen.h"
#include "ui/calls/call_waiting.h"
#include "ui/calls/ring_who.h"
#include "ui/calls/sound_button.h"
#include "ui/kit/app_lifecycle.h"
#include "ui/kit/avatars.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kTileRadius = 14;
// The largest avatar a tile uses; GroupTile::resizeEvent() picks a smaller one for small tiles.
constexpr int kAvatar = 64;

QColor white() {
    return QColor(Qt::white);
}
QColor softWhite() {
    // The first byte is the alpha: 0xCC is 204 of 255, so white at 80 percent.
    return QColor::fromRgba(0xCCFFFFFF);
}

using callserver::RemoteParticipant;
using callserver::RemotePublication;
using callserver::TrackSource;

// A participant's shared screen: its first screen publication with a live video track.
const RemotePublication* screenOf(const RemoteParticipant& participant) {
    // A publication without a track, or a muted one, has no picture to show and is passed over.
    // The pointer returned points into participant.tracks and is good for as long as that list
    // stays unchanged.
    for (const RemotePublication& publication : participant.tracks)
        if (publication.source == TrackSource::ScreenShare && publication.kind == u"video" && publication.track &&
            !publication.muted)
            return &publication;
    return nullptr;
}

// The picture of a participant's tile: the screen when shared, else its last live video publication.
const RemotePublication* pictureOf(const RemoteParticipant& participant) {
    if (const RemotePublication* screen = screenOf(participant)) return screen;
    const RemotePublication* last = nullptr;
    // Later publications replace earlier ones: with two live cameras the second is shown.
    for (const RemotePublication& publication : participant.tracks)
        if (publication.kind == u"video" && publication.track && !publication.muted) last = &publication;
    return last;
}

bool micOn(const RemoteParticipant& participant) {
    // No microphone publication at all also counts as off, so such a participant's tile carries
    // the muted mark.
    for (const RemotePublication& publication : participant.tracks)
        if (publication.source == TrackSource::Microphone && !publication.muted) return true;
    return false;
}

// The pale rounded badge of the header.
class Badge : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // Half the height as the radius makes both ends full half circles at whatever height the
        // row takes.
        path.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        painter.fillPath(path, QColor::fromRgba(0x24FFFFFF));
    }
};

}  // namespace

// ---- GroupTileLook ----

QString GroupTileLook::key() const {
    // Stands for the whole look in rebuildTiles(), which redraws when it changes. A field added to
    // the look has to be added here too, or a change in it alone won't reach the screen. The
    // renderer takes part by its address.
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
        .arg(name, avatarName)
        .arg(quintptr(renderer))
        .arg(int(fit))
        .arg(mirrored)
        .arg(muted)
        .arg(screen)
        .arg(connecting);
}

// ---- GroupTile ----

GroupTile::GroupTile(const GroupTileLook& look, VideoView* view, QWidget* parent)
    : QWidget(parent), m_look(look), m_view(view) {
    setObjectName(QStringLiteral("group-call-tile"));
    const QString shown = look.connecting ? look.name + QStringLiteral(" · connecting…") : look.name;
    setAccessibleName(shown);
    setMinimumSize(60, 60);
    // The view is lent by the page, which caches it per renderer. While it sits here the tile is
    // its Qt parent and would delete it, so takeView() has to be called before the tile goes.
    if (m_view) {
        m_view->setParent(this);
        m_view->setFit(look.fit);
        m_view->setMirrored(look.mirrored);
        m_view->setCorners(kTileRadius, AppColors::callCard());
        // Changing a widget's parent hides it, so it has to be shown again.
        m_view->show();
    } else {
        m_avatar = new Avatar(look.avatarName, kAvatar, false, this);
        m_avatar->setObjectName(QStringLiteral("group-call-tile-avatar"));
    }
    m_foot = new QWidget(this);
    auto* row = new QHBoxLayout(m_foot);
    row->setContentsMargins(10, 0, 10, 8);
    row->setSpacing(4);
    if (look.muted) {
        auto* mic = new IconView(Icon::MicOff, 16, &white);
        mic->setObjectName(QStringLiteral("group-call-tile-muted"));
        mic->setAccessibleName(QStringLiteral("Muted"));
        row->addWidget(mic);
    }
    if (look.screen) {
        auto* screen = new IconView(Icon::ScreenShare, 16, &white);
        screen->setObjectName(QStringLiteral("group-call-tile-screen"));
        screen->setAccessibleName(QStringLiteral("Sharing a screen"));
        row->addWidget(screen);
    }
    m_name = new ElidedLabel(shown, AppFonts::font(13, QFont::DemiBold), &white);
    m_name->setObjectName(QStringLiteral("group-call-tile-name"));
    row->addWidget(m_name, 1);
}

// Gives the view back and forgets it. The caller has to give it a new parent, since until then the
// tile still owns it as a child.
VideoView* GroupTile::takeView() {
    VideoView* view = m_view;
    m_view = nullptr;
    return view;
}

void GroupTile::resizeEvent(QResizeEvent*) {
    if (m_view) m_view->setGeometry(rect());
    if (!m_view) {
        // Small tiles (the strip's) take a smaller avatar.
        const int size = std::min(kAvatar, std::max(24, std::min(width(), height()) - 56));
        if (!m_avatar || m_avatar->avatarSize() != size) {
            // The avatar is made anew for another size. A child added to a tile that is already on
            // show stays hidden until show() is called.
            delete m_avatar;
            m_avatar = new Avatar(m_look.avatarName, size, false, this);
            m_avatar->setObjectName(QStringLiteral("group-call-tile-avatar"));
            m_avatar->show();
        }
        // Centred, then moved up by 10 to leave room for the name: in a tile 200 high an avatar of
        // 64 starts at 58. It doesn't go above the top edge.
        m_avatar->setGeometry((width() - size) / 2, std::max(0, (height() - size) / 2 - 10), size, size);
    }
    const int footHeight = m_foot->sizeHint().height();
    m_foot->setGeometry(0, height() - footHeight, width(), footHeight);
    // The view, or an avatar just made, may lie above the foot in the stacking order, so the foot
    // is raised after each resize.
    m_foot->raise();
}

void GroupTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(rect()), kTileRadius, kTileRadius);
    painter.fillPath(frame, AppColors::callCard());
    if (m_view) {
        // A soft fall behind the name, so it reads on any picture.
        const int fall = std::min(height(), 48);
        QLinearGradient shade(0, height() - fall, 0, height());
        shade.setColorAt(0, QColor::fromRgba(0x00000000));
        shade.setColorAt(1, QColor::fromRgba(0x99000000));
        painter.setClipPath(frame);
        painter.fillRect(QRect(0, height() - fall, width(), fall), shade);
    }
}

// ---- GroupCallScreen ----

GroupCallScreen::GroupCallScreen(Session& session, GroupCallManager& calls, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_calls(&calls), m_chatId(chatId) {
    setObjectName(QStringLiteral("group-call-screen"));
    // Promises Qt that paintEvent() covers the whole widget, so nothing is cleared beforehand. The
    // fill there has to keep covering the full rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(16, 12, 16, 20);
    m_column->setSpacing(0);
    QPointer<GroupCallManager> engine = &calls;
    // The banner gets a way to leave this call. The guarded pointer makes it do nothing once the
    // engine is gone.
    m_waiting = new CallWaitingBanner(session, [engine]() -> QCoro::Task<void> {
        if (engine) co_await engine->leave();
    });
    m_column->addWidget(m_waiting);
    m_title = new TextLabel({}, AppFonts::withEmoji(AppFonts::font(22, QFont::ExtraBold)), &white);
    m_title->setObjectName(QStringLiteral("group-call-title"));
    m_title->setAlignment(Qt::AlignHCenter);
    m_title->setWordWrap(true);
    m_title->setContentsMargins(0, 8, 0, 0);
    m_column->addWidget(m_title);
    m_column->addSpacing(4);
    m_status = new TextLabel({}, AppFonts::font(15), &softWhite);
    m_status->setObjectName(QStringLiteral("group-call-status"));
    m_status->setAlignment(Qt::AlignHCenter);
    m_status->setWordWrap(true);
    m_column->addWidget(m_status);
    m_column->addSpacing(8);

    m_badge = new Badge;
    m_badge->setObjectName(QStringLiteral("group-call-badge"));
    auto* badgeRow = new QHBoxLayout(m_badge);
    badgeRow->setContentsMargins(12, 2, 6, 2);
    badgeRow->setSpacing(2);
    auto* lock = new TextLabel(QStringLiteral("🔒 End-to-End Encrypted"), AppFonts::withEmoji(AppFonts::font(13)), &softWhite);
    lock->setObjectName(QStringLiteral("group-call-encrypted"));
    badgeRow->addWidget(lock);
    QPointer<GroupCallScreen> self(this);
    m_infoButton = new CallInfoButton([self] {
        // The route and the mode are read at the tap, not when the button is made, since both
        // belong to the call of that moment.
        if (!self || !self->m_calls) return;
        GroupCallManager& e = *self->m_calls;
        const bool server = e.current() && e.current()->mode == group_calls::kServerMode;
        runDetached(call_info::showCallInfo(self, e.ipHidden(), e.route(), server), "call info");
    });
    m_infoButton->setObjectName(QStringLiteral("group-call-info"));
    badgeRow->addWidget(m_infoButton);
    m_badge->setMinimumHeight(30);
    m_column->addWidget(m_badge, 0, Qt::AlignHCenter);
    m_column->addSpacing(8);
    m_recording = new RecordingPill(false, false);
    m_column->addWidget(m_recording);
    m_error = new TextLabel({}, AppFonts::font(14), &AppColors::secondary);
    m_error->setObjectName(QStringLiteral("group-call-error"));
    m_error->setAlignment(Qt::AlignHCenter);
    m_error->setWordWrap(true);
    m_column->addWidget(m_error);
    m_column->addSpacing(12);

    m_stage = new QWidget;
    m_stage->setObjectName(QStringLiteral("group-call-stage"));
    m_stageColumn = new QVBoxLayout(m_stage);
    m_stageColumn->setContentsMargins(0, 0, 0, 0);
    m_stageColumn->setSpacing(8);
    // Toasts sit at the foot of the stage, above the controls, never over them.
    m_column->addWidget(new ToastSpot(m_stage), 1);
    m_column->addSpacing(16);

    // Paired with remove() in the destructor.
    BugButtonHidden::add();
    connect(&calls, &GroupCallManager::changed, this, &GroupCallScreen::changed);
    // The sound button shows the route in use, which can change without a signal from the engine.
    // A hidden page skips this, as showEvent() refreshes it.
    connect(&CallAudio::instance(), &CallAudio::currentChanged, this, [this] {
        if (isVisible()) refresh();
    });
    // The desktop offers no floating window, so the page never arms or offers one.
    QTimer::singleShot(0, this, [self] {
        // Runs once the event loop turns, to pick up what happened before the signal was
        // connected: a waiting notice, or a video call that needs the display awake. refresh()
        // alone handles neither. The delay also gives the caller time to put the page into its
        // window, where toasts and close() look for it.
        if (self) self->changed();
    });
    refresh();
}

GroupCallScreen::~GroupCallScreen() {
    BugButtonHidden::remove();
    if (m_calls) {
        // The engine is cut off first: a signal sent while it goes back to the foreground would
        // otherwise reach a page that is being destroyed.
        disconnect(m_calls, nullptr, this, nullptr);
        runDetached(m_calls->setBackground(false), "group call");
    }
    // Released only when changed() still has a hold on it, which keeps holds and releases in
    // pairs.
    if (m_awake) ScreenAwake::release();
}

void GroupCallScreen::showEvent(QShowEvent*) {
    // Makes up for the refreshes that changed() leaves out while the page is hidden.
    refresh();
    // The window is known once the page is shown, so the watcher is made here, and just the first
    // time.
    if (m_life || !window()) return;
    m_life = new AppLifecycle(this);
    m_life->watch(window());
    connect(m_life, &AppLifecycle::stateChanged, this, [this](LifecycleState state) {
        if (!m_calls) return;
        const bool hidden = state == LifecycleState::Hidden || state == LifecycleState::Paused;
        // The engine answers at once, while the window is being hidden or shown: the page catches up
        // after that.
        m_inLifecycle = true;
        runDetached(m_calls->setBackground(hidden), "group call");
        // The flag covers the part of the task that runs straight away, before its first wait.
        // Signals that come later take the normal way through changed().
        m_inLifecycle = false;
    });
}

bool GroupCallScreen::video() const {
    return m_calls && m_calls->current() && m_calls->current()->video;
}

// Answers the engine's signal. Notices are shown before anything can close the page, and the
// display is settled before the end of the call is handled. Once close() has begun, further
// signals are ignored.
void GroupCallScreen::changed() {
    if (!m_calls || m_closing) return;
    GroupCallManager& engine = *m_calls;
    if (const std::optional<QString> notice = engine.takeNotice()) toast(this, *notice);
    if (GroupRecording* rec = engine.recIfAny())
        if (const std::optional<QString> note = rec->takeNote()) toast(this, *note);
    const bool videoNow = video();
    // Acting on a difference alone gives one release for each hold, however many signals come.
    // When the call ends video() turns false, so the display is let go on the way out.
    if (videoNow != m_awake) {
        m_awake = videoNow;
        if (videoNow)
            ScreenAwake::hold();
        else
            ScreenAwake::release();
    }
    if (engine.current()) {
        // Remembers that a call was seen, so that a page opened before its call exists doesn't
        // close at once. A call that ended with an error keeps the page open, with the error as
        // its status line and a Close button.
        m_hadCall = true;
    } else if (m_hadCall && engine.error().isEmpty()) {
        // The reason and the window are copied to locals, since the page may be on its way out
        // after close(). Nothing of the page is used from there on.
        const std::optional<QString> why = engine.why();
        // The toast shows on the window, which outlives this page.
        QPointer<QWidget> window = Navigator::root(this);
        close();
        if (why && window) toast(window, QStringLiteral("Call ended: ") + *why);
        return;
    }
    // A page out of sight (under another page, or its window going) catches up when it shows again.
    if (m_inLifecycle) {
        // One turn of the event loop later the window's new state is in place, so visibility is
        // tested then and not now.
        QPointer<GroupCallScreen> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self && self->isVisible()) self->refresh();
        });
    } else if (isVisible()) {
        refresh();
    }
}

void GroupCallScreen::close() {
    if (m_closing) return;
    Navigator* navigator = Navigator::of(this);
    Route* route = navigator ? navigator->routeOf(this) : nullptr;
    // Without an active route there is nothing to close, and m_closing stays false so that a later
    // signal can try again.
    if (!route || !route->isActive()) return;
    m_closing = true;
    // On top the page is closed the normal way. With another page above it, its own route is taken
    // out and the one above stays.
    if (navigator->top() == route)
        navigator->close(route, {});
    else
        navigator->remove(route);
}

QString GroupCallScreen::nameOf(std::optional<qint64> memberId) const {
    // Without an id the name is "Someone". An id that isn't found among the members, or a chat
    // that is gone, gives "Member".
    if (!memberId) return QStringLiteral("Someone");
    const std::optional<ChatInfo> chat = m_session ? m_session->chatById(m_chatId) : std::nullopt;
    if (!chat) return QStringLiteral("Member");
    for (const Member& member : chat->members())
        if (ring_who::memberIdOf(member) == *memberId) return member.you() ? QStringLiteral("You") : member.name();
    return QStringLiteral("Member");
}

QString GroupCallScreen::title() const {
    const std::optional<ChatInfo> chat = m_session ? m_session->chatById(m_chatId) : std::nullopt;
    // Without an engine the condition yields an empty optional. The result is a temporary, which
    // the const reference keeps alive to the end of the method.
    const std::optional<GroupCall>& call = m_calls ? m_calls->current() : std::nullopt;
    if (call && call->room) return QStringLiteral("Voice room · ") + (chat ? chat->name() : QString());
    return chat ? chat->name() : QStringLiteral("Group call");
}

// The first case that fits wins. Without a call it is the error or "Call ended"; with company it
// is the count, so three people in a voice room read "3 in the room" and in a room with video "3
// in the call". Alone, a room says that it is open, and other calls tell whether someone had been
// there or the group is still being rung.
QString GroupCallScreen::statusLine() const {
    if (!m_calls) return QStringLiteral("Call ended");
    const GroupCallManager& engine = *m_calls;
    const std::optional<GroupCall>& call = engine.current();
    if (!call) return engine.error().isEmpty() ? QStringLiteral("Call ended") : engine.error();
    const qint64 people = engine.people();
    if (people > 1)
        return QString::number(people) + QStringLiteral(" in the ") +
               (call->room && !call->video ? QStringLiteral("room") : QStringLiteral("call"));
    if (call->room) return QStringLiteral("Open: anyone in the group can drop in");
    if (engine.someoneCame()) return QStringLiteral("Everyone else left");
    return QStringLiteral("Ringing the group…");
}

qint64 GroupCallScreen::memberCount() const {
    const std::optional<ChatInfo> chat = m_session ? m_session->chatById(m_chatId) : std::nullopt;
    // Zero keeps the Ring button away, as its test asks for fewer people in the call than members.
    if (!chat) return 0;
    return json::optInt(chat->row(), "member_count").value_or(1);
}

rtc::VideoRenderer* GroupCallScreen::rendererFor(const std::shared_ptr<rtc::MediaStream>& stream) {
    // A missing stream gives no renderer, and the tile then falls back to its avatar.
    if (!stream) return nullptr;
    // The key is the bare address and keeps nothing alive. tiles() has to add the same address to
    // its used set in the same pass, or the renderer is deleted at the end of it.
    QPointer<rtc::VideoRenderer>& renderer = m_renderers[stream.get()];
    if (!renderer) {
        renderer = new rtc::VideoRenderer(this);
        renderer->setStream(stream);
    }
    return renderer;
}

rtc::VideoRenderer* GroupCallScreen::rendererFor(const std::shared_ptr<rtc::MediaStreamTrack>& track) {
    if (!track) return nullptr;
    // Tracks share the map with streams; the address alone tells them apart.
    QPointer<rtc::VideoRenderer>& renderer = m_renderers[track.get()];
    if (!renderer) {
        renderer = new rtc::VideoRenderer(this);
        renderer->setTrack(track);
    }
    return renderer;
}

// Describes the tiles without making widgets, apart from the renderers it creates and drops on the
// way. The first screen shared by someone else goes to focus and is left out of the list; one's
// own screen stays in the list. A server room gives tiles from its participants and tracks,
// otherwise they come from the mesh's peers and streams.
QList<GroupTileLook> GroupCallScreen::tiles(std::optional<GroupTileLook>* focus) {
    QList<GroupTileLook> list;
    std::optional<GroupTileLook> first;
    if (!m_calls) return list;
    GroupCallManager& engine = *m_calls;
    const std::optional<GroupCall>& call = engine.current();
    const bool videoCall = call && call->video;
    const QString myLabel = m_session ? m_session->account().label() : QStringLiteral("You");
    auto named = [](const QString& name) {
        GroupTileLook look;
        look.name = name;
        look.avatarName = name;
        return look;
    };
    QSet<const void*> used;
    callserver::CallRoom* room = engine.server().room();
    if (!room) {
        // If the engine's mesh is of another type this is null, and the tile for oneself is the
        // only one.
        auto* mesh = dynamic_cast<GroupMesh*>(&engine.mesh());
        GroupTileLook you = named(QStringLiteral("You"));
        you.avatarName = myLabel;
        you.muted = engine.muted();
        you.screen = engine.sharing();
        // One's own picture needs a screen being shared or a camera that is on. A shared screen is
        // fitted in whole and not mirrored; a camera fills the tile, and the front one is
        // mirrored.
        if (videoCall && mesh && mesh->rendererReady() && mesh->localStream() && (engine.sharing() || !engine.cameraOff())) {
            you.renderer = mesh->localRenderer();
            you.fit = engine.sharing() ? VideoView::Fit::contain : VideoView::Fit::cover;
            you.mirrored = !engine.sharing() && engine.frontCamera();
        }
        list << you;
        if (videoCall && engine.bothOn() && mesh) {
            GroupTileLook second = named(QStringLiteral("You · 2nd camera"));
            second.avatarName = myLabel;
            second.renderer = mesh->secondRenderer();
            list << second;
        }
        if (mesh) {
            QList<std::shared_ptr<GroupPeer>> peers = mesh->peers().values();
            // Sorting by device gives the tiles the same order at each refresh. A change of order
            // alone would change the key and rebuild the stage.
            std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a->device < b->device; });
            for (const std::shared_ptr<GroupPeer>& peer : peers) {
                // A peer whose device the call doesn't list gets no tile, even while the mesh
                // still holds it.
                if (call && !call->devices.contains(peer->device)) continue;
                GroupTileLook tile = named(nameOf(peer->member));
                tile.connecting = !peer->connected;
                // Someone without a camera sends sound only: their tile shows their avatar.
                if (videoCall && peer->stream && !peer->stream->getVideoTracks().empty()) {
                    tile.renderer = rendererFor(peer->stream);
                    used.insert(peer->stream.get());
                    // Reading call without a test is fine here, because videoCall is true only
                    // when there is a call.
                    tile.screen = call->sharer == peer->device;
                    tile.fit = tile.screen ? VideoView::Fit::contain : VideoView::Fit::cover;
                }
                // With two screens the lower device name takes the focus, and the other stays in
                // the list as a normal tile.
                if (tile.screen && !first)
                    first = tile;
                else
                    list << tile;
                if (videoCall && peer->secondStream) {
                    // The second camera gets its own tile in the list, also when the person's main
                    // tile went to the focus.
                    GroupTileLook second = named(tile.name + QStringLiteral(" · 2nd camera"));
                    second.avatarName = tile.name;
                    second.renderer = rendererFor(peer->secondStream);
                    used.insert(peer->secondStream.get());
                    list << second;
                }
            }
        }
    } else {
        GroupTileLook you = named(QStringLiteral("You"));
        you.avatarName = myLabel;
        you.muted = engine.muted();
        if (videoCall) {
            std::shared_ptr<rtc::MediaStreamTrack> picture;
            bool screen = false;
            // The screen wins in either order: after a camera it replaces it, and once it is
            // chosen the test below keeps a later camera from taking over. Without a screen the
            // last live camera is shown.
            for (const callserver::LocalPublication& publication : room->localPublications()) {
                if (!publication.track || publication.muted || publication.track->kind() != u"video") continue;
                if (publication.source == TrackSource::ScreenShare) {
                    picture = publication.track;
                    screen = true;
                } else if (!screen) {
                    picture = publication.track;
                }
            }
            if (picture) {
                you.renderer = rendererFor(picture);
                used.insert(picture.get());
                you.screen = screen;
                you.fit = VideoView::Fit::contain;
            }
        }
        list << you;
        for (const RemoteParticipant& participant : room->remoteParticipants()) {
            GroupTileLook tile = named(participant.member ? nameOf(participant.member) : QStringLiteral("Someone"));
            tile.muted = !micOn(participant);
            const RemotePublication* picture = pictureOf(participant);
            // A voice call shows avatars even when a participant publishes video.
            if (videoCall && picture) {
                tile.renderer = rendererFor(picture->track);
                used.insert(picture->track.get());
                tile.fit = VideoView::Fit::contain;
                tile.screen = picture->source == TrackSource::ScreenShare;
            }
            if (videoCall && tile.screen && !first)
                first = tile;
            else
                list << tile;
        }
    }
    // Renderers of pictures that went are let go.
    for (auto it = m_renderers.begin(); it != m_renderers.end();) {
        // Just the renderers made by rendererFor() are in this map. Those for one's own cameras in
        // a mesh call belong to the mesh and are not touched here.
        if (used.contains(it.key()) && it.value()) {
            ++it;
            continue;
        }
        if (it.value()) {
            m_views.remove(it.value().data());
            delete it.value().data();
        }
        it = m_renderers.erase(it);
    }
    if (focus) *focus = first;
    return list;
}

VideoView* GroupCallScreen::viewFor(rtc::VideoRenderer* renderer) {
    if (!renderer) return nullptr;
    // One view for each renderer, handed from tile to tile across rebuilds. It starts as a child
    // of the page, and the tile that gets it becomes its parent.
    QPointer<VideoView>& view = m_views[renderer];
    if (!view) {
        view = new VideoView(this);
        view->setObjectName(QStringLiteral("group-call-video"));
        view->setRenderer(renderer);
    }
    return view;
}

void GroupCallScreen::rebuildTiles() {
    std::optional<GroupTileLook> focus;
    const QList<GroupTileLook> looks = tiles(&focus);
    // The "F" part sets the focus apart from the list, so a person who starts sharing changes the
    // key and with it the layout. With equal keys the stage is left as it is, which keeps the
    // strip's scroll position.
    QString key = focus ? QStringLiteral("F") + focus->key() : QString();
    for (const GroupTileLook& look : looks) key += QLatin1Char('\n') + look.key();
    if (key == m_tilesKey && m_stageColumn->count() > 0) return;
    m_tilesKey = key;
    // The views outlive the tiles that held them.
    for (GroupTile* tile : m_stage->findChildren<GroupTile*>())
        if (VideoView* view = tile->takeView()) {
            // As children of the page the views survive the deletion of the tiles below. The
            // parent also serves as a mark for the last loop: a view that a new tile takes gets
            // another parent.
            view->hide();
            view->setParent(this);
        }
    while (QLayoutItem* item = m_stageColumn->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto make = [this](const GroupTileLook& look) {
        auto* tile = new GroupTile(look, viewFor(look.renderer));
        return tile;
    };
    if (!focus) {
        QList<QWidget*> all;
        for (const GroupTileLook& look : looks) all << make(look);
        auto* grid = new CallTileGrid(all, 8);
        grid->setObjectName(QStringLiteral("group-call-grid"));
        m_stageColumn->addWidget(grid, 1);
    } else {
        // The focus takes the room that is left and the others go into a strip of fixed height
        // that scrolls sideways. The strip has at least one tile, since the list contains one for
        // oneself.
        GroupTile* big = make(*focus);
        big->setObjectName(QStringLiteral("group-call-focus"));
        m_stageColumn->addWidget(big, 1);
        auto* strip = new QScrollArea;
        strip->setObjectName(QStringLiteral("group-call-strip"));
        strip->setFrameShape(QFrame::NoFrame);
        strip->setFixedHeight(kStripHeight);
        strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        strip->setAutoFillBackground(false);
        strip->viewport()->setAutoFillBackground(false);
        auto* row = new QWidget;
        row->setAutoFillBackground(false);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        for (const GroupTileLook& look : looks) {
            GroupTile* tile = make(look);
            tile->setFixedSize(kStripTile, kStripHeight);
            line->addWidget(tile);
        }
        line->addStretch(1);
        strip->setWidget(row);
        strip->setWidgetResizable(true);
        row->setAutoFillBackground(false);  // the page's ground shows through
        m_stageColumn->addWidget(strip);
    }
    // Views of renderers no longer shown go.
    for (auto it = m_views.begin(); it != m_views.end();) {
        // Still being a child of the page means that no new tile took this view.
        if (it.value() && it.value()->parent() == this) {
            delete it.value().data();
            it = m_views.erase(it);
        } else {
            ++it;
        }
    }
}

void GroupCallScreen::refresh() {
    if (!m_calls) return;
    GroupCallManager& engine = *m_calls;
    const std::optional<GroupCall>& call = engine.current();
    // Going back is barred while there is a call, so the page isn't left with the call still
    // running; the Leave button is the way out.
    Navigator::setBackAllowed(this, !call);
    // The cameras are counted once, when a video call first shows (only then do they matter).
    if (!m_camerasCounted && call && call->video) {
        m_camerasCounted = true;
        // The result holds for as long as the page lives. It decides, together with canBoth(),
        // whether the button for both cameras appears.
        m_severalCameras = rtc::MediaDevices::devicesOf(QStringLiteral("videoinput")).size() > 1;
    }
    m_title->setText(title());
    m_status->setText(statusLine());
    m_infoButton->setVisible(engine.people() > 1);
    const GroupRecording* rec = engine.recIfAny();
    m_recording->set(rec && rec->showPill(), rec && rec->recording());
    m_error->setText(engine.error());
    // Shown here only during a call. Afterwards statusLine() carries the error, and it would
    // otherwise appear twice.
    m_error->setVisible(call && !engine.error().isEmpty());
    rebuildTiles();
    rebuildControls();
}

void GroupCallScreen::rebuildControls() {
    if (!m_calls) return;
    const GroupCallManager& engine = *m_calls;
    const std::optional<GroupCall>& call = engine.current();
    // Has to hold everything makeControls() reads to choose its buttons, or a button keeps an old
    // look. For Ring it is the outcome of the test that counts, not the number: in a group of
    // five, going from two to three people changes nothing, while the fifth one arriving takes the
    // button away.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
                            .arg(call.has_value())
                            .arg(call && call->video)
                            .arg(engine.muted())
                            .arg(engine.cameraOff())
                            .arg(engine.sharing())
                            .arg(int(sound_button::shownSound(engine.speakerOn())))
                            .arg(QStringLiteral("%1%2").arg(engine.bothOn()).arg(engine.canBoth() && m_severalCameras))
                            .arg(engine.canShareScreen())
                            .arg(engine.people() < memberCount() && call && !call->room);
    if (key == m_controlsKey && m_controls) return;
    m_controlsKey = key;
    delete m_controls;
    m_controls = makeControls();
    // The controls are the last thing in the column, so adding the new ones at the end puts them
    // back in the old place.
    m_column->addWidget(m_controls);
}

QWidget* GroupCallScreen::makeControls() {
    using Disc = CallRound::Disc;
    GroupCallManager& engine = *m_calls;
    // The taps capture guarded pointers and test them, since a button can outlast the engine.
    QPointer<GroupCallManager> e = m_calls;
    QPointer<GroupCallScreen> self(this);
    // The controls wrap onto a second row in a narrow window.
    auto* row = new CallWrapRow(18, 18);
    row->setObjectName(QStringLiteral("group-call-controls"));
    auto round = [row](Icon icon, const QString& label, const char* name, Disc disc, std::function<void()> tap,
                       std::optional<bool> on = std::nullopt) {
        auto* button = new CallRound(icon, label, disc, std::move(tap), on);
        button->setObjectName(QLatin1String(name));
        row->add(button);
    };
    // Operations that may answer a text to show.
    auto toastAnswer = [self](QCoro::Task<std::optional<QString>> (GroupCallManager::*operation)()) {
        return [self, operation] {
            if (!self || !self->m_calls) return;
            runDetached(
                [](QPointer<GroupCallScreen> page, QPointer<GroupCallManager> engine,
                   QCoro::Task<std::optional<QString>> (GroupCallManager::*operation)()) -> QCoro::Task<void> {
                    QCoro::Task<std::optional<QString>> running = ((*engine).*operation)();
                    const std::optional<QString> text = co_await running;
                    // The page may have closed during the wait, in which case the text is dropped.
                    if (text && page) toast(page, *text);
                }(self, self->m_calls, operation),
                "group call");
        };
    };
    const std::optional<GroupCall>& call = engine.current();
    if (call) {
        const bool videoCall = call->video;
        // The icon shows the state and the label names what a tap will do: while muted, a crossed
        // microphone with "Unmute". The camera and sharing buttons below follow the same pattern.
        round(engine.muted() ? Icon::MicOff : Icon::Mic, engine.muted() ? QStringLiteral("Unmute") : QStringLiteral("Mute"),
              "group-call-mute", Disc::plain, [e] {
                  if (e) runDetached(e->toggleMute(), "group call");
              });
        if (videoCall) {
            round(engine.cameraOff() ? Icon::VideocamOff : Icon::Videocam,
                  engine.cameraOff() ? QStringLiteral("Camera on") : QStringLiteral("Camera off"), "group-call-camera",
                  Disc::plain, [e] {
                      if (e) runDetached(e->toggleCamera(), "group call");
                  });
            round(Icon::Cameraswitch, QStringLiteral("Flip"), "group-call-flip", Disc::plain, [e] {
                if (e) runDetached(e->switchCamera(), "group call");
            });
            if (m_severalCameras && engine.canBoth())
                round(engine.bothOn() ? Icon::CameraFront : Icon::CameraRear,
                      engine.bothOn() ? QStringLiteral("One camera") : QStringLiteral("Both cameras"), "group-call-both",
                      Disc::plain, toastAnswer(&GroupCallManager::toggleBoth));
        }
        if (engine.canShareScreen())
            round(engine.sharing() ? Icon::StopScreenShare : Icon::ScreenShare,
                  engine.sharing() ? QStringLiteral("Stop sharing") : QStringLiteral("Share screen"), "group-call-share",
                  Disc::plain, toastAnswer(&GroupCallManager::toggleScreenShare));
        const SoundRoute shown = sound_button::shownSound(engine.speakerOn());
        // The phone route is the plain, unmarked state; another route marks the button as on.
        round(sound_button::iconOf(shown), sound_button::soundLabel(shown), "group-call-sound",
              shown == SoundRoute::phone ? Disc::plain : Disc::marked, sound_button::tapFor(this, m_calls.data()),
              shown != SoundRoute::phone);
        // Rooms are open to drop in and have no ringing. In other calls the button goes once as
        // many people are in as the group has members.
        if (engine.people() < memberCount() && !call->room)
            round(Icon::RingVolume, QStringLiteral("Ring"), "group-call-ring", Disc::plain, [self] {
                if (self) runDetached(self->ringAgain(), "group call");
            });
        // Leaving doesn't close the page directly. The engine's signal brings changed() to do that
        // when the call has gone without an error.
        round(Icon::CallEnd, QStringLiteral("Leave"), "group-call-leave", Disc::red, [e] {
            if (e) runDetached(e->leave(), "group call");
        });
    } else {
        round(Icon::CallEnd, QStringLiteral("Close"), "group-call-close", Disc::red, [self] {
            if (self) self->close();
        });
    }
    return row;
}

QStringList GroupCallScreen::controls() const {
    QStringList keys;
    if (!m_controls) return keys;
    for (const CallRound* button : m_controls->findChildren<CallRound*>()) keys << button->objectName();
    return keys;
}

// Rings members who aren't in the call, after a choice if there are at least two of them. The page
// and the engine are tested again after the choice, as either may go while it is open.
QCoro::Task<void> GroupCallScreen::ringAgain() {
    QPointer<GroupCallScreen> self(this);
    if (!m_calls || !m_session) co_return;
    QPointer<GroupCallManager> engine = m_calls;
    const std::optional<GroupCall>& call = engine->current();
    const std::optional<ChatInfo> chat = m_session->chatById(m_chatId);
    if (!call || !chat) co_return;
    // A set of members, not devices: someone in the call from two devices counts once, and a
    // device without a known member is passed over.
    QSet<qint64> inCall;
    for (const std::optional<qint64>& member : call->devices)
        if (member) inCall.insert(*member);
    QList<Member> candidates;
    for (const Member& member : chat->members())
        if (!member.you() && !inCall.contains(ring_who::memberIdOf(member))) candidates << member;
    // Left empty it means no narrowing. Of four candidates, picking two passes those two and
    // counts 2; picking all four leaves it empty and counts 4.
    std::optional<QList<qint64>> people;
    int rung = int(candidates.size());
    if (candidates.size() >= 2) {
        QCoro::Task<std::optional<QList<qint64>>> picking = ring_who::pickWhoToRing(this, candidates);
        const std::optional<QList<qint64>> picked = co_await picking;
        if (!picked || !self || !engine) co_return;
        if (picked->size() < candidates.size()) {
            people = *picked;
            rung = int(picked->size());
        }
    }
    try {
        QCoro::Task<void> ringing = engine->ringAgain(people);
        co_await ringing;
    } catch (const std::exception& failure) {
        if (self) toast(self, QStringLiteral("Couldn't ring: ") + problems::errorText(failure));
        co_return;
    }
    // Success is reported only on a page in view, while a failure above is shown as long as the
    // page exists.
    if (self && self->isVisible()) toast(self, ring_who::ringingWords(rung, int(candidates.size())));
}

void GroupCallScreen::paintEvent(QPaintEvent*) {
    // Fills the whole rectangle, as the opaque attribute set in the constructor requires.
    QPainter(this).fillRect(rect(), AppColors::callGround());
}
