// The program's icons, drawn rather than shipped: the program icon (also
// the tray icon while a default gateway exists) and the tray icon without
// a default gateway.
#pragma once
#include <QIcon>

QIcon ProgramIcon();
QIcon NoGatewayIcon();
