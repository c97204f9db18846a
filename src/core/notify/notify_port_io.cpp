/*
 * Carries an action clicked on a notification to the running program over a local socket, and
 * deals with it here when no program answers. The running program listens, reads lines of JSON and
 * passes each action to Notifier::respond; the sending side waits for an answering line within a
 * time limit. Without one, a block is tried directly against the server, and what remains undone
 * is stored with its account and time. Running the stored actions for an account later replays
 * them through the same respond call. Both ends work out the socket's path in the same way, so a
 * folder override has to be the same for both and set before either starts.
 */
#include "core/notify/notify_port_io.h"

#include <QCoro/QCoroLocalSocket>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/base/private_files.h"
#include "core/chat/labels.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/session/payload.h"
#include "core/store/notify_cache.h"
#include "platform/secure_key_value.h"

namespace {

// The whole text has to be a decimal number: "42" gives 42, while an empty text, "alert" or an
// account payload such as "a:x:42" gives none.
std::optional<qint64> readInt(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// The text under the key; none for an absent key or null.
std::optional<QString> textOf(const Json& map, std::string_view key) {
    const Json* value = json::find(map, key);
    if (!value || value->is_null()) return std::nullopt;
    return json::text(*value);
}

}  // namespace

namespace notify_port {
namespace {

// A message longer than this is no action message: the connection is dropped.
constexpr qint64 kMaxLine = 64 * 1024;

// Empty means no override, and socketPath then uses the user's runtime folder.
QString& folderOverride() {
    static QString folder;
    return folder;
}

// The pointer turns null by itself when the application, the server's parent, destroys the server,
// so stopListening never deletes it a second time.
QPointer<QLocalServer>& receiver() {
    static QPointer<QLocalServer> server;
    return server;
}

// Whether the other end of the socket runs as this user.
bool sameUser(const QLocalSocket& socket) {
    // The kernel fills in the peer's user id, so the other program cannot state a false one. A
    // closed socket or a failed query counts as a different user.
    const qintptr fd = socket.socketDescriptor();
    struct ucred peer {};
    socklen_t size = sizeof peer;
    if (fd < 0 || getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == getuid();
}

// The socket's folder belongs to this user and nobody else may enter it.
bool folderIsPrivate(const QString& folder) {
    const QFileInfo info(folder);
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther;
    // One group or other bit is enough to fail: mode 0700 passes, 0750 does not. A missing folder
    // fails as well.
    return info.isDir() && info.ownerId() == getuid() && !(info.permissions() & others);
}

// Routes every whole line that came in; a line that is not [message, ack?] is ignored.
void received(QLocalSocket* socket) {
    // Only a line that has its line end is taken. The start of an unfinished one stays in the
    // socket's buffer until the next readyRead.
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine(kMaxLine + 1).trimmed();
        const std::optional<Json> value = json::parse(line);
        if (!value || !value->is_array() || value->size() != 2) continue;
        const Json& message = (*value)[0];
        // A missing action becomes an empty text, while a missing payload or reply stays none, so
        // respond can tell "no reply typed" from a typed one.
        if (message.is_object())
            Notifier::respond(textOf(message, "a").value_or(QString()), textOf(message, "p"), textOf(message, "t"));
        // The answer goes out after respond has been called, and only when the sender asked for it
        // with true as the second element.
        if ((*value)[1].is_boolean() && (*value)[1].get<bool>()) socket->write("true\n");
    }
    // What is left here is a line without its end. Dropping the connection once it passes the
    // limit keeps a sender that never ends its line from filling memory.
    if (socket->bytesAvailable() > kMaxLine) socket->abort();
}

void accept(QLocalServer* server) {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        // The sockets are children of the server, so without this each finished connection would
        // stay in memory for as long as the server lives.
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!sameUser(*socket)) {
            consoleLine("notification actions", QStringLiteral("a hand-over from another user was refused"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] { received(socket); });
        // Bytes may have arrived before readyRead was connected, and no signal comes again for
        // those, so they are read at once.
        if (socket->bytesAvailable() > 0) received(socket);
    }
}

// The account whose notifications carry buttons: the one the secure key "active" names, else the first.
QCoro::Task<std::optional<QString>> buttonsAccount(std::shared_ptr<SecureKeyValue> secure) {
    const QList<Account> accounts = Account::listFromJson(co_await secure->read(QStringLiteral("accounts")));
    if (accounts.isEmpty()) co_return std::nullopt;
    const std::optional<QString> active = co_await secure->read(QStringLiteral("active"));
    // An active id that matches no listed account falls through to the first account, the same
    // choice blockNow makes.
    for (const Account& account : accounts)
        if (active && account.id() == *active) co_return account.id();
    co_return accounts.first().id();
}

// Takes everything by value: the task runs detached and outlives the handler call that started it,
// so references to the handler's arguments would dangle.
QCoro::Task<void> inBackground(std::shared_ptr<SecureKeyValue> secure, QString action,
                               std::optional<QString> payload, std::optional<QString> input,
                               std::optional<QString> account) {
    co_await actionInBackground(std::move(secure), std::move(action), std::move(payload), std::move(input),
                                kAckWait, std::move(account));
}

}  // namespace

// Takes effect at the next socketPath call; a server already listening stays at its old path. An
// empty folder brings the default back.
void setFolder(const QString& folder) {
    folderOverride() = folder;
}

QString socketPath() {
    // The user's runtime folder is looked up once: the look-up complains each time it has to fall back.
    static const QString runtime = [] {
        // With no runtime folder, user 1000 gets a folder "quilvaret-1000" in the temporary
        // directory, so two users do not share one.
        const QString found = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        return found.isEmpty() ? QDir::tempPath() + QStringLiteral("/quilvaret-") + QString::number(getuid()) : found;
    }();
    // The "quilvaret" subfolder is added to the runtime folder only; an override is used exactly
    // as given.
    const QString folder =
        folderOverride().isEmpty() ? QDir(runtime).filePath(QStringLiteral("quilvaret")) : folderOverride();
    return QDir(folder).filePath(QString::fromLatin1(kPortName));
}

bool listen() {
    // Closes this process's own server first, so a repeated call starts afresh. After any failure
    // below, nothing is listening.
    stopListening();
    const QString path = socketPath();
    const QString folder = QFileInfo(path).path();
    if (!private_files::makeFolder(folder) || !folderIsPrivate(folder)) {
        consoleLine("notification actions", QStringLiteral("no private folder for the hand-over"));
        return false;
    }
    // Whoever held the name before (an earlier run that ended without closing) gives it up.
    QLocalServer::removeServer(path);
    auto* server = new QLocalServer(QCoreApplication::instance());
    // Has to come before listen, because the access rights are applied when the socket is created.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        consoleLine("notification actions", server->errorString());
        // The application already owns the server as its parent, so a failed one would otherwise
        // stay until the program ends.
        delete server;
        return false;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] { accept(server); });
    receiver() = server;
    return true;
}

// Deleting the server also deletes the accepted sockets, which are its children. With no server
// this does nothing.
void stopListening() {
    if (QLocalServer* server = receiver().data()) {
        server->close();
        delete server;
    }
    receiver() = nullptr;
}

// Answers true only when a line came back in time. No socket, a folder that is not private,
// another user's program, a closed connection or a timeout all give false, and the caller then
// handles the action itself.
QCoro::Task<bool> sendToApp(Json message, std::chrono::milliseconds wait) {
    const QString path = socketPath();
    // Without a socket file nobody listens, so this answers at once instead of spending the wait
    // on a connection.
    if (!QFileInfo::exists(path) || !folderIsPrivate(QFileInfo(path).path())) co_return false;
    try {
        QLocalSocket socket;
        socket.setServerName(path);
        // The clock starts before connecting, so the wait for the answer gets only what is left:
        // with a wait of 2000 ms and 500 ms spent on connecting, 1500 ms remain.
        const QDeadlineTimer deadline(wait);
        auto io = qCoro(socket);
        const bool connected = co_await io.connectToServer(QIODevice::ReadWrite, wait);
        // Only a program of this user gets the action, and the text typed with it.
        if (!connected || !sameUser(socket)) co_return false;
        // The pair is the form received expects, with true asking for the answer. The line end
        // matters: the other side does not act on a line before it is complete.
        const Json list = Json::array({std::move(message), true});
        socket.write(json::dump(list) + '\n');
        // Any line back counts as the acknowledgement.
        while (!socket.canReadLine()) {
            const qint64 left = deadline.remainingTime();
            if (left <= 0 || socket.state() != QLocalSocket::ConnectedState) co_return false;
            const std::chrono::milliseconds remaining(left);
            const bool more = co_await io.waitForReadyRead(remaining);
            // A wait that reports failure may still have left a full line in the buffer, so the
            // buffer decides. A partial line goes round the loop again with the time that remains.
            if (!more && !socket.canReadLine()) co_return false;
        }
        socket.abort();
        co_return true;
    } catch (const std::exception& error) {
        consoleLine("notification actions", errorText(error));
        co_return false;
    }
}

// Tries three ways in order: hand the action to the running program, carry out a block here, or
// keep it for later. Errors end in the console, since the callers run this detached and have
// nobody to pass them to.
QCoro::Task<void> actionInBackground(std::shared_ptr<SecureKeyValue> secure, QString action,
                                     std::optional<QString> payload, std::optional<QString> input,
                                     std::chrono::milliseconds wait, std::optional<QString> account) {
    // Any other action ends here, neither sent nor kept.
    static const QStringList handled{"reply", "read", "block", "mute"};
    if (!handled.contains(action)) co_return;
    try {
        Json message = Json::object();
        message["a"] = action.toStdString();
        // An absent payload or reply is written as null, which textOf reads back as none on both
        // the socket and the replay path.
        message["p"] = payload ? Json(payload->toStdString()) : Json(nullptr);
        message["t"] = input ? Json(input->toStdString()) : Json(nullptr);
        // The program has taken the action; going on would carry it out a second time.
        if (co_await sendToApp(message, wait)) co_return;

        const std::optional<qint64> chatId = readInt(payload.value_or(QString()));
        // Needs a plain chat id as payload. When blockNow answers none, the action falls through
        // and is kept like the others.
        if (action == u"block" && chatId) {
            const std::optional<QString> username = co_await Notifier::blockNow(secure, *chatId);
            if (username) {
                // Notifications show nothing before init. With false, init leaves those from
                // before in place.
                co_await Notifier::init(false);
                co_await Notifier::note(*chatId, QStringLiteral("Blocked @") + *username);
                co_return;
            }
        }
        // The caller's account wins; the active one is read only when none was given. runPending
        // later uses this name to decide whose action it is.
        std::optional<QString> keptFor = account;
        if (!keptFor) keptFor = co_await secure->read(QStringLiteral("active"));
        message["acc"] = keptFor ? Json(keptFor->toStdString()) : Json(nullptr);
        co_await Notifier::keepForLater(secure, message);
        // Only a reply with real text gets a notice; the other kept actions are stored silently.
        // The reply is stored first, so a store that throws never leads to a notice promising that
        // it will go.
        if (action == u"reply" && chatId && input && !input->trimmed().isEmpty()) {
            co_await Notifier::init(false);
            Notifier::MessageOptions options;
            options.actions = false;
            co_await Notifier::message(*chatId, QStringLiteral("Quilvaret"),
                                       QStringLiteral("Your reply goes when you open Quilvaret. Click to open it now."),
                                       options);
        }
    } catch (const std::exception& error) {
        consoleLine("notification action", errorText(error));
    }
}

QCoro::Task<void> hostBackgroundActions(std::shared_ptr<SecureKeyValue> secure) {
    // Only the notifications of this account carry buttons, so every click is this account's, even when
    // the run makes another account the active one meanwhile.
    std::optional<QString> account;
    try {
        // Read before the handlers are set, because setting one immediately hands it the clicks
        // that were waiting. If the read fails the handlers are still set, and each action is then
        // kept under the account active at that time.
        account = co_await buttonsAccount(secure);
    } catch (const std::exception& error) {
        consoleLine("notification actions", errorText(error));
    }
    Notifier::setActionHandler([secure, account](qint64 chatId, std::optional<QString> text) {
        // The presence of text alone tells the two apart: a reply carries it, mark-as-read has
        // none.
        const QString action = text ? QStringLiteral("reply") : QStringLiteral("read");
        runDetached(inBackground(secure, action, QString::number(chatId), text, account), nullptr);
    });
    Notifier::setRequestHandler([secure, account](QString action, qint64 chatId) {
        runDetached(inBackground(secure, action, QString::number(chatId), std::nullopt, account), nullptr);
    });
}

}  // namespace notify_port

// ---- Kept actions and the block without the program ----

namespace {

// The kept list; anything unreadable reads as empty.
QCoro::Task<QList<Json>> readKept(std::shared_ptr<SecureKeyValue> secure) {
    const std::optional<QString> text = co_await secure->read(QString::fromLatin1(notify_port::kPendingKey));
    QList<Json> items;
    if (!text || text->isEmpty()) co_return items;
    const std::optional<Json> list = json::parse(text->toUtf8());
    if (!list || !list->is_array()) co_return items;
    for (const Json& item : *list) {
        // One entry that is not an object empties the whole answer, including the entries before
        // it.
        if (!item.is_object()) co_return QList<Json>{};
        items.append(item);
    }
    co_return items;
}

QCoro::Task<void> writeKept(std::shared_ptr<SecureKeyValue> secure, QList<Json> items) {
    const QString key = QString::fromLatin1(notify_port::kPendingKey);
    // An empty list removes the key instead of storing "[]".
    if (items.isEmpty()) {
        co_await secure->remove(key);
        co_return;
    }
    Json list = Json::array();
    for (Json& item : items) list.push_back(std::move(item));
    co_await secure->write(key, QString::fromUtf8(json::dump(list)));
}

}  // namespace

QCoro::Task<void> Notifier::keepForLater(std::shared_ptr<SecureKeyValue> secure, Json message) {
    QList<Json> items = co_await readKept(secure);
    Json kept = message;
    // This UTC time is what runPending measures the action's age from.
    kept["at"] = payload::isoUtc(Clock::now()).toStdString();
    items.append(std::move(kept));
    while (items.size() > notify_port::kKeptAtMost) items.removeFirst();
    co_await writeKept(secure, std::move(items));
}

// With accounts A and B signed in and A running, A's actions are replayed, B's stay stored, and
// those of a signed-out C are dropped, as are those naming no account. The age limit is checked
// only for the running account's actions and nameless ones.
QCoro::Task<int> Notifier::runPending(std::shared_ptr<SecureKeyValue> secure, QString accountId) {
    const QList<Json> items = co_await readKept(secure);
    if (items.isEmpty()) co_return 0;
    QStringList signedIn;
    for (const Account& account : Account::listFromJson(co_await secure->read(QStringLiteral("accounts"))))
        signedIn.append(account.id());
    const QDateTime now = Clock::now().toUTC();
    QList<Json> replay;
    QList<Json> later;
    for (const Json& item : items) {
        const std::optional<QString> account = textOf(item, "acc");
        if (account && *account != accountId) {
            // Another signed-in account's action waits for that account's home shell; one of an account
            // that is gone can never be replayed.
            if (signedIn.contains(*account)) later.append(item);
            continue;
        }
        // An action that names no account could be any account's chat: with several accounts signed in it
        // is dropped, never replayed into whichever account shows first.
        if (!account && signedIn.size() > 1) continue;
        // Only a readable time can make an action too old; one without a time, or with one that
        // cannot be read, is replayed. An age of exactly the limit still passes.
        if (const std::optional<QString> at = textOf(item, "at")) {
            const std::optional<QDateTime> time = parseUtcTime(*at);
            if (time && time->secsTo(now) > notify_port::kKeptForSecs) continue;
        }
        replay.append(item);
    }
    // The list is rewritten before anything is replayed: a store that cannot be written stops the replay
    // here, so an action is never carried out twice.
    co_await writeKept(secure, later);
    for (const Json& item : replay) respond(textOf(item, "a").value_or(QString()), textOf(item, "p"), textOf(item, "t"));
    // Counts the actions passed to respond, not what came of them.
    co_return static_cast<int>(replay.size());
}

QCoro::Task<std::optional<QString>> Notifier::blockNow(std::shared_ptr<SecureKeyValue> secure, qint64 chatId) {
    try {
        const QList<Account> accounts = Account::listFromJson(co_await secure->read(QStringLiteral("accounts")));
        if (accounts.isEmpty()) co_return std::nullopt;
        const std::optional<QString> active = co_await secure->read(QStringLiteral("active"));
        Account account = accounts.first();
        for (const Account& candidate : accounts)
            if (active && candidate.id() == *active) {
                account = candidate;
                break;
            }
        const Json chats = NotifyCache::chats(account.id());
        // The cached chats are keyed by the id as decimal text, so chat 42 is found under "42".
        const Json* entry = json::find(chats, std::to_string(chatId));
        if (!entry || !entry->is_object()) co_return std::nullopt;
        // Only a chat with a username under "req" can be blocked here; without one nothing is sent
        // to the server.
        const QString username = json::optString(*entry, "req").value_or(QString());
        if (username.isEmpty()) co_return std::nullopt;
        Api api(Api::normaliseServer(account.server()), account.token());
        api.alwaysBackground = true;
        const QString blocks = QStringLiteral("/blocks");
        const Json body{{"username", username.toStdString()}};
        // The connection is closed on this path too, then the error goes on to the outer handler,
        // which prints it and answers none so that the caller keeps the action.
        try {
            co_await api.post(blocks, body);
        } catch (...) {
            api.close();
            throw;
        }
        const QString decline = QStringLiteral("/chats/") + QString::number(chatId) + QStringLiteral("/decline");
        // The block has already gone through, so a failed decline is ignored. Answering none for
        // it would make the caller keep the action and block the same user again later.
        try {
            co_await api.post(decline);
        } catch (const std::exception&) {
        }
        api.close();
        co_return username;
    } catch (const std::exception& error) {
        consoleLine("block from a notification", errorText(error));
        co_return std::nullopt;
    }
}
