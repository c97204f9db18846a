/*
 * Asks for the secret that fits the account, the recovery words when passwordOff() holds and the
 * password otherwise, and wraps it in a JSON object. The session is read only before the dialog
 * opens, so callers must recheck their own pointers after the wait.
 */
#include "ui/accounts/account_proof_ask.h"

#include "core/accounts/account_proof.h"
#include "core/session/session.h"
#include "ui/kit/common.h"

QCoro::Task<std::optional<Json>> askAccountProof(QWidget* context, Session& session, QString what) {
    const auto title = [&what](const QString& thing, const QString& alone) {
        return what.isEmpty() ? alone : what + QStringLiteral(": your ") + thing;
    };
    if (passwordOff(session)) {
        AskTextOptions options;
        options.hint = QStringLiteral("The 12 words in order, with spaces");
        options.maxLines = 3;
        const std::optional<QString> words = co_await askText(
            context, title(QStringLiteral("12 recovery words"), QStringLiteral("Your 12 recovery words")), options);
        // Blank words count as a cancel, the same as a closed dialog.
        if (!words || words->trimmed().isEmpty()) co_return std::nullopt;
        Json proof = Json::object();
        proof["recovery_key"] = words->trimmed();
        co_return proof;
    }
    AskTextOptions options;
    options.obscure = true;
    // Kept as typed, since spaces can belong to a password; an empty one is passed on too.
    const std::optional<QString> password =
        co_await askText(context, title(QStringLiteral("password"), QStringLiteral("Your password")), options);
    if (!password) co_return std::nullopt;
    Json proof = Json::object();
    proof["password"] = *password;
    co_return proof;
}

QCoro::Task<std::optional<Json>> confirmItsYou(QWidget* context, AppState&, Session& session, QString what) {
    co_return co_await askAccountProof(context, session, std::move(what));
}
