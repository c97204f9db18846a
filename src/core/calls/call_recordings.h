// The call recordings kept on this device, per account: an index in the system's secure key-value store
// ("callrec:" + the account id) and one folder of sealed part files per recording under the program's
// private files folder. Nothing of it is ever sent anywhere. Parts are sealed with AES-256-GCM under the
// recording's own random key (nonce, ciphertext, tag); playing one makes plain copies in the program's
// private folder that go when playback stops.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/json.h"

class SecureKeyValue;
class Session;

// One kept recording as its index entry holds it.
struct KeptRecording {
    QString id;                    // start time in ms since 1970, also its folder's name
    QString name;                  // the chat's shown name at the start; may be empty
    std::optional<qint64> chat;
    bool video = false;
    QString at;                    // start time, ISO-8601 local time without a zone
    qint64 ms = 0;
    QList<std::pair<QString, QString>> parts;  // kind to the extension of its plain file
    QString key;                   // base64 of the 32-byte key of its part files

    // None for an entry that is not an object with text "id" and "key", an object "parts" and an "at"
    // that reads as a date and time.
    static std::optional<KeptRecording> fromJson(const Json& json);
    Json toJson() const;
    // The start time read from "at" (local time).
    QDateTime startedAt() const;
};

class CallRecordings : public QObject {
    Q_OBJECT
public:
    // A plain capture file of a finished recording: the capture's kind for it and its path.
    using Files = QList<std::pair<QString, QString>>;

    CallRecordings(QString accountId, std::shared_ptr<SecureKeyValue> secure, QObject* parent = nullptr);

    // The session's store, made on first use (a child of the session).
    static CallRecordings& of(Session& session);

    const QString& accountId() const { return m_account; }
    // Newest first.
    const QList<KeptRecording>& recordings() const { return m_list; }
    bool loaded() const { return m_loaded; }

    // Reads the index once; a damaged index reads as empty, a damaged entry is dropped.
    QCoro::Task<void> load();
    // Seals each file as a part of a new recording and deletes the plain files; the recording is listed
    // when at least one part was stored. Fails (after deleting the plain files) when there is no folder to
    // keep it in.
    QCoro::Task<void> keep(QDateTime start, std::optional<qint64> chatId, Files files, qint64 ms, QString name,
                           bool video);
    // Drops the recording from the index and deletes its folder.
    QCoro::Task<void> remove(KeptRecording recording);
    // Plain copies of its parts for playing, in the private folder; a missing part is skipped. Fails when a
    // part does not open (a wrong key, damaged bytes) or a copy cannot be made.
    QCoro::Task<QStringList> open(KeptRecording recording);

    // "callrec:" + the account id.
    static QString indexName(const QString& accountId);
    // "<files>/callrec/<account id>/<id>".
    QCoro::Task<QString> folderOf(QString id) const;

signals:
    void changed();

private:
    QCoro::Task<void> save();

    QString m_account;
    std::shared_ptr<SecureKeyValue> m_secure;
    QList<KeptRecording> m_list;
    bool m_loaded = false;
};

namespace call_recording {
// The plain bytes of a sealed part; crypto::CryptoError for a wrong key or damaged bytes.
QByteArray unsealRecordingPart(QByteArray key, QByteArray sealed);
// The part's extension: the text after the last "." of the plain path, "m4a" when it has none.
QString extensionOf(const QString& path);
}  // namespace call_recording
