#include "core/crypto/sealed.h"

#include "core/crypto/crypto.h"
#include "core/crypto/crypto_labels.h"
#include "core/base/base64_quoted.h"
#include "core/base/encoding.h"
#include "core/base/json_cursor.h"
#include "core/base/json_limit.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr qsizetype kKeySize = 32;

// HKDF of the agreement between the ephemeral key and one recipient key (computed from either side's
// private key); the salt binds both public keys.
std::optional<QByteArray> wrappingKey(QByteArrayView privateKey, QByteArrayView peerPublic,
                                      QByteArrayView ephemeralPublic, QByteArrayView recipientPublic) {
    const auto shared = crypto::x25519Shared(privateKey, peerPublic);
    if (!shared) return std::nullopt;
    const QByteArray salt = ephemeralPublic.toByteArray() + recipientPublic.toByteArray();
    const QByteArrayView info(labels::kEnvelopeWrap.data(), labels::kEnvelopeWrap.size());
    return crypto::hkdfSha256(*shared, salt, info, kKeySize);
}

QByteArray wrapFor(qint64 recipientId, const QString& publicKey, const crypto::X25519KeyPair& ephemeral,
                   const QByteArray& contentKey) {
    const auto recipientKey = encoding::fromBase64(publicKey);
    const auto wrapKey = recipientKey && recipientKey->size() == kKeySize
                             ? wrappingKey(ephemeral.privateKey, *recipientKey, ephemeral.publicKey, *recipientKey)
                             : std::nullopt;
    if (!wrapKey)
        throw crypto::CryptoError("sealed envelope: recipient " + std::to_string(recipientId) +
                                  " has no usable public key");
    return encoding::base64Bytes(crypto::aesGcmSeal(*wrapKey, contentKey));
}

// The three base64 fields an envelope is opened with, decoded.
struct EnvelopeParts {
    QByteArray wrapped;    // the content key, sealed for this device
    QByteArray ephemeral;  // the sender's one-time public key
    QByteArray body;       // the payload, sealed with the content key
};

std::optional<QByteArray> base64Field(const Json& object, std::string_view name) {
    const Json* text = json::find(object, name);
    if (!text || !text->is_string()) return std::nullopt;
    const std::string& chars = text->get_ref<const std::string&>();
    return encoding::fromBase64(QByteArrayView(chars.data(), qsizetype(chars.size())));
}

std::optional<EnvelopeParts> partsOf(const Json& envelope, const std::string& ownKey) {
    if (!envelope.is_object()) return std::nullopt;
    const Json* version = json::find(envelope, "v");
    if (!version || !version->is_number() || *version != 1) return std::nullopt;
    const Json* entries = json::find(envelope, "k");
    if (!entries || !entries->is_object()) return std::nullopt;
    auto wrapped = base64Field(*entries, ownKey);
    auto ephemeral = base64Field(envelope, "e");
    auto body = base64Field(envelope, "c");
    if (!wrapped || !ephemeral || !body) return std::nullopt;
    return EnvelopeParts{std::move(*wrapped), std::move(*ephemeral), std::move(*body)};
}

// Envelopes as this program writes them, read without a JSON parser: {"v":1,"e":"…","c":"…","k":{"<id>":"…",…}}
// with its fields in any order and spaces between tokens. The body "c" holds the whole sealed payload, so
// its text is only looked at once, by the base64 decoder. Anything else (escapes, other fields, another
// "v", a repeated field, a byte outside printable ASCII) is left to the JSON parser, which reads the
// same meaning from what this accepts.
class PlainEnvelope : json::JsonCursor {
public:
    explicit PlainEnvelope(QByteArrayView text)
        : JsonCursor(std::string_view(text.data(), size_t(text.size()))) {}

    std::optional<EnvelopeParts> read(std::string_view ownKey) {
        std::string_view ephemeral, wrapped;
        std::optional<QByteArray> sealed;
        bool version = false, haveWrapped = false, entries = false;
        if (!take('{')) return std::nullopt;
        do {
            std::string_view name;
            if (!string(name) || !take(':')) return std::nullopt;
            if (name == "v" && !version) {
                version = token("1");
            } else if (name == "e" && ephemeral.data() == nullptr) {
                if (!string(ephemeral)) return std::nullopt;
            } else if (name == "c" && !sealed) {
                // The body is decoded as it is read: its long text is looked at once.
                qsizetype length = 0;
                if (!take('"') || !(sealed = encoding::fromBase64Quoted(rest(), length))) return std::nullopt;
                at_ += length + 1;
            } else if (name == "k" && !entries) {
                entries = take('{');
                if (!entries) return std::nullopt;
                if (!take('}')) {
                    do {
                        std::string_view id, value;
                        if (!string(id) || !printable(id) || !take(':') || !string(value)) return std::nullopt;
                        if (id != ownKey) {
                            if (!printable(value)) return std::nullopt;
                        } else if (haveWrapped) {
                            return std::nullopt;
                        } else {
                            wrapped = value;
                            haveWrapped = true;
                        }
                    } while (take(','));
                    if (!take('}')) return std::nullopt;
                }
            } else {
                return std::nullopt;
            }
            if (!version && name == "v") return std::nullopt;
        } while (take(','));
        if (!take('}')) return std::nullopt;
        skipSpace();
        if (at_ != end_ || !version || !haveWrapped || !ephemeral.data() || !sealed) return std::nullopt;
        // Base64 holds no quote, backslash or control character: a value it decodes was read whole.
        auto key = decode(wrapped), sender = decode(ephemeral);
        if (!key || !sender) return std::nullopt;
        return EnvelopeParts{std::move(*key), std::move(*sender), std::move(*sealed)};
    }

private:
    static std::optional<QByteArray> decode(std::string_view chars) {
        return encoding::fromBase64(QByteArrayView(chars.data(), qsizetype(chars.size())));
    }
    QByteArrayView rest() const { return QByteArrayView(at_, end_ - at_); }
    static bool printable(std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; });
    }
    bool token(std::string_view word) {
        skipSpace();
        if (std::string_view(at_, size_t(end_ - at_)).substr(0, word.size()) != word) return false;
        at_ += word.size();
        return at_ == end_ || *at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r' || *at_ == ',' ||
               *at_ == '}';
    }
    // The characters up to the next quote; what they are is for the caller to check.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const void* close = std::memchr(at_, '"', size_t(end_ - at_));
        if (!close) return false;
        const char* last = static_cast<const char*>(close);
        out = std::string_view(at_, size_t(last - at_));
        at_ = last + 1;
        return true;
    }
};

std::optional<Json> openOrThrow(QByteArrayView text, qint64 ownId, const DeviceKeys& keys) {
    const std::string ownKey = std::to_string(ownId);
    std::optional<EnvelopeParts> parts = PlainEnvelope(text).read(ownKey);
    if (!parts) {
        const auto parsed = json::parse(text);
        if (parsed) parts = partsOf(*parsed, ownKey);
    }
    if (!parts) return std::nullopt;

    const auto wrapKey = wrappingKey(keys.privateKey(), parts->ephemeral, parts->ephemeral, keys.publicKey());
    if (!wrapKey) return std::nullopt;
    const auto contentKey = crypto::aesGcmOpen(*wrapKey, parts->wrapped);
    if (!contentKey || contentKey->size() != kKeySize) return std::nullopt;
    const auto plain = crypto::aesGcmOpen(*contentKey, parts->body);
    if (!plain) return std::nullopt;
    // The parser refuses a text that is not strict UTF-8.
    auto payload = json::parseMostlyStrings(*plain);
    if (!payload || !payload->is_object()) return std::nullopt;
    return payload;
}

}  // namespace

QString Sealed::seal(const Json& payload, const QMap<qint64, QString>& recipients) {
    const QByteArray contentKey = crypto::randomBytes(kKeySize);
    const QByteArray body = crypto::aesGcmSeal(contentKey, json::dump(payload));
    const crypto::X25519KeyPair ephemeral = crypto::x25519Generate();

    // The compact JSON of {"v":1,"e":…,"c":…,"k":{"<id>":…,…}} in that order, written out directly: base64
    // and decimal ids hold nothing JSON escapes, so the text is the one a JSON writer gives.
    QByteArray entries;
    for (auto it = recipients.cbegin(); it != recipients.cend(); ++it) {
        if (!entries.isEmpty()) entries += ',';
        entries += '"' + QByteArray::number(it.key()) + "\":\"";
        entries += wrapFor(it.key(), it.value(), ephemeral, contentKey);
        entries += '"';
    }
    QByteArray text;
    text.reserve((body.size() + 2) / 3 * 4 + entries.size() + 96);
    text += R"({"v":1,"e":")";
    encoding::appendBase64(text, ephemeral.publicKey);
    text += R"(","c":")";
    encoding::appendBase64(text, body);
    text += R"(","k":{)";
    text += entries;
    text += "}}";
    return QString::fromLatin1(text);
}

std::optional<Json> Sealed::open(const QString& envelope, qint64 ownId, const DeviceKeys& keys) {
    return open(QByteArrayView(encoding::utf8(envelope)), ownId, keys);
}

std::optional<Json> Sealed::open(QByteArrayView envelope, qint64 ownId, const DeviceKeys& keys) {
    try {
        return openOrThrow(envelope, ownId, keys);
    } catch (const std::exception&) {
        // A failure inside the library while opening outside input is still only "not for us".
        return std::nullopt;
    }
}

bool Sealed::hasChatNumbers(const QString& envelope) {
    const auto parsed = json::parse(envelope.toUtf8());
    if (!parsed || !parsed->is_object()) return false;
    const Json* entries = json::find(*parsed, "k");
    if (!entries || !entries->is_object()) return false;
    for (const auto& entry : entries->items()) {
        bool ok = false;
        const qint64 id = QString::fromStdString(entry.key()).toLongLong(&ok);
        if (ok && id >= kFirstChatNumber) return true;
    }
    return false;
}

std::pair<QByteArray, QString> Sealed::encryptBytes(QByteArrayView bytes) {
    const QByteArray key = crypto::randomBytes(kKeySize);
    return {crypto::aesGcmSeal(key, bytes), encoding::base64(key)};
}

QByteArray Sealed::decryptBytes(QByteArrayView sealed, const QString& keyB64) {
    const auto key = encoding::fromBase64(keyB64);
    if (!key || key->size() != kKeySize) throw crypto::CryptoError("sealed bytes: the key is not a base64 32-byte key");
    auto plain = crypto::aesGcmOpen(*key, sealed);
    if (!plain) throw crypto::CryptoError("sealed bytes: wrong key or damaged data");
    return std::move(*plain);
}
