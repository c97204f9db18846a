/*
 * Turns voice notes into text and fetches the speech model that this may need. A request goes from
 * transcribe() through runAndForget() to make(), which fetches the note, writes it to a temporary
 * file, converts it and runs the engine on worker threads, then stores the text through the
 * session. Requests for a message already in work share one run through m_running. download()
 * streams the model into a ModelFile, which puts it in place only after checking it. Both paths
 * emit changed() when what busyWith() or progress() reports changes.
 */
#include "core/media/transcripts_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <algorithm>
#include <stdexcept>

#include "core/base/completer.h"
#include "core/base/console.h"
#include "core/base/private_files.h"
#include "core/base/worker.h"
#include "core/media/audio_wav16k.h"
#include "core/media/speech_sphinx.h"
#include "core/media/voice_files.h"
#include "core/session/session.h"

std::optional<qint64> fileSize(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return std::nullopt;
    return info.size();
}

// ---- the model's part file ----

ModelFile::ModelFile(QString path) : m_path(std::move(path)), m_part(m_path + QStringLiteral(".part")) {
    private_files::makeFolder(QFileInfo(m_path).absolutePath());
    if (!m_part.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(m_part.errorString().toStdString());
}

// Still open means that neither finish() nor abort() has run, so the partial file is dropped.
ModelFile::~ModelFile() {
    if (m_part.isOpen()) abort();
}

void ModelFile::add(const QByteArray& bytes) {
    // A short write, as on a full disk, counts as a failure too.
    if (m_part.write(bytes) != bytes.size()) throw std::runtime_error(m_part.errorString().toStdString());
}

// Checks the bytes by reading them back from disk, so a loss on the way there is noticed as well.
// On failure the part file is removed before the throw; a model already at m_path is touched only
// once the new one has passed.
void ModelFile::finish(const QByteArray& magic, const QByteArray& sha256) {
    const bool flushed = m_part.flush();
    m_part.close();
    bool model = false;
    if (flushed && m_part.open(QIODevice::ReadOnly)) {
        model = m_part.read(magic.size()) == magic;
        QCryptographicHash digest(QCryptographicHash::Sha256);
        // The digest covers the whole file, including the first bytes just read for the
        // comparison.
        m_part.seek(0);
        model = model && digest.addData(&m_part) && digest.result().toHex() == sha256.toLower();
        m_part.close();
    }
    if (!model) {
        m_part.remove();
        throw std::runtime_error("The download wasn't the speech model.");
    }
    // QFile::rename does not overwrite, so an older model has to go first.
    QFile::remove(m_path);
    if (!m_part.rename(m_path)) {
        m_part.remove();
        throw std::runtime_error("the speech model could not be put in place");
    }
}

// May follow a failed finish(), when the file is already closed and gone. It must not follow a
// successful one: after the rename m_part names the model itself, and this would delete it.
void ModelFile::abort() {
    m_part.close();
    m_part.remove();
}

// ---- the service ----

DeviceTranscripts::DeviceTranscripts(std::shared_ptr<const SpeechEngine> engine, Converter converter, Readable readable)
    : m_engine(std::move(engine)),
      m_converter(converter ? std::move(converter) : Converter(&audio_wav16k::convert)),
      m_readable(readable ? std::move(readable) : Readable(&audio_wav16k::canRead)) {}

bool DeviceTranscripts::canDo(const QString& fileName) const {
    // Every note is converted to 16 kHz mono PCM before the engine reads it: any format the converter reads.
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // No dot, or nothing after the last one, means no format to ask about. "Note.OGG" asks for
    // "ogg".
    if (dot < 0 || dot + 1 >= fileName.size()) return false;
    return m_readable(fileName.mid(dot + 1).toLower());
}

bool DeviceTranscripts::busyWith(const QString& messageId) const {
    return m_running.contains(messageId);
}

QCoro::Task<bool> DeviceTranscripts::ready() {
    const QString model = m_engine->modelPath();
    // No model path means that there is nothing to download, so the engine answers for itself.
    if (model.isEmpty()) co_return m_engine->installed();
    const std::optional<qint64> size = fileSize(model);
    co_return size && *size > m_engine->modelMinBytes();
}

// Gives a short file name part made of digits alone, whatever characters the id holds: the first
// four digest bytes, highest first, as one unsigned number. Bytes 0, 0, 1, 2 give 1 × 256 + 2 =
// "258".
QString DeviceTranscripts::numberOf(const QString& messageId) {
    const QByteArray digest = QCryptographicHash::hash(messageId.toUtf8(), QCryptographicHash::Sha256);
    quint32 low = 0;
    // Without the quint8 cast a byte of 128 or more could be sign-extended and overwrite the
    // higher bits.
    for (int i = 0; i < 4; ++i) low = (low << 8) | quint8(digest[i]);
    return QString::number(low);
}

QCoro::Task<std::optional<QString>> DeviceTranscripts::transcribe(Session* session, Msg message) {
    // A note that already has its text is answered from the message, without a run.
    const Json* stored = json::find(message.row(), "tr");
    if (stored && stored->is_string()) co_return json::string(message.row(), "tr");
    const QString id = json::string(message.row(), "id");
    if (!m_running.contains(id)) {
        SharedResult<std::optional<QString>> result =
            SharedResult<std::optional<QString>>::start(runAndForget(QPointer<Session>(session), message, id));
        // The run starts at once and may end before it first waits. Its own removal from m_running
        // is then already past, so inserting it now would leave the message busy for good.
        if (!result.done()) {
            m_running.insert(id, result);
            emit changed();
        }
        co_return co_await result;
    }
    // A copy of the shared result, because the run takes its entry out of m_running before this
    // wait ends.
    const SharedResult<std::optional<QString>> pending = m_running.value(id);
    co_return co_await pending;
}

QCoro::Task<std::optional<QString>> DeviceTranscripts::runAndForget(QPointer<Session> session, Msg message, QString id) {
    // The service may be destroyed while the run waits; m_running is touched afterwards only if it
    // still exists.
    QPointer<DeviceTranscripts> self(this);
    std::optional<QString> text;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<QString>> making = make(session, message);
        text = co_await std::move(making);
    } catch (...) {
        failure = std::current_exception();
    }
    // Done before the outcome is passed on, for failures too, so a failed note can be tried again.
    // Nothing is removed or announced for a run that ended before transcribe() listed it.
    if (self && m_running.remove(id) > 0) emit changed();
    if (failure) std::rethrow_exception(failure);
    co_return text;
}

namespace {

// The note's file and its WAV copy, removed when the run ends whatever its outcome.
struct RunFiles {
    QString note;
    QString wav;
    ~RunFiles() {
        if (!note.isEmpty()) QFile::remove(note);
        // For a note that is already WAV both names hold the same path, which is deleted once.
        if (!wav.isEmpty() && wav != note) QFile::remove(wav);
    }
};

QString extensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    // A name without a dot, or with its only dot in front, counts as m4a: ".ogg" gives "m4a",
    // "a.OGG" gives "ogg".
    if (dot < 1) return QStringLiteral("m4a");
    return name.mid(dot + 1).toLower();
}

}  // namespace

QCoro::Task<std::optional<QString>> DeviceTranscripts::make(QPointer<Session> session, Msg message) {
    const std::optional<Json> media = message.media();
    if (!media || !session) co_return std::nullopt;
    QCoro::Task<QByteArray> fetching = session->fetchFile(message.chatId(), *media);
    const QByteArray bytes = co_await std::move(fetching);
    // The session can go away during a wait, so its pointer is tested again before each later use.
    if (bytes.isEmpty() || !session) co_return std::nullopt;
    const QString name = json::string(*media, "name").isEmpty() ? QStringLiteral("voice-note.m4a")
                                                                : json::string(*media, "name");
    const QString extension = extensionOf(name);
    const QString number = numberOf(json::string(message.row(), "id"));

    // Declared before the files are created, so its destructor removes them on each later return
    // or throw.
    RunFiles files;
    // Only letters and digits of the extension reach the file name.
    QString safeExtension;
    for (const QChar c : extension)
        if (c.isLetterOrNumber() && c.unicode() < 128) safeExtension += c;
    if (safeExtension.isEmpty()) safeExtension = QStringLiteral("m4a");
    files.note = voice_files::newFile(QStringLiteral("tr-"), number, safeExtension);
    if (files.note.isEmpty()) throw std::runtime_error("the note could not be written");
    if (!private_files::writeWhole(files.note, bytes)) throw std::runtime_error("the note could not be written");

    if (safeExtension == u"wav") {
        files.wav = files.note;
    } else {
        files.wav = voice_files::newFile(QStringLiteral("tr-"), number + QStringLiteral("-16k"), QStringLiteral("wav"));
        if (files.wav.isEmpty()) throw std::runtime_error("the note could not be converted");
        // The worker gets its own copies of the converter and the paths, not references into this
        // object.
        const Converter converter = m_converter;
        const QString in = files.note;
        const QString out = files.wav;
        QCoro::Task<bool> converting = worker::run([converter, in, out] { return converter(in, out); });
        // A note that cannot be converted gives no text; only files that cannot be created or
        // written throw.
        if (!co_await std::move(converting)) co_return std::nullopt;
    }
    // A shared pointer of its own keeps the engine alive for as long as the worker uses it.
    const std::shared_ptr<const SpeechEngine> engine = m_engine;
    const QString wav = files.wav;
    QCoro::Task<std::optional<QString>> running = worker::run([engine, wav] { return engine->run(wav); });
    std::optional<QString> text = co_await std::move(running);
    if (text) *text = text->trimmed();
    // Text of nothing but white space counts as none. It is not stored, so a later request runs
    // the engine again.
    if (!text || text->isEmpty() || !session) co_return std::nullopt;
    QCoro::Task<void> storing = session->setTranscript(json::string(message.row(), "id"), *text);
    co_await std::move(storing);
    co_return text;
}

QCoro::Task<void> DeviceTranscripts::download() {
    QPointer<DeviceTranscripts> self(this);
    const QString path = m_engine->modelPath();
    if (path.isEmpty()) co_return;
    // Opened before the progress is set: if this throws, no listener has been told of a download.
    auto file = std::make_shared<ModelFile>(path);
    // Clears a cancel() left over from before this download.
    m_cancel = false;
    m_progress = 0.0;
    emit changed();

    auto* net = new QNetworkAccessManager;
    QNetworkRequest request(m_engine->modelUri());
    // Follows redirects, except from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = net->get(request);
    Completer<void> done;
    qint64 received = 0;
    auto statusOf = [reply] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute); };
    // Runs for each batch of data and once more at the end. The first failure settles done, and
    // later calls return at once. Only status 200 is accepted, so the body of an error page never
    // reaches the part file.
    auto take = [&, reply] {
        if (done.done()) return;
        const QVariant status = statusOf();
        // The status is not known until the response headers have arrived.
        if (!status.isValid()) return;
        if (status.toInt() != 200) {
            const int code = status.toInt();
            const char* why = code == 404 || code == 410 ? "the speech model isn't on its server any more."
                              : code >= 500             ? "its server isn't answering. Try again in a moment."
                                                        : "its server refused the download. Try again later.";
            done.fail(std::make_exception_ptr(std::runtime_error(why)));
            return;
        }
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty()) return;
        if (m_cancel) {
            done.fail(std::make_exception_ptr(DownloadCancelled()));
            return;
        }
        try {
            file->add(chunk);
        } catch (...) {
            done.fail(std::current_exception());
            return;
        }
        received += chunk.size();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Without a usable Content-Length an assumed size stands in. More bytes than assumed would
        // pass 1, hence the clamp; 30 MB of 40 MB gives 0.75.
        const qint64 total = length.isValid() && length.toLongLong() > 0 ? length.toLongLong() : kAssumedModelBytes;
        m_progress = std::clamp(double(received) / double(total), 0.0, 1.0);
        emit changed();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, net, take);
    QObject::connect(reply, &QNetworkReply::finished, net, [&, reply] {
        // Takes what is still unread before the outcome is judged, so the last bytes reach the
        // file.
        take();
        if (done.done()) return;
        if (!statusOf().isValid() || reply->error() != QNetworkReply::NoError) {
            if (statusOf().isValid() && statusOf().toInt() != 200) take();
            if (!done.done()) done.fail(std::make_exception_ptr(std::runtime_error(reply->errorString().toStdString())));
            return;
        }
        done.complete();
    });

    std::exception_ptr failure;
    try {
        co_await done;
        // Inside the try block, so a file that fails its check goes through the same clean-up as a
        // broken transfer.
        file->finish(m_engine->modelMagic(), m_engine->modelSha256());
    } catch (...) {
        failure = std::current_exception();
        file->abort();
    }
    // The handlers refer to local variables of this coroutine, so they are cut off before it ends,
    // and before the abort below can emit finished again.
    QObject::disconnect(reply, nullptr, net, nullptr);
    // This may run inside one of the reply's own signals: it stops once control is back in the event loop.
    if (!reply->isFinished()) QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    // Deferred, and posted after the abort, so the reply is still there when that runs.
    reply->deleteLater();
    net->deleteLater();
    if (self) {
        m_progress.reset();
        emit changed();
    }
    // Rethrown last, once the progress is cleared and the listeners know that the download is
    // over.
    if (failure) std::rethrow_exception(failure);
}

void DeviceTranscripts::cancel() {
    // Only sets a flag: the download sees it when take() reads its next chunk, and then fails with
    // DownloadCancelled.
    m_cancel = true;
}

std::unique_ptr<Transcripts> deviceTranscripts() {
    std::shared_ptr<const SpeechEngine> engine = makeDeviceSpeechEngine();
    // Without an engine the result is null, and installing that leaves transcripts not offered.
    if (!engine) return nullptr;
    return std::make_unique<DeviceTranscripts>(std::move(engine));
}
