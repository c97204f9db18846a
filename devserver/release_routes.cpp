// The Windows release on offer and its installer's bytes. Without a release the record is {"release": null}.
#include <QCryptographicHash>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// GET /app/release
void release(Call& call) {
    const auto& offer = call.state.release;
    if (!offer) return call.reply(200, Json{{"release", nullptr}});
    // Hashed on each request from the same bytes the installer route sends, so the digest and size
    // in the record match that download as long as the offer stays the same.
    const QByteArray digest = QCryptographicHash::hash(offer->installer, QCryptographicHash::Sha256).toHex();
    Json windows{{"url", offer->url.toStdString()},
                 {"size", offer->installer.size()},
                 {"sha256", digest.toStdString()}};
    Json record{{"version", offer->version.toStdString()},
                {"build", offer->build},
                {"notes", offer->notes.toStdString()},
                {"windows", windows}};
    // min_build sits beside the release record, not inside it, and is keyed by platform like the
    // record's own "windows" entry.
    call.reply(200, Json{{"release", record}, {"min_build", Json{{"windows", offer->minBuild}}}});
}

// GET /app/release/installer
void installer(Call& call) {
    const auto& offer = call.state.release;
    // The record route answers 200 with null when there is no offer; here there are no bytes to
    // send, so the answer is 404.
    if (!offer) return call.fail(404, QStringLiteral("No release."));
    call.responder.respond(200, offer->installer, "application/octet-stream");
}

constexpr Route kRoutes[] = {
    {"GET", "/app/release", Access::Public, release},
    {"GET", "/app/release/installer", Access::Public, installer},
};

}  // namespace

void addReleaseRoutes(httpd::Router& router, DevState& state) { addRoutes(router, state, kRoutes); }

}  // namespace dev
