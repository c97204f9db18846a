// An application state on its own memory key-value store and data folder, for the account screens, with
// the program's clock held by hand so that debounces and polls run without waiting.
#pragma once

#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "core/app/app_state.h"
#include "core/base/clock_timer.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "ui/kit/text_field.h"
#include "ui/theme/theme.h"

namespace test {

struct Device {
    explicit Device(const QString& server)
        : secure(std::make_shared<MemoryKeyValue>()),
          state(std::make_unique<AppState>(secure, dir.path(), server)) {
        state->openStore = [this](QString dbName) { return LocalStore::open(*secure, dir.path(), dbName); };
        await(state->load());
    }
    ~Device() { state->dispose(); }

    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure;
    std::unique_ptr<AppState> state;
};

// Hand-driven time and a notification folder of the test's own for as long as it lives.
struct ScreenTime {
    ScreenTime() {
        NotifyCache::setFolder(files.filePath("files"));
        ClockTimer::useManualTimeForTest(true);
        buildTheme(false);
    }
    ~ScreenTime() {
        ClockTimer::useManualTimeForTest(false);
        NotifyCache::setFolder({});
    }
    QTemporaryDir files;
};

inline void type(TextField* field, const QString& text) {
    field->editor()->setFocus();
    QTest::keyClicks(field->editor(), text);
}

}  // namespace test
