// A helper the program tests run on the private keyring session of run-with-keyring.sh, next to the
// program itself:
//   quilvaret-keyring-tool put KEY          stores standard input as the program's secure value KEY
//   quilvaret-keyring-tool bodies DB CHAT   prints the body of each stored message of the chat, one a line,
//                                           from the program's store DB (opened with its key)
#include <QCoreApplication>
#include <QStandardPaths>
#include <QTextStream>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>

#include "core/store/store.h"
#include "platform/libsecret_key_value.h"
#include "support/await.h"

namespace {

// Runs the task to its end on this thread's event loop; hands back its value or rethrows its failure.
template <class T>
T run(QCoro::Task<T> task) {
    return test::await(std::move(task), std::numeric_limits<int>::max());
}

int bodies(const std::shared_ptr<SecureKeyValue>& secure, const QString& dbName, qint64 chatId) {
    // The same folder the program keeps its stores in.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    std::unique_ptr<LocalStore> store = run(LocalStore::open(*secure, dir, dbName));
    for (const Json& row : run(store->messagesOf(chatId)))
        std::printf("%s\n", json::string(row, "body").toUtf8().constData());
    store->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quilvaret"));
    const QStringList args = QCoreApplication::arguments().mid(1);
    auto secure = std::make_shared<LibsecretKeyValue>();
    try {
        if (args.size() == 2 && args[0] == QLatin1String("put")) {
            QTextStream in(stdin);
            run(secure->write(args[1], in.readAll()));
            return 0;
        }
        if (args.size() == 3 && args[0] == QLatin1String("bodies"))
            return bodies(secure, args[1], args[2].toLongLong());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "keyring tool: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: quilvaret-keyring-tool put KEY | bodies DB CHAT\n");
    return 2;
}
