// The panel's process-wide state. Everything here belongs to the
// user-interface thread except gateway_state, which the gateway monitor
// writes.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "common/server_settings.h"

struct PanelState {
  std::string program_dir;  // the program's folder, with a trailing '/'
  bool start_iconic = false;
  bool is_administrator = false;
  ServerSettings settings{};  // the last copy read from the server
  int last_status = -1;       // -1 socket failure, 0 refused or short, 1 read
  int view_mode = 0;          // 0 database, 1 cache, 2 domain blocks, 3 host blocks
  int previous_view_mode = 0;
  int refresh_countdown = 1;  // coming ticks that refill the list
  bool sort_descending = false;
  std::atomic<uint32_t> gateway_state{1};  // next hop of the default route, 0 none
  uint32_t previous_gateway = 0xFFFFFFFF;
  int resume_countdown = 0;
  std::string selected_name;  // set while a dialog opened from a row runs
  uint64_t selected_handle = 0;
};

extern PanelState Panel;
