// A secondary's copy of the local domain: the AXFR from the "Primary"
// server, its refresh/retry schedule and the thread that runs it.
#pragma once
#include <atomic>
#include <cstdint>

// Port of the primary; 53, changed only by tests.
extern std::atomic<uint16_t> PrimaryPort;

// Sets the "no transfer before" time to now + Retry and starts the transfer
// thread for the current domain. False when a transfer is running already
// or no thread could be started.
bool StartZoneTransfer(uint64_t now);

// Due when a primary is set, the last completed transfer is older than
// Refresh and the retry time has passed.
bool ZoneTransferDue(uint64_t now);

// Fetches the domain from the primary and makes it live. Every message is
// read up to the closing SOA, within 30 s and 16 MiB; anything short of
// that changes nothing. Returns the number of records taken over.
uint32_t ZoneTransferThread(const char* domain);

// For tests and an orderly stop: waits until no transfer runs (true) or the
// time is up (false).
bool WaitForZoneTransfer(int milliseconds);
