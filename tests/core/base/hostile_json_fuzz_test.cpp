// Every reader of outside bytes against texts built to exhaust it: values nested far past the limit
// (arrays, objects, mixed, unfinished, hidden inside a good envelope or behind an escape), huge arrays and
// long strings. Each gives its own error value and the program goes on.
#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/backup/backup.h"
#include "core/backup/backup_keys.h"
#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/base/json_limit.h"
#include "core/channels/channel_key.h"
#include "core/crypto/crypto.h"
#include "core/crypto/device_keys.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/net/link_preview.h"
#include "core/safety/panic_key_share.h"
#include "core/safety/panic_where.h"
#include "core/store/docdb.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

// Many times the nesting a reader may accept, so a parser that recursed once per level without a
// limit would be at risk of running out of stack. It sets the depth of the fixed shapes, the upper
// reach of the random ones and the number of open tags in the link preview page.
constexpr int kFarTooDeep = 100'000;

// One text and the name that tells it apart in a failure message. The name also matters to the
// backup test, which skips those starting with "random".
struct Hostile {
    std::string name;
    QByteArray text;
};

// `depth` levels, each an array or an object as `objectAt` says, around `bottom`; `closed` false leaves
// the text unfinished.
QByteArray nestedText(int depth, const std::function<bool(int level)>& objectAt, const QByteArray& bottom,
                      bool closed = true) {
    QByteArray text;
    // Closers are gathered in opening order and reversed at the end, so the innermost level closes
    // first. An object around an array around 1 gathers "}]" and gives {"k":[1]}.
    QByteArray closing;
    for (int level = 0; level < depth; ++level) {
        const bool object = objectAt(level);
        text += object ? "{\"k\":" : "[";
        closing += object ? '}' : ']';
    }
    // An empty bottom is still well formed inside an array, but leaves an object's key without a
    // value, so such a text can be malformed as well as deep.
    text += bottom;
    if (closed) {
        std::reverse(closing.begin(), closing.end());
        text += closing;
    }
    return text;
}

// A good object text with one more field holding `value`.
QByteArray withField(QByteArray object, const QByteArray& value) {
    // The object must end in its closing brace and hold at least one field: {"t":"hi"} becomes
    // {"t":"hi","z":1}, while {} would become {,"z":1}. The value ends up one level deeper than it
    // was by itself.
    object.chop(1);
    return object + ",\"z\":" + value + "}";
}

// Texts that nest past `limit` wherever the nesting sits, so that a reader held to it takes none of them.
// Deterministic.
std::vector<Hostile> deepTexts(const QByteArray& goodObject, int limit = json::kMaxDepth) {
    const auto arrays = [](int) { return false; };
    const auto objects = [](int) { return true; };
    std::vector<Hostile> texts{
        {"arrays", nestedText(kFarTooDeep, arrays, "1")},
        {"objects", nestedText(kFarTooDeep, objects, "1")},
        {"objects escaped", nestedText(kFarTooDeep, objects, "\"\\u00e9\"")},
        {"unfinished", nestedText(kFarTooDeep, arrays, "", false)},
        {"just past the limit", nestedText(limit + 1, objects, "1")},
        {"just past the limit, escaped", nestedText(limit + 1, arrays, "\"\\u00e9\"")},
        {"inside a good object", withField(goodObject, nestedText(kFarTooDeep, objects, "null"))},
    };
    // The fixed seed gives the same sequence on each run, so a failing "random 5" can be run
    // again.
    QRandomGenerator rng(20261219);
    static const QByteArray bottoms[] = {"1", "-0", "\"x\"", "\"\\ud800\"", "true", "", "1e400"};
    for (int round = 0; round < 16; ++round) {
        // Odd rounds stay close to the limit, from limit + 1 to limit + 64 levels; even rounds
        // take 1,000 to 100,999. The even ones are sure to be too deep only while the limit is
        // below 1,000.
        const int depth = round % 2 ? limit + 1 + rng.bounded(64) : 1000 + rng.bounded(kFarTooDeep);
        const quint32 pattern = rng.generate();
        // The 32 bits of the pattern choose object or array and repeat every 32 levels. About one
        // text in four is left unclosed.
        const QByteArray value = nestedText(depth, [&](int level) { return (pattern >> (level % 32)) & 1; },
                                            bottoms[rng.bounded(int(std::size(bottoms)))], rng.bounded(4) != 0);
        texts.push_back({"random " + std::to_string(round), rng.bounded(2) ? value : withField(goodObject, value)});
    }
    return texts;
}

// Well-formed but the wrong shape for a reader that wants an object: a huge array and a long string.
std::vector<Hostile> shapelessTexts() {
    QByteArray huge = "[";
    // Each zero brings its own comma, so the closing {} completes the array without a trailing
    // one, at 200,001 elements.
    for (int i = 0; i < 200'000; ++i) huge += "0,";
    huge += "{}]";
    return {{"huge array", huge}, {"long string", "\"" + QByteArray(4 << 20, 'x') + "\""}};
}

// These use the default limit, json::kMaxDepth. Readers that allow json::kStoredDepth are given
// deepTexts with that limit instead.
std::vector<Hostile> allTexts(const QByteArray& goodObject) {
    std::vector<Hostile> texts = deepTexts(goodObject);
    for (Hostile& shapeless : shapelessTexts()) texts.push_back(std::move(shapeless));
    return texts;
}

QString qtext(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

// True only when awaiting the task throws Exception or a type derived from it. A task that
// finishes gives false, and another exception passes through and fails the test. The call that
// makes the task is evaluated before this try begins, so only what the await throws is caught
// here.
template <class Exception, class Task>
bool failsWith(Task&& task) {
    try {
        (void)test::await(std::forward<Task>(task));
    } catch (const Exception&) {
        return true;
    }
    return false;
}

TEST(HostileJson, EnvelopesAndPanicSharesGiveNothing) {
    const DeviceKeys keys = DeviceKeys::generate();
    const QByteArray envelope = Sealed::seal(Json{{"t", "hi"}}, {{9, keys.publicB64()}}).toUtf8();
    // The untouched envelope opens with this id and key, so the refusals below come from the
    // changed text and not from a wrong recipient.
    ASSERT_TRUE(Sealed::open(qtext(envelope), 9, keys).has_value());
    for (const Hostile& hostile : allTexts(envelope)) {
        EXPECT_FALSE(Sealed::open(qtext(hostile.text), 9, keys).has_value()) << hostile.name;
        EXPECT_FALSE(Sealed::hasChatNumbers(qtext(hostile.text))) << hostile.name;
        EXPECT_TRUE(PanicKeyShare::sealedFor(Json(hostile.text.toStdString())).isEmpty()) << hostile.name;
        // A new book for each text, so no earlier add can influence the result.
        PanicWhereBook book;
        EXPECT_FALSE(book.add(Json{{"recording_id", "r1"}, {"location", hostile.text.toStdString()}})) << hostile.name;
    }
}

TEST(HostileJson, ChannelContentOpensToNothing) {
    const QByteArray key = ChannelKey::generate();
    const auto sealed = [&](const QByteArray& plain) { return encoding::base64(ChannelKey::sealBytes(key, plain)); };
    ASSERT_TRUE(ChannelKey::openJson(key, sealed(R"({"t":"hi"})")).has_value());
    for (const Hostile& hostile : allTexts(R"({"t":"hi"})")) {
        // Sealed with the right key, the text decrypts and reaches the JSON reader; the next check
        // passes it in place of the sealed content itself.
        EXPECT_FALSE(ChannelKey::openJson(key, sealed(hostile.text)).has_value()) << hostile.name;
        EXPECT_FALSE(ChannelKey::openJson(key, qtext(hostile.text)).has_value()) << hostile.name;
    }
}

TEST(HostileJson, BackupFilesAndTheirPayloadsAreRefusedWithTheirErrors) {
    const QString password = QStringLiteral("pw");
    const QByteArray salt(16, '\x05');
    // This must match the derivation Backup::open makes from the password and the file's salt, or
    // the check with the "{}" payload would fail.
    const QByteArray passwordKey = PinKeys::derive(QStringLiteral("backup:") + password, salt);
    const QByteArray codeKey(32, '\x07');
    const auto passwordFile = [&](const QByteArray& payload) {
        Json file{{"kind", Backup::kKind}, {"v", 1}, {"username", "ann"}, {"made", "2026-12-17T12:00:00.000Z"},
                  {"salt", encoding::base64(salt).toStdString()},
                  {"data", encoding::base64(PinKeys::encryptBytes(passwordKey, payload)).toStdString()}};
        return json::dump(file);
    };
    const auto keyedFile = [&](const QByteArray& payload) {
        Json file{{"kind", BackupKeys::kKind}, {"v", 2}, {"username", "ann"}, {"account", 7},
                  {"made", "2026-12-17T12:00:00.000Z"}, {"salt", encoding::base64(salt).toStdString()},
                  {"data", encoding::base64(crypto::aesGcmSeal(codeKey, payload)).toStdString()}};
        return json::dump(file);
    };
    ASSERT_EQ(test::await(Backup::open(passwordFile("{}"), password)), Json::object());
    ASSERT_EQ(test::await(BackupKeys::openWithKey(keyedFile("{}"), codeKey)), Json::object());

    // Here the file itself is hostile and the error is about its format. Further down the file is
    // good and only its encrypted payload is too deep, which is reported as a password or code
    // error.
    for (const Hostile& hostile : allTexts(keyedFile("{}"))) {
        EXPECT_FALSE(Backup::header(hostile.text).has_value()) << hostile.name;
        EXPECT_FALSE(BackupKeys::header(hostile.text).has_value()) << hostile.name;
        EXPECT_TRUE(failsWith<BackupFormatError>(Backup::open(hostile.text, password))) << hostile.name;
        EXPECT_TRUE(failsWith<BackupFormatError>(BackupKeys::openWithKey(hostile.text, codeKey))) << hostile.name;
    }
    // Payloads hold stored rows, so they allow the levels the store allows and no more. Each derivation
    // is slow: the deep shapes only, once each.
    const QByteArray held = "{\"messages\":[" + nestedText(json::kMaxDepth, [](int) { return true; }, "1") + "]}";
    // The payload has json::kMaxDepth objects inside an array inside an object, two levels more
    // than json::kMaxDepth, so it needs the larger stored limit.
    EXPECT_EQ(test::await(Backup::open(passwordFile(held), password)), *json::parse(held, json::kStoredDepth));
    EXPECT_EQ(test::await(BackupKeys::openWithKey(keyedFile(held), codeKey)), *json::parse(held, json::kStoredDepth));
    for (const Hostile& hostile : deepTexts(R"({"chats_local":{},"messages":[],"files":{}})", json::kStoredDepth)) {
        // Leaves the seven fixed shapes of the 23 texts.
        if (hostile.name.starts_with("random")) continue;
        EXPECT_TRUE(failsWith<BackupPasswordException>(Backup::open(passwordFile(hostile.text), password)))
            << hostile.name;
        EXPECT_TRUE(failsWith<BackupCodeException>(BackupKeys::openWithKey(keyedFile(hostile.text), codeKey)))
            << hostile.name;
    }
}

TEST(HostileJson, ServerAnswersFailAsUnreadable) {
    test::FakeServer server;
    Api api(server.base());
    for (const Hostile& hostile : deepTexts(R"({"items":[]})")) {
        // A good answer fails as unreadable; an error answer keeps its status and gives no message of its own.
        for (const auto& [status, failure] : {std::pair(200, 0), std::pair(422, 422)}) {
            server.on("GET", "/api/v1/sync", test::Reply::raw(hostile.text, status, "application/json"));
            try {
                (void)test::await(api.get("/sync"));
                ADD_FAILURE() << hostile.name;
            } catch (const ApiException& e) {
                // Status 0 stands for a 200 answer whose body could not be read.
                EXPECT_EQ(e.status(), failure) << hostile.name;
            }
        }
    }
}

TEST(HostileJson, AStoreLineTooDeepIsLeftOutAndTheRestOpens) {
    QTemporaryDir dir;
    const QString path = dir.filePath("hostile.db");
    // The deepest value an outside text can give is kept and read back.
    const Json deepest = *json::parse(nestedText(json::kMaxDepth, [](int level) { return level % 2; }, "1"));
    {
        // The scope ends before the file is read back as bytes, so the store's handle is gone by
        // then.
        auto db = docdb::DocDb::open(path, std::nullopt);
        db->put("s", docdb::Key(1), Json{{"n", 1}});
        db->put("s", docdb::Key(3), deepest);
    }
    QByteArray original;
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        original = file.readAll();
    }
    for (const Hostile& hostile : deepTexts(R"({"n":2})", json::kStoredDepth)) {
        {
            QFile file(path);
            // Each round starts again from the original bytes, so the file holds one hostile line
            // and nothing from the round before. The scope closes the file, which flushes it
            // before the store opens it.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(original + "{\"key\":2,\"store\":\"s\",\"value\":" + hostile.text + "}\n");
        }
        // A docdb::Error also ends the round without a failure; another exception type fails the
        // test.
        try {
            auto db = docdb::DocDb::open(path, std::nullopt);
            EXPECT_EQ(db->get("s", docdb::Key(1)), Json({{"n", 1}})) << hostile.name;
            EXPECT_EQ(db->get("s", docdb::Key(3)), deepest) << hostile.name;
            EXPECT_FALSE(db->get("s", docdb::Key(2)).has_value()) << hostile.name;
        } catch (const docdb::Error&) {
        }
    }
}

TEST(HostileJson, LinkPreviewPagesOfAnyDepthAndLength) {
    // 1,048,576 characters, of which the preview keeps 120.
    const QString title = QString(1 << 20, QLatin1Char('t'));
    QString deep;
    for (int i = 0; i < kFarTooDeep; ++i) deep += QStringLiteral("<div>");
    const QString page = QStringLiteral("<html><head><title>") + title + QStringLiteral("</title></head><body>") +
                         deep + QStringLiteral("</body></html>");
    const QMap<QString, QString> meta = link_preview::parseLinkPreview(page);
    ASSERT_TRUE(meta.contains("t"));
    EXPECT_EQ(meta["t"].size(), 120);
    // With tags alone and no title there is nothing to show, so the map is empty.
    EXPECT_TRUE(link_preview::parseLinkPreview(deep).isEmpty());
}

}  // namespace
