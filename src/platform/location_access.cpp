/*
 * Holds the location access for the whole process, starting with a fallback that reports services
 * off, denies permission and has no position.
 */
#include "platform/location_access.h"

#include <stdexcept>

namespace {

// No provider on this build: services are off, so nothing ever asks it for a fix.
class NoLocation final : public LocationAccess {
public:
    bool servicesOn() override { return false; }
    QCoro::Task<LocationPermission> check() override { co_return LocationPermission::Denied; }
    QCoro::Task<LocationPermission> ask() override { co_return LocationPermission::Denied; }
    QCoro::Task<Position> current(std::chrono::milliseconds) override { throw std::runtime_error("no location provider"); }
    std::optional<Position> lastKnown() override { return std::nullopt; }
    std::unique_ptr<PositionStream> stream(std::function<void(const Position&)>) override {
        return std::make_unique<PositionStream>();
    }
    void openAppSettings() override {}
    void openLocationSettings() override {}
};

std::shared_ptr<LocationAccess>& inUse() {
    // Created on first use, so it is ready even for callers that run during static initialisation.
    static std::shared_ptr<LocationAccess> access = std::make_shared<NoLocation>();
    return access;
}

}  // namespace

LocationAccess& LocationAccess::instance() {
    return *inUse();
}

void LocationAccess::replace(std::shared_ptr<LocationAccess> access) {
    // Null is ignored, so instance can dereference without a test. The old access is destroyed
    // here unless someone else still holds it.
    if (access) inUse() = std::move(access);
}
