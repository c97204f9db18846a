// The devserver's release record and installer, fetched and checked the way the updater does.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/app/updater.h"
#include "core/net/api.h"
#include "devserver/dev_server.h"
#include "support/await.h"

// A server without a release answers null; once one is set, the test reads the record over HTTP,
// copies its address, size and hash into an AppRelease and hands that to the updater's download.
// The file on disk must then equal the served bytes.
TEST(ReleaseDevServerTest, TheRecordDescribesTheInstallerItServes) {
    dev::DevServer server;
    ASSERT_TRUE(server.listen(0));
    // Listening on port 0 lets the system pick a free port, so the address is built afterwards.
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    Api client(base);
    EXPECT_TRUE(test::await(client.get(QStringLiteral("/app/release")))["release"].is_null());

    // The expected size of 4096 in the record comes from these bytes.
    const QByteArray bytes(4096, 'q');
    server.state().release = dev::DevState::Release{QStringLiteral("1.0.43"), 307,
                                                    base + QStringLiteral("/api/v1/app/release/installer"),
                                                    QStringLiteral("Faster start"), bytes, 307};
    const Json answer = test::await(client.get(QStringLiteral("/app/release")));
    const Json& windows = answer["release"]["windows"];
    EXPECT_EQ(windows["size"], 4096);
    EXPECT_EQ(answer["min_build"]["windows"], 307);

    AppRelease release;
    release.version = QStringLiteral("1.0.43");
    release.build = 307;
    release.url = QString::fromStdString(windows["url"].get<std::string>());
    release.size = windows["size"].get<qint64>();
    release.sha256 = QString::fromStdString(windows["sha256"].get<std::string>());
    QTemporaryDir temp;
    // The hooks are shared state, so they are restored before the assertion that could end the
    // test early.
    const UpdateHooks saved = updateHooks();
    updateHooks().tempFolder = temp.path();
    const auto path = test::await(update_download::download(release, {}));
    updateHooks() = saved;
    ASSERT_TRUE(path.has_value());
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);
}
