#include "panel/dialogs.h"

// Not built yet: each reports that the dialog could not be created.
bool OpenPreferences(QWidget*) { return false; }
bool OpenSecurity(QWidget*) { return false; }
bool OpenLocalDomain(QWidget*) { return false; }
bool OpenStatistics(QWidget*) { return false; }
bool OpenAddEntry(QWidget*) { return false; }
bool OpenLogViewer(QWidget*) { return false; }
bool OpenBlockDomain(QWidget*) { return false; }
