#include "panel/dialogs.h"

bool OpenSecurity(QWidget*) { return false; }
