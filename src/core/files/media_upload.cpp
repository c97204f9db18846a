/*
 * Seals a plain file while it is being read and posts the result as a request body. The upload
 * call makes the key and wraps the source; the HTTP side then pulls bytes through readData, which
 * lines the encryption up with the device position and has produce make the next stretch in order.
 * The cipher can only go forward, so positions are compared with the count of bytes made so far,
 * and a read behind it starts over from byte zero. The key goes back to the caller in the result
 * and is not among the form fields.
 */
#include "core/files/media_upload.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/base/json.h"
#include "core/net/api.h"
#include "core/net/upload_progress.h"

namespace {

constexpr qint64 kNonceSize = 12;
constexpr qint64 kTagSize = 16;
constexpr qint64 kKeySize = 32;

}  // namespace

EncryptedBody::EncryptedBody(std::unique_ptr<QIODevice> plain, qint64 plainSize, QByteArray key,
                             std::function<void(qint64)> onTaken)
    : plain_(std::move(plain)),
      plainSize_(plainSize),
      key_(std::move(key)),
      nonce_(crypto::randomBytes(kNonceSize)),
      onTaken_(std::move(onTaken)) {
    cipher_ = std::make_unique<crypto::AesGcmEncryptor>(key_, nonce_);
}

EncryptedBody::~EncryptedBody() = default;

// With the key and nonce unchanged, a rewound body comes out byte for byte as before, provided the
// source still gives the same bytes. A source that cannot seek fails here before the state is
// touched.
bool EncryptedBody::restart() {
    if (!plain_->seek(0)) return false;
    cipher_ = std::make_unique<crypto::AesGcmEncryptor>(key_, nonce_);
    tag_.clear();
    made_ = 0;
    return true;
}

bool EncryptedBody::produce(char* out, qint64 count) {
    // Sealed positions run nonce, ciphertext, tag: for 100 plain bytes these are 0 to 11, 12 to
    // 111 and 112 to 127.
    const qint64 cipherEnd = kNonceSize + plainSize_;
    QByteArray scratch;
    while (count > 0) {
        if (made_ < kNonceSize) {
            const qint64 n = std::min(count, kNonceSize - made_);
            if (out) std::memcpy(out, nonce_.constData() + made_, size_t(n));
            made_ += n;
            count -= n;
            if (out) out += n;
        } else if (made_ < cipherEnd) {
            const qint64 n = std::min({count, cipherEnd - made_, UploadProgress::sliceSize});
            QByteArray piece = plain_->read(n);
            if (piece.size() != n) return false;
            char* target = out;
            // The cipher has to run over skipped bytes too, or the later ciphertext and the tag
            // would come out wrong; scratch takes the output nobody wants.
            if (!target) {
                scratch.resize(n);
                target = scratch.data();
            }
            cipher_->update(piece, target);
            made_ += n;
            count -= n;
            if (out) out += n;
        } else {
            if (tag_.isEmpty()) tag_ = cipher_->finish();
            const qint64 at = made_ - cipherEnd;
            const qint64 n = std::min(count, kTagSize - at);
            if (n <= 0) return false;
            if (out) std::memcpy(out, tag_.constData() + at, size_t(n));
            made_ += n;
            count -= n;
            if (out) out += n;
        }
        // The tag follows the last plain byte at once, also for an empty file.
        if (made_ == cipherEnd && tag_.isEmpty()) tag_ = cipher_->finish();
    }
    return true;
}

qint64 EncryptedBody::readData(char* data, qint64 maxSize) {
    const qint64 at = pos();
    const qint64 total = size();
    if (at >= total) return 0;
    // For 100000 plain bytes the sealed size is 100028, so a read at 70000 stops at min(131072,
    // 100028) = 100028.
    const qint64 sliceEnd = std::min((at / UploadProgress::sliceSize + 1) * UploadProgress::sliceSize, total);
    const qint64 n = std::min(maxSize, sliceEnd - at);
    try {
        if (at < made_ && !restart()) return -1;
        if (at > made_ && !produce(nullptr, at - made_)) return -1;
        if (!produce(data, n)) return -1;
    } catch (const crypto::CryptoError&) {
        return -1;
    }
    if (at + n == sliceEnd && onTaken_) onTaken_(sliceEnd);
    return n;
}

QCoro::Task<MediaUpload::Result> MediaUpload::send(Api& api, qint64 chatId, bool viewOnce,
                                                   std::unique_ptr<QIODevice> plain, qint64 plainSize,
                                                   std::function<void(double)> progress) {
    const QByteArray key = crypto::randomBytes(kKeySize);
    const qint64 sealedSize = plainSize + EncryptedBody::kOverhead;
    std::function<void(qint64)> onTaken;
    if (progress)
        onTaken = [progress, sealedSize](qint64 taken) { progress(double(taken) / double(sealedSize)); };
    auto body = std::make_unique<EncryptedBody>(std::move(plain), plainSize, key, std::move(onTaken));
    if (!body->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw std::runtime_error("The file could not be read.");

    Api::FormFields fields{{QStringLiteral("chat_id"), QString::number(chatId)}};
    if (viewOnce) fields.append({QStringLiteral("view_once"), QStringLiteral("1")});
    const Json answer = co_await api.uploadBody(QStringLiteral("/media"), std::move(fields), std::move(body));
    const std::optional<QString> mediaId = json::optString(answer, "media_id");
    if (!mediaId || mediaId->isEmpty())
        throw ApiException(500, QStringLiteral("The server gave the file no id."));
    co_return Result{*mediaId, QString::fromLatin1(key.toBase64())};
}
