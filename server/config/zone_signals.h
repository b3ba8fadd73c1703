// Signals to the zone's notify thread from parts that may not call it: the
// engine (a NOTIFY from the primary) and the zone file (a save with a new
// serial). Raising never blocks for long and never waits for the work.
#pragma once

enum ZoneSignal : unsigned {
  kSignalSerialCheck = 1,  // ask the primary for its serial now
  kSignalZoneChanged = 2,  // tell the "Notify" addresses
};

void RaiseZoneSignal(unsigned signals);

// Waits at most milliseconds for a signal and returns (and clears) those
// raised meanwhile; 0 when none came.
unsigned TakeZoneSignals(int milliseconds);
