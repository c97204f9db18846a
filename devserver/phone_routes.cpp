// Phone numbers: signing in by the number proved on an account (a texted code buys a ticket; the ticket
// signs in with the password, or starts a sign-in held for some days that the account's devices are told
// of and may cancel), proving and removing the account's number, and the developer's stand-ins for a
// phone: the outbox of texted codes, a message arriving from a phone, and a clock to move on.
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// Kept in international form with the plus. startReverse puts it into the sms link as it stands
// and drops the plus for the wa.me link, which takes digits only.
constexpr const char* kServiceNumber = "+447700900000";

// Digits are drawn one at a time and kept as text, so leading zeros survive: "004217" is a full
// code of six. Turning a code into a number anywhere would break the comparison with what was
// typed.
QString randomDigits(int count) {
    QString digits;
    for (int i = 0; i < count; ++i) digits += QChar(u'0' + QRandomGenerator::system()->bounded(10));
    return digits;
}

// Two characters come out for each byte: randomHex(16) gives 32 characters and randomHex(8) gives
// 16.
QString randomHex(int bytes) {
    QByteArray raw(bytes, '\0');
    for (char& c : raw) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

std::string utc(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs).toStdString(); }

// "+" and 6 to 15 digits once blanks, dashes and brackets are dropped; none otherwise.
std::optional<QString> numberIn(const Json& body) {
    static const QRegularExpression noise(QStringLiteral("[\\s\\-()]"));
    static const QRegularExpression shape(QStringLiteral("^\\+[0-9]{6,15}$"));
    const std::optional<QString> typed = textField(body, "phone").value;
    if (!typed) return std::nullopt;
    QString number = *typed;
    // The outbox, the sign-in codes and the proved numbers are all looked up by this stripped
    // form, so "+44 (7700) 900-123" and "+447700900123" must end up as the same text. The shape is
    // tested afterwards because it allows nothing but the plus and digits.
    number.remove(noise);
    if (!shape.match(number).hasMatch()) return std::nullopt;
    return number;
}

void badNumber(Call& call) {
    call.fail(422, QStringLiteral("Enter the number with its country code, like +44 7700 900123."),
              Json{{"phone", {"Enter the number with its country code, like +44 7700 900123."}}});
}

// Texts a new code to the number: it lands in the outbox.
QString text(DevState& state, const QString& number) {
    // The code is returned as well as put in the outbox because the caller keeps its own copy:
    // start under the number, addNumber under the user. The checks read those copies, so the
    // outbox only serves for reading a code back, and a later text to the same number replaces
    // what it shows.
    const QString code = randomDigits(6);
    state.phones.outbox[number] = code;
    return code;
}

// finish and pending both end with this answer, so a device reads the same shape whichever way it
// signed in. An account without a display name gets null there, not an empty string.
Json authAnswer(const User& user, const Device& device) {
    return Json{{"user",
                 {{"id", user.id},
                  {"username", user.username.toStdString()},
                  {"display_name", user.displayName.isEmpty() ? Json() : Json(user.displayName.toStdString())}}},
                {"device_id", device.id},
                {"token", device.token.toStdString()}};
}

// Leaves out held.request, the value with which the waiting device claims the sign-in through
// pending. The account's devices get the id instead, which is what cancelHeld takes.
Json heldJson(const PhoneBook::Held& held) {
    return Json{{"id", held.id}, {"device_name", held.deviceName.toStdString()}, {"ready_at", utc(held.readyAt)}};
}

// Makes the number the user's: another account holding it loses it (and its held sign-ins), and is told.
void prove(DevState& state, qint64 userId, const QString& number) {
    PhoneBook& phones = state.phones;
    // An owner of 0 means that nobody holds the number. Proving a number the user already holds
    // skips the block too, so their held sign-ins and discoverable setting stay as they were.
    if (const qint64 before = phones.ownerOf(number); before && before != userId) {
        phones.numbers.erase(before);
        phones.discoverable[before] = false;
        // Held sign-ins are marked and not erased, so the device waiting on one gets the 410 of a
        // cancelled sign-in from pending and not the 404 of an unknown one.
        for (auto& [id, held] : phones.held)
            if (held.userId == before) held.cancelled = true;
        ServerEvent moved;
        moved.type = QStringLiteral("phone_moved");
        state.queueEventForUser(before, moved);
    }
    // An account has one number, so this also replaces a different one it had before.
    phones.numbers[userId] = number;
    // A texted code still open for this user is dropped even when the proof came from
    // confirmReverse, so it can't switch the number afterwards.
    phones.adding.erase(userId);
}

// ---- Signing in by number ----

// POST /auth/phone/start {"phone"}: the same answer whether or not the number is on an account.
void start(Call& call) {
    const std::optional<QString> number = numberIn(call.body);
    if (!number) return badNumber(call);
    // Only a number with an owner gets a code, while the reply below is the same either way.
    // Asking again overwrites the stored code, so only the latest one works.
    if (call.state.phones.ownerOf(*number)) call.state.phones.signInCodes[*number] = text(call.state, *number);
    call.reply(200, Json::object());
}

// POST /auth/phone/verify {"phone", "code"}: a ticket for the number's account.
void verify(Call& call) {
    const std::optional<QString> number = numberIn(call.body);
    const std::optional<QString> code = textField(call.body, "code").value;
    PhoneBook& phones = call.state.phones;
    // end() stands both for an unreadable number and for one without a code, so a single test
    // below covers the two.
    const auto offered = number ? phones.signInCodes.find(*number) : phones.signInCodes.end();
    // The owner is looked up afresh because the number may have been removed or proved by another
    // account since start. The ticket goes to whoever holds it now.
    const qint64 owner = number ? phones.ownerOf(*number) : 0;
    // The test for end() has to come first, since offered->second may only be read once an entry
    // was found. Every cause gives the same answer.
    if (offered == phones.signInCodes.end() || !code || offered->second != code->trimmed() || !owner)
        return call.fail(422, QStringLiteral("That code isn't right."), Json{{"code", {"That code isn't right."}}});
    // A code buys one ticket. Sending the same code again fails until start has texted another.
    phones.signInCodes.erase(offered);
    const QString ticket = randomHex(16);
    // The ticket holds the user's id and not the number, so finish needs no second look at who
    // owns the number.
    phones.tickets[ticket] = PhoneBook::Ticket{owner};
    call.reply(200, Json{{"ticket", ticket.toStdString()}, {"wait_days", phones.waitDays}});
}

// POST /auth/phone/finish {"ticket", "device_name", "platform", "password" | "wait": true}
void finish(Call& call) {
    PhoneBook& phones = call.state.phones;
    const std::optional<QString> ticket = textField(call.body, "ticket").value;
    const auto found = ticket ? phones.tickets.find(*ticket) : phones.tickets.end();
    // A missing ticket, an unknown one and one whose account no longer exists all leave user null
    // and share the answer below.
    User* user = found != phones.tickets.end() ? call.state.user(found->second.userId) : nullptr;
    if (!user)
        return call.fail(422, QStringLiteral("This sign-in has run out. Start again."),
                         Json{{"ticket", {"This sign-in has run out. Start again."}}});
    const QString deviceName =
        textField(call.body, "device_name").value.value_or(QStringLiteral("Unknown device")).trimmed();
    const QString platform = textField(call.body, "platform").value.value_or(QString()).trimmed();

    const auto wait = call.body.find("wait");
    // Only a JSON true chooses the wait. With false, a string such as "true" or no key at all, the
    // call goes on to the password.
    if (wait != call.body.end() && wait->is_boolean() && wait->get<bool>()) {
        // The ticket is used up by the held sign-in. From here the device goes on with
        // held.request, which it sends to pending.
        phones.tickets.erase(found);
        PhoneBook::Held held;
        held.id = ++phones.lastHeldId;
        held.userId = user->id;
        held.request = randomHex(16);
        held.deviceName = deviceName;
        held.platform = platform;
        // The time is taken from the phone book's clock, the same one pending compares with, so
        // that moveClock can bring the moment nearer. For a wait of 3 days that takes 3 × 86400 =
        // 259200 seconds.
        held.readyAt = phones.now().addDays(phones.waitDays);
        phones.held[held.id] = held;
        ServerEvent pending;
        pending.type = QStringLiteral("phone_signin_pending");
        pending.payload = heldJson(held);
        call.state.queueEventForUser(user->id, pending);
        return call.reply(200, Json{{"pending", {{"request", held.request.toStdString()}, {"ready_at", utc(held.readyAt)}}}});
    }
    const std::optional<QString> password = textField(call.body, "password").value;
    // With passwordOff set even the right password is refused, in the same words as a wrong one,
    // which leaves the wait as the way in. The ticket is kept, so the person can try again without
    // a new code.
    if (!password || user->passwordOff || !user->password.matches(*password))
        return call.fail(422, QStringLiteral("Wrong password."), Json{{"password", {"Wrong password."}}});
    // The refusal has already been answered when this returns true, so nothing more may be
    // replied. It comes before the ticket is erased, which lets the device repeat the call later.
    if (call.refusedNewDevice(user->id)) return;
    phones.tickets.erase(found);
    const Device& device = call.state.addDevice(user->id, deviceName, platform);
    call.state.announceLinkedDevice(device);
    call.reply(200, authAnswer(*user, device));
}

// POST /auth/phone/pending {"request"}: 404 unknown, 410 cancelled, 409 not yet, else signed in.
void pending(Call& call) {
    PhoneBook& phones = call.state.phones;
    const QString request = textField(call.body, "request").value.value_or(QString());
    auto found = phones.held.end();
    // The map is keyed by id, so the request has to be searched for. An empty or missing request
    // matches nothing.
    for (auto it = phones.held.begin(); it != phones.held.end(); ++it)
        if (!request.isEmpty() && it->second.request == request) found = it;
    if (found == phones.held.end()) return call.fail(404, QStringLiteral("There's no such sign-in."));
    // A copy, because the entry is erased below while its id, user, device name and platform are
    // still needed.
    const PhoneBook::Held held = found->second;
    // Tested before the time, so a cancelled sign-in answers 410 even while its wait is still
    // running.
    if (held.cancelled)
        return call.fail(410, QStringLiteral("This sign-in was cancelled on one of your devices."));
    if (phones.now() < held.readyAt) return call.fail(409, QStringLiteral("Not yet."));
    User* user = call.state.user(held.userId);
    if (!user) return call.fail(404, QStringLiteral("There's no such sign-in."));
    // Checked while the entry still exists: after a refusal the device can ask again with the same
    // request and needn't wait all over.
    if (call.refusedNewDevice(user->id)) return;
    // The request works once; repeating it after signing in gives 404.
    phones.held.erase(found);
    ServerEvent gone;
    // The same event that cancelHeld sends, here because the sign-in is complete. For the
    // account's devices both mean that this id is no longer pending.
    gone.type = QStringLiteral("phone_signin_cancelled");
    gone.payload = Json{{"id", held.id}};
    call.state.queueEventForUser(held.userId, gone);
    const Device& device = call.state.addDevice(held.userId, held.deviceName, held.platform);
    call.state.announceLinkedDevice(device);
    call.reply(200, authAnswer(*user, device));
}

// ---- Held sign-ins of the account ----

// GET /me/phone-signins: {"signins": [{"id", "device_name", "ready_at"}]}
void listHeld(Call& call) {
    Json list = Json::array();
    // Cancelled entries stay in the map for pending to find, so they are filtered out here. One
    // whose wait is over stays listed until its device claims it.
    for (const auto& [id, held] : call.state.phones.held)
        if (held.userId == call.user->id && !held.cancelled) list.push_back(heldJson(held));
    call.reply(200, Json{{"signins", list}});
}

// POST /me/phone-signins/{id}/cancel
void cancelHeld(Call& call) {
    const qint64 id = call.params.value("id").toLongLong();
    auto found = call.state.phones.held.find(id);
    // An id that belongs to another account is answered like an unknown one, so the reply doesn't
    // tell that it exists. Cancelling twice gives the same 404.
    if (found == call.state.phones.held.end() || found->second.userId != call.user->id || found->second.cancelled)
        return call.fail(404, QStringLiteral("There's no such sign-in."));
    // Marked and not erased, so that pending can tell the waiting device it was cancelled.
    found->second.cancelled = true;
    ServerEvent gone;
    gone.type = QStringLiteral("phone_signin_cancelled");
    gone.payload = Json{{"id", id}};
    call.state.queueEventForUser(call.user->id, gone);
    call.reply(200, Json::object());
}

// ---- The account's number ----

// GET /me/phone/options
void options(Call& call) {
    const PhoneBook& phones = call.state.phones;
    const auto number = phones.numbers.find(call.user->id);
    Json answer{{"has_phone", number != phones.numbers.end()}};
    if (number != phones.numbers.end()) answer["phone"] = number->second.toStdString();
    const auto found = phones.discoverable.find(call.user->id);
    // No entry counts as off: an account can be found by its number only after choosing so.
    answer["discoverable_by_phone"] = found != phones.discoverable.end() && found->second;
    // These three come from the phone book as a whole and are the same for every account, unlike
    // the answers above.
    answer["whatsapp"] = phones.whatsapp;
    answer["sms_in"] = phones.smsIn;
    answer["sms_code"] = phones.smsCode;
    call.reply(200, answer);
}

// POST /me/phone/reverse: a message for the person to send from their phone.
void startReverse(Call& call) {
    PhoneBook::Reverse proof;
    proof.id = randomHex(8);
    proof.userId = call.user->id;
    // inbound compares the whole message with this text, not just its digits, so the words must
    // reach the phone exactly as they are stored here.
    proof.text = QStringLiteral("Quilvaret code ") + randomDigits(6);
    call.state.phones.reverses[proof.id] = proof;
    // Blanks and other special characters must be escaped to fit in a link: "code 123456" becomes
    // "code%20123456". Both links share the result.
    const QString body = QString::fromLatin1(QUrl::toPercentEncoding(proof.text));
    const QString service = QString::fromLatin1(kServiceNumber);
    const QString whatsapp = QStringLiteral("https://wa.me/") + service.mid(1) + QStringLiteral("?text=") + body;
    const QString sms = QStringLiteral("sms:") + service + QStringLiteral("?body=") + body;
    call.reply(200, Json{{"id", proof.id.toStdString()},
                         {"text", proof.text.toStdString()},
                         {"links", {{"whatsapp", whatsapp.toStdString()}, {"sms", sms.toStdString()}}}});
}

// Finds the proof named in the path, but only for the user who started it. On null the 404 has
// already been sent, so callers just return. The pointer leads into the map and is good only until
// that entry is erased.
PhoneBook::Reverse* ownReverse(Call& call) {
    auto found = call.state.phones.reverses.find(call.params.value("id"));
    if (found == call.state.phones.reverses.end() || found->second.userId != call.user->id) {
        call.fail(404, QStringLiteral("There's no such code."));
        return nullptr;
    }
    return &found->second;
}

// GET /me/phone/reverse/{id}: {"status"} and, once received, {"phone"}
void pollReverse(Call& call) {
    const PhoneBook::Reverse* proof = ownReverse(call);
    if (!proof) return;
    Json answer{{"status", proof->status.toStdString()}};
    if (proof->status == QLatin1String("received")) answer["phone"] = proof->phone.toStdString();
    call.reply(200, answer);
}

// POST /me/phone/reverse/{id}/confirm
void confirmReverse(Call& call) {
    PhoneBook::Reverse* proof = ownReverse(call);
    if (!proof) return;
    if (proof->status != QLatin1String("received"))
        return call.fail(409, QStringLiteral("No message has arrived for this code yet."));
    // Copied first, because proof points into the entry that the next line erases.
    const QString number = proof->phone;
    call.state.phones.reverses.erase(proof->id);
    prove(call.state, call.user->id, number);
    call.reply(200, Json::object());
}

// POST /me/phone {"phone"}: texts a code to the number.
void addNumber(Call& call) {
    const std::optional<QString> number = numberIn(call.body);
    if (!number) return badNumber(call);
    // Each user has one open attempt. Asking again, for the same number or another, replaces both
    // the number and the code.
    call.state.phones.adding[call.user->id] = PhoneBook::Adding{*number, text(call.state, *number)};
    call.reply(200, Json::object());
}

// POST /me/phone/verify {"phone", "code"}
void verifyNumber(Call& call) {
    const std::optional<QString> number = numberIn(call.body);
    const std::optional<QString> code = textField(call.body, "code").value;
    const auto found = call.state.phones.adding.find(call.user->id);
    // The code counts only together with the number it was texted to: the right code sent with a
    // different number fails like a wrong one.
    if (found == call.state.phones.adding.end() || !number || found->second.phone != *number || !code ||
        found->second.code != code->trimmed())
        return call.fail(422, QStringLiteral("That code isn't right."), Json{{"code", {"That code isn't right."}}});
    // prove erases the entry that found points to, so the code can't be used twice and found
    // mustn't be read after this.
    prove(call.state, call.user->id, *number);
    call.reply(200, Json::object());
}

// DELETE /me/phone
void removeNumber(Call& call) {
    call.state.phones.numbers.erase(call.user->id);
    // Switched off along with the number, so that a number added later isn't findable until the
    // user asks for it again.
    call.state.phones.discoverable[call.user->id] = false;
    call.reply(200, Json::object());
}

// PATCH /me/privacy {"discoverable_by_phone"}
void privacy(Call& call) {
    const auto value = call.body.find("discoverable_by_phone");
    if (value != call.body.end()) {
        if (!value->is_boolean())
            return call.fail(422, QStringLiteral("Choose on or off."), Json{{"discoverable_by_phone", {"Choose on or off."}}});
        call.state.phones.discoverable[call.user->id] = value->get<bool>();
    }
    // The answer gives the current setting even when the body had none to change. The lookup adds
    // an entry of false for a user without one, which means the same as no entry.
    call.reply(200, Json{{"discoverable_by_phone", call.state.phones.discoverable[call.user->id]}});
}

// ---- The developer's phone ----

// GET /dev/phone/texts?phone=: the last code texted to the number.
void outbox(Call& call) {
    // Only blanks are dropped here, unlike in numberIn: "+44 7700 900123" finds its code, while
    // the same number with dashes doesn't match the stored form.
    const QString number = QUrlQuery(QString::fromUtf8(call.request.query))
                               .queryItemValue(QStringLiteral("phone"), QUrl::FullyDecoded)
                               .remove(u' ');
    const auto found = call.state.phones.outbox.find(number);
    if (found == call.state.phones.outbox.end()) return call.fail(404, QStringLiteral("Nothing was texted there."));
    call.reply(200, Json{{"code", found->second.toStdString()}});
}

// POST /dev/phone/inbound {"phone", "text"}: a message from a phone reaches the server.
void inbound(Call& call) {
    const std::optional<QString> number = numberIn(call.body);
    const QString text = textField(call.body, "text").value.value_or(QString()).trimmed();
    if (!number) return badNumber(call);
    // Only proofs still waiting are compared, so the same message sent again answers matched false
    // and can't change the phone already recorded. The first match ends the search.
    for (auto& [id, proof] : call.state.phones.reverses)
        if (proof.status == QLatin1String("waiting") && proof.text == text) {
            proof.status = QStringLiteral("received");
            proof.phone = *number;
            return call.reply(200, Json{{"matched", true}});
        }
    call.reply(200, Json{{"matched", false}});
}

// POST /dev/phone/clock {"seconds"}: moves the clock of held sign-ins on.
void moveClock(Call& call) {
    const auto seconds = call.body.find("seconds");
    if (seconds == call.body.end() || !seconds->is_number_integer())
        return call.fail(422, QStringLiteral("Say how many seconds."));
    // Moves add up: 60 and then 30 put the clock 90 seconds ahead. A negative number takes it
    // back.
    call.state.phones.clockSkewSeconds += seconds->get<qint64>();
    call.reply(200, Json{{"now", utc(call.state.phones.now())}});
}

// The authenticated handlers use call.user without a test, so they can't be made public as they
// are. The public ones under /auth find the account through the number, ticket or request instead.
// PATCH /me/privacy shares its path with the PUT in privacy_routes.cpp, and the method keeps the
// two apart.
constexpr Route kRoutes[] = {
    {"POST", "/auth/phone/start", Access::Public, start},
    {"POST", "/auth/phone/verify", Access::Public, verify},
    {"POST", "/auth/phone/finish", Access::Public, finish},
    {"POST", "/auth/phone/pending", Access::Public, pending},
    {"GET", "/me/phone-signins", Access::Authenticated, listHeld},
    {"POST", "/me/phone-signins/{id}/cancel", Access::Authenticated, cancelHeld},
    {"GET", "/me/phone/options", Access::Authenticated, options},
    {"POST", "/me/phone/reverse", Access::Authenticated, startReverse},
    {"GET", "/me/phone/reverse/{id}", Access::Authenticated, pollReverse},
    {"POST", "/me/phone/reverse/{id}/confirm", Access::Authenticated, confirmReverse},
    {"POST", "/me/phone", Access::Authenticated, addNumber},
    {"POST", "/me/phone/verify", Access::Authenticated, verifyNumber},
    {"DELETE", "/me/phone", Access::Authenticated, removeNumber},
    {"PATCH", "/me/privacy", Access::Authenticated, privacy},
    {"GET", "/dev/phone/texts", Access::Public, outbox},
    {"POST", "/dev/phone/inbound", Access::Public, inbound},
    {"POST", "/dev/phone/clock", Access::Public, moveClock},
};

}  // namespace

void addPhoneRoutes(httpd::Router& router, DevState& state) { addRoutes(router, state, kRoutes); }

}  // namespace dev
