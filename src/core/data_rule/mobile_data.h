// The metered-network rule for big files that travel directly between devices.
#pragma once

#include <QtGlobal>

class MobileData {
public:
    // Files above this size wait on a metered network unless big downloads are allowed there.
    static constexpr qint64 kBigOnMobileLimit = 209'715'200;

    // Whether the current network is metered. The desktop never treats its network as metered.
    static bool metered() { return false; }

    // Whether a big file may be downloaded now: always off a metered network and up to the limit; above it
    // only when the account allows big downloads on mobile data ("big_on_mobile") or the transfer has its
    // own permission.
    static bool bigFileMayDownload(bool metered, qint64 size, bool bigOnMobile, bool transferMobile) {
        if (!metered || size <= kBigOnMobileLimit || bigOnMobile) return true;
        return transferMobile;
    }
};
