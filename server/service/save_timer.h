// The timer thread that saves the domain block list.
#pragma once
#include <chrono>

// The timer thread: every 30 s, or at once when signalled, it saves the
// domain block list; it ends at the first pass that finds StopFlag set.
// SignalTimer after setting StopFlag makes it save once more and end.
void StartTimerThread();
void SignalTimer();
// Waits for the thread to end; does nothing when it was not started.
void JoinTimerThread();

// For tests: the time between passes (30 s unless changed).
void SetTimerPeriod(std::chrono::milliseconds period);
// For tests: joins the thread, clears a pending signal, restores 30 s.
void ResetTimer();
