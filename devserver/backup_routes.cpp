// The account half of keyed backups: 32 random bytes kept per user. Made on the first POST and never
// changed afterwards, since every keyed backup made before depends on it.
#include <QRandomGenerator>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

constexpr int kHalfSize = 32;

Json answerFor(const User& user) {
    if (user.backupKey.isEmpty()) return Json{{"key", nullptr}};
    return Json{{"key", user.backupKey.toBase64().toStdString()}};
}

// GET /me/backup-key: {"key": base64} once made, else {"key": null}.
void backupKey(Call& call) {
    call.reply(200, answerFor(*call.user));
}

// POST /me/backup-key: makes the half when the account has none; answers it either way.
void makeBackupKey(Call& call) {
    User& user = *call.user;
    if (user.backupKey.isEmpty()) {
        QByteArray half(kHalfSize, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(half.data()), kHalfSize / 4);
        user.backupKey = half;
    }
    call.reply(200, answerFor(user));
}

constexpr Route kBackupRoutes[] = {
    {"GET", "/me/backup-key", Access::Authenticated, backupKey},
    {"POST", "/me/backup-key", Access::Authenticated, makeBackupKey},
};

}  // namespace

void addBackupRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kBackupRoutes);
}

}  // namespace dev
