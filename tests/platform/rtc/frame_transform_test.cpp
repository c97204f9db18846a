// Frame transforms on the media path and the VP8 payloader they need: the whole-frame packetizing, and
// encrypted camera and microphone frames between two peers in one process on 127.0.0.1.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <QByteArray>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/calls/callserver/frame_transforms.h"
#include "core/calls/callserver/key_provider.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "platform/rtc/vp8_payloader.h"

namespace {

using callserver::FrameCryptorState;
using callserver::KeyProvider;
using rtc::MediaDevices;
using rtc::MediaStream;
using rtc::PeerConnection;
using test::await;

// An empty server list leaves the peers with the addresses of their own machine, which is enough
// for two connections in one process.
const Json kNoServers = Json{{"iceServers", Json::array()}, {"sdpSemantics", "unified-plan"}};
const Json kCamera = Json{{"width", 320}, {"height", 240}, {"frameRate", 15}};
const Json kMicrophone = Json{{"echoCancellation", false}, {"noiseSuppression", false}, {"autoGainControl", false}};
const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// Differs from kKey. Given to one side only, it makes decryption fail; given to both, it completes
// a key change.
const QByteArray kOtherKey = QByteArray::fromHex("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");

// Sets a raw key (HKDF). A key text derives through 100,000 rounds of PBKDF2, which takes seconds under
// this program's sanitizer settings; the media path is the same for both.
void setKey(KeyProvider& keys, const QByteArray& raw) {
    // The cryptors share the provider, so a call in the middle of a running call changes the key
    // for transforms that already exist. The key change and the late key cases rely on this.
    keys.withRing([&](callserver::KeyRing& ring) { EXPECT_TRUE(ring.setKey(callserver::KeyMaterial::fromBytes(raw))); });
}

// --- The payloader ------------------------------------------------------------------------------------

struct Packet {
    bool marker = false;
    quint8 payloadType = 0;
    quint32 ssrc = 0;
    quint32 timestamp = 0;
    // Length of the whole RTP packet, header included, which is what the MTU limits; payload holds
    // only the bytes after the header.
    int size = 0;
    QByteArray payload;
};

// Runs frames through appsrc ! payloader ! appsink and answers the packets.
std::vector<Packet> payloadFrames(const std::vector<QByteArray>& frames, guint mtu) {
    GstElement* pay = rtc::makeVp8FramePayloader();  // first: it sets GStreamer up
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    EXPECT_TRUE(src && pay && sink);
    GstCaps* caps = gst_caps_from_string("video/x-vp8,width=320,height=240,framerate=10/1");
    // Buffers carry time stamps, so the source has to work in time format instead of its default
    // of bytes.
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    // Payload type and SSRC are fixed so that the caller can compare them in each packet.
    g_object_set(pay, "mtu", mtu, "pt", 96u, "ssrc", 0x1234u, "timestamp-offset", 1000u, nullptr);
    // Without this the sink would hold each packet back until its time stamp is due on the clock.
    g_object_set(sink, "sync", FALSE, nullptr);
    // The bin takes ownership of the elements, so src and sink need no unref of their own;
    // releasing the pipeline releases them.
    gst_bin_add_many(GST_BIN(pipeline), src, pay, sink, nullptr);
    EXPECT_TRUE(gst_element_link_many(src, pay, sink, nullptr));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    for (size_t i = 0; i < frames.size(); ++i) {
        // Copies the bytes, so the caller's frames stay untouched.
        GstBuffer* buffer = gst_buffer_new_memdup(frames[i].constData(), gsize(frames[i].size()));
        // Frame i starts at i * 100 ms, matching the 10/1 frame rate of the caps. Frame 2 is at
        // 200 ms, which is 18000 ticks of a 90 kHz clock.
        GST_BUFFER_PTS(buffer) = GstClockTime(i) * 100 * GST_MSECOND;
        // Marks inter frames the way an encoder would, from the lowest bit of the first byte. This
        // reads byte 0, so a frame must not be empty.
        if (quint8(frames[i][0]) & 0x01) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        // The push takes over the buffer, so it is not released here.
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    // Lets the loop below finish as soon as the last packet is out instead of sitting out its
    // timeout.
    gst_app_src_end_of_stream(GST_APP_SRC(src));

    std::vector<Packet> packets;
    // The pull answers null at the end of the stream or after 5 seconds without a packet. A
    // pipeline that stalls therefore gives a short list, which the caller's count check reports,
    // and not a hang.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
            Packet packet;
            packet.marker = gst_rtp_buffer_get_marker(&rtp);
            packet.payloadType = gst_rtp_buffer_get_payload_type(&rtp);
            packet.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
            packet.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
            packet.size = int(gst_buffer_get_size(buffer));
            // A deep copy, because the mapped memory is only valid until the unmap below.
            packet.payload = QByteArray(static_cast<const char*>(gst_rtp_buffer_get_payload(&rtp)),
                                        qsizetype(gst_rtp_buffer_get_payload_len(&rtp)));
            gst_rtp_buffer_unmap(&rtp);
            packets.push_back(packet);
        }
        gst_sample_unref(sample);
        if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
    }
    // The pipeline has to be stopped before its last reference goes; this also ends its streaming
    // threads.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return packets;
}

// Builds a repeatable frame whose bytes step by 37 modulo 256. As 37 is odd, values repeat only
// after 256 bytes, so a lost or swapped piece shows when the frame is put together again. With
// seed 1 the bytes begin 16, 53, 90. The size must be at least 1, since byte 0 is rewritten for
// the key frame bit.
QByteArray framePattern(int size, bool key, int seed) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) out[i] = char((i * 37 + seed * 11 + 5) & 0xff);
    // Bit 0 of a VP8 frame is 0 on a key frame.
    out[0] = char(key ? (out[0] & 0xfe) : (out[0] | 0x01));
    return out;
}

// --- Loopback calls -----------------------------------------------------------------------------------

// Told by the cryptors, on the media threads.
struct StateLog {
    std::mutex mutex;
    std::vector<std::pair<QString, FrameCryptorState>> states;  // kind, state

    // The returned function keeps a pointer to this log, so the log must outlive the connection
    // whose cryptors report to it.
    callserver::CryptorStateSink sink() {
        return [this](const rtc::FrameTransformTarget& target, FrameCryptorState state) {
            std::lock_guard lock(mutex);
            states.emplace_back(target.kind, state);
        };
    }
    // Searches the whole history, so a state counts even if the track has left it since. Use
    // last() to ask where a track stands now.
    bool saw(const QString& kind, FrameCryptorState state) {
        std::lock_guard lock(mutex);
        for (const auto& [k, s] : states) {
            if (k == kind && s == state) return true;
        }
        return false;
    }
    // The last state of the kind; New when none was told.
    FrameCryptorState last(const QString& kind) {
        std::lock_guard lock(mutex);
        FrameCryptorState out = FrameCryptorState::New;
        for (const auto& [k, s] : states) {
            if (k == kind) out = s;
        }
        return out;
    }
    // Covers both kinds and the whole history, so even a short lock that was resolved later is
    // found.
    bool sawLocked() {
        std::lock_guard lock(mutex);
        for (const auto& [k, s] : states) {
            if (callserver::isLocked(s)) return true;
        }
        return false;
    }
};

// Looks at what the receiver gets off the wire, then hands it on to the real transform.
struct WireSpy {
    // Guards targets only. The counters are atomic because they go up per frame while the test
    // thread reads them.
    std::mutex mutex;
    std::vector<rtc::FrameTransformTarget> targets;
    std::atomic<int> sealedVideo{0};
    std::atomic<int> sealedAudio{0};
    std::atomic<int> clear{0};  // frames without the trailer of an encrypted frame
    std::atomic<int> keyFrames{0};

    // Wraps a factory in two layers: the outer function runs per track, notes the target and
    // builds the real transform; the inner one runs per frame, counts it and passes it on. Both
    // hold a pointer to the spy, which must outlive the connection.
    rtc::FrameTransformFactory wrap(rtc::FrameTransformFactory inner) {
        return [this, inner](const rtc::FrameTransformTarget& target) -> rtc::FrameTransform {
            {
                std::lock_guard lock(mutex);
                targets.push_back(target);
            }
            // Called after the lock is released, so the mutex is not held while the wrapped
            // factory runs.
            rtc::FrameTransform next = inner(target);
            return [this, next](const rtc::EncodedFrame& frame) {
                // A frame is judged by its last two bytes: 12 for the IV length, then 0 for the
                // key index. In a 200-byte frame these are d[198] and d[199]. The trailer takes 14
                // bytes, so anything of that length or less counts as clear, and so does a frame
                // with another key index.
                const QByteArray& d = frame.data;
                // IV (12) ‖ 12 ‖ key index 0
                const bool sealed = d.size() > 14 && quint8(d[d.size() - 2]) == 12 && quint8(d[d.size() - 1]) == 0;
                if (!sealed) {
                    ++clear;
                } else if (frame.kind == QLatin1String("video")) {
                    ++sealedVideo;
                    if (frame.keyFrame) ++keyFrames;
                } else {
                    ++sealedAudio;
                }
                // The frame goes on unchanged and its result comes back as it is, so the counts do
                // not depend on whether decryption works.
                return next(frame);
            };
        };
    }
    std::vector<rtc::FrameTransformTarget> seen() {
        std::lock_guard lock(mutex);
        return targets;
    }
};

// A one-way call from a to b with its own keys for each end. Frames pass through the encrypting
// transform on a, the loopback network, the spy and then the decrypting transform on b; the two
// logs record what the cryptors report. A test chooses the keys, runs call() and then compares the
// logs, the spy's counts and the frames of the remote tracks.
class FrameTransformCall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rtctest::useLoopbackOnly();
        MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    }
    void SetUp() override {
        MediaDevices::setFakeDevices({{QStringLiteral("videoinput"), QStringLiteral("Camera"), {}},
                                      {QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}});
    }
    void TearDown() override {
        // Null when the test ended before it captured anything. Captures stop first and the
        // connections go next, because the check at the end expects no media to be left.
        if (local) {
            for (const auto& track : local->getTracks()) track->stop();
        }
        a.reset();
        b.reset();
        rtctest::expectMediaEnded();
    }

    // a sends camera and microphone encrypted with sendKeys; b decrypts with receiveKeys behind the spy.
    void call(bool waitForTracks = true) {
        local = await(MediaDevices::getUserMedia(Json{{"audio", kMicrophone}, {"video", kCamera}}));
        a = std::make_unique<PeerConnection>(kNoServers);
        b = std::make_unique<PeerConnection>(kNoServers);
        // Installed before a track is added, so there is no moment at which a frame could leave
        // without passing through it.
        a->setSendTransforms([this](const rtc::FrameTransformTarget& target) {
            {
                std::lock_guard lock(sendTargetsMutex);
                sendTargets.push_back(target);
            }
            // Each track gets a factory of its own, but all share sendKeys and the sent log, so
            // one setKey reaches video and sound alike.
            return callserver::encryptingFactory(sendKeys, sent.sink())(target);
        });
        b->setReceiveTransforms(spy.wrap(callserver::decryptingFactory(receiveKeys, received.sink())));
        // Passing the stream along lets b learn its id, which the receiving targets are compared
        // with later.
        for (const auto& track : local->getTracks()) a->addTrack(track, local);
        // Connected before the negotiation so that no track event is missed. With b as the context
        // object the connection ends together with b.
        QObject::connect(b.get(), &PeerConnection::track, b.get(), [this](const rtc::TrackEvent& event) {
            (event.track->kind() == QLatin1String("video") ? remoteVideo : remoteAudio) = event.track;
        });
        await(rtctest::negotiate(a.get(), b.get()));
        // Without a key on the sending side no frame goes out, so that test skips the wait here
        // and does it itself once the key is set.
        if (!waitForTracks) return;
        ASSERT_TRUE(rtctest::waitFor([this] { return remoteVideo && remoteAudio; }))
            << "the tracks did not arrive: " << rtc::toText(b->connectionState()).toStdString();
    }

    // Both remote tracks deliver at least this many more frames.
    bool framesGrow(quint64 video, quint64 audio) {
        // Counts from the present value: with 12 video frames so far, asking for 10 waits for 22.
        // Both remote tracks must have arrived, as they are dereferenced here.
        const quint64 v = remoteVideo->frames();
        const quint64 s = remoteAudio->frames();
        return rtctest::waitFor([&] { return remoteVideo->frames() >= v + video && remoteAudio->frames() >= s + audio; });
    }

    std::shared_ptr<KeyProvider> sendKeys = std::make_shared<KeyProvider>();
    std::shared_ptr<KeyProvider> receiveKeys = std::make_shared<KeyProvider>();
    // The logs and the spy are declared ahead of a and b. Members are destroyed in reverse order,
    // so the connections that call into them go first.
    StateLog sent;
    StateLog received;
    WireSpy spy;
    std::mutex sendTargetsMutex;
    std::vector<rtc::FrameTransformTarget> sendTargets;
    MediaStream::Ptr local;
    std::unique_ptr<PeerConnection> a;
    std::unique_ptr<PeerConnection> b;
    // Null until b's track event fills it in.
    rtc::MediaStreamTrack::Ptr remoteVideo;
    rtc::MediaStreamTrack::Ptr remoteAudio;
};

}  // namespace

TEST(Vp8FramePayloader, CutsWholeFramesIntoPacketsWithPictureIdsAndMarkers) {
    // An MTU of 100 leaves 88 bytes of RTP payload: 4 of descriptor and 84 of frame per packet.
    const std::vector<QByteArray> frames{framePattern(250, true, 1), framePattern(84, false, 2),
                                         framePattern(85, false, 3), framePattern(1, false, 4)};
    // Worked out from the 84 frame bytes per packet: 250 is 84 + 84 + 82, 84 fits exactly, 85
    // spills one byte into a second packet, and 1 needs one packet. That makes 7.
    const std::vector<int> packetsPerFrame{3, 1, 2, 1};
    const std::vector<Packet> packets = payloadFrames(frames, 100);
    // Has to stop the test on a mismatch, since the loops below index the packets by the expected
    // counts.
    ASSERT_EQ(packets.size(), 7u);

    // Runs on across the frames, because the packets come as one flat list.
    size_t at = 0;
    int firstPictureId = -1;
    quint32 firstTimestamp = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        QByteArray whole;
        for (int p = 0; p < packetsPerFrame[f]; ++p, ++at) {
            const Packet& packet = packets[at];
            SCOPED_TRACE(testing::Message() << "frame " << f << " packet " << p);
            const bool first = p == 0;
            const bool last = p + 1 == packetsPerFrame[f];
            EXPECT_LE(packet.size, 100);
            EXPECT_EQ(packet.payloadType, 96);
            EXPECT_EQ(packet.ssrc, 0x1234u);
            EXPECT_EQ(packet.marker, last);
            // Guards the four descriptor bytes read below and also demands at least one byte of
            // frame data.
            ASSERT_GT(packet.payload.size(), 4);
            const auto* d = reinterpret_cast<const quint8*>(packet.payload.constData());
            EXPECT_EQ(d[0], first ? 0x90 : 0x80) << "X, S only on the first packet, partition 0";
            EXPECT_EQ(d[1], 0x80) << "I";
            EXPECT_EQ(d[2] & 0x80, 0x80) << "M: a 15-bit picture id";
            // The low 7 bits of the third byte are the high part: 0x81 followed by 0x05 gives 256
            // + 5 = 261.
            const int pictureId = ((d[2] & 0x7f) << 8) | d[3];
            // The first packet sets the base for ids and time stamps. The marker is -1 because 0
            // is a valid picture id.
            if (firstPictureId < 0) {
                firstPictureId = pictureId;
                firstTimestamp = packet.timestamp;
            }
            // The mask covers a start close to the top: from 0x7ffe the ids go on with 0x7fff, 0
            // and 1.
            EXPECT_EQ(pictureId, (firstPictureId + int(f)) & 0x7fff) << "one picture id per frame, counting up";
            // 10 frames a second in the 90 kHz clock.
            EXPECT_EQ(packet.timestamp - firstTimestamp, quint32(9000 * f));
            whole += packet.payload.mid(4);
        }
        EXPECT_EQ(whole, frames[f]) << "frame " << f << " reassembles";
    }
}

TEST_F(FrameTransformCall, WithTheSameKeyVideoAndSoundTravelEncryptedAndDecode) {
    setKey(*sendKeys, kKey);
    setKey(*receiveKeys, kKey);
    call();
    EXPECT_TRUE(framesGrow(10, 20)) << "video " << remoteVideo->frames() << ", sound " << remoteAudio->frames();
    EXPECT_EQ(remoteVideo->frameSize(), QSize(320, 240));

    // What came off the wire was encrypted, every frame of it: the depayloader's key frame check worked
    // on the clear header.
    EXPECT_GE(spy.sealedVideo.load(), 10);
    EXPECT_GE(spy.sealedAudio.load(), 10);
    EXPECT_GE(spy.keyFrames.load(), 1);
    EXPECT_EQ(spy.clear.load(), 0);
    EXPECT_TRUE(received.saw(QStringLiteral("video"), FrameCryptorState::Ok));
    EXPECT_TRUE(received.saw(QStringLiteral("audio"), FrameCryptorState::Ok));
    EXPECT_TRUE(sent.saw(QStringLiteral("video"), FrameCryptorState::Ok));
    EXPECT_TRUE(sent.saw(QStringLiteral("audio"), FrameCryptorState::Ok));
    // Both keys were in place before the call, so not even the first frames may have failed.
    EXPECT_FALSE(received.sawLocked());

    // The targets name the tracks: the sender's own ids, and on the far side the ids the sender announced
    // (the remote tracks have them too).
    std::vector<rtc::FrameTransformTarget> sending;
    {
        std::lock_guard lock(sendTargetsMutex);
        sending = sendTargets;
    }
    // Exactly one target per track: the factory must not run again for a track it already serves.
    ASSERT_EQ(sending.size(), 2u);
    for (const auto& target : sending) {
        const auto track = target.kind == QLatin1String("video") ? local->getVideoTracks()[0] : local->getAudioTracks()[0];
        EXPECT_EQ(target.trackId, track->id());
        EXPECT_EQ(target.streamIds, QStringList{local->id()});
    }
    const auto receiving = spy.seen();
    ASSERT_EQ(receiving.size(), 2u);
    for (const auto& target : receiving) {
        const auto track = target.kind == QLatin1String("video") ? remoteVideo : remoteAudio;
        EXPECT_FALSE(target.mid.isEmpty());
        EXPECT_EQ(target.trackId, track->id()) << target.kind.toStdString();
        EXPECT_EQ(target.streamIds, QStringList{local->id()});
    }
}

TEST_F(FrameTransformCall, WithAnotherKeyTheTracksAreLockedAndShowNothing) {
    setKey(*sendKeys, kKey);
    setKey(*receiveKeys, kOtherKey);
    call();
    // Besides the failures, this waits for enough encrypted frames to arrive. Only then do the
    // zero frame counts below show that the frames were refused and not merely late.
    ASSERT_TRUE(rtctest::waitFor([this] {
        return received.saw(QStringLiteral("video"), FrameCryptorState::DecryptionFailed) &&
               received.saw(QStringLiteral("audio"), FrameCryptorState::DecryptionFailed) && spy.sealedVideo >= 15 &&
               spy.sealedAudio >= 25;
    })) << "video frames " << spy.sealedVideo << ", sound frames " << spy.sealedAudio;
    EXPECT_TRUE(callserver::isLocked(received.last(QStringLiteral("video"))));
    EXPECT_TRUE(callserver::isLocked(received.last(QStringLiteral("audio"))));
    EXPECT_EQ(remoteVideo->frames(), 0u);
    EXPECT_EQ(remoteAudio->frames(), 0u);
}

TEST_F(FrameTransformCall, AKeyChangeOnBothSidesKeepsFramesFlowing) {
    setKey(*sendKeys, kKey);
    setKey(*receiveKeys, kKey);
    call();
    // Proves that the first key works, so the failure that follows can only come from the change.
    ASSERT_TRUE(framesGrow(5, 10));

    // The sender moves first: the receiver cannot open its frames until it moves too.
    setKey(*sendKeys, kOtherKey);
    // Asks for the last state and not for the history, so both tracks must be failing at the
    // moment the receiver gets the new key.
    ASSERT_TRUE(rtctest::waitFor([this] {
        return received.last(QStringLiteral("video")) == FrameCryptorState::DecryptionFailed &&
               received.last(QStringLiteral("audio")) == FrameCryptorState::DecryptionFailed;
    }));
    setKey(*receiveKeys, kOtherKey);
    // Video picks up again at the next key frame, which the receiver asks for.
    EXPECT_TRUE(framesGrow(10, 20)) << "video " << remoteVideo->frames() << ", sound " << remoteAudio->frames();
    EXPECT_EQ(received.last(QStringLiteral("video")), FrameCryptorState::Ok);
    EXPECT_EQ(received.last(QStringLiteral("audio")), FrameCryptorState::Ok);
    EXPECT_EQ(spy.clear.load(), 0);
}

TEST_F(FrameTransformCall, ASenderWithoutAKeySendsNothingUntilItGetsOne) {
    setKey(*receiveKeys, kKey);
    call(false);
    // Waiting for the missing key report on both tracks shows that frames did reach the cryptors.
    // Without it, the zero below could just mean that nothing had been captured yet.
    ASSERT_TRUE(rtctest::waitFor([this] {
        return a->connectionState() == rtc::ConnectionState::connected && sent.saw(QStringLiteral("video"), FrameCryptorState::MissingKey) &&
               sent.saw(QStringLiteral("audio"), FrameCryptorState::MissingKey);
    }));
    EXPECT_EQ(spy.sealedVideo + spy.sealedAudio + spy.clear, 0) << "nothing went out in the clear";

    // The cryptors are already running and pick the key up from the shared provider, with no new
    // negotiation.
    setKey(*sendKeys, kKey);
    ASSERT_TRUE(rtctest::waitFor([this] { return remoteVideo && remoteAudio; }));
    // The video starts with a key frame, which the sender's encoder is asked for.
    EXPECT_TRUE(framesGrow(5, 10)) << "video " << remoteVideo->frames() << ", sound " << remoteAudio->frames();
    EXPECT_EQ(spy.clear.load(), 0);
    EXPECT_EQ(sent.last(QStringLiteral("video")), FrameCryptorState::Ok);
}
