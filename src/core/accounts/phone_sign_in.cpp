/*
 * Runs a phone sign-in as a chain of separate requests: start(), then verify() for a ticket, then
 * either withPassword(), which adds the account, or wait(), which stores a PhoneWait that later
 * check() calls ask about. Between the calls, the caller holds the ticket and AppState holds the
 * wait. The requests go through postOn(), which owns the client and closes it on success and on
 * failure.
 */
#include "core/accounts/phone_sign_in.h"

#include <QLocale>
#include <QPointer>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/chat/labels.h"
#include "core/net/api.h"

namespace {

constexpr qint64 kDefaultWaitSeconds = 604'800;  // 7 days, when the server names no date

// The JSON library keeps strings as UTF-8 std::string, which is what toStdString() yields, so
// names outside ASCII survive.
std::string field(const QString& text) { return text.toStdString(); }

// The text of a key as text, "" when absent.
QString textAt(const Json& object, const char* key) {
    const Json* value = json::find(object, key);
    return value && !value->is_null() ? json::text(*value) : QString();
}

// Both ways of finishing, with a password and with a wait, describe this device through these same
// two fields.
Json withDevice(Json body) {
    body["device_name"] = field(deviceLabel());
    body["platform"] = field(devicePlatform());
    return body;
}

// The arguments are taken by value because the coroutine stays suspended during the request and
// must not depend on variables of its caller.
QCoro::Task<Json> postOn(std::unique_ptr<Api> client, QString path, Json body) {
    std::unique_ptr<Api> owned = std::move(client);
    Json answer;
    try {
        answer = co_await owned->post(path, body);
    } catch (...) {
        // The client is closed first and the exception then passes on unchanged, so check() can
        // still read its status.
        owned->close();
        throw;
    }
    owned->close();
    co_return answer;
}

}  // namespace

// ---- PhoneWait ----

bool PhoneWait::ready() const { return Clock::now() >= readyAt; }

Json PhoneWait::toJson() const {
    return Json{{"server", field(server)},
                {"request", field(request)},
                {"ready_at", field(readyAt.toUTC().toString(Qt::ISODateWithMs))}};
}

QString PhoneWait::toText() const { return QString::fromUtf8(json::dump(toJson())); }

std::optional<PhoneWait> PhoneWait::fromJson(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const std::optional<Json> parsed = json::parse(text->toUtf8());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const std::optional<QString> request = json::optString(*parsed, "request");
    if (!request || request->isEmpty()) return std::nullopt;
    const Json* readyText = json::find(*parsed, "ready_at");
    if (!readyText) return std::nullopt;
    // The value is read as text and wrapped as a JSON string again, so serverTime() is handed text
    // whatever type was stored.
    const std::optional<QDateTime> readyAt = serverTime(Json(field(json::text(*readyText))));
    if (!readyAt) return std::nullopt;
    // A missing "server" does not spoil the wait; it comes back as empty text, unlike a missing
    // request or date.
    return PhoneWait{textAt(*parsed, "server"), *request, *readyAt};
}

QString phoneWaitDays(int days) {
    return days == 1 ? QStringLiteral("1 day") : QString::number(days) + QStringLiteral(" days");
}

QString phoneWaitDate(const QDateTime& when) {
    const QDateTime local = when.toLocalTime();
    const QLocale english = QLocale::c();
    QString text = english.dayName(local.date().dayOfWeek(), QLocale::LongFormat) + QLatin1Char(' ') +
                   QString::number(local.date().day()) + QLatin1Char(' ') +
                   english.monthName(local.date().month(), QLocale::LongFormat);
    // The year is compared in local time. A seven-day wait begun on 28 December ends on 4 January,
    // so its text names the year.
    if (local.date().year() != Clock::now().date().year())
        text += QLatin1Char(' ') + QString::number(local.date().year());
    return text + QStringLiteral(" at ") + local.time().toString(QStringLiteral("HH:mm"));
}

// ---- PhoneSignIn ----

void PhoneSignIn::checkLimit() const {
    // The limit is raised as an ApiException with status 422, so code that handles a server's
    // refusal handles this one too. Callers run it before their request; verify() and wait() go
    // without it, since neither adds an account.
    if (state_.accounts().size() >= AppState::kMaxAccounts)
        throw ApiException(422, QString::fromUtf8(AppState::kAccountLimitText));
}

QCoro::Task<void> PhoneSignIn::start(QString phone) {
    checkLimit();
    const Json body{{"phone", field(phone)}};
    std::unique_ptr<Api> client = state_.anonApi();
    co_await postOn(std::move(client), QStringLiteral("/auth/phone/start"), body);
}

QCoro::Task<PhoneTicket> PhoneSignIn::verify(QString phone, QString code) {
    const Json body{{"phone", field(phone)}, {"code", field(code)}};
    std::unique_ptr<Api> client = state_.anonApi();
    const Json answer = co_await postOn(std::move(client), QStringLiteral("/auth/phone/verify"), body);
    PhoneTicket ticket;
    ticket.ticket = textAt(answer, "ticket");
    // The default of 7 days stands unless the server sends a number. A fraction is cut toward
    // zero, so 3.5 becomes 3.
    if (const Json* days = json::find(answer, "wait_days"); days && days->is_number())
        ticket.waitDays = static_cast<int>(days->get<double>());
    co_return ticket;
}

QCoro::Task<void> PhoneSignIn::withPassword(QString ticket, QString password) {
    checkLimit();
    std::unique_ptr<Api> client = state_.anonApi();
    // The address must be read before the client is moved into postOn(), after which this pointer
    // is null. addFrom() needs it along with the answer.
    const QString server = client->base();
    Json full = withDevice(Json{{"ticket", field(ticket)}});
    full["password"] = field(password);
    const Json answer = co_await postOn(std::move(client), QStringLiteral("/auth/phone/finish"), full);
    co_await state_.addFrom(answer, server);
}

QCoro::Task<PhoneWait> PhoneSignIn::wait(QString ticket) {
    std::unique_ptr<Api> client = state_.anonApi();
    const QString server = client->base();
    Json body = withDevice(Json{{"ticket", field(ticket)}});
    // This flag, sent in place of a password, is what sets the request apart from the one in
    // withPassword(), which uses the same path.
    body["wait"] = true;
    const Json answer = co_await postOn(std::move(client), QStringLiteral("/auth/phone/finish"), body);
    const Json pending = json::optObject(answer, "pending").value_or(Json::object());
    PhoneWait kept;
    kept.server = server;
    kept.request = textAt(pending, "request");
    const Json* readyAt = json::find(pending, "ready_at");
    const std::optional<QDateTime> parsed = readyAt ? serverTime(*readyAt) : std::nullopt;
    // readyAt must hold a date, so when the server names none, or one that cannot be read, the
    // wait ends 604,800 seconds from now by this device's clock.
    kept.readyAt = parsed.value_or(Clock::now().addSecs(kDefaultWaitSeconds));
    co_await state_.setPhoneWait(kept);
    co_return kept;
}

QCoro::Task<std::pair<PhoneWaitResult, std::optional<QString>>> PhoneSignIn::check() {
    const std::optional<PhoneWait> kept = state_.phoneWait();
    // With no wait kept there is nothing to ask: the result is cancelled without a message, and
    // neither the account limit nor the network is touched.
    if (!kept) co_return std::pair{PhoneWaitResult::cancelled, std::optional<QString>()};
    checkLimit();
    QPointer<AppState> self(&state_);
    Json answer;
    // The refusal is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and clearing the wait below needs one.
    std::optional<ApiException> refused;
    try {
        const Json body{{"request", field(kept->request)}};
        std::unique_ptr<Api> client = state_.anonApi(kept->server);
        answer = co_await postOn(std::move(client), QStringLiteral("/auth/phone/pending"), body);
    } catch (const ApiException& failure) {
        if (failure.status() != 404 && failure.status() != 409 && failure.status() != 410) throw;
        refused = failure;
    }
    if (refused) {
        // Not yet ready is the one refusal that leaves the wait stored, so a later check() can ask
        // again.
        if (refused->status() == 409) co_return std::pair{PhoneWaitResult::notYet, std::optional<QString>()};
        std::optional<QString> message;
        if (refused->status() == 410 && !refused->message().isEmpty()) message = refused->message();
        if (self) co_await state_.setPhoneWait(std::nullopt, false);
        co_return std::pair{PhoneWaitResult::cancelled, message};
    }
    // The server has let the sign-in through by now, so the result says so even if no AppState is
    // left to take the account.
    if (!self) co_return std::pair{PhoneWaitResult::signedIn, std::optional<QString>()};
    // The wait is cleared before the account is added, so a failure in addFrom() does not bring
    // the same request up again at the next check().
    co_await state_.setPhoneWait(std::nullopt, false);
    co_await state_.addFrom(answer, kept->server);
    co_return std::pair{PhoneWaitResult::signedIn, std::optional<QString>()};
}
