// Sending media against a scripted server: rows before uploads, failed uploads and their retry, the sealed
// upload and its progress, view-once files, video extras and placeholders, ids from peers in request
// paths, voice notes played and transcripts.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include "core/base/json.h"
#include "core/crypto/crypto.h"
#include "core/crypto/device_keys.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/net/upload_progress.h"
#include "core/session/session.h"
#include "core/store/disk_blobs.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

// Drives a Session against a scripted server and then reads back what was posted, uploaded and
// stored. SetUp registers the answers before the session opens and loads its device keys; a test
// then calls addChat, sends or fetches, and compares the rows in the store with the recorded
// requests. Message posts are opened with the peer's key pair, and the media key found inside
// decrypts the uploaded part, so one check covers both halves of a send. Counters in the fixture
// number the ids the server hands out, which is why "srv1" and "srv2" can be written out in the
// tests.
class SessionUploadProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
    static void setUser(Session& session, Json user) { session.user_ = std::move(user); }
    static void setVaultPub(Session& session, const QString& pub) { session.vaultPub_ = pub; }
};

namespace {

constexpr qint64 kTheirDevice = 21;
constexpr qint64 kChat = 5;
const QString kKeys = QStringLiteral("/api/v1/chats/5/keys");
const QString kPost = QStringLiteral("/api/v1/chats/5/messages");
const QString kMedia = QStringLiteral("/api/v1/media");

// Bytes that can be made again from size and seed, so a test compares without keeping a copy. The
// i * 7 part repeats after 256 bytes; i >> 9 adds one for each further 512, so blocks moved within
// 128 KiB still show. With seed 1, index 0 gives 1, index 1 gives 8 and index 512 gives 2.
QByteArray pattern(qsizetype size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char(seed + i * 7 + (i >> 9));
    return bytes;
}

class SessionUploadTest : public test::SessionHarness {
protected:
    DeviceKeys mine = DeviceKeys::generate();
    DeviceKeys theirs = DeviceKeys::generate();
    int messageCount = 0;
    int mediaCount = 0;
    // Answers to POST /media in turn; an empty list accepts every upload.
    QList<int> mediaStatuses;
    // Runs at the start of an upload request, before its status is picked, so refused uploads are
    // seen too. A test uses it to look at the store in the middle of a send.
    std::function<void()> onUpload;

    // The answers must stand before openSession and loadKeys, as both may already ask the server.
    // The handlers capture the fixture, so tests can change mediaStatuses and onUpload afterwards.
    void SetUp() override {
        server.on("GET", kKeys, Reply::json(keysAnswer()));
        server.on("POST", kPost, [this](const test::Request&) {
            ++messageCount;
            return Reply::json(
                Json{{"message_id", QStringLiteral("m%1").arg(messageCount)}, {"sent_ack", true}});
        });
        server.on("POST", kMedia, [this](const test::Request&) {
            if (onUpload) onUpload();
            // Statuses are used up one by one. With {200, 500, 200} the second upload is refused,
            // and a fourth finds the list empty and is accepted.
            const int status = mediaStatuses.isEmpty() ? 200 : mediaStatuses.takeFirst();
            if (status != 200) return Reply::json(Json{{"message", "Upload refused."}}, status);
            // Counted after the refusal check, so a refused upload takes no number and the media
            // ids stay without gaps.
            ++mediaCount;
            return Reply::json(Json{{"media_id", QStringLiteral("srv%1").arg(mediaCount)}});
        });
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        openSession(QStringLiteral("msg_upload"));
        await(SessionUploadProbe::loadKeys(*session));
    }

    // Lists two devices for the chat: mine and the peer's. The peer's private half stays in the
    // fixture, which is what lets opened() read the posts.
    Json keysAnswer() const {
        return Json{{"anonymous", false},
                    {"my_chat_key", false},
                    {"my_device_ref", kMyDevice},
                    {"devices",
                     Json::array({Json{{"device_id", kMyDevice}, {"identity_key", mine.publicB64()}},
                                  Json{{"device_id", kTheirDevice}, {"identity_key", theirs.publicB64()}}})}};
    }

    // Entries in extra replace the defaults of the same name. Both the chat and its local part are
    // stored before loadCachedChats, since the session takes them from the store at that point; a
    // later change needs another call.
    void addChat(Json extra = Json::object(), Json local = Json::object()) {
        Json chat{{"id", kChat}, {"type", "direct"}, {"mls_ready", true}};
        chat.update(extra);
        await(store->putChat(kChat, chat));
        local["my_member"] = 7;
        await(store->setLocal(kChat, local));
        await(session->loadCachedChats());
    }

    // Reads the copy sealed for the peer's device, so it shows what the recipient gets and not
    // what the sender stored. A ciphertext that does not open gives a null Json.
    Json opened(const test::Request& request) const {
        return Sealed::open(json::string(request.json(), "ciphertext"), kTheirDevice, theirs)
            .value_or(Json());
    }
    QList<test::Request> posts() const { return server.requests("POST", kPost); }
    QList<test::Request> uploads() const { return server.requests("POST", kMedia); }
    std::vector<Json> rows() { return await(store->messagesOf(kChat)); }
    // Finds a row by its file name, as the row ids are made by the session. Rows without media
    // count as having an empty map and are passed over; no match gives a null Json.
    Json rowNamed(const QString& name) {
        for (const Json& row : rows())
            if (json::string(row.value("media", Json::object()), "name") == name) return row;
        return Json();
    }
    // An absent part and an empty one both come back as empty bytes; hasPart tells them apart.
    static QByteArray partOf(const test::Request& request, const QByteArray& name) {
        for (const test::Part& part : request.parts())
            if (part.name == name) return part.data;
        return {};
    }
    static bool hasPart(const test::Request& request, const QByteArray& name) {
        for (const test::Part& part : request.parts())
            if (part.name == name) return true;
        return false;
    }
};

// ---- Several files ----

TEST_F(SessionUploadTest, ThreePhotosWithTheSecondFailingSendTheOthersAndThrowItsError) {
    addChat();
    mediaStatuses = {200, 500, 200};
    std::vector<size_t> rowsAtUpload;
    // Counts the rows at the moment an upload arrives, while sendFiles is still waiting for the
    // answer.
    onUpload = [&] { rowsAtUpload.push_back(rows().size()); };
    const QList<Session::OutgoingFile> files{{pattern(1000, 1), "one.jpg", "image"},
                                             {pattern(2000, 2), "two.jpg", "image"},
                                             {pattern(3000, 3), "three.jpg", "image"}};
    try {
        await(session->sendFiles(kChat, files, QStringLiteral("holiday")));
        // FAIL leaves the test at once, since the checks below make sense only after a refused
        // upload.
        FAIL() << "the failed upload was not reported";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.status(), 500);
    }
    // Three entries mean the third photo was still tried after the 500, and three rows at the
    // first of them mean that all rows were written before anything was uploaded.
    EXPECT_EQ(rowsAtUpload, (std::vector<size_t>{3, 3, 3}));

    const Json one = rowNamed("one.jpg"), two = rowNamed("two.jpg"), three = rowNamed("three.jpg");
    EXPECT_EQ(one["status"], 1);
    // The caption belongs to the first file; the third photo's body is empty, so the text does not
    // appear once per photo.
    EXPECT_EQ(one["body"], "holiday");
    EXPECT_EQ(three["status"], 1);
    EXPECT_EQ(three["body"], "");
    EXPECT_TRUE(json::flag(two, "failed"));
    EXPECT_FALSE(json::flag(two, "pending"));
    const QString twoId = json::string(two, "id");
    // The failed row still points at its local copy. This id is built from the row's own id, and a
    // retry needs it to find the bytes.
    EXPECT_EQ(json::string(two["media"], "media_id"), "local-" + twoId);
    // A refused upload must not lead to a message, so two posts stand for the two accepted photos.
    ASSERT_EQ(posts().size(), 2);
    // No progress value may remain for a failed row, or it would still look like a running upload.
    EXPECT_FALSE(UploadProgress::instance().value(twoId));

    // The failed one goes again from its local copy, under the same row.
    EXPECT_TRUE(await(session->retry(Msg(two))));
    const Json resent = rowNamed("two.jpg");
    EXPECT_EQ(resent["status"], 1);
    EXPECT_FALSE(json::flag(resent, "failed"));
    ASSERT_EQ(posts().size(), 3);
    const Json payload = opened(posts().back());
    EXPECT_EQ(payload["t"], "image");
    // The retried photo was the second of the batch, so it goes without the caption, just as it
    // would have the first time.
    EXPECT_EQ(payload["b"], "");
    // The last of four recorded uploads: refused requests are listed as well, so the retry comes
    // after the three of the first round.
    const QByteArray sealed = partOf(uploads().back(), "file");
    EXPECT_EQ(Sealed::decryptBytes(sealed, json::string(payload["m"], "key")), pattern(2000, 2));
}

// ---- The sealed upload ----

TEST_F(SessionUploadTest, UploadIsSealedWithThePayloadsKeyAndReportsRisingProgress) {
    addChat();
    // Large enough for many progress steps, and five bytes past a round size so that the last
    // slice is a short one.
    const QByteArray original = pattern(8 * 1024 * 1024 + 5, 9);
    QList<double> reported;
    const auto connection =
        QObject::connect(&UploadProgress::instance(), &UploadProgress::changed, [&](const QString& rowId) {
            // A change can also mean that the row's value was taken away; such a signal carries no
            // number and is left out of the list.
            if (auto value = UploadProgress::instance().value(rowId)) reported << *value;
        });
    await(session->sendFile(kChat, original, QStringLiteral("notes.pdf"), QStringLiteral("file")));
    // The progress object is shared by the whole program and outlives this test, while the lambda
    // refers to a local list. Without disconnecting, the next upload would write into a list that
    // is gone.
    QObject::disconnect(connection);

    ASSERT_EQ(uploads().size(), 1);
    const test::Request upload = uploads().front();
    EXPECT_EQ(partOf(upload, "chat_id"), "5");
    // An ordinary file sends no view_once field at all, rather than one holding a zero.
    EXPECT_FALSE(hasPart(upload, "view_once"));
    const QByteArray sealed = partOf(upload, "file");
    // The nonce and the tag add 28 bytes: 8,388,613 bytes of content become 8,388,641 on the wire.
    EXPECT_EQ(sealed.size(), original.size() + 28);
    EXPECT_FALSE(sealed.contains(original.left(64)));

    const Json payload = opened(posts().front());
    EXPECT_EQ(payload["t"], "file");
    const Json media = payload["m"];
    EXPECT_EQ(media["media_id"], "srv1");
    EXPECT_EQ(media["name"], "notes.pdf");
    EXPECT_EQ(media["size"], original.size());
    // "uploading" describes the sender's own row and has no meaning for the recipient, so it must
    // not travel in the payload.
    EXPECT_FALSE(media.contains("uploading"));
    EXPECT_FALSE(media.contains("once"));
    EXPECT_EQ(Sealed::decryptBytes(sealed, json::string(media, "key")), original);

    // At least a start, a step between and an end; it also makes front() and back() valid below.
    ASSERT_GE(reported.size(), 3);
    EXPECT_EQ(reported.front(), 0);
    EXPECT_EQ(reported.back(), 1);
    for (qsizetype i = 1; i < reported.size(); ++i) {
        EXPECT_GE(reported[i], reported[i - 1]);
        // The final step to 1 is exempt from the one-percent minimum, as the end has to be
        // announced however small the rest is. Before it, one slice of about 0.78 % is too little
        // and two make about 1.56 %, so roughly every second slice is reported.
        if (reported[i] < 1) {
            EXPECT_GE(reported[i] - reported[i - 1], 0.01) << i;
        }
    }
    // 129 slices of under 1 % each: most of them are not announced.
    EXPECT_LT(reported.size(), 110);

    // The sender keeps the plain file under its temporary id and under the server's id.
    const Json row = rows().front();
    // The row started with a "local-" id and has to carry the server's id once the upload is
    // accepted, or the file could not be looked up under it.
    EXPECT_EQ(row["media"]["media_id"], "srv1");
    EXPECT_EQ(await(store->file(QStringLiteral("srv1"))), original);
}

TEST_F(SessionUploadTest, ViewOnceFilesLeaveNoCopyWithTheSender) {
    addChat();
    // The last argument marks the files as view-once; the null string means no caption.
    await(session->sendFiles(kChat, {{pattern(500, 4), "secret.jpg", "image"}}, QString(), true));
    ASSERT_EQ(uploads().size(), 1);
    EXPECT_EQ(partOf(uploads().front(), "view_once"), "1");
    const Json payload = opened(posts().front());
    // The recipient learns of the limit from the sealed payload, while the form field above tells
    // the server.
    EXPECT_EQ(payload["m"]["once"], true);
    const Json row = rows().front();
    EXPECT_FALSE(await(store->file(QStringLiteral("srv1"))));
    EXPECT_FALSE(await(store->file("local-" + json::string(row, "id"))));
    // The two lookups cover the ids a copy would normally have; the empty totals per chat also
    // rule out one under some other id.
    EXPECT_TRUE(await(store->fileBytesByChat()).isEmpty());
}

TEST_F(SessionUploadTest, FailedViewOnceFileCannotBeRetried) {
    addChat();
    // One refusal only. A second upload would be accepted, so the failed retry below comes from
    // the session and not from the server.
    mediaStatuses = {422};
    EXPECT_THROW(await(session->sendFiles(kChat, {{pattern(10, 4), "secret.jpg", "image"}}, QString(), true)),
                 ApiException);
    const Json row = rows().front();
    EXPECT_TRUE(json::flag(row, "failed"));
    // A view-once file leaves no local copy, so there are no bytes to send again. The retry
    // answers false without a request, and the count of uploads stays at one.
    EXPECT_FALSE(await(session->retry(Msg(row))));
    EXPECT_EQ(uploads().size(), 1);
}

TEST_F(SessionUploadTest, EmptyFileUploadsItsNonceAndTag) {
    addChat();
    await(session->sendFile(kChat, QByteArray(), QStringLiteral("empty.txt"), QStringLiteral("file")));
    const QByteArray sealed = partOf(uploads().front(), "file");
    // Nothing but the 28 bytes of nonce and tag. An empty file is still sealed and sent with a
    // key, so the recipient can check and open it like any other.
    EXPECT_EQ(sealed.size(), 28);
    EXPECT_EQ(Sealed::decryptBytes(sealed, json::string(opened(posts().front())["m"], "key")), QByteArray());
}

TEST_F(SessionUploadTest, HiddenChatFilesAreKeptSealedToTheVaultOrNotAtAll) {
    addChat(Json::object(), Json{{"vault", true}});
    // Without the vault's key nothing may be kept, as it would lie on disk in the clear.
    await(session->sendFile(kChat, pattern(700, 1), QStringLiteral("a.jpg"), QStringLiteral("image")));
    EXPECT_TRUE(await(store->fileBytesByChat()).isEmpty());

    const DeviceKeys vault = DeviceKeys::generate();
    // Only the public half is set. Sealing a file to the vault needs no more than that, so it
    // works while the vault is closed.
    SessionUploadProbe::setVaultPub(*session, vault.publicB64());
    await(session->sendFile(kChat, pattern(800, 2), QStringLiteral("b.jpg"), QStringLiteral("image")));
    // This is the second upload, hence "srv2". Asking without the vault's keys finds nothing, even
    // though a sealed copy exists; the same lookup with the pair gives the bytes back.
    EXPECT_FALSE(await(store->file(QStringLiteral("srv2"))));
    EXPECT_EQ(await(store->file(QStringLiteral("srv2"), vault)), pattern(800, 2));
}

// ---- Videos, stickers and placeholders ----

TEST_F(SessionUploadTest, VideoExtrasFollowTheirLimits) {
    addChat();
    struct Case {
        qsizetype thumbnail;
        std::optional<qint64> ms;
        bool round;
        bool thumbnailSent;
    };
    // The first two sizes stand on either side of the limit: 49,152 bytes is 48 KiB, or exactly
    // 65,536 characters in base64, and one byte more drops the thumbnail while the video still
    // goes. The third case passes a thumbnail of no bytes, which is sent as an empty text. The
    // lengths cover a real one, zero and none given.
    const Case cases[] = {
        {49'152, 1500, false, true}, {49'153, 0, true, false}, {0, std::nullopt, false, true}};
    for (const Case& c : cases) {
        await(session->sendVideo(kChat, pattern(100, 5), QStringLiteral("clip.mp4"), c.ms, std::nullopt,
                                 c.round, QByteArray(c.thumbnail, 'T')));
        const Json media = opened(posts().back())["m"];
        EXPECT_EQ(opened(posts().back())["t"], "video");
        EXPECT_EQ(media.contains("th"), c.thumbnailSent) << c.thumbnail;
        if (c.thumbnailSent) {
            EXPECT_EQ(json::string(media, "th"),
                      QString::fromLatin1(QByteArray(c.thumbnail, 'T').toBase64()));
        }
        // A length of zero counts as unknown and is left out, just like one that was not given.
        EXPECT_EQ(media.contains("ms"), c.ms && *c.ms > 0);
        // The field is present for round videos and absent for others, instead of being sent as
        // false.
        EXPECT_EQ(media.contains("rn"), c.round);
    }
}

TEST_F(SessionUploadTest, VideoGoesUnderItsPlaceholderRow) {
    addChat();
    // The row exists before there are any video bytes, and its id is the handle that sendVideo,
    // dropPlaceholder and removePlaceholder take later.
    const QString id = await(session->filePlaceholder(kChat, QStringLiteral("clip.mp4")));
    Json row = rows().front();
    EXPECT_EQ(json::string(row, "id"), id);
    EXPECT_EQ(row["kind"], "video");
    // Compares the whole map, so an extra field would fail here too. The size stays zero until the
    // real file is known.
    EXPECT_EQ(row["media"],
              (Json{{"media_id", "local-" + id}, {"name", "clip.mp4"}, {"size", 0}, {"uploading", true}}));
    EXPECT_TRUE(json::flag(row, "pending"));

    await(session->sendVideo(kChat, pattern(300, 6), QStringLiteral("clip.mp4"), 2000, id, false,
                             std::nullopt));
    // Passing the placeholder's id makes sendVideo fill that row; a second row would show the same
    // video twice.
    ASSERT_EQ(rows().size(), 1u);
    row = rows().front();
    EXPECT_EQ(row["status"], 1);
    EXPECT_EQ(row["media"]["media_id"], "srv1");
    // The post carries the row's id as client_id, which ties the server's answer to the row
    // already on screen.
    EXPECT_EQ(json::string(posts().front().json(), "client_id"), id);
}

TEST_F(SessionUploadTest, PlaceholdersAreDroppedOnlyWhilePendingAndRemovedWithTheirFile) {
    addChat();
    const QString failing = await(session->filePlaceholder(kChat, QStringLiteral("a.mp4")));
    // Dropping marks the pending row as failed and keeps it, so the user still sees that the video
    // did not go.
    await(session->dropPlaceholder(failing));
    EXPECT_TRUE(json::flag(*await(store->message(failing)), "failed"));

    const QString sent = await(session->filePlaceholder(kChat, QStringLiteral("b.mp4")));
    await(session->sendVideo(kChat, pattern(10, 1), QStringLiteral("b.mp4"), std::nullopt, sent, false,
                             std::nullopt));
    // A drop that comes after the send finished must leave the row alone, or a delivered video
    // would be shown as failed.
    await(session->dropPlaceholder(sent));
    EXPECT_FALSE(json::flag(*await(store->message(sent)), "failed"));

    const QString removed = await(session->filePlaceholder(kChat, QStringLiteral("c.mp4")));
    // Stands in for a file that was partly prepared, kept under the same "local-" id that a real
    // send would use.
    await(store->putFile("local-" + removed, kChat, "partial"));
    await(session->removePlaceholder(removed));
    EXPECT_FALSE(await(store->message(removed)));
    EXPECT_FALSE(await(store->file("local-" + removed)));
}

TEST_F(SessionUploadTest, StickerImageIsNamedStickerPng) {
    addChat();
    await(session->sendStickerImage(kChat, pattern(40, 2)));
    const Json payload = opened(posts().front());
    EXPECT_EQ(payload["t"], "sticker");
    EXPECT_EQ(payload["m"]["name"], "sticker.png");
}

// ---- Big files ----

TEST_F(SessionUploadTest, BigFileSendsItsManifestWithAPendingRow) {
    addChat();
    // Sending a big file may announce it as a seed; an empty object is enough of an answer for
    // this test.
    server.on("POST", "/api/v1/p2p/seeds", Reply::json(Json::object()));
    const QString path = dir.filePath(QStringLiteral("movie.mkv"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pattern(3000, 8));
    // Closing writes out buffered data, so the session hashes all 3,000 bytes from the path and
    // not a shorter file.
    file.close();
    QList<double> hashed;
    Session::BigFileOptions options;
    options.caption = QStringLiteral("watch this");
    options.progress = [&](double share) { hashed << share; };
    await(session->sendBigFile(kChat, QStringLiteral("movie.mkv"), path, 3000, options));

    ASSERT_EQ(posts().size(), 1);
    const Json payload = opened(posts().front());
    EXPECT_EQ(payload["t"], "bigfile");
    EXPECT_EQ(payload["b"], "watch this");
    // The forwarding mark is left out when the file was not forwarded.
    EXPECT_FALSE(payload.contains("fwd"));
    const Json manifest = payload["bf"];
    EXPECT_EQ(manifest["name"], "movie.mkv");
    EXPECT_EQ(manifest["size"], 3000);
    // Checked first because back() on an empty list is not allowed. The last share has to be 1, so
    // a progress display reaches its end.
    ASSERT_FALSE(hashed.isEmpty());
    EXPECT_EQ(hashed.back(), 1);
    // The manifest's "tid" is also the key of the local record, which is how a peer's later
    // request can be matched to this file.
    const BigFile* record = session->p2p().byId(json::string(manifest, "tid"));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->mine);
    EXPECT_EQ(rows().front()["status"], 1);
    // No upload: the file travels directly.
    EXPECT_TRUE(uploads().isEmpty());
}

// ---- Received files ----

TEST_F(SessionUploadTest, MediaIdsFromPeersStayOneRequestSegmentAndInsideTheBlobFolder) {
    addChat();
    // One sealed blob serves all the ids below, since what matters is where it is fetched from and
    // kept, not its content.
    const auto [sealed, key] = Sealed::encryptBytes("picture");
    // Answers are registered under the decoded path; the encoded form is checked at the end
    // through rawTarget.
    server.on("GET", "/api/v1/media/a/b", Reply::raw(sealed));
    server.on("GET", "/api/v1/media/a?b", Reply::raw(sealed));
    server.on("GET", "/api/v1/media/a#b", Reply::raw(sealed));
    server.on("GET", "/api/v1/media/../x", Reply::raw(sealed));
    server.on("GET", "/api/v1/media/.hidden", Reply::raw(sealed));
    // Every file of the test's folder outside the blob folder, so that a file written elsewhere shows.
    const auto filesOutsideBlobs = [&] {
        QStringList found;
        // Without a blob folder the text stays empty, and then every file found counts as outside.
        const QString blobs = store->blobs() ? QDir(store->blobs()->folder()).absolutePath() : QString();
        // Hidden files have to be asked for by name of the flag, or a stray ".hidden" would go
        // unnoticed.
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = QFileInfo(it.next()).absoluteFilePath();
            // The slash matters: without it a neighbouring folder whose name merely begins like
            // the blob folder's would pass as inside it.
            if (blobs.isEmpty() || !path.startsWith(blobs + "/")) found << path;
        }
        // The iterator promises no order, and the two lists are compared item by item.
        found.sort();
        return found;
    };
    const QStringList before = filesOutsideBlobs();
    for (const QString id : {"a/b", "a?b", "a#b", "../x", ".hidden"}) {
        EXPECT_EQ(await(session->fetchFile(kChat, Json{{"media_id", id}, {"key", key}})), "picture")
            << id.toStdString();
        // Kept under exactly that id.
        EXPECT_EQ(await(store->file(id)), "picture");
    }
    // "." and ".." name no file on the server: nothing is asked for them.
    for (const QString id : {".", ".."}) {
        // The same 404 that a missing file would give, so callers need no special case. The list
        // of targets below shows that no request was made.
        try {
            await(session->fetchFile(kChat, Json{{"media_id", id}, {"key", key}}));
            ADD_FAILURE() << id.toStdString();
        } catch (const ApiException& failure) {
            EXPECT_EQ(failure.status(), 404);
        }
    }
    EXPECT_EQ(filesOutsideBlobs(), before);
    const QList<test::Request> gets = server.requests();
    QStringList targets;
    for (const test::Request& request : gets)
        if (request.method == "GET" && request.path.startsWith("/api/v1/media"))
            targets << QString::fromLatin1(request.rawTarget);
    // Each id stays a single path segment. Unescaped, "/" would start another segment, "?" a query
    // and "#" a fragment, and "../x" would climb out of the media path; dots need no escape once
    // the slash has one. The exact list also shows one request per id.
    EXPECT_EQ(targets, (QStringList{"/api/v1/media/a%2Fb", "/api/v1/media/a%3Fb", "/api/v1/media/a%23b",
                                    "/api/v1/media/..%2Fx", "/api/v1/media/.hidden"}));
}

TEST_F(SessionUploadTest, ViewOnceOpensOnceAndLeavesNothingBehind) {
    addChat();
    const auto [sealed, key] = Sealed::encryptBytes("once only");
    server.on("GET", "/api/v1/media/v1", Reply::raw(sealed));
    // A row as it is stored for a message from a peer. The test keeps this copy, which never gains
    // the "opened" flag, to play the part of an outdated screen.
    const Json row{
        {"id", "m40"},
        {"chat_id", kChat},
        {"mine", false},
        {"kind", "image"},
        {"body", ""},
        {"at", "2026-12-17T11:00:00Z"},
        {"status", 1},
        {"media", {{"media_id", "v1"}, {"key", key}, {"name", "p.jpg"}, {"size", 9}, {"once", true}}}};
    await(store->putMessage(row));
    EXPECT_EQ(await(session->openViewOnce(Msg(row))), QByteArray("once only"));
    // The mark is written to the stored row, so it holds for whoever reads the row next, and the
    // picture itself is not kept as a file.
    EXPECT_TRUE(json::flag(*await(store->message("m40")), "opened"));
    EXPECT_FALSE(await(store->file(QStringLiteral("v1"))));
    // The screen's stale copy of the row, and the stored one: both find it opened.
    EXPECT_FALSE(await(session->openViewOnce(Msg(row))));
    EXPECT_FALSE(await(session->openViewOnce(Msg(*await(store->message("m40"))))));
    // Still one request after three calls: the refusals are decided from the stored row before the
    // server is asked.
    EXPECT_EQ(server.count("GET", "/api/v1/media/v1"), 1);
}

// ---- Voice notes ----

TEST_F(SessionUploadTest, PlayedVoiceNoteTellsTheSenderOnlyWhenAllowed) {
    struct Case {
        const char* name;
        Json policy;
        Json prefs;
        Json receipts;
        bool sent;
    };
    // The limit lies between tick levels 2 and 3. The user's own "read_receipts" off stops the
    // notice as well, unless the chat's preferences say "read_always". A null stands for a setting
    // that is not given.
    const Case cases[] = {
        {"default", Json(), Json(), Json(), true},
        {"tick level 2", Json{{"tick_level", 2}}, Json(), Json(), false},
        {"tick level 3", Json{{"tick_level", 3}}, Json(), Json(), true},
        {"receipts off", Json(), Json(), false, false},
        {"receipts off, read always", Json(), Json{{"read_always", true}}, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        Json extra = Json::object();
        // Stored chats merge what they are given, so every case gives both maps.
        extra["policy"] = c.policy.is_null() ? Json::object() : c.policy;
        extra["my_prefs"] = c.prefs.is_null() ? Json::object() : c.prefs;
        addChat(extra);
        Json user{{"id", 1}};
        // Left out when null, so the default case runs with a user who has no such setting rather
        // than with one set to true.
        if (!c.receipts.is_null()) user["read_receipts"] = c.receipts;
        SessionUploadProbe::setUser(*session, user);
        // A new id per case, because the chat and its rows are shared by the loop and an earlier
        // row is already played.
        const QString id = QStringLiteral("v%1").arg(++n);
        const Json row{{"id", id},        {"chat_id", kChat}, {"mine", false},
                       {"kind", "voice"}, {"body", ""},       {"at", "2026-12-17T11:00:00Z"},
                       {"status", 1}};
        await(store->putMessage(row));
        // Posts pile up over the cases, so the count before the call is needed to see what this
        // one added.
        const qsizetype before = posts().size();
        await(session->markPlayed(Msg(row)));
        // The mark on my own row is set whether or not the sender may be told.
        EXPECT_TRUE(json::flag(*await(store->message(id)), "played")) << c.name;
        // Stops here on a mismatch, as back() would otherwise show a post from an earlier case.
        ASSERT_EQ(posts().size() - before, c.sent ? 1 : 0) << c.name;
        if (c.sent) {
            EXPECT_EQ(json::string(opened(posts().back()), "id"), id) << c.name;
        }
        if (c.sent) {
            // The notice travels as an edit that names the played row, not as a message of its
            // own.
            EXPECT_EQ(opened(posts().back())["t"], "edit") << c.name;
        }
        // A second play changes nothing and sends nothing.
        await(session->markPlayed(Msg(*await(store->message(id)))));
        EXPECT_EQ(posts().size() - before, c.sent ? 1 : 0) << c.name;
    }
}

TEST_F(SessionUploadTest, TranscriptGoesOnThePlainRowAndIntoTheTranscripts) {
    addChat();
    await(store->putMessage(Json{{"id", "v9"},
                                 {"chat_id", kChat},
                                 {"mine", false},
                                 {"kind", "voice"},
                                 {"at", "2026-12-17T11:00:00Z"}}));
    await(session->setTranscript(QStringLiteral("v9"), QStringLiteral("see you at five")));
    // The text is kept in two places: on the row, where it is shown with the note, and in the
    // chat's transcripts, looked up by message id.
    EXPECT_EQ((*await(store->message("v9")))["tr"], "see you at five");
    EXPECT_EQ(await(store->transcriptsOf(kChat)).value("v9"), "see you at five");
    // A message that is nowhere: nothing happens.
    await(session->setTranscript(QStringLiteral("nope"), QStringLiteral("x")));
    EXPECT_FALSE(await(store->message("nope")));
}

}  // namespace
