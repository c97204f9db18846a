#include "ui/calls/call_pics.h"

#include "core/calls/both_cameras.h"
#include "core/calls/call_manager.h"

void CallPics::tap(CallPic picture) {
    if (picture == CallPic::theirs) return;
    big = picture == big ? CallPic::theirs : picture;
}

void CallPics::keep(const QList<CallPic>& available) {
    if (!available.contains(big)) big = CallPic::theirs;
}

namespace call_pics {

PicView callPicView(CallManager& engine, CallPic picture) {
    using Fit = VideoView::Fit;
    BothCameras* both = engine.bothIfAny();
    switch (picture) {
    case CallPic::theirs:
        return {engine.remoteRenderer(), engine.peerSharing() ? Fit::contain : Fit::cover, false};
    case CallPic::theirSecond:
        return {both ? both->peerRenderer() : nullptr, Fit::cover, false};
    case CallPic::mine:
        return {engine.localRenderer(), engine.sharingScreen() ? Fit::contain : Fit::cover,
                engine.frontCamera() && !engine.sharingScreen()};
    case CallPic::mySecond:
        return {both ? both->myRenderer() : nullptr, Fit::cover, !engine.frontCamera()};
    }
    return {};
}

void show(VideoView* view, const PicView& picture) {
    view->setRenderer(picture.renderer);
    view->setFit(picture.fit);
    view->setMirrored(picture.mirrored);
}

QList<CallPic> available(CallManager& engine) {
    QList<CallPic> all{CallPic::theirs};
    BothCameras* both = engine.bothIfAny();
    if (both && both->peerStream()) all << CallPic::theirSecond;
    if (!engine.cameraOff()) all << CallPic::mine;
    if (both && both->on()) all << CallPic::mySecond;
    return all;
}

}  // namespace call_pics
