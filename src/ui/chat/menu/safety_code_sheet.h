// The security code of a chat: the code everyone in the chat compares, the chat's encryption, and each
// device the chat's messages are encrypted to with a short fingerprint of its key.
#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "core/chat/models.h"

class ChatScreen;

// A device's fingerprint: each UTF-16 unit of the key text modulo 10 as one digit, the first 40 digits in
// 8 groups of 5 joined by spaces. A shorter key gives as many digits as it has characters.
QString deviceFingerprint(const QString& identityKey);
// The code's groups of five digits.
QStringList safetyGroups(const QMap<qint64, QString>& keys);
// What the screen reader hears for the code box.
QString safetyReading(const QStringList& groups);

// Reads the keys the chat is encrypted to and shows the sheet; completes when the sheet is closed.
QCoro::Task<void> verifyChat(QPointer<ChatScreen> screen, ChatInfo chat);
