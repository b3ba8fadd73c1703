#include "panel/dialogs.h"

bool OpenLocalDomain(QWidget*) { return false; }
bool OpenAddEntry(QWidget*) { return false; }
bool OpenBlockDomain(QWidget*) { return false; }
