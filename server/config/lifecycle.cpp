/*
 * Defines the process-wide atomic flag, starting at 0 for running.
 */
#include "server/config/lifecycle.h"

std::atomic<int> StopFlag{0};
