// Whether the signed-in account still uses a password, read from the session's user record
// ("has_password"); a record without the value says neither.
#pragma once

class Session;

// True when the record says the account has no password.
bool passwordOff(const Session& session);
// True when the record says the account has a password, which the recovery words can switch off.
bool canSwitchPasswordOff(const Session& session);
