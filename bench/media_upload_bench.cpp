// Peak memory of uploading a 200 MiB media file (not a speed measure): the file is read from disk, sealed
// slice by slice and posted to a loopback sink that throws the body away, so the growth counter shows what
// the upload itself holds. For contrast, the same file sealed and posted whole from memory. Run it from a
// Release build; under AddressSanitizer freed slices wait in its quarantine and count as held, so set
// ASAN_OPTIONS=quarantine_size_mb=1 there.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/crypto/sealed.h"
#include "core/files/media_upload.h"
#include "core/net/api.h"
#include "support/await.h"

#include "peak_memory.h"

namespace {

constexpr qint64 kFileBytes = 200LL * 1024 * 1024;

// An HTTP/1.1 endpoint on loopback that reads each request's body away and answers a media id.
class Sink : public QTcpServer {
public:
    Sink() {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) serve(socket);
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }

private:
    struct Reading {
        QByteArray head;
        qint64 left = -1;
    };
    void serve(QTcpSocket* socket) {
        auto reading = std::make_shared<Reading>();
        connect(socket, &QTcpSocket::readyRead, socket, [socket, reading] {
            while (socket->bytesAvailable() > 0) {
                if (reading->left < 0) {
                    reading->head += socket->read(4096);
                    const qsizetype end = reading->head.indexOf("\r\n\r\n");
                    if (end < 0) continue;
                    qint64 length = 0;
                    for (const QByteArray& line : reading->head.left(end).split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    reading->left = length - (reading->head.size() - end - 4);
                    reading->head.clear();
                } else {
                    reading->left -= socket->read(std::min<qint64>(reading->left, 1 << 16)).size();
                }
                if (reading->left == 0) {
                    const QByteArray body = R"({"media_id":"m1"})";
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    reading->left = -1;
                }
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};

// A file of kFileBytes, written a MiB at a time so that making it holds little.
QString bigFile(QTemporaryDir& dir) {
    const QString path = dir.filePath(QStringLiteral("video.bin"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray chunk(1024 * 1024, 'v');
    for (qint64 written = 0; written < kFileBytes; written += chunk.size()) file.write(chunk);
    return path;
}

void streamedUpload(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = bigFile(dir);
    Sink sink;
    Api api(sink.base(), QStringLiteral("tok"));
    for (auto _ : state) {
        PeakMemory peak;
        peak.start();
        auto file = std::make_unique<QFile>(path);
        file->open(QIODevice::ReadOnly);
        double last = 0;
        const MediaUpload::Result result = test::await(
            MediaUpload::send(api, 1, false, std::move(file), kFileBytes, [&](double f) { last = f; }),
            600'000);
        peak.report(state, "streamed upload");
        state.counters["progress_end"] = last;
        benchmark::DoNotOptimize(result.mediaId);
    }
}

void wholeFileUpload(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = bigFile(dir);
    Sink sink;
    Api api(sink.base(), QStringLiteral("tok"));
    for (auto _ : state) {
        PeakMemory peak;
        peak.start();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        const auto [sealed, key] = Sealed::encryptBytes(file.readAll());
        const Json answer = test::await(api.upload(QStringLiteral("/media"), {}, sealed), 600'000);
        peak.report(state, "whole-file upload");
        benchmark::DoNotOptimize(answer);
    }
}

BENCHMARK(streamedUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(wholeFileUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
