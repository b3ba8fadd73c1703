#include "panel/dialogs.h"

bool OpenStatistics(QWidget*) { return false; }
