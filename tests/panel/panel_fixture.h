// What the panel's tests share: a clean panel state, a per-user settings
// file of the test's own, and a real nimbard whose control socket the
// panel uses.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "panel/language.h"
#include "panel/panel_state.h"
#include "panel/control_client.h"
#include "tests/e2e/server_process.h"
#include "tests/support/test_support.h"

inline void ResetPanel() {
  CloseServerConnection();
  Panel.settings = ServerSettings{};
  Panel.is_administrator = true;
  Panel.start_iconic = false;
  Panel.last_status = -1;
  Panel.view_mode = 0;
  Panel.previous_view_mode = 0;
  Panel.refresh_countdown = 1;
  Panel.sort_descending = false;
  Panel.gateway_state.store(1);
  Panel.previous_gateway = 0xFFFFFFFF;
  Panel.selected_name.clear();
  Panel.selected_handle = 0;
  Language = LanguageState{"", "", "Veltrin DNS Server", "Failed to create dialog"};
}

class PanelServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPanel(); }
  void TearDown() override {
    CloseServerConnection();
    ResetPanel();
  }
  // A server with these [Quorin] lines (Port, Directory and LogDir are
  // added); the panel's control socket points at it. Files the server
  // reads (name.db, domains.blk, …) go into dir_ before.
  void StartServer(const std::string& settings = "Domain=home.lan\n") {
    CloseServerConnection();
    server_ = std::make_unique<ServerProcess>(dir_, settings);
    ASSERT_TRUE(server_->Start());
    pipe_ = std::make_unique<ScopedEnv>("VELTRIN_PIPE", server_->ControlPath());
  }

  TempDir dir_;
  ScopedEnv user_{"VELTRIN_USER_CONFIG", dir_.File("user.conf")};
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ScopedEnv> pipe_;
};
