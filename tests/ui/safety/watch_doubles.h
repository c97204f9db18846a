// What the watch screen tests put in place of the platform: a scripted sound output, a feed clock that
// moves only when told, and a window's page stack with a first page.
#pragma once

#include <QCoreApplication>
#include <QWidget>
#include <memory>

#include "support/panic_doubles.h"
#include "support/voice_doubles.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/safety/panic_watch.h"

namespace test {

struct WatchDoubles {
    std::shared_ptr<VoiceOutLog> sound = std::make_shared<VoiceOutLog>();
    ScriptedVoiceOut* out = nullptr;
    std::shared_ptr<FakePanicClock> clock = std::make_shared<FakePanicClock>();
    std::unique_ptr<Navigator> navigator;

    void install(QSize size) {
        PanicWatchScreen::makeAudio = [this] {
            auto made = std::make_unique<ScriptedVoiceOut>(sound);
            out = made.get();
            return made;
        };
        PanicWatchScreen::clock = clock;
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, "home");
        navigator->resize(size);
        navigator->show();
    }
    void remove() {
        navigator.reset();
        PanicWatchScreen::makeAudio = nullptr;
        PanicWatchScreen::playerFor = nullptr;
        PanicWatchScreen::clock = nullptr;
    }
    // The text of the keyed label as the screen shows it now.
    static QString label(QWidget* in, const char* key) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the rows of the last redraw
        auto* found = in->findChild<TextLabel*>(QString::fromLatin1(key));
        return found ? found->text() : QStringLiteral("(none)");
    }
};

}  // namespace test
