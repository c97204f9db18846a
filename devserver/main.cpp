// quilvaret-devserver: a local stand-in for the messaging server, for integration tests and scripts/run.
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "devserver/dev_server.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quilvaret-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local stand-in for the Quilvaret server (127.0.0.1 only)."));
    parser.addHelpOption();
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one (default 8787)."),
        QStringLiteral("N"), QStringLiteral("8787"));
    parser.addOption(portOption);
    const QCommandLineOption noRealtimeOption(
        QStringLiteral("no-realtime"),
        QStringLiteral("Offer no real-time connection: clients stay on the long poll."));
    parser.addOption(noRealtimeOption);
    const QCommandLineOption noRequestsOption(
        QStringLiteral("no-stranger-requests"),
        QStringLiteral("Let a direct chat with someone who shares no chat with its starter reach them as an "
                       "ordinary chat instead of a message request."));
    parser.addOption(noRequestsOption);
    const QCommandLineOption gifsKeyOption(
        QStringLiteral("gifs-key"), QStringLiteral("Offer GIF search with this KLIPY application key."), QStringLiteral("KEY"));
    parser.addOption(gifsKeyOption);
    const QCommandLineOption gifsApiOption(
        QStringLiteral("gifs-api"), QStringLiteral("The GIF service's https address (default: KLIPY's own)."),
        QStringLiteral("URL"));
    parser.addOption(gifsApiOption);
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "devserver: --port wants a number from 0 to 65535\n");
        return 2;
    }

    dev::DevServer server;
    server.state().realtime().enabled = !parser.isSet(noRealtimeOption);
    // As the real server does: a stranger's first contact waits as a message request.
    server.state().strangerRequests = !parser.isSet(noRequestsOption);
    if (parser.isSet(gifsKeyOption)) {
        auto& gifs = server.state().gifsConfig;
        gifs = {{"provider", "klipy"}, {"enabled", true}, {"app_key", parser.value(gifsKeyOption).toStdString()}, {"filter", "medium"}};
        if (parser.isSet(gifsApiOption)) gifs["api_base"] = parser.value(gifsApiOption).toStdString();
    }
    if (!server.listen(quint16(port))) {
        std::fprintf(stderr, "devserver: cannot listen on 127.0.0.1:%u: %s\n", port,
                     qPrintable(server.errorString()));
        return 1;
    }
    std::printf("listening on http://127.0.0.1:%u\n", unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
