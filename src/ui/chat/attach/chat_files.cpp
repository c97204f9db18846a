/*
 * Carries media and files between a chat screen and the clipboard, drag and drop, the file dialogs
 * and the disk. Outgoing items become TakenFile values; batches made up of pictures pass through
 * preview and quality, then sendInBackground gives them to the session, while files above the
 * upload limit go one by one through sendBig. Incoming media is fetched from the session and then
 * shown or saved. The work runs in coroutines that may outlast this object, its screen or the
 * session, so they hold QPointers and check them again after a wait before touching members.
 */
#include "ui/chat/attach/chat_files.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QMimeData>
#include <QPromise>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <stdexcept>

#include "core/app/bug_report.h"
#include "core/app/desktop_window.h"
#include "core/app/problem_texts.h"
#include "core/app/resume.h"
#include "core/app/screen_guard.h"
#include "core/base/clock_timer.h"
#include "core/base/completer.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/files/bigfile_io.h"
#include "core/media/photo_tools.h"
#include "core/media/stickers.h"
#include "core/session/session.h"
#include "ui/chat/attach/attach_sheet.h"
#include "ui/chat/attach/drop_cover.h"
#include "ui/chat/attach/photo_viewer.h"
#include "ui/media/voice_note.h"
#include "ui/chat/bubbles/media_view.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/composer/composer.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"

using file_drops::DroppedItem;
using file_drops::TakenFile;

namespace {

// A pasted picture has no file name of its own, so it starts with this one; renamedPictures turns
// it into "Pasted image.jpg" when preparation made it a JPEG.
const QString kPastedName = QStringLiteral("Pasted image.png");
const QString kSaveOff = QStringLiteral("Saving photos and files is off in this chat (the owner's setting).");

// Passes the outcome of a task to a Completer, value or exception alike. It is started without
// being awaited, so an exception has to end up in the Completer: nobody would receive it from this
// coroutine.
template <class T>
QCoro::Task<void> settle(QCoro::Task<T> task, Completer<T> done) {
    try {
        T value = co_await std::move(task);
        done.complete(std::move(value));
    } catch (...) {
        done.fail(std::current_exception());
    }
}

// The task's answer, or a failure when it has not answered within the limit.
template <class T>
QCoro::Task<T> within(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    // The copies of this Completer held by the timer's lambda and by settle both report to the one
    // awaited below. T needs a default constructor because of the value declared before the wait.
    Completer<T> done;
    auto timer = std::make_shared<ClockTimer>();
    QObject::connect(timer.get(), &ClockTimer::timeout, timer.get(),
                     [done]() mutable { done.fail(std::runtime_error("no answer within 3 s")); });
    timer->start(limit);
    // The task is not cancelled when the limit passes. It runs on inside settle, and its late
    // answer goes to a Completer that nobody awaits any more.
    settle<T>(std::move(task), done);
    std::exception_ptr failure;
    T value{};
    try {
        value = co_await done;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure alike, which is why the exception is stored first and
    // rethrown only after the timer has stopped.
    timer->stop();
    if (failure) std::rethrow_exception(failure);
    co_return value;
}

// The first bytes of a taken file, enough to tell a JPEG.
QByteArray headOf(const TakenFile& file) {
    // Bytes in memory win over the path. A file that can't be opened gives an empty array, which
    // the caller passes on as a head that shows no JPEG.
    if (file.bytes) return file.bytes->left(3);
    QFile disk(file.path);
    if (!disk.open(QIODevice::ReadOnly)) return {};
    return disk.read(3);
}

// The picture of a file as it goes out, on a worker thread: at the standard size unless `hd`, and in
// either case without the place and other notes its file holds; nothing when it stays as it is.
QCoro::Task<std::optional<QByteArray>> prepared(TakenFile file, bool hd) {
    QPromise<std::optional<QByteArray>> promise;
    // The future is taken before the promise moves into the worker's lambda; afterwards the local
    // promise is empty and could not give one.
    QFuture<std::optional<QByteArray>> result = promise.future();
    promise.start();
    QThread* worker = QThread::create([promise = std::move(promise), file, hd]() mutable {
        // The file is read here, inside the worker, so that neither the disk nor the picture work
        // holds up the interface thread.
        const QByteArray bytes = bytesOf(file);
        const QByteArray out = photo_tools::withoutPlace(hd ? bytes : photo_tools::standardPhoto(bytes));
        // Sizes are compared first, so the byte comparison runs only for equal lengths. An
        // unchanged picture is reported as nothing, and quality then keeps the file as it was,
        // path included.
        promise.addResult(out.size() == bytes.size() && out == bytes ? std::nullopt : std::optional<QByteArray>(out));
        promise.finish();
    });
    worker->setObjectName(QStringLiteral("photo preparation"));
    // The thread object deletes itself once it has finished. The awaited future holds its own
    // share of the result, so the answer doesn't depend on the thread object still being there.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    std::optional<QByteArray> out = co_await result;
    co_return out;
}

// Wraps clipboard bytes as a one-item list, the form that preview and renamedPictures take. The
// empty path marks a picture that exists only in memory.
QList<TakenFile> pastedFiles(const QByteArray& picture) {
    return {TakenFile{QString(), picture, picture.size(), kPastedName, QStringLiteral("image")}};
}

// Describes a file that stays on disk: it carries no bytes, so pathOnDisk returns its path
// directly and nothing is copied or loaded.
TakenFile bigFile(const QString& path, qint64 length, const QString& name) {
    return TakenFile{path, std::nullopt, length, name, QStringLiteral("file")};
}

// Keys of the attach sheet that are not handled here. attach passes them to onOtherEntry; a key
// missing from this list, other than "video", would fall through to pick and open a file dialog.
const QStringList& otherEntries() {
    static const QStringList keys = {QStringLiteral("fx"),    QStringLiteral("poll"),      QStringLiteral("contact"),
                                     QStringLiteral("event"), QStringLiteral("callsched"), QStringLiteral("later"),
                                     QStringLiteral("location")};
    return keys;
}

// Prepared pictures under the names of the files they came from, made to end in ".jpg" when they
// became JPEG; as many as both lists have.
QList<TakenFile> renamedPictures(const QList<TakenFile>& ready, const QList<TakenFile>& original) {
    // Prepared pictures and originals are paired by position. With three prepared and two
    // originals, two come out. The ending is judged from the first bytes of the prepared picture,
    // not from its old name.
    QList<TakenFile> out;
    for (qsizetype k = 0; k < std::min(ready.size(), original.size()); ++k) {
        TakenFile file = ready[k];
        file.name = file_drops::jpgName(original[k].name, headOf(file));
        file.kind = QStringLiteral("image");
        out.append(file);
    }
    return out;
}

// Each source carries either a path or bytes, never both: when bytes are present the path is left
// empty, so a prepared picture is sent instead of the file it came from.
QList<Session::FileSource> sourcesOf(const QList<TakenFile>& files) {
    QList<Session::FileSource> sources;
    for (const TakenFile& file : files)
        sources.append(Session::FileSource{file.bytes ? QString() : file.path, file.bytes.value_or(QByteArray()),
                                           file.name, file.kind});
    return sources;
}

// Asks for files through the dialog and describes each by path, name and size. A filter other than
// "image" or "video" leaves the filter text empty and starts in the home folder, as videos do; a
// dismissed dialog comes back as an empty list if it gives no paths.
QList<ChatFiles::Picked> pickWithDialog(QWidget* parent, const QString& filter, bool multiple) {
    QString filters;
    if (filter == QLatin1String("image")) filters = QStringLiteral("Pictures (*.jpg *.jpeg *.png *.gif *.webp *.bmp)");
    else if (filter == QLatin1String("video")) filters = QStringLiteral("Videos (*.mp4 *.mov *.m4v *.webm *.mkv *.avi)");
    const StartFolder folder = filter == QLatin1String("image") ? StartFolder::Pictures : StartFolder::Home;
    const QStringList paths = pickFilesToOpen(parent, {QString(), filters, folder}, multiple);
    QList<ChatFiles::Picked> picked;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        picked.append({path, info.fileName(), info.size()});
    }
    return picked;
}

// Gives a file a place on disk. One that has a path keeps it; one held in memory is written under
// a unique name in the big-files folder, and that copy is not removed here.
QCoro::Task<QString> pathOnDisk(TakenFile file) {
    if (!file.path.isEmpty()) co_return file.path;
    const QString folder = co_await bigfile_io::bigFilesDir();
    const QString path = co_await bigfile_io::uniquePath(folder, file.name);
    co_await bigfile_io::writeWhole(path, file.bytes.value_or(QByteArray()));
    co_return path;
}

// The hand-over of one big file behind the busy dialog: onto the disk when it is not there, then off.
QCoro::Task<void> handOver(std::function<QCoro::Task<void>(qint64, QString, QString, qint64, std::function<void(double)>)>
                               send,
                           qint64 chatId, TakenFile file, qint64 length, QPointer<Progress> progress) {
    const QString path = co_await pathOnDisk(file);
    // The progress object belongs to the dialog's caller and may be deleted while the file is
    // still going out, so each report checks the pointer first.
    std::function<void(double)> report = [progress](double share) {
        if (progress) progress->set(share);
    };
    co_await send(chatId, file.name, path, length, std::move(report));
}

// A free coroutine with parameters by value: they live in its own frame, so it can go on after the
// lambda that started it is gone. A lambda that was itself a coroutine would lose its captures
// with the lambda object. onceOf, filesOf and handOver are built the same way.
QCoro::Task<QByteArray> fetchOf(QPointer<Session> session, qint64 chatId, Json media) {
    if (!session) throw std::runtime_error("The session has ended.");
    QByteArray bytes = co_await session->fetchFile(chatId, std::move(media));
    co_return bytes;
}

// Gets the bytes of a view-once message; an ended session is an error, while an empty answer is
// passed on for openOnce to handle.
QCoro::Task<std::optional<QByteArray>> onceOf(QPointer<Session> session, Msg msg) {
    if (!session) throw std::runtime_error("The session has ended.");
    std::optional<QByteArray> bytes = co_await session->viewOnceBytes(std::move(msg));
    co_return bytes;
}

// Sends a batch to the chat noted when sending began. The session is checked when the work starts,
// since it runs apart from the code that queued it.
QCoro::Task<void> filesOf(QPointer<Session> session, qint64 chatId, QList<Session::FileSource> files,
                          QString caption, bool viewOnce) {
    if (!session) throw std::runtime_error("The session has ended.");
    co_await session->sendFileSources(chatId, std::move(files), std::move(caption), viewOnce);
}

}  // namespace

// What a save says afterwards: where the file went, the home folder written as "~".
QString savedText(const QString& path) {
    QString shown = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString home = QDir::cleanPath(QDir::homePath());
    // The slash is part of the test so that only paths inside the home folder match: with home
    // "/home/ann", "/home/ann/a.png" becomes "~/a.png", but "/home/anna/a.png" stays whole.
    if (shown.startsWith(home + QLatin1Char('/'))) shown = QStringLiteral("~") + shown.mid(home.size());
    return QStringLiteral("Saved to ") + QDir::toNativeSeparators(shown);
}

// A photo's name keeps a picture ending (from its bytes when the sent name has none), so that saving it
// starts in the Pictures folder and the file opens as a picture.
QString photoSaveName(const QString& proposed, const QByteArray& bytes) {
    if (folderForName(proposed) == StartFolder::Pictures) return proposed;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QByteArray format = QImageReader::imageFormat(&buffer);
    // The format is read from the content. JPEG is reported as "jpeg" and gets the ending "jpg",
    // and so do bytes of no known format: "scan" with PNG bytes becomes "scan.png", with
    // unreadable bytes "scan.jpg".
    if (format.isEmpty() || format == "jpeg") format = "jpg";
    return proposed + QLatin1Char('.') + QString::fromLatin1(format);
}

// Does nothing when the widget is gone, so a save that ends after its screen closed passes without
// a message.
void tellSaved(QWidget* context, const QString& path, bool written) {
    if (context) toast(context, written ? savedText(path) : QStringLiteral("Couldn't save the file."));
}

// Writes through QSaveFile, which fills a temporary file and puts it in place only on commit. A
// short write or a failed commit returns false and leaves a file already at that path as it was.
bool writeTo(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

ChatFiles::ChatFiles(ChatScreen* screen)
    : QObject(screen), m_screen(screen), m_pictures(new MediaPictures(screen->session(), screen->chatId(), this)) {
    // The dialogs, the clipboard and the big-file sender are kept as replaceable functions, and
    // the methods below reach them only through these members.
    pickFiles = [this](const QString& filter, bool multiple) {
        return pickWithDialog(m_screen, filter, multiple);
    };
    savePath = [this](const QString& proposed) {
        return pickFileToSave(m_screen, {QStringLiteral("Save"), QString(), folderForName(proposed)}, proposed);
    };
    clipboardImage = [] { return DesktopWindow::clipboardImage(); };
    clipboardFiles = [] { return DesktopWindow::clipboardFiles(); };
    sendBigFile = [this](qint64 chatId, QString name, QString path, qint64 length,
                         std::function<void(double)> progress) -> QCoro::Task<void> {
        Session* own = session();
        // This lambda is not a coroutine itself: it throws or hands over its arguments before
        // returning the task. handOver calls it inside its own coroutine, so the exception
        // surfaces there as a failed send.
        if (!own) throw std::runtime_error("The session has ended.");
        Session::BigFileOptions options;
        options.progress = std::move(progress);
        return own->sendBigFile(chatId, std::move(name), std::move(path), length, std::move(options));
    };
    // Drags only come to widgets that take drops; the whole screen is the drop target.
    screen->setAcceptDrops(true);
    // Drag events go to the child widget under the pointer, so the filter sits on the application
    // and eventFilter picks out the events of this screen and its children.
    qApp->installEventFilter(this);
}

ChatFiles::~ChatFiles() {
    // The application object may already be gone at shutdown, hence the test.
    if (qApp) qApp->removeEventFilter(this);
}

// The cover itself is the state: a drag counts as over the screen exactly while the cover exists,
// so there is no separate flag to keep in step.
bool ChatFiles::dragOver() const {
    return !m_cover.isNull();
}

DropCover* ChatFiles::cover() const {
    return m_cover.data();
}

// True while the screen exists, isn't closed and has a session. Coroutines test their own `self`
// pointer before calling this, because it reads a member and must not run on a deleted object.
// Callers use m_screen and session() without further null checks after it, until their next wait.
bool ChatFiles::open() const {
    return m_screen && !m_screen->closed() && m_screen->session();
}

Session* ChatFiles::session() const {
    return m_screen ? m_screen->session() : nullptr;
}

// Answers 0 once the screen is gone. Code that runs on after the screen may close notes the id
// beforehand instead of asking again.
qint64 ChatFiles::chatId() const {
    return m_screen ? m_screen->chatId() : 0;
}

// Saving is blocked only when the chat's policy says "blocked" for save_media. An unknown chat, a
// missing policy or another value leaves it allowed.
bool ChatFiles::saveBlocked(Session& session, qint64 chatId) {
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    if (!chat) return false;
    const std::optional<Json> policy = chat->policy();
    return policy && json::string(*policy, "save_media") == QLatin1String("blocked");
}

// Finds the sender's name for the viewers. Own messages are "You"; otherwise the member with the
// message's member id is looked up, and "Someone" stands in when the chat, the id or the member is
// not found.
QString ChatFiles::whoOf(const Msg& msg, const std::optional<ChatInfo>& chat) {
    if (msg.mine()) return QStringLiteral("You");
    const std::optional<qint64> from = msg.fromMember();
    if (chat && from)
        for (const Member& member : chat->members())
            if (json::optInt(member.map(), "member_id") == from) return member.name();
    return QStringLiteral("Someone");
}

QString ChatFiles::whenOf(const QDateTime& at) {
    const QString clock = clockLabel(at);
    const QString label = timeLabel(at);
    // timeLabel giving the bare clock time is taken to mean today. If both labels are "14:05" the
    // result is "Today, 14:05"; if timeLabel gives "12 May" it is "12 May, 14:05".
    if (label == clock) return QStringLiteral("Today, ") + clock;
    return label + QStringLiteral(", ") + clock;
}

// ---- Composer ----

void ChatFiles::connectWriter(Composer* composer) {
    QPointer<Composer> writer(composer);
    QPointer<ChatFiles> self(this);
    composer->setPasteHandler([self, writer](std::function<void()> standardPaste) {
        // The composer can still hold this handler after ChatFiles is gone; the ordinary paste
        // then goes ahead, so the key press is not lost.
        if (!self) {
            standardPaste();
            return;
        }
        runDetached(self->paste(std::move(standardPaste)), "paste");
    });
    connect(composer, &Composer::attachRequested, this, [this] { runDetached(openAttachSheet(), "attach"); });
}

// ---- Pasting ----

QCoro::Task<void> ChatFiles::paste(std::function<void()> standardPaste) {
    QPointer<Composer> writer = m_screen ? m_screen->writer() : nullptr;
    if (writer) writer->beginPaste();
    std::exception_ptr failure;
    try {
        co_await pasteNow(std::move(standardPaste));
    } catch (...) {
        failure = std::current_exception();
    }
    if (writer) writer->endPaste();
    if (failure) std::rethrow_exception(failure);
}

// Tries the clipboard in a fixed order: a picture, then files, then the ordinary text paste. Files
// are asked for only when no picture came, and standardPaste runs only when neither did, so one
// paste has one effect.
QCoro::Task<void> ChatFiles::pasteNow(std::function<void()> standardPaste) {
    QPointer<ChatFiles> self(this);
    std::optional<QByteArray> picture;
    QStringList paths;
    try {
        QCoro::Task<std::optional<QByteArray>> asked = clipboardImage();
        picture = co_await within(std::move(asked), kClipboardWait);
    } catch (const std::exception& error) {
        consoleLine("paste", errorText(error));
    }
    if (!self) co_return;
    if (!picture || picture->isEmpty()) {
        try {
            QCoro::Task<QStringList> asked = clipboardFiles();
            paths = co_await within(std::move(asked), kClipboardWait);
        } catch (const std::exception& error) {
            consoleLine("paste", errorText(error));
        }
    }
    if (!self || !open()) co_return;
    if (picture && !picture->isEmpty()) {
        const QList<TakenFile> pasted = pastedFiles(*picture);
        const std::optional<SendChoice> choice = co_await preview(pasted);
        // Dismissing the preview ends the paste here; it does not fall back to files or text.
        if (!self || !choice || !open()) co_return;
        QList<TakenFile> ready = co_await quality(*choice);
        if (!self || !open() || ready.isEmpty()) co_return;
        const QList<TakenFile> first = renamedPictures(ready.mid(0, 1), pasted);
        sendInBackground(first, choice->caption);
        co_return;
    }
    if (!paths.isEmpty()) {
        QList<DroppedItem> items;
        // The first field says whether the item is a folder. It is given as false for clipboard
        // paths, while the drop handler below looks it up on disk.
        for (const QString& path : paths) items.append(DroppedItem{false, path, std::nullopt, std::nullopt});
        co_await sendDropped(items);
        co_return;
    }
    if (standardPaste) standardPaste();
}

// ---- Dropping ----

QCoro::Task<void> ChatFiles::sendDropped(QList<DroppedItem> items) {
    QPointer<ChatFiles> self(this);
    file_drops::DropPlan plan = file_drops::planDropped(items);
    if (!open()) co_return;
    if (plan.skipped > 0) toast(m_screen, file_drops::skippedText(plan.skipped));
    if (plan.files.isEmpty()) co_return;
    QString caption;
    // The plan has at least one file at this point; an empty one would otherwise count as "all
    // pictures" and open an empty preview.
    bool allPictures = true;
    for (const TakenFile& file : plan.files) allPictures = allPictures && file.kind == QLatin1String("image");
    if (allPictures) {
        const std::optional<SendChoice> choice = co_await preview(plan.files);
        if (!self || !choice || !open()) co_return;
        caption = choice->caption;
        const QList<TakenFile> ready = co_await quality(*choice);
        if (!self || !open()) co_return;
        const QList<TakenFile> renamed = renamedPictures(ready, plan.files);
        for (qsizetype k = 0; k < renamed.size(); ++k) plan.files[k] = renamed[k];
    }
    sendInBackground(plan.files, caption);
}

// Answers nothing both when the screen can no longer show the preview and when showSendPreview
// gives no choice; callers treat either as a cancelled send.
QCoro::Task<std::optional<SendChoice>> ChatFiles::preview(QList<TakenFile> photos, bool viewOnce) {
    if (!open()) co_return std::nullopt;
    std::optional<SendChoice> choice = co_await showSendPreview(m_screen, std::move(photos), viewOnce);
    co_return choice;
}

// Prepares the chosen photos one after another and keeps their order and number, which the pairing
// by position in renamedPictures depends on.
QCoro::Task<QList<TakenFile>> ChatFiles::quality(SendChoice choice) {
    QList<TakenFile> out;
    for (const TakenFile& photo : choice.photos) {
        const std::optional<QByteArray> smaller = co_await prepared(photo, choice.hd);
        TakenFile file = photo;
        if (smaller) {
            // The old path goes when the new bytes come in, since it would still point at the
            // unprepared original, and size has to follow the new bytes.
            file.path.clear();
            file.bytes = *smaller;
            file.size = smaller->size();
        }
        out.append(file);
    }
    co_return out;
}

// Starts a send and returns at once. The session pointer, chat id and sources are copied now, so
// the work doesn't look at the screen again and stays with this chat even if the screen closes.
void ChatFiles::sendInBackground(QList<TakenFile> files, QString caption, bool viewOnce) {
    if (!m_screen || files.isEmpty()) return;
    QPointer<Session> own(session());
    const qint64 chat = chatId();
    QList<Session::FileSource> sources = sourcesOf(files);
    quick(m_screen, [own, chat, sources, caption, viewOnce] { return filesOf(own, chat, sources, caption, viewOnce); });
}

// Refuses drops in a chat that is still a request. A chat whose details are not known yet does
// accept them.
bool ChatFiles::dropsAllowed() const {
    if (!open()) return false;
    const std::optional<ChatInfo> chat = m_screen->chat();
    return !chat || !chat->isRequest();
}

void ChatFiles::setDragOver(bool over) {
    // Drag moves arrive in a steady stream, so a call that changes nothing stops here; otherwise a
    // new cover would be made and dragOverChanged emitted for each one.
    if (over == dragOver() || !m_screen) return;
    if (over) {
        const std::optional<ChatInfo> chat = m_screen->chat();
        m_cover = new DropCover(chat ? chat->name() : QString(), m_screen);
        m_cover->setGeometry(m_screen->rect());
        m_cover->show();
        m_cover->raise();
    } else {
        // Deleted at once, not later, so dragOver answers false by the time the signal below goes
        // out.
        delete m_cover.data();
        m_cover = nullptr;
    }
    emit dragOverChanged(over);
}

// Sees the events of the whole application, so it turns away unrelated types first and widgets
// outside the screen next. Returning true consumes a drag event that carries local files; the rest
// continue on their normal way.
bool ChatFiles::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::DragLeave && type != QEvent::Drop &&
        type != QEvent::Resize)
        return false;
    if (type == QEvent::Resize) {
        // The cover is not in a layout, so it is fitted by hand when the screen changes size. The
        // event itself is passed on.
        if (watched == m_screen && m_cover) m_cover->setGeometry(m_screen->rect());
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !m_screen || (widget != m_screen && !m_screen->isAncestorOf(widget))) return false;
    if (type == QEvent::DragLeave) {
        // Leaving a child for another child of the screen comes as a leave too: the cover stays while the
        // pointer is over the screen.
        if (m_cover && !m_screen->rect().contains(m_screen->mapFromGlobal(QCursor::pos()))) setDragOver(false);
        return false;
    }
    // Only enter, move and drop events get this far, and all three derive from QDropEvent. A leave
    // event does not, so it has to be handled before this cast.
    auto* drag = static_cast<QDropEvent*>(event);
    const QMimeData* data = drag->mimeData();
    if (!data || !data->hasUrls() || !dropsAllowed()) return false;
    QList<DroppedItem> items;
    for (const QUrl& url : data->urls()) {
        // Links to web pages also arrive as URLs; only local files count, and a drag with none of
        // them is left to other handlers.
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        items.append(DroppedItem{QFileInfo(path).isDir(), path, std::nullopt, std::nullopt});
    }
    if (items.isEmpty()) return false;
    // Copying is set explicitly so that the source of the drag doesn't treat it as a move and
    // remove its files. Accepting the enter and move events is what lets Qt deliver the drop.
    drag->setDropAction(Qt::CopyAction);
    drag->accept();
    if (type == QEvent::Drop) {
        setDragOver(false);
        // The send goes on after this handler returns, when the event and its mime data are no
        // longer valid; it works from the copied list of items.
        runDetached(sendDropped(items), "drop");
    } else {
        setDragOver(true);
    }
    return true;
}

// ---- The attach sheet ----

QCoro::Task<void> ChatFiles::openAttachSheet() {
    QPointer<ChatFiles> self(this);
    if (!open()) co_return;
    const std::optional<ChatInfo> chat = m_screen->chat();
    // A chat that isn't known gets the full set of entries, as only a known solo chat narrows
    // them.
    const std::optional<QString> key = co_await showAttachSheet(m_screen, chat && chat->solo());
    if (!self || !key || !open()) co_return;
    co_await attach(*key);
}

// Routes a chosen key: the entries from otherEntries go to the onOtherEntry hook, and are dropped
// when none is set; "video" has its own path; what remains opens the file picker.
QCoro::Task<void> ChatFiles::attach(QString key) {
    if (otherEntries().contains(key)) {
        if (onOtherEntry) onOtherEntry(key);
        co_return;
    }
    if (key == QLatin1String("video")) {
        co_await sendVideo();
        co_return;
    }
    co_await pick(key);
}

QCoro::Task<void> ChatFiles::saveDraft() {
    Session* own = session();
    if (!own || !m_screen) co_return;
    Json values = Json::object();
    const QString text = m_screen->input().trimmed();
    // While a message is being edited, the input holds that message's text and not a new draft, so
    // null is stored then, just as for empty text.
    if (m_screen->editing() || text.isEmpty()) values["draft"] = nullptr;
    else values["draft"] = text;
    co_await own->setChatLocal(chatId(), std::move(values));
}

// Stores the draft and the current chat, opens the dialog, then sorts the picked files by size.
// Small ones go out as one batch; the big ones follow one at a time, each with its own question.
QCoro::Task<void> ChatFiles::pick(QString key) {
    QPointer<ChatFiles> self(this);
    const bool once = key == QLatin1String("once");
    co_await saveDraft();
    if (!self || !open()) co_return;
    // Holding the store by shared pointer keeps it alive through the dialog, so the note made here
    // can still be removed if the session has ended meanwhile.
    std::shared_ptr<SecureKeyValue> secure = session()->secureStore();
    const QString account = session()->account().id();
    if (secure) co_await Resume::remember(*secure, account, chatId());
    if (!self || !open()) co_return;
    const QList<Picked> picked = pickFiles(key == QLatin1String("file") ? QString() : QStringLiteral("image"), true);
    // Comes before the checks on purpose: the remembered chat has to be forgotten even when the
    // screen closed or nothing was picked.
    if (secure) co_await Resume::forget(*secure);
    if (!self || !open() || picked.isEmpty()) co_return;
    // A view-once message takes only the first picked file, whatever the number; otherwise files
    // beyond kMaxFiles are left out.
    const qsizetype count = std::min<qsizetype>(picked.size(), once ? 1 : file_drops::kMaxFiles);
    QList<TakenFile> small;
    QList<std::pair<TakenFile, qint64>> big;
    for (qsizetype i = 0; i < count; ++i) {
        const Picked& one = picked[i];
        const QString name = one.name.isEmpty() ? file_drops::sentName(one.path) : one.name;
        const QFileInfo info(one.path);
        // The size on disk now is preferred to the one the picker reported. The reported size
        // serves when the file can't be found, with a negative value raised to 0.
        const qint64 length = info.exists() ? info.size() : std::max<qint64>(0, one.length);
        const QString kind = once ? QStringLiteral("image") : file_drops::kindOfName(name);
        TakenFile file{one.path, std::nullopt, length, name, kind};
        // A file of exactly kUploadLimit still counts as small; one byte more makes it big.
        if (length <= file_drops::kUploadLimit) small.append(file);
        else if (!once) big.append({file, length});
    }
    if (!small.isEmpty()) {
        QString caption;
        bool allPictures = true;
        for (const TakenFile& file : small) allPictures = allPictures && file.kind == QLatin1String("image");
        if (allPictures) {
            const std::optional<SendChoice> choice = co_await preview(small, once);
            // Cancelling the preview ends the whole pick, so big files chosen along with the
            // pictures are not offered either.
            if (!self || !choice || !open()) co_return;
            caption = choice->caption;
            const QList<TakenFile> ready = co_await quality(*choice);
            if (!self || !open()) co_return;
            small = renamedPictures(ready, small);
        }
        sendInBackground(small, caption, once);
    }
    for (const auto& [file, length] : big) {
        if (!self || !open()) co_return;
        co_await sendBig(file, length);
    }
}

// Asks first, then hands one big file to sendBigFile behind a busy dialog with a progress display.
// The question warns about the network address when the chat is unknown, is still a request or
// uses anonymous names, so a lack of information leads to the warning.
QCoro::Task<void> ChatFiles::sendBig(TakenFile file, qint64 length) {
    QPointer<ChatFiles> self(this);
    if (!open()) co_return;
    const std::optional<ChatInfo> chat = m_screen->chat();
    const std::optional<Json> policy = chat ? chat->policy() : std::nullopt;
    const bool exposed = !chat || chat->isRequest() || (policy && json::flag(*policy, "anonymous_names"));
    const QString title = QStringLiteral("Send ") + file_drops::shownName(file.name) + QStringLiteral(" (") +
                          sizeLabel(length) + QStringLiteral(")?");
    QString text = QStringLiteral("Files over 200 MB go straight from this device to theirs, never through our "
                                  "server. It carries on by itself whenever this device is online.");
    if (exposed) text += QStringLiteral(" Everyone who downloads it will see this device's network address.");
    ConfirmOptions options;
    options.yes = QStringLiteral("Send");
    const bool yes = co_await confirm(m_screen, title, text, options);
    if (!self || !yes || !open()) co_return;
    auto* progress = new Progress(this);
    QPointer<Progress> shown(progress);
    BusyOptions busyOptions;
    busyOptions.label = QStringLiteral("Getting ready to send");
    busyOptions.progress = progress;
    const qint64 chatNow = chatId();
    // The sender function and the chat id are copied before the wait, so the action never reads
    // members of an object that may be gone by then.
    auto send = sendBigFile;
    std::function<QCoro::Task<void>()> action = [send, chatNow, file, length, shown] {
        return handOver(send, chatNow, file, length, shown);
    };
    co_await busy(m_screen, std::move(action), std::move(busyOptions));
    if (shown) shown->deleteLater();
}

// Sends one video. The placeholder is made before the file is read, so from then on each outcome
// has to deal with it: an ordinary send passes it to sendVideo, a big file removes it and goes to
// sendBig, and a failure drops it.
QCoro::Task<void> ChatFiles::sendVideo() {
    QPointer<ChatFiles> self(this);
    if (!open()) co_return;
    const QList<Picked> picked = pickFiles(QStringLiteral("video"), false);
    if (!self || picked.isEmpty() || !open()) co_return;
    const Picked one = picked.first();
    const QString name = one.name.isEmpty() ? file_drops::sentName(one.path) : one.name;
    QPointer<Session> own(session());
    const qint64 chat = chatId();
    std::optional<QString> placeholder;
    std::exception_ptr failure;
    bool big = false;
    try {
        placeholder = co_await own->filePlaceholder(chat, name);
        if (!own) co_return;
        const QFileInfo info(one.path);
        const qint64 length = info.exists() ? info.size() : std::max<qint64>(0, one.length);
        if (length <= file_drops::kUploadLimit) {
            QFile file(one.path);
            if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(("Couldn't read " + name + ".").toStdString());
            QByteArray bytes = file.readAll();
            file.close();
            co_await own->sendVideo(chat, std::move(bytes), name, std::nullopt, placeholder, false, std::nullopt);
        } else {
            big = true;
            co_await own->removePlaceholder(*placeholder);
        }
    } catch (...) {
        // C++ allows no co_await inside a catch block, and dropping the placeholder needs one, so
        // the exception is kept and dealt with below.
        failure = std::current_exception();
    }
    if (failure) {
        if (own && placeholder) {
            try {
                co_await own->dropPlaceholder(*placeholder);
            } catch (const std::exception& error) {
                // A failure to drop the placeholder is only logged, so that the message shown to
                // the user is about the original problem.
                consoleLine("send", errorText(error));
            }
        }
        if (self && open()) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                toast(m_screen, problems::errorText(error));
            } catch (...) {
            }
        }
        co_return;
    }
    if (!big || !self || !open()) co_return;
    // Time has passed since the file was picked, so its size is read again before it appears in
    // the question and goes to the sender.
    const QFileInfo again(one.path);
    const qint64 length = again.exists() ? again.size() : one.length;
    const TakenFile file = bigFile(one.path, length, name);
    co_await sendBig(file, length);
}

// ---- Media in bubbles ----

QCoro::Task<void> ChatFiles::tapMedia(Msg msg, QString senderName) {
    const MediaLook look = mediaLookOf(msg, senderName);
    switch (look.content) {
    case MediaContent::ViewOnce:
        if (look.onceTap) co_await openOnce(msg);
        co_return;
    case MediaContent::Photo: {
        // Only a photo shown in its bubble opens; its bytes are read again for the viewer.
        if (m_pictures->state(look.messageId) != PhotoState::Ready) co_return;
        QPointer<ChatFiles> self(this);
        const std::optional<QByteArray> bytes = co_await m_pictures->bytesOf(msg);
        if (self && bytes && open()) co_await viewPhoto(msg, *bytes);
        co_return;
    }
    case MediaContent::Video:
    case MediaContent::VideoNote:
        co_await openVideo(msg);
        co_return;
    case MediaContent::File:
        co_await save(msg);
        co_return;
    case MediaContent::Voice:
        // The one voice player plays, pauses or resumes the note.
        if (open()) co_await playVoiceNote(QPointer<QWidget>(m_screen.data()), QPointer<Session>(session()), msg);
        co_return;
    }
}

// How long a tapped sticker waits for its picture before the tap is dropped.
constexpr std::chrono::seconds kStickerWait{30};

// Offers to add a tapped sticker to the user's own. Built-in and KLIPY stickers only bring up a
// hint about where to find them; the others wait for their picture, ask, and then add its bytes to
// the sticker book.
QCoro::Task<void> ChatFiles::tapSticker(Msg msg) {
    QPointer<ChatFiles> self(this);
    if (StickerBook::isBuiltIn(msg.sticker())) {
        if (open()) toast(m_screen, QStringLiteral("From the Quilvaret pack: it's already in your stickers."));
        co_return;
    }
    const std::optional<Json> media = msg.media();
    if (!media) co_return;
    if (json::string(*media, "name").startsWith(QLatin1String("klipy-"))) {
        if (open()) toast(m_screen, QStringLiteral("From KLIPY: find it in Stickers > KLIPY."));
        co_return;
    }
    // The bubble fetches its picture once; the tap waits for that fetch, and a failed one offers nothing.
    const QString id = mediaLookOf(msg, QString()).messageId;
    m_pictures->want(msg);
    // Waits only while the picture is loading. One that is already ready or has failed might bring
    // no further change, and the tap would sit out the full 30 seconds.
    if (m_pictures->state(id) == PhotoState::Loading) {
        QTimer came;
        came.setSingleShot(true);
        connect(m_pictures, &MediaPictures::changed, &came, [&came, id](const QString& changed) {
            // Changes to other pictures are ignored. Restarting the timer with 0 ends the wait
            // from the event loop, so the code after it does not run in the middle of the signal.
            // The timer is also the connection's context, so the connection ends with it.
            if (changed == id) came.start(0);
        });
        came.start(kStickerWait);
        co_await qCoro(&came, &QTimer::timeout);
    }
    // After a timeout the state is still loading, so this one test covers both a late picture and
    // a failed one.
    if (!self || !open() || m_pictures->state(id) != PhotoState::Ready) co_return;
    const std::optional<QByteArray> bytes = co_await m_pictures->bytesOf(msg);
    if (!self || !open() || !bytes || bytes->isEmpty()) co_return;
    ConfirmOptions options;
    options.yes = QStringLiteral("Save");
    QPointer<QWidget> screen = m_screen.data();
    const bool yes = co_await confirm(screen, QStringLiteral("Save this sticker?"),
                                      QStringLiteral("It goes into My stickers on this device."), options);
    // The session is fetched anew because it may have ended while the question was open.
    Session* own = self ? session() : nullptr;
    if (!yes || !own) co_return;
    StickerBook& book = own->stickers();
    co_await book.load();
    co_await book.add(*bytes);
    if (screen && self && open()) toast(screen, QStringLiteral("Saved to My stickers"));
}

// Shows a photo from bytes already in hand. In a chat that blocks saving, the save action stays
// empty; otherwise it writes these same bytes without fetching again.
QCoro::Task<void> ChatFiles::viewPhoto(Msg msg, QByteArray bytes) {
    Session* own = session();
    if (!own || !open()) co_return;
    const bool blocked = saveBlocked(*own, chatId());
    std::function<void()> saveAction;
    if (!blocked) {
        const Json media = msg.media().value_or(Json::object());
        const QString proposed =
            photoSaveName(file_drops::safeSaveName(json::string(media, "name"), QStringLiteral("photo.jpg")), bytes);
        QPointer<ChatFiles> self(this);
        saveAction = [self, bytes, proposed] {
            // The viewer can call this at a much later time, so it checks that this object and its
            // dialog function still exist.
            if (!self || !self->savePath) return;
            const QString path = self->savePath(proposed);
            if (path.isEmpty()) return;
            tellSaved(self->m_screen, path, writeTo(path, bytes));
        };
    }
    co_await showPhotoScreen(m_screen, bytes, whoOf(msg, m_screen->chat()), whenOf(msg.at()), saveAction);
}

QCoro::Task<void> ChatFiles::openVideo(Msg msg) {
    if (!open()) co_return;
    Navigator* root = Navigator::root(m_screen);
    if (!root) co_return;
    const Json media = msg.media().value_or(Json::object());
    const QString name = file_drops::shownName(json::string(media, "name", QStringLiteral("video.mp4")));
    QPointer<ChatFiles> self(this);
    std::function<void()> saveAction;
    // Unlike the photo viewer's action, this one goes through save, which fetches the video itself
    // and checks the policy again.
    if (Session* own = session(); own && !saveBlocked(*own, chatId()))
        saveAction = [self, msg] {
            if (self) runDetached(self->save(msg), "save");
        };
    auto* page = new VideoScreen(name, whoOf(msg, m_screen->chat()), whenOf(msg.at()), std::move(saveAction));
    QPointer<VideoScreen> guard(page);
    QPointer<Navigator> navigator(root);
    connect(page, &VideoScreen::closeClicked, page, [navigator, guard] {
        if (!navigator || !guard) return;
        if (Route* route = navigator->routeOf(guard)) navigator->close(route, {});
    });
    // The page is pushed before its loading starts, so it is on screen while the bytes arrive; the
    // returned task is awaited only at the end, when the page closes.
    QCoro::Task<QVariant> closed = root->pushForResult(page, QStringLiteral("VideoScreen"), RouteKind::FullscreenDialog);
    QPointer<Session> owner(session());
    const qint64 chat = chatId();
    page->load([owner, chat, media]() -> QCoro::Task<std::optional<QByteArray>> {
        if (!owner) co_return std::nullopt;
        QByteArray bytes = co_await owner->fetchFile(chat, media);
        co_return bytes;
    });
    co_await std::move(closed);
}

// For a tapped file. The name "file" is used only if the message gives none that will do;
// saveMedia chooses its fallback by kind, such as "photo.jpg".
QCoro::Task<void> ChatFiles::save(Msg msg) {
    const QString fallback = QStringLiteral("file");
    co_await saveWith(std::move(msg), fallback);
}

QCoro::Task<void> ChatFiles::saveMedia(Msg msg) {
    if (!msg.media()) co_return;
    const QString kind = msg.kind();
    QString fallback = QStringLiteral("file");
    if (kind == QLatin1String("image")) fallback = QStringLiteral("photo.jpg");
    else if (kind == QLatin1String("video")) fallback = QStringLiteral("video.mp4");
    co_await saveWith(std::move(msg), fallback);
}

// Fetches the media behind a busy dialog, asks where to put it and writes it there. The policy is
// checked before the fetch, so a blocked chat downloads nothing, and an empty path from the dialog
// ends the save without a message.
QCoro::Task<void> ChatFiles::saveWith(Msg msg, QString fallback) {
    QPointer<ChatFiles> self(this);
    Session* own = session();
    const std::optional<Json> media = msg.media();
    if (!own || !open() || !media) co_return;
    if (saveBlocked(*own, chatId())) {
        toast(m_screen, kSaveOff);
        co_return;
    }
    QPointer<Session> guard(own);
    const qint64 chat = chatId();
    const Json map = *media;
    std::function<QCoro::Task<QByteArray>()> fetch = [guard, chat, map] { return fetchOf(guard, chat, map); };
    const std::optional<QByteArray> bytes = co_await busy<QByteArray>(m_screen, std::move(fetch));
    if (!self || !bytes || !open()) co_return;
    const QString proposed = file_drops::safeSaveName(json::string(*media, "name"), fallback);
    const QString path = savePath ? savePath(proposed) : QString();
    if (path.isEmpty()) co_return;
    const bool written = writeTo(path, *bytes);
    if (self) tellSaved(m_screen, path, written);
}

// Opens someone else's view-once photo; own ones are left alone. The bytes are fetched first, then
// the screen guards are taken, the photo is shown and the message is marked as opened.
QCoro::Task<void> ChatFiles::openOnce(Msg msg) {
    QPointer<ChatFiles> self(this);
    if (msg.mine() || !open()) co_return;
    QPointer<Session> guard(session());
    std::function<QCoro::Task<std::optional<QByteArray>>()> fetch = [guard, msg] { return onceOf(guard, msg); };
    const std::optional<std::optional<QByteArray>> got = co_await busy<std::optional<QByteArray>>(m_screen, fetch);
    // The photo is marked opened only once it is on screen: a screen closed meanwhile keeps it unopened.
    if (!self || !got || !*got || !open()) co_return;
    // Both holds are taken before the photo appears. They are counted on being released below, in
    // reverse order, so the exception is stored and rethrown only after that.
    ScreenGuard::hold();
    NoCapture::hold(NoCapture::Kind::ViewOnce);
    std::exception_ptr failure;
    try {
        // A QCoro task starts running when it is called, so the photo is brought up here before
        // the marking begins; the later await only waits for it to be closed.
        QCoro::Task<void> shown = showOnce(m_screen, **got);
        if (guard) co_await guard->markViewOnceOpened(msg);
        co_await std::move(shown);
    } catch (...) {
        failure = std::current_exception();
    }
    NoCapture::release(NoCapture::Kind::ViewOnce);
    ScreenGuard::release();
    if (failure) std::rethrow_exception(failure);
}
