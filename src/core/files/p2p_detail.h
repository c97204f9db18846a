// Pieces the transfer manager's files share: closing links without failing, and the binary frame of a
// piece or a blob (big-endian index and offset, then the bytes). Not for use outside the manager.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

class PeerLink;

namespace p2p_detail {

// A blob's frames carry this index in place of a piece's.
inline constexpr quint32 kBlobMarker = 0xffffffffu;

// Runs the close and ignores its failure.
QCoro::Task<void> closeQuietly(std::function<QCoro::Task<void>()> close);
QCoro::Task<void> closeLinkQuietly(std::shared_ptr<PeerLink> link);
// The four bytes at `at` as a big-endian number.
quint32 bigEndian32(const QByteArray& bytes, qsizetype at);
QByteArray makeFrame(quint32 index, quint32 offset, QByteArrayView data);
// The bytes, as a finished task.
QCoro::Task<std::optional<QByteArray>> bytesNow(QByteArray bytes);

}  // namespace p2p_detail
