// Sealed envelopes and sealed blobs: who can open them, what damage gives, and agreement with an
// independent implementation of the envelope format.
#include "core/crypto/sealed.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/base/encoding.h"

namespace {

// RFC 7748 section 6.1 key pairs, used as fixed ephemeral and recipient keys.
const QByteArray kAlicePrivate =
    QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
// Bob is the recipient in both cross-checks with Python. A fixed key is what lets one of them use
// an envelope made beforehand.
const QByteArray kBobPrivate = QByteArray::fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

// The accented letter makes any slip in UTF-8 handling show up as a different payload.
const Json kPayload = Json::parse(R"({"text":"héllo","n":7})");

// Parsing throws on text that is not JSON, so a malformed envelope fails the calling test at this
// point.
Json parsed(const QString& envelope) { return Json::parse(envelope.toStdString()); }
// dump() without arguments writes compact JSON and keeps the order of the fields, which the
// comparison with the sealed text further down relies on.
QString text(const Json& envelope) { return QString::fromStdString(envelope.dump()); }

// One envelope carries the payload once, under "c", and one entry per recipient under "k", keyed
// by id. Opening needs both the id of an entry and the private key that this entry was made for.
TEST(Sealed, OpensForEachRecipientAndNobodyElse) {
    const DeviceKeys a = DeviceKeys::generate();
    const DeviceKeys b = DeviceKeys::generate();
    const DeviceKeys stranger = DeviceKeys::generate();
    const QString envelope = Sealed::seal(kPayload, {{17, a.publicB64()}, {42, b.publicB64()}});

    const Json object = parsed(envelope);
    EXPECT_EQ(object["v"], 1);
    std::vector<std::string> ids;
    for (const auto& entry : object["k"].items()) ids.push_back(entry.key());
    // JSON object keys are text, so the numeric ids appear in decimal.
    EXPECT_EQ(ids, (std::vector<std::string>{"17", "42"}));

    EXPECT_EQ(Sealed::open(envelope, 17, a), kPayload);
    EXPECT_EQ(Sealed::open(envelope, 42, b), kPayload);
    // The entry for 17 exists but was wrapped for the other pair, so unwrapping fails. The answer
    // is an empty optional, the same as for a missing entry, and not an exception.
    EXPECT_FALSE(Sealed::open(envelope, 17, b)) << "right id, wrong key";
    EXPECT_FALSE(Sealed::open(envelope, 42, a));
    EXPECT_FALSE(Sealed::open(envelope, 17, stranger));
    EXPECT_FALSE(Sealed::open(envelope, 99, a)) << "no entry for this id";
}

TEST(Sealed, EmptyRecipientsOpensForNobody) {
    const DeviceKeys keys = DeviceKeys::generate();
    // Sealing for nobody is allowed and does not throw. The result just has no entry that could be
    // unwrapped.
    const QString envelope = Sealed::seal(kPayload, {});
    EXPECT_TRUE(parsed(envelope)["k"].empty());
    EXPECT_FALSE(Sealed::open(envelope, 0, keys));
}

TEST(Sealed, DamagedEnvelopesAreAbsent) {
    const DeviceKeys keys = DeviceKeys::generate();
    const Json good = parsed(Sealed::seal(kPayload, {{5, keys.publicB64()}}));
    // The undamaged envelope has to open first, or the refusals below would prove nothing.
    ASSERT_EQ(Sealed::open(text(good), 5, keys), kPayload);

    // Flips the lowest bit of one decoded byte and encodes again, so the field stays valid base64
    // of the same length and the damage gets as far as the cryptography. A negative position
    // counts from the end: -1 in 44 bytes becomes 43.
    auto flipByte = [](const std::string& b64, int at) {
        QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(b64));
        if (at < 0) at += int(bytes.size());
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes.toBase64().toStdString();
    };
    // Each damage function edits the parsed envelope in place, and the name shows up when the case
    // fails.
    struct Case {
        const char* name;
        std::function<void(Json&)> damage;
    };
    // In "c" and in the entry the first 12 bytes are the nonce, so bytes 20 and 15 lie in
    // encrypted data, while the last byte of "c" belongs to the tag. "AAAA" decodes to 3 bytes,
    // too few for a public key. The low-order point has the right length, 44 characters for 32
    // bytes, so a length check alone would let it through. The truncated "c" decodes to 12 bytes,
    // a nonce with nothing after it.
    const std::vector<Case> cases = {
        {"version 2", [](Json& e) { e["v"] = 2; }},
        {"version as text", [](Json& e) { e["v"] = "1"; }},
        {"no version", [](Json& e) { e.erase("v"); }},
        {"one byte of c flipped", [&](Json& e) { e["c"] = flipByte(e["c"], 20); }},
        {"last byte of c flipped", [&](Json& e) { e["c"] = flipByte(e["c"], -1); }},
        {"entry flipped", [&](Json& e) { e["k"]["5"] = flipByte(e["k"]["5"], 15); }},
        {"e flipped", [&](Json& e) { e["e"] = flipByte(e["e"], 3); }},
        {"c not base64", [](Json& e) { e["c"] = "***"; }},
        {"e not base64", [](Json& e) { e["e"] = "not base64!"; }},
        {"entry not base64", [](Json& e) { e["k"]["5"] = "%%%"; }},
        {"entry not a text", [](Json& e) { e["k"]["5"] = 12; }},
        {"k not an object", [](Json& e) { e["k"] = Json::array(); }},
        {"e too short", [](Json& e) { e["e"] = "AAAA"; }},
        {"e a low-order point", [](Json& e) { e["e"] = std::string(44 - 1, 'A') + "="; }},
        {"c truncated", [](Json& e) { e["c"] = "AAAAAAAAAAAAAAAA"; }},
        {"c a number", [](Json& e) { e["c"] = 1; }},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so damages do not add up.
        Json damaged = good;
        c.damage(damaged);
        EXPECT_FALSE(Sealed::open(text(damaged), 5, keys)) << c.name;
    }
    // These fail before any cryptography: no text, no JSON, JSON that is not an object, and an
    // object without the needed fields.
    for (const QString& junk : {QString(), QStringLiteral("not json"), QStringLiteral("[1,2]"),
                                QStringLiteral("{\"v\":1}"), QStringLiteral("null")})
        EXPECT_FALSE(Sealed::open(junk, 5, keys)) << junk.toStdString();
}

// Envelopes are read by a quick reader when written as this program writes them, and by the JSON parser
// otherwise: the same texts open, with the same payload, either way.
TEST(Sealed, EveryWayOfWritingAnEnvelopeReadsAsJsonDoes) {
    const DeviceKeys keys = DeviceKeys::generate();
    const DeviceKeys other = DeviceKeys::generate();
    // Two recipients are needed so that some texts below can carry a genuine entry that is not
    // ours.
    const Json good = parsed(Sealed::seal(kPayload, {{5, keys.publicB64()}, {8, other.publicB64()}}));
    const std::string e = good["e"], c = good["c"], k5 = good["k"]["5"], k8 = good["k"]["8"];
    char escape[8];  // "\u0041" is "A" to JSON and a stray backslash to base64
    // The escape takes six characters and the closing zero, which fits in eight. A base64
    // character is plain ASCII, so four hex digits are enough.
    std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c[0]));
    const std::string escaped = escape + c.substr(1);
    struct Case {
        const char* what;
        std::string text;
        bool opens;
    };
    // Each text has to give the same answer as a full JSON parse. A repeated field counts with its
    // last value: "QUJD" decodes to 3 bytes and cannot be a body, so its place decides whether the
    // envelope opens. Version 1.0 equals 1 as a number, while 10 must not pass because it begins
    // with 1. In the text with our entry inside another's, the escaped quotes make everything
    // after "8" one string, so there is no member "5".
    const Case cases[] = {
        {"as written", good.dump(), true},
        {"other order, spaces", " {\n \"k\" : { \"8\":\"" + k8 + "\" , \"5\" :\"" + k5 + "\"},\t\"c\":\"" + c +
                                    "\", \"e\":\"" + e + "\" ,\"v\" : 1 }\r\n", true},
        {"an escape in the body", R"({"v":1,"e":")" + e + R"(","c":")" + escaped + R"(","k":{"5":")" + k5 + R"("}})", true},
        {"a field more", R"({"v":1,"x":[{"y":null}],"e":")" + e + R"(","c":")" + c + R"(","k":{"5":")" + k5 + R"("}})", true},
        {"the last body counts", R"({"v":1,"e":")" + e + R"(","c":"QUJD","c":")" + c + R"(","k":{"5":")" + k5 + R"("}})", true},
        {"the last body counts, damaged", R"({"v":1,"e":")" + e + R"(","c":")" + c + R"(","c":"QUJD","k":{"5":")" + k5 + R"("}})", false},
        {"version as 1.0", R"({"v":1.0,"e":")" + e + R"(","c":")" + c + R"(","k":{"5":")" + k5 + R"("}})", true},
        {"version 2", R"({"v":2,"e":")" + e + R"(","c":")" + c + R"(","k":{"5":")" + k5 + R"("}})", false},
        {"version 10", R"({"v":10,"e":")" + e + R"(","c":")" + c + R"(","k":{"5":")" + k5 + R"("}})", false},
        {"version as text", R"({"v":"1","e":")" + e + R"(","c":")" + c + R"(","k":{"5":")" + k5 + R"("}})", false},
        {"no version", R"({"e":")" + e + R"(","c":")" + c + R"(","k":{"5":")" + k5 + R"("}})", false},
        {"our entry inside another's escaped text",
         R"({"v":1,"e":")" + e + R"(","c":")" + c + R"(","k":{"8":"x\",\"5\":\")" + k5 + R"("}})", false},
        {"an escaped quote ending the body early", R"({"v":1,"e":")" + e + R"(","c":")" + c.substr(0, 8) + R"(\")" + c.substr(8) + R"(","k":{"5":")" + k5 + R"("}})", false},
        {"no entry of ours", R"({"v":1,"e":")" + e + R"(","c":")" + c + R"(","k":{"8":")" + k8 + R"("}})", false},
        {"cut short", good.dump().substr(0, good.dump().size() - 1), false},
        {"trailing text", good.dump() + "x", false},
    };
    for (const Case& item : cases) {
        const auto opened = Sealed::open(QString::fromStdString(item.text), 5, keys);
        // The payload is compared only where opening is expected, since a wrong outcome is already
        // reported here.
        EXPECT_EQ(opened.has_value(), item.opens) << item.what;
        if (opened && item.opens) {
            EXPECT_EQ(*opened, kPayload) << item.what;
        }
    }
}

TEST(Sealed, OpensAnEnvelopeMadeByAnIndependentImplementation) {
    // Produced by Python's `cryptography` package (fixed ephemeral key = RFC 7748 Alice, recipient = Bob,
    // content key bytes 0..31, nonces 12×00 for "c" and 12×01 for the entry):
    //   eph, rcp = X25519PrivateKey.from_private_bytes(alice), X25519PrivateKey.from_private_bytes(bob)
    //   wrap = HKDF(SHA256(), 32, salt=eph_pub + rcp_pub, info=b"quilvaret-seal-v1").derive(eph.exchange(rcp_pub))
    //   c = n1 + AESGCM(content).encrypt(n1, b'{"text":"h\xc3\xa9llo","n":7}', None)
    //   k = n2 + AESGCM(wrap).encrypt(n2, content, None)
    //   json.dumps({"v": 1, "e": b64(eph_pub), "c": b64(c), "k": {"17": b64(k)}})
    // (the wrapping key came out as 32f45c8fec5240faa9fc8bc9f340d233f55d15af035d7fe70049ef3624baac01).
    const QString envelope = QStringLiteral(
        R"({"v":1,"e":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",)"
        R"("c":"AAAAAAAAAAAAAAAAdZ7Bu81YoYcqwGqcdED+u/5hOHESth30wQ7fBMFaGsXOSo4B/v6e",)"
        R"("k":{"17":"AQEBAQEBAQEBAQEB+hPD6fWaq8Vgl+RKdzXXDaALaE40qZ1if9+ww+vsA9wq/CtzHqqF096zSUNRFiPH"}})");
    const DeviceKeys bob = DeviceKeys::fromPrivateKey(kBobPrivate);
    EXPECT_EQ(Sealed::open(envelope, 17, bob), kPayload);
    // Alice's key is the sender's ephemeral key in this envelope, not a recipient's, so the entry
    // for 17 does not unwrap with it.
    EXPECT_FALSE(Sealed::open(envelope, 17, DeviceKeys::fromPrivateKey(kAlicePrivate)));

    // The same entry with other content under the known content key: only a UTF-8 JSON object opens.
    QByteArray contentKey;
    // These are the bytes that the entry for 17 wraps, so a body sealed anew under them decrypts
    // after the normal unwrapping.
    for (char i = 0; i < 32; ++i) contentKey.append(i);
    // Each content decrypts without error and is refused only afterwards: an array, a bare string,
    // an object with an invalid UTF-8 byte, and text that is not JSON.
    for (const QByteArray& content : {QByteArray("[1,2]"), QByteArray("\"text\""), QByteArray("{\"a\":\"\xff\"}"),
                                      QByteArray("not json")}) {
        Json other = parsed(envelope);
        // The sealed bytes can replace "c" directly because they have the layout an envelope body
        // has, the nonce first.
        other["c"] = encoding::base64(crypto::aesGcmSeal(contentKey, content)).toStdString();
        EXPECT_FALSE(Sealed::open(text(other), 17, bob)) << content.toStdString();
    }
    // The same replacement with a proper object does open, so the refusals above come from the
    // content and not from swapping the body.
    Json object = parsed(envelope);
    object["c"] = encoding::base64(crypto::aesGcmSeal(contentKey, R"({"ok":true})")).toStdString();
    EXPECT_EQ(Sealed::open(text(object), 17, bob), Json::parse(R"({"ok":true})"));
}

// The opposite direction at run time: an envelope sealed here opens with the independent implementation.
TEST(Sealed, IndependentImplementationOpensOurEnvelope) {
    const char* python = "/usr/bin/python3";
    // A machine without Python or its module skips the test instead of failing it.
    if (!QFile::exists(python)) GTEST_SKIP() << "no /usr/bin/python3 for the envelope cross-check";
    QProcess probe;
    // Importing the module in a separate run first keeps a missing package, which is a skip, apart
    // from an error in the real script, which is a failure.
    probe.start(python, {"-c", "import cryptography.hazmat.primitives.ciphers.aead"});
    // The wait is in milliseconds and also returns false if the process could not start.
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        GTEST_SKIP() << "/usr/bin/python3 lacks the 'cryptography' module (Debian: python3-cryptography)";

    // The script reads the envelope from standard input and takes the private key in hex and the
    // recipient id as arguments. It repeats the steps of opening: derive the wrapping key from the
    // shared secret, unwrap the content key, then decrypt the body. A wrong tag raises an
    // exception, so the exit code is not zero.
    const char* script = R"(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
env = json.loads(sys.stdin.read())
me = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
mine = me.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
e = base64.b64decode(env["e"])
wrap = HKDF(hashes.SHA256(), 32, e + mine, b"quilvaret-seal-v1").derive(me.exchange(X25519PublicKey.from_public_bytes(e)))
k = base64.b64decode(env["k"][sys.argv[2]])
content = AESGCM(wrap).decrypt(k[:12], k[12:], None)
c = base64.b64decode(env["c"])
sys.stdout.write(AESGCM(content).decrypt(c[:12], c[12:], None).decode("utf-8"))
)";
    const DeviceKeys bob = DeviceKeys::fromPrivateKey(kBobPrivate);
    // The other recipient makes the script pick the right entry, and Bob's id is 2^40 + 1, which
    // does not fit in 32 bits.
    const QString envelope = Sealed::seal(kPayload, {{3, DeviceKeys::generate().publicB64()}, {1099511627777, bob.publicB64()}});

    QProcess oracle;
    oracle.start(python, {"-c", script, kBobPrivate.toHex(), "1099511627777"});
    oracle.write(envelope.toUtf8());
    // The script reads to the end of its input, so without closing the channel it would wait until
    // the timeout.
    oracle.closeWriteChannel();
    // Later lines read the exit code and the output, which mean nothing unless the process has
    // finished.
    ASSERT_TRUE(oracle.waitForFinished(30000));
    ASSERT_EQ(oracle.exitCode(), 0) << oracle.readAllStandardError().toStdString();
    EXPECT_EQ(Json::parse(oracle.readAllStandardOutput().toStdString()), kPayload);
}

// The envelope text is the compact JSON of its fields in their order, whatever the recipients' ids.
TEST(Sealed, EnvelopeTextIsItsCompactJson) {
    const QString key = DeviceKeys::generate().publicB64();
    // No recipient, one, and several with a negative id, zero and 2^40. One public key may serve
    // several ids, because the map is keyed by id.
    for (const QMap<qint64, QString>& recipients : {QMap<qint64, QString>{}, QMap<qint64, QString>{{7, key}},
                                                    QMap<qint64, QString>{{-3, key}, {0, key}, {1099511627776, key}}}) {
        const QString envelope = Sealed::seal(kPayload, recipients);
        const Json object = parsed(envelope);
        // Parsing and writing again must give the same text character for character, so a space or
        // a needless escape in the sealed envelope fails here.
        EXPECT_EQ(text(object), envelope);
        std::vector<std::string> fields, ids;
        for (const auto& field : object.items()) fields.push_back(field.key());
        for (const auto& entry : object["k"].items()) ids.push_back(entry.key());
        EXPECT_EQ(fields, (std::vector<std::string>{"v", "e", "c", "k"}));
        std::vector<std::string> expected;
        // QMap hands out its keys in ascending numeric order, and the entries must follow it: -3,
        // then 0, then 1099511627776.
        for (const qint64 id : recipients.keys()) expected.push_back(std::to_string(id));
        EXPECT_EQ(ids, expected);
    }
}

// A long payload, with the lines, quotes and letters beyond ASCII of real text, opens from either form of
// the envelope; a change anywhere in its long body does not.
TEST(Sealed, LongPayloadsOpenWholeAndDamagedOnesDoNot) {
    const DeviceKeys keys = DeviceKeys::generate();
    // Quotes, the tab and the line break must be escaped in JSON, and the other letters take two
    // or four bytes in UTF-8, so escapes and multi-byte characters recur throughout the long body.
    std::string line = "line \"quoted\" grüß 😀\tend\n";
    std::string body;
    while (body.size() < 300'000) body += line;
    Json payload = Json::object();
    payload["t"] = "text";
    payload["text"] = body;
    payload["n"] = -5;
    const QString envelope = Sealed::seal(payload, {{5, keys.publicB64()}});
    EXPECT_EQ(Sealed::open(envelope, 5, keys), payload);
    const QByteArray utf8 = envelope.toUtf8();
    // The view does not own its bytes, so the array behind it has to outlive the call.
    EXPECT_EQ(Sealed::open(QByteArrayView(utf8), 5, keys), payload);
    // The searched text is five characters long, so adding 5 gives the first character of the
    // body.
    const qsizetype bodyAt = utf8.indexOf(R"("c":")") + 5;
    // The positions fall in the nonce, deep in the encrypted text and on the last character before
    // the closing quote, so damage at either end counts as much as damage in the middle.
    for (const qsizetype at : {bodyAt, bodyAt + 100'000, qsizetype(utf8.indexOf(R"(","k")") - 1)}) {
        QByteArray damaged = utf8;
        // An 'A' becomes 'B' and anything else becomes 'A', so the character is sure to change
        // while the text keeps its length.
        damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(Sealed::open(QByteArrayView(damaged), 5, keys)) << at;
    }
}

// The recipient ids stand unencrypted in the envelope, so this question needs no key. The limit is
// 2^40: 1099511627775 is still below it and 1099511627776 is the first id that counts.
TEST(Sealed, HasChatNumbers) {
    const QString key = DeviceKeys::generate().publicB64();
    EXPECT_FALSE(Sealed::hasChatNumbers(Sealed::seal(kPayload, {{1, key}, {1099511627775, key}})));
    EXPECT_TRUE(Sealed::hasChatNumbers(Sealed::seal(kPayload, {{1, key}, {1099511627776, key}})));
    EXPECT_FALSE(Sealed::hasChatNumbers("not json"));
    // A key that is no number, or one too large for 64 bits, is passed over without an exception
    // and without wrapping round to some other id.
    EXPECT_FALSE(Sealed::hasChatNumbers(R"({"k":{"abc":"x","99999999999999999999":"x"}})"));
    EXPECT_FALSE(Sealed::hasChatNumbers(R"({"k":"1099511627776"})"));
}

TEST(Sealed, SealRefusesUnusableRecipientKeys) {
    // Sealing throws where opening would answer with an empty optional. The keys are text that is
    // not base64, one byte too few, and 32 bytes that have the right length but are no usable
    // point.
    for (const QString& bad : {QStringLiteral("not base64"), encoding::base64(QByteArray(31, 'x')),
                               encoding::base64(QByteArray(32, '\0'))})
        EXPECT_THROW(Sealed::seal(kPayload, {{7, bad}}), crypto::CryptoError) << bad.toStdString();
}

TEST(Sealed, BlobsRoundTripAndFailOnWrongKeyOrDamage) {
    const QByteArray blob = crypto::randomBytes(5000);
    const auto [sealed, key] = Sealed::encryptBytes(blob);
    // The nonce takes 12 bytes and the tag 16, so 5000 bytes become 5028.
    EXPECT_EQ(sealed.size(), 12 + blob.size() + 16);
    EXPECT_EQ(encoding::fromBase64(key).value_or("").size(), 32);
    EXPECT_EQ(Sealed::decryptBytes(sealed, key), blob);

    QByteArray otherKey = *encoding::fromBase64(key);
    // The changed key keeps its 32 bytes, so the failure comes from the authentication and not
    // from a length check.
    otherKey[0] = static_cast<char>(otherKey[0] ^ 0x01);
    EXPECT_THROW(Sealed::decryptBytes(sealed, encoding::base64(otherKey)), crypto::CryptoError);
    QByteArray damaged = sealed;
    damaged[100] = static_cast<char>(damaged[100] ^ 0x01);
    EXPECT_THROW(Sealed::decryptBytes(damaged, key), crypto::CryptoError);
    // 20 bytes are fewer than the 28 that nonce and tag need.
    EXPECT_THROW(Sealed::decryptBytes(sealed.left(20), key), crypto::CryptoError);
    EXPECT_THROW(Sealed::decryptBytes(sealed, "!!"), crypto::CryptoError);
}

}  // namespace
