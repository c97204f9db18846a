/*
 * Turns a manifest into a transfer record, the record into stored JSON and back, and answers
 * questions about the pieces held. Stored records pass through fromManifest as well, so both ways
 * in obey the same rules. The length of the hash list is the piece count; the bitfield is sized
 * from it, and the counts of pieces and bytes all go through holds.
 */
#include "core/files/big_file.h"

#include <QRegularExpression>
#include <bit>

#include "core/base/encoding.h"
#include "core/crypto/crypto.h"

namespace p2p {

namespace {
constexpr qint64 kSendPieceSize = 1048576;
constexpr qint64 kMaxSendPieceSize = 67108864;
constexpr qint64 kTargetPieces = 1024;
}  // namespace

QString newTransferId() {
    return QString::fromLatin1(crypto::randomBytes(16).toHex());
}

QString pieceHash(QByteArrayView bytes) {
    return encoding::base64(crypto::sha256(bytes));
}

// A file of 3 GiB makes 3072 pieces of 1 MiB, then 1536 of 2 MiB, then 768 of 4 MiB, so 4 MiB is
// used. Doubling ends at 64 MiB, so a file above 64 GiB gets more than 1024 pieces.
qint64 pieceSizeFor(qint64 size) {
    qint64 ps = kSendPieceSize;
    while (static_cast<double>(size) / static_cast<double>(ps) > kTargetPieces && ps < kMaxSendPieceSize) ps *= 2;
    return ps;
}

// Quotient plus one for a remainder, without adding to the size first, which could overflow near
// the top of qint64. 2500 bytes in pieces of 1024 give 2 + 1 = 3.
qint64 pieceCount(qint64 size, qint64 pieceSize) {
    if (size <= 0 || pieceSize <= 0) return 0;
    return size / pieceSize + (size % pieceSize != 0 ? 1 : 0);
}

}  // namespace p2p

namespace {

bool isTransferId(const QString& text) {
    // Anchored at the very end: "$" alone would also accept a line break after the digits.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{32}")));
    return pattern.match(text).hasMatch();
}

// 32 bytes of SHA-256 in padded base64 take 44 characters.
constexpr int kHashLength = 44;

// The stored date-time: local time without a zone designator, with milliseconds.
QString dateText(const QDateTime& at) {
    return at.toLocalTime().toString(Qt::ISODateWithMs);
}

// A text without a zone, as dateText writes it, is read as local time; one with a zone is
// converted to local time.
std::optional<QDateTime> parseDate(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const QDateTime at = QDateTime::fromString(QString::fromStdString(value->get<std::string>()), Qt::ISODateWithMs);
    if (!at.isValid()) return std::nullopt;
    return at.toLocalTime();
}

}  // namespace

std::optional<BigFile> BigFile::fromManifest(qint64 chat, const Json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    const Json* tid = json::find(manifest, "tid");
    const Json* name = json::find(manifest, "name");
    const Json* size = json::find(manifest, "size");
    const Json* ps = json::find(manifest, "ps");
    const Json* hashes = json::find(manifest, "h");
    if (!tid || !tid->is_string() || !name || !name->is_string()) return std::nullopt;
    if (!size || !size->is_number_integer() || !ps || !ps->is_number_integer()) return std::nullopt;
    if (!hashes || !hashes->is_array()) return std::nullopt;

    BigFile file;
    file.tid = QString::fromStdString(tid->get<std::string>());
    if (!isTransferId(file.tid)) return std::nullopt;
    const std::optional<qint64> bytes = json::toInt(*size);
    const std::optional<qint64> pieceSize = json::toInt(*ps);
    if (!bytes || !pieceSize || *bytes <= 0) return std::nullopt;
    if (*pieceSize < p2p::kMinPieceSize || *pieceSize > p2p::kMaxPieceSize) return std::nullopt;
    // The range check above has already ruled out zero and negative values, so the cast to
    // unsigned keeps the value.
    if (!std::has_single_bit(static_cast<quint64>(*pieceSize))) return std::nullopt;
    // This ties the list to the size: pieces() can then stand for the piece count, and pieceLen
    // gives a last piece between 1 and ps bytes.
    if (p2p::pieceCount(*bytes, *pieceSize) != static_cast<qint64>(hashes->size())) return std::nullopt;
    for (const Json& hash : *hashes) {
        if (!hash.is_string()) return std::nullopt;
        const QString text = QString::fromStdString(hash.get<std::string>());
        if (text.size() != kHashLength) return std::nullopt;
        file.h << text;
    }
    file.name = QString::fromStdString(name->get<std::string>());
    if (file.name.isEmpty()) file.name = QStringLiteral("file");
    file.size = *bytes;
    file.ps = *pieceSize;
    file.chat = chat;
    // One bit per piece, rounded up to whole bytes: 9 pieces take 2 bytes. All bits start at zero,
    // as nothing is held yet.
    file.have = QByteArray((file.pieces() + 7) / 8, '\0');
    return file;
}

std::optional<BigFile> BigFile::fromJson(const Json& stored) {
    if (!stored.is_object()) return std::nullopt;
    std::optional<BigFile> file = fromManifest(json::optInt(stored, "chat").value_or(0), stored);
    if (!file) return std::nullopt;
    const std::optional<QByteArray> have = encoding::fromBase64(json::string(stored, "have"));
    // A bitfield that is unreadable or of the wrong length is dropped and the zeroed one stays, so
    // the record survives but counts as holding no pieces.
    if (have && have->size() == file->have.size()) file->have = *have;
    file->mine = json::flag(stored, "mine");
    file->anyway = json::flag(stored, "anyway");
    file->mobile = json::flag(stored, "mobile");
    file->delivered = json::flag(stored, "delivered");
    file->path = json::optString(stored, "path");
    file->note = json::optString(stored, "note");
    file->status = json::string(stored, "status", QString::fromLatin1(kOffered));
    file->announced = parseDate(json::find(stored, "announced"));
    return file;
}

QByteArray BigFile::fullBits(qint64 n) {
    if (n <= 0) return {};
    QByteArray bits((n + 7) / 8, static_cast<char>(0xFF));
    // Clears the bits past the last piece. For n = 10 there are 2 bytes and spare is 2, so the
    // last byte becomes (1 << 2) - 1 = 3; when n is a multiple of 8 it stays 0xFF.
    if (const int spare = static_cast<int>(n % 8)) bits[bits.size() - 1] = static_cast<char>((1 << spare) - 1);
    return bits;
}

Json BigFile::manifest() const {
    Json hashes = Json::array();
    for (const QString& hash : h) hashes.push_back(hash);
    return Json{{"tid", tid}, {"name", name}, {"size", size}, {"ps", ps}, {"h", std::move(hashes)}};
}

Json BigFile::toJson() const {
    Json stored = manifest();
    stored["chat"] = chat;
    stored["mine"] = mine;
    stored["path"] = path ? Json(*path) : Json();
    stored["have"] = encoding::base64(have);
    stored["status"] = status;
    if (note) stored["note"] = *note;
    if (anyway) stored["anyway"] = true;
    if (mobile) stored["mobile"] = true;
    if (delivered) stored["delivered"] = true;
    if (announced) stored["announced"] = dateText(*announced);
    return stored;
}

bool BigFile::holds(qint64 i) const {
    // The bitfield's own length is checked too, because have is a public field and may be shorter
    // than the hash list needs.
    if (i < 0 || i >= pieces() || i / 8 >= have.size()) return false;
    // Piece 10 is bit 2 of byte 1.
    return (static_cast<quint8>(have[i / 8]) >> (i % 8)) & 1;
}

qint64 BigFile::haveCount() const {
    qint64 count = 0;
    for (qint64 i = 0; i < pieces(); ++i)
        if (holds(i)) ++count;
    return count;
}

bool BigFile::receiving() const {
    return !complete() && (status == QLatin1String(kConnecting) || status == QLatin1String(kActive) ||
                           status == QLatin1String(kWaiting) || status == QLatin1String(kNoDirect));
}

qint64 BigFile::pieceLen(qint64 i) const {
    // With size 2500, ps 1024 and 3 pieces, the last one is 2500 - 2048 = 452 bytes. The index is
    // not checked here; callers in this file pass 0 to pieces() - 1.
    if (i == pieces() - 1) return size - ps * (pieces() - 1);
    return ps;
}

qint64 BigFile::doneBytes() const {
    qint64 done = 0;
    for (qint64 i = 0; i < pieces(); ++i)
        if (holds(i)) done += pieceLen(i);
    return done;
}

double BigFile::progress() const {
    // A default-made record has size 0, and the division below would give no number. Records from
    // fromManifest have a size above 0.
    if (size == 0) return 1.0;
    return static_cast<double>(doneBytes()) / static_cast<double>(size);
}
