// One panel per user and display: the first instance listens on a local
// socket; a later one asks it to come to the front and ends.
#pragma once
#include <QString>

class QLocalServer;
class QObject;

// The socket path for this user and display.
QString SingleInstanceName();

// True when this process is the first; false after a running instance was
// told to show itself. On true, *server listens and calls on_raise for
// every later start.
bool ClaimSingleInstance(QObject* parent, QLocalServer** server, void (*on_raise)());
