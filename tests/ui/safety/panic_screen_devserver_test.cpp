// The "Panic recording" page against the local server hosted in-process: Ann picks Bob from the people her
// address book found as her trusted contact, Bob sees her request on his page and accepts it, Ann's page
// lists him, and a check-in Ann lets run out alerts him (the server's check-in clock is moved on, nothing
// waits). Also the copies setting, the live status of a recording, a failed load, the watch sheet of a
// trusted person's recordings and the note that tells Ann who now sees her location.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalSpy>

#include "core/app/app_state.h"
#include "core/contacts/contacts_finder.h"
#include "core/safety/panic_reserve.h"
#include "core/safety/safety_checkin.h"
#include "platform/memory_key_value.h"
#include "support/address_book.h"
#include "support/panic_people.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/safety/panic_screen.h"
#include "ui/safety/pick_trusted.h"
#include "ui/safety/recording_row.h"
#include "ui/safety/safe_location_note.h"
#include "ui/accounts/setup_screen.h"
#include "ui/settings/section_rows.h"
#include "ui/settings/settings_screen.h"
#include "ui/screens.h"

using namespace std::chrono_literals;
using test::await;
using test::waitUntil;

namespace {

using test::AddressBook;

// Runs the page for either side in one navigator. open() swaps the page between Ann and Bob, while
// the in-process server keeps the state both see, so one side's action shows on the other's page
// after that page is opened again.
class PanicScreenTest : public test::PanicPeopleTest {
protected:
    std::unique_ptr<AppState> app;
    std::unique_ptr<Navigator> navigator;
    // Shared with LocationAccess, so a test can change the permission or the fix after SetUp and
    // the page sees it. Its asked count shows whether the user was prompted.
    std::shared_ptr<test::FakeLocationAccess> location = std::make_shared<test::FakeLocationAccess>();
    // The page that open() pushed last, for either side. The look-ups search the whole navigator
    // instead, because dialogs and sheets are not part of this widget.
    PanicScreen* screen = nullptr;

    void SetUp() override {
        PanicPeopleTest::SetUp();
        LocationAccess::replace(location);
        // Fixes the country so that the emergency number expected below, 999, does not depend on
        // the language settings of the machine.
        PanicScreen::localeCountry = [] { return QStringLiteral("GB"); };
        app = std::make_unique<AppState>(std::make_shared<MemoryKeyValue>(), files.filePath("app"), base());
        await(app->load());
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, "home");
        navigator->resize(1280, 800);
        navigator->show();
    }
    void TearDown() override {
        // The pages refer to the AppState and to the sessions, so they are destroyed before
        // either. The two hooks are static, and the recorder hook captures this fixture, so they
        // are emptied before the next test.
        navigator.reset();
        PanicScreen::recorderOf = nullptr;
        PanicScreen::localeCountry = nullptr;
        app.reset();
        PanicPeopleTest::TearDown();
    }

    // The page of one side, pushed and loaded.
    void open(test::Side& side) {
        // Only one route is popped, so any sheet or dialog above the page has to be closed before
        // this is called. Removing the old page also keeps look-ups from finding its widgets under
        // the same keys.
        if (screen) navigator->pop();
        hideToasts();
        screens::settle();
        screen = new PanicScreen(*side.session, *app);
        // Set up before the push, so a load that ends quickly is not missed.
        QSignalSpy loaded(screen, &PanicScreen::loaded);
        navigator->push(screen, "PanicScreen");
        ASSERT_TRUE(loaded.wait(5000));
        screens::settle();
    }
    template <class T = QWidget>
    T* find(const QString& key) {
        // Really deletes the widgets that a reload has discarded, so that a look-up returns the
        // current one. Call it again after each reload and don't keep the pointer.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return navigator->findChild<T*>(key);
    }
    QAbstractButton* button(const QString& key) { return find<QAbstractButton>(key); }
    QString toastText() const { return currentPopup() ? currentPopup()->text() : QString(); }
    // Clicks and waits for the page to load again.
    void clickAndReload(const QString& key) {
        QAbstractButton* target = button(key);
        ASSERT_NE(target, nullptr) << key.toStdString();
        // The spy has to exist before the click. The wait then ends when the page has its new
        // answers, so both the server's state and the rows can be checked next.
        QSignalSpy loaded(screen, &PanicScreen::loaded);
        target->click();
        ASSERT_TRUE(loaded.wait(5000)) << key.toStdString();
        screens::settle();
    }
    // Waits for a dialog keyed key.
    QWidget* dialog(const QString& key) {
        // EXPECT and not ASSERT, because googletest's ASSERT macros need a function that returns
        // void. On a timeout the caller gets null.
        EXPECT_TRUE(waitUntil([&] { return find(key) != nullptr; })) << key.toStdString();
        screens::settle();
        return find(key);
    }
    // Fills in and confirms the text dialog, which is used both for a username and for the
    // check-in note.
    void answerText(const QString& text) {
        QWidget* card = dialog("ask-text");
        ASSERT_NE(card, nullptr);
        card->findChild<QLineEdit*>("ask-text-field")->setText(text);
        card->findChild<QAbstractButton*>("ask-text-ok")->click();
    }
    RecordingRow* row(const QString& key) { return find<RecordingRow>(key); }
    // Scrolls the page until the widget keyed key shows, with room around it.
    void reveal(const QString& key) {
        QWidget* shown = find(key);
        ASSERT_NE(shown, nullptr) << key.toStdString();
        // Goes up the parents to the nearest scroll area and scrolls only that one. The 250 pixels
        // of vertical margin bring the neighbouring rows into the screenshot.
        for (QWidget* up = shown->parentWidget(); up; up = up->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(up)) {
                area->ensureWidgetVisible(shown, 0, 250);
                break;
            }
        screens::settle();
    }
    // Gives 0 when the person is not among the owner's contacts, so a test checks for an id above
    // 0 before building keys from it.
    qint64 contactIdOf(const test::Side& owner, const test::Side& person) {
        for (const auto& contact : server.state().trustedContacts[owner.userId])
            if (contact.userId == person.userId) return contact.id;
        return 0;
    }
};

}  // namespace

TEST(PanicScreenTexts, ClipsUsernamesAndCheckinChoices) {
    // Only 1 takes the singular; 0 is plural like 12.
    EXPECT_EQ(panicClipsLine("Recorded", 1), "Recorded 1 clip");
    EXPECT_EQ(panicClipsLine("Sent", 0), "Sent 0 clips");
    EXPECT_EQ(panicClipsLine("Sent", 12), "Sent 12 clips");
    // Spaces are trimmed and leading @ signs dropped: " @@bo " becomes "@@bo" and then "bo". When
    // nothing is left, as with " @ ", the result is no name at all, the same as for a dialog that
    // gave no answer.
    const std::pair<std::optional<QString>, std::optional<QString>> names[] = {
        {QStringLiteral(" @@bo "), QStringLiteral("bo")},
        {QStringLiteral("ann"), QStringLiteral("ann")},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral(" @ "), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [answer, name] : names) EXPECT_EQ(trustedUsername(answer), name) << answer.value_or("-").toStdString();
    QStringList labels;
    for (const int minutes : safety_checkin::choices()) labels << safety_checkin::choiceLabel(minutes);
    EXPECT_EQ(labels.join("|"), "15 minutes|30 minutes|1 hour|2 hours|4 hours|8 hours");
    // The code is trimmed and put in capitals, and withdrawn country codes are mapped to their
    // successors: " zr " becomes "ZR" and then "CD". Current codes and an empty one pass through.
    EXPECT_EQ(PanicScreen::country(" zr "), "CD");
    EXPECT_EQ(PanicScreen::country("BU"), "MM");
    EXPECT_EQ(PanicScreen::country("FR"), "FR");
    EXPECT_EQ(PanicScreen::country(""), "");
}

TEST(SafeLocationNoteTexts, NamesAndTheSentence) {
    EXPECT_EQ(SafeLocationNote::joined({"Ann", "Bob", "Cy"}), "Ann, Bob and Cy");
    EXPECT_EQ(SafeLocationNote::joined({"Ann", "Bob"}), "Ann and Bob");
    EXPECT_EQ(SafeLocationNote::joined({"Ann"}), "Ann");
    EXPECT_EQ(SafeLocationNote::joined({}), "");
    EXPECT_EQ(SafeLocationNote::text({"Ann"}),
              "Ann will now see where you are during a panic, so they can find you. To change your trusted contacts: "
              "Settings > Safety & panic.");
    // A display name is trimmed, and a blank one gives way to "@" plus the username. The bare
    // string is skipped, and the last entry has neither name, which leaves just "@". So four
    // entries give three names.
    const Json list = Json::array({Json{{"display_name", "  Ann "}, {"username", "ann"}},
                                   Json{{"display_name", "   "}, {"username", "bo"}}, Json("x"),
                                   Json{{"display_name", ""}}});
    EXPECT_EQ(SafeLocationNote::namesFrom(list), (QStringList{"Ann", "@bo", "@"}));
    // Anything but an array gives no names instead of an error.
    EXPECT_TRUE(SafeLocationNote::namesFrom(Json("Ann")).isEmpty());
}

TEST_F(PanicScreenTest, AnnPicksBobBobAcceptsAndAMissedCheckinAlertsHim) {
    // Bob's number is in Ann's address book; the contact matching finds his account.
    server.state().phones.numbers[bob.userId] = QStringLiteral("+447700900001");
    server.state().phones.discoverable[bob.userId] = true;
    // The address book holds the national form. With the dial code 44 below, 07700 900001 loses
    // its leading 0 and becomes +447700900001, the number registered for Bob; without the
    // conversion the two would not match.
    ContactsFinder finder(*ann.session, std::make_shared<AddressBook>(QList<PhoneContact>{
                                            {QStringLiteral("Bobby"), {QStringLiteral("07700 900001")}, {}}}));
    finder.dialCode = [] { return std::optional<QString>(QStringLiteral("44")); };
    // The switch for contact matching is kept in Ann's store, so it is set before check() runs.
    await(ann.store->setMeta(QString::fromLatin1(ContactsFinder::kEnabledKey), Json(true)));
    ASSERT_EQ(await(finder.check(false)).size(), 1);

    open(ann);
    EXPECT_NE(find("trusted-by-none"), nullptr);
    EXPECT_EQ(find<TextLabel>("safe-people-note")->text(),
              "Up to 5. They're all alerted at once and see your recording and live location until you stop.");
    EXPECT_TRUE(find<Notice>("panic-emergency")->label()->text().contains("999"));
    screens::save(navigator.get(), "safety-settings-empty");

    button("panic-add-trusted")->click();
    QWidget* picker = dialog("ask-text");
    ASSERT_NE(picker, nullptr);
    // The key is built from the username, while the tile's title is the name in Ann's own address
    // book, so both sides of the match are checked.
    auto* bobby = picker->findChild<QAbstractButton*>("ask-text-pick-bob");
    ASSERT_NE(bobby, nullptr) << "the address book's match is offered";
    EXPECT_EQ(static_cast<Tile*>(bobby)->title(), "Bobby");
    screens::save(navigator.get(), "safety-contacts-picker");
    // Clicking the tile is enough to send the request, with no text to confirm, so the spy has to
    // be in place before it.
    QSignalSpy loaded(screen, &PanicScreen::loaded);
    bobby->click();
    ASSERT_TRUE(loaded.wait(5000));
    screens::settle();
    EXPECT_EQ(toastText(), "Asked. They need to accept.");
    const qint64 id = contactIdOf(ann, bob);
    ASSERT_GT(id, 0);
    const auto& asked = server.state().trustedContacts[ann.userId].front();
    // These are the rights the page asks for when a contact is added: location, automatic alert
    // and watching are all on, and acceptance is still open.
    EXPECT_TRUE(asked.shareLocation && asked.autoAlert && asked.canWatch && !asked.accepted);
    // The contact's id is the same on both sides: the row is "trusted-<id>" on Ann's page and
    // "trusted-by-<id>" on Bob's.
    RecordingRow* pending = row(QStringLiteral("trusted-%1").arg(id));
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->title(), "@bob");
    EXPECT_EQ(pending->line(), "pending · gets location");
    reveal(QStringLiteral("trusted-%1").arg(id));
    screens::save(navigator.get(), "safety-contacts-pending");

    // Bob's page shows the request; he accepts it.
    open(bob);
    RecordingRow* request = row(QStringLiteral("trusted-by-%1").arg(id));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->title(), "@ann");
    EXPECT_EQ(request->line(), "pending");
    reveal(QStringLiteral("trusted-by-%1").arg(id));
    screens::save(navigator.get(), "safety-contacts-request");
    clickAndReload(QStringLiteral("trusted-by-%1-accept").arg(id));
    EXPECT_EQ(toastText(), "Accepted");
    EXPECT_TRUE(server.state().trustedContacts[ann.userId].front().accepted);
    EXPECT_EQ(row(QStringLiteral("trusted-by-%1").arg(id))->line(), "This device keeps copies of their recordings");
    EXPECT_NE(button(QStringLiteral("trusted-by-%1-recordings").arg(id)), nullptr);
    reveal(QStringLiteral("trusted-by-%1").arg(id));
    screens::save(navigator.get(), "safety-contacts-accepted");

    // Ann's page lists him as accepted.
    open(ann);
    EXPECT_EQ(row(QStringLiteral("trusted-%1").arg(id))->line(), "accepted · gets location");
    reveal("panic-my-recordings");
    screens::save(navigator.get(), "safety-contacts-mine");

    // Ann sets a check-in of 15 minutes with a note and where she is.
    location->permission = LocationPermission::WhileInUse;
    location->fix = Position{51.5, -0.12, QDateTime::currentDateTimeUtc(), 20};
    button("checkin-start")->click();
    QWidget* within = dialog("checkin-within");
    ASSERT_NE(within, nullptr);
    screens::save(navigator.get(), "safety-settings-checkin-within");
    within->findChild<QAbstractButton*>("checkin-within-15")->click();
    ASSERT_NE(dialog("ask-text"), nullptr);
    screens::save(navigator.get(), "safety-settings-checkin-note");
    // Setting a check-in takes two dialogs, first the time and then the note. The page reloads
    // only after the second is answered, so the spy starts here.
    QSignalSpy set(screen, &PanicScreen::loaded);
    answerText("  walking home  ");
    ASSERT_TRUE(set.wait(5000));
    screens::settle();
    EXPECT_EQ(toastText(), "Check-in set. If you don't check in, your trusted contacts are told.");
    ASSERT_EQ(server.state().checkins.size(), 1u);
    // A reference into the server's own map, valid only until the check-in is removed; it must not
    // be used after "checkin-done" is clicked below.
    const auto& checkin = server.state().checkins.begin()->second;
    // The spaces around the typed note are trimmed before it is sent.
    EXPECT_EQ(checkin.message, QStringLiteral("walking home"));
    ASSERT_TRUE(checkin.location);
    // The server keeps the place as text, so it is parsed here. The 20 given as the last value of
    // the fix comes back as "acc".
    const Json where = Json::parse(checkin.location->toStdString());
    EXPECT_DOUBLE_EQ(where["lat"].get<double>(), 51.5);
    EXPECT_DOUBLE_EQ(where["acc"].get<double>(), 20);
    EXPECT_EQ(location->asked, 0) << "the permission is never asked for";
    EXPECT_TRUE(find<TextLabel>("checkin-due")->text().startsWith("Check in by "));
    EXPECT_EQ(find<TextLabel>("checkin-message")->text(), "walking home");
    reveal("checkin-active");
    screens::save(navigator.get(), "safety-settings-checkin-active");

    // The check-in runs out: Bob is alerted.
    await(ann.session->api().post("/dev/checkins/clock", Json{{"seconds", 16 * 60}}));
    // Bob's session fetches the alert when told to, so the test does not depend on when it would
    // next look by itself.
    await(bob.session->pull(0));
    ASSERT_TRUE(bob.session->notice().has_value());
    EXPECT_EQ(*bob.session->notice(), "⚠️ @ann missed a safety check-in: \"walking home\". Try to reach them.");

    // She is safe after all.
    clickAndReload("checkin-done");
    EXPECT_EQ(toastText(), "Checked in. Glad you're safe.");
    EXPECT_TRUE(server.state().checkins.empty());
    EXPECT_NE(button("checkin-start"), nullptr);
    await(bob.session->pull(0));
    EXPECT_EQ(*bob.session->notice(), "@ann checked in: they're OK.");
}

TEST_F(PanicScreenTest, CheckinWithoutLocationExtendAndCancel) {
    // A fix is ready on purpose: if no place is sent, the reason is the permission that was not
    // granted and not the lack of a position.
    location->permission = LocationPermission::Undetermined;
    location->fix = Position{1, 2, QDateTime::currentDateTimeUtc(), 5};
    open(ann);
    button("checkin-start")->click();
    dialog("checkin-within")->findChild<QAbstractButton*>("checkin-within-60")->click();
    QSignalSpy set(screen, &PanicScreen::loaded);
    answerText("   ");
    ASSERT_TRUE(set.wait(5000));
    ASSERT_EQ(server.state().checkins.size(), 1u);
    auto& checkin = server.state().checkins.begin()->second;
    EXPECT_FALSE(checkin.message) << "a blank note sends no message";
    EXPECT_FALSE(checkin.location) << "no position without a granted permission";
    EXPECT_EQ(location->asked, 0);
    EXPECT_EQ(location->limits.size(), 0u);
    EXPECT_EQ(find("checkin-message"), nullptr);
    // Copied now, because checkin refers to the server's live entry and its due time changes with
    // the extension.
    const QDateTime due = checkin.dueAt;

    clickAndReload("checkin-extend");
    EXPECT_EQ(toastText(), "Extended by 30 minutes");
    // The 30 minutes are added to the old due time and not to the present moment, so none of the
    // hour chosen is lost.
    EXPECT_EQ(server.state().checkins.begin()->second.dueAt, due.addSecs(30 * 60));
    // Cancelling is expected to show no toast, so the one about the extension has to be gone
    // first.
    hideToasts();
    clickAndReload("checkin-cancel");
    EXPECT_TRUE(server.state().checkins.empty());
    EXPECT_EQ(toastText(), "") << "cancelling shows no toast";
    EXPECT_NE(button("checkin-start"), nullptr);

    // Dismissing the choice ends there.
    button("checkin-start")->click();
    // Leaving the first dialog has to end the whole sequence: no note is asked for and nothing
    // reaches the server.
    dialog("checkin-within")->findChild<QAbstractButton*>("checkin-within-cancel")->click();
    screens::settle();
    EXPECT_EQ(find("ask-text"), nullptr);
    EXPECT_TRUE(server.state().checkins.empty());
}

TEST_F(PanicScreenTest, CopiesHoldersAndAFailedLoad) {
    // More than the drop-down can show. Its nine entries run from 2 to 10, so 12 is displayed as
    // "10 devices", while the text of the row still names the real 12.
    server.state().panicCopiesWanted[ann.userId] = 12;
    open(ann);
    auto* copies = find<QComboBox>("panic-copies");
    ASSERT_NE(copies, nullptr);
    EXPECT_EQ(copies->count(), 9);
    EXPECT_EQ(copies->currentText(), "10 devices");
    EXPECT_TRUE(find<Tile>("panic-copies-row")->line().contains("Once 12 of them have all of it"));
    EXPECT_EQ(find<Notice>("panic-holders-notice")->label()->text(),
              "Only 0 devices can keep copies right now, so recordings stay on our server (within 1.1 GB). Add trusted "
              "contacts below, or link another device.");
    EXPECT_TRUE(find<TextLabel>("panic-quota")->text().startsWith("On our server: 0 B of 1.1 GB."))
        << find<TextLabel>("panic-quota")->text().toStdString();
    EXPECT_EQ(find<Tile>("panic-my-recordings")->title(), "None yet");
    EXPECT_EQ(find("panic-live"), nullptr);
    screens::save(navigator.get(), "safety-settings-holders");

    // Two copies and Bob watching: one device can keep them.
    QSignalSpy loaded(screen, &PanicScreen::loaded);
    copies->setCurrentIndex(0);
    // Qt sends activated only when a user picks an entry, not for setCurrentIndex(), so the test
    // sends it itself. Index 0 is the entry for 2 devices.
    emit copies->activated(0);
    ASSERT_TRUE(loaded.wait(5000));
    EXPECT_EQ(server.state().panicCopiesWanted[ann.userId], 2);
    annTrustsBob();
    open(ann);
    // Bob's device is now the one that can hold copies, which is below the 2 wanted, so the notice
    // stays and changes to the singular.
    ASSERT_NE(find<Notice>("panic-holders-notice"), nullptr);
    EXPECT_EQ(find<Notice>("panic-holders-notice")->label()->text().left(41), "Only 1 device can keep copies right now, ");
    // Both values change on the server just before the load that fails. If the page took over any
    // of them it would drop the notice and the add button, so finding both still there shows that
    // the old answers were kept.
    server.state().panicCopiesWanted[ann.userId] = 1;
    server.state().maxTrustedContacts = 1;
    server.state().failNext("/api/v1/checkins", 500);
    QSignalSpy failed(screen, &PanicScreen::loaded);
    // loaded is sent after a failed load too, so the same spy can be used for the failed load and
    // for the good one that follows.
    runDetached(screen->load(), "test");
    ASSERT_TRUE(failed.wait(5000));
    screens::settle();
    EXPECT_FALSE(toastText().isEmpty()) << "the failure is shown";
    EXPECT_NE(find("panic-holders-notice"), nullptr) << "the rows of the last answers stay";
    EXPECT_NE(button("panic-add-trusted"), nullptr);
    screens::save(navigator.get(), "safety-settings-load-failed");
    hideToasts();
    runDetached(screen->load(), "test");
    ASSERT_TRUE(failed.wait(5000));
    screens::settle();
    // One copy is wanted and one device can hold it, so there is no shortage to report.
    EXPECT_EQ(find("panic-holders-notice"), nullptr) << "holders equal to copies";
    // The low end is clamped like the high end: 1 is below the first entry, so "2 devices" is
    // shown.
    EXPECT_EQ(find<QComboBox>("panic-copies")->currentText(), "2 devices") << "one copy shows the entry for two";
    EXPECT_EQ(button("panic-add-trusted"), nullptr) << "as many trusted contacts as allowed";

    // A server that refuses the new setting: the drop-down keeps the old value.
    server.state().failNext("/api/v1/me/panic-copies", 500);
    QSignalSpy refused(screen, &PanicScreen::loaded);
    auto* again = find<QComboBox>("panic-copies");
    // Index 4 would be 6 devices. After the refusal the page loads again, and the drop-down shows
    // the server's value and not the one picked.
    again->setCurrentIndex(4);
    emit again->activated(4);
    ASSERT_TRUE(refused.wait(5000));
    screens::settle();
    EXPECT_EQ(find<QComboBox>("panic-copies")->currentText(), "2 devices");
}

TEST_F(PanicScreenTest, LiveStatusWhileRecordingAndTheReserveTile) {
    // Makes the page show the fixture's recorder, the one whose sound and clock the test controls.
    // It has to be set before open() builds the page.
    PanicScreen::recorderOf = [this](Session&) -> PanicRecorder& { return *recorder; };
    annTrustsBob();
    // Started before the page is opened, so the page has to pick up a recording that is already
    // running.
    ASSERT_EQ(await(recorder->start()), std::nullopt);
    open(ann);
    ASSERT_TRUE(waitUntil([&] { return !server.state().panicRecordings.empty(); }));
    speak(5);
    // The notice is looked up again on each try, since the page may replace it while the clip is
    // recorded and sent.
    ASSERT_TRUE(waitUntil([&] {
        auto* live = find<Notice>("panic-live");
        return live && live->label()->text().startsWith("Recorded 1 clip\nSent 1 clip");
    }));
    // This test's position source gives no fix: the recording goes without a place, and the screen says so.
    EXPECT_TRUE(find<Notice>("panic-live")->label()->text().endsWith(
        QStringLiteral("\n") + QString::fromUtf8(PanicRecorder::kNoPlaceText)))
        << find<Notice>("panic-live")->label()->text().toStdString();
    Tile* reserve = find<Tile>("panic-reserve");
    ASSERT_NE(reserve, nullptr);
    EXPECT_EQ(reserve->title(), "500 MB kept free for panic recordings");
    EXPECT_EQ(find<QComboBox>("panic-reserve-size")->currentText(), "500 MB");
    screens::save(navigator.get(), "safety-settings-recording");
    stopAndEnd();
    // The test does not reload the page here; the notice has to disappear by itself once the
    // recorder has nothing left to send.
    ASSERT_TRUE(waitUntil([&] { return find("panic-live") == nullptr; })) << "nothing waits once all is sent";

    // Choosing another size keeps it.
    auto* size = find<QComboBox>("panic-reserve-size");
    // Index 2 is the 1 GB entry, stored as 1024 MB. The stored size is awaited first and the
    // tile's new title after it.
    size->setCurrentIndex(2);
    emit size->activated(2);
    ASSERT_TRUE(waitUntil([&] { return ann.session->panicReserve().sizeMb() == 1024; }));
    ASSERT_TRUE(waitUntil([&] { return find<Tile>("panic-reserve")->title() == "1 GB kept free for panic recordings"; }));
    // The page is opened again so that the recording that has just ended is in the list it loads.
    open(ann);
    EXPECT_EQ(find<Tile>("panic-my-recordings")->title(), "1 recording");
}

TEST_F(PanicScreenTest, BobWatchesAnnsRecordingsAndAnnTurnsOnHerLocation) {
    // Ann asks Bob without her location; he accepts.
    const Json added = await(ann.session->api().post(
        "/trusted-contacts", Json{{"username", "bob"}, {"share_location", false}, {"auto_alert", true}, {"can_watch", true}}));
    const qint64 id = added["id"].get<qint64>();
    await(bob.session->api().post(QStringLiteral("/trusted-contacts/%1/accept").arg(id)));

    open(bob);
    QSignalSpy loaded(screen, &PanicScreen::loaded);
    button(QStringLiteral("trusted-by-%1-recordings").arg(id))->click();
    ASSERT_NE(dialog("panic-watch-sheet-none"), nullptr);
    EXPECT_EQ(find<TextLabel>("panic-watch-sheet-title")->text(), "@ann: recordings");
    screens::save(navigator.get(), "safety-contacts-watch-none");
    // The sheet is a route of its own, so it is popped before recording starts; the second click
    // below then has to fetch the list afresh.
    navigator->pop();
    screens::settle();

    ASSERT_EQ(await(recorder->start()), std::nullopt);
    // The wait comes first because recordingId() is read without a check a few lines below and is
    // empty until the recording has an id.
    ASSERT_TRUE(waitUntil([&] { return !server.state().panicRecordings.empty(); }));
    speak(5);
    const QString recordingId = *recorder->recordingId();
    button(QStringLiteral("trusted-by-%1-recordings").arg(id))->click();
    RecordingRow* live = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (live = row("panic-watch-" + recordingId)) != nullptr; }));
    screens::settle();
    EXPECT_TRUE(live->title().endsWith(" · 1 part")) << live->title().toStdString();
    EXPECT_EQ(live->line(), "LIVE now: click to watch as it arrives");
    screens::save(navigator.get(), "safety-contacts-watch-live");
    live->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->name() == "PanicWatchScreen"; }));
    // Bob leaves the watch page while Ann is still recording; the recording is ended only after
    // that.
    navigator->pop();
    stopAndEnd();

    // Ann's page: Bob without her location; a tap turns it on, and her chat list says so once.
    open(ann);
    RecordingRow* bobRow = row(QStringLiteral("trusted-%1").arg(id));
    ASSERT_NE(bobRow, nullptr);
    EXPECT_EQ(bobRow->line(), "accepted · no live location: click to turn on");
    QSignalSpy shared(screen, &PanicScreen::loaded);
    // The row itself is the switch here: while the location is off, clicking it turns the location
    // on for this contact without asking again.
    bobRow->click();
    ASSERT_TRUE(shared.wait(5000));
    screens::settle();
    EXPECT_EQ(toastText(), "They'll see your live location during a panic.");
    EXPECT_TRUE(server.state().trustedContacts[ann.userId].front().shareLocation);
    EXPECT_EQ(row(QStringLiteral("trusted-%1").arg(id))->line(), "accepted · gets location");

    // The note belongs to the page made below and goes with it. That page is not in the navigator,
    // so the test deletes it itself.
    auto* note = new SafeLocationNote(*ann.session);
    QSignalSpy checked(note, &SafeLocationNote::checked);
    QWidget* page = screens::page({note});
    ASSERT_TRUE(checked.wait(5000));
    EXPECT_TRUE(note->showing());
    // Bob has no display name, so the note falls back to "@" and his username.
    EXPECT_EQ(note->findChild<TextLabel*>("safe-location-text")->text(), SafeLocationNote::text({"@bob"}));
    screens::save(page, "safety-contacts-location-note", {640, 200});
    // A second note of the same session shows the names without asking again.
    auto* second = new SafeLocationNote(*ann.session);
    EXPECT_TRUE(second->showing());
    // Confirming on one note hides the other as well. The server hears of it a little later, so
    // its flag is waited for and not read directly.
    second->findChild<QAbstractButton*>("safe-location-ok")->click();
    EXPECT_FALSE(note->showing());
    ASSERT_TRUE(waitUntil([&] { return !server.state().trustedContacts[ann.userId].front().locationUnseen; }));
    delete second;
    delete page;

    // Removing him needs no confirmation.
    QSignalSpy removed(screen, &PanicScreen::loaded);
    button(QStringLiteral("trusted-%1-remove").arg(id))->click();
    ASSERT_TRUE(removed.wait(5000));
    EXPECT_TRUE(server.state().trustedContacts[ann.userId].empty());
}

TEST_F(PanicScreenTest, TheSettingsEntryAndTheFirstRunSetUpOpenThePage) {
    // These hooks are global and installSettingsScreens() replaces them, so they are copied here
    // and put back at the end for the tests that run later in the same process.
    const auto locks = SettingsHooks::locksScreen, wipe = SettingsHooks::wipeScreen;
    const auto invites = SettingsHooks::invitesScreen, admin = SettingsHooks::adminScreen;
    const auto panic = SettingsHooks::panicScreen;
    // The three accessors return references to the hooks; const auto makes copies, which the call
    // below cannot change.
    const auto setupLocks = SetupScreen::openLocks(), setupPanic = SetupScreen::openPanic(),
               setupInvites = SetupScreen::openInvites();
    installSettingsScreens();
    // An assertion because the hook is called two lines further on, and calling an empty one would
    // throw.
    ASSERT_TRUE(SettingsHooks::panicScreen);
    EXPECT_TRUE(SetupScreen::openPanic());
    std::unique_ptr<QWidget> page(SettingsHooks::panicScreen(*ann.session, *app));
    EXPECT_NE(qobject_cast<PanicScreen*>(page.get()), nullptr);
    // The page was made with references to the session and the AppState, so it is destroyed here
    // while both still exist.
    page.reset();
    SettingsHooks::locksScreen = locks, SettingsHooks::wipeScreen = wipe;
    SettingsHooks::invitesScreen = invites, SettingsHooks::adminScreen = admin;
    SettingsHooks::panicScreen = panic;
    SetupScreen::openLocks() = setupLocks, SetupScreen::openPanic() = setupPanic, SetupScreen::openInvites() = setupInvites;
}
