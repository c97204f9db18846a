/*
 * Moves a chat's stored messages, with the files that fit, from one person to another through the
 * server. Sending checks the chat's rules, has the server open a share, then builds the bundle,
 * encrypts it under a fresh key sealed to the receiver's devices and uploads it. Receiving starts
 * from an event: it opens the key, downloads and decrypts, checks who gave and wrote the rows,
 * stores them, marks the share as done and tells the server. The session can go away during a
 * wait, so the coroutines hold guarded pointers and test them before going on.
 */
#include "core/session/history_share.h"

#include <QSet>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/base/worker.h"
#include "core/chat/models.h"
#include "core/crypto/sealed.h"
#include "core/files/p2p_manager.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/history_cut.h"
#include "core/session/session.h"
#include "core/settings/policy.h"
#include "core/store/store.h"

namespace {

// Longest message id an incoming row may have; the import skips rows with longer ones. A copy's
// prefix is added after this test, so a stored id can be longer.
constexpr qsizetype kIdMax = 64;
// Fields that describe the giver's own device. The import erases them from every row it stores, so
// a star or an opened mark does not carry over to the receiver.
const char* const kDeviceOnly[] = {"pending", "failed",  "queued", "read_sent", "wipe",
                                   "star",    "kept",    "opened", "read_at",   "status"};

const QString kNotShareable = QStringLiteral("This chat's history can't be shared.");
const QString kDisappears = QStringLiteral("Messages in this chat disappear, so its history can't be shared.");
const QString kCopiesOff = QStringLiteral("Giving copies is turned off in this chat.");

// An absent field and a value that gives no integer both count as 0, so the callers' tests for 1
// or more read them as "not set".
qint64 numberIn(const Json& object, std::string_view key) {
    const Json* value = json::find(object, key);
    return value ? json::toInt(*value).value_or(0) : 0;
}

// Noon at +02:00 becomes 10:00:00.000Z. Stamps in this one form sort as text in the order of time,
// which the comparisons in bundle and importBundle build on.
QString utcText(const QDateTime& when) {
    return when.toUTC().toString(Qt::ISODateWithMs);
}

// Gives an invalid date when the text does not parse, so callers with text from outside test
// isValid first.
QDateTime parsedAt(const QString& text) {
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

QString plural(qint64 n, const char* one, const char* many) {
    return QString::number(n) + u' ' + QString::fromLatin1(n == 1 ? one : many);
}

// My member id in the chat: the one this device noted, else the member the server marks as me.
std::optional<qint64> myMember(const ChatInfo& chat) {
    if (const std::optional<qint64> noted = json::optInt(chat.local(), "my_member")) return noted;
    if (const std::optional<Member> me = chat.me()) return json::optInt(me->map(), "member_id");
    return std::nullopt;
}

// The bundle: its fields before "messages", the rows from index first on, "left_out" when more than 0,
// and with files "files" and "files_left_out" when more than 0.
QByteArray encodeShare(const Json& head, const std::vector<Json>& rows, qint64 first, qint64 leftOut,
                       const Json* files, qint64 filesLeftOut) {
    // Works on a copy of head, because cutToNewest may call this several times, each time with a
    // later first row.
    Json bundle = head;
    Json messages = Json::array();
    for (size_t i = size_t(first); i < rows.size(); ++i) messages.push_back(rows[i]);
    bundle["messages"] = std::move(messages);
    if (leftOut > 0) bundle["left_out"] = leftOut;
    // A null pointer means the bundle is being measured for its text alone; the final encoding
    // passes the files, even when there are none.
    if (files) {
        bundle["files"] = *files;
        if (filesLeftOut > 0) bundle["files_left_out"] = filesLeftOut;
    }
    return json::dump(bundle);
}

QCoro::Task<void> refreshAfterHandOver(QPointer<Session> session, qint64 chatId) {
    if (!session) co_return;
    co_await session->chatDetail(chatId);
}

}  // namespace

HistoryShare::HistoryShare(Session& session) : session_(&session) {}

HistoryShare& historyShareFor(Session& session) {
    return session.historyShare();
}

// ---- Sharing rules ----

std::optional<QString> HistoryShare::blocked(const ChatInfo& chat) {
    // The first rule that matches picks the sentence the user reads: a hidden chat that is also an
    // unaccepted request is told that it stays on this device.
    if (chat.inVault()) return QStringLiteral("Hidden chats stay on this device.");
    if (chat.isRequest()) return QStringLiteral("Accept the chat first.");
    if (chat.copyOf() || chat.callLink() || chat.announce()) return kNotShareable;
    // A chat without a policy is read as one with an empty policy, so the tests below need no case
    // of their own for it.
    const Json policy = chat.policy().value_or(Json::object());
    if (json::flag(policy, "anonymous_names"))
        return QStringLiteral("Names are hidden in this chat, so its history stays where it is.");
    if (numberIn(policy, "disappearing_seconds") >= 1 || numberIn(policy, "read_disappear_seconds") >= 1)
        return kDisappears;
    if (json::string(policy, "forwarding") == QLatin1String("blocked"))
        return QStringLiteral("Forwarding is turned off in this chat, so its history can't be shared.");
    if (json::string(policy, "save_media") == QLatin1String("blocked"))
        return QStringLiteral("Saving is turned off in this chat, so its history can't be shared.");
    return std::nullopt;
}

std::optional<QString> HistoryShare::copyRefused(const ChatInfo& chat) {
    // The general rules come first, so the right to change the policy lifts only the copy_allowed
    // rule. Someone with that right still gets no copy of a chat whose messages disappear.
    if (std::optional<QString> refusal = blocked(chat)) return refusal;
    if (chat.canChangePolicy() || Policy::flag(chat.policy().value_or(Json::object()), "copy_allowed", false))
        return std::nullopt;
    return kCopiesOff;
}

bool HistoryShare::canCopy(const ChatInfo& chat) {
    return !copyRefused(chat);
}

bool HistoryShare::copyTold(const ChatInfo& chat) {
    // The default is true: a chat whose policy says nothing about it does tell its members of
    // copies. The method line asks this before it writes one.
    return Policy::flag(chat.policy().value_or(Json::object()), "copy_notice", true);
}

QString HistoryShare::copyTitle(const ChatInfo& chat, const Account& me, const QString& username) {
    // Typed names can carry an @ and spaces, so " @Ann " is compared as "Ann" and matches the
    // username "ann".
    const QString receiver = QString(username).remove(u'@').trimmed();
    // A direct chat is named after the other person. When the copy goes to that very person, the
    // title would be their own name, so the giver's label is used.
    if (chat.isDirect() && !chat.solo()) {
        const std::optional<Json> other = chat.other();
        const QString theirs = other ? json::string(*other, "username") : QString();
        if (!theirs.isEmpty() && theirs.compare(receiver, Qt::CaseInsensitive) == 0) return me.label();
    }
    return chat.name();
}

bool HistoryShare::canHandOver(const ChatInfo& chat) {
    // Looks only at the role and the kind of chat. Policy limits such as disappearing messages are
    // applied by send, which asks blocked for a hand-over too.
    return !chat.isDirect() && !chat.solo() && chat.myRole() == QLatin1String("owner") && !chat.copyOf() &&
           !chat.callLink() && !chat.announce();
}

bool HistoryShare::openToMembers(const ChatInfo& chat) {
    return json::flag(chat.policy().value_or(Json::object()), "history_for_new_members");
}

bool HistoryShare::canOfferOnAdd(const ChatInfo& chat) {
    return !chat.isDirect() && !blocked(chat) && openToMembers(chat);
}

bool HistoryShare::leftOut(const Json& row) {
    // Used at both ends: bundle filters the stored rows with it and importBundle filters the
    // incoming ones again, so a row that this code would not send is not taken in either.
    if (Session::disappears(row)) return true;
    for (const char* key : {"pending", "failed", "queued"})
        if (json::flag(row, key)) return true;
    const QString kind = json::string(row, "kind");
    return kind == QLatin1String("locked") || kind == QLatin1String("system");
}

QString HistoryShare::personName(const Json* person, std::optional<qint64> me) {
    if (!person || !person->is_object()) return QStringLiteral("Someone");
    // The test of me itself matters: without it, a person with no member_id would equal an absent
    // me and be called "you".
    if (me && json::optInt(*person, "member_id") == me) return QStringLiteral("you");
    if (const QString name = json::string(*person, "display_name"); !name.isEmpty()) return name;
    if (const QString username = json::string(*person, "username"); !username.isEmpty())
        return u'@' + username;
    return QStringLiteral("Someone");
}

// ---- Sending ----

QCoro::Task<HistoryShare::Bundle> HistoryShare::bundle(qint64 chatId, std::optional<QDateTime> since) {
    // Works in two passes. The text is cut to jsonLimit first, and files then fill whatever
    // filesLimit leaves beside it, so a file does not push out a message. Without a chat the
    // title, type and giver stay null and the names stay empty.
    QPointer<Session> session = session_;
    if (!session) throw ApiException::offline();
    const std::optional<ChatInfo> chat = session->chatById(chatId);
    std::vector<Json> stored = co_await session->store().messagesOf(chatId, LocalStore::kAllRows);
    if (!session) throw ApiException::offline();
    // The bound is compared with each row's "at" as text, so it has to be in the same UTC form
    // with milliseconds. A row exactly at the bound is kept.
    const QString bound = since ? utcText(*since) : QString();
    std::vector<Json> rows;
    for (Json& row : stored)
        if (!leftOut(row) && (!since || json::string(row, "at") >= bound)) rows.push_back(std::move(row));

    Json names = Json::object();
    std::optional<qint64> me;
    if (chat) {
        me = myMember(*chat);
        const Account& account = session->account();
        for (const Member& member : chat->members()) {
            const std::optional<qint64> id = json::optInt(member.map(), "member_id");
            if (!id) continue;
            QString name = member.name();
            // This user's own entry gets the account's display name, or @username when that is
            // empty, in place of the member's name as shown here. Since id is known to be set, the
            // comparison is false when me is absent.
            if (member.you() || id == me)
                name = account.displayName() && !account.displayName()->isEmpty() ? *account.displayName()
                                                                                   : u'@' + account.username();
            names[QString::number(*id).toStdString()] = name;
        }
    }
    Json head = Json::object();
    head["v"] = 2;
    head["chat"] = Json{{"id", chatId},
                        {"title", chat ? Json(chat->name()) : Json()},
                        {"type", chat ? Json(chat->type()) : Json()}};
    // The receiver checks this member against the giver named by the server or, in a copy, against
    // the names above, and credits it with every row marked "mine".
    head["by"] = me ? Json(*me) : Json();
    head["names"] = std::move(names);
    if (since) head["since"] = bound;

    const qint64 limit = jsonLimit;
    // The lambda owns all it uses, so the worker thread reads no member of this object. The rows
    // are moved in and handed back in the pair, which spares a copy of the whole history.
    auto cutting = [head, rows = std::move(rows), limit]() mutable {
        // The rows dropped are the ones at the front, so the first row to encode and the number
        // left out are the same. With 100 rows that encode to twice the limit, 47 are kept (100 ×
        // 0.5 × 0.95, rounded down) and encoding starts again at index 53.
        auto encode = [&](qint64 first) { return encodeShare(head, rows, first, first, nullptr, 0); };
        HistoryCut cut = cutToNewest(qint64(rows.size()), limit, encode(0), encode);
        return std::make_pair(std::move(cut), std::move(rows));
    };
    auto [cut, kept] = co_await worker::run(std::move(cutting));
    if (!session) throw ApiException::offline();
    // The vector kept still holds all the rows; those before this index are not in the bundle, and
    // their files must not be either.
    const qint64 first = cut.dropped;

    // Files go newest first while they fit; one too large is counted and a smaller older one may follow.
    Json files = Json::object();
    qint64 filesLeftOut = 0;
    // Can start at zero or below when the text alone fills filesLimit. Then every file found in
    // the loop is counted as left out.
    qint64 budget = filesLimit - cut.bytes.size();
    for (qint64 i = qint64(kept.size()) - 1; i >= first; --i) {
        const std::optional<Json> media = json::optObject(kept[size_t(i)], "media");
        const std::optional<QString> mediaId = media ? json::optString(*media, "media_id") : std::nullopt;
        // Rows can share a media id; once its file is in, it is not read or paid for again.
        if (!mediaId || files.contains(mediaId->toStdString())) continue;
        const std::optional<QByteArray> bytes = co_await session->store().fileFor(*mediaId, chatId);
        if (!session) throw ApiException::offline();
        // A file this device does not hold is passed over without being counted, so files_left_out
        // speaks only of files that were here and did not fit.
        if (!bytes) continue;
        const QByteArray text = bytes->toBase64();
        // Counts the size in the bundle, not on disk: base64 turns 3 bytes into 4 characters. A
        // file of 3000 bytes with an id of 32 characters costs 4000 + 32 + 8 = 4040.
        const qint64 cost = text.size() + mediaId->toUtf8().size() + 8;
        if (cost > budget) {
            ++filesLeftOut;
            continue;
        }
        files[mediaId->toStdString()] = text.toStdString();
        budget -= cost;
    }
    auto encoding = [head, kept = std::move(kept), files = std::move(files), filesLeftOut, first]() {
        // The count covers the rows really sent: 100 rows with the first 53 cut away give 47. The
        // receiver may store fewer, as it skips those it already has.
        return Bundle{encodeShare(head, kept, first, first, &files, filesLeftOut), qint64(kept.size()) - first};
    };
    co_return co_await worker::run(std::move(encoding));
}

QCoro::Task<qint64> HistoryShare::send(qint64 chatId, QString mode, QString username, std::optional<QDateTime> since,
                                       std::optional<QString> title) {
    QPointer<Session> session = session_;
    if (!session) throw ApiException::offline();
    const std::optional<ChatInfo> chat = session->chatById(chatId);
    if (!chat) throw std::runtime_error("This chat is no longer here.");
    // Only a copy goes by the copy rules; any other mode, hand-over included, is held to the
    // general ones. The refusal is thrown before the server hears of the share.
    const std::optional<QString> refusal = mode == QLatin1String("copy") ? copyRefused(*chat) : blocked(*chat);
    if (refusal) throw std::runtime_error(refusal->toStdString());

    Json body{{"to", username.remove(u'@').trimmed()}, {"mode", mode}};
    if (since) body["since"] = utcText(*since);
    if (title) body["title"] = *title;
    // This request has to come before the bundle is sealed and uploaded: its answer gives the
    // share id that the upload address needs and the devices that the key is sealed to.
    const Json answer = co_await session->api().post(QStringLiteral("/chats/%1/history-shares").arg(chatId), body);
    if (!session) throw ApiException::offline();
    const std::optional<Json> share = json::optObject(answer, "share");
    const std::optional<qint64> shareId = share ? json::optInt(*share, "id") : std::nullopt;
    if (!shareId) throw std::runtime_error("The server gave no share.");
    QMap<qint64, QString> devices;
    if (const Json* list = json::find(answer, "devices"); list && list->is_array())
        for (const Json& device : *list) {
            // An entry without an integer id or without a key is skipped, as nothing could be
            // sealed to it. If a device is listed twice, the later key counts.
            const Json* id = json::find(device, "device_id");
            const std::optional<QString> key = json::optString(device, "identity_key");
            if (id && id->is_number_integer() && key) devices.insert(id->get<qint64>(), *key);
        }
    if (devices.isEmpty()) throw std::runtime_error("They have no device that can receive it yet.");
    // Detached, so the refresh of the chat neither delays the upload nor stops it by failing.
    if (mode == QLatin1String("handover")) runDetached(refreshAfterHandOver(session, chatId), "after hand-over");

    QCoro::Task<Bundle> building = bundle(chatId, since);
    const Bundle built = co_await std::move(building);
    if (!session) throw ApiException::offline();
    // Encrypting runs on the worker with its own copies. The bundle's key leaves this device only
    // inside the envelope, while the row count goes beside it as an ordinary form field.
    auto sealing = [bytes = built.bytes, devices] { return sealHistory(bytes, devices); };
    const SealedHistory sealed = co_await worker::run(std::move(sealing));
    if (!session) throw ApiException::offline();
    Api::FormFields fields;
    fields.append({QStringLiteral("sealed_key"), sealed.envelope});
    fields.append({QStringLiteral("count"), QString::number(built.count)});
    QCoro::Task<Json> uploading =
        session->api().upload(QStringLiteral("/history-shares/%1/bundle").arg(*shareId), fields, sealed.bytes);
    co_await std::move(uploading);
    co_return built.count;
}

// ---- Receiving ----

void HistoryShare::event(const QString& type, std::optional<qint64> chatId, const Json& payload) {
    // Listeners hear of every event here, also of types not handled below, and before any row is
    // stored. The work itself runs detached, so the caller does not wait for it; the signal taken
    // reports the end of a receipt.
    emit received(type, payload);
    if (type == QLatin1String("history_bundle"))
        runDetached(receive(payload), "history from another person");
    else if (type == QLatin1String("history_shared"))
        runDetached(line(chatId, payload), nullptr);
}

QCoro::Task<void> HistoryShare::got(qint64 shareId) {
    QPointer<Session> session = session_;
    if (!session) co_return;
    // Telling the server is best effort. A failure is swallowed so that receive still goes on to
    // its notice and its signal.
    try {
        co_await session->api().post(QStringLiteral("/history-shares/%1/got").arg(shareId));
    } catch (const std::exception&) {
    }
}

// The payload is taken by value because this runs detached and outlives the event that brought it.
// Nothing is downloaded until the payload is complete, the share is new and the key has opened.
QCoro::Task<void> HistoryShare::receive(Json payload) {
    QPointer<HistoryShare> self(this);
    QPointer<Session> session = session_;
    const Json* shareField = json::find(payload, "share_id");
    const Json* chatField = json::find(payload, "chat_id");
    const std::optional<QString> envelope = json::optString(payload, "sealed_key");
    if (!session || !shareField || !shareField->is_number() || !chatField || !chatField->is_number() || !envelope)
        co_return;
    const qint64 shareId = json::toInt(*shareField).value_or(0);
    const qint64 chatId = json::toInt(*chatField).value_or(0);
    // The meta key that makes a share count once: share 7 has "hshare.7". The row id "hshare-7" in
    // the method line is a different thing with its own check.
    const QString mark = QStringLiteral("hshare.%1").arg(shareId);
    const std::optional<Json> had = co_await session->store().meta(mark);
    if (!session || !self || (had && *had == Json(true))) co_return;

    // A session without keys is treated like an envelope that does not open for this device.
    const std::optional<Json> opened =
        session->keys() ? Sealed::open(*envelope, session->account().deviceId(), *session->keys()) : std::nullopt;
    const std::optional<QString> key = opened ? json::optString(*opened, "k") : std::nullopt;
    // Nothing can be read here, so the server is told and listeners get a count of 0. No mark is
    // stored, so a repeated event takes this same path again.
    if (!key) {
        co_await got(shareId);
        if (self) emit taken(shareId, 0);
        co_return;
    }
    const QByteArray sealed = co_await session->api().download(QStringLiteral("/history-shares/%1").arg(shareId));
    if (!session || !self) co_return;
    auto decrypt = [sealed, key = *key] { return Sealed::decryptBytes(sealed, key); };
    QByteArray bytes = co_await worker::run(std::move(decrypt));
    if (!session || !self) co_return;
    const QString mode = json::string(payload, "mode", QStringLiteral("members"));
    const std::optional<Json> giver = json::optObject(payload, "from");
    QCoro::Task<qint64> importing = importBundle(std::move(bytes), giver, mode, shareId, chatId);
    // A throw from the import leaves the share unmarked and unconfirmed.
    const qint64 count = co_await std::move(importing);
    if (!session || !self) co_return;
    // Marked only after the import, and before the server is told. If the run ends earlier, a
    // repeated event imports again and skips the rows that are already stored.
    co_await session->store().setMeta(mark, Json(true));
    if (!session || !self) co_return;
    co_await got(shareId);
    if (!session || !self) co_return;

    // When all rows were known or left out there is nothing to announce, but the signal below is
    // still sent.
    if (count > 0) {
        const QString who = personName(giver ? &*giver : nullptr);
        const std::optional<ChatInfo> chat = session->chatById(chatId);
        const QString messages = plural(count, "message", "messages");
        if (mode == QLatin1String("copy")) {
            const QString text = who + QStringLiteral(" gave you a copy of a chat: \"") +
                                 (chat ? chat->name() : QStringLiteral("Copy")) + QStringLiteral("\" (") + messages +
                                 QStringLiteral(").");
            // The text goes into the direct chat with the giver when there is one; otherwise the
            // same words appear as a notice, without the hint about the chat list.
            const bool placed = co_await copyLine(giver, shareId, text + QStringLiteral(" It's on your chat list."));
            if (!session || !self) co_return;
            if (!placed) session->showNotice(text);
        } else {
            session->showNotice(who + QStringLiteral(" shared the history of ") +
                                (chat ? chat->name() : QStringLiteral("a chat")) + QStringLiteral(" with you (") +
                                messages + QStringLiteral(")."));
        }
    }
    emit taken(shareId, count);
}

// Returns how many rows this run stored. A bundle that is no object or does not fit its giver
// throws before any row is written; if the session goes away midway, the count so far is returned.
QCoro::Task<qint64> HistoryShare::importBundle(QByteArray bytes, std::optional<Json> giver, QString mode,
                                               qint64 shareId, qint64 chatId) {
    QPointer<HistoryShare> self(this);
    QPointer<Session> session = session_;
    if (!session) co_return 0;
    auto parse = [bytes = std::move(bytes)] { return json::parse(bytes); };
    std::optional<Json> parsed = co_await worker::run(std::move(parse));
    if (!parsed || !parsed->is_object()) throw std::runtime_error("The shared history is not a JSON object.");
    if (!session || !self) co_return 0;
    std::optional<ChatInfo> chat = session->chatById(chatId);
    // The event can arrive before this device has the chat on its list, so the list is fetched
    // once. If the chat is still unknown, there is nowhere to put the rows.
    if (!chat) {
        co_await session->refreshChats();
        if (!session || !self) co_return 0;
        chat = session->chatById(chatId);
        if (!chat) co_return 0;
    }
    // The member id tells which rows are this user's own. Reading the chat's details may supply
    // it; if that fails, the import goes on and no row is marked as mine.
    if (!json::optInt(chat->local(), "my_member")) {
        try {
            co_await session->chatDetail(chatId);
        } catch (const std::exception&) {
        }
        if (!session || !self) co_return 0;
        // A ChatInfo held here does not follow later changes, so it is looked up again to see what
        // the details brought.
        if (const std::optional<ChatInfo> fresh = session->chatById(chatId)) chat = fresh;
    }
    const bool copy = mode == QLatin1String("copy");
    const std::optional<qint64> me = json::optInt(chat->local(), "my_member");
    const Json* byField = json::find(*parsed, "by");
    const std::optional<qint64> by = byField ? json::toInt(*byField) : std::nullopt;
    const Json names = json::optObject(*parsed, "names").value_or(Json::object());

    // The bundle says who gave it and who wrote each row. Only the server knows the giver: the bundle's
    // "by" must be the giver's member, and every row must come from someone the chat (or, in a copy, the
    // bundle's names) knows, so nobody can plant messages under another member's name.
    QSet<qint64> senders;
    if (copy) {
        // The keys are member ids written as text, so "17" becomes 17 and a key that is no number
        // is ignored. For a copy these names are the only list of writers.
        for (auto entry = names.begin(); entry != names.end(); ++entry) {
            bool ok = false;
            const qint64 id = QString::fromStdString(entry.key()).toLongLong(&ok);
            if (ok) senders.insert(id);
        }
        if (!by || !senders.contains(*by)) throw std::runtime_error("The shared history does not name its giver.");
    } else {
        // The giver comes from the event, not from the bundle. Without a user_id there, no member
        // can match and the bundle is refused.
        const std::optional<qint64> giverUser = giver ? json::optInt(*giver, "user_id") : std::nullopt;
        bool byIsGiver = false;
        for (const Member& member : chat->members()) {
            const std::optional<qint64> id = json::optInt(member.map(), "member_id");
            if (!id) continue;
            senders.insert(*id);
            if (id == by && giverUser && member.userId() == giverUser) byIsGiver = true;
        }
        if (!byIsGiver) throw std::runtime_error("The shared history names someone else as its giver.");
    }

    const Json files = json::optObject(*parsed, "files").value_or(Json::object());
    const Json* messages = json::find(*parsed, "messages");
    // A "messages" field of another kind is read as none. A copy then still gets its names and its
    // opening line.
    if (messages && !messages->is_array()) messages = nullptr;

    // The bundle's files serve only the rows of this chat that the bundle itself brings. A media id that
    // any other stored row uses (a photo of another chat that this device has not fetched yet, say) takes
    // none of them, and what is stored is kept as this chat's alone (fetchFile of another chat asks the
    // server).
    QSet<QString> broughtRows;
    // These ids must be built just as the rows are stored below: row "ab" in a copy from share 7
    // is "c7-ab". Otherwise fileMayServe would take a copy's own rows for foreign ones.
    if (messages)
        for (const Json& entry : *messages)
            if (const std::optional<QString> id = entry.is_object() ? json::optString(entry, "id") : std::nullopt)
                broughtRows.insert(copy ? QStringLiteral("c%1-%2").arg(shareId).arg(*id) : *id);
    QSet<QString> fileIds;
    for (auto entry = files.begin(); entry != files.end(); ++entry) fileIds.insert(QString::fromStdString(entry.key()));
    // Read once, before the loop stores anything, so rows of this bundle show up here only when
    // they were stored earlier.
    const QHash<QString, QList<LocalStore::FileUse>> uses = co_await session->store().fileUses(fileIds);
    if (!session || !self) co_return 0;
    const auto fileMayServe = [&](const QString& mediaId) {
        // A media id that no stored row uses passes, as the loop has nothing to object to.
        for (const LocalStore::FileUse& use : uses.value(mediaId))
            if (use.chatId != chatId || !broughtRows.contains(use.rowId)) return false;
        return true;
    };

    // The person given the history did not write any of it, unless they gave it themselves.
    const bool givenByMe = me && by && *me == *by;
    const std::optional<QString> vault = chat->inVault() ? session->vaultPub() : std::nullopt;
    qint64 count = 0;
    qint64 dropped = 0;
    qint64 claimedMine = 0;
    QString oldest;
    std::optional<Json> newest;
    if (messages) {
        for (const Json& entry : *messages) {
            if (!entry.is_object()) continue;
            const std::optional<QString> id = json::optString(entry, "id");
            const QString at = json::string(entry, "at");
            // A row needs a usable id and a readable time, since it is stored by the one and
            // ordered by the other. Rows that fail here are skipped without being counted as
            // dropped.
            if (!id || id->isEmpty() || id->size() > kIdMax || !parsedAt(at).isValid()) continue;
            // Tested on the entry as it was sent. After the next lines the pending, failed and
            // queued marks that this looks for are gone from the row.
            if (leftOut(entry)) continue;
            Json row = entry;
            for (const char* key : kDeviceOnly) row.erase(key);
            row["chat_id"] = chatId;
            // Set after the erasing loop, which would remove both fields again if it ran later.
            row["status"] = 0;
            row["read_sent"] = true;
            row["shared_by"] = by ? Json(*by) : Json();
            const bool theirs = json::flag(entry, "mine");
            const Json* fromField = json::find(entry, "from");
            // The flag "mine" is the giver's view, so such a row was written by the giver. With by
            // 5, a row marked mine gets from 5, whatever its own "from" says; whether it is mine
            // for this user is worked out anew below.
            std::optional<qint64> from = theirs ? by : (fromField ? json::toInt(*fromField) : std::nullopt);
            if (!from || !senders.contains(*from)) {
                ++dropped;
                continue;
            }
            // Such a row counts in both totals. A copy has no such test, because its rows are all
            // stored as not mine.
            if (!copy && me && *from == *me && !givenByMe) {
                ++dropped;
                ++claimedMine;
                continue;
            }
            row["from"] = *from;
            if (copy) {
                // The share id in the prefix keeps a copy's rows apart from the original chat's
                // and from those of another copy, which would otherwise share ids and be skipped
                // as known.
                row["id"] = QStringLiteral("c%1-%2").arg(shareId).arg(*id);
                row["mine"] = false;
            } else {
                row["mine"] = me && *me == *from;
            }
            const QString rowId = json::string(row, "id");
            const bool known = co_await session->store().hasMessage(rowId);
            if (!session || !self) co_return count;
            // A row that is already here stays as it is, and neither its file nor its manifest is
            // looked at.
            if (known) continue;
            if (chat->inVault()) {
                // Without the vault's key the row of a hidden chat is skipped rather than stored
                // like an ordinary one.
                if (!vault) continue;
                co_await session->store().putMessage(row, *vault);
            } else {
                co_await session->store().putMessage(row);
            }
            if (!session || !self) co_return count;
            if (const std::optional<Json> media = json::optObject(row, "media")) {
                const std::optional<QString> mediaId = json::optString(*media, "media_id");
                const std::optional<QString> file = mediaId ? json::optString(files, mediaId->toStdString()) : std::nullopt;
                // The file is an extra: if it may not serve this row, decodes to nothing or cannot
                // be stored, the message stays and still counts.
                if (file && fileMayServe(*mediaId)) {
                    try {
                        const QByteArray decoded = QByteArray::fromBase64(file->toLatin1());
                        if (!decoded.isEmpty())
                            co_await session->store().putSharedFile(*mediaId, chatId, decoded, vault);
                    } catch (const std::exception&) {
                    }
                    if (!session || !self) co_return count;
                }
            }
            const std::optional<Json> manifest = json::optObject(row, "bf");
            if (!copy && manifest && json::string(row, "kind") == QLatin1String("bigfile"))
                session->p2p().onManifest(chatId, *manifest);
            ++count;
            // Both ends cover only rows stored in this run. They are found by comparing the texts,
            // so they do not depend on the order of rows in the bundle.
            if (oldest.isEmpty() || at < oldest) oldest = at;
            if (!newest || at > json::string(*newest, "at")) newest = row;
        }
    }
    dropped_ = dropped;
    // The total includes the rows that named this user, so they are taken off here: with 5 dropped
    // and 2 of those claimed, the console reports 3 and then 2.
    if (dropped > claimedMine)
        consoleLine("history from another person",
                    QStringLiteral("%1 left out: not written by a member of the chat")
                        .arg(plural(dropped - claimedMine, "message", "messages")));
    if (claimedMine > 0)
        consoleLine("history from another person",
                    QStringLiteral("%1 left out: they name you as the writer").arg(plural(claimedMine, "message", "messages")));

    Json changes = Json::object();
    if (copy) {
        Json shownNames = Json::object();
        // The bundle's values can be of any JSON kind, so each is turned into text before it is
        // kept as a name.
        for (auto entry = names.begin(); entry != names.end(); ++entry) shownNames[entry.key()] = json::text(entry.value());
        changes["names"] = std::move(shownNames);
        // Built from the share id, so a second run for the same share finds the line and does not
        // add another.
        const QString lineId = QStringLiteral("hcopy-%1").arg(shareId);
        const bool placed = co_await session->store().hasMessage(lineId);
        if (!session || !self) co_return count;
        if (!placed) {
            QString body = personName(giver ? &*giver : nullptr) +
                           QStringLiteral(" gave you a copy of this chat. Only you see it, and nobody can write here.");
            if (const qint64 left = numberIn(*parsed, "left_out"); left >= 1)
                body += left == 1 ? QStringLiteral(" The oldest message was one too many to send.")
                                  : QStringLiteral(" The oldest %1 messages were too many to send.").arg(left);
            if (const qint64 filesLeft = numberIn(*parsed, "files_left_out"); filesLeft >= 1)
                body += u' ' + QString::number(filesLeft) + u' ' +
                        (filesLeft == 1 ? QStringLiteral("file was") : QStringLiteral("files were")) +
                        QStringLiteral(" too big to come along.");
            // One millisecond before the oldest row puts the line ahead of the copied messages:
            // 10:00:00.000 gives 09:59:59.999. With no rows stored, the present time is used.
            const QString lineAt = oldest.isEmpty() ? utcText(Clock::now()) : utcText(parsedAt(oldest).addMSecs(-1));
            co_await systemLine(lineId, chatId, body, lineAt);
            if (!session || !self) co_return count;
        }
    }
    if (newest) {
        const QString newestAt = json::string(*newest, "at");
        const QString lastAt = json::string(chat->local(), "last_at");
        // Shared history is often older than what the chat already shows, so the list preview
        // changes only when the bundle brought something later. An empty last_at counts as older
        // than anything.
        if (lastAt.isEmpty() || lastAt < newestAt) {
            changes["last_text"] = chat->inVault() ? QStringLiteral("Hidden")
                                                   : Session::listLine(chat, json::string(*newest, "kind", QStringLiteral("text")), *newest);
            changes["last_at"] = newestAt;
        }
    }
    co_await session->setChatLocal(chatId, std::move(changes));
    co_return count;
}

QCoro::Task<void> HistoryShare::systemLine(QString id, qint64 chatId, QString body, QString at) {
    QPointer<Session> session = session_;
    if (!session) co_return;
    // The kind "system" also makes leftOut skip the row, so these lines stay behind when the chat
    // is shared later.
    Json row{{"id", id}, {"chat_id", chatId}, {"mine", false}, {"kind", "system"}, {"plain", true},
             {"body", body}, {"at", at}, {"status", 0}, {"read_sent", true}};
    co_await session->store().putMessage(std::move(row));
}

QCoro::Task<void> HistoryShare::line(std::optional<qint64> chatId, Json payload) {
    QPointer<Session> session = session_;
    if (!session || !chatId) co_return;
    const std::optional<ChatInfo> chat = session->chatById(*chatId);
    if (!chat || chat->inVault()) co_return;
    // A chat set not to be told of copies gets no line for one, whatever the server sends.
    if (json::string(payload, "mode") == QLatin1String("copy") && !copyTold(*chat)) co_return;
    const std::optional<qint64> shareId = json::optInt(payload, "share_id");
    // With a share id, a repeated event finds its line and stops below. Without one the id comes
    // from the clock, in milliseconds times 1000, and each event gets a line of its own.
    const QString id = QStringLiteral("hshare-%1").arg(shareId ? *shareId : Clock::now().toMSecsSinceEpoch() * 1000);
    const bool known = co_await session->store().hasMessage(id);
    if (!session || known) co_return;
    const std::optional<qint64> me = json::optInt(chat->local(), "my_member");
    const Json* byPerson = json::find(payload, "by");
    const Json* toPerson = json::find(payload, "to");
    QString who = personName(byPerson, me);
    const QString whom = personName(toPerson, me);
    // The name who opens the sentence and needs a capital, as in "You shared the chat history with
    // Ann." The name whom stays small, because the hand-over text below compares it with "you".
    if (who == QLatin1String("you")) who = QStringLiteral("You");
    const QString mode = json::string(payload, "mode");
    QString body;
    if (mode == QLatin1String("copy"))
        body = who + QStringLiteral(" shared a copy of the chat history with ") + whom + u'.';
    else if (mode == QLatin1String("handover"))
        body = whom == QLatin1String("you")
                   ? QStringLiteral("You are now the owner. ") + who + QStringLiteral(" handed the group over to you.")
                   : whom + QStringLiteral(" is now the owner. ") + who + QStringLiteral(" handed the group over.");
    else
        body = who + QStringLiteral(" shared the chat history with ") + whom + u'.';
    // The server's time is used when it can be read, so a late event still places its line where
    // it belongs.
    const QDateTime at = parsedAt(json::string(payload, "at"));
    co_await systemLine(id, *chatId, body, utcText(at.isValid() ? at : Clock::now()));
    if (!session) co_return;
    co_await session->setChatLocal(*chatId, Json::object());
}

QCoro::Task<bool> HistoryShare::copyLine(std::optional<Json> giver, qint64 shareId, QString text) {
    QPointer<Session> session = session_;
    // False tells receive that no line was placed and that it has to show a notice.
    if (!session || !giver) co_return false;
    const std::optional<qint64> giverId = json::optInt(*giver, "user_id");
    const QString giverName = json::string(*giver, "username");
    std::optional<qint64> found;
    for (const ChatInfo& chat : session->chats()) {
        const std::optional<Json> other = chat.other();
        if (!chat.isDirect() || !other || chat.solo() || chat.isRequest() || chat.copyOf()) continue;
        const std::optional<qint64> otherId = json::optInt(*other, "user_id");
        // Ids decide when both sides have one. Only otherwise are usernames compared, exactly as
        // written, and an empty name matches nobody.
        const bool same = otherId && giverId ? *otherId == *giverId
                                             : !giverName.isEmpty() && json::string(*other, "username") == giverName;
        if (same) {
            found = chat.id();
            break;
        }
    }
    if (!found) co_return false;
    const QString id = QStringLiteral("hgot-%1").arg(shareId);
    const bool known = co_await session->store().hasMessage(id);
    if (!session) co_return false;
    // A line left by an earlier run is not written twice, and the answer is still true, since the
    // chat does show it.
    if (!known) {
        co_await systemLine(id, *found, text, utcText(Clock::now()));
        if (!session) co_return false;
    }
    co_await session->setChatLocal(*found, Json::object());
    co_return true;
}
