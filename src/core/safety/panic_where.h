// Where the people who trust the user are while their panic recordings run: the latest location this
// device received for each watched recording, kept in memory only.
#pragma once

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <optional>

#include "core/base/json.h"

// One received location.
struct PanicFix {
    double lat = 0;
    double lng = 0;
    std::optional<double> acc;  // metres, when the sender gave one
    QDateTime at;               // when this device received it

    // The public web map at the fix, zoom 17.
    QUrl mapLink() const;
};

// The public web map site that panic locations and pins open.
inline constexpr const char* kPublicMapSite = "https://www.openstreetmap.org";

class PanicWhereBook : public QObject {
    Q_OBJECT
public:
    // Keeps the payload's location ("location": the JSON text of {"lat", "lng", "acc"?}) under its
    // "recording_id" written as text; true only when that recording had no location before.
    bool add(const Json& payload);
    // The most recently received location among the recordings; ties keep the earlier id's.
    std::optional<PanicFix> newest(const QStringList& recordingIds) const;
    const QMap<QString, PanicFix>& fixes() const { return fixes_; }

    // "just now", "<m> min ago" or "<h> h ago".
    static QString ago(std::chrono::milliseconds since);

Q_SIGNALS:
    void changed();

private:
    QMap<QString, PanicFix> fixes_;
};
