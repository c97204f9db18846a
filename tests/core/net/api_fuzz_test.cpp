// Answer bodies are outside bytes: whatever a server sends, the client hands back a map or an ApiException
// with the answer's status (0 when a 2xx body cannot be read), and never crashes.
#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "core/net/api.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

QByteArray randomBytes(QRandomGenerator& rng, int max) {
    QByteArray bytes(rng.bounded(max + 1), '\0');
    for (char& c : bytes) c = char(rng.bounded(256));
    return bytes;
}

// A JSON answer with a few bytes flipped, cut short or grown.
QByteArray mutatedJson(QRandomGenerator& rng) {
    static const QByteArray seeds[] = {
        R"({"message":"x","errors":{"a":["b",1],"c":""},"wipe":true,"suggestions":["s",2,null]})",
        R"([1,2,{"a":"\u00e9\ud83d\ude00"}])",
        R"({"data":{"nested":[[[]]],"n":-1.5e300}})",
        R"("text")",
    };
    QByteArray body = seeds[rng.bounded(int(std::size(seeds)))];
    const int edits = rng.bounded(4);
    for (int i = 0; i < edits && !body.isEmpty(); ++i) {
        const int at = rng.bounded(int(body.size()));
        switch (rng.bounded(3)) {
            case 0: body[at] = char(rng.bounded(256)); break;
            case 1: body.truncate(at); break;
            default: body.insert(at, randomBytes(rng, 8));
        }
    }
    return body;
}

}  // namespace

TEST(ApiFuzz, AnyAnswerBodyGivesAMapOrAFailureWithItsStatus) {
    static const int statuses[] = {200, 201, 204, 400, 401, 404, 413, 422, 500, 502};
    static const QByteArray contentTypes[] = {"application/json", "application/json; charset=utf-8",
                                              "application/json; charset=\"iso-8859-1\"", "text/plain",
                                              "application/json; charset=no-such-charset", ""};
    QRandomGenerator rng(20261217);
    test::FakeServer server;
    Api api(server.base());  // no token: a 401 runs no sign-out check

    for (int round = 0; round < 300; ++round) {
        const int status = statuses[rng.bounded(int(std::size(statuses)))];
        const QByteArray body = rng.bounded(2) ? mutatedJson(rng) : randomBytes(rng, 64);
        const QByteArray contentType = contentTypes[rng.bounded(int(std::size(contentTypes)))];
        server.on("POST", "/api/v1/f", test::Reply::raw(body, status, contentType));
        try {
            const Json answer = test::await(api.post("/f"));
            EXPECT_TRUE(answer.is_object());
            EXPECT_LT(status, 300);
        } catch (const ApiException& e) {
            EXPECT_EQ(e.status(), status < 300 ? 0 : status) << "round " << round;
            EXPECT_FALSE(e.friendly().isEmpty());
        }
    }
}
