// Signing and protecting framed content: PublicMessage (signature and membership tag) and
// PrivateMessage (content encrypted under the secret tree, sender data under the sender data secret).
#pragma once

#include <algorithm>
#include <functional>
#include <map>

#include "mls/messages.h"
#include "mls/secret_tree.h"

namespace mls {

// The signature key of the member at a leaf; throws Error when the leaf holds no member.
using SignatureKeyLookup = std::function<Bytes(std::uint32_t leaf)>;

// FramedContentTBS: the bytes a sender signs.
MLS_API Bytes framedContentTbs(WireFormat wireFormat, const FramedContent& content, const GroupContext& context);
MLS_API Bytes signContent(WireFormat wireFormat, const FramedContent& content, const GroupContext& context,
                          ByteView signaturePrivate);
MLS_API bool verifyContent(const AuthenticatedContent& content, const GroupContext& context,
                           ByteView signaturePublic);
// MAC(membership_key, AuthenticatedContentTBM).
MLS_API Bytes membershipTag(ByteView membershipKey, const AuthenticatedContent& content, const GroupContext& context);

// Frames and signs content; a commit's confirmation tag is filled in by the caller before protection.
MLS_API AuthenticatedContent signFramedContent(WireFormat wireFormat, FramedContent content,
                                               const GroupContext& context, ByteView signaturePrivate);

// Adds the membership tag. Member senders only.
MLS_API PublicMessage protectPublic(const AuthenticatedContent& content, const GroupContext& context,
                                    ByteView membershipKey);
// Checks group, epoch, sender, membership tag and signature. Application data is refused here: it must
// travel as a PrivateMessage.
MLS_API AuthenticatedContent unprotectPublic(const PublicMessage& message, const GroupContext& context,
                                             ByteView membershipKey, const SignatureKeyLookup& signatureKey);

// A signature over framed content to be checked: the signer's key, the FramedContentTBS and the signature.
struct MLS_API SignatureCheck {
    Bytes signaturePublic;
    Bytes tbs;
    Bytes signature;

    bool good() const;
};

// Signatures of framed content checked beforehand and found good, each kept with exactly the key and the
// bytes it was checked over: opening that same content again may take the check from here instead of
// making it anew. Each entry serves once.
class MLS_API CheckedSignatures {
public:
    void add(SignatureCheck check);
    // True, and the entry is gone, when exactly this signature was found good over exactly these bytes
    // under exactly this key.
    bool take(ByteView signaturePublic, ByteView tbs, ByteView signature);
    std::size_t size() const { return bySignature.size(); }

private:
    struct Order {
        using is_transparent = void;
        bool operator()(ByteView a, ByteView b) const
        {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        }
    };
    std::map<Bytes, SignatureCheck, Order> bySignature;
};

// Checks the signatures on several threads; the good ones, ready to be taken.
MLS_API CheckedSignatures checkSignatures(const std::vector<SignatureCheck>& checks);

// Encrypts with the sender's next handshake or application key; padding adds that many zero bytes.
MLS_API PrivateMessage protectPrivate(const AuthenticatedContent& content, SecretTree& secrets,
                                      ByteView senderDataSecret, std::size_t padding);
// Decrypts sender data and content, checks padding and signature. The generation's key is deleted only
// when the message opens, so a forged or damaged copy does not cost the genuine message its key. A
// signature found in `checked` is not checked again.
MLS_API AuthenticatedContent unprotectPrivate(const PrivateMessage& message, const GroupContext& context,
                                              SecretTree& secrets, ByteView senderDataSecret,
                                              const SignatureKeyLookup& signatureKey,
                                              CheckedSignatures* checked = nullptr);
// Opens the message as unprotectPrivate does, all but the signature check, and gives what that check
// would be over; the generation's key is deleted from `secrets` as if the message had opened. For looking
// ahead on a copy of the secret tree. Throws Error where unprotectPrivate fails before its signature check.
MLS_API SignatureCheck openUnchecked(const PrivateMessage& message, const GroupContext& context,
                                     SecretTree& secrets, ByteView senderDataSecret,
                                     const SignatureKeyLookup& signatureKey);

} // namespace mls
