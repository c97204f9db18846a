// The one process-wide notifier of upload fractions, keyed by the pending message row id, and the
// counted body that reports how much of an upload the HTTP client has taken.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class UploadProgress : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 sliceSize = 65536;

    static UploadProgress& instance();

    // Stores the fraction (clamped to 0..1) unless it moved by less than 0.01 and is below 1.
    void set(const QString& rowId, double fraction);
    void clear(const QString& rowId);
    std::optional<double> value(const QString& rowId) const;

    // A readable device over `bytes` that hands them out in slices of 64 KiB and calls `onTaken` with
    // the count handed over so far after each slice; for empty bytes it calls `onTaken(0)` once, at once.
    static std::unique_ptr<QIODevice> counted(QByteArray bytes, std::function<void(qint64)> onTaken);

signals:
    void changed(const QString& rowId);

private:
    UploadProgress() = default;
    QHash<QString, double> fractions_;
};
