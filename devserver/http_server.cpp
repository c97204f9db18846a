/*
 * Accepts sockets and turns their bytes into parsed requests and responses written back. Each
 * accepted socket gets a Connection, whose processInput runs a state machine over the socket's
 * buffer: a head is checked by parseHead, startBody picks the body framing, the stage readers
 * collect the body, and dispatch passes the request to the handler. The handler's HttpResponder
 * shares a PendingAnswer with its copies and leads back to Connection::answer, which writes the
 * response and either closes or starts on the next head. Malformed input goes through fail, which
 * sends an error status and closes. Limits and handlers live in the HttpServer and are read by its
 * connections.
 */
#include "devserver/http_server.h"

#include <QMetaObject>
#include <QTcpSocket>
#include <exception>
#include <utility>

namespace httpd {

namespace {

// Longest chunk-size line we accept (size, extensions and CRLF).
constexpr qsizetype kMaxChunkLine = 1024;

// The characters HTTP allows in methods and header names. Space, colon and control characters are
// not among them, and parseHead relies on that to refuse malformed names.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

// Stricter than toLongLong, which would also take a sign: "+5" and "-5" fail here, and so does
// empty text.
bool isDigits(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Guards the chunk size before its base 16 conversion, so that a sign or an empty size is refused
// instead of converted.
bool isHexDigits(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool hasLineBreak(QByteArrayView text) {
    return text.contains('\r') || text.contains('\n');
}

// Splits a comma-separated header value into trimmed, non-empty items.
QList<QByteArray> listItems(const QByteArray& value) {
    // Empty items vanish: "keep-alive, , Upgrade" gives two items, and a value of only commas or
    // blanks gives an empty list, which startBody has to check for.
    QList<QByteArray> items;
    for (const QByteArray& part : value.split(',')) {
        QByteArray item = part.trimmed();
        if (!item.isEmpty()) items.append(item);
    }
    return items;
}

// Parses the request line and headers; `head` excludes the empty line that ends it. Returns 0 when the
// head reads, else the status to refuse it with.
int parseHead(const QByteArray& head, HttpRequest& request) {
    // Splitting at LF leaves a CR at the end of each line but the last, whose CRLF was cut off
    // with the empty line. "GET / HTTP/1.1\r\nHost: a" becomes "GET / HTTP/1.1\r" and "Host: a",
    // so the loop checks and chops all but the last.
    QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].endsWith('\r')) return 400;  // a bare LF
        lines[i].chop(1);
    }
    // With the line ends chopped, a CR still present is a stray one inside a line. Refusing it
    // keeps header values free of line breaks for whoever uses them later.
    for (const QByteArray& line : lines)
        if (hasLineBreak(line) || line.contains('\0')) return 400;

    // Exactly one space may stand between the three words, since a doubled space yields an empty
    // fourth word. The target must be a path: "*" and a full URL are refused.
    const QList<QByteArray> words = lines.first().split(' ');
    if (words.size() != 3 || !isToken(words[0]) || !words[1].startsWith('/')) return 400;
    for (char c : words[1])
        if (c <= ' ' || c == 0x7f) return 400;
    // Something that isn't HTTP at all is a bad request, while a well-formed but unsupported
    // version such as "HTTP/2.0" gets 505.
    if (!words[2].startsWith("HTTP/")) return 400;
    if (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0") return 505;

    request.method = words[0];
    request.target = words[1];
    request.version = words[2];
    // Only the first '?' divides the target: "/a?b?c" gives the path "/a" and the query "b?c".
    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        // The first colon ends the name, so "Host: localhost:80" keeps "localhost:80" as its
        // value. Repeated headers stay separate entries, which startBody needs to compare several
        // lengths.
        const qsizetype colon = line.indexOf(':');
        // No colon, a folded continuation line, or white space before the colon are all refused.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) return 400;
        request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return 0;
}

}  // namespace

// --- HttpRequest ----------------------------------------------------------------------------------

QByteArray HttpRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return {};
}

bool HttpRequest::hasHeader(QByteArrayView name) const {
    for (const auto& header : headers)
        if (equalsIgnoringCase(header.first, name)) return true;
    return false;
}

// Looks through all headers of that name, unlike header(), which stops at the first, because a
// list may be spread over several header lines.
bool HttpRequest::headerHasToken(QByteArrayView name, QByteArrayView token) const {
    for (const auto& [key, value] : headers) {
        if (!equalsIgnoringCase(key, name)) continue;
        for (const QByteArray& item : listItems(value))
            if (equalsIgnoringCase(item, token)) return true;
    }
    return false;
}

HttpResponse HttpResponse::text(int status, QByteArray body, QByteArray contentType) {
    return HttpResponse{status, {{"Content-Type", std::move(contentType)}}, std::move(body)};
}

QByteArray reasonPhrase(int status) {
    static constexpr std::pair<int, const char*> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return phrase;
    return "Unknown";
}

// --- Connection -----------------------------------------------------------------------------------

namespace detail {

// One client connection: reads requests one at a time straight from the socket's buffer, hands each to
// the server's handler and writes its answer. It deletes itself when the client goes away.
class Connection : public QObject {
public:
    Connection(HttpServer* server, QTcpSocket* socket);
    void answer(quint64 id, HttpResponse response);
    bool isConnected() const;

private:
    // A request goes from Head to Body, or through ChunkSize, ChunkData and ChunkDataEnd in turn
    // until a chunk of size 0 leads to Trailers. Both ways end in Waiting, and the answer returns
    // the connection to Head or moves it to Closing, which it never leaves.
    enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Waiting, Closing };

    // Runs the reader of the current stage until one returns false. A reader returns true when it
    // consumed input or changed the stage, and false when it needs more bytes or has failed or
    // handed over the connection.
    void processInput();
    void scheduleInput();
    bool readHead();
    bool readBody();
    bool readChunkSize();
    bool readChunkData();
    bool readChunkDataEnd();
    bool readTrailers();
    // Decides how the body is framed from the parsed head; false after failing the connection.
    bool startBody();
    void handOver(const QByteArray& rawHead);
    void dispatch();
    void fail(int status);
    bool reject(int status) {
        fail(status);
        return false;
    }
    void write(const HttpResponse& response, bool close, bool withBody);

    HttpServer* m_server;
    QTcpSocket* m_socket;
    Stage m_stage = Stage::Head;
    HttpRequest m_request;
    bool m_closeAfter = false;   // the waiting request asked to close the connection afterwards
    bool m_headRequest = false;  // the waiting request is a HEAD: its answer has no body
    bool m_http10 = false;       // the waiting request is HTTP/1.0: keep-alive must be said
    // A queued processInput call is pending, so scheduleInput need not queue another.
    bool m_inputScheduled = false;
    qint64 m_remaining = 0;  // body or chunk bytes still to read
    qsizetype m_trailerBytes = 0;
    // Goes up by one with each dispatched request, so an answer can be matched to the request it
    // belongs to.
    quint64 m_currentId = 0;  // id of the request waiting for its answer
};

// Shared by all copies of one HttpResponder.
struct PendingAnswer {
    // Becomes null when the connection is deleted, so a responder kept by a handler can outlive
    // its client.
    QPointer<Connection> connection;
    quint64 id = 0;
    bool answered = false;
};

Connection::Connection(HttpServer* server, QTcpSocket* socket)
    : QObject(server), m_server(server), m_socket(socket) {
    // The socket came as a child of the QTcpServer and would be deleted with it. From here it
    // lives as long as this connection, unless handOver releases it.
    socket->setParent(this);
    // Backpressure: while a request waits for its answer, a client that keeps sending is not read further.
    socket->setReadBufferSize(qMax<qint64>(256 * 1024, m_server->m_limits.maxHeadBytes * 2));
    connect(socket, &QTcpSocket::readyRead, this, &Connection::processInput);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    // Bytes may have arrived before readyRead was connected, and no signal would announce those
    // again.
    scheduleInput();
}

bool Connection::isConnected() const {
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void Connection::scheduleInput() {
    // Queued rather than called directly, because answer() may run inside the handler, which
    // itself runs inside processInput; a direct call would re-enter the loop.
    if (m_inputScheduled) return;
    m_inputScheduled = true;
    QMetaObject::invokeMethod(this, &Connection::processInput, Qt::QueuedConnection);
}

void Connection::processInput() {
    m_inputScheduled = false;
    // A call queued before the hand-over can still arrive afterwards, when the socket belongs to
    // someone else.
    if (!m_socket) return;  // handed over
    for (;;) {
        bool progressed = false;
        switch (m_stage) {
            case Stage::Head:
                progressed = readHead();
                break;
            case Stage::Body:
                progressed = readBody();
                break;
            case Stage::ChunkSize:
                progressed = readChunkSize();
                break;
            case Stage::ChunkData:
                progressed = readChunkData();
                break;
            case Stage::ChunkDataEnd:
                progressed = readChunkDataEnd();
                break;
            case Stage::Trailers:
                progressed = readTrailers();
                break;
            case Stage::Waiting:
                // Pipelined input stays in the buffer. No readyRead will come for bytes already
                // there, so answer() schedules the next run itself.
                return;
            case Stage::Closing:
                // Keep draining so that unread input does not reset the connection before the answer.
                m_socket->skip(m_socket->bytesAvailable());
                return;
        }
        if (!progressed) return;
    }
}

bool Connection::readHead() {
    // Empty lines before a request line are allowed and skipped.
    while (m_socket->bytesAvailable() >= 2 && m_socket->peek(2) == "\r\n") m_socket->skip(2);

    // The head is only peeked at until it is complete, so nothing has to be stored between calls.
    // The limit includes the closing empty line: with 65536, a head whose end is not within the
    // first 65536 bytes gets 431. The socket's read buffer is at least twice the limit, so a full
    // peek can be reached.
    const qsizetype limit = m_server->m_limits.maxHeadBytes;
    const QByteArray peeked = m_socket->peek(limit);
    const qsizetype end = peeked.indexOf("\r\n\r\n");
    if (end < 0) {
        if (peeked.size() >= limit) fail(431);
        return false;
    }
    const QByteArray rawHead = peeked.left(end + 4);
    m_request = HttpRequest{};
    m_request.peer = m_socket->peerAddress();
    if (const int status = parseHead(peeked.left(end), m_request)) {
        fail(status);
        return false;
    }
    // This comes before the head is skipped, as the upgrade handler must find the request still
    // unread in the socket. Without a handler the request goes on as an ordinary one.
    if (m_server->m_upgradeHandler && m_request.headerHasToken("upgrade", "websocket")) {
        handOver(rawHead);
        return false;
    }
    m_socket->skip(rawHead.size());
    return startBody();
}

bool Connection::startBody() {
    const HttpRequest& r = m_request;
    // These three flags are kept apart from m_request because dispatch moves the request away,
    // while answer and write need them later.
    m_http10 = r.version == "HTTP/1.0";
    m_headRequest = r.method == "HEAD";
    // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless the client
    // asks for close.
    m_closeAfter =
        m_http10 ? !r.headerHasToken("connection", "keep-alive") : r.headerHasToken("connection", "close");
    const qint64 maxBody = m_server->m_limits.maxBodyBytes;
    const bool hasLength = r.hasHeader("content-length");

    if (r.hasHeader("transfer-encoding")) {
        // Both framings at once is how requests get smuggled; refuse it.
        if (hasLength) return reject(400);
        // Codings are gathered from all such headers, so "gzip, chunked" counts as two whether
        // sent in one header or split over two, and gets 501. Only a lone "chunked" is decoded.
        QList<QByteArray> codings;
        for (const auto& [name, value] : r.headers)
            if (equalsIgnoringCase(name, "transfer-encoding")) codings += listItems(value);
        if (codings.size() != 1 || !equalsIgnoringCase(codings.first(), "chunked")) return reject(501);
        m_stage = Stage::ChunkSize;
        m_trailerBytes = 0;
    } else if (hasLength) {
        // Every Content-Length given (headers or list items) must be the same plain number.
        QByteArray length;
        for (const auto& [name, value] : r.headers) {
            if (!equalsIgnoringCase(name, "content-length")) continue;
            for (const QByteArray& item : listItems(value)) {
                // Compared as text, so "5, 5" passes while "5, 05" is refused.
                if (!isDigits(item) || (!length.isEmpty() && item != length)) return reject(400);
                length = item;
            }
        }
        // The header is there but held only blanks or commas.
        if (length.isEmpty()) return reject(400);
        bool ok = false;
        // 18 digits fit a qint64 in any case. A longer number leaves ok false and gets 413, as too
        // large, without being converted.
        const qint64 size = length.size() > 18 ? -1 : length.toLongLong(&ok);
        if (!ok || size > maxBody) return reject(413);
        m_remaining = size;
        // Reserves at most 1 MiB ahead, so that a large announced length takes memory only as its
        // bytes arrive.
        m_request.body.reserve(qMin<qint64>(size, 1024 * 1024));
        m_stage = Stage::Body;
    } else {
        // Without either header there is no body. The Body stage with 0 bytes left dispatches at
        // once.
        m_remaining = 0;
        m_stage = Stage::Body;
    }

    // The interim reply is sent only when a body is to come, and after the length check, so a
    // client that waits for it learns of a 413 before sending the body.
    const bool bodyFollows = m_stage == Stage::ChunkSize || m_remaining > 0;
    if (bodyFollows && r.version == "HTTP/1.1" && r.headerHasToken("expect", "100-continue"))
        m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    return true;
}

bool Connection::readBody() {
    const qint64 n = qMin(m_remaining, m_socket->bytesAvailable());
    if (n > 0) {
        m_request.body += m_socket->read(n);
        m_remaining -= n;
    }
    // Also true on the first call for an empty body. Otherwise, with 10 bytes due and 4 buffered,
    // this call takes 4 and returns true, and the next finds none and returns false until
    // readyRead.
    if (m_remaining == 0) {
        dispatch();
        return true;
    }
    return n > 0;
}

bool Connection::readChunkSize() {
    if (!m_socket->canReadLine()) {
        if (m_socket->bytesAvailable() > kMaxChunkLine) fail(400);
        return false;
    }
    // Reads one byte more than allowed at most, so an overlong line comes back cut off, without
    // its CRLF, and is refused below.
    QByteArray line = m_socket->readLine(kMaxChunkLine + 1);
    if (!line.endsWith("\r\n")) return reject(400);
    line.chop(2);
    const qsizetype semicolon = line.indexOf(';');  // chunk extensions are ignored
    const QByteArray hex = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
    // 15 hex digits stay below 2^60, so neither the conversion nor the sum with the body size
    // below can overflow. "1A;x=1" gives the hex "1A", a size of 26.
    if (!isHexDigits(hex) || hex.size() > 15) return reject(400);
    const qint64 size = hex.toLongLong(nullptr, 16);
    if (size == 0) {
        m_stage = Stage::Trailers;
        return true;
    }
    // Checked against the total of the chunks so far before this chunk is read, so the body never
    // grows past the limit.
    if (m_request.body.size() + size > m_server->m_limits.maxBodyBytes) return reject(413);
    m_remaining = size;
    m_stage = Stage::ChunkData;
    return true;
}

bool Connection::readChunkData() {
    const qint64 n = qMin(m_remaining, m_socket->bytesAvailable());
    if (n <= 0) return false;
    m_request.body += m_socket->read(n);
    m_remaining -= n;
    if (m_remaining == 0) m_stage = Stage::ChunkDataEnd;
    return true;
}

bool Connection::readChunkDataEnd() {
    // Waits for both bytes of the CRLF after the chunk's data, since they may arrive apart.
    if (m_socket->bytesAvailable() < 2) return false;
    if (m_socket->read(2) != "\r\n") return reject(400);
    m_stage = Stage::ChunkSize;
    return true;
}

bool Connection::readTrailers() {
    const qsizetype limit = m_server->m_limits.maxHeadBytes;
    while (m_socket->canReadLine()) {
        // Trailer lines are counted and dropped; they don't reach the request's headers. The count
        // runs over all lines together, so many short trailers meet the same limit as one long
        // one.
        const QByteArray line = m_socket->readLine(limit + 1);
        m_trailerBytes += line.size();
        if (m_trailerBytes > limit || !line.endsWith('\n')) return reject(431);
        if (line == "\r\n") {
            dispatch();
            return true;
        }
    }
    // Adds the unfinished line still in the buffer, so a trailer without a line end can't keep the
    // connection waiting past the limit.
    if (m_trailerBytes + m_socket->bytesAvailable() > limit) fail(431);
    return false;
}

void Connection::handOver(const QByteArray& rawHead) {
    QTcpSocket* socket = m_socket;
    const HttpRequest request = m_request;
    // The connection lets go of the socket fully before the handler gets it: no pointer, no
    // signals, no parent. Otherwise deleting this object would delete the socket too. deleteLater
    // takes effect only after control is back in the event loop, so the callers up to processInput
    // can still return through this object.
    m_stage = Stage::Closing;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->setParent(nullptr);
    deleteLater();
    m_server->m_upgradeHandler(socket, request, rawHead);
}

void Connection::dispatch() {
    // Set before the handler runs, because the handler may answer at once and answer() accepts
    // only the Waiting stage. In that case the stage is Head again on return, and processInput's
    // loop goes straight on to the next request.
    m_stage = Stage::Waiting;
    auto pending = std::make_shared<PendingAnswer>();
    pending->connection = this;
    pending->id = ++m_currentId;
    const HttpResponder responder(pending);
    try {
        // The exchange moves the request out and leaves an empty one, so the body is not copied.
        m_server->m_handler(std::exchange(m_request, HttpRequest{}), responder);
    } catch (const std::exception& e) {
        qWarning("httpd: handler failed: %s", e.what());
        // Does nothing if the handler had answered before it threw, as the first answer stands.
        responder.respond(HttpResponse::text(500, "Internal Server Error\n"));
    }
}

void Connection::answer(quint64 id, HttpResponse response) {
    // Drops an answer that no longer fits: the connection is closing, the id is another request's,
    // or the client is gone.
    if (m_stage != Stage::Waiting || id != m_currentId || !isConnected()) return;
    // Either side can ask to close: the request through m_closeAfter, or the handler through a
    // Connection header, which write() then replaces with its own.
    bool close = m_closeAfter;
    for (const auto& [name, value] : response.headers)
        if (equalsIgnoringCase(name, "connection") && value.toLower().contains("close")) close = true;
    write(response, close, !m_headRequest);
    if (close) {
        m_stage = Stage::Closing;
        // Qt closes the socket only after the written data is sent, so the answer still goes out.
        m_socket->disconnectFromHost();
    } else {
        m_stage = Stage::Head;
        scheduleInput();
    }
}

// Used while reading a request, before the handler has seen it. The stage changes to Closing
// because the position in the input can't be trusted after an error, so no further request is
// read.
void Connection::fail(int status) {
    m_stage = Stage::Closing;
    m_http10 = false;
    write(HttpResponse::text(status, reasonPhrase(status) + '\n'), true, true);
    m_socket->disconnectFromHost();
}

void Connection::write(const HttpResponse& response, bool close, bool withBody) {
    const int status = response.status;
    // These statuses have no body by HTTP's rules. Sending one would make the client read it as
    // the start of the next response.
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        // Framing is decided here alone, so a handler's own length or Connection value can't
        // contradict what is sent.
        if (equalsIgnoringCase(name, "content-length") || equalsIgnoringCase(name, "connection")) continue;
        if (!isToken(name) || hasLineBreak(value)) continue;  // never let a value split the head
        out += name + ": " + value + "\r\n";
    }
    // For a HEAD request the length still tells the size of the body that is left out below.
    if (!bodyless) out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    else if (m_http10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!bodyless && withBody) out += response.body;
    m_socket->write(out);
}

}  // namespace detail

// --- HttpResponder --------------------------------------------------------------------------------

void HttpResponder::respond(HttpResponse response) const {
    // A default-constructed responder has no pending answer and ignores the call. The flag is set
    // before the connection is called, so a nested call finds the request answered already.
    if (!m_pending || m_pending->answered) return;
    m_pending->answered = true;
    if (detail::Connection* connection = m_pending->connection.data())
        connection->answer(m_pending->id, std::move(response));
}

void HttpResponder::respond(int status, QByteArray body, QByteArray contentType) const {
    HttpResponse response{status, {}, std::move(body)};
    // An empty type leaves the Content-Type header out altogether.
    if (!contentType.isEmpty()) response.headers.append({"Content-Type", std::move(contentType)});
    respond(std::move(response));
}

bool HttpResponder::isOpen() const {
    return m_pending && !m_pending->answered && m_pending->connection && m_pending->connection->isConnected();
}

// --- HttpServer -----------------------------------------------------------------------------------

HttpServer::HttpServer(Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_tcp(std::make_unique<QTcpServer>()) {
    connect(m_tcp.get(), &QTcpServer::newConnection, this, &HttpServer::acceptConnections);
}

HttpServer::~HttpServer() {
    m_tcp->close();
}

// Swaps the whole listening server, so it has to come before listen(): the old server, with its
// port and its signal connection, is destroyed by the assignment at the end.
void HttpServer::useTls(const QSslConfiguration& configuration) {
    auto tls = std::make_unique<QSslServer>();
    tls->setSslConfiguration(configuration);
    // A TLS connection is pending only once its handshake is done.
    connect(tls.get(), &QTcpServer::pendingConnectionAvailable, this, &HttpServer::acceptConnections);
    m_tcp = std::move(tls);
}

bool HttpServer::listen(const QHostAddress& address, quint16 port) {
    return m_tcp->listen(address, port);
}

quint16 HttpServer::port() const {
    return m_tcp->serverPort();
}

QString HttpServer::errorString() const {
    return m_tcp->errorString();
}

// Takes all waiting sockets, as one signal may stand for several. The new Connection has this
// server as its parent and deletes itself earlier when its socket disconnects.
void HttpServer::acceptConnections() {
    while (QTcpSocket* socket = m_tcp->nextPendingConnection()) new detail::Connection(this, socket);
}

}  // namespace httpd
