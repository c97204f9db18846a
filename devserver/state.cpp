/*
 * Holds the server's whole state in maps keyed by counted ids, with secondary indexes from user
 * name and token digest back to those ids. A method that changes a name or a token updates its
 * index in the same step, and the lookups by name and by token go through it. Messages and events
 * enter per-device queues and stay there until acknowledged; queuing one calls the registered
 * listeners at once, on the caller's stack. Secrets and bearer tokens are compared or looked up by
 * SHA-256 digest. Pointers and references returned here point into the maps and last as long as
 * their entry does.
 */
#include "devserver/state.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QStringList>
#include <array>

namespace dev {

namespace {

// The count must be a multiple of 4, because the generator fills whole 32-bit words: 16 bytes are
// 4 words and 32 bytes are 8. With any other count the last bytes would stay uninitialised.
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), count / 4);
    return bytes;
}

// Salt first, then the secret as UTF-8. Making and checking a hash both come through here, so a
// change of order or encoding would make every hash already saved stop matching.
QByteArray digestOf(const QByteArray& salt, const QString& secret) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salt);
    hash.addData(secret.toUtf8());
    return hash.result();
}

// Tokens are looked up and kept by their digest: the saved state holds no token that signs anyone in.
QByteArray tokenDigestOf(QByteArrayView token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// Compares without stopping at the first difference.
bool sameBytes(const QByteArray& a, const QByteArray& b) {
    // Leaving early here gives away only a length. Two SHA-256 digests are both 32 bytes, so this
    // return is taken when one side is empty or malformed.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Differing bits gather in the one byte and are never cleared: 0x41 against 0x43 leaves 0x02,
    // whatever the later bytes are. Only equal arrays end at 0.
    for (qsizetype i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// 256 short words: 12 of them carry 96 random bits, plenty for a local stand-in.
constexpr std::array<const char*, 256> kWords = {
    "able",   "acid",  "acre",   "aged",   "aide",   "alarm",  "album", "alert",  "alley", "amber", "angle",
    "ankle",  "apple", "apron",  "arena",  "armor",  "arrow",  "aspen", "atlas",  "attic", "audio", "avoid",
    "awake",  "bacon", "badge",  "baker",  "basil",  "basin",  "beach", "beard",  "bench", "berry", "bison",
    "blade",  "blank", "blaze",  "bloom",  "board",  "bonus",  "boost", "brave",  "bread", "brick", "brook",
    "brush",  "cabin", "cable",  "camel",  "canal",  "candy",  "canoe", "cargo",  "carol", "cedar", "chalk",
    "charm",  "chess", "chief",  "cider",  "civic",  "clerk",  "cliff", "cloak",  "clock", "cloud", "coast",
    "cobra",  "comet", "coral",  "couch",  "crane",  "creek",  "crisp", "crown",  "cubic", "curve", "daisy",
    "dance",  "delta", "depot",  "diary",  "dingo",  "diver",  "dozen", "draft",  "drift", "eagle", "earth",
    "easel",  "elbow", "elder",  "ember",  "empty",  "entry",  "equal", "fable",  "fairy", "feast", "fence",
    "ferry",  "fiber", "field",  "flame",  "flint",  "float",  "flute", "focus",  "forge", "frost", "fruit",
    "gauge",  "ghost", "giant",  "glade",  "globe",  "grain",  "grape", "gravy",  "grove", "guide", "habit",
    "harbor", "hazel", "heart",  "hedge",  "heron",  "honey",  "horse", "hotel",  "ivory", "jelly", "jewel",
    "judge",  "juice", "kayak",  "kettle", "knack",  "koala",  "label", "lance",  "latch", "lemon", "level",
    "lilac",  "linen", "llama",  "lodge",  "lotus",  "lunar",  "magic", "mango",  "maple", "march", "medal",
    "melon",  "merit", "metal",  "mirth",  "model",  "molar",  "motor", "mural",  "nacho", "nerve", "noble",
    "north",  "novel", "nylon",  "oasis",  "ocean",  "olive",  "onion", "opera",  "orbit", "otter", "oxide",
    "paddle", "panda", "paper",  "patio",  "peach",  "pearl",  "pedal", "pilot",  "pixel", "plaza", "plume",
    "polar",  "pouch", "prism",  "pulse",  "quail",  "quartz", "quest", "quiet",  "radar", "raven", "relay",
    "ridge",  "rival", "river",  "robin",  "rocket", "rover",  "ruby",  "saddle", "salad", "sauce", "scale",
    "scout",  "shelf", "shore",  "silk",   "slate",  "solar",  "spark", "spice",  "squid", "stamp", "steam",
    "stone",  "storm", "sugar",  "swift",  "table",  "tango",  "thorn", "tiger",  "toast", "topaz", "torch",
    "tower",  "trail", "tulip",  "umber",  "unity",  "urban",  "valve", "velvet", "vivid", "vocal", "wagon",
    "waltz",  "whale", "wheat",  "window", "willow", "wizard", "yacht", "yodel",  "zebra", "zesty", "zinc",
    "zonal",  "acorn", "bamboo",
};

}  // namespace

// Each call draws its own salt, so the same secret hashed twice gives two different digests. Two
// hashes can therefore not be compared with each other; use matches().
SaltedHash SaltedHash::of(const QString& secret) {
    SaltedHash hash;
    hash.salt = randomBytes(16);
    hash.digest = digestOf(hash.salt, secret);
    return hash;
}

bool SaltedHash::matches(const QString& secret) const {
    // A default-constructed hash has no salt and so matches nothing, not even an empty secret.
    // wipeAccount() relies on this to switch off the password and the recovery key.
    return !salt.isEmpty() && sameBytes(digest, digestOf(salt, secret));
}

// The name is stored and indexed exactly as given, while userByName() searches for the trimmed,
// lower-case form. Pass it in that form, or the user cannot be found by name.
User& DevState::addUser(const QString& username) {
    User& user = m_users[++m_lastUserId];
    user.id = m_lastUserId;
    user.username = username;
    user.createdAt = QDateTime::currentDateTimeUtc();
    m_userIdsByName.insert(username, user.id);
    return user;
}

User* DevState::user(qint64 id) {
    auto it = m_users.find(id);
    return it == m_users.end() ? nullptr : &it->second;
}

User* DevState::userByName(const QString& username) {
    auto it = m_userIdsByName.constFind(username.trimmed().toLower());
    return it == m_userIdsByName.constEnd() ? nullptr : user(*it);
}

// The order matters: the old name has to leave the index and be retired while user.username still
// holds it. The id stays the same, so devices and chats that refer to the user need no change.
void DevState::renameUser(User& user, const QString& username) {
    m_userIdsByName.remove(user.username);
    m_retiredNames.insert(user.username);
    user.username = username;
    m_userIdsByName.insert(username, user.id);
}

// The device records stay and only their tokens go, so the pointers from devicesOf() remain valid
// through the loop.
void DevState::wipeAccount(User& user, bool deleteAccount) {
    for (Device* device : devicesOf(user.id)) {
        if (!device->signedIn()) continue;
        // Must come before revokeToken(), which clears the digest. wipedToken() later recognises
        // the device by this entry alone.
        m_wipedTokens.insert(device->tokenDigest);
        revokeToken(*device);
    }
    // Without deletion the name, password and recovery key are left as they were, so the user can
    // still be found and checked by them.
    if (!deleteAccount) return;
    m_userIdsByName.remove(user.username);
    m_retiredNames.insert(user.username);
    // The user record itself stays under its id, so references to it still resolve. The account is
    // closed by having no name in the index and by empty hashes that refuse every secret.
    user.password = SaltedHash();
    user.recoveryKey = SaltedHash();
    user.wipeCode.reset();
}

DevState::PersonalInvite* DevState::personalInvite(const QString& code) {
    const auto it = personalInvites.find(code);
    if (it == personalInvites.end()) return nullptr;
    // A null expiry means the invite has no end, so validity is tested before the comparison. The
    // invite stops at the very moment of expiresAt, and a run-out one is hidden here but stays in
    // the map.
    if (it->second.expiresAt.isValid() && it->second.expiresAt <= QDateTime::currentDateTimeUtc()) return nullptr;
    return &it->second;
}

bool DevState::wipedToken(QByteArrayView token) const {
    return !token.isEmpty() && m_wipedTokens.contains(tokenDigestOf(token));
}

// Normalises as userByName() does, so " Alice " is taken when "alice" is. Names retired by a
// rename or an account deletion count too.
bool DevState::nameTaken(const QString& username) const {
    const QString name = username.trimmed().toLower();
    return m_userIdsByName.contains(name) || m_retiredNames.contains(name);
}

User* DevState::userByContactLink(const QString& token) {
    // Users who never made a link have an empty contactLinkToken, so an empty argument would
    // otherwise return the first of them.
    if (token.isEmpty()) return nullptr;
    for (auto& [id, user] : m_users)
        if (user.contactLinkToken == token) return &user;
    return nullptr;
}

// The caller reads the clear token from the returned device to hand it out; the index knows only
// its digest. kMaxLinkedDevices is not checked here.
Device& DevState::addDevice(qint64 userId, const QString& name, const QString& platform) {
    Device& device = m_devices[++m_lastDeviceId];
    device.id = m_lastDeviceId;
    device.userId = userId;
    device.name = name;
    device.platform = platform;
    device.token = newToken();
    device.tokenDigest = tokenDigestOf(device.token);
    device.createdAt = QDateTime::currentDateTimeUtc();
    m_deviceIdsByToken.insert(device.tokenDigest, device.id);
    return device;
}

void DevState::announceLinkedDevice(const Device& device) {
    ServerEvent event;
    event.type = QStringLiteral("device_linked");
    event.payload = nlohmann::ordered_json{{"device_id", device.id},
                                           {"name", device.name.toStdString()},
                                           {"platform", device.platform.toStdString()},
                                           {"at", device.createdAt.toString(Qt::ISODateWithMs).toStdString()},
                                           {"needs_approval", true}};
    // Unlike queueEventForUser(), this passes over signed-out devices and the new device itself.
    // Each receiver gets its own copy with its own event id.
    for (Device* other : devicesOf(device.userId))
        if (other->id != device.id && other->signedIn()) queueEvent(other->id, event);
}

Device* DevState::device(qint64 id) {
    auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : &it->second;
}

Device* DevState::deviceByToken(QByteArrayView token) {
    if (token.isEmpty()) return nullptr;
    auto it = m_deviceIdsByToken.constFind(tokenDigestOf(token));
    return it == m_deviceIdsByToken.constEnd() ? nullptr : device(*it);
}

const ChatMember* Chat::memberOf(qint64 userId) const {
    for (const ChatMember& member : members)
        if (member.userId == userId) return &member;
    return nullptr;
}

ChatMember* Chat::memberOf(qint64 userId) {
    for (ChatMember& member : members)
        if (member.userId == userId) return &member;
    return nullptr;
}

// Someone who is not a member has no role and gets false.
bool Chat::runBy(qint64 userId) const {
    const ChatMember* member = memberOf(userId);
    return member && (member->role == QLatin1String("owner") || member->role == QLatin1String("admin"));
}

// Does nothing for a non-member, so a second call adds no second entry to pastMembers.
void DevState::dropMember(Chat& chat, qint64 userId, bool removed) {
    const ChatMember* member = chat.memberOf(userId);
    if (!member) return;
    // The member pointer leads into chat.members, so its id has to be copied out before the erase
    // below shifts or destroys that element.
    chat.pastMembers.push_back(Chat::PastMember{member->memberId, userId, QDateTime::currentDateTimeUtc(), removed});
    std::erase_if(chat.members, [userId](const ChatMember& m) { return m.userId == userId; });
    chat.updatedAt = QDateTime::currentDateTimeUtc();
}

bool Chat::anonymous() const {
    // The policy is free-form JSON. A missing key or a value that is not a boolean, such as the
    // text "true", counts as not anonymous; without the type check get<bool>() would throw.
    const auto names = policy.find("anonymous_names");
    return type == QLatin1String("group") && names != policy.end() && names->is_boolean() &&
           names->get<bool>();
}

// The other ids must be distinct and must not include the owner, since each one listed becomes a
// membership of its own. With the last member id at 20, owner 7 and others 8 and 9 become members
// 21, 22 and 23.
Chat& DevState::addChat(const QString& type, const QString& title, qint64 ownerId,
                        const QList<qint64>& otherUserIds) {
    const qint64 id = ++m_lastChatId;
    Chat& chat = m_chats[id];
    chat.id = id;
    chat.type = type;
    chat.title = title;
    chat.updatedAt = QDateTime::currentDateTimeUtc();
    chat.members.push_back(ChatMember{++m_lastMemberId, ownerId, QStringLiteral("owner")});
    for (qint64 userId : otherUserIds)
        chat.members.push_back(ChatMember{++m_lastMemberId, userId, QStringLiteral("member")});
    return chat;
}

Chat* DevState::chat(qint64 id) {
    auto it = m_chats.find(id);
    return it == m_chats.end() ? nullptr : &it->second;
}

std::vector<const Chat*> DevState::allChats() const {
    std::vector<const Chat*> chats;
    for (const auto& [id, chat] : m_chats) chats.push_back(&chat);
    return chats;
}

std::vector<const Chat*> DevState::chatsOf(qint64 userId) const {
    std::vector<const Chat*> chats;
    for (const auto& [id, chat] : m_chats)
        if (chat.memberOf(userId)) chats.push_back(&chat);
    return chats;
}

// The two ids must differ: with the same id twice, both membership tests pass for any direct chat
// of that user. If several chats fit, the one with the lowest id is returned.
const Chat* DevState::directChatBetween(qint64 userId, qint64 otherUserId) const {
    for (const auto& [id, chat] : m_chats)
        if (chat.type == QLatin1String("direct") && chat.memberOf(userId) && chat.memberOf(otherUserId))
            return &chat;
    return nullptr;
}

// Signed-out devices are included, so a caller that wants only active ones has to test signedIn().
std::vector<Device*> DevState::chatDevices(const Chat& chat) {
    std::vector<Device*> devices;
    for (const ChatMember& member : chat.members)
        for (Device* device : devicesOf(member.userId)) devices.push_back(device);
    return devices;
}

// May change the chat: the first question about a device in an anonymous chat creates its
// reference, and later calls return that same number.
qint64 DevState::deviceRefIn(Chat& chat, qint64 deviceId) {
    if (!chat.anonymous()) return deviceId;
    if (auto known = chat.chatRefs.find(deviceId); known != chat.chatRefs.end()) return known->second;
    // Random rather than counted, so a reference tells nothing about the device or when it joined.
    qint64 ref = 0;
    do {
        // Gives a number from 2^40 up to 2^41 - 1; a draw of 5 becomes 1099511627781. The loop
        // draws again if the number is already in use in any chat, not just this one.
        ref = kFirstChatRef + QRandomGenerator::system()->bounded(kFirstChatRef);
    } while (m_chatRefs.contains(ref));
    m_chatRefs.insert(ref);
    chat.chatRefs.emplace(deviceId, ref);
    return ref;
}

// Searches only devices of current members, so the reference of someone who left finds nothing. It
// creates no references: in an anonymous chat a device that deviceRefIn() has not numbered yet
// cannot be found, and a plain device id does not work.
Device* DevState::deviceByRef(Chat& chat, qint64 ref) {
    for (Device* device : chatDevices(chat)) {
        if (!chat.anonymous()) {
            if (device->id == ref) return device;
        } else if (auto known = chat.chatRefs.find(device->id);
                   known != chat.chatRefs.end() && known->second == ref) {
            return device;
        }
    }
    return nullptr;
}

QByteArray DevState::newToken() {
    return randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Here the device records go as well, unlike in revokeToken(), so any Device pointer or reference
// the caller still holds for this user becomes invalid.
void DevState::removeDevicesOf(qint64 userId) {
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        if (it->second.userId == userId) {
            // The index entry goes first, while the digest is still at hand. For a signed-out
            // device the digest is empty and nothing is removed.
            m_deviceIdsByToken.remove(it->second.tokenDigest);
            it = m_devices.erase(it);
        } else {
            ++it;
        }
    }
}

// The index is cleared by the digest, so that has to happen before the digest is emptied. The
// record remains: device() still finds it, and signedIn() turns false.
void DevState::revokeToken(Device& device) {
    m_deviceIdsByToken.remove(device.tokenDigest);
    device.token.clear();
    device.tokenDigest.clear();
}

QString DevState::newRecoveryKey() {
    QStringList words;
    // Every word is drawn independently, so a key may hold the same word twice.
    for (int i = 0; i < 12; ++i)
        words.append(QString::fromLatin1(kWords[QRandomGenerator::system()->bounded(int(kWords.size()))]));
    return words.join(' ');
}

// --- Inbox and event queues -----------------------------------------------------------------------

qint64 DevState::queueItem(qint64 deviceId, InboxItem item) {
    // One counter serves all devices, so a queue id is unique across the server and grows within
    // each inbox. Any id the caller put in the item is overwritten.
    item.queueId = ++m_lastQueueId;
    m_inboxes[deviceId].push_back(std::move(item));
    // Comes after the push, because a listener may read the inbox straight away and must find the
    // item there.
    notifyQueued(deviceId);
    return m_lastQueueId;
}

std::vector<Device*> DevState::devicesOf(qint64 userId) {
    std::vector<Device*> devices;
    for (auto& [id, device] : m_devices)
        if (device.userId == userId) devices.push_back(&device);
    return devices;
}

// Every device gets its own queue id: with the last id at 10, two devices get 11 and 12. Listeners
// run inside this walk over the devices, so they must not remove any.
void DevState::queueItemForUser(qint64 userId, const InboxItem& item) {
    for (const auto& [id, device] : m_devices)
        if (device.userId == userId) queueItem(id, item);
}

qint64 DevState::queueEvent(qint64 deviceId, ServerEvent event) {
    event.eventId = ++m_lastEventId;
    // A time set by the caller is kept, so an event can carry the moment it happened instead of
    // the moment it was queued.
    if (event.at.isEmpty()) event.at = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    m_events[deviceId].push_back(std::move(event));
    notifyQueued(deviceId);
    return m_lastEventId;
}

void DevState::queueEventForUser(qint64 userId, const ServerEvent& event) {
    for (const auto& [id, device] : m_devices)
        if (device.userId == userId) queueEvent(id, event);
}

const std::vector<InboxItem>& DevState::inbox(qint64 deviceId) const {
    // One shared empty list lets the method return a reference without creating an entry for a
    // device that has no queue. A returned reference follows later changes, so don't iterate over
    // it while queuing or acknowledging.
    static const std::vector<InboxItem> none;
    auto it = m_inboxes.find(deviceId);
    return it == m_inboxes.end() ? none : it->second;
}

const std::vector<ServerEvent>& DevState::events(qint64 deviceId) const {
    static const std::vector<ServerEvent> none;
    auto it = m_events.find(deviceId);
    return it == m_events.end() ? none : it->second;
}

// Entries go by their exact ids, not up to a highest one: acknowledging 11 and 13 in a queue of
// 11, 12 and 13 leaves 12 to be delivered again. The rest keep their order.
void DevState::acknowledge(qint64 deviceId, const QList<qint64>& queueIds, const QList<qint64>& eventIds) {
    if (auto it = m_inboxes.find(deviceId); it != m_inboxes.end())
        std::erase_if(it->second, [&](const InboxItem& item) { return queueIds.contains(item.queueId); });
    if (auto it = m_events.find(deviceId); it != m_events.end())
        std::erase_if(it->second, [&](const ServerEvent& event) { return eventIds.contains(event.eventId); });
}

// Ids start at 1 and are not reused while the state lives, so a late removeQueueListener() cannot
// hit a newer listener.
int DevState::addQueueListener(QueueListener listener) {
    m_queueListeners.emplace(++m_lastListenerId, std::move(listener));
    return m_lastListenerId;
}

void DevState::removeQueueListener(int id) {
    m_queueListeners.erase(id);
}

void DevState::notifyQueued(qint64 deviceId) {
    // Walk over the ids present now; a listener may add or remove listeners meanwhile.
    std::vector<int> ids;
    for (const auto& entry : m_queueListeners) ids.push_back(entry.first);
    for (int id : ids) {
        // Looked up afresh, since a listener called earlier in this round may have removed this
        // one. With ids 1, 2 and 3, if 1 removes 2, then only 1 and 3 are called; a listener added
        // meanwhile waits for the next notice.
        auto it = m_queueListeners.find(id);
        if (it == m_queueListeners.end()) continue;
        const QueueListener listener = it->second;  // a copy: the listener may remove itself
        listener(deviceId);
    }
}

// --- Real-time connection tokens ------------------------------------------------------------------

QByteArray DevState::issueRealtimeToken(qint64 deviceId) {
    const QByteArray token = newToken();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Forget expired tokens so the table does not grow without end.
    for (auto it = m_realtimeTokens.begin(); it != m_realtimeTokens.end();)
        it = it->expiresAt < now ? m_realtimeTokens.erase(it) : std::next(it);
    // The table keeps the digest and the caller alone gets the token. Tokens issued to the device
    // earlier stay valid until their own time runs out.
    m_realtimeTokens.insert(tokenDigestOf(token), {deviceId, now.addSecs(m_realtime.tokenTtlSeconds)});
    return token;
}

DevState::RealtimeTokenCheck DevState::checkRealtimeToken(QByteArrayView token) {
    if (token.isEmpty()) return {};
    auto it = m_realtimeTokens.constFind(tokenDigestOf(token));
    if (it == m_realtimeTokens.constEnd()) return {};
    // Counts whole seconds, so a token with less than one second left already counts as expired.
    const qint64 left = QDateTime::currentDateTimeUtc().secsTo(it->expiresAt);
    // The device is also null when the token is known but its device has since been removed. For
    // an expired token secondsLeft is 0 rather than negative.
    return {device(it->deviceId), left <= 0, qMax<qint64>(left, 0)};
}

// A second call for the same path replaces the first; the counts do not add up.
void DevState::failNext(const QByteArray& path, int status, int count) {
    m_outages.insert(path, Outage{status, count});
}

// With a count of 2, the first call leaves 1, the second returns the status and erases the entry,
// and the third finds none. A count of 0 or less still fails one request.
std::optional<int> DevState::takeFailure(const QByteArray& path) {
    auto outage = m_outages.find(path);
    if (outage == m_outages.end()) return std::nullopt;
    // Read before the erase below, which invalidates the iterator.
    const int status = outage->status;
    if (--outage->count <= 0) m_outages.erase(outage);
    return status;
}

}  // namespace dev

namespace dev {

QString Channel::roleOf(qint64 userId) const {
    // Tested first, so an owner who is also listed among the admins is still "owner".
    if (userId == ownerId) return QStringLiteral("owner");
    if (admins.contains(userId)) return QStringLiteral("admin");
    return QString();
}

// The first call for a user picks a name and stores it in nicknames; every later call returns the
// stored one, so a commenter keeps the same name in this channel.
QString Channel::nicknameOf(qint64 userId) {
    if (const auto known = nicknames.find(userId); known != nicknames.end()) return known->second;
    static const std::array<const char*, 16> kFirst = {"Amber", "Brave", "Calm",  "Clever", "Gentle", "Golden",
                                                       "Happy", "Kind",  "Lucky", "Merry",  "Quiet",  "Rapid",
                                                       "Silver", "Sunny", "Swift", "Wise"};
    static const std::array<const char*, 16> kSecond = {"Badger", "Falcon", "Fox",    "Heron", "Koala", "Lynx",
                                                        "Marten", "Otter",  "Owl",    "Panda", "Puffin", "Raven",
                                                        "Robin",  "Seal",   "Tiger",  "Wren"};
    // Uniqueness is checked within this channel only; another channel may use the same names.
    QSet<QString> used;
    for (const auto& [id, name] : nicknames) used.insert(name);
    QString name;
    // There are 16 times 16, or 256, plain names, and 32 draws bound the search when many are
    // taken. If the last draw is taken too, the loop below numbers it: "Calm Otter" becomes "Calm
    // Otter 2", then "Calm Otter 3", because only the first two words are kept before each new
    // number.
    for (int attempt = 0; attempt < 32 && (name.isEmpty() || used.contains(name)); ++attempt)
        name = QStringLiteral("%1 %2").arg(QLatin1String(kFirst[QRandomGenerator::system()->bounded(16)]),
                                          QLatin1String(kSecond[QRandomGenerator::system()->bounded(16)]));
    // A crowded channel numbers its names.
    for (int n = 2; used.contains(name); ++n) name = QStringLiteral("%1 %2").arg(name.section(u' ', 0, 1)).arg(n);
    nicknames.emplace(userId, name);
    return name;
}

Channel& DevState::addChannel(const QString& kind, qint64 ownerId) {
    // Leaves out I, O, l, o, 0 and 1, which are easily misread. That makes 56 characters; the
    // "sizeof - 1" below keeps the closing null byte from being drawn.
    static constexpr char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
    QString code;
    // Draws again until no channel has the code. This has to finish before the new channel enters
    // the map.
    do {
        code.clear();
        for (int i = 0; i < 12; ++i)
            code.append(QLatin1Char(kLetters[QRandomGenerator::system()->bounded(int(sizeof kLetters - 1))]));
    } while (channelByCode(code));
    Channel& channel = m_channels[++m_lastChannelId];
    channel.id = m_lastChannelId;
    channel.code = code;
    channel.kind = kind;
    channel.ownerId = ownerId;
    channel.followers.insert(ownerId);
    channel.createdAt = QDateTime::currentDateTimeUtc();
    return channel;
}

Channel* DevState::channel(qint64 id) {
    auto it = m_channels.find(id);
    return it == m_channels.end() ? nullptr : &it->second;
}

// Compares exactly, including case, as codes mix upper and lower case.
Channel* DevState::channelByCode(const QString& code) {
    for (auto& [id, channel] : m_channels)
        if (channel.code == code) return &channel;
    return nullptr;
}

void DevState::announceChannel(const Channel& channel) {
    if (!m_channelListener) return;
    // A set, so someone who both follows and administers the channel counts once and each of their
    // devices is told once. The listener runs inside the walk over the devices and must not remove
    // any.
    QSet<qint64> users = channel.followers;
    users.insert(channel.ownerId);
    users.unite(channel.admins);
    for (const auto& [id, device] : m_devices)
        if (users.contains(device.userId)) m_channelListener(id);
}

std::vector<Channel*> DevState::allChannels() {
    std::vector<Channel*> list;
    for (auto& [id, channel] : m_channels) list.push_back(&channel);
    return list;
}

// The direction matters: this reads the list the owner chose, and being on it gives the owner
// nothing in return. A new entry has canWatch on but accepted off, so it grants nothing until the
// contact agrees.
bool DevState::watches(qint64 ownerId, qint64 userId) const {
    const auto found = trustedContacts.find(ownerId);
    if (found == trustedContacts.end()) return false;
    for (const TrustedContact& contact : found->second)
        if (contact.userId == userId && contact.accepted && contact.canWatch) return true;
    return false;
}

void DevState::sweepCheckins() {
    // Uses the check-in clock with its skew: at 600 seconds ahead, a check-in due at 12:00 is
    // missed from 11:50 real time.
    const QDateTime now = checkinNow();
    for (auto& [id, checkin] : checkins) {
        if (checkin.missed || checkin.dueAt > now) continue;
        // Set before the contacts are looked up, so a check-in is handled once even if its owner
        // has none; a contact added later hears nothing of it.
        checkin.missed = true;
        const User* owner = user(checkin.ownerId);
        ServerEvent event;
        event.type = QStringLiteral("checkin_missed");
        event.payload = nlohmann::ordered_json{{"checkin_id", id},
                                               {"username", owner ? owner->username.toStdString() : std::string()}};
        // The message and location keys are left out altogether when the owner gave none, rather
        // than sent empty.
        if (checkin.message) event.payload["message"] = checkin.message->toStdString();
        if (checkin.location) event.payload["location"] = checkin.location->toStdString();
        // Having no contacts ends this check-in only; the sweep goes on with the next. Among the
        // contacts, those who have not accepted or have autoAlert off are passed over.
        const auto contacts = trustedContacts.find(checkin.ownerId);
        if (contacts == trustedContacts.end()) continue;
        for (const TrustedContact& contact : contacts->second)
            if (contact.accepted && contact.autoAlert) queueEventForUser(contact.userId, event);
    }
}

}  // namespace dev
