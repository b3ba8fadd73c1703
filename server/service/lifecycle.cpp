/*
 * Defines the stop flag; the save timer loops while it is 0.
 */
#include "server/service/lifecycle.h"

std::atomic<int> StopFlag{0};
