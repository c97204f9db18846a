/*
 * Hashes a label line and one "id:key" line per device with SHA-512, then turns the first 60 of
 * the 64 digest bytes into 12 five-digit groups.
 */
#include "core/crypto/safety_code.h"

#include <QStringList>

#include "core/crypto/crypto.h"
#include "core/crypto/crypto_labels.h"

QString safetyCode(const QMap<qint64, QString>& identityKeys) {
    // QMap iterates in ascending key order.
    QStringList lines{QString::fromLatin1(labels::kSafetyCode.data(), labels::kSafetyCode.size())};
    for (auto it = identityKeys.cbegin(); it != identityKeys.cend(); ++it)
        lines << QString::number(it.key()) + u':' + it.value();
    const QByteArray digest = crypto::sha512(lines.join(u'\n').toUtf8());

    QStringList groups;
    for (int group = 0; group < 12; ++group) {
        quint32 value = 0;
        // Reads five bytes as a big-endian number modulo 100000. Reducing at each step keeps the
        // intermediate at most 99999 * 256 + 255 = 25599999, within 32 bits. Bytes 0, 0, 0, 1, 2
        // give 258, padded to "00258".
        for (int i = 5 * group; i < 5 * group + 5; ++i)
            value = (value * 256 + static_cast<quint8>(digest[i])) % 100000;
        groups << QString::number(value).rightJustified(5, u'0');
    }
    return groups.join(u' ');
}
