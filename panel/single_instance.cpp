/*
 * Makes the first process for a user and display the listener on a local socket, while later ones
 * connect to it and give up. The probe has to come before the socket file is removed, or a running
 * instance would lose its name.
 */
#include "panel/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

QString SingleInstanceName() {
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("QT_QPA_PLATFORM");
  // Keeps the display usable as part of a file name: ":0" becomes "_0", and a slash cannot add a
  // folder.
  for (QChar& c : display)
    if (!c.isLetterOrNumber()) c = u'_';
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QDir::tempPath();
  return QString("%1/Quorin-%2-%3").arg(dir).arg(getuid()).arg(display);
}

bool ClaimSingleInstance(QObject* parent, QLocalServer** server, void (*on_raise)()) {
  const QString name = SingleInstanceName();
  {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(1000)) {
      probe.write("raise\n");
      probe.waitForBytesWritten(1000);
      probe.disconnectFromServer();
      return false;
    }
  }
  // Nobody answers: a socket left by an instance that died is stale.
  QLocalServer::removeServer(name);
  auto* listener = new QLocalServer(parent);
  listener->setSocketOptions(QLocalServer::UserAccessOption);
  listener->listen(name);
  QObject::connect(listener, &QLocalServer::newConnection, listener, [listener, on_raise] {
    // The connection itself is the signal; the text sent is not read. The loop takes in all
    // connections waiting by now.
    while (QLocalSocket* socket = listener->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      on_raise();
    }
  });
  *server = listener;
  return true;
}
