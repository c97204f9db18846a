// One big file that travels directly between devices: the manifest that announces it in a chat, and the
// record every device keeps of each transfer it knows, sent or received.
//
// The manifest {"tid", "name", "size", "ps", "h"} cuts the file into pieces of "ps" bytes (the last one
// shorter) and lists the SHA-256 of each piece in standard base64. The have bitfield marks the pieces a
// device holds: piece i is bit (i mod 8) of byte (i div 8), counted from the least significant bit.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/base/json.h"

namespace p2p {

inline constexpr qint64 kMinPieceSize = 1024;
inline constexpr qint64 kMaxPieceSize = 134217728;

// 16 random bytes as 32 lowercase hexadecimal digits.
QString newTransferId();
// SHA-256 of the bytes in standard base64 (44 characters).
QString pieceHash(QByteArrayView bytes);
// The piece size a sender uses for a file of `size` bytes: 1 MiB, doubled while that makes more than
// 1024 pieces, up to 64 MiB.
qint64 pieceSizeFor(qint64 size);
// ceil(size / pieceSize); 0 for an empty file.
qint64 pieceCount(qint64 size, qint64 pieceSize);

}  // namespace p2p

struct BigFile {
    static constexpr const char* kOffered = "offered";
    static constexpr const char* kConsent = "consent";
    static constexpr const char* kConnecting = "connecting";
    static constexpr const char* kActive = "active";
    static constexpr const char* kWaiting = "waiting";
    static constexpr const char* kNoDirect = "nodirect";
    static constexpr const char* kPaused = "paused";
    static constexpr const char* kDone = "done";
    static constexpr const char* kFailed = "failed";
    static constexpr const char* kMissing = "missing";
    static constexpr const char* kStopped = "stopped";

    QString tid;
    qint64 chat = 0;  // the chat the manifest was posted in
    QString name;
    qint64 size = 0;
    qint64 ps = 0;
    QStringList h;  // piece hashes, in piece order
    bool mine = false;
    // My files: the file the user picked. Received files: "<final path>.part" while incomplete, then the
    // final path.
    std::optional<QString> path;
    QByteArray have;
    QString status = QString::fromLatin1(kOffered);
    std::optional<QString> note;  // the line the file card shows for some states
    bool anyway = false;          // the user chose "Download anyway"
    std::optional<QDateTime> announced;
    bool mobile = false;
    bool delivered = false;

    // Not stored.
    int peers = 0;
    qint64 rate = 0;
    qint64 tickBytes = 0;
    bool gotOffer = false;
    int seedsOnline = 0;
    bool partialAnnounced = false;
    QString route = QStringLiteral("Direct");

    // A new received record for a manifest met in the chat, or nothing when the manifest breaks a rule:
    // "tid" 32 lowercase hex digits; "name" a text; "size" > 0 and "ps" a power of two from 1024 to
    // 134217728, both integers; "h" a list of ceil(size / ps) texts of 44 characters each.
    static std::optional<BigFile> fromManifest(qint64 chat, const Json& manifest);
    // The stored form: the manifest keys, then "chat", "mine", "path", "have", "status", and "note",
    // "anyway", "mobile", "delivered" and "announced" only when set.
    static std::optional<BigFile> fromJson(const Json& stored);
    // ceil(n / 8) bytes with bits 0 to n - 1 set.
    static QByteArray fullBits(qint64 n);

    Json manifest() const;
    Json toJson() const;

    qint64 pieces() const { return h.size(); }
    qint64 haveCount() const;
    bool complete() const { return haveCount() == pieces(); }
    // Not complete, and looking for or fetching pieces.
    bool receiving() const;
    qint64 pieceLen(qint64 i) const;
    qint64 doneBytes() const;
    double progress() const;
    bool holds(qint64 i) const;
};
