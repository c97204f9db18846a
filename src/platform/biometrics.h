// The platform's biometric confirmation (fingerprint or face, or the system's own device PIN in its place).
// This desktop has none: the application state works without one, which reads as "unavailable".
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class Biometrics {
public:
    virtual ~Biometrics() = default;

    // Whether the device can confirm the user now; false on any failure.
    virtual QCoro::Task<bool> available() = 0;
    // Asks the user with the reason text; true when confirmed, false when refused, cancelled or failed.
    virtual QCoro::Task<bool> confirm(QString reason) = 0;
};
