// The proof of work the server may ask for before it creates an account: a nonce whose SHA-256 digest,
// taken with the server's challenge, starts with a given number of zero bits.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>
#include <utility>

class Api;

namespace signup {

// The largest nonce tried is one below this.
inline constexpr qint64 kNonceLimit = qint64(1) << 28;
// Tries between two turns of the event loop.
inline constexpr qint64 kTriesPerTurn = 4000;

// True when the digest starts with `bits` zero bits; never for more bits than the digest holds.
bool meetsTarget(const QByteArray& digest, int bits);

// Searches the smallest nonce in [0, 2^28) meeting the target; none when there is none. Gives the
// event loop a turn after every 4000 tries.
QCoro::Task<std::optional<QString>> solvePuzzle(QString challenge, int bits);

// Asks the server for a puzzle and solves it: (challenge, nonce), or none when the request fails, no
// puzzle is asked or none is solved. An answer whose "bits" is not a number or whose "challenge" is not
// text throws.
QCoro::Task<std::optional<std::pair<QString, QString>>> solveSignupPuzzle(Api& client);

}  // namespace signup
