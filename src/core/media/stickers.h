// The user's own stickers, kept per account in the local store's meta table, and the sixteen stickers
// that come with the program.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

class LocalStore;

// A sticker made from any picture the image codecs read: a 512 × 512 PNG on a transparent ground, a white
// rounded square (corner radius 0.22 of the side) framing the picture's centred square 18 px inside it.
// None when the picture cannot be decoded.
std::optional<QByteArray> stickerFromPhoto(const QByteArray& picture);

class StickerBook {
public:
    static constexpr const char* kListKey = "my_stickers";
    static constexpr const char* kStickerPrefix = "sticker:";

    explicit StickerBook(LocalStore& store) : store_(store) {}

    // The built-in names, in the order they are shown.
    static const QStringList& builtIns();
    // The label a built-in sticker is announced with (the name itself for any other name).
    static QString labelOf(const QString& name);
    // True for one of the sixteen built-in names; false for nothing or any other name.
    static bool isBuiltIn(const std::optional<QString>& name);
    // The picture of a built-in sticker: "assets/stickers/<name>.webp".
    static QString asset(const QString& name);
    // A new sticker id: 16 lower-case hexadecimal digits from 8 secure random bytes.
    static QString newId();

    // The ids of the user's own stickers, newest first; empty until loaded.
    const QStringList& ids() const { return ids_; }
    // Reads the ids from the store (each element as a string; none when the key is absent).
    QCoro::Task<void> load();
    // Keeps the picture as given under a new id, which goes first; gives the id.
    QCoro::Task<QString> add(QByteArray picture);
    // The picture of a saved sticker, or none when there is no such entry (or it is not base64 text).
    QCoro::Task<std::optional<QByteArray>> bytes(QString id);
    // Drops the id from the book and the store, then deletes its picture.
    QCoro::Task<void> remove(QString id);

private:
    LocalStore& store_;
    QStringList ids_;
};
