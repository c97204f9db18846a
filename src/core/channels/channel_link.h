// A channel link: the server's address, "/c/", the channel's code and, for an encrypted channel, the
// channel key in the fragment ("#k=" and the key text). Only the code ever reaches the server.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class ChannelLink {
public:
    ChannelLink(QString code, std::optional<QString> key) : code_(std::move(code)), key_(std::move(key)) {}

    // The link found in a text (anywhere, after "/c/"), or a bare code with the same optional fragment;
    // nothing when neither matches.
    static std::optional<ChannelLink> parse(const QString& text);
    // The link text for a server address and code, with the key's fragment when a key is given.
    static QString build(const QString& server, const QString& code, const std::optional<QByteArray>& key);

    const QString& code() const { return code_; }
    const std::optional<QString>& key() const { return key_; }
    // The 32 key bytes of the fragment, or nothing when it has none or it does not decode to 32 bytes.
    std::optional<QByteArray> keyBytes() const;

private:
    QString code_;
    std::optional<QString> key_;
};
