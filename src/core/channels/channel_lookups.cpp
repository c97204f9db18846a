/*
 * Finds links to our own channels in text and fetches the channel behind one. A text is cut into
 * links, each is checked by host and then parsed; lookUp() answers from the followed channels
 * where it can, and otherwise waits on a shared Completer kept in one static table. The first
 * caller for a key starts fill(), which completes that Completer for everyone waiting on it.
 */
#include "core/channels/channel_lookups.h"

#include <QHash>
#include <QUrl>
#include <exception>
#include <memory>
#include <stdexcept>

#include "core/base/completer.h"
#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "core/settings/settings_rules.h"
#include "core/text/open_link.h"

namespace channel_links {

namespace {

using Lookup = std::shared_ptr<Completer<ChannelInfo>>;

// The finished and pending lookups, by account, server and code.
QHash<QString, Lookup>& looked() {
    static QHash<QString, Lookup> table;
    return table;
}

QString keyOf(const ChannelsModel& model, const QString& code) {
    // The line breaks keep the three parts from running into one another. The code's case is kept,
    // while the server's is levelled.
    return model.server().toLower() + u'\n' + model.accountKey() + u'\n' + code;
}

// Runs detached and settles the lookup either way, so waiters are not left hanging. On failure the
// table entry goes only if it is still this lookup: after forgetLookups() a newer one may stand
// under the same key.
QCoro::Task<void> fill(QPointer<ChannelsModel> model, ChannelLink link, QString key, Lookup lookup) {
    try {
        // Thrown inside the try so that a vanished model also ends in fail().
        if (!model) throw std::runtime_error("gone");
        QCoro::Task<ChannelInfo> preview = model->preview(link);
        const ChannelInfo found = co_await preview;
        lookup->complete(found);
    } catch (...) {
        // The next card asks again.
        if (looked().value(key) == lookup) looked().remove(key);
        lookup->fail(std::current_exception());
    }
}

}  // namespace

QString webHost() {
    return settings::webDomain().toLower();
}

std::optional<ChannelLink> ourChannelLink(const ChannelsModel& model, const QString& text) {
    const std::optional<QUrl> address = open_link::linkUri(text);
    if (!address || !address->path().contains(QStringLiteral("/c/"))) return std::nullopt;
    const QString host = address->host().toLower();
    if (host.isEmpty()) return std::nullopt;
    const QString web = webHost();
    const QString serverHost = QUrl(model.server()).host().toLower();
    // Hosts are compared whole, so a longer name that merely ends in ours does not count. The
    // model's server may have no host to compare, hence the empty check.
    const bool ours = host == web || host == QStringLiteral("www.") + web || (!serverHost.isEmpty() && host == serverHost);
    if (!ours) return std::nullopt;
    return ChannelLink::parse(open_link::trimLink(text));
}

std::optional<ChannelLink> channelLinkIn(const ChannelsModel& model, const QString& text) {
    if (!text.contains(QStringLiteral("/c/"))) return std::nullopt;
    for (const QString& candidate : open_link::linksIn(text))
        if (std::optional<ChannelLink> link = ourChannelLink(model, candidate)) return link;
    return std::nullopt;
}

QCoro::Task<std::optional<ChannelInfo>> lookUp(QPointer<ChannelsModel> model, ChannelLink link) {
    if (!model) co_return std::nullopt;
    // A followed channel that this device cannot open yet (a new device of its owner, say) is opened with
    // the key the link carries: the preview keeps that key, and a refresh opens the list's record with it.
    bool reopen = false;
    for (const ChannelInfo& channel : model->channels())
        if (channel.code() == link.code() && channel.following()) {
            if (!channel.locked() || !link.keyBytes()) co_return channel;
            reopen = true;
        }
    const QString key = keyOf(*model, link.code());
    Lookup lookup = looked().value(key);
    if (!lookup) {
        lookup = std::make_shared<Completer<ChannelInfo>>();
        // Entered before fill() starts: if fill() failed without waiting, its removal would come
        // first and the failed lookup would then stay in the table.
        looked().insert(key, lookup);
        runDetached(fill(model, link, key, lookup), "channel link");
    }
    std::optional<ChannelInfo> found;
    try {
        QCoro::Task<ChannelInfo> waiting = lookup->task();
        found = co_await waiting;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    // The model may have gone during the wait, so it is checked again. A preview that is still
    // locked brought no working key, and a refresh would not help.
    if (reopen && model && !found->locked()) {
        try {
            QCoro::Task<void> refreshing = model->refresh(true);
            co_await refreshing;
        } catch (const std::exception& error) {
            // The channel itself was found, so a failed refresh is logged and the result still
            // returned.
            consoleLine("channel link", errorText(error));
        }
    }
    co_return found;
}

int lookupsKept() {
    return int(looked().size());
}

void forgetLookups() {
    looked().clear();
}

}  // namespace channel_links
