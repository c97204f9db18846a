// Copies of received media in the Pictures folder: the copy's file name, the chat's list of copies, a
// saver that gives no id or fails, and the desktop's saver writing new files only, without the place.
#include <gtest/gtest.h>

#include <map>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include "core/media/gallery_save.h"
#include "support/await.h"

namespace {

using test::await;

// Keeps the settings in a map that the tests seed and inspect directly. The functions it hands out
// hold a bare pointer to it, so a Meta must outlive the GallerySave built from them.
struct Meta {
    std::map<QString, Json> values;
    int writes = 0;
    GallerySave::ReadMeta reader() {
        // The lambda is not a coroutine itself: it passes this to a static one, whose parameters
        // are copied into the coroutine frame. Captures of a coroutine lambda live in the lambda
        // object and would dangle if that were destroyed before the coroutine finished.
        return [this](QString name) -> QCoro::Task<std::optional<Json>> { return read(this, name); };
    }
    GallerySave::WriteMeta writer() {
        return [this](QString name, Json value) -> QCoro::Task<void> { return write(this, name, value); };
    }
    static QCoro::Task<std::optional<Json>> read(Meta* meta, QString name) {
        const auto found = meta->values.find(name);
        if (found == meta->values.end()) co_return std::nullopt;
        std::optional<Json> value = found->second;
        co_return value;
    }
    static QCoro::Task<void> write(Meta* meta, QString name, Json value) {
        // Deletions count as well, so an unchanged counter means that nothing went through the
        // writer at all.
        ++meta->writes;
        // Null deletes the entry, so a later read gives nullopt instead of a stored null.
        if (value.is_null()) meta->values.erase(name);
        else meta->values[name] = value;
        co_return;
    }
};

class ScriptedSaver : public GallerySaver {
public:
    std::optional<QString> answer;
    bool fail = false;
    QStringList names;
    QCoro::Task<std::optional<QString>> save(QByteArray, QString name, bool) override {
        names << name;
        if (fail) throw std::runtime_error("library gone");
        co_return answer;
    }
};

}  // namespace

TEST(GallerySave, FileNamesComeFromTheMediaOrTheMessage) {
    struct Case {
        const char* kind;
        Json media;
        const char* id;
        const char* expected;
    };
    // A blank name counts as none and the id takes over, losing the slash and colon in abc/def:1
    // but keeping the hyphen in m-2. An extension is added by kind only where the name has none,
    // so clip.mov stays. In the last case the outer spaces go and each of the nine forbidden
    // characters becomes one underscore.
    const std::vector<Case> cases = {
        {"video", Json{{"name", "holiday"}}, "m1", "holiday.mp4"},
        {"image", Json::object(), "abc/def:1", "Quilvaret-abcdef1.jpg"},
        {"image", Json{{"name", "   "}}, "m-2", "Quilvaret-m-2.jpg"},
        {"video", Json{{"name", "clip.mov"}}, "m3", "clip.mov"},
        {"image", Json{{"name", " a/b\\c:d*e?f\"g<h>i|j.png "}}, "m4", "a_b_c_d_e_f_g_h_i_j.png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GallerySave::fileName(QString::fromLatin1(c.kind), c.media, QString::fromLatin1(c.id)),
                  QString::fromLatin1(c.expected));
    EXPECT_EQ(GallerySave::idsKey(42), QStringLiteral("gallery_ids:42"));
}

TEST(GallerySave, KeepAddsTheCopyToTheChatsListOnlyWhenThereIsOne) {
    Meta meta;
    ScriptedSaver saver;
    GallerySave gallery(meta.reader(), meta.writer(), &saver);
    meta.values["gallery_ids:7"] = Json::array({"first"});

    await(gallery.keep(7, QStringLiteral("m1"), QStringLiteral("image"), Json::object(), QByteArray("x")));
    EXPECT_EQ(meta.writes, 0);  // no id: the list is not written
    EXPECT_EQ(saver.names, QStringList{QStringLiteral("Quilvaret-m1.jpg")});

    saver.answer = QStringLiteral("/pictures/Quilvaret-m2.jpg");
    await(gallery.keep(7, QStringLiteral("m2"), QStringLiteral("image"), Json::object(), QByteArray("x")));
    EXPECT_EQ(meta.values["gallery_ids:7"], Json::array({"first", "/pictures/Quilvaret-m2.jpg"}));

    saver.fail = true;
    // The saver's exception must not come out of keep, or this await would end the test; the list
    // stays at its two entries.
    await(gallery.keep(7, QStringLiteral("m3"), QStringLiteral("image"), Json::object(), QByteArray("x")));
    EXPECT_EQ(meta.values["gallery_ids:7"].size(), 2u);

    // Off: nothing is asked of the saver.
    meta.values["gallery_save"] = Json(false);
    saver.fail = false;
    await(gallery.keep(7, QStringLiteral("m4"), QStringLiteral("image"), Json::object(), QByteArray("x")));
    // The three calls are m1, m2 and m3, which counts although it threw because the name is
    // recorded first; m4 never arrived.
    EXPECT_EQ(saver.names.size(), 3);
    EXPECT_FALSE(await(gallery.on()));

    const int writes = meta.writes;
    // With this saver, which overrides nothing but save, forget leaves the stored list as it is.
    await(gallery.forget(7));
    EXPECT_EQ(meta.writes, writes);
    EXPECT_EQ(meta.values["gallery_ids:7"].size(), 2u);
}

TEST(GallerySave, ThePicturesFolderGetsNewFilesWithoutThePlace) {
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("Pictures"));
    PicturesFolderSaver saver(folder);
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    image.setText(QStringLiteral("Location"), QStringLiteral("51.5007 N"));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Makes sure the place stands readable in the source bytes; if the encoder had compressed it,
    // the later search would find nothing even in a copy that still held it.
    ASSERT_TRUE(png.contains("51.5007"));

    const std::optional<QString> first = await(saver.save(png, QStringLiteral("leaf.png"), false));
    const std::optional<QString> second = await(saver.save(png, QStringLiteral("leaf.png"), false));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, QDir(folder).filePath(QStringLiteral("leaf.png")));
    EXPECT_EQ(*second, QDir(folder).filePath(QStringLiteral("leaf (2).png")));
    QFile written(*first);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray kept = written.readAll();
    EXPECT_FALSE(kept.contains("51.5007"));
    // QImage equality includes the pixel format, and the decoder picks its own, hence the
    // conversion before comparing.
    EXPECT_EQ(QImage::fromData(kept).convertToFormat(QImage::Format_RGB32), image);

    // Names that would leave the folder or hide the file stay inside it, visible.
    const std::optional<QString> odd = await(saver.save(QByteArray("clip"), QStringLiteral(".."), true));
    ASSERT_TRUE(odd);
    EXPECT_EQ(QFileInfo(*odd).dir().absolutePath(), QDir(folder).absolutePath());
    EXPECT_FALSE(QFileInfo(*odd).fileName().startsWith(QLatin1Char('.')));

    // Through keep: the chat's list holds the path.
    Meta meta;
    GallerySave gallery(meta.reader(), meta.writer(), &saver);
    await(gallery.keep(3, QStringLiteral("m9"), QStringLiteral("video"), Json{{"name", "walk"}}, QByteArray("video")));
    // The name walk has no extension and the kind is video, so the stored path ends in walk.mp4.
    EXPECT_EQ(meta.values["gallery_ids:3"], Json::array({QDir(folder).filePath(QStringLiteral("walk.mp4")).toStdString()}));
}
