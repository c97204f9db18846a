// Keyed backups against the devserver: the key ring made from the account half the server keeps, and
// a keyed backup of one device opened on a second device of the same account.
#include <gtest/gtest.h>

#include "core/backup/backup_keyed.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;

class BackupDevServerTest : public test::DevServerPeopleTest {};

TEST_F(BackupDevServerTest, AKeyRingIsMadeFromTheServersHalfAndItsBackupOpensOnAnotherDevice) {
    test::Side ann;
    addPerson(ann, "ann");
    openSession(ann);
    await(BackupKeyed::makeBackupKey(*ann.session, "2468", true));
    const auto ring = await(BackupKeyed::backupRing(*ann.session).read());
    ASSERT_TRUE(ring.has_value());
    const std::optional<QByteArray> bytes = await(BackupKeyed::makeKeyedBackup(*ann.session, false));
    ASSERT_TRUE(bytes.has_value());
    closeSide(ann);

    test::Side again;
    again.userId = ann.userId;
    again.name = ann.name;
    addDevice(again, "msg_again");
    openSession(again);
    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*again.session, *bytes, "2468")), 0);
    closeSide(again);
}

}  // namespace
