/*
 * Fetches a challenge and a number of zero bits, then hashes the challenge, a colon and a nonce
 * counted up from 0 until a digest meets the number. solveSignupPuzzle() does the asking and hands
 * over to solvePuzzle(), which tests each digest with meetsTarget(). The search runs on the
 * calling thread and pauses at intervals so that the event loop can work.
 */
#include "core/accounts/signup_puzzle.h"

#include <QCoro/QCoroTimer>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/net/api.h"
#include "core/crypto/crypto.h"

namespace signup {

bool meetsTarget(const QByteArray& digest, int bits) {
    // This bound keeps the indexing below inside the digest. With 256 bits on a 32-byte digest,
    // whole is 32 and rest is 0, so byte 32 is not read.
    if (bits < 0 || bits > digest.size() * 8) return false;
    const int whole = bits / 8;
    for (int i = 0; i < whole; ++i)
        if (digest[i] != 0) return false;
    const int rest = bits % 8;
    if (rest == 0) return true;
    // For 12 bits, whole is 1 and rest is 4: the first byte must be 0 and the top half of the
    // second too, so 0x0F passes and 0x10 fails. The cast stops a signed char from being shifted
    // as a negative number.
    return (static_cast<unsigned char>(digest[whole]) >> (8 - rest)) == 0;
}

namespace {

// Writes the decimal digits of n at `out`; returns how many.
int writeDigits(qint64 n, char* out) {
    // Twenty places are enough for the 19 digits of the largest qint64. n must not be negative;
    // the do-while makes 0 give one digit.
    char reversed[20];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    for (int i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    return count;
}

}  // namespace

QCoro::Task<std::optional<QString>> solvePuzzle(QString challenge, int bits) {
    // The digest has 256 bits: no nonce can give more zero bits than that.
    if (bits > 256) co_return std::nullopt;
    const QByteArray prefix = (challenge + QLatin1Char(':')).toUtf8();
    // The prefix is written once and just the digits change per try. The largest nonce, 268435455,
    // has 9 digits, so 12 spare bytes hold it.
    QByteArray buffer(prefix.size() + 12, '\0');
    std::memcpy(buffer.data(), prefix.constData(), static_cast<size_t>(prefix.size()));
    char* digits = buffer.data() + prefix.size();
    for (qint64 i = 0; i < kNonceLimit; ++i) {
        const int length = writeDigits(i, digits);
        const QByteArray digest = crypto::sha256(QByteArrayView(buffer.constData(), prefix.size() + length));
        if (meetsTarget(digest, bits)) co_return QString::number(i);
        if (i % kTriesPerTurn == kTriesPerTurn - 1) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    co_return std::nullopt;
}

namespace {

// "bits" as a whole number, rounded toward zero; missing counts as 0.
int readBits(const Json& answer) {
    const auto it = answer.is_object() ? answer.find("bits") : answer.end();
    if (!answer.is_object() || it == answer.end()) return 0;
    if (!it->is_number()) throw std::invalid_argument("The puzzle's bits are not a number.");
    const double value = std::trunc(it->get<double>());
    if (value < 1) return 0;
    // The cap keeps the cast within int. Such a count is still above 256, so solvePuzzle() refuses
    // it at once.
    return value > 1e6 ? 1'000'000 : static_cast<int>(value);
}

std::optional<QString> readChallenge(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("challenge");
    if (it == answer.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument("The puzzle's challenge is not text.");
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

QCoro::Task<std::optional<std::pair<QString, QString>>> solveSignupPuzzle(Api& client) {
    Json answer;
    try {
        answer = co_await client.get(QStringLiteral("/auth/puzzle"));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    // The parsing stands outside the try block on purpose of its effect: a failed request gives
    // none, while a malformed answer throws to the caller.
    const int bits = readBits(answer);
    const std::optional<QString> challenge = readChallenge(answer);
    if (bits < 1 || !challenge) co_return std::nullopt;
    const std::optional<QString> nonce = co_await solvePuzzle(*challenge, bits);
    if (!nonce) co_return std::nullopt;
    co_return std::make_pair(*challenge, *nonce);
}

}  // namespace signup
