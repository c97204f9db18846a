// Private keys of the key packages this client has handed out, by KeyPackageRef. Joining a group with
// an ordinary package consumes its keys; a last-resort package keeps them, as it may be used again.
#pragma once

#include <map>
#include <optional>

#include "mls/key_package.h"

namespace mls {

struct MLS_API KeyPackagePrivate {
    Bytes keyPackage; // the encoded KeyPackage, for its leaf node
    Bytes initPrivate;
    Bytes encryptionPrivate;
    bool lastResort = false;

    void encode(Writer& w) const;
    static KeyPackagePrivate decode(Reader& r);
    bool operator==(const KeyPackagePrivate&) const = default;
};

class MLS_API KeyPackageStore {
public:
    KeyPackageStore() = default;
    KeyPackageStore(const KeyPackageStore&) = default;
    KeyPackageStore& operator=(const KeyPackageStore&) = default;
    ~KeyPackageStore();

    // Remembers a bundle's keys; returns its KeyPackageRef.
    Bytes add(const KeyPackageBundle& bundle, bool lastResort);
    const KeyPackagePrivate* find(ByteView ref) const;
    // The keys for a package used to join: removed unless the package is a last-resort one.
    std::optional<KeyPackagePrivate> use(ByteView ref);
    std::size_t size() const { return entries.size(); }

    void encode(Writer& w) const;
    static KeyPackageStore decode(Reader& r);
    bool operator==(const KeyPackageStore&) const = default;

private:
    std::map<Bytes, KeyPackagePrivate> entries;
};

} // namespace mls
