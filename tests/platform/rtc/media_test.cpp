// Capture, tracks, senders, remote tracks, renderers and statistics: two peers in one process on
// 127.0.0.1 with test pictures and tones in place of cameras, screens and microphones.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <memory>
#include <set>

#include "platform/rtc/media.h"
#include "platform/rtc/media_internal.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "platform/rtc/video_renderer.h"

namespace {

using rtc::MediaDevices;
using rtc::MediaError;
using rtc::MediaStream;
using rtc::MediaStreamTrack;
using rtc::PeerConnection;
using test::await;

// With no ICE servers configured, the peers have only their own addresses to offer, which is why
// the statistics test can expect "host" for both candidates of the selected pair.
const Json kNoServers = Json{{"iceServers", Json::array()}, {"sdpSemantics", "unified-plan"}};

// Small pictures at a modest rate keep the encoders light under the sanitizers.
const Json kCamera = Json{{"width", 320}, {"height", 240}, {"frameRate", 15}};
const Json kMicrophone = Json{{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}};

// The fake screen gives another size than the camera, so a receiver can tell the two apart.
const char* kScreenSource = "videotestsrc is-live=true pattern=ball ! capsfilter caps=video/x-raw,width=480,height=270";

// The order matters: tests take index 0 as the front camera and index 1 as the back one, and the
// single screen gets the id "screen:0". The third field is a GStreamer source description; the
// cameras and the microphone leave it empty, the screen sets its own so that its picture size
// differs.
std::vector<rtc::FakeDevice> standardDevices() {
    return {{QStringLiteral("videoinput"), QStringLiteral("Front camera"), {}},
            {QStringLiteral("videoinput"), QStringLiteral("Back camera"), {}},
            {QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}},
            {QStringLiteral("screen"), QStringLiteral("Screen 1"), QString::fromLatin1(kScreenSource)}};
}

// Fixture for tests that capture. Peer a sends and peer b receives; tests without a call leave
// both null. Everything a test opens has to be reachable from these members or be stopped by the
// test itself, because TearDown counts what is still running.
class MediaTest : public ::testing::Test {
protected:
    // Runs once for the suite, before any capture or connection exists. The fakesink needs no
    // sound card, and sync=true makes it consume audio at clock speed instead of as fast as it
    // arrives.
    static void SetUpTestSuite() {
        rtctest::useLoopbackOnly();
        MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    }
    // Installed anew for each test, since some tests replace the device list or clear it.
    void SetUp() override { MediaDevices::setFakeDevices(standardDevices()); }
    // Runs after a failed assertion too. Captures are stopped first, then the connections are
    // destroyed, and only then are the two live counts read. They are read once without waiting,
    // so stop() and the connection destructors must have finished their work by the time they
    // return.
    void TearDown() override {
        for (const auto& stream : streams) {
            for (const auto& track : stream->getTracks()) track->stop();
        }
        streams.clear();
        a.reset();
        b.reset();
        MediaDevices::clearFakeDevices();
        EXPECT_EQ(PeerConnection::liveCount(), 0) << "a connection pipeline was left running";
        EXPECT_EQ(MediaDevices::liveCaptures(), 0) << "a capture pipeline was left running";
    }

    // await hands back the stream or throws the MediaError of the failed request, so a failed
    // capture adds nothing to streams. A successful one is kept there and its tracks are stopped
    // in TearDown, even if the caller ignores the result.
    MediaStream::Ptr capture(const Json& constraints) {
        MediaStream::Ptr stream = await(MediaDevices::getUserMedia(constraints));
        streams.push_back(stream);
        return stream;
    }

    // a sends the stream's tracks, b receives; both ends connected when it returns.
    void call(const MediaStream::Ptr& local) {
        a = std::make_unique<PeerConnection>(kNoServers);
        b = std::make_unique<PeerConnection>(kNoServers);
        // Tracks go in before negotiate so that the first offer already describes them; a track
        // added later needs another negotiate, as the second camera test shows.
        for (const auto& track : local->getTracks()) a->addTrack(track, local);
        // Connected before negotiation starts, so no track event can be missed. Using b as the
        // context object ends the connection when b is destroyed.
        QObject::connect(b.get(), &PeerConnection::track, b.get(),
                         [this](const rtc::TrackEvent& event) { events.push_back(event); });
        await(rtctest::negotiate(a.get(), b.get()));
        // The ASSERT macros return from the enclosing function without a value, so this helper has
        // to stay void.
        ASSERT_TRUE(rtctest::waitFor([this] {
            return a->connectionState() == rtc::ConnectionState::connected &&
                   b->connectionState() == rtc::ConnectionState::connected;
        })) << "the call did not connect: " << rtc::toText(a->connectionState()).toStdString() << " "
           << rtc::toText(b->connectionState()).toStdString() << " " << await(b->stats()).dump();
    }

    std::unique_ptr<PeerConnection> a;
    std::unique_ptr<PeerConnection> b;
    std::vector<MediaStream::Ptr> streams;
    // Filled by the handler set in call(). A connected state does not promise that the events are
    // in, so tests wait for the size they expect before they index into it.
    std::vector<rtc::TrackEvent> events;
};

// Waits until the renderer has counted `more` frames beyond what it has now.
bool framesGrow(const rtc::VideoRenderer& renderer, quint64 more = 5) {
    // The starting count is taken on entry, so earlier frames prove nothing: with 40 frames
    // counted and more = 5, the wait ends at 45.
    const quint64 from = renderer.framesReceived();
    return rtctest::waitFor([&] { return renderer.framesReceived() >= from + more; });
}

}  // namespace

TEST(MediaErrors, GStreamerFailuresGetTheNamesCallersClassify) {
    // This test does not use the fixture, so it starts GStreamer itself; a repeated gst_init has
    // no effect.
    gst_init(nullptr, nullptr);
    struct Case {
        quint32 domain;
        int code;
        QString debug;
        const char* name;
    };
    // The two OPEN_READ_WRITE rows with debug text share domain and code, so only the system's
    // text can separate them. It is built with g_strerror rather than written out because that
    // text depends on the locale of the running process.
    const Case cases[] = {
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, {}, "NotFoundError"},
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY, {}, "NotReadableError"},
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED, {}, "NotAllowedError"},
        // v4l2 reports a refused open with the system's text in the debug part.
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE,
         QStringLiteral("system error: %1").arg(QString::fromUtf8(g_strerror(EACCES))), "NotAllowedError"},
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE,
         QStringLiteral("system error: %1").arg(QString::fromUtf8(g_strerror(EBUSY))), "NotReadableError"},
        {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, {}, "NotReadableError"},
        {GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, {}, "NotReadableError"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rtc::mediaErrorName(c.domain, c.code, c.debug), QLatin1String(c.name)) << c.code;
    }
    const MediaError error(QStringLiteral("NotFoundError"), QStringLiteral("Requested device not found"));
    // The name comes first in what(), followed by a colon, a space and the message.
    EXPECT_STREQ(error.what(), "NotFoundError: Requested device not found");
}

TEST_F(MediaTest, CaptureFailuresNameTheirCause) {
    // A camera id that does not exist, and no camera at all.
    try {
        // Two other cameras are present here, but an exact id must not fall back to one of them.
        capture(Json{{"video", {{"deviceId", {{"exact", "no-such-camera"}}}}}});
        // ADD_FAILURE records the failure and goes on. Without it, a capture that wrongly
        // succeeded would skip the catch block and the test would pass.
        ADD_FAILURE() << "a missing camera was opened";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.name(), QLatin1String("NotFoundError"));
    }
    MediaDevices::setFakeDevices({{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}});
    try {
        // The microphone exists but the camera does not: nothing stays open.
        capture(Json{{"audio", kMicrophone}, {"video", kCamera}});
        ADD_FAILURE() << "a call without a camera got video";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.name(), QLatin1String("NotFoundError"));
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QLatin1String("Requested device not found")));
    }
    // Read once, without waiting: when a requested device is missing from the list, the count must
    // already be zero as the error reaches the caller.
    EXPECT_EQ(MediaDevices::liveCaptures(), 0);

    // A device node that is no camera fails when it starts; the microphone opened before it is closed.
    MediaDevices::setFakeDevices({{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}},
                                  {QStringLiteral("videoinput"), QStringLiteral("Broken camera"),
                                   QStringLiteral("v4l2src device=/dev/null")}});
    try {
        capture(Json{{"audio", kMicrophone}, {"video", kCamera}});
        ADD_FAILURE() << "a broken camera was opened";
    } catch (const MediaError& e) {
        // The camera is in the list, so this is not NotFoundError: the device was found but could
        // not be read.
        EXPECT_EQ(e.name(), QLatin1String("NotReadableError")) << e.what();
    }
    // Polled, unlike the check above, because here a microphone pipeline may already have been
    // running and may need a moment to go away.
    EXPECT_TRUE(rtctest::waitFor([] { return MediaDevices::liveCaptures() == 0; }, 5000));

    // An empty fake list means a machine without devices. That differs from clearFakeDevices,
    // which the X display test uses to reach the real screens.
    MediaDevices::setFakeDevices({});
    try {
        await(MediaDevices::getDisplayMedia(Json{{"video", true}, {"audio", false}}));
        ADD_FAILURE() << "a screen was captured without one";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.name(), QLatin1String("NotFoundError"));
    }
}

TEST_F(MediaTest, CamerasAreListedAndChosenByFacingOrId) {
    const auto cameras = MediaDevices::devicesOf(QStringLiteral("videoinput"));
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].label, QLatin1String("Front camera"));
    EXPECT_EQ(MediaDevices::devicesOf(QStringLiteral("audioinput")).size(), 1u);
    ASSERT_EQ(MediaDevices::screens().size(), 1u);
    EXPECT_EQ(MediaDevices::screens()[0].id, QLatin1String("screen:0"));

    // The fake entries state no facing, so the match has to come from the label or the place in
    // the list: "user" must give the first camera and "environment" the second.
    Json user = kCamera;
    user["facingMode"] = "user";
    Json environment = kCamera;
    environment["facingMode"] = "environment";
    Json exact = kCamera;
    exact["deviceId"] = {{"exact", cameras[1].deviceId}};
    EXPECT_EQ(capture(Json{{"video", user}})->getVideoTracks()[0]->deviceId(), cameras[0].deviceId);
    EXPECT_EQ(capture(Json{{"video", environment}})->getVideoTracks()[0]->deviceId(), cameras[1].deviceId);
    // This stream comes from cameras[1], the back camera, because that is the id in exact. The
    // flip below therefore starts at the last entry of the list.
    const auto front = capture(Json{{"video", exact}});
    const auto track = front->getVideoTracks()[0];
    EXPECT_EQ(track->deviceId(), cameras[1].deviceId);
    // The size is waited for because it is only known once pictures flow.
    EXPECT_TRUE(rtctest::waitFor([&] { return track->frameSize() == QSize(320, 240); }));
    EXPECT_EQ(track->frameRate(), 15.0);

    // Flipping goes to the other camera and wraps round; the new track keeps the size.
    MediaStreamTrack::Ptr flipped = await(MediaDevices::nextCamera(track));
    // Two cameras are listed, so the step from index 1 goes past the end and wraps to index 0.
    EXPECT_EQ(flipped->deviceId(), cameras[0].deviceId);
    EXPECT_EQ(flipped->source(), MediaStreamTrack::Source::camera);
    EXPECT_TRUE(rtctest::waitFor([&] { return flipped->frameSize() == QSize(320, 240); }));
    // nextCamera returns a bare track that is not in streams. TearDown would not stop it and would
    // count its capture as left running.
    flipped->stop();
    EXPECT_FALSE(flipped->live());
}

TEST_F(MediaTest, RendererCountsFramesAndADisabledCameraSendsNone) {
    const auto stream = capture(Json{{"video", kCamera}});
    rtc::VideoRenderer renderer;
    QSignalSpy pictures(&renderer, &rtc::VideoRenderer::frameChanged);
    renderer.setStream(stream);
    ASSERT_TRUE(framesGrow(renderer));
    EXPECT_EQ(renderer.videoSize(), QSize(320, 240));
    EXPECT_GT(pictures.count(), 0);

    const auto track = stream->getVideoTracks()[0];
    track->setEnabled(false);
    // Frames already on their way may still land; after that, none.
    QTest::qWait(300);
    // The count is taken after the 300 ms pause, so late frames are already in it. At 15 frames a
    // second the next 500 ms would bring about seven more, enough to show a track that still
    // delivers.
    const quint64 stopped = renderer.framesReceived();
    QTest::qWait(500);
    EXPECT_EQ(renderer.framesReceived(), stopped);
    // The track counts at the capture side and the renderer at the receiving side, so disabling
    // the track holds back delivery without closing the camera.
    EXPECT_GT(track->frames(), 0u) << "the camera itself keeps capturing";
    track->setEnabled(true);
    EXPECT_TRUE(framesGrow(renderer));

    // Taking the stream away must also drop the last picture, or the view would keep showing it.
    renderer.setStream(nullptr);
    EXPECT_TRUE(renderer.frame().isNull());
}

TEST_F(MediaTest, ADisabledMicrophoneSendsSilence) {
    // Records the loudest sample of what the track delivers.
    struct Loudness : rtc::FrameConsumer {
        // Holds the peak of the latest buffer, not of the whole run, so it can fall back to 0 once
        // silence arrives. Both members are atomic because push can run on a GStreamer thread
        // while the test polls them.
        std::atomic<int> peak{0};
        std::atomic<int> buffers{0};
        void push(GstSample* sample) override {
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            // A sample without a readable buffer is left out of the count, so heardAfter only
            // advances on audio that was really measured.
            if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
            int loudest = 0;
            const auto* samples = reinterpret_cast<const qint16*>(map.data);
            // Samples are read as signed 16-bit values, two bytes each: 960 bytes give 480
            // samples. Widening to int before abs matters for -32768, whose absolute value does
            // not fit in 16 bits.
            for (gsize i = 0; i < map.size / 2; ++i) loudest = std::max(loudest, std::abs(int(samples[i])));
            gst_buffer_unmap(buffer, &map);
            // The peak is stored before the count goes up, so whoever sees the new count also sees
            // a peak at least as recent.
            peak = loudest;
            ++buffers;
        }
    };
    const auto track = capture(Json{{"audio", true}})->getAudioTracks().at(0);
    EXPECT_EQ(track->source(), MediaStreamTrack::Source::microphone);
    auto loudness = std::make_shared<Loudness>();
    track->frameSource()->attach(loudness);
    // Waits for more than ten further buffers: from 0 it ends at 11. After setEnabled this lets
    // buffers made under the old setting pass before the peak is read.
    auto heardAfter = [&](int from) { return rtctest::waitFor([&] { return loudness->buffers > from + 10; }); };
    ASSERT_TRUE(heardAfter(0));
    EXPECT_GT(loudness->peak, 1000) << "the test tone is heard";
    track->setEnabled(false);
    ASSERT_TRUE(heardAfter(loudness->buffers));
    EXPECT_EQ(loudness->peak, 0) << "a disabled microphone still delivers, but silence";
    track->setEnabled(true);
    ASSERT_TRUE(heardAfter(loudness->buffers));
    EXPECT_GT(loudness->peak, 1000);
    // attach took the shared pointer, while detach finds the consumer by its address.
    track->frameSource()->detach(loudness.get());
}

TEST_F(MediaTest, LoopbackCallDeliversOneStreamWithBothTracks) {
    const auto local = capture(Json{{"audio", kMicrophone}, {"video", kCamera}});
    ASSERT_EQ(local->getTracks().size(), 2u);
    call(local);
    ASSERT_TRUE(rtctest::waitFor([this] { return events.size() == 2; })) << "tracks seen: " << events.size();

    std::set<QString> kinds;
    for (const auto& event : events) {
        ASSERT_EQ(event.streams.size(), 1u);
        EXPECT_EQ(event.streams[0]->id(), local->id()) << "the far side sees the sender's stream id";
        // Compares pointers, not ids: the receiver must build one stream object for both tracks,
        // or a renderer given that stream would lack one of them.
        EXPECT_EQ(event.streams[0], events[0].streams[0]) << "both tracks share one stream";
        kinds.insert(event.track->kind());
    }
    // Being a set, it also catches two tracks of the same kind, which would collapse into one
    // entry.
    EXPECT_EQ(kinds, (std::set<QString>{QStringLiteral("audio"), QStringLiteral("video")}));
    const auto remote = events[0].streams[0];
    EXPECT_EQ(remote->getAudioTracks().size(), 1u);
    EXPECT_EQ(remote->getVideoTracks().size(), 1u);

    rtc::VideoRenderer renderer;
    renderer.setStream(remote);
    EXPECT_TRUE(framesGrow(renderer, 10)) << "no pictures arrived";
    EXPECT_EQ(renderer.videoSize(), QSize(320, 240));
    EXPECT_TRUE(rtctest::waitFor([&] { return remote->getAudioTracks()[0]->frames() > 20; })) << "no sound arrived";

    // Closing the connection ends what it received.
    b->close();
    // Checked without waiting, so close() has to end the received tracks before it returns.
    EXPECT_FALSE(remote->getVideoTracks()[0]->live());
}

TEST_F(MediaTest, ReplacingTheCameraWithTheScreenAndBackNeedsNoNewOffer) {
    const auto local = capture(Json{{"video", kCamera}});
    call(local);
    ASSERT_TRUE(rtctest::waitFor([this] { return events.size() == 1; }));
    ASSERT_EQ(events[0].streams.size(), 1u);
    rtc::VideoRenderer renderer;
    renderer.setStream(events[0].streams[0]);
    ASSERT_TRUE(framesGrow(renderer));

    // Created after call() so that signals from the first negotiation are not counted; from here
    // on the count must stay at zero.
    QSignalSpy negotiation(a.get(), &PeerConnection::negotiationNeeded);
    rtc::RtpSender* sender = a->getSenders().at(0);
    MediaStream::Ptr screen = await(MediaDevices::getDisplayMedia(
        Json{{"video", {{"deviceId", {{"exact", "screen:0"}}}, {"mandatory", {{"frameRate", 15.0}}}}}, {"audio", false}}));
    // This stream did not come through capture(), so it is added by hand for TearDown to stop.
    streams.push_back(screen);
    ASSERT_EQ(screen->getVideoTracks().size(), 1u);
    EXPECT_EQ(screen->getVideoTracks()[0]->source(), MediaStreamTrack::Source::screen);

    sender->replaceTrack(screen->getVideoTracks()[0]);
    EXPECT_EQ(sender->track(), screen->getVideoTracks()[0]);
    // The picture size shows which source is on the wire: 480x270 is the screen, 320x240 the
    // camera.
    EXPECT_TRUE(rtctest::waitFor([&] { return renderer.videoSize() == QSize(480, 270); })) << "the screen never arrived";
    EXPECT_TRUE(framesGrow(renderer));

    // Replacing the camera did not stop its track, so the same track can be put back and must
    // deliver again.
    sender->replaceTrack(local->getVideoTracks()[0]);
    EXPECT_TRUE(rtctest::waitFor([&] { return renderer.videoSize() == QSize(320, 240); })) << "the camera never came back";
    EXPECT_TRUE(framesGrow(renderer));

    EXPECT_EQ(negotiation.count(), 0);
    EXPECT_EQ(a->signalingState(), rtc::SignalingState::stable);
    EXPECT_EQ(b->signalingState(), rtc::SignalingState::stable);
    // A sender keeps its kind: this one was negotiated for video, so an audio track is refused
    // with an exception.
    EXPECT_THROW(sender->replaceTrack(capture(Json{{"audio", kMicrophone}})->getAudioTracks()[0]), rtc::RtcError);
}

TEST_F(MediaTest, StatisticsNameTheSelectedPairAndCountPackets) {
    const auto local = capture(Json{{"audio", kMicrophone}, {"video", kCamera}});
    call(local);
    ASSERT_TRUE(rtctest::waitFor([this] { return events.size() == 2; }));

    // Returns the first entry of the given type, narrowed by one key and value if a key is passed.
    // It gives a null Json when nothing matches, which callers check with is_null().
    auto report = [](const Json& reports, const QString& type, const QString& key = {}, const QString& value = {}) {
        for (const auto& [id, r] : reports.items()) {
            if (json::string(r, "type") != type) continue;
            if (!key.isEmpty() && json::string(r, key.toStdString()) != value) continue;
            return r;
        }
        return Json();
    };
    // Adds up the audio and video entries; one that has no packetsReceived yet counts as 0.
    auto inboundPackets = [&](const Json& reports) {
        qint64 total = 0;
        for (const auto& [id, r] : reports.items()) {
            if (json::string(r, "type") == QLatin1String("inbound-rtp")) total += r.value("packetsReceived", qint64(0));
        }
        return total;
    };

    Json first;
    ASSERT_TRUE(rtctest::waitFor([&] {
        // Assigned inside the predicate, so after the wait first holds the very report that
        // passed. The checks below then follow ids within one snapshot instead of mixing several.
        first = await(b->stats());
        return inboundPackets(first) > 0;
    })) << first.dump();
    // The ids form a chain: the transport names the selected pair, and the pair names its local
    // and remote candidates.
    const Json transport = report(first, QStringLiteral("transport"));
    const QString pairId = json::string(transport, "selectedCandidatePairId");
    ASSERT_FALSE(pairId.isEmpty()) << transport.dump();
    const Json pair = report(first, QStringLiteral("candidate-pair"), QStringLiteral("id"), pairId);
    ASSERT_FALSE(pair.is_null()) << first.dump();
    EXPECT_EQ(json::string(pair, "state"), QLatin1String("succeeded"));
    EXPECT_EQ(pair.value("nominated", false), true);
    const Json localCandidate =
        report(first, QStringLiteral("local-candidate"), QStringLiteral("id"), json::string(pair, "localCandidateId"));
    EXPECT_EQ(json::string(localCandidate, "candidateType"), QLatin1String("host")) << localCandidate.dump();
    const Json remoteCandidate =
        report(first, QStringLiteral("remote-candidate"), QStringLiteral("id"), json::string(pair, "remoteCandidateId"));
    EXPECT_EQ(json::string(remoteCandidate, "candidateType"), QLatin1String("host")) << remoteCandidate.dump();

    // Packets keep coming, and the receiver counts decoded frames.
    EXPECT_TRUE(rtctest::waitFor([&] { return inboundPackets(await(b->stats())) > inboundPackets(first); }));
    // The first frame is decoded once all of its packets are in, which on a loaded machine comes well after
    // the first packets.
    Json inboundVideo;
    EXPECT_TRUE(rtctest::waitFor([&] {
        // Audio and video both have an inbound-rtp entry, so the kind is needed to pick the one
        // that decodes pictures.
        inboundVideo = report(await(b->stats()), QStringLiteral("inbound-rtp"), QStringLiteral("kind"),
                              QStringLiteral("video"));
        return inboundVideo.value("framesDecoded", qint64(0)) > 0;
    })) << inboundVideo.dump();
    EXPECT_TRUE(inboundVideo.contains("packetsLost")) << inboundVideo.dump();

    // The sender's camera: its media source counts captured frames, and stops when the camera stops.
    const QString cameraId = local->getVideoTracks()[0]->id();
    const Json sent = await(a->stats());
    const Json source = report(sent, QStringLiteral("media-source"), QStringLiteral("trackIdentifier"), cameraId);
    ASSERT_FALSE(source.is_null()) << sent.dump();
    EXPECT_EQ(json::string(source, "kind"), QLatin1String("video"));
    const qint64 frames = source.value("frames", qint64(0));
    EXPECT_GT(frames, 0);
    // The outbound entry points back to its media source by id, which ties what is sent to this
    // camera.
    const Json outbound = report(sent, QStringLiteral("outbound-rtp"), QStringLiteral("mediaSourceId"),
                                 json::string(source, "id"));
    EXPECT_FALSE(outbound.is_null()) << sent.dump(1);
    EXPECT_TRUE(rtctest::waitFor([&] {
        const Json later = await(a->stats());
        return report(later, QStringLiteral("media-source"), QStringLiteral("trackIdentifier"), cameraId)
                   .value("frames", qint64(0)) > frames;
    }));
    local->getVideoTracks()[0]->stop();
    // Read after stop(), so it is the final count. In the 300 ms that follow, a camera still
    // running at 15 frames a second would add about four.
    const qint64 frozen =
        report(await(a->stats()), QStringLiteral("media-source"), QStringLiteral("trackIdentifier"), cameraId)
            .value("frames", qint64(0));
    QTest::qWait(300);
    EXPECT_EQ(report(await(a->stats()), QStringLiteral("media-source"), QStringLiteral("trackIdentifier"), cameraId)
                  .value("frames", qint64(0)),
              frozen);
}

TEST_F(MediaTest, ASecondCameraArrivesAsItsOwnStreamAndLeavesWhenRemoved) {
    const auto local = capture(Json{{"video", kCamera}});
    call(local);
    ASSERT_TRUE(rtctest::waitFor([this] { return events.size() == 1; }));
    ASSERT_EQ(events[0].streams.size(), 1u);

    Json back = kCamera;
    back["facingMode"] = "environment";
    const auto second = capture(Json{{"video", back}});
    rtc::RtpSender* sender = a->addTrack(second->getVideoTracks()[0], second);
    // A sender's bitrate can be raised on the way (a room's camera sends up to 1.7 Mbit/s).
    EXPECT_EQ(sender->maxBitrate(), 800'000);
    // The value is in bits per second: 800,000 is the default checked above, and 1,700,000 is the
    // 1.7 Mbit/s of a room's camera.
    sender->setMaxBitrate(1'700'000);
    EXPECT_EQ(sender->maxBitrate(), 1'700'000);
    await(rtctest::negotiate(a.get(), b.get()));
    ASSERT_TRUE(rtctest::waitFor([this] { return events.size() == 2; })) << "the second camera did not arrive";
    ASSERT_EQ(events[1].streams.size(), 1u);
    EXPECT_EQ(events[1].streams[0]->id(), second->id());
    // The track was added together with second, so the receiver must not merge it into the stream
    // it already has.
    EXPECT_NE(events[1].streams[0], events[0].streams[0]);
    rtc::VideoRenderer renderer;
    renderer.setStream(events[1].streams[0]);
    EXPECT_TRUE(framesGrow(renderer));

    // Set up before the removal so the signal cannot slip by. The far side learns of the removal
    // only through the negotiate that follows removeTrack.
    QSignalSpy removed(events[1].streams[0].get(), &MediaStream::trackRemoved);
    a->removeTrack(sender);
    // The sender pointer stays usable after removeTrack and just has no track any more.
    EXPECT_EQ(sender->track(), nullptr);
    await(rtctest::negotiate(a.get(), b.get()));
    EXPECT_TRUE(rtctest::waitFor([&] { return removed.count() == 1; }));
    EXPECT_FALSE(events[1].track->live());
    EXPECT_TRUE(events[0].track->live()) << "the main camera goes on";
}

TEST_F(MediaTest, TheScreenOfAnXDisplayIsCapturedAtFifteenFramesASecond) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) GTEST_SKIP() << "no virtual X server here";
    // Without this, screens() would go on answering with the fake screen from SetUp.
    MediaDevices::clearFakeDevices();
    // A display of our own; Xvfb writes its number to the pipe once it is ready.
    QProcess server;
    // Standard output carries only the display number; messages on standard error must not get
    // mixed into it.
    server.setProcessChannelMode(QProcess::SeparateChannels);
    server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("640x360x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
    QByteArray number;
    const bool up = rtctest::waitFor(
        [&] {
            // The number can arrive in pieces, so output is collected until the newline shows it
            // is complete. A server that has died ends the wait early as well.
            number += server.readAllStandardOutput();
            return number.contains('\n') || server.state() == QProcess::NotRunning;
        },
        15000);
    // The wait also succeeds when the process ends, so the state is checked again before the
    // number is used.
    if (!up || server.state() != QProcess::Running) GTEST_SKIP() << "the virtual X server did not start";
    const QByteArray previous = qgetenv("DISPLAY");
    // DISPLAY applies to the whole process and has to be set before the screens are listed. The
    // output "99" plus its newline becomes ":99".
    qputenv("DISPLAY", ":" + number.trimmed());

    const auto screens = MediaDevices::screens();
    ASSERT_EQ(screens.size(), 1u);
    MediaStream::Ptr stream = await(MediaDevices::getDisplayMedia(
        Json{{"video", {{"deviceId", {{"exact", screens[0].id}}}, {"mandatory", {{"frameRate", 15.0}}}}}, {"audio", false}}));
    streams.push_back(stream);
    const auto track = stream->getVideoTracks().at(0);
    EXPECT_EQ(track->source(), MediaStreamTrack::Source::screen);
    EXPECT_TRUE(rtctest::waitFor([&] { return track->frameSize() == QSize(640, 360); }));
    EXPECT_EQ(track->frameRate(), 15.0);
    // Nothing draws on this display, so the growing count shows that frames keep coming even while
    // the picture stands still.
    const quint64 from = track->frames();
    EXPECT_TRUE(rtctest::waitFor([&] { return track->frames() >= from + 5; })) << "the screen stopped";

    // The capture is a client of this server, so it is stopped before DISPLAY changes back and the
    // server ends.
    track->stop();
    // qgetenv gives an empty value for an unset variable too; removing it then keeps later code
    // from seeing a DISPLAY that is set but empty.
    if (previous.isEmpty()) {
        qunsetenv("DISPLAY");
    } else {
        qputenv("DISPLAY", previous);
    }
    server.terminate();
    server.waitForFinished(3000);
}
