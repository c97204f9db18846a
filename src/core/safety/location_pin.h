// A one-off location ("pin") sent as an ordinary text of two lines: "📍 Location" (with the accuracy when
// known) and a link to the public web map at the place, so that any client shows it as readable text with
// a working link.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

struct PinPlace {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const PinPlace&) const = default;
};

// The pin text; the accuracy phrase " (within N m)" appears when N, the accuracy rounded to whole metres,
// is from 1 to 9999 and the accuracy itself is at least 1 metre.
QString pinText(double latitude, double longitude, std::optional<double> accuracy);
// The place of a pin text (surrounding blank lines allowed), or none for any other text.
std::optional<PinPlace> pinIn(const QString& body);
// The public web map's page for the place at zoom 17 (the pin text's second line).
QUrl pinLink(const PinPlace& place);
