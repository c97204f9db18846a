// One routes table per area of the API; DevServer adds them all.
#pragma once

#include "devserver/router.h"
#include "devserver/state.h"

namespace dev {

struct Call;

// POST /auth/register, POST /auth/login
void addAuthRoutes(httpd::Router& router, DevState& state);
// GET and PATCH /me, POST and DELETE /me/avatar, PUT /me/avatar/visibility, GET /users/{id}/avatar,
// GET /devices
void addAccountRoutes(httpd::Router& router, DevState& state);
// GET /chats, POST /chats, GET /chats/{id}, PUT /devices/current/key
void addChatRoutes(httpd::Router& router, DevState& state);
// POST /sync (with its long poll), GET /realtime/token
void addSyncRoutes(httpd::Router& router, DevState& state);
// The device MLS switch, key packages (device and per-chat), commits with their fan-out, the commit list
void addMlsRoutes(httpd::Router& router, DevState& state);
// GET /chats/{id}/keys, PUT /chats/{id}/device-key, POST /chats/{id}/messages,
// GET /chats/{id}/messages/{mid}/info
void addMessageRoutes(httpd::Router& router, DevState& state);
// Channels: GET/POST /channels, the directory, by-code lookups, follow, report, key envelopes, posts with
// their files, comments, replies and admins
void addChannelRoutes(httpd::Router& router, DevState& state);
// POST /me/recovery-phrase/confirm, DELETE /me/deletion, GET /me/username/check, POST /me/username,
// PUT /me/password, POST /me/recovery-phrase, DELETE /me
void addAccountChangeRoutes(httpd::Router& router, DevState& state);
// GET and POST /me/backup-key
void addBackupRoutes(httpd::Router& router, DevState& state);

// POST /messages/read
void addReceiptRoutes(httpd::Router& router, DevState& state);
// POST /chats/{id}/activity
void addActivityRoutes(httpd::Router& router, DevState& state);
// POST /chats/{id}/accept, POST /chats/{id}/decline, POST /chats/{id}/leave, POST /blocks,
// GET /users/lookup, POST /me/wipe
void addRequestRoutes(httpd::Router& router, DevState& state);

// Receipts: a posted message is remembered for them; acknowledging inbox items tells the senders that
// the device's user has them ("delivered"); reading tells them "read" (unless the reader turned read
// receipts off).
void noteDelivered(DevState& state, const Device& device, const QList<qint64>& queueIds);
void noteRead(DevState& state, const User& reader, const QStringList& messageIds);
// Presence: a change of the user's X-Presence header ("active" or "background") tells the other members
// of the user's chats; the first value seen tells nobody.
void notePresence(DevState& state, const User& user, const QByteArray& header);
// POST /reports
void addActionRoutes(httpd::Router& router, DevState& state);
// POST /media, GET /media/{id}
void addMediaRoutes(httpd::Router& router, DevState& state);
// GET and PUT /me/status-audience
void addStatusRoutes(httpd::Router& router, DevState& state);
// POST /bug-reports (JSON or multipart with the file "shot"), GET /bug-reports
void addBugReportRoutes(httpd::Router& router, DevState& state);
// GET /tiles/{z}/{x}/{y}: map tiles drawn here (sea, coarse land, a labelled grid)
void addMapRoutes(httpd::Router& router, DevState& state);
// GET /app/release (the release record with the installer's size and SHA-256 digest),
// GET /app/release/installer (its bytes)
void addReleaseRoutes(httpd::Router& router, DevState& state);
// POST /devices/{id}/history, GET and DELETE /devices/current/history, POST /p2p/signal,
// POST /p2p/seeds, GET and DELETE /p2p/seeds/{tid}
void addDeviceRoutes(httpd::Router& router, DevState& state);
// Chat history one person shares with another: POST /chats/{id}/history-shares, the bundle's upload,
// its download and the receiver's "got".
void addHistoryShareRoutes(httpd::Router& router, DevState& state);
// PATCH and DELETE /devices/{id}, GET /devices/{id}/holds
void addLinkedDeviceRoutes(httpd::Router& router, DevState& state);
// POST /call-links; GET, POST and DELETE /chats/{id}/invites; POST /group-invites/{code}/join
void addCallLinkRoutes(httpd::Router& router, DevState& state);
// GET /calls/ice-servers, GET /p2p/ice-servers
void addCallRoutes(httpd::Router& router, DevState& state);
// Business profiles and catalogues (/me/business, /users/{id}/business, /me/catalogue...,
// /catalogue/{id}/photo) and the developer's switch POST /dev/business
void addBusinessRoutes(httpd::Router& router, DevState& state);
// GET /ai/models, POST /ai/complete
void addAiRoutes(httpd::Router& router, DevState& state);
// GET and POST /trusted-contacts, PATCH and DELETE /trusted-contacts/{id}, POST /trusted-contacts/{id}/accept
// and /trusted-contacts/location-seen; GET and POST /checkins, POST /checkins/{id}/done and /extend,
// DELETE /checkins/{id}, and the developer's check-in clock (/dev/checkins/clock)
void addTrustedContactRoutes(httpd::Router& router, DevState& state);
// Phone sign-in (/auth/phone/start, verify, finish, pending), the account's number (/me/phone...,
// /me/privacy), held sign-ins (/me/phone-signins...), and the developer's stand-ins for a phone
// (/dev/phone/texts, /dev/phone/inbound, /dev/phone/clock)
void addPhoneRoutes(httpd::Router& router, DevState& state);
// Members, roles, ownership, the group's name, description and picture, past members, join requests,
// invite previews, communities, the chat's policy and each member's preferences
void addGroupRoutes(httpd::Router& router, DevState& state);
// GET /blocks, DELETE /blocks/{username}, POST /me/contact-link, PUT /me/contact-pin
void addReachRoutes(httpd::Router& router, DevState& state);
// Whether someone may start a direct chat with the user: anyone who shares a chat with them, anyone while
// they have no contact PIN, and otherwise only with the PIN or the token of their current contact link.
bool mayStartChat(DevState& state, const User& user, qint64 starterId, const std::optional<QString>& pin,
                  const std::optional<QString>& linkToken);
// Keeps the user's request to join the chat (once) and tells its owner and admins.
void requestToJoin(DevState& state, Chat& chat, const User& user);
// A chat as the viewer sees it (the chat map of the listing and the details).
nlohmann::ordered_json chatView(DevState& state, const Chat& chat, qint64 viewerId);
// POST /panic, PUT /panic/{id}/segments/{n}, POST /panic/{id}/location, POST /panic/{id}/end;
// GET /panic/holders, GET /panic/keys, POST /panic/{id}/key, GET /panic/{id}/parts,
// GET /panic/{id}/segments/{n}, GET /panic/copies, GET /panic/{id}, POST /panic/{id}/copy,
// POST /panic/{id}/delete and /cancel-delete, GET /panic, GET /panic/watch/{username}, PUT /me/panic-copies
void addPanicRoutes(httpd::Router& router, DevState& state);
// PUT /me/privacy (last seen, groups, read receipts), POST /contacts/lookup
void addPrivacyRoutes(httpd::Router& router, DevState& state);
// GET /gifs/config
void addGifRoutes(httpd::Router& router, DevState& state);
// Personal invite links: GET and POST /invites, DELETE /invites/{code}
void addInviteRoutes(httpd::Router& router, DevState& state);
// The administrators' summary: GET /admin/summary, POST /admin/alerts/{id}/ack, and the developer's switch
// POST /dev/admin
void addAdminRoutes(httpd::Router& router, DevState& state);
// The sign-in wipe code: GET /me/wipe, PUT /me/wipe-code
void addWipeCodeRoutes(httpd::Router& router, DevState& state);
// Whether the body carries the caller's proof: the password, or the recovery words once it is off.
bool accountProven(const Call& call);
// accountProven, and when the proof is missing or wrong the 422 that says so on its field, answered here.
bool requireAccountProof(Call& call);
// Whether the viewer may see the owner's last seen and online state.
bool seesLastSeen(const DevState& state, const User& owner, qint64 viewerId);
// Whether the viewer may see the owner's profile picture.
bool seesAvatar(const DevState& state, const User& owner, qint64 viewerId);
// Whether the two users share a direct chat.
bool shareDirectChat(const DevState& state, qint64 userA, qint64 userB);

}  // namespace dev
