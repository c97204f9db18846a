// Helpers of the WebRTC tests: peers on the loopback address, waiting on the event loop, frames with
// known content, and a TURN relay started on loopback.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest/QTest>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <gst/gst.h>

#include <gtest/gtest.h>

#include "platform/rtc/media.h"
#include "platform/rtc/media_internal.h"
#include "platform/rtc/peer_connection.h"
#include "support/await.h"

namespace rtctest {

// Host candidates only on 127.0.0.1: deterministic and never leaves the machine.
inline void useLoopbackOnly() { rtc::PeerConnection::setHostAddresses({QStringLiteral("127.0.0.1")}); }

inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
    return QTest::qWaitFor(done, timeoutMs);
}

// After a call: waits up to 5 s for every connection and capture pipeline to end, expects none left
// running and forgets the fake devices.
inline void expectMediaEnded() {
    waitFor([] { return rtc::PeerConnection::liveCount() == 0 && rtc::MediaDevices::liveCaptures() == 0; }, 5000);
    EXPECT_EQ(rtc::PeerConnection::liveCount(), 0) << "a connection pipeline was left running";
    EXPECT_EQ(rtc::MediaDevices::liveCaptures(), 0) << "a capture pipeline was left running";
    rtc::MediaDevices::clearFakeDevices();
}

// Offer from a, answer from b, each with its full SDP after gathering; returns the two SDPs sent.
struct Exchange {
    QString offer;
    QString answer;
};

inline QCoro::Task<Exchange> negotiate(rtc::PeerConnection* a, rtc::PeerConnection* b) {
    Exchange out;
    // One co_await per statement, with named values: GCC 12 mishandles temporaries inside co_await.
    rtc::SessionDescription offer = co_await a->createOffer();
    co_await a->setLocalDescription(offer);
    out.offer = co_await a->gatheredLocalSdp();
    rtc::SessionDescription remoteOffer{QStringLiteral("offer"), out.offer};
    co_await b->setRemoteDescription(remoteOffer);
    rtc::SessionDescription answer = co_await b->createAnswer();
    co_await b->setLocalDescription(answer);
    out.answer = co_await b->gatheredLocalSdp();
    rtc::SessionDescription remoteAnswer{QStringLiteral("answer"), out.answer};
    co_await a->setRemoteDescription(remoteAnswer);
    co_return out;
}

// "a=candidate" lines of an SDP.
inline QStringList candidates(const QString& sdp) {
    QStringList lines;
    for (const QString& line : sdp.split(QStringLiteral("\r\n"))) {
        if (line.startsWith(QLatin1String("a=candidate:"))) lines << line;
    }
    return lines;
}

// Frame `index`: an 8-byte big-endian index followed by `dataBytes` bytes that depend on the index.
inline QByteArray frame(quint64 index, int dataBytes) {
    QByteArray bytes(8 + dataBytes, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = char((index >> (56 - 8 * i)) & 0xff);
    quint32 x = quint32(index * 2654435761u + 1);
    for (int i = 0; i < dataBytes; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[8 + i] = char(x >> 24);
    }
    return bytes;
}

// A coturn relay on 127.0.0.1 with one long-term user, on a free port; stopped with the object.
class Coturn {
public:
    static constexpr const char* kUser = "quilvaret";
    // Characters that must be percent-encoded in the URI webrtcbin takes.
    static constexpr const char* kPassword = "relay/pass+=@";

    static QString binary() { return QStandardPaths::findExecutable(QStringLiteral("turnserver")); }

    ~Coturn() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(3000)) {
                process_.kill();
                process_.waitForFinished(3000);
            }
        }
    }

    // False (with the output in `log`) when it did not come up.
    bool start() {
        if (binary().isEmpty() || !dir_.isValid()) return false;
        port_ = freeUdpPort();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(binary(),
                       {QStringLiteral("-n"), QStringLiteral("--listening-ip=127.0.0.1"),
                        QStringLiteral("--relay-ip=127.0.0.1"), QStringLiteral("--listening-port=%1").arg(port_),
                        QStringLiteral("--relay-threads=2"),
                        QStringLiteral("--lt-cred-mech"),
                        QStringLiteral("--user=%1:%2").arg(QLatin1String(kUser), QLatin1String(kPassword)),
                        QStringLiteral("--realm=quilvaret.test"), QStringLiteral("--allow-loopback-peers"),
                        // Relays over UDP only: the port is free for UDP, and a TCP listener (or the second
                        // port of NAT discovery) on a port another process holds would retry for ever.
                        QStringLiteral("--no-cli"), QStringLiteral("--no-tls"), QStringLiteral("--no-dtls"),
                        QStringLiteral("--no-tcp"), QStringLiteral("--no-rfc5780"),
                        QStringLiteral("--userdb=%1").arg(dir_.filePath(QStringLiteral("turndb"))),
                        QStringLiteral("--pidfile=%1").arg(dir_.filePath(QStringLiteral("turn.pid"))),
                        QStringLiteral("--log-file=stdout"), QStringLiteral("--simple-log")});
        if (!process_.waitForStarted(5000)) return false;
        // Up once it answers a STUN binding request.
        QUdpSocket probe;
        probe.bind(QHostAddress::LocalHost, 0);
        const QByteArray request = QByteArray::fromHex("000100002112a442") + QByteArray(12, '\x5a');
        const bool up = waitFor(
            [&] {
                log += process_.readAll();
                if (process_.state() == QProcess::NotRunning) return true;
                if (probe.hasPendingDatagrams()) return true;
                probe.writeDatagram(request, QHostAddress::LocalHost, quint16(port_));
                return false;
            },
            // coturn can take more than ten seconds to answer while the whole suite runs beside it
            30000);
        log += process_.readAll();
        return up && probe.hasPendingDatagrams() && process_.state() == QProcess::Running;
    }

    // The configuration of a relay-only connection through this server.
    Json relayConfiguration() const {
        return Json{{"iceServers",
                     {{{"urls", {QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(port_)}},
                       {"username", kUser},
                       {"credential", kPassword}}}},
                    {"sdpSemantics", "unified-plan"},
                    {"iceTransportPolicy", "relay"}};
    }

    QByteArray log;

private:
    static int freeUdpPort() {
        QUdpSocket socket;
        socket.bind(QHostAddress::LocalHost, 0);
        return socket.localPort();
    }

    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
};

// Listens to an audio track for the test microphone's tone: counts the 10 ms blocks that are loud and
// whose zero crossings give a pitch of a few hundred hertz. Counting frames would not do: a receiver
// that hears nothing from its peer keeps making frames of its own (loss concealment, then silence).
class ToneEar : public rtc::FrameConsumer {
public:
    void push(GstSample* sample) override {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        const auto* samples = reinterpret_cast<const qint16*>(map.data);
        const gsize count = map.size / 2;
        int peak = 0;
        int crossings = 0;
        for (gsize i = 0; i < count; ++i) {
            peak = std::max(peak, std::abs(int(samples[i])));
            if (i > 0 && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
        }
        gst_buffer_unmap(buffer, &map);
        if (count == 0) return;
        // Two crossings a period; 48,000 samples a second.
        const double hertz = crossings / 2.0 * 48000.0 / double(count);
        if (peak > 1000 && hertz > 300 && hertz < 1500) ++tones_;
    }
    quint64 tones() const { return tones_.load(); }

private:
    std::atomic<quint64> tones_{0};
};

// Blocks of the tone received on the track so far (an ear is attached on the first ask).
inline quint64 tonesHeard(const rtc::MediaStreamTrack::Ptr& track) {
    static std::mutex mutex;
    static std::map<const rtc::TrackSource*, std::pair<std::weak_ptr<rtc::TrackSource>, std::shared_ptr<ToneEar>>> ears;
    if (!track) return 0;
    const std::shared_ptr<rtc::TrackSource>& source = track->frameSource();
    std::lock_guard lock(mutex);
    auto& entry = ears[source.get()];
    if (entry.first.lock() != source || !entry.second) {
        entry = {source, std::make_shared<ToneEar>()};
        source->attach(entry.second);
    }
    return entry.second->tones();
}

// Blocks of the tone received on the audio tracks of the stream.
inline quint64 tonesHeard(const std::shared_ptr<rtc::MediaStream>& stream) {
    quint64 tones = 0;
    if (stream)
        for (const auto& track : stream->getAudioTracks()) tones += tonesHeard(track);
    return tones;
}

}  // namespace rtctest
