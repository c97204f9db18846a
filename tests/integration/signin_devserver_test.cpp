// Signing up, out and back in through the application state against the real local server, which asks
// for the sign-up puzzle.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/net/api.h"
#include "core/app/app_state.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/devserver_process.h"

namespace {

using test::await;

// One device: its own secure store, data folder and application state.
struct Device {
    // Members are initialised in the order they are declared, so dir and secure are ready when
    // state is built from them. openStore is replaced before load(), so any store that load()
    // opens lies in this device's folder.
    explicit Device(const QString& server)
        : secure(std::make_shared<MemoryKeyValue>()), state(secure, dir.path(), server) {
        // The lambda holds this, so a Device has to stay where it was built.
        state.openStore = [this](QString dbName) { return LocalStore::open(*secure, dir.path(), dbName); };
        await(state.load());
    }
    ~Device() { state.dispose(); }

    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure;
    AppState state;
};

// A failed ASSERT leaves this helper but not the test that called it, so the test goes on after
// the failure is recorded.
void expectActive(const AppState& state, const QString& username) {
    ASSERT_NE(state.session(), nullptr);
    ASSERT_TRUE(state.activeAccount().has_value());
    EXPECT_EQ(state.activeAccount()->username(), username);
}

}  // namespace

// One account goes through every way in, in an order that matters: the words from the sign-up are
// spent by the recovery, and the session the recovery leaves behind approves the second computer.
TEST(SignInWithDevServer, SignUpOutInRecoverAndQrApprovedByAnotherDevice) {
    // The variable is set just around the start of the server, whose process takes it over, and
    // removed at once so that processes started later do not get it.
    qputenv("QUILVARET_DEV_PUZZLE_BITS", "10");
    test::DevServerProcess server;
    qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir files;
    NotifyCache::setFolder(files.filePath("files"));
    {
        Device first(server.base());
        AppState& app = first.state;

        // A sign-up without a solved puzzle is refused; reserved names come with suggestions.
        Api bare(server.base());
        // The body is complete apart from the puzzle, so the refusal can be put down to that.
        // registerAccount below gets through because the application state solves the puzzle
        // itself.
        EXPECT_THROW(await(bare.post("/auth/register", Json{{"username", "nopuzzle"},
                                                            {"password", "long enough"},
                                                            {"password_confirmation", "long enough"},
                                                            {"age_band", "18+"}})),
                     ApiException);
        const auto reserved = await(app.usernameFree("admin"));
        ASSERT_TRUE(reserved.has_value());
        EXPECT_FALSE(reserved->available);
        EXPECT_FALSE(reserved->suggestions.isEmpty());
        const auto free = await(app.usernameFree("kiwi_e2e"));
        ASSERT_TRUE(free.has_value());
        EXPECT_TRUE(free->available);

        // The returned text is the twelve recovery words, kept here because recover() needs them
        // later.
        const QString words = await(app.registerAccount("18+", "Kiwi", "", "", "long enough", "kiwi_e2e"));
        EXPECT_EQ(words.split(' ').size(), 12);
        expectActive(app, "kiwi_e2e");
        // The new account is marked by its id as not yet fully set up.
        EXPECT_EQ(app.setupPending(), app.activeAccount()->id());
        const auto taken = await(app.usernameFree("kiwi_e2e"));
        ASSERT_TRUE(taken.has_value());
        EXPECT_FALSE(taken->available);

        // Signing out also takes the account off the list, so the login that follows starts from
        // an empty one.
        await(app.signOut(app.activeAccount()->id()));
        EXPECT_EQ(app.session(), nullptr);
        EXPECT_TRUE(app.accounts().isEmpty());

        await(app.login("kiwi_e2e", "long enough"));
        expectActive(app, "kiwi_e2e");

        // The words are passed on in capitals, with a tab and a space between them and blanks at
        // both ends: "ab cd" would become "  AB\t CD ". recover() has to tidy this up before it
        // compares.
        const QString fresh = await(app.recover("kiwi_e2e", "  " + words.toUpper().replace(' ', "\t ") + " "));
        EXPECT_EQ(fresh.split(' ').size(), 12);
        EXPECT_NE(fresh, words);
        EXPECT_TRUE(app.recoveryIsNew());
        expectActive(app, "kiwi_e2e");
        // Recovery happens while the account is still signed in, and has to replace that entry
        // instead of adding a second one.
        EXPECT_EQ(app.accounts().size(), 1);
        EXPECT_THROW(await(app.recover("kiwi_e2e", words)), ApiException) << "the old words are spent";

        // A second computer signs in by QR code, approved from the first.
        Device second(server.base());
        const QrSignIn started = await(second.state.startQrSignIn());
        EXPECT_FALSE(started.url.isEmpty());
        // Before the approval a poll must not sign anyone in, and with a wrong secret it is
        // refused, so knowing the id from the code is not enough.
        EXPECT_NE(await(second.state.pollQrSignIn(started.id, started.secret)), "approved");
        EXPECT_THROW(await(second.state.pollQrSignIn(started.id, "wrong secret")), ApiException);
        // The approval is sent with the first device's token, which decides whose account the
        // second computer joins.
        await(app.session()->api().post("/auth/qr/" + started.id + "/approve"));
        // The first poll after the approval signs the second computer in, as the same user but
        // with a device id of its own. A later poll with the same id and secret gets "used".
        EXPECT_EQ(await(second.state.pollQrSignIn(started.id, started.secret)), "approved");
        expectActive(second.state, "kiwi_e2e");
        EXPECT_EQ(second.state.activeAccount()->userId(), app.activeAccount()->userId());
        EXPECT_NE(second.state.activeAccount()->deviceId(), app.activeAccount()->deviceId());
        EXPECT_EQ(await(second.state.pollQrSignIn(started.id, started.secret)), "used");
    }
    // Both devices are gone by now, while the temporary folder outlives this line.
    NotifyCache::setFolder({});
}
