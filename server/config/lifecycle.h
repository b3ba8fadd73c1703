// The server's run from start to orderly stop.
#pragma once
#include <atomic>

// 1 tells every server thread to end.
extern std::atomic<int> StopFlag;
