// The video pictures of a one-to-one call: which ones exist, which one is shown big, and how each is
// drawn (which renderer, fitted or covering, mirrored or not).
#pragma once

#include <QList>

#include "ui/calls/video_view.h"

class CallManager;
namespace rtc {
class VideoRenderer;
}

// In this order: the peer's main camera or screen, the peer's second camera, my main camera or screen, my
// second camera.
enum class CallPic { theirs, theirSecond, mine, mySecond };

// The picture shown big; the others show in the small tiles.
struct CallPics {
    CallPic big = CallPic::theirs;

    // A tap on a tile: the peer's main picture changes nothing, the big one goes back to the peer's main
    // picture, any other becomes the big one.
    void tap(CallPic picture);
    // The big picture goes back to the peer's main one when it is no longer among the available ones.
    void keep(const QList<CallPic>& available);
};

namespace call_pics {

struct PicView {
    rtc::VideoRenderer* renderer = nullptr;
    VideoView::Fit fit = VideoView::Fit::cover;
    bool mirrored = false;
};

// How the engine's picture is drawn.
PicView callPicView(CallManager& engine, CallPic picture);
// Shows the picture in the view.
void show(VideoView* view, const PicView& picture);
// The pictures that exist now: the peer's main one always, the others while their camera runs.
QList<CallPic> available(CallManager& engine);

}  // namespace call_pics
