// What histories sent through the server share: the cut that keeps one within an upload limit (the
// newest rows win) and its sealing for the receiving devices.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <functional>

#include "core/crypto/sealed.h"

struct HistoryCut {
    QByteArray bytes;    // the last encoding
    qint64 dropped = 0;  // the oldest rows left out
};

// While the encoding is longer than limit and rows remain, keeps floor(kept × limit / length × 0.95) of
// the newest rows and encodes again. encode(dropped) encodes the rows from index dropped on, noting that
// many left out; whole is the encoding of all total rows.
inline HistoryCut cutToNewest(qint64 total, qint64 limit, QByteArray whole,
                              const std::function<QByteArray(qint64 dropped)>& encode) {
    HistoryCut cut{std::move(whole), 0};
    qint64 kept = total;
    while (cut.bytes.size() > limit && kept > 0) {
        kept = qint64(double(kept) * (double(limit) / double(cut.bytes.size())) * 0.95);
        cut.dropped = total - kept;
        cut.bytes = encode(cut.dropped);
    }
    return cut;
}

struct SealedHistory {
    QByteArray bytes;  // nonce, ciphertext and tag
    QString envelope;  // {"k": the key in base64} sealed to the devices
};

// The bundle encrypted under a fresh key, and that key sealed to the devices (id to identity key).
inline SealedHistory sealHistory(const QByteArray& bundle, const QMap<qint64, QString>& devices) {
    const auto [sealed, key] = Sealed::encryptBytes(bundle);
    return SealedHistory{sealed, Sealed::seal(Json{{"k", key.toStdString()}}, devices)};
}
