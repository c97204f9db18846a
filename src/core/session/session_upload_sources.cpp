// Sending files that are read from disk when their turn comes, so a batch of big files never sits in
// memory at once: each file is read once to make its row (with its local copy) and once to upload it.
#include <QFile>
#include <QPointer>
#include <exception>
#include <stdexcept>

#include "core/base/console.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// A source without a path hands back the bytes it already holds. A disk source throws if it can't
// be opened or read, and both loops below catch that for each file.
QByteArray readSource(const Session::FileSource& source) {
    if (source.path.isEmpty()) return source.bytes;
    QFile file(source.path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("Couldn't read " + source.name + ".").toStdString());
    QByteArray bytes = file.readAll();
    // readAll reports no failure itself and may return only part of the file, so the error state
    // is checked before the bytes count as whole.
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(("Couldn't read " + source.name + ".").toStdString());
    return bytes;
}

}  // namespace

QCoro::Task<void> Session::sendFileSources(qint64 chatId, QList<FileSource> files, QString caption,
                                           bool viewOnce) {
    QPointer<Session> self(this);
    // Keeps only the first failure, so one bad file doesn't stop the rest; it is rethrown after
    // both loops.
    std::exception_ptr first;
    QList<std::optional<QString>> rowIds;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString body = i == 0 ? caption : QString();
        std::optional<QString> rowId;
        try {
            QByteArray bytes = readSource(files[i]);
            rowId = co_await fileInChat(chatId, std::move(bytes), files[i].name, body, files[i].kind, viewOnce,
                                        Json::object(), false, std::nullopt);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
        // The session may be gone after the await, so this comes before any further use of its
        // members.
        if (!self) co_return;
        // Appended even when no row was made, so that rowIds[i] still belongs to files[i] in the
        // upload loop.
        rowIds.append(rowId);
    }
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!self || disposed_) break;
        if (!rowIds[i]) continue;
        const QString rowId = *rowIds[i];
        // The same rule as in the first loop: if file 0 got no row, the caption is not passed on
        // to file 1.
        const QString body = i == 0 ? caption : QString();
        QByteArray bytes;
        // C++ allows no co_await inside a catch handler, so the handler only sets this flag and
        // the row is marked failed after it.
        bool unreadable = false;
        try {
            bytes = readSource(files[i]);
        } catch (...) {
            if (!first) first = std::current_exception();
            unreadable = true;
        }
        if (unreadable) {
            Json patch = Json::object();
            patch["pending"] = nullptr;
            patch["failed"] = true;
            try {
                co_await store_.patchMessage(rowId, std::move(patch));
            } catch (const std::exception& error) {
                consoleLine("send", errorText(error));
            }
            if (self) notifyChanged();
            continue;
        }
        try {
            co_await uploadFile(rowId, chatId, std::move(bytes), files[i].name, body, files[i].kind, viewOnce,
                                Json::object(), false);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}
