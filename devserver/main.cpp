// quilvaret-devserver: a local stand-in for the messaging server, for integration tests and scripts/run.
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <optional>

#include "devserver/dev_server.h"

namespace {

// The TURN server named by --turn HOST:PORT, whose secret is the first line of --turn-secret-file (kept in a
// file so that it never shows in the process list). Prints why and gives nothing when they do not make one.
std::optional<dev::TurnRelay> turnRelayFrom(const QString& address, const QString& secretFile,
                                            const QString& ttl) {
    dev::TurnRelay turn;
    // The last colon splits the address, so an IPv6 host in brackets keeps its own colons:
    // "[::1]:3478" gives the port 3478 and the host "[::1]", whose brackets are cut off below.
    const qsizetype colon = address.lastIndexOf(u':');
    bool ok = false;
    const uint port = colon > 0 ? address.mid(colon + 1).toUInt(&ok) : 0;
    turn.host = address.left(colon);
    if (turn.host.startsWith(u'[') && turn.host.endsWith(u']'))
        turn.host = turn.host.mid(1, turn.host.size() - 2);
    // The host is tested after its brackets are gone, so "[]:3478" is refused as well. With no
    // colon, or with one in first place, ok is still false from above. The upper limit keeps the
    // cast to quint16 below from losing bits.
    if (!ok || port == 0 || port > 65535 || turn.host.isEmpty()) {
        std::fprintf(stderr, "devserver: --turn wants HOST:PORT\n");
        return std::nullopt;
    }
    turn.port = quint16(port);
    if (secretFile.isEmpty()) {
        std::fprintf(stderr, "devserver: --turn wants --turn-secret-file too\n");
        return std::nullopt;
    }
    QFile file(secretFile);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "devserver: cannot read the TURN secret: %s\n", qPrintable(file.errorString()));
        return std::nullopt;
    }
    // readLine keeps the line break, so the trim is what makes the bytes match the shared secret.
    // It also drops spaces at either end. A blank first line counts as empty even if text follows
    // it.
    turn.secret = file.readLine().trimmed();
    if (turn.secret.isEmpty()) {
        std::fprintf(stderr, "devserver: the TURN secret file is empty\n");
        return std::nullopt;
    }
    // Without --turn-ttl the parser's default of 86400 arrives here and goes through the same
    // check as a typed value.
    turn.ttl = ttl.toLongLong(&ok);
    if (!ok || turn.ttl < 1) {
        std::fprintf(stderr, "devserver: --turn-ttl wants a number of seconds\n");
        return std::nullopt;
    }
    return turn;
}

}  // namespace

// Returns 2 for option values it cannot use and 1 when the state file or the port fails; after
// that the result is the event loop's.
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
    const QCommandLineOption noMapStyleOption(
        QStringLiteral("no-map-style"),
        QStringLiteral("Offer no vector map style: clients draw the raster map tiles."));
    parser.addOption(noMapStyleOption);
    const QCommandLineOption gifsKeyOption(
        QStringLiteral("gifs-key"), QStringLiteral("Offer GIF search with this KLIPY application key."), QStringLiteral("KEY"));
    parser.addOption(gifsKeyOption);
    const QCommandLineOption gifsApiOption(
        QStringLiteral("gifs-api"), QStringLiteral("The GIF service's https address (default: KLIPY's own)."),
        QStringLiteral("URL"));
    parser.addOption(gifsApiOption);
    const QCommandLineOption turnOption(
        QStringLiteral("turn"),
        QStringLiteral("Hand calls time-limited credentials for the TURN server at HOST:PORT."),
        QStringLiteral("HOST:PORT"));
    parser.addOption(turnOption);
    const QCommandLineOption turnSecretOption(
        QStringLiteral("turn-secret-file"),
        QStringLiteral("The file whose first line is the secret shared with the TURN server."),
        QStringLiteral("FILE"));
    parser.addOption(turnSecretOption);
    const QCommandLineOption turnTtlOption(
        QStringLiteral("turn-ttl"), QStringLiteral("Seconds a TURN credential is good for (default 86400)."),
        QStringLiteral("SECONDS"), QStringLiteral("86400"));
    parser.addOption(turnTtlOption);
    const QCommandLineOption stateOption(
        QStringLiteral("state"),
        QStringLiteral("Keep the server's state in this SQLite file, so that a restart keeps accounts, chats and "
                       "channels (without it the state lasts as long as the process)."),
        QStringLiteral("FILE"));
    parser.addOption(stateOption);
    // Every option has to be added before this call. It ends the process itself for --help and for
    // an unknown option, so nothing below runs then.
    parser.process(app);

    bool ok = false;
    // A blank, negative or non-numeric value leaves ok false. 0 passes, since it asks for a free
    // port.
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "devserver: --port wants a number from 0 to 65535\n");
        return 2;
    }

    dev::DevServer server;
    // The switches go into the state before listen, so that the first client already meets them.
    // Both "no-" options are stored the other way round: giving one sets its field to false.
    server.state().realtime().enabled = !parser.isSet(noRealtimeOption);
    // As the real server does: a stranger's first contact waits as a message request.
    server.state().strangerRequests = !parser.isSet(noRequestsOption);
    server.state().mapStyle = !parser.isSet(noMapStyleOption);
    // --gifs-api counts only together with --gifs-key; alone it changes nothing.
    if (parser.isSet(gifsKeyOption)) {
        auto& gifs = server.state().gifsConfig;
        gifs = {{"provider", "klipy"}, {"enabled", true}, {"app_key", parser.value(gifsKeyOption).toStdString()}, {"filter", "medium"}};
        if (parser.isSet(gifsApiOption)) gifs["api_base"] = parser.value(gifsApiOption).toStdString();
    }
    // The secret file and the lifetime are read only when --turn is given. turnRelayFrom has
    // already printed the reason when it gives nothing, so this only ends the program.
    if (parser.isSet(turnOption)) {
        server.state().turn = turnRelayFrom(parser.value(turnOption), parser.value(turnSecretOption),
                                            parser.value(turnTtlOption));
        if (!server.state().turn) return 2;
    }
    // A state file that cannot be used stops the program before the port opens, so a waiting
    // script never sees the ready line.
    if (parser.isSet(stateOption)) {
        QString error;
        if (!server.useStateFile(parser.value(stateOption), error)) {
            std::fprintf(stderr, "devserver: cannot use the state file %s: %s\n", qPrintable(parser.value(stateOption)),
                         qPrintable(error));
            return 1;
        }
    }
    if (!server.listen(quint16(port))) {
        std::fprintf(stderr, "devserver: cannot listen on 127.0.0.1:%u: %s\n", port,
                     qPrintable(server.errorString()));
        return 1;
    }
    // The port is asked of the server and not taken from the option, because with --port 0 the
    // real number is known only after listening.
    std::printf("listening on http://127.0.0.1:%u\n", unsigned(server.port()));
    // Output to a pipe is held back in a buffer, and exec does not return while the server runs.
    // Without the flush a script waiting for this line could wait for ever.
    std::fflush(stdout);
    return app.exec();
}
