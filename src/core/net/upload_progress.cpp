#include "core/net/upload_progress.h"

#include <algorithm>
#include <cmath>
#include <cstring>

UploadProgress& UploadProgress::instance() {
    static UploadProgress* progress = new UploadProgress;
    return *progress;
}

void UploadProgress::set(const QString& rowId, double fraction) {
    if (std::isnan(fraction)) fraction = 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    auto it = fractions_.constFind(rowId);
    if (it != fractions_.constEnd() && std::abs(fraction - *it) < 0.01 && fraction < 1) return;
    fractions_.insert(rowId, fraction);
    emit changed(rowId);
}

void UploadProgress::clear(const QString& rowId) {
    if (fractions_.remove(rowId) > 0) emit changed(rowId);
}

std::optional<double> UploadProgress::value(const QString& rowId) const {
    auto it = fractions_.constFind(rowId);
    if (it == fractions_.constEnd()) return std::nullopt;
    return *it;
}

namespace {

// Random-access so that the HTTP client knows the body's size up front; reads never cross a slice
// boundary, so each completed slice is reported exactly when the client has taken it.
class CountedBody : public QIODevice {
public:
    CountedBody(QByteArray bytes, std::function<void(qint64)> onTaken)
        : bytes_(std::move(bytes)), onTaken_(std::move(onTaken)) {}

    bool isSequential() const override { return false; }
    qint64 size() const override { return bytes_.size(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 at = pos();
        if (at >= bytes_.size()) return 0;
        const qint64 sliceEnd = std::min<qint64>((at / UploadProgress::sliceSize + 1) * UploadProgress::sliceSize,
                                                 bytes_.size());
        const qint64 n = std::min(maxSize, sliceEnd - at);
        std::memcpy(data, bytes_.constData() + at, size_t(n));
        if (at + n == sliceEnd) onTaken_(sliceEnd);
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    std::function<void(qint64)> onTaken_;
};

}  // namespace

std::unique_ptr<QIODevice> UploadProgress::counted(QByteArray bytes, std::function<void(qint64)> onTaken) {
    // Nothing to hand over: report the empty count once, as the body starts.
    if (bytes.isEmpty()) onTaken(0);
    auto device = std::make_unique<CountedBody>(std::move(bytes), std::move(onTaken));
    device->open(QIODevice::ReadOnly);
    return device;
}
