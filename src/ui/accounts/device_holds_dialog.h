// Before a linked device is signed out: what only that device holds, and the question that warns about it.
#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>

#include "core/accounts/device_holds.h"
#include "core/base/json.h"

class Session;

// Fetches what the device (its "id" and "name" are used) holds and asks: a plain question when nothing
// would be lost, else a warning that lists it. True when the user wants the device signed out; false when
// the screen went meanwhile. A failed fetch (other than a missing endpoint) is passed on, with no question.
QCoro::Task<bool> confirmDeviceSignOut(QWidget* context, Session& session, Json device);

// The warning dialog alone: true for "Sign out anyway".
QCoro::Task<bool> showDeviceHolds(QWidget* context, QString deviceName, DeviceHolds holds);
