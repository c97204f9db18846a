/*
 * Holds the program's single transcription service in a function-local static; until install()
 * fills it, instance() is null and offeredFor() is false.
 */
#include "core/media/transcripts.h"

namespace {

std::unique_ptr<Transcripts>& installed() {
    static std::unique_ptr<Transcripts> service;
    return service;
}

}  // namespace

Transcripts* Transcripts::instance() {
    return installed().get();
}

void Transcripts::install(std::unique_ptr<Transcripts> service) {
    // Destroys the previous service, so pointers taken from instance() earlier end here.
    installed() = std::move(service);
}

bool Transcripts::offeredFor(const QString& fileName) {
    const Transcripts* service = instance();
    return service && service->canDo(fileName);
}
