// Signing and protecting framed content: PublicMessage (signature and membership tag) and
// PrivateMessage (content encrypted under the secret tree, sender data under the sender data secret).
#pragma once

#include <functional>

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

// Encrypts with the sender's next handshake or application key; padding adds that many zero bytes.
MLS_API PrivateMessage protectPrivate(const AuthenticatedContent& content, SecretTree& secrets,
                                      ByteView senderDataSecret, std::size_t padding);
// Decrypts sender data and content, checks padding and signature. The generation's key is deleted only
// when the message opens, so a forged or damaged copy does not cost the genuine message its key.
MLS_API AuthenticatedContent unprotectPrivate(const PrivateMessage& message, const GroupContext& context,
                                              SecretTree& secrets, ByteView senderDataSecret,
                                              const SignatureKeyLookup& signatureKey);

} // namespace mls
