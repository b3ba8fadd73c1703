#include "panel/dialogs.h"

bool OpenLogViewer(QWidget*) { return false; }
