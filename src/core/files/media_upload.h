// The encrypted upload of one media file. The plain bytes are read, encrypted under a fresh key and handed
// to the HTTP client in slices of 64 KiB as it takes them, so no whole copy of the file, plain or
// encrypted, is made on the way. The uploaded bytes are the nonce (12), the ciphertext and the tag (16).
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QIODevice>
#include <QString>
#include <functional>
#include <memory>

#include "core/crypto/crypto.h"

class Api;

// A readable, seekable device over the sealed form of a plain source. Reads never cross a 64 KiB slice
// boundary, and `onTaken` hears the count handed over after each completed slice. Seeking back (the HTTP
// client rewinds a body it sends again) starts the encryption over with the same key and nonce.
class EncryptedBody : public QIODevice {
public:
    static constexpr qint64 kOverhead = 28;

    // `plain` must give exactly `plainSize` bytes from its start; a source that gives fewer makes reads fail.
    EncryptedBody(std::unique_ptr<QIODevice> plain, qint64 plainSize, QByteArray key,
                  std::function<void(qint64)> onTaken = {});
    ~EncryptedBody() override;

    bool isSequential() const override { return false; }
    qint64 size() const override { return plainSize_ + kOverhead; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    bool restart();
    // Makes the next `count` bytes of the sealed form into `out` (nullptr: made and dropped).
    bool produce(char* out, qint64 count);

    std::unique_ptr<QIODevice> plain_;
    qint64 plainSize_;
    QByteArray key_;
    QByteArray nonce_;
    std::unique_ptr<crypto::AesGcmEncryptor> cipher_;
    QByteArray tag_;
    qint64 made_ = 0;  // sealed bytes made so far, in order
    std::function<void(qint64)> onTaken_;
};

class MediaUpload {
public:
    struct Result {
        QString mediaId;  // the server's id
        QString key;      // the file key, standard base64
    };
    // Encrypts the plain source under a fresh random key and posts it to "/media" with the chat id and,
    // for view-once media, "view_once" "1"; `progress` hears the share handed over (1 for the last
    // slice). Server failures are `ApiException`s.
    static QCoro::Task<Result> send(Api& api, qint64 chatId, bool viewOnce, std::unique_ptr<QIODevice> plain,
                                    qint64 plainSize, std::function<void(double)> progress = {});
};
