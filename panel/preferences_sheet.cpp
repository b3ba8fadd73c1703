#include "panel/dialogs.h"

bool OpenPreferences(QWidget*) { return false; }
