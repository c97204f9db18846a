// The program itself on a full account, as a person has it: 50 chats of 2,000 messages each, one in 25 of
// them a photo with its thumbnail and its file kept on this computer. The program runs as the road tests
// run it (a virtual X server, a private session bus and keyring, the devserver, the step driver a test
// build links in); the account is signed up through the welcome screen, then its store is filled from
// inside the same profile, and the program is started again on it.
//
// Printed, against the same program on the same account before its store was filled (the reference of the
// same run) and against the goals: the time from the program's start to its chat list shown with its rows
// and painted (goal under 0.5 s), the time from a click on the busiest chat to its newest messages painted,
// and the resident memory after 60 s without input (goal under 100 MiB).
//
// Run by hand from a Release build (the benchmark builds its own copy of the program with the driver):
//   build/rel/bench/account_bench [--idle SECONDS] [--benchmark_format=json]
// With --benchmark_format=json the figures go out as one run each, in the benchmark library's JSON shape
// (times in ms, memory in MiB as the run's time), which bench/against reads; other --benchmark_ flags are
// taken and left alone, since each start of the program is measured once.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QBuffer>
#include <QStandardPaths>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_note.h"
#include "core/store/store.h"
#include "platform/libsecret_key_value.h"
#include "road_people.h"
#include "support/await.h"

namespace {

constexpr int kChats = 50;
constexpr int kPerChat = 2'000;
constexpr int kPhotoEvery = 25;
constexpr qint64 kFirstChat = 5'000;

// Message i goes to chat i % kChats; one in kPhotoEvery of each chat's messages is a photo (not its newest).
bool isPhoto(int i) { return i / kChats % kPhotoEvery == 7; }

std::string timeOf(int i) {
    // One message a minute, oldest first, ending in 2026.
    const qint64 minutes = i;
    char at[40];
    std::snprintf(at, sizeof at, "2026-%02lld-%02lldT%02lld:%02lld:00.000Z", 1 + minutes / (28 * 24 * 60) % 12,
                  1 + minutes / (24 * 60) % 28, minutes / 60 % 24, minutes % 60);
    return at;
}

const char* const kTexts[] = {
    "On my way.",
    "Did anyone see where I left the blue folder? I think it was on the table by the window.",
    "Sounds good to me",
    ("The train is running about ten minutes late, so start without me and I'll catch up when I can. "
     "Order me the soup if they still have it."),
    "Remember the tickets for Saturday",
    "ok",
};

// A photo of the given size as JPEG: a gradient that differs from photo to photo.
QByteArray jpeg(int n, int width, int height, int quality) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x * 255 / width + n * 37) % 256, (y * 255 / height + n * 11) % 256, (x + y + n) % 256);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

// Inside the profile's session: fills the signed-in account's store.
int fill(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quilvaret"));
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QStringList stores = QDir(dir).entryList({QStringLiteral("msg_*.db")}, QDir::Files);
    if (stores.size() != 1) {
        std::fprintf(stderr, "fill: %lld account stores in %s\n", static_cast<long long>(stores.size()), qPrintable(dir));
        return 1;
    }
    const QString dbName = stores.front().chopped(3);
    LibsecretKeyValue keys;
    std::unique_ptr<LocalStore> store = test::await(LocalStore::open(keys, dir, dbName), 600'000);
    for (int c = 0; c < kChats; ++c) {
        const qint64 id = kFirstChat + c;
        Json chat{{"id", id}, {"member_count", c % 4 ? 2 : 9}};
        if (c % 4) {
            chat["type"] = "direct";
            chat["other"] = Json{{"user_id", 900 + c},
                                 {"username", "friend." + std::to_string(c)},
                                 {"display_name", "Friend " + std::to_string(c)}};
        } else {
            chat["type"] = "group";
            chat["title"] = "Group " + std::to_string(c);
        }
        test::await(store->putChat(id, chat));
    }
    const QByteArray photo = jpeg(0, 1280, 960, 80);
    int photos = 0;
    store->database().transaction([&](docdb::Txn& txn) {
        for (int i = 0; i < kChats * kPerChat; ++i) {
            const int c = i % kChats;
            std::string id(1, 'm');
            id += std::to_string(i);
            Json row{{"id", id},        {"chat_id", kFirstChat + c}, {"kind", "text"},
                     {"at", timeOf(i)}, {"status", 3},               {"read_sent", true}};
            if (i % 3 == 0) {
                row["mine"] = true;
            } else {
                row["from"] = 900 + c;
            }
            if (isPhoto(i)) {
                row["kind"] = "image";
                row["body"] = "";
                row["media"] = Json{{"media_id", "photo-" + std::to_string(i)},
                                    {"name", "IMG_" + std::to_string(i) + ".jpg"},
                                    {"size", photo.size()},
                                    {"th", jpeg(i, 48, 36, 60).toBase64().toStdString()}};
                ++photos;
            } else {
                row["body"] = std::string(kTexts[i % 6]) + " " + std::to_string(i);
            }
            txn.put(LocalStore::kMessages, QString::fromStdString(id), std::move(row));
        }
    });
    for (int i = 0; i < kChats * kPerChat; ++i)
        if (isPhoto(i)) test::await(store->putFile(QStringLiteral("photo-%1").arg(i), kFirstChat + i % kChats, photo));
    // The chat list's previews, as the receive path leaves them: the newest message of each chat.
    for (int c = 0; c < kChats; ++c) {
        const int newest = kChats * (kPerChat - 1) + c;
        test::await(store->setLocal(kFirstChat + c, Json{{"last_text", std::string(kTexts[newest % 6])},
                                                         {"last_at", timeOf(newest)},
                                                         {"unread", c % 5}}));
    }
    store->close();
    benchNote("fill: %d chats, %d messages, %d photos of %lld bytes\n", kChats, kChats * kPerChat, photos,
                static_cast<long long>(photo.size()));
    return 0;
}

class FullAccount : public road::RoadTest {
public:
    void TestBody() override {}
    using RoadTest::SetUp;
    using RoadTest::TearDown;
    using RoadTest::ann;
    using RoadTest::photograph;
    using RoadTest::root;
    using RoadTest::serve;
    using RoadTest::signUp;
    using RoadTest::wait;
    using RoadTest::click;
};

struct Figures {
    qint64 chatListMs = -1;
    qint64 openMs = -1;
    double idleMiB = -1;
    // What the idle memory is made of: anonymous pages and mapped files, and the heap in use and free.
    double anonMiB = -1, fileMiB = -1, heapUsedMiB = -1, heapFreeMiB = -1;
};

// One start of the program on the account: the chat list, then (when there is one) the busiest chat, then
// the memory after the idle time.
Figures measure(FullAccount& run, const QString& firstRow, const QString& busiest, const QString& newest, int idleSeconds) {
    road::Person& ann = *run.ann;
    Figures figures;
    ann.start();
    // An empty account's list shows without rows.
    QJsonObject shown = FullAccount::wait(QStringLiteral("chats-list"), firstRow, {}, 60000);
    shown.insert(QStringLiteral("painted"), true);
    ann.step(shown);
    figures.chatListMs = ann.uptime();
    if (!busiest.isEmpty()) {
        ann.step(FullAccount::click({}, busiest, QStringLiteral("chats-list")));
        const qint64 clicked = ann.uptime();
        QJsonObject opened = FullAccount::wait(QStringLiteral("message-list"), newest, {}, 60000);
        opened.insert(QStringLiteral("painted"), true);
        ann.step(opened);
        figures.openMs = ann.uptime() - clicked;
    }
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(idleSeconds * 1000);
    ann.step({{"do", "memory"}});
    const auto mib = [&ann](const char* field) { return double(ann.reply().value(field).toInteger(-1)) / 1024.0; };
    figures.idleMiB = mib("rss_kib");
    figures.anonMiB = mib("anon_kib");
    figures.fileMiB = mib("file_kib");
    figures.heapUsedMiB = mib("heap_used_kib");
    figures.heapFreeMiB = mib("heap_free_kib");
    ann.quit();
    return figures;
}

struct Figure {
    const char* name;
    double value;
    const char* unit;
};

// The figures as the benchmark library writes its runs in JSON: one iteration each.
void printJson(const std::vector<Figure>& figures) {
    std::string out = "{\n  \"context\": {\"executable\": \"account_bench\"},\n  \"benchmarks\": [";
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figure& f = figures[i];
        char line[320];
        std::snprintf(line, sizeof line,
                      "%s\n    {\"name\": \"%s\", \"run_name\": \"%s\", \"run_type\": \"iteration\", "
                      "\"repetitions\": 1, \"repetition_index\": 0, \"threads\": 1, \"iterations\": 1, "
                      "\"real_time\": %.3f, \"cpu_time\": %.3f, \"time_unit\": \"%s\"}",
                      i ? "," : "", f.name, f.name, f.value, f.value, f.unit);
        out += line;
    }
    out += "\n  ]\n}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

int runAll(int argc, char** argv) {
    int idleSeconds = 60;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) idleSeconds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--benchmark_format=json") == 0) json = true;
    }
    QCoreApplication app(argc, argv);
    FullAccount run;
    run.SetUp();
    if (run.IsSkipped() || run.HasFailure()) {
        std::fprintf(stderr, "account_bench: cannot run here (see above)\n");
        return 1;
    }
    run.photograph = false;
    int status = 0;
    try {
        run.serve();
        run.ann->start();
        run.signUp(*run.ann, QStringLiteral("ann.lee"));
        run.ann->quit();
        // The reference: the same program on the same account, its store empty.
        const Figures empty = measure(run, {}, {}, {}, idleSeconds);

        QProcess filler;
        filler.setProcessChannelMode(QProcess::ForwardedChannels);
        QElapsedTimer filling;
        filling.start();
        filler.start(QStringLiteral("sh"), {QStringLiteral(QUILVARET_E2E_SOURCE_DIR "/run-profile.sh"),
                                            run.root.path() + QStringLiteral("/ann"),
                                            QCoreApplication::applicationFilePath(), QStringLiteral("--fill")});
        if (!filler.waitForFinished(900'000) || filler.exitCode() != 0) throw std::runtime_error("the store was not filled");
        benchNote("filled in %.1f s\n", double(filling.elapsed()) / 1000);

        // The busiest chat is the one at the top of the list: the last message of all went there.
        const int top = kChats - 1;
        const QString busiest = QStringLiteral("Friend %1").arg(top);
        const int newest = kChats * kPerChat - 1;
        const QString newestText = QStringLiteral("%1 %2").arg(QString::fromLatin1(kTexts[newest % 6])).arg(newest);
        const Figures full = measure(run, busiest, busiest, newestText, idleSeconds);

        benchNote("\n%d chats x %d messages, a photo in every %d, idle %d s:\n", kChats, kPerChat, kPhotoEvery,
                  idleSeconds);
        benchNote("%-34s %8lld ms  = %5.2fx the empty account (%lld ms); %.2fx the goal of 500 ms\n",
                  "start to painted chat list", static_cast<long long>(full.chatListMs),
                  double(full.chatListMs) / double(std::max<qint64>(1, empty.chatListMs)),
                  static_cast<long long>(empty.chatListMs), double(full.chatListMs) / 500.0);
        benchNote("%-34s %8lld ms\n", "click to painted busiest chat", static_cast<long long>(full.openMs));
        benchNote("%-34s %8.1f MiB = %5.2fx the empty account (%.1f MiB); %.2fx the goal of 100 MiB\n",
                  "resident memory when idle", full.idleMiB, full.idleMiB / empty.idleMiB, empty.idleMiB,
                  full.idleMiB / 100.0);
        for (const auto& [name, figures] : {std::pair{"empty", empty}, std::pair{"full", full}})
            benchNote("  %-5s account: %.1f MiB anonymous, %.1f MiB of mapped files; heap %.1f MiB in use, %.1f MiB free\n",
                      name, figures.anonMiB, figures.fileMiB, figures.heapUsedMiB, figures.heapFreeMiB);
        if (json)
            printJson({{"start_to_chat_list/empty", double(empty.chatListMs), "ms"},
                       {"start_to_chat_list/full", double(full.chatListMs), "ms"},
                       {"click_to_busiest_chat/full", double(full.openMs), "ms"},
                       {"idle_memory_MiB/empty", empty.idleMiB, "ms"},
                       {"idle_memory_MiB/full", full.idleMiB, "ms"}});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "account_bench: %s\n", error.what());
        status = 1;
    }
    run.TearDown();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QUILVARET_DEVSERVER", QUILVARET_DEVSERVER_PROGRAM, 0);
    if (argc > 1 && std::strcmp(argv[1], "--fill") == 0) return fill(argc, argv);
    return runAll(argc, argv);
}
