/*
 * The named lock alone decides which start is first; the socket only carries the request, and a
 * connection itself counts as one, its bytes unread.
 */
#include "single_instance.h"

#include <QLocalSocket>

namespace talvoro {

SingleInstance::SingleInstance(const std::string& name)
    : lock_(name), socket_(QString::fromStdString(platform::NamedLock::PathFor(name) + ".raise"))
{
}

bool SingleInstance::Claim()
{
    if (!lock_.TryAcquire()) {
        QLocalSocket peer;
        peer.connectToServer(socket_);
        // Connecting and writing may each block for up to two seconds; without an answer this
        // start still gives up.
        if (peer.waitForConnected(2000)) {
            peer.write("raise\n");
            peer.waitForBytesWritten(2000);
            peer.disconnectFromServer();
        }
        return false;
    }
    // A socket file left by a client that crashed: the lock says none runs.
    QLocalServer::removeServer(socket_);
    // Applies when listen creates the socket, so it must come first.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(socket_);
    QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] {
        while (QLocalSocket* peer = server_.nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // Empty until OnRaise is called; earlier requests are accepted and dropped.
            if (raise_)
                raise_();
        }
    });
    return true;
}

}  // namespace talvoro
