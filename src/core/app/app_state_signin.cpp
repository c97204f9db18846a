// Bringing an account onto this device: signing up, signing in with a password, by recovery words or by a
// QR code another device approves, and the username check of the sign-up form. Each operation uses a
// token-less client of its own, closed when the operation ends whichever way it ends.
#include <QRegularExpression>
#include <QUrl>
#include <chrono>
#include <stdexcept>

#include "core/net/api.h"
#include "core/app/app_state.h"
#include "core/backup/backup_keyed.h"
#include "core/crypto/device_keys.h"
#include "core/app/public_computer.h"
#include "core/session/session.h"
#include "core/accounts/signup_puzzle.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"

// The server shows these names in the device list. This build names the platform it runs on.
QString deviceLabel() {
#ifdef Q_OS_WIN
    return QStringLiteral("Windows PC");
#else
    return QStringLiteral("Linux PC");
#endif
}

QString devicePlatform() {
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    // A build for anything other than Windows reports linux, here and in deviceLabel(), so a
    // further platform needs a branch in both.
    return QStringLiteral("linux");
#endif
}

namespace {

// Applies to the username check alone. It keeps a slow server from holding up the form, since the
// check then ends without a verdict.
constexpr std::chrono::milliseconds kUsernameCheckTimeout{6'000};

Json deviceFields() {
    return Json{{"device_name", deviceLabel().toStdString()}, {"platform", devicePlatform().toStdString()}};
}

// Adds the device description to a request body.
Json withDevice(Json body) {
    // Kept in a variable because items() only refers to the object. Looping over
    // deviceFields().items() directly would read a temporary that is already destroyed.
    const Json device = deviceFields();
    for (const auto& [key, value] : device.items()) body[key] = value;
    return body;
}

std::string field(const QString& text) { return text.toStdString(); }

// Marked noreturn because accountFrom() dereferences its pointers right after the checks, relying
// on a failed check never coming back.
[[noreturn]] void unreadableAnswer() {
    throw std::invalid_argument("The server's sign-in answer could not be read.");
}

// Checks the whole answer before building anything, so there is never a half-filled account. Both
// ids must be JSON integers: 42 passes, "42" is refused. The display_name key must be present but
// may be null, which gives an account without a display name.
Account accountFrom(const Json& answer, const QString& server) {
    if (!answer.is_object()) unreadableAnswer();
    const Json* user = json::find(answer, "user");
    if (!user || !user->is_object()) unreadableAnswer();
    const Json* userId = json::find(*user, "id");
    const Json* username = json::find(*user, "username");
    const Json* displayName = json::find(*user, "display_name");
    const Json* deviceId = json::find(answer, "device_id");
    const Json* token = json::find(answer, "token");
    if (!userId || !userId->is_number_integer() || !username || !username->is_string() || !deviceId ||
        !deviceId->is_number_integer() || !token || !token->is_string() ||
        !displayName || (!displayName->is_null() && !displayName->is_string()))
        unreadableAnswer();
    const std::optional<QString> name = displayName && displayName->is_string()
                                            ? std::optional(QString::fromStdString(displayName->get<std::string>()))
                                            : std::nullopt;
    return Account(server, userId->get<qint64>(), QString::fromStdString(username->get<std::string>()), name,
                   deviceId->get<qint64>(), QString::fromStdString(token->get<std::string>()));
}

}  // namespace

// Called before a client is made, so a full list sends nothing to the server. It throws the same
// exception type as a refused request, so callers handle both in one place.
void AppState::checkAccountLimit() const {
    if (accounts_.size() >= kMaxAccounts) throw ApiException(422, QString::fromUtf8(kAccountLimitText));
}

// Brings typed or pasted words to a single form: "  Apple  PEAR\nfig " becomes "apple pear fig".
// Blank input gives an empty string.
QString AppState::normaliseWords(const QString& words) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return words.trimmed().toLower().split(blanks, Qt::SkipEmptyParts).join(QLatin1Char(' '));
}

// ---- Signing up ----

QCoro::Task<QString> AppState::registerAccount(QString ageBand, QString displayName, QString email,
                                               QString inviteCode, QString password, QString username) {
    checkAccountLimit();
    const Json fields{{"username", field(username)},       {"password", field(password)},
                      {"password_confirmation", field(password)}, {"display_name", field(displayName)},
                      {"email", field(email)},             {"invite_code", field(inviteCode)},
                      {"age_band", field(ageBand)}};
    // The coroutine frame owns the client, so the reference given to registerWith() stays valid
    // while that call is suspended. After the await only locals are used, so nothing here depends
    // on the state still existing.
    std::unique_ptr<Api> client = api(server_, std::nullopt);
    QString words;
    try {
        words = co_await registerWith(*client, fields);
    } catch (...) {
        client->close();
        throw;
    }
    client->close();
    co_return words;
}

// Solves the puzzle, sends the form, then hands the answer to addFrom(), which stores and
// activates the account. Returns the recovery phrase, or an empty string if the answer has none.
QCoro::Task<QString> AppState::registerWith(Api& client, Json fields) {
    // The state can be deleted while this coroutine is suspended, and the pointer then becomes
    // null. It has to be tested after an await before members are touched again.
    QPointer<AppState> self(this);
    const auto solution = co_await signup::solveSignupPuzzle(client);
    Json body = Json::object();
    // Without a solution both puzzle keys stay out of the body.
    if (solution) {
        body["puzzle"] = field(solution->first);
        body["puzzle_nonce"] = field(solution->second);
    }
    // Empty and null fields are left out instead of being sent as "". With no e-mail and no invite
    // code, the body has neither key. As in withDevice(), the object needs a name to outlive the
    // loop over its items.
    const Json wanted = withDevice(std::move(fields));
    for (const auto& [key, value] : wanted.items())
        if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty())) body[key] = value;

    const Json answer = co_await client.post(QStringLiteral("/auth/register"), body);
    if (!self) co_return QString();
    // The phrase waits before the account is added, so its screen is the first one the new account shows.
    const std::optional<QString> words = json::optString(answer, "recovery_key");
    recoveryKey_ = words;
    // False marks the phrase as the one from signing up. recoverWith() sets true for a phrase that
    // came from a recovery.
    recoveryIsNew_ = false;
    co_await addFrom(answer, client.base());
    // The account already exists on the server at this point, so the phrase is still returned even
    // though the state is gone.
    if (!self) co_return words.value_or(QString());

    // addFrom() can return without a session having started. In that case the mark is not stored
    // and no setup becomes pending below.
    if (session_) {
        try {
            co_await session_->store().setMeta(QStringLiteral("email_asked"), Json(true));
        } catch (const std::exception&) {
            // Only means the e-mail note may ask once more.
        }
        if (!self) co_return words.value_or(QString());
    }
    // Holds the id of the new account, in memory and in the secure store, so the pending setup is
    // also on record outside this process.
    setupPending_ = session_ && activeAccount_ ? std::optional(activeAccount_->id()) : std::nullopt;
    if (setupPending_) co_await secure_->write(QStringLiteral("setup.pending"), *setupPending_);
    if (self) notifyListeners();
    co_return words.value_or(QString());
}

// ---- Signing in ----

QCoro::Task<void> AppState::login(QString username, QString password) {
    checkAccountLimit();
    std::unique_ptr<Api> client = api(server_, std::nullopt);
    try {
        const Json body =
            withDevice(Json{{"username", field(username)}, {"password", field(password)}});
        const Json answer = co_await client->post(QStringLiteral("/auth/login"), body);
        co_await addFrom(answer, client->base());
    } catch (...) {
        client->close();
        throw;
    }
    client->close();
}

QCoro::Task<QString> AppState::recover(QString username, QString words) {
    checkAccountLimit();
    std::unique_ptr<Api> client = api(server_, std::nullopt);
    QString fresh;
    try {
        // The words are normalised before sending, so capitals, line breaks and extra blanks in
        // what was typed make no difference.
        fresh = co_await recoverWith(*client, username, normaliseWords(words));
    } catch (...) {
        client->close();
        throw;
    }
    client->close();
    co_return fresh;
}

QCoro::Task<QString> AppState::recoverWith(Api& client, QString username, QString words) {
    QPointer<AppState> self(this);
    const Json body = withDevice(Json{{"username", field(username)}, {"recovery_key", field(words)}});
    const Json answer = co_await client.post(QStringLiteral("/auth/recover"), body);
    if (!self) co_return QString();
    // The answer may carry a new phrase. Like at sign-up, it is put in place before addFrom()
    // activates the account, so whatever activation shows can already find it.
    const std::optional<QString> fresh = json::optString(answer, "recovery_key");
    recoveryKey_ = fresh;
    recoveryIsNew_ = true;
    co_await addFrom(answer, client.base());
    co_return fresh.value_or(QString());
}

// ---- Username check ----

QCoro::Task<std::optional<UsernameVerdict>> AppState::usernameFree(const QString& username,
                                                                   const std::optional<QString>& server) {
    // A plain function, not a coroutine. It resolves the server and passes both texts on by value,
    // so the coroutine owns its copies and the caller's references need not outlive this call.
    return usernameFreeAt(username, server.value_or(server_));
}

// Returns nothing when there is no verdict, whether the request failed or "available" is missing
// or not a boolean. Callers must not take that for a taken name, which is a verdict with available
// set to false.
QCoro::Task<std::optional<UsernameVerdict>> AppState::usernameFreeAt(QString username, QString server) {
    std::unique_ptr<Api> client = api(server, std::nullopt);
    Json answer;
    try {
        Api::GetOptions options;
        options.query = Api::Query{{QStringLiteral("username"), username}};
        options.timeout = kUsernameCheckTimeout;
        answer = co_await client->get(QStringLiteral("/auth/username-available"), options);
    } catch (const std::exception&) {
        client->close();
        co_return std::nullopt;
    }
    client->close();
    const Json* available = json::find(answer, "available");
    if (!available || !available->is_boolean()) co_return std::nullopt;
    UsernameVerdict verdict;
    verdict.available = available->get<bool>();
    verdict.message = json::optString(answer, "message");
    const Json* suggestions = json::find(answer, "suggestions");
    // Suggestions are taken only for a name the server flags as reserved. For other names the list
    // stays empty even if the answer contains some.
    if (json::flag(answer, "reserved") && suggestions && suggestions->is_array())
        for (const Json& name : *suggestions) verdict.suggestions.append(json::text(name));
    co_return verdict;
}

// ---- Sign-in by QR code ----

QCoro::Task<QrSignIn> AppState::startQrSignIn() {
    checkAccountLimit();
    std::unique_ptr<Api> client = api(server_, std::nullopt);
    Json answer;
    try {
        answer = co_await client->post(QStringLiteral("/auth/qr"), deviceFields());
    } catch (...) {
        client->close();
        throw;
    }
    client->close();
    // A missing key becomes an empty string, not an exception, so the caller gets a QrSignIn even
    // from an incomplete answer. The lambda refers to the local answer and must not outlive this
    // function.
    const auto textOf = [&answer](const char* key) {
        const Json* value = json::find(answer, key);
        return value ? json::text(*value) : QString();
    };
    co_return QrSignIn{textOf("id"), textOf("secret"), textOf("url")};
}

// One poll per call: it asks once and returns the status, so repeating it is up to the caller. The
// id and secret are those startQrSignIn() returned.
QCoro::Task<QString> AppState::pollQrSignIn(QString id, QString secret) {
    std::unique_ptr<Api> client = api(server_, std::nullopt);
    QString status;
    try {
        status = co_await pollWith(*client, id, secret);
    } catch (...) {
        client->close();
        throw;
    }
    client->close();
    co_return status;
}

QCoro::Task<QString> AppState::pollWith(Api& client, QString id, QString secret) {
    Api::GetOptions options;
    // The secret travels in a header and so stays out of the request's URL.
    options.headers = {{QByteArrayLiteral("X-Signin-Secret"), secret.toUtf8()}};
    // The id goes into the path encoded, so no answer can point the poll elsewhere.
    const QString path = QStringLiteral("/auth/qr/") + Api::segment(id);
    const Json answer = co_await client.get(path, options);
    const Json* statusValue = json::find(answer, "status");
    const QString status = statusValue ? json::text(*statusValue) : QString();
    // The account is added only when the status is "approved" and a token is present. Any other
    // answer just passes its status back, so "approved" alone does not prove that an account was
    // added.
    if (status == QLatin1String("approved") && json::optString(answer, "token"))
        co_await addFrom(answer, client.base());
    co_return status;
}

// ---- Phone sign-in's share of the state ----

std::unique_ptr<Api> AppState::anonApi(const std::optional<QString>& server) const {
    // The caller owns the client and has to close it, as the operations above do with theirs.
    return api(server.value_or(server_), std::nullopt);
}

// Memory changes first, then the secure store, and listeners hear of it last, when both agree. An
// empty wait removes the stored entry. Passing false for notify leaves telling the listeners to
// the caller.
QCoro::Task<void> AppState::setPhoneWait(std::optional<PhoneWait> wait, bool notify) {
    QPointer<AppState> self(this);
    phoneWait_ = wait;
    const QString key = QString::fromLatin1(PhoneSignIn::kWaitKey);
    if (wait)
        co_await secure_->write(key, wait->toText());
    else
        co_await secure_->remove(key);
    if (self && notify) notifyListeners();
}

// ---- The shared last step ----

QCoro::Task<Account> AppState::addFrom(Json answer, QString server) {
    QPointer<AppState> self(this);
    const Account account = accountFrom(answer, server);
    const QString id = account.id();
    // Signing in again to an account already listed replaces its entry, so the list holds one
    // entry per id, with the newest token and device id.
    accounts_.removeIf([&id](const Account& a) { return a.id() == id; });
    accounts_.append(account);
    co_await saveAccounts();
    if (!self) co_return account;
    // The session start makes fresh device keys for an account signed in anew.
    co_await secure_->remove(DeviceKeys::storageName(id));
    co_await secure_->write(BackupKeyed::offerFlag(account), QStringLiteral("1"));
    co_await PublicComputer(*secure_).willAsk(id);
    if (!self) co_return account;
    co_await activate(account);
    co_return account;
}
