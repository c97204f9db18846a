// Reading QR codes out of pictures, and telling the program's own link kinds in any text (a scanned code,
// a pasted link).
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>
#include <optional>
#include <utility>

namespace qr {

// Pictures are searched at most this long on their longer side.
inline constexpr int kLongestSide = 1400;

// The kind of a link ("signin", "contact", "group" or "call") and the whole trimmed text; nothing when the
// text is blank or holds none of them. The patterns are searched in the paths of the text's own links
// (http or https on the program's web address or the account's server), in that order.
std::optional<std::pair<QString, QString>> quilvaretLink(const std::optional<QString>& text,
                                                        const QString& accountServer);

// The picture as the search sees it: upright by its orientation tag and at most kLongestSide long.
QImage prepared(QImage picture);

// The text of the first QR code in the picture (any format the image reader knows), or nothing.
std::optional<QString> decodeQr(const QByteArray& bytes);
// The same on a short-lived worker thread.
QCoro::Task<std::optional<QString>> readQr(QByteArray bytes);

}  // namespace qr
