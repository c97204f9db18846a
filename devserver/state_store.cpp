/*
 * Keeps the whole DevState in one SQLite file, with a JSON text in each row of state. The put and
 * get overloads turn values into JSON and back, the visitFields lists name what is saved, and
 * StateCodec applies both to the state as a whole. The store remembers the row texts and media ids
 * it last read or committed, and a save writes only what differs from them. So the order is open,
 * then load into a freshly made state, then save as often as needed; without the load, a save
 * could not tell which old rows to delete.
 */
#include "devserver/state_store.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "devserver/state.h"

namespace dev {

using Json = nlohmann::ordered_json;

// --- Values to JSON and back ----------------------------------------------------------------------
//
// put writes a value into a JSON value; get reads it back and throws when the JSON does not hold that
// kind of value. Structures list their members once, in a visitFields function, for both directions; a
// member missing from a saved row keeps its default, so rows written before a member was added still load.

namespace {

void put(Json& j, bool v) { j = v; }
void put(Json& j, int v) { j = v; }
void put(Json& j, qint64 v) { j = v; }
void put(Json& j, const QString& v) { j = v.toStdString(); }
// JSON text has to be valid UTF-8, which raw bytes need not be, so they travel as base64: the
// bytes 01 02 03 become AQID.
void put(Json& j, const QByteArray& v) { j = v.toBase64().toStdString(); }
// Times are brought to UTC first, so one moment gives one text whatever zone it was held in: 10:00
// at two hours east of UTC is written as 08:00:00.000Z. An invalid time becomes null.
void put(Json& j, const QDateTime& v) {
    if (v.isValid())
        j = v.toUTC().toString(Qt::ISODateWithMs).toStdString();
    else
        j = nullptr;
}
// A member that is JSON already is nested as it is, not as quoted text.
void put(Json& j, const Json& v) { j = v; }

void get(const Json& j, bool& v) { v = j.get<bool>(); }
void get(const Json& j, int& v) { v = j.get<int>(); }
void get(const Json& j, qint64& v) { v = j.get<qint64>(); }
void get(const Json& j, QString& v) { v = QString::fromStdString(j.get<std::string>()); }
void get(const Json& j, QByteArray& v) { v = QByteArray::fromBase64(QByteArray::fromStdString(j.get<std::string>())); }
// Null brings back an invalid time, the counterpart of put, so an unset time loads without an
// error while a text that does not parse throws.
void get(const Json& j, QDateTime& v) {
    if (j.is_null()) {
        v = QDateTime();
        return;
    }
    v = QDateTime::fromString(QString::fromStdString(j.get<std::string>()), Qt::ISODateWithMs);
    if (!v.isValid()) throw std::runtime_error("a time that cannot be read");
}
void get(const Json& j, Json& v) { v = j; }

// Keys of maps: ids as decimal text, texts as they are, bytes as base64.
std::string keyText(qint64 key) { return std::to_string(key); }
std::string keyText(const QString& key) { return key.toStdString(); }
// Base64 can contain a slash, which also separates member and key in a row name; load copes by
// cutting at the first slash only.
std::string keyText(const QByteArray& key) { return key.toBase64().toStdString(); }
// std::stoll stops at the first character that is not a digit and reports how far it got. For
// "12ab" it gives 12 with used at 2, and the length of 4 shows that the text was no id.
void keyFrom(const std::string& text, qint64& key) {
    std::size_t used = 0;
    key = std::stoll(text, &used);
    if (used != text.size()) throw std::runtime_error("an id that cannot be read");
}
void keyFrom(const std::string& text, QString& key) { key = QString::fromStdString(text); }
void keyFrom(const std::string& text, QByteArray& key) {
    key = QByteArray::fromBase64(QByteArray::fromStdString(text));
}

// Declared ahead of the definitions because containers nest in each other. A template body sees
// only the overloads declared before it, and argument-dependent lookup would not find these for Qt
// or std types, so a vector of optionals, say, would not compile without this list.
template <class T> void put(Json& j, const std::vector<T>& v);
template <class T> void get(const Json& j, std::vector<T>& v);
template <class T> void put(Json& j, const QList<T>& v);
template <class T> void get(const Json& j, QList<T>& v);
template <class T> void put(Json& j, const QSet<T>& v);
template <class T> void get(const Json& j, QSet<T>& v);
template <class T> void put(Json& j, const std::optional<T>& v);
template <class T> void get(const Json& j, std::optional<T>& v);
template <class A, class B> void put(Json& j, const std::pair<A, B>& v);
template <class A, class B> void get(const Json& j, std::pair<A, B>& v);
template <class K, class V> void put(Json& j, const std::map<K, V>& v);
template <class K, class V> void get(const Json& j, std::map<K, V>& v);
template <class K, class V> void put(Json& j, const QHash<K, V>& v);
template <class K, class V> void get(const Json& j, QHash<K, V>& v);

// A structure with a visitFields function.
template <class T>
concept Visitable = requires(T& t) { visitFields(t, [](const char*, auto&) {}); };

// ordered_json keeps names in the order visitFields gives them, so an unchanged record gives the
// same text again, which save relies on when it compares rows. The visitFields overloads stand
// further down, yet they are found when the template is used, through the namespace of T.
template <Visitable T>
void put(Json& j, const T& v) {
    j = Json::object();
    // visitFields only reads the members here.
    visitFields(const_cast<T&>(v), [&j](const char* name, const auto& member) { put(j[name], member); });
}

// Names in the JSON that visitFields does not list are passed over. A member taken out of a list
// therefore does not stop old rows from loading, and its value disappears with the next save.
template <Visitable T>
void get(const Json& j, T& v) {
    // find on a JSON value that is not an object just reports nothing found, so without this check
    // a damaged record would load silently as one full of defaults.
    if (!j.is_object()) throw std::runtime_error("a record that is not an object");
    visitFields(v, [&j](const char* name, auto& member) {
        if (const auto it = j.find(name); it != j.end()) get(*it, member);
    });
}

// emplace_back appends a null and returns a reference to it, which put then fills in place. An
// empty list is written as [] and not as null, so get can read it back.
template <class T>
void put(Json& j, const std::vector<T>& v) {
    j = Json::array();
    for (const T& item : v) put(j.emplace_back(), item);
}

template <class T>
void get(const Json& j, std::vector<T>& v) {
    v.clear();
    // get_ref throws unless the value is an array. A plain loop over the JSON value would also
    // accept an object and walk through its members.
    for (const Json& item : j.get_ref<const Json::array_t&>()) get(item, v.emplace_back());
}

template <class T>
void put(Json& j, const QList<T>& v) {
    j = Json::array();
    for (const T& item : v) put(j.emplace_back(), item);
}

template <class T>
void get(const Json& j, QList<T>& v) {
    v.clear();
    for (const Json& item : j.get_ref<const Json::array_t&>()) get(item, v.emplace_back());
}

// Sets are written sorted, so that a set that did not change gives the same text.
template <class T>
void put(Json& j, const QSet<T>& v) {
    // The same QSet can hand out its items in another order in the next run, hence the sorted
    // copy: 3, 1, 2 is written as [1,2,3]. The item type needs operator< for this.
    std::vector<T> items(v.begin(), v.end());
    std::sort(items.begin(), items.end());
    put(j, items);
}

template <class T>
void get(const Json& j, QSet<T>& v) {
    std::vector<T> items;
    get(j, items);
    v = QSet<T>(items.begin(), items.end());
}

template <class T>
void put(Json& j, const std::optional<T>& v) {
    if (v)
        put(j, *v);
    else
        j = nullptr;
}

template <class T>
void get(const Json& j, std::optional<T>& v) {
    if (j.is_null()) {
        v.reset();
        return;
    }
    // Read into a local first, so that v keeps what it held if the read throws.
    T value{};
    get(j, value);
    v = std::move(value);
}

template <class A, class B>
void put(Json& j, const std::pair<A, B>& v) {
    j = Json::array();
    put(j.emplace_back(), v.first);
    put(j.emplace_back(), v.second);
}

// at throws for a value that is not an array and for a missing item, so a pair cut short is an
// error and not a half-filled value.
template <class A, class B>
void get(const Json& j, std::pair<A, B>& v) {
    get(j.at(0), v.first);
    get(j.at(1), v.second);
}

// JSON object names are texts, so each key goes through keyText. A new key type needs a keyText
// and a matching keyFrom that turns the text back into the same key.
template <class K, class V>
void put(Json& j, const std::map<K, V>& v) {
    j = Json::object();
    for (const auto& [key, value] : v) put(j[keyText(key)], value);
}

template <class K, class V>
void get(const Json& j, std::map<K, V>& v) {
    // items also walks arrays and gives the positions "0", "1" and so on as keys, so without this
    // check a list would load as a map with made-up ids.
    if (!j.is_object()) throw std::runtime_error("a map that is not an object");
    v.clear();
    for (const auto& [text, item] : j.items()) {
        K key{};
        keyFrom(text, key);
        get(item, v[key]);
    }
}

// Hashes are written in key order, like sets.
template <class K, class V>
void put(Json& j, const QHash<K, V>& v) {
    // The copy into a std::map does the sorting: ids 10 and 2 are written as 2, then 10. In the
    // hash's own order the text could change between runs, and save would rewrite rows whose
    // content is the same.
    put(j, std::map<K, V>(v.keyValueBegin(), v.keyValueEnd()));
}

template <class K, class V>
void get(const Json& j, QHash<K, V>& v) {
    // The map overload does the reading and checks the keys. The hash is cleared only once that
    // has succeeded, so a throw leaves it untouched.
    std::map<K, V> items;
    get(j, items);
    v.clear();
    for (auto& [key, value] : items) v.insert(key, std::move(value));
}

}  // namespace

// The member's name in the source becomes its name in the saved JSON. Renaming a member therefore
// cuts it off from the value already in the file, and it loads with its default.
#define DEV_FIELD(member) f(#member, s.member);

// In this list and those that follow, a member left out is neither written nor read, so after a
// restart it has its default again.
template <class F> void visitFields(SaltedHash& s, F&& f) {
    DEV_FIELD(salt) DEV_FIELD(digest)
}

template <class F> void visitFields(User& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(username) DEV_FIELD(displayName) DEV_FIELD(email) DEV_FIELD(ageBand)
    DEV_FIELD(password) DEV_FIELD(recoveryKey) DEV_FIELD(avatarVisibility) DEV_FIELD(readReceipts)
    DEV_FIELD(lastSeenVisibility) DEV_FIELD(groupsFrom) DEV_FIELD(createdAt) DEV_FIELD(backupKey)
    DEV_FIELD(passwordOff) DEV_FIELD(deleteOn) DEV_FIELD(usernameChangedAt) DEV_FIELD(about) DEV_FIELD(avatar)
    DEV_FIELD(avatarVersion) DEV_FIELD(emailAsked) DEV_FIELD(contactPin) DEV_FIELD(contactLinkToken)
    DEV_FIELD(wipeCode) DEV_FIELD(wipeDeletesAccount) DEV_FIELD(admin)
}

// The token itself is never saved, only its digest.
template <class F> void visitFields(Device& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(userId) DEV_FIELD(name) DEV_FIELD(platform) DEV_FIELD(tokenDigest)
    DEV_FIELD(createdAt) DEV_FIELD(lastSeenAt) DEV_FIELD(identityKey) DEV_FIELD(mlsOn) DEV_FIELD(keyPackages)
    DEV_FIELD(lastResortPackage)
}

template <class F> void visitFields(ChatMember& s, F&& f) {
    DEV_FIELD(memberId) DEV_FIELD(userId) DEV_FIELD(role)
}

template <class F> void visitFields(Chat::PastMember& s, F&& f) {
    DEV_FIELD(memberId) DEV_FIELD(userId) DEV_FIELD(leftAt) DEV_FIELD(removed)
}

template <class F> void visitFields(Chat::JoinRequest& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(userId)
}

// m_chats is split by entry, so everything listed here shares one row: a change to any one member
// rewrites that chat's text and leaves the rows of other chats alone.
template <class F> void visitFields(Chat& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(type) DEV_FIELD(title) DEV_FIELD(policy) DEV_FIELD(members) DEV_FIELD(updatedAt)
    DEV_FIELD(mlsEpoch) DEV_FIELD(mlsCommits) DEV_FIELD(mlsDevices) DEV_FIELD(chatKeyPackages)
    DEV_FIELD(chatDeviceKeys) DEV_FIELD(chatRefs) DEV_FIELD(messageIdsByClient) DEV_FIELD(callLink)
    DEV_FIELD(callVideo) DEV_FIELD(leftBehind) DEV_FIELD(requestFor) DEV_FIELD(createdBy) DEV_FIELD(description)
    DEV_FIELD(avatar) DEV_FIELD(avatarVersion) DEV_FIELD(locked) DEV_FIELD(callRecording) DEV_FIELD(family)
    DEV_FIELD(communityId) DEV_FIELD(announce) DEV_FIELD(copyOf) DEV_FIELD(copyFrom) DEV_FIELD(prefs)
    DEV_FIELD(pastMembers) DEV_FIELD(joinRequests)
}

template <class F> void visitFields(InboxItem& s, F&& f) {
    DEV_FIELD(queueId) DEV_FIELD(chatId) DEV_FIELD(messageId) DEV_FIELD(ciphertext) DEV_FIELD(senderMemberId)
    DEV_FIELD(sentAt) DEV_FIELD(senderAdmin)
}

template <class F> void visitFields(MessageReceipts& s, F&& f) {
    DEV_FIELD(chatId) DEV_FIELD(senderUserId) DEV_FIELD(deliveredAt) DEV_FIELD(readAt)
}

template <class F> void visitFields(ServerEvent& s, F&& f) {
    DEV_FIELD(eventId) DEV_FIELD(type) DEV_FIELD(chatId) DEV_FIELD(payload) DEV_FIELD(at)
}

template <class F> void visitFields(ChannelComment& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(authorId) DEV_FIELD(body) DEV_FIELD(ciphertext) DEV_FIELD(createdAt)
}

template <class F> void visitFields(ChannelPost& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(authorId) DEV_FIELD(kind) DEV_FIELD(body) DEV_FIELD(ciphertext) DEV_FIELD(poll)
    DEV_FIELD(pollOptions) DEV_FIELD(hasFile) DEV_FIELD(file) DEV_FIELD(fileName) DEV_FIELD(createdAt)
    DEV_FIELD(publishAt) DEV_FIELD(comments) DEV_FIELD(editedAt) DEV_FIELD(reactions) DEV_FIELD(votes)
    DEV_FIELD(viewers)
}

template <class F> void visitFields(ChannelKeyEnvelope& s, F&& f) {
    DEV_FIELD(envelope) DEV_FIELD(deviceIds)
}

// The posts are nested in the channel's own row, together with their comments, reactions and
// votes, so one new comment rewrites the text of the whole channel.
template <class F> void visitFields(Channel& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(code) DEV_FIELD(kind) DEV_FIELD(ownerId) DEV_FIELD(admins) DEV_FIELD(followers)
    DEV_FIELD(settings) DEV_FIELD(posts) DEV_FIELD(envelopes) DEV_FIELD(replies) DEV_FIELD(createdAt)
    DEV_FIELD(notified) DEV_FIELD(photo) DEV_FIELD(photoVersion) DEV_FIELD(verified) DEV_FIELD(verification)
    DEV_FIELD(verificationCode) DEV_FIELD(nicknames)
}

// The bytes go to a table of their own.
template <class F> void visitFields(MediaBlob& s, F&& f) {
    DEV_FIELD(chatId) DEV_FIELD(uploaderDeviceId) DEV_FIELD(viewOnce) DEV_FIELD(waitingDevices)
    DEV_FIELD(statusOwner) DEV_FIELD(statusAudience)
}

template <class F> void visitFields(DevState::DeviceHistory& s, F&& f) {
    DEV_FIELD(bytes) DEV_FIELD(sealedKey) DEV_FIELD(fromDeviceId)
}

template <class F> void visitFields(DevState::HistoryApproval& s, F&& f) {
    DEV_FIELD(byDeviceId) DEV_FIELD(approve)
}

template <class F> void visitFields(DevState::HistoryShare& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(chatId) DEV_FIELD(intoChat) DEV_FIELD(fromUserId) DEV_FIELD(toUserId) DEV_FIELD(mode)
    DEV_FIELD(bytes) DEV_FIELD(sealedKey) DEV_FIELD(count) DEV_FIELD(takenBy)
}

template <class F> void visitFields(DevState::Seed& s, F&& f) {
    DEV_FIELD(deviceId) DEV_FIELD(userId) DEV_FIELD(chatId) DEV_FIELD(complete) DEV_FIELD(bytes)
}

template <class F> void visitFields(DevState::CatalogueEntry& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(name) DEV_FIELD(price) DEV_FIELD(description) DEV_FIELD(photo) DEV_FIELD(photoVersion)
}

template <class F> void visitFields(DevState::Business& s, F&& f) {
    DEV_FIELD(on) DEV_FIELD(profile) DEV_FIELD(items)
}

template <class F> void visitFields(DevState::BugReport& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(userId) DEV_FIELD(clientId) DEV_FIELD(note) DEV_FIELD(context) DEV_FIELD(shot)
    DEV_FIELD(shotName) DEV_FIELD(status) DEV_FIELD(reply)
}

template <class F> void visitFields(DevState::Invite& s, F&& f) {
    DEV_FIELD(code) DEV_FIELD(chatId) DEV_FIELD(needsApproval) DEV_FIELD(expiresAt) DEV_FIELD(createdAt)
}

template <class F> void visitFields(DevState::PersonalInvite& s, F&& f) {
    DEV_FIELD(code) DEV_FIELD(ownerId) DEV_FIELD(uses) DEV_FIELD(createdAt) DEV_FIELD(expiresAt)
}

template <class F> void visitFields(DevState::AdminAlert& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(level) DEV_FIELD(title) DEV_FIELD(message) DEV_FIELD(acknowledged)
}

template <class F> void visitFields(DevState::TrustedContact& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(userId) DEV_FIELD(accepted) DEV_FIELD(canWatch) DEV_FIELD(autoAlert)
    DEV_FIELD(shareLocation) DEV_FIELD(locationUnseen)
}

template <class F> void visitFields(DevState::Checkin& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(ownerId) DEV_FIELD(dueAt) DEV_FIELD(message) DEV_FIELD(location) DEV_FIELD(missed)
}

template <class F> void visitFields(DevState::Community& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(name) DEV_FIELD(description) DEV_FIELD(ownerId) DEV_FIELD(announceChatId)
    DEV_FIELD(chatIds)
}

template <class F> void visitFields(DevState::PanicSegment& s, F&& f) {
    DEV_FIELD(bytes) DEV_FIELD(sha256) DEV_FIELD(offsetMs) DEV_FIELD(durationMs) DEV_FIELD(expected)
}

template <class F> void visitFields(DevState::PanicRecording& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(ownerId) DEV_FIELD(deviceId) DEV_FIELD(sealedKey) DEV_FIELD(location)
    DEV_FIELD(locations) DEV_FIELD(segments) DEV_FIELD(arrivals) DEV_FIELD(ended) DEV_FIELD(startedAt)
    DEV_FIELD(addedKeys) DEV_FIELD(copies) DEV_FIELD(piecesDropped) DEV_FIELD(deletesAt)
}

template <class F> void visitFields(PhoneBook::Held& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(userId) DEV_FIELD(request) DEV_FIELD(deviceName) DEV_FIELD(platform) DEV_FIELD(readyAt)
    DEV_FIELD(cancelled)
}

// Written as an object even with a single member, so that another can be added later and the old
// rows still load.
template <class F> void visitFields(PhoneBook::Ticket& s, F&& f) {
    DEV_FIELD(userId)
}

template <class F> void visitFields(PhoneBook::Reverse& s, F&& f) {
    DEV_FIELD(id) DEV_FIELD(userId) DEV_FIELD(text) DEV_FIELD(status) DEV_FIELD(phone)
}

template <class F> void visitFields(PhoneBook::Adding& s, F&& f) {
    DEV_FIELD(phone) DEV_FIELD(code)
}

// The phone clock, the wait and the ways offered are the server's settings, not its state.
template <class F> void visitFields(PhoneBook& s, F&& f) {
    DEV_FIELD(numbers) DEV_FIELD(discoverable) DEV_FIELD(outbox) DEV_FIELD(signInCodes) DEV_FIELD(tickets)
    DEV_FIELD(held) DEV_FIELD(reverses) DEV_FIELD(adding) DEV_FIELD(lastHeldId)
}

template <class F> void visitFields(DevState::RealtimeToken& s, F&& f) {
    DEV_FIELD(deviceId) DEV_FIELD(expiresAt)
}

// What DevState holds beyond the settings given at start (and beyond what lasts only a moment: sign-up
// puzzles, QR sign-ins, presence, test outages), each member under its own name. The members named in
// kSplit are maps written one row per entry.
struct StateCodec {
    // encode and decode both walk this list, so a member missing from it does not survive a
    // restart. The "last" ids are saved beside the maps; otherwise a restored state would hold its
    // records but start those ids from their defaults.
    template <class F>
    static void visitState(DevState& s, F&& f) {
        DEV_FIELD(m_users) DEV_FIELD(m_userIdsByName) DEV_FIELD(m_retiredNames) DEV_FIELD(m_wipedTokens)
        DEV_FIELD(m_devices) DEV_FIELD(m_deviceIdsByToken) DEV_FIELD(m_lastUserId) DEV_FIELD(m_lastDeviceId)
        DEV_FIELD(m_chats) DEV_FIELD(m_lastChatId) DEV_FIELD(m_lastMemberId) DEV_FIELD(m_chatRefs)
        DEV_FIELD(m_channels) DEV_FIELD(m_lastChannelId) DEV_FIELD(m_lastChannelPostId)
        DEV_FIELD(m_lastChannelCommentId) DEV_FIELD(m_inboxes) DEV_FIELD(m_events) DEV_FIELD(m_lastQueueId)
        DEV_FIELD(m_lastEventId)
        DEV_FIELD(receipts) DEV_FIELD(mediaFetched) DEV_FIELD(histories) DEV_FIELD(historyApprovals)
        DEV_FIELD(historyShares) DEV_FIELD(lastHistoryShareId) DEV_FIELD(seeds) DEV_FIELD(lastMessageId)
        DEV_FIELD(businesses) DEV_FIELD(lastCatalogueId) DEV_FIELD(statusAudiences) DEV_FIELD(bugReports)
        DEV_FIELD(invites) DEV_FIELD(personalInvites) DEV_FIELD(adminAlerts) DEV_FIELD(trustedContacts)
        DEV_FIELD(lastTrustedContactId) DEV_FIELD(checkins) DEV_FIELD(lastCheckinId) DEV_FIELD(communities)
        DEV_FIELD(lastJoinRequestId) DEV_FIELD(panicRecordings) DEV_FIELD(lastPanicId)
        DEV_FIELD(panicCopiesWanted) DEV_FIELD(blocks) DEV_FIELD(phones) DEV_FIELD(reports)
        f("media", s.media.m_blobs);
        // The names for the media members are spelled out because they sit inside s.media:
        // DEV_FIELD would turn the whole expression into the name.
        f("mediaGone", s.media.m_gone);
        // Connection tokens, by digest like the devices' tokens, so connections come back after a restart.
        f("m_realtimeTokens", s.m_realtimeTokens);
    }

    static bool split(const std::string& member) {
        // These names must match those in visitState. Adding one is harmless to old files: its
        // single row still loads, and the next save replaces it with one row per entry. Taking one
        // out is not: load no longer joins its rows, decode passes over them, and the next save
        // deletes them.
        static const std::set<std::string> kSplit{"m_users",   "m_devices", "m_chats", "m_channels",
                                                  "m_inboxes", "m_events",  "receipts", "media",
                                                  "panicRecordings", "historyShares", "histories"};
        return kSplit.contains(member);
    }

    // The complete state is turned into JSON at every save; the saving in work comes afterwards,
    // when save compares the texts. The const_cast is sound because put takes each member as
    // const.
    static Json encode(const DevState& state) {
        Json whole = Json::object();
        visitState(const_cast<DevState&>(state),
                   [&whole](const char* name, const auto& member) { put(whole[name], member); });
        return whole;
    }

    // A member without an entry in whole is left as it is, not cleared. A throw stops the walk, so
    // the members before it are already filled and those after it are not.
    static void decode(const Json& whole, DevState& state) {
        visitState(state, [&whole](const char* name, auto& member) {
            const auto it = whole.find(name);
            if (it == whole.end()) return;
            try {
                get(*it, member);
            } catch (const std::exception& error) {
                // Puts the member's name in front, so that the message reads, for instance,
                // "m_inboxes: a map that is not an object".
                throw std::runtime_error(std::string(name) + ": " + error.what());
            }
        });
    }

    // decode creates these entries without their bytes; load and save use this access to move the
    // bytes between the entries and the media_files table.
    static const std::map<QString, MediaBlob>& media(const DevState& state) { return state.media.m_blobs; }
    static std::map<QString, MediaBlob>& media(DevState& state) { return state.media.m_blobs; }
};

#undef DEV_FIELD

// --- The file -------------------------------------------------------------------------------------

namespace {

// The layout this devserver writes; a file of a later one is refused rather than misread.
constexpr int kVersion = 1;

// SQLite keeps one message per connection, about the most recent call, so this has to be read
// before anything else is run on db.
QString lastError(sqlite3* db) {
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// Runs the statements in sql one after another and stops at the first that fails. The error text
// is set only on failure, and any rows are dropped, since no callback is given.
bool exec(sqlite3* db, const char* sql, QString& error) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = lastError(db);
    return false;
}

// One prepared statement, finalised when it goes.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        // A failed prepare leaves a null statement, which ok reports and which sqlite3_finalize
        // accepts, so the destructor needs no check.
        if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK) m_statement = nullptr;
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    // A copy would share the handle, and both destructors would finalise it.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_statement != nullptr; }
    // SQLITE_TRANSIENT makes SQLite take its own copy at once. save relies on this when it passes
    // id.toStdString(), a temporary that is gone before run is called.
    void bindText(int index, const std::string& text) {
        sqlite3_bind_text(m_statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    void bindBlob(int index, const QByteArray& bytes) {
        sqlite3_bind_blob64(m_statement, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
    }
    // Runs a statement that gives no rows, ready to run again with new values.
    bool run() {
        // The result is kept before the reset, which makes the statement usable again after
        // success and failure alike. Clearing the bindings drops SQLite's copies, which can be
        // large for media bytes.
        const int result = sqlite3_step(m_statement);
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        return result == SQLITE_DONE;
    }
    // Steps through the rows of a query: true while there is one.
    bool next(bool& failed) {
        // False means either the end of the rows or an error, and only failed tells them apart, so
        // callers check it after their loop.
        const int result = sqlite3_step(m_statement);
        failed = result != SQLITE_ROW && result != SQLITE_DONE;
        return result == SQLITE_ROW;
    }
    std::string text(int column) const {
        // The text is fetched before its length because sqlite3_column_bytes counts the bytes of
        // the form the value was last converted to. Using that length also keeps any zero
        // characters inside the text.
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return bytes ? std::string(bytes, std::size_t(sqlite3_column_bytes(m_statement, column))) : std::string();
    }
    QByteArray blob(int column) const {
        // SQLite returns a null pointer for a blob of no length as well, so an empty file comes
        // back as an empty array.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
        return bytes ? QByteArray(bytes, sqlite3_column_bytes(m_statement, column)) : QByteArray();
    }
    int integer(int column) const { return sqlite3_column_int(m_statement, column); }

private:
    sqlite3_stmt* m_statement = nullptr;
};

}  // namespace

// sqlite3_close refuses while statements are still open; the Statement objects are locals of open,
// load and save, so none is left here.
StateStore::~StateStore() {
    sqlite3_close(m_db);
}

std::unique_ptr<StateStore> StateStore::open(const QString& path, QString& error) {
    // Asked before sqlite3_open_v2, which creates a missing file. Only a new file gets its
    // permissions set; those of an existing file stay as they are.
    const bool existed = QFileInfo::exists(path);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, to carry the message,
        // and it has to be closed. It is null only when memory ran out, and closing null does
        // nothing.
        error = db ? lastError(db) : QStringLiteral("out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // From here on the store owns the connection, so each early return below closes it.
    std::unique_ptr<StateStore> store(new StateStore(db));
    // The file holds password digests and every account's messages as sealed for their devices.
    if (!existed) QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    int version = 0;
    {
        // The inner block finalises this query before the journal mode is set, because SQLite
        // refuses to switch to the write-ahead log while another statement is still reading.
        Statement query(db, "PRAGMA user_version");
        bool failed = false;
        if (!query.ok() || (!query.next(failed) && failed)) {
            error = lastError(db);
            return nullptr;
        }
        version = query.integer(0);
    }
    if (version > kVersion) {
        error = QStringLiteral("the file was written by a newer devserver (layout %1)").arg(version);
        return nullptr;
    }
    // A killed server loses nothing it answered: each save is committed before the answer goes out, and
    // the write-ahead log keeps committed saves through a crash of the process.
    if (!exec(db, "PRAGMA journal_mode=WAL", error) || !exec(db, "PRAGMA synchronous=NORMAL", error)) return nullptr;
    // user_version is 0 in a database SQLite has just created. Tables and version number are
    // committed together, so a crash leaves either an empty file that is set up at the next start
    // or a complete one. The 1 in the SQL has to stay equal to kVersion.
    if (version == 0 &&
        !exec(db,
              "BEGIN;"
              "CREATE TABLE state_rows (name TEXT PRIMARY KEY, body TEXT NOT NULL);"
              "CREATE TABLE media_files (id TEXT PRIMARY KEY, bytes BLOB NOT NULL);"
              "PRAGMA user_version = 1;"
              "COMMIT;",
              error))
        return nullptr;
    return store;
}

// Rebuilds the object that encode made, decodes it and then adds the media bytes. The state must
// be freshly made, since a split map that was empty when saved has no rows and decode would leave
// old entries in it. After a false return the state may be partly filled and must not be saved:
// save would delete the rows it lacks.
bool StateStore::load(DevState& state, QString& error) {
    Json whole = Json::object();
    m_rows.clear();
    m_media.clear();
    try {
        Statement rows(m_db, "SELECT name, body FROM state_rows ORDER BY name");
        if (!rows.ok()) {
            error = lastError(m_db);
            return false;
        }
        bool failed = false;
        while (rows.next(failed)) {
            const std::string name = rows.text(0);
            const std::string body = rows.text(1);
            Json value = Json::parse(body);
            // The row "m_inboxes/7" goes back under member m_inboxes with key 7. Only the first
            // slash counts, so a key "a/b" stays whole, and a name whose first part is not a split
            // member is taken as it stands.
            const std::size_t slash = name.find('/');
            if (slash != std::string::npos && StateCodec::split(name.substr(0, slash)))
                whole[name.substr(0, slash)][name.substr(slash + 1)] = std::move(value);
            else
                whole[name] = std::move(value);
            // Kept exactly as stored, so that save can find changed rows by comparing texts.
            m_rows.emplace(name, body);
        }
        if (failed) {
            error = lastError(m_db);
            return false;
        }
        StateCodec::decode(whole, state);

        Statement files(m_db, "SELECT id, bytes FROM media_files");
        if (!files.ok()) {
            error = lastError(m_db);
            return false;
        }
        std::map<QString, MediaBlob>& media = StateCodec::media(state);
        while (files.next(failed)) {
            const QString id = QString::fromStdString(files.text(0));
            // Noted even when no media entry has this id, so that the next save finds the bytes
            // without an owner and deletes them.
            m_media.insert(id);
            if (const auto it = media.find(id); it != media.end()) it->second.bytes = files.blob(1);
        }
        if (failed) {
            error = lastError(m_db);
            return false;
        }
    } catch (const std::exception& failure) {
        error = QString::fromStdString(failure.what());
        return false;
    }
    return true;
}

// Brings the file to the given state in one transaction: all the changes are committed or none is.
// The texts are prepared before it begins, so a failure to encode leaves the file alone and holds
// no lock.
bool StateStore::save(const DevState& state, QString& error) {
    std::map<std::string, std::string> rows;
    try {
        const Json whole = StateCodec::encode(state);
        // Compact text on one line. With the replace handler, bytes that are not valid UTF-8
        // become the replacement character; by default dump would throw, and one bad text would
        // block the whole save.
        const auto text = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
        for (const auto& [name, value] : whole.items()) {
            // An entry with key 7 in m_inboxes becomes the row "m_inboxes/7", so a change to it
            // rewrites that row alone. An empty split map gives no rows at all.
            if (StateCodec::split(name) && value.is_object()) {
                for (const auto& [key, entry] : value.items()) rows.emplace(name + '/' + key, text(entry));
            } else {
                rows.emplace(name, text(value));
            }
        }
    } catch (const std::exception& failure) {
        error = QString::fromStdString(failure.what());
        return false;
    }
    const std::map<QString, MediaBlob>& media = StateCodec::media(state);

    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the changes.
    if (!exec(m_db, "BEGIN IMMEDIATE", error)) return false;
    // The message is read before the ROLLBACK, which would replace it with its own result.
    const auto fail = [this, &error] {
        error = lastError(m_db);
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    {
        // The block ends before the COMMIT, so all four statements are finalised by then.
        Statement upsert(m_db,
                         "INSERT INTO state_rows (name, body) VALUES (?1, ?2) "
                         "ON CONFLICT (name) DO UPDATE SET body = excluded.body");
        Statement remove(m_db, "DELETE FROM state_rows WHERE name = ?1");
        Statement addFile(m_db, "INSERT OR REPLACE INTO media_files (id, bytes) VALUES (?1, ?2)");
        Statement removeFile(m_db, "DELETE FROM media_files WHERE id = ?1");
        if (!upsert.ok() || !remove.ok() || !addFile.ok() || !removeFile.ok()) return fail();
        // If the file holds a=1 and b=2 and the state now gives a=1 and c=3, this loop skips a and
        // writes c, and the next one deletes b.
        for (const auto& [name, body] : rows) {
            const auto saved = m_rows.find(name);
            if (saved != m_rows.end() && saved->second == body) continue;
            upsert.bindText(1, name);
            upsert.bindText(2, body);
            if (!upsert.run()) return fail();
        }
        for (const auto& [name, body] : m_rows) {
            if (rows.contains(name)) continue;
            remove.bindText(1, name);
            if (!remove.run()) return fail();
        }
        // Files never change once uploaded: each is written once and deleted when it goes.
        for (const auto& [id, blob] : media) {
            // Only the id is compared, so new bytes under an id already in the file would not be
            // written; changed content needs a new id.
            if (m_media.contains(id)) continue;
            addFile.bindText(1, id.toStdString());
            addFile.bindBlob(2, blob.bytes);
            if (!addFile.run()) return fail();
        }
        for (const QString& id : m_media) {
            if (media.contains(id)) continue;
            removeFile.bindText(1, id.toStdString());
            if (!removeFile.run()) return fail();
        }
    }
    // A COMMIT that fails as busy leaves the transaction open, so fail rolls it back; otherwise
    // the next BEGIN would be refused.
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
    // Updated only after the commit, because m_rows and m_media have to mirror the file. After a
    // failed save they still describe the old content, and the next save works out the same
    // differences again.
    m_rows = std::move(rows);
    m_media.clear();
    for (const auto& [id, blob] : media) m_media.insert(id);
    return true;
}

}  // namespace dev
