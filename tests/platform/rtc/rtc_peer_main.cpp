// The far side of a connection for the tests that need a peer in a process of its own (one that can be
// killed or frozen): it answers one offer read from standard input and then runs until it is ended.
//
//   quilvaret-rtc-peer media|link <silence limit in ms>
//
// Standard input: one line, the offer SDP in base64. Standard output: one line, the answer SDP in base64,
// then "connected" once the connection is up. "media" answers a peer connection with a test microphone;
// "link" answers a direct link and echoes every text message it receives.
#include <QByteArray>
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <memory>

#include "core/base/console.h"
#include "core/base/json.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_links.h"

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray readLine() {
    QByteArray line;
    for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) line.append(static_cast<char>(c));
    return line;
}

const QByteArray kConnected("connected");

QCoro::Task<void> answerMedia(QString offer, rtc::PeerConnection* peer) {
    // Named values only around co_await: GCC 12 mishandles temporaries there.
    Json constraints{{"audio", true}, {"video", false}};
    rtc::MediaStream::Ptr stream = co_await rtc::MediaDevices::getUserMedia(std::move(constraints));
    peer->addTrack(stream->getAudioTracks().front(), stream);
    rtc::SessionDescription remote{QStringLiteral("offer"), offer};
    co_await peer->setRemoteDescription(remote);
    rtc::SessionDescription answer = co_await peer->createAnswer();
    co_await peer->setLocalDescription(answer);
    const QString sdp = co_await peer->gatheredLocalSdp();
    say(sdp.toUtf8().toBase64());
    // The stream lives as long as the process.
    new std::shared_ptr<rtc::MediaStream>(stream);
}

QCoro::Task<void> answerLink(QString offer) {
    static RtcLinks links([]() -> QCoro::Task<Json> { co_return Json::array(); });
    QCoro::Task<PendingAnswer> answering = links.answer(offer);
    PendingAnswer pending = co_await std::move(answering);
    say(pending.sdp.toUtf8().toBase64());
    std::shared_ptr<PeerLink> link = co_await pending.ready;
    std::weak_ptr<PeerLink> weak = link;
    link->onText = [weak](QString text) {
        if (const std::shared_ptr<PeerLink> held = weak.lock()) runDetached(held->sendText(text), "peer");
    };
    say(kConnected);
    new std::shared_ptr<PeerLink>(link);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) return 2;
    const std::chrono::milliseconds limit(args[2].toLongLong());
    rtc::PeerConnection::setSilenceLimits(limit, limit);
    rtc::PeerConnection::setHostAddresses({QStringLiteral("127.0.0.1")});
    rtc::MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    rtc::MediaDevices::setFakeDevices({{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}});
    const QString offer = QString::fromUtf8(QByteArray::fromBase64(readLine()));
    if (args[1] == QLatin1String("media")) {
        auto* peer = new rtc::PeerConnection(Json{{"iceServers", Json::array()}}, &app);
        QObject::connect(peer, &rtc::PeerConnection::connectionStateChanged, &app, [](rtc::ConnectionState state) {
            if (state == rtc::ConnectionState::connected) say(kConnected);
        });
        runDetached(answerMedia(offer, peer), "peer");
    } else {
        runDetached(answerLink(offer), "peer");
    }
    return app.exec();
}
