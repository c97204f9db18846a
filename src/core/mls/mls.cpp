/*
 * Runs one device's MLS client: it keeps the client's state, offers key packages, and makes,
 * updates and uses one group for each chat. Operations such as start, sync, encrypt and open queue
 * their work with serial on one chain, so that two of them do not change the client at the same
 * time; the functions ending in Op are the bodies of such turns. Changes are sealed and stored by
 * save. The engine may be destroyed while a coroutine waits, so coroutines test a QPointer before
 * they use members again. The queries at the end read the client at once, without a turn.
 */
#include "core/mls/mls.h"

#include <QPointer>
#include <cstdio>
#include <limits>

#include "core/net/api.h"
#include "core/base/console.h"
#include "core/base/encoding.h"
#include "core/store/notify_cache.h"
#include "core/crypto/pin_keys.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"

namespace {

const QString kStateMeta = QStringLiteral("mls_state");
// Only read here: resume declines the saved state when this entry holds a device id other than the
// engine's.
const QString kKeyUploadedMeta = QStringLiteral("key_uploaded");
constexpr qsizetype kStateKeyLength = 32;

void console(const QString& line) {
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

// The library's unsigned epochs as signed numbers; a value past the largest signed one is that one.
qint64 signedEpoch(quint64 epoch) {
    constexpr auto largest = static_cast<quint64>(std::numeric_limits<qint64>::max());
    return static_cast<qint64>(std::min(epoch, largest));
}

QString chatPath(qint64 chatId, const char* rest) {
    return QStringLiteral("/chats/%1%2").arg(chatId).arg(QLatin1String(rest));
}

Json base64List(const QList<QByteArray>& items) {
    Json list = Json::array();
    for (const QByteArray& item : items) list.push_back(encoding::base64(item));
    return list;
}

Json idList(const QList<qint64>& ids) {
    Json list = Json::array();
    for (qint64 id : ids) list.push_back(id);
    return list;
}

// Request bodies are built outside the coroutines that send them.
Json topUpBody(const QList<QByteArray>& ordinary, const std::optional<QByteArray>& lastResort) {
    Json body = Json::object();
    body["packages"] = base64List(ordinary);
    if (lastResort) body["last_resort"] = encoding::base64(*lastResort);
    return body;
}

Json packagesBody(const QList<QByteArray>& packages) {
    Json body = Json::object();
    body["packages"] = base64List(packages);
    return body;
}

Json deviceIdsBody(const QList<qint64>& deviceIds) {
    Json body = Json::object();
    body["device_ids"] = idList(deviceIds);
    return body;
}

// The fields of extra are copied last and would replace an epoch or commit of the same name;
// additionExtra and removalExtra use other names.
Json commitBody(qint64 epoch, const QByteArray& commit, const Json& extra) {
    Json body = Json::object();
    body["epoch"] = epoch;
    body["commit"] = encoding::base64(commit);
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return body;
}

Json additionExtra(const QByteArray& welcome, const QList<qint64>& deviceIds) {
    Json extra = Json::object();
    extra["welcome"] = encoding::base64(welcome);
    extra["add_device_ids"] = idList(deviceIds);
    return extra;
}

Json removalExtra(const QList<qint64>& deviceIds) {
    Json extra = Json::object();
    extra["remove_device_ids"] = idList(deviceIds);
    return extra;
}

Json stateText(const QByteArray& sealed) {
    return Json(encoding::base64(sealed).toStdString());
}

// The device id a removed identity names: the number after "device:", 0 when it is none; nothing for an
// identity without the prefix.
std::optional<qint64> removedDeviceId(const QString& identity) {
    static const QString prefix = QStringLiteral("device:");
    if (!identity.startsWith(prefix)) return std::nullopt;
    bool ok = false;
    const qint64 id = identity.mid(prefix.size()).toLongLong(&ok);
    return ok ? id : 0;
}

// The payload map an application message carries, or none.
std::optional<Json> payloadOf(const MlsReceived& received) {
    // Messages of another kind, and ones without plaintext, carry no payload. JSON that parses but
    // is not an object, such as a list or a number, is refused below as well.
    if (received.kind != QLatin1String("application") || !received.plaintext) return std::nullopt;
    std::optional<Json> payload = json::parse(*received.plaintext);
    if (!payload || !payload->is_object()) return std::nullopt;
    return payload;
}

// A QPointer turns null when its object is destroyed. The exception ends the coroutine before it
// can touch a member of the freed engine.
void checkAlive(const QPointer<MlsEngine>& self) {
    if (!self) throw MlsError("the MLS engine is gone");
}

// Holds the outcome of the first attempt to load the library on this thread, a failure included:
// ensureLibrary does not try again until setLibraryLoader clears it. An empty libraryLoader means
// loadDefault.
thread_local std::optional<bool> libraryStarted;
thread_local MlsEngine::LibraryLoader libraryLoader;

}  // namespace

MlsEngine::MlsEngine(QString accountId, Api& api, qint64 deviceId, LocalStore& store,
                     std::shared_ptr<SecureKeyValue> secure)
    : accountId_(std::move(accountId)),
      api_(api),
      deviceId_(deviceId),
      store_(store),
      secure_(std::move(secure)),
      tail_(SharedResult<bool>::start([]() -> QCoro::Task<bool> { co_return true; }())) {}

MlsEngine::~MlsEngine() = default;

// Ids count upwards and are not given out again after a removal, so an old id cannot remove a
// later listener.
int MlsEngine::addEpochListener(EpochListener listener) {
    epochListeners_.emplace(++lastListenerId_, std::move(listener));
    return lastListenerId_;
}

void MlsEngine::removeEpochListener(int id) {
    epochListeners_.erase(id);
}

// Members are compared by this text and removedDeviceId reads the number back from it, so the two
// forms must stay the same.
QString MlsEngine::identityOf(qint64 number) {
    return QStringLiteral("device:%1").arg(number);
}

// joinWelcome compares the joined group's id with this one, which ties a Welcome to its chat.
QByteArray MlsEngine::groupId(qint64 chatId) {
    return QStringLiteral("chat:%1").arg(chatId).toUtf8();
}

// ---- The chain ----

template <class T>
QCoro::Task<T> MlsEngine::runAfter(SharedResult<bool> previous, QPointer<MlsEngine> self,
                                   std::function<QCoro::Task<T>()> op) {
    // The previous result comes from swallow and does not throw, so a failed operation does not
    // stop those behind it. The check stands before op because the queued lambdas hold a bare
    // this.
    co_await previous;
    checkAlive(self);
    co_return co_await op();
}

// Turns a result of any type, or its failure, into a plain true for tail_. The failure still
// reaches the caller of serial through resultOf.
template <class T>
QCoro::Task<bool> MlsEngine::swallow(SharedResult<T> result) {
    try {
        co_await result;
    } catch (...) {
    }
    co_return true;
}

template <class T>
QCoro::Task<T> MlsEngine::resultOf(SharedResult<T> result) {
    co_return co_await result;
}

// Puts op behind the operation queued last and makes its end the new tail_: with A running, B
// waits for A, and C waits for B. An operation must not await serial from within its own turn,
// since the inner one can end up waiting for the outer one that awaits it. That is why startOp
// calls topUpOp and not topUp.
template <class T>
QCoro::Task<T> MlsEngine::serial(std::function<QCoro::Task<T>()> op) {
    SharedResult<T> result =
        SharedResult<T>::start(runAfter<T>(tail_, QPointer<MlsEngine>(this), std::move(op)));
    tail_ = SharedResult<bool>::start(swallow<T>(result));
    return resultOf<T>(result);
}

namespace {
// Drops the bool that the chained operations return; an exception passes through to the caller.
QCoro::Task<void> discard(QCoro::Task<bool> task) {
    co_await std::move(task);
}
QCoro::Task<void> nothingToDo() {
    co_return;
}
}  // namespace

// ---- Library ----

bool MlsEngine::loadDefault() {
    if (MlsBridge::isStarted()) return true;
    try {
        MlsBridge::init();
        return true;
    } catch (const std::exception& error) {
        console(QStringLiteral("MLS library not available: ") + QString::fromUtf8(error.what()));
        return false;
    }
}

bool MlsEngine::ensureLibrary() {
    if (!libraryStarted) libraryStarted = libraryLoader ? libraryLoader() : loadDefault();
    return *libraryStarted;
}

void MlsEngine::setLibraryLoader(LibraryLoader loader) {
    libraryLoader = std::move(loader);
    libraryStarted.reset();
}

// ---- State ----

// The 32-byte state key, made the first time it is needed and never replaced. A key store that cannot
// answer fails with SecureStoreUnavailable; a stored key that is not 32 bytes of base64 is an error too.
QCoro::Task<QByteArray> MlsEngine::stateKey() {
    QPointer<MlsEngine> self(this);
    // During a pass the secure store is read once and the key is kept until the pass ends, so
    // opening many messages does not ask the store each time.
    if (passes_ > 0 && passKey_) {
        const QByteArray kept = *passKey_;
        co_return kept;
    }
    const QByteArray key = co_await readStateKey(secure_, accountId_);
    checkAlive(self);
    // Tested again after the wait: when the pass has ended in the meantime, the key must not be
    // kept.
    if (passes_ > 0) passKey_ = key;
    co_return key;
}

// Works with its own copies of the store pointer and the account id and uses no member, so a read
// under way does not depend on the engine's lifetime.
QCoro::Task<QByteArray> MlsEngine::readStateKey(std::shared_ptr<SecureKeyValue> secure, QString accountId) {
    const QString name = QStringLiteral("mls:") + accountId;
    const std::optional<QString> stored = co_await secure->read(name);
    if (stored) {
        const std::optional<QByteArray> key = encoding::fromBase64(*stored);
        // A damaged key is refused and not replaced, since a new key could not open the state
        // sealed with the old one.
        if (!key || key->size() != kStateKeyLength) throw MlsError("the stored MLS state key is unreadable");
        co_return *key;
    }
    const QByteArray key = crypto::randomBytes(kStateKeyLength);
    // The new key is returned only after the write has ended without an exception, so nothing gets
    // sealed with a key that was not stored.
    co_await secure->write(name, encoding::base64(key));
    co_return key;
}

// Seals the whole client and stores it. Without a client there is nothing to save and the call
// succeeds. Inside a pass beforePassSave runs first and is awaited; if it throws, nothing is
// written.
QCoro::Task<void> MlsEngine::save() {
    QPointer<MlsEngine> self(this);
    if (!client_) co_return;
    if (passes_ > 0 && beforePassSave) {
        co_await beforePassSave();
        checkAlive(self);
        if (!client_) co_return;
    }
    const QByteArray key = co_await stateKey();
    checkAlive(self);
    if (!client_) co_return;
    // Read together with client_->save(), with no wait in between, so the count matches the sealed
    // state. Messages opened while setMeta runs are not in it: with 5 covered and 2 opened since,
    // 7 − 5 leaves 2 still to save.
    const int covered = unsavedMessages_;
    const QByteArray sealed = PinKeys::encryptBytes(key, client_->save());
    co_await store_.setMeta(kStateMeta, stateText(sealed));
    checkAlive(self);
    unsavedMessages_ -= covered;
    // Comes last, so the cache is given only a state that the local store has accepted.
    NotifyCache::saveMlsState(accountId_, sealed);
}

// Outside a pass each opened message is saved at once, and a failure reaches the caller. Inside a
// pass the messages are counted and saved in groups, with endPass covering the rest.
QCoro::Task<void> MlsEngine::saveReceived() {
    if (passes_ == 0) {
        co_await save();
        co_return;
    }
    // The count goes down only when save succeeds, so after a failure it stays at or above
    // kSaveEvery and the next message tries again.
    if (++unsavedMessages_ < kSaveEvery) co_return;
    try {
        co_await save();
    } catch (const std::exception& error) {
        // The message stays opened; endPass tries again and reports a failure to its caller.
        console(QStringLiteral("MLS: could not save the state: ") + errorText(error));
    }
}

// Passes nest: the kept key is dropped when the count is back at 0, so each beginPass needs its
// own endPass.
void MlsEngine::beginPass() {
    ++passes_;
}

QCoro::Task<void> MlsEngine::endPass() {
    // Every opening of the pass has ended by now; without unsaved messages there is nothing to wait for
    // on the chain (where a start may be waiting on the server).
    if (passes_ > 1 || unsavedMessages_ == 0) {
        if (passes_ > 0) --passes_;
        if (passes_ == 0) passKey_.reset();
        return nothingToDo();
    }
    return discard(serial<bool>([this] { return endPassOp(); }));
}

// The count is lowered before the save. If it is still above 0, another pass is open and its end
// takes care of the unsaved messages.
QCoro::Task<bool> MlsEngine::endPassOp() {
    QPointer<MlsEngine> self(this);
    if (passes_ > 0) --passes_;
    if (passes_ > 0) co_return true;
    try {
        // passes_ is 0 here, so save does not call beforePassSave and stateKey asks the secure
        // store again.
        if (unsavedMessages_ > 0) co_await save();
    } catch (...) {
        // The failure may be that the engine is gone, so the pointer is only tested; checkAlive
        // would put its own error in place of the real one.
        if (self) passKey_.reset();
        throw;
    }
    checkAlive(self);
    passKey_.reset();
    co_return true;
}

// Gives none when no state is stored and also when the stored one cannot be decoded, decrypted or
// loaded; startOp then makes a new client whose save replaces it. The read of the local store lies
// outside the try, so its failure goes to the caller and is not taken for a missing state.
QCoro::Task<std::optional<MlsClient>> MlsEngine::loadState(QByteArray key) {
    const std::optional<Json> stored = co_await store_.meta(kStateMeta);
    if (!stored || stored->is_null()) co_return std::nullopt;
    try {
        const std::optional<QByteArray> sealed =
            stored->is_string() ? encoding::fromBase64(json::text(*stored)) : std::nullopt;
        if (!sealed) throw MlsError("the saved state is not base64 text");
        co_return MlsClient::load(PinKeys::decryptBytes(key, *sealed));
    } catch (const std::exception& error) {
        console(QStringLiteral("MLS state unreadable, starting again: ") + errorText(error));
    }
    co_return std::nullopt;
}

// Brings the saved client back without asking the server, and does not make a new one. The answer
// is true when a client is there at the end, also if it was set while this was waiting.
QCoro::Task<bool> MlsEngine::resume() {
    QPointer<MlsEngine> self(this);
    const std::optional<Json> stored = co_await store_.meta(kStateMeta);
    checkAlive(self);
    if (!stored || stored->is_null()) co_return false;
    const std::optional<Json> uploaded = co_await store_.meta(kKeyUploadedMeta);
    checkAlive(self);
    const std::optional<qint64> uploadedFor = uploaded ? json::toInt(*uploaded) : std::nullopt;
    // A missing entry, or one that is not a number, does not stop the resume; only a different
    // device id does.
    if (uploadedFor && *uploadedFor != deviceId_) co_return false;
    if (!ensureLibrary()) co_return false;
    std::optional<QByteArray> key;
    try {
        key = co_await stateKey();
    } catch (const SecureStoreUnavailable&) {
        console(QStringLiteral("MLS: the key store cannot answer; MLS stays off for now"));
    }
    checkAlive(self);
    if (!key) co_return false;
    std::optional<MlsClient> loaded = co_await loadState(*key);
    checkAlive(self);
    // A client set during the waits above is kept, because replacing it with the stored state
    // could undo what it has done since.
    if (!client_ && loaded) client_ = std::move(*loaded);
    co_return client_.has_value();
}

// ---- Start and key packages ----

QCoro::Task<void> MlsEngine::start() {
    return discard(serial<bool>([this] { return startOp(); }));
}

// Asks the server whether MLS is enabled, then loads the saved client or makes a new one, and
// fills up the key packages. The order matters: the key comes before the state it opens, and the
// client is saved before the server is told that MLS is on, so a failed save is not followed by
// that announcement.
QCoro::Task<bool> MlsEngine::startOp() {
    QPointer<MlsEngine> self(this);
    if (client_) co_return true;
    Json answer;
    try {
        answer = co_await api_.get(QStringLiteral("/devices/current/mls"));
    } catch (const ApiException&) {
        // Without an answer from the server the engine is left as it was, and a later start can
        // try again.
        co_return false;
    }
    checkAlive(self);
    if (!json::flag(answer, "enabled") || !ensureLibrary()) co_return false;

    // A key store that cannot answer must never lead to a new state over the saved one: stay off and
    // try again at the next start.
    std::optional<QByteArray> key;
    try {
        key = co_await stateKey();
    } catch (const SecureStoreUnavailable&) {
        console(QStringLiteral("MLS: the key store cannot answer; MLS stays off until the next start"));
    }
    checkAlive(self);
    // If a client has appeared during the wait, it is left alone.
    if (!key || client_) co_return false;
    std::optional<MlsClient> loaded = co_await loadState(*key);
    checkAlive(self);
    if (client_) co_return false;
    client_ = loaded ? std::move(loaded) : MlsClient::create(identityOf(deviceId_).toUtf8());
    co_await save();
    checkAlive(self);
    if (!json::flag(answer, "mls")) {
        Json on = Json::object();
        on["on"] = true;
        co_await api_.put(QStringLiteral("/devices/current/mls"), on);
        checkAlive(self);
    }
    co_await topUpOp();
    co_return true;
}

QCoro::Task<void> MlsEngine::topUp() {
    return discard(serial<bool>([this] { return topUpOp(); }));
}

// Makes only what the server lacks: kRefill ordinary packages when fewer than kLowWater are
// unused, and one last-resort package when it holds none. A missing count is taken as 0 and leads
// to a refill.
QCoro::Task<bool> MlsEngine::topUpOp() {
    QPointer<MlsEngine> self(this);
    if (!client_) co_return false;
    const Json answer = co_await api_.get(QStringLiteral("/devices/current/key-packages"));
    checkAlive(self);
    if (!client_) co_return false;
    const qint64 unused = json::optInt(answer, "unused").value_or(0);
    const bool lastResortHeld = json::flag(answer, "last_resort");
    if (unused >= kLowWater && lastResortHeld) co_return true;
    const QList<QByteArray> ordinary =
        unused < kLowWater ? client_->keyPackages(kRefill, false) : QList<QByteArray>();
    std::optional<QByteArray> lastResort;
    if (!lastResortHeld) lastResort = client_->keyPackages(1, true).value(0);
    co_await save();  // the private keys are stored before the packages leave the device
    checkAlive(self);
    co_await api_.post(QStringLiteral("/devices/current/key-packages"), topUpBody(ordinary, lastResort));
    co_return true;
}

QCoro::Task<void> MlsEngine::topUpChat(qint64 chatId, qint64 myRef) {
    return discard(serial<bool>([this, chatId, myRef] { return topUpChatOp(chatId, myRef); }));
}

QCoro::Task<bool> MlsEngine::topUpChatOp(qint64 chatId, qint64 myRef) {
    QPointer<MlsEngine> self(this);
    // Under its own id the device needs no separate packages, since those of topUpOp already carry
    // that identity. Packages for another id in a chat are made and sent here.
    if (!client_ || myRef == deviceId_) co_return false;
    const QList<QByteArray> packages = client_->keyPackagesAs(identityOf(myRef).toUtf8(), kChatPackages);
    // As in topUpOp the save comes before the post: a Welcome made for a package can only be
    // opened with the package's private key.
    co_await save();
    checkAlive(self);
    co_await api_.post(chatPath(chatId, "/key-packages/mine"), packagesBody(packages));
    co_return true;
}

// Asks the server for the devices' key packages: in the answer's order, skipping entries without a
// package and devices that were not asked for; a device given twice keeps its place and the later package.
QCoro::Task<MlsEngine::Packages> MlsEngine::collectPackages(qint64 chatId, QList<qint64> deviceIds) {
    const Json answer = co_await api_.post(chatPath(chatId, "/key-packages"), deviceIdsBody(deviceIds));
    // The two lists run in parallel, so the same index means the same device. The callers rely on
    // this when they add the packages and name the devices in the same request.
    Packages found;
    const Json* list = json::find(answer, "packages");
    if (!list || !list->is_array()) co_return found;
    for (const Json& entry : *list) {
        const std::optional<qint64> deviceId = json::optInt(entry, "device_id");
        const std::optional<QString> text = json::optString(entry, "package");
        const std::optional<QByteArray> package = text ? encoding::fromBase64(*text) : std::nullopt;
        if (!deviceId || !package || !deviceIds.contains(*deviceId)) continue;
        const qsizetype at = found.deviceIds.indexOf(*deviceId);
        if (at >= 0) {
            found.packages[at] = *package;
        } else {
            found.deviceIds.append(*deviceId);
            found.packages.append(*package);
        }
    }
    co_return found;
}

// ---- Groups ----

bool MlsEngine::activeGroup(qint64 chatId) const {
    // True also means that client_ is set, so a caller may use it without another test until its
    // next wait.
    const QByteArray group = groupId(chatId);
    return client_ && client_->hasGroup(group) && client_->isActive(group);
}

QCoro::Task<bool> MlsEngine::setUp(qint64 chatId, QList<qint64> deviceIds, qint64 myRef) {
    return serial<bool>([this, chatId, deviceIds, myRef] { return setUpOp(chatId, deviceIds, myRef); });
}

QCoro::Task<bool> MlsEngine::setUpOp(qint64 chatId, QList<qint64> deviceIds, qint64 myRef) {
    QPointer<MlsEngine> self(this);
    const QByteArray group = groupId(chatId);
    if (!client_) co_return false;
    // A group that is already held counts as set up, whoever its members are; bringing them up to
    // date is the work of sync.
    if (client_->hasGroup(group)) co_return true;
    const Packages found = co_await collectPackages(chatId, deviceIds);
    checkAlive(self);
    // A device listed twice counts once: 4, 4, 7 needs 2 packages. If one device has no package,
    // the set-up stops before a group is made.
    const qsizetype distinct = QSet<qint64>(deviceIds.begin(), deviceIds.end()).size();
    if (deviceIds.isEmpty() || found.deviceIds.size() != distinct || !client_) co_return false;
    if (myRef == deviceId_)
        client_->createGroup(group);
    else
        client_->createGroupAs(group, identityOf(myRef).toUtf8());
    co_return co_await postSetUp(chatId, found.packages, found.deviceIds);
}

// Adds the first members to a new group; when that cannot be posted or applied, the group goes again.
QCoro::Task<bool> MlsEngine::postSetUp(qint64 chatId, QList<QByteArray> packages, QList<qint64> deviceIds) {
    QPointer<MlsEngine> self(this);
    const QByteArray group = groupId(chatId);
    // A co_await may not stand in a catch handler, so a failure only leaves this flag false and
    // the clean-up with its save follows after the try.
    bool done = false;
    try {
        const MlsAdded added = client_->addMembersPending(group, packages);
        // A new group begins at epoch 0, which is the epoch this commit builds on. The commit is
        // merged only after the post has succeeded, so a refusal does not move the group.
        co_await api_.post(chatPath(chatId, "/mls/commit"),
                           commitBody(0, added.commit, additionExtra(added.welcome, deviceIds)));
        checkAlive(self);
        client_->mergePending(group);
        co_await save();
        checkAlive(self);
        epochChanged(chatId);
        done = true;
    } catch (const std::exception&) {
        // the group goes again below
    }
    if (done) co_return true;
    checkAlive(self);
    if (client_) client_->forgetGroup(group);
    // Saved again so that the stored state does not keep the dropped group either.
    co_await save();
    co_return false;
}

// Each attempt is a turn of its own on the chain, so other operations may run between the two. An
// attempt without a result met a stale epoch and has caught up, and the second compares the
// devices with the new members. If that is stale too, the answer is whether the group now covers
// the devices, perhaps through another member's commit.
QCoro::Task<bool> MlsEngine::sync(qint64 chatId, QList<qint64> deviceIds, qint64 myRef) {
    QPointer<MlsEngine> self(this);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<bool> result = co_await syncAttempt(chatId, deviceIds, myRef);
        if (result) co_return *result;
        checkAlive(self);
    }
    co_return covers(chatId, deviceIds);
}

// Queues one attempt of sync on the chain (a plain function: the chain's arguments are made outside the
// coroutine that awaits them).
QCoro::Task<std::optional<bool>> MlsEngine::syncAttempt(qint64 chatId, QList<qint64> deviceIds,
                                                        qint64 myRef) {
    return serial<std::optional<bool>>(
        [this, chatId, deviceIds, myRef] { return syncOnce(chatId, deviceIds, myRef); });
}

// This device is included even when the chat's list does not name it.
QSet<QString> MlsEngine::allowedFor(const QList<qint64>& devices) const {
    QSet<QString> allowed{identityOf(deviceId_)};
    for (qint64 device : devices) allowed.insert(identityOf(device));
    return allowed;
}

// Compares the group with the wanted devices and sends up to two commits, the removal first and
// then the addition. The answer is true when the group covers the devices, false when this attempt
// cannot get there, and none when a commit was stale and sync should try again.
QCoro::Task<std::optional<bool>> MlsEngine::syncOnce(qint64 chatId, QList<qint64> deviceIds, qint64 myRef) {
    QPointer<MlsEngine> self(this);
    const QByteArray group = groupId(chatId);
    if (!activeGroup(chatId)) co_return false;

    const QSet<QString> kept{identityOf(myRef), identityOf(deviceId_)};
    QSet<QString> wanted;
    for (qint64 device : deviceIds) wanted.insert(identityOf(device));
    QSet<QString> current;
    // With members 1, 2 and 3, this device being 1 and the list being 2 and 4, member 3 is removed
    // and 4 is added. Member 1 stays through kept, although the list does not name it.
    QList<QByteArray> removeIdentities;
    QList<qint64> removeIds;
    for (const QByteArray& member : client_->members(group)) {
        const QString identity = QString::fromUtf8(member);
        current.insert(identity);
        if (kept.contains(identity) || wanted.contains(identity)) continue;
        removeIdentities.append(member);
        // A member without the "device:" prefix is still removed from the group; the request just
        // carries no id for it.
        if (const std::optional<qint64> id = removedDeviceId(identity)) removeIds.append(*id);
    }
    QList<qint64> toAdd;
    for (qint64 device : deviceIds)
        if (!current.contains(identityOf(device)) && !toAdd.contains(device)) toAdd.append(device);
    // Shared so that a list renewed by askAgain is seen by all the steps that hold it. This one
    // carries no fetchAgain, so askAgain declines and strangers in commits are refused at once.
    auto members = std::make_shared<Members>();
    members->allowed = wanted;
    members->allowed.unite(kept);

    if (!removeIdentities.isEmpty()) {
        const MlsAdded removal = client_->removeMembersPending(group, removeIdentities);
        const std::optional<bool> step =
            co_await commitStep(chatId, removal, removalExtra(removeIds), members);
        checkAlive(self);
        // Both false and none stop here, because the addition has to build on a merged removal.
        if (step != true) co_return step;
    }
    if (!toAdd.isEmpty()) {
        const Packages found = co_await collectPackages(chatId, toAdd);
        checkAlive(self);
        // The group is looked at again because the client may have changed during the request.
        // When packages came for only some of the devices, those are added and covers below
        // answers false.
        if (found.deviceIds.isEmpty() || !activeGroup(chatId)) co_return false;
        const MlsAdded addition = client_->addMembersPending(group, found.packages);
        const std::optional<bool> step =
            co_await commitStep(chatId, addition, additionExtra(addition.welcome, found.deviceIds), members);
        checkAlive(self);
        if (step != true) co_return step;
    }
    co_return covers(chatId, deviceIds);
}

// Posts a pending commit against the group's epoch before it: merged when accepted; when refused as
// stale (409) the group catches up and the answer is none, so that the caller tries again.
QCoro::Task<std::optional<bool>> MlsEngine::commitStep(qint64 chatId, MlsAdded added, Json extra,
                                                       MembersRef members) {
    QPointer<MlsEngine> self(this);
    const QByteArray group = groupId(chatId);
    // Read before mergePending moves the group on: the server has to be told the epoch that the
    // commit starts from.
    const qint64 epoch = signedEpoch(client_->epoch(group));
    std::optional<int> refusedWith;
    try {
        co_await api_.post(chatPath(chatId, "/mls/commit"), commitBody(epoch, added.commit, extra));
    } catch (const ApiException& error) {
        // Only the status is kept here, since the catching up and the saving need a co_await,
        // which a handler does not allow.
        refusedWith = error.status();
    }
    checkAlive(self);
    if (!refusedWith) {
        // Merging waits for the server's acceptance, so the local group does not run ahead of the
        // one the other members follow.
        client_->mergePending(group);
        co_await save();
        checkAlive(self);
        epochChanged(chatId);
        co_return true;
    }
    // The refused commit is dropped before anything else, so that the group is free to take the
    // commits that were accepted in its place.
    client_->clearPending(group);
    if (*refusedWith == 409) {
        co_await catchUp(chatId, members);
        co_return std::nullopt;
    }
    co_await save();
    co_return false;
}

QCoro::Task<void> MlsEngine::catchUp(qint64 chatId, MembersRef members) {
    QPointer<MlsEngine> self(this);
    const QByteArray group = groupId(chatId);
    ApiGetOptions options;
    // Asks from the group's present epoch on, so commits that it already contains are not
    // requested.
    options.query = Api::Query{{QStringLiteral("from"), QString::number(signedEpoch(client_->epoch(group)))}};
    const Json answer = co_await api_.get(chatPath(chatId, "/mls/commits"), options);
    checkAlive(self);
    if (const Json* commits = json::find(answer, "commits"); commits && commits->is_array())
        for (const Json& entry : *commits) {
            const std::optional<QString> text = json::optString(entry, "commit");
            const std::optional<QByteArray> commit = text ? encoding::fromBase64(*text) : std::nullopt;
            if (!commit) continue;
            try {
                co_await applyCommit(chatId, *commit, members);
            } catch (const ApiException& error) {
                // Reading the chat's devices again failed: the server decides what happens to the item.
                if (error.unreachable()) throw;
            } catch (const std::exception&) {
                // a commit that cannot be applied is skipped
            }
            checkAlive(self);
        }
    // One save after the loop covers all the commits applied in it, and the listeners hear of the
    // epoch only after that.
    co_await save();
    checkAlive(self);
    // Called even when no commit could be applied, so a listener may be given the same epoch
    // twice.
    epochChanged(chatId);
}

// The device's own identity in the group passes without being in the list, because it may be a
// chat-specific id that allowedFor does not know. The client must be set and hold the group.
bool MlsEngine::membersAllowed(const QByteArray& group, const QSet<QString>& allowed) const {
    const QString own = QString::fromUtf8(client_->ownIdentity(group));
    for (const QByteArray& member : client_->members(group)) {
        const QString identity = QString::fromUtf8(member);
        if (identity != own && !allowed.contains(identity)) return false;
    }
    return true;
}

QCoro::Task<bool> MlsEngine::askAgain(MembersRef members) {
    QPointer<MlsEngine> self(this);
    if (!members->fetchAgain) co_return false;
    // Taken out before the wait, so the list is fetched at most once for one Members object, even
    // if the fetch fails or several commits of a catchUp bring strangers.
    const DeviceFetch fetch = std::exchange(members->fetchAgain, nullptr);
    const QList<qint64> devices = co_await fetch();
    checkAlive(self);
    members->allowed = allowedFor(devices);
    co_return true;
}

// A device that joined the chat a moment ago may be missing from the list the opening started with, so a
// commit that adds a stranger is tried once more against the list the server gives now.
QCoro::Task<void> MlsEngine::applyCommit(qint64 chatId, QByteArray commit, MembersRef members) {
    QPointer<MlsEngine> self(this);
    const QByteArray group = groupId(chatId);
    // The members can be judged only after receive has changed the client. The state is therefore
    // kept beforehand, and loading it is the way back when a commit is refused.
    const QByteArray before = client_->save();
    client_->receive(group, commit);
    if (membersAllowed(group, members->allowed)) co_return;
    // Goes back before asking for the list, so the refused commit is not part of the client while
    // the request runs.
    client_ = MlsClient::load(before);
    if (co_await askAgain(members)) {
        checkAlive(self);
        client_->receive(group, commit);
        if (membersAllowed(group, members->allowed)) co_return;
        client_ = MlsClient::load(before);
    }
    throw MlsError("a member of the group is not one of the chat's devices");
}

// Applies one commit that came with the chat's items. When that fails for another reason than an
// unreachable server, commits before it may be missing, so catchUp fetches everything from the
// present epoch on.
QCoro::Task<void> MlsEngine::receiveCommit(qint64 chatId, QByteArray commit, MembersRef members) {
    QPointer<MlsEngine> self(this);
    // Set only after success; the catching up has to wait until the handlers are left, as they
    // cannot contain a co_await.
    bool applied = false;
    try {
        co_await applyCommit(chatId, commit, members);
        applied = true;
    } catch (const ApiException& error) {
        if (error.unreachable()) throw;
    } catch (const std::exception&) {
    }
    checkAlive(self);
    if (applied)
        epochChanged(chatId);
    else
        co_await catchUp(chatId, members);
    checkAlive(self);
    co_await save();
}

void MlsEngine::epochChanged(qint64 chatId) {
    const QByteArray group = groupId(chatId);
    if (!client_ || !client_->hasGroup(group)) return;
    const qint64 epoch = signedEpoch(client_->epoch(group));
    // The loop runs over a copy, so a listener may add or remove listeners while it is called; one
    // removed during the loop is still told this time. A listener that throws does not keep the
    // others from being called, nor does it fail the operation.
    const std::map<int, EpochListener> listeners = epochListeners_;
    for (const auto& [id, listener] : listeners) {
        try {
            listener(chatId, epoch);
        } catch (const std::exception& error) {
            console(QStringLiteral("MLS epoch listener: ") + errorText(error));
        } catch (...) {
            console(QStringLiteral("MLS epoch listener: unknown failure"));
        }
    }
}

// ---- Messages ----

QCoro::Task<std::optional<QString>> MlsEngine::encrypt(qint64 chatId, Json payload, qint64 myRef) {
    return serial<std::optional<QString>>(
        [this, chatId, payload, myRef] { return encryptOp(chatId, payload, myRef); });
}

QCoro::Task<std::optional<QString>> MlsEngine::encryptOp(qint64 chatId, Json payload, qint64 myRef) {
    const QByteArray group = groupId(chatId);
    if (!activeGroup(chatId)) co_return std::nullopt;
    try {
        // A group made under another identity than the one the device now uses in the chat is not used.
        if (QString::fromUtf8(client_->ownIdentity(group)) != identityOf(myRef)) co_return std::nullopt;
        const QByteArray message = client_->encrypt(group, json::dump(payload));
        // Encrypting uses up a message key, so the state is stored before the message is handed
        // out; otherwise a restart could use the same key again. If the save fails, the handler
        // below answers none and the message is not returned.
        co_await save();
        co_return QStringLiteral("mls1:") + encoding::base64(message);
    } catch (const std::exception& error) {
        console(QStringLiteral("MLS: could not encrypt for chat %1: %2").arg(chatId).arg(errorText(error)));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Json>> MlsEngine::open(qint64 chatId, QString ciphertext,
                                                 QList<qint64> chatDevices, DeviceFetch fetchAgain) {
    return serial<std::optional<Json>>([this, chatId, ciphertext, chatDevices, fetchAgain] {
        return openOp(chatId, ciphertext, chatDevices, fetchAgain);
    });
}

QCoro::Task<std::optional<Json>> MlsEngine::openOp(qint64 chatId, QString ciphertext,
                                                   QList<qint64> chatDevices, DeviceFetch fetchAgain) {
    QPointer<MlsEngine> self(this);
    // Messages can arrive before start has succeeded, so the saved client is brought back here
    // without the server's permission check.
    if (!client_) {
        co_await resume();
        checkAlive(self);
        if (!client_) co_return std::nullopt;
    }
    const QString failed = QStringLiteral("MLS: could not open a message for chat %1: ").arg(chatId);
    // The result is none for a Welcome, for a commit and for a message that failed to open; only
    // an application message with a JSON object gives a value. An unreachable server is thrown on,
    // so that the caller can tell it from a failure.
    try {
        const std::optional<QByteArray> bytes = encoding::fromBase64(ciphertext.mid(kPrefixLength));
        if (!bytes) throw MlsError("not base64");
        auto members = std::make_shared<Members>();
        members->allowed = allowedFor(chatDevices);
        members->fetchAgain = std::move(fetchAgain);
        co_return co_await openBytes(chatId, ciphertext.left(kPrefixLength), *bytes, members);
    } catch (const ApiException& error) {
        // The item comes again with a later pull once the server can be reached.
        if (error.unreachable()) throw;
        console(failed + QStringLiteral("server said %1").arg(error.status()));
    } catch (const std::exception& error) {
        console(failed + errorText(error));
    }
    co_return std::nullopt;
}

QCoro::Task<void> MlsEngine::checkAhead(qint64 chatId, QStringList ciphertexts) {
    return discard(serial<bool>([this, chatId, ciphertexts] { return checkAheadOp(chatId, ciphertexts); }));
}

// Hands the chat's waiting messages to the client in one call. Texts that are not base64 are left
// out, and nothing is saved or returned from here: the answer is true even after a failure.
QCoro::Task<bool> MlsEngine::checkAheadOp(qint64 chatId, QStringList ciphertexts) {
    QPointer<MlsEngine> self(this);
    try {
        if (!client_) {
            co_await resume();
            checkAlive(self);
        }
        const QByteArray group = groupId(chatId);
        if (!client_ || !client_->hasGroup(group)) co_return false;
        QList<QByteArray> messages;
        messages.reserve(ciphertexts.size());
        for (const QString& ciphertext : ciphertexts)
            if (std::optional<QByteArray> bytes = encoding::fromBase64(ciphertext.mid(kPrefixLength)))
                messages.append(std::move(*bytes));
        client_->checkAhead(group, messages);
    } catch (...) {
        // Only a shortcut: each opening does its own work, and meets any failure, in its turn.
    }
    co_return true;
}

QCoro::Task<std::optional<Json>> MlsEngine::openBytes(qint64 chatId, QString prefix, QByteArray bytes,
                                                      MembersRef members) {
    QPointer<MlsEngine> self(this);
    const QByteArray group = groupId(chatId);
    // Handled before the test for the group, because a Welcome is what brings a group that is not
    // there yet.
    if (prefix == QLatin1String("mlsw:")) {
        co_await openWelcome(chatId, bytes, members);
        co_return std::nullopt;
    }
    if (!client_->hasGroup(group)) co_return std::nullopt;
    if (prefix == QLatin1String("mlsc:")) {
        co_await receiveCommit(chatId, bytes, members);
        co_return std::nullopt;
    }
    // The library makes sure the sender is a member; every member must be one of the chat's devices.
    if (!membersAllowed(group, members->allowed)) {
        // The fetch waits, so the group is looked up again afterwards and judged by the renewed
        // list. Without a fetch left, the message is refused at once.
        const bool asked = co_await askAgain(members);
        checkAlive(self);
        if (!asked || !client_->hasGroup(group) || !membersAllowed(group, members->allowed))
            throw MlsError("a member of the group is not one of the chat's devices");
    }
    // Comes after the check of the members, so a refused message has not changed the client and
    // has not used up its key.
    const MlsReceived received = client_->receive(group, bytes);
    co_await saveReceived();
    co_return payloadOf(received);
}

// Joins a Welcome in place of the chat's group. It must be for this chat's group, name this device, hold
// only the chat's devices (asked again once before a stranger is refused) and, over an active group, move
// the epoch forward; otherwise the client goes back to what it was before.
QCoro::Task<void> MlsEngine::openWelcome(qint64 chatId, QByteArray welcome, MembersRef members) {
    QPointer<MlsEngine> self(this);
    const QByteArray group = groupId(chatId);
    // joinWelcome forgets the old group before joining, so this copy of the whole client is needed
    // to undo a refusal.
    const QByteArray snapshot = client_->save();
    std::optional<quint64> noted;
    // An inactive group sets no limit: a Welcome of any epoch may replace it, for example after
    // this device was removed and added again.
    if (client_->hasGroup(group) && client_->isActive(group)) noted = client_->epoch(group);
    bool strangers = false;
    std::optional<QString> refused = joinWelcome(chatId, welcome, noted, members->allowed, strangers);
    if (refused && strangers) {
        // The first try has already changed the client, so the second must start from the snapshot
        // as well.
        client_ = MlsClient::load(snapshot);
        if (co_await askAgain(members)) {
            checkAlive(self);
            refused = joinWelcome(chatId, welcome, noted, members->allowed, strangers);
        }
    }
    if (refused) {
        client_ = MlsClient::load(snapshot);
        throw MlsError(refused->toStdString());
    }
    co_await save();
    checkAlive(self);
    epochChanged(chatId);
}

// Changes client_ even when it returns a refusal, so the caller has to load its snapshot
// afterwards. strangers is set for the one refusal that a newer device list can overturn; the
// other reasons do not depend on that second look.
std::optional<QString> MlsEngine::joinWelcome(qint64 chatId, const QByteArray& welcome,
                                              std::optional<quint64> noted, const QSet<QString>& allowed,
                                              bool& strangers) {
    const QByteArray group = groupId(chatId);
    strangers = false;
    try {
        client_->forgetGroup(group);
        if (client_->join(welcome) != group) return QStringLiteral("a Welcome for another group");
        // With an active group at epoch 5, a Welcome at 4 or 5 is refused and one at 6 is
        // accepted.
        if (noted && client_->epoch(group) <= *noted) return QStringLiteral("an old Welcome");
        // This needs its own test, because membersAllowed lets the own identity pass without
        // looking it up in the list.
        if (!allowed.contains(QString::fromUtf8(client_->ownIdentity(group))))
            return QStringLiteral("a Welcome that does not name this device");
        if (!membersAllowed(group, allowed)) {
            strangers = true;
            return QStringLiteral("a member of the group is not one of the chat's devices");
        }
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return std::nullopt;
}

// ---- Immediate queries ----

bool MlsEngine::covers(qint64 chatId, const QList<qint64>& deviceIds) const {
    // Further members do not matter here, and an empty list is covered by any active group;
    // holdsOthers asks the opposite question.
    if (!activeGroup(chatId)) return false;
    QSet<QString> members;
    for (const QByteArray& member : client_->members(groupId(chatId)))
        members.insert(QString::fromUtf8(member));
    for (qint64 device : deviceIds)
        if (!members.contains(identityOf(device))) return false;
    return true;
}

// With members 1, 2 and 3, this device being 1 and the list holding just 2, the answer is true
// because of 3. Without an active group there are no others to report.
bool MlsEngine::holdsOthers(qint64 chatId, const QList<qint64>& deviceIds, qint64 myRef) const {
    if (!activeGroup(chatId)) return false;
    QSet<QString> known{identityOf(myRef), identityOf(deviceId_)};
    for (qint64 device : deviceIds) known.insert(identityOf(device));
    for (const QByteArray& member : client_->members(groupId(chatId)))
        if (!known.contains(QString::fromUtf8(member))) return true;
    return false;
}

// Answers for an inactive group too, unlike covers and callKey, which need an active one.
std::optional<qint64> MlsEngine::epochOf(qint64 chatId) const {
    const QByteArray group = groupId(chatId);
    if (!client_ || !client_->hasGroup(group)) return std::nullopt;
    return signedEpoch(client_->epoch(group));
}

// The secret is derived from the group's current epoch and the call id, so members at the same
// epoch get the same key. After a commit the same callId gives another key, and the epoch
// listeners are told of that change.
std::optional<QString> MlsEngine::callKey(qint64 chatId, const QString& callId) const {
    if (!activeGroup(chatId)) return std::nullopt;
    try {
        return encoding::base64(client_->exportSecret(groupId(chatId), callId.toUtf8()));
    } catch (const std::exception& error) {
        console(QStringLiteral("MLS call key: ") + errorText(error));
    }
    return std::nullopt;
}
