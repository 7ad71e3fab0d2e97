// The start-up benchmark's peer: the least a Qt desktop program does to answer a line
// on a local socket. A QApplication on the same platform as the application, a
// QLocalServer at the path given, and one fixed reply per line received.

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 2) return 2;
    QLocalServer server;
    QLocalServer::removeServer(QString::fromLocal8Bit(argv[1]));
    if (!server.listen(QString::fromLocal8Bit(argv[1]))) return 1;
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                while (socket->canReadLine()) {
                    socket->readLine();
                    socket->write(R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
                }
            });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return QApplication::exec();
}
