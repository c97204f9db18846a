/*
 * Keeps the private keys of published key packages, indexed by key package reference, until a
 * package is used. Entries come in through add or decode; use hands out the keys and, unless the
 * package is a last resort, removes them so that they serve once. Private keys are wiped before
 * their entry is dropped by use or by the destructor.
 */
#include "mls/key_store.h"

#include <openssl/crypto.h>

namespace mls {

namespace {

void wipe(Bytes& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
}

} // namespace

void KeyPackagePrivate::encode(Writer& w) const
{
    w.opaque(keyPackage);
    w.opaque(initPrivate);
    w.opaque(encryptionPrivate);
    w.u8(lastResort ? 1 : 0);
}

KeyPackagePrivate KeyPackagePrivate::decode(Reader& r)
{
    KeyPackagePrivate p;
    p.keyPackage = r.opaque();
    p.initPrivate = r.opaque();
    p.encryptionPrivate = r.opaque();
    std::uint8_t flag = r.u8();
    if (flag > 1)
        throw Error("invalid last-resort flag");
    p.lastResort = flag == 1;
    return p;
}

KeyPackageStore::~KeyPackageStore()
{
    for (auto& [ref, entry] : entries) {
        wipe(entry.initPrivate);
        wipe(entry.encryptionPrivate);
    }
}

// Adding a package with the same reference replaces the earlier entry, including its last-resort
// flag.
Bytes KeyPackageStore::add(const KeyPackageBundle& bundle, bool lastResort)
{
    Bytes ref = bundle.keyPackage.ref();
    entries[ref] = {mls::encode(bundle.keyPackage), bundle.initPrivate, bundle.encryptionPrivate, lastResort};
    return ref;
}

// The pointer refers to the entry inside the store and must not be kept past a call to use that
// removes it.
const KeyPackagePrivate* KeyPackageStore::find(ByteView ref) const
{
    auto it = entries.find(Bytes(ref.begin(), ref.end()));
    return it == entries.end() ? nullptr : &it->second;
}

// Returns a copy, since the stored keys are wiped on the way out. The caller then holds the
// private keys and has to clear them.
std::optional<KeyPackagePrivate> KeyPackageStore::use(ByteView ref)
{
    auto it = entries.find(Bytes(ref.begin(), ref.end()));
    if (it == entries.end())
        return std::nullopt;
    KeyPackagePrivate found = it->second;
    if (!found.lastResort) {
        wipe(it->second.initPrivate);
        wipe(it->second.encryptionPrivate);
        entries.erase(it);
    }
    return found;
}

void KeyPackageStore::encode(Writer& w) const
{
    w.vector([&](Writer& inner) {
        for (const auto& [ref, entry] : entries) {
            inner.opaque(ref);
            entry.encode(inner);
        }
    });
}

KeyPackageStore KeyPackageStore::decode(Reader& r)
{
    KeyPackageStore store;
    Reader body = r.vector();
    while (!body.empty()) {
        Bytes ref = body.opaque();
        KeyPackagePrivate entry = KeyPackagePrivate::decode(body);
        // Unlike add, a repeated reference is treated as damaged data and not as a replacement.
        if (!store.entries.emplace(std::move(ref), std::move(entry)).second)
            throw Error("duplicate key package in store");
    }
    return store;
}

} // namespace mls
