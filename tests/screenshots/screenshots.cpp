// The pictures of the README, taken of the real program under Wine by
// scripts/screenshots.sh: each case sets up what a user sees, in a fresh
// world with the test peer as OpenVPN, and asks the picture taker
// (scripts/shot_server.sh, watching QM_SHOTS_DIR) for NAME.png. Not tests:
// a case fails only when what it is to show does not appear.
//
// Environment: QM_EXE, QM_PEER_EXE and QM_SHOTS_DIR; QM_SETUP_EXE for the
// picture of the setup's first page.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "connection_helpers.h"
#include "harness.h"
#include "pictures.h"
#include "prompt_helpers.h"

namespace e2e {
namespace {

constexpr DWORD kShotTimeoutMs = 20000;

void take_picture(const RECT& r, const std::string& name) {
  EXPECT_TRUE(request_picture(r, name)) << "no picture " << name << " (is QM_SHOTS_DIR watched?)";
}
void take_picture(HWND window, const std::string& name) {
  EXPECT_TRUE(request_picture(window, name)) << "no picture " << name << " (is QM_SHOTS_DIR watched?)";
}

// The connection's configuration and a run that logs a few lines, comes up
// and stays until its exit event.
const char kLiveRun[] =
    "print Thu Jan  1 10:00:00 2026 OpenVPN 2.6.14 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [AEAD]\n"
    "print Thu Jan  1 10:00:00 2026 TCP/UDP: Preserving recently used remote address: [AF_INET]192.0.2.1:1194\n"
    "print Thu Jan  1 10:00:01 2026 UDP link remote: [AF_INET]192.0.2.1:1194\n"
    "print Thu Jan  1 10:00:01 2026 [vpn.example.com] Peer Connection Initiated with [AF_INET]192.0.2.1:1194\n"
    "print Thu Jan  1 10:00:02 2026 Notified TAP-Win32 driver to set a DHCP IP/netmask of "
    "10.8.0.6/255.255.255.252 on interface {4F6A0E2B-1C2D-4E5F-8A9B-0C1D2E3F4A5B} [DHCP-serv: 10.8.0.5, "
    "lease-time: 31536000]\n"
    "print Thu Jan  1 10:00:03 2026 Initialization Sequence Completed\n";

class Screenshots : public ConnectionWorld {
 protected:
  // The popup menus of the program that are up, as one rectangle.
  bool menus_rect(RECT* all) {
    bool any = false;
    for (HWND m : find_windows_of_class(q_->pid(), "#32768")) {
      RECT r;
      if (!IsWindowVisible(m) || !GetWindowRect(m, &r)) continue;
      if (!any) *all = r;
      UnionRect(all, all, &r);
      any = true;
    }
    return any;
  }
  size_t menus_up() {
    size_t n = 0;
    for (HWND m : find_windows_of_class(q_->pid(), "#32768"))
      if (IsWindowVisible(m)) ++n;
    return n;
  }
  void key_to_menu(WPARAM key) {
    for (HWND m : find_windows_of_class(q_->pid(), "#32768"))
      if (IsWindowVisible(m)) PostMessageA(m, WM_KEYDOWN, key, 0);
  }
  // Opens the tray menu as a right-click on the icon does; with
  // `submenus` it goes into the first item's submenu.
  void picture_menu(const std::string& name, bool submenu) {
    PostMessageA(main_, WM_TRAY_NOTIFY_MESSAGE, 0, WM_RBUTTONDOWN);
    ASSERT_TRUE(wait_until([&] { return menus_up() == 1; }, kShotTimeoutMs)) << "no menu";
    if (submenu) {
      key_to_menu(VK_DOWN);
      key_to_menu(VK_RIGHT);
      ASSERT_TRUE(wait_until([&] { return menus_up() == 2; }, kShotTimeoutMs)) << "no submenu";
    }
    RECT r;
    ASSERT_TRUE(menus_rect(&r));
    Sleep(300);  // the menus' drawing, which no message tells of
    take_picture(r, name);
    for (int i = 0; i < 3 && menus_up() > 0; ++i) {
      key_to_menu(VK_ESCAPE);
      wait_until([&] { return menus_up() == 0; }, 2000);
    }
  }
  static constexpr UINT WM_TRAY_NOTIFY_MESSAGE = WM_APP + 1;
};

TEST_F(Screenshots, TrayMenuWithOneConfiguration) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_NE(launch(), nullptr);
  picture_menu("tray-menu-one", false);
}

TEST_F(Screenshots, TrayMenuWithSeveralConfigurations) {
  for (const char* name : {"home", "lab", "office"}) ASSERT_TRUE(world_.add_config(std::string(name) + ".ovpn"));
  ASSERT_NE(launch(), nullptr);
  picture_menu("tray-menu-several", true);
}

TEST_F(Screenshots, StatusWindowWithItsLiveLog) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 60000\n") + kLiveRun + "wait_event\nexit 0\n"));
  ASSERT_NE(launch("--connect office.ovpn"), nullptr);
  HWND status = wait_status_window("office");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(wait_status_text(status, conn_text::kConnected));
  command(IDM_STATUS);
  ASSERT_TRUE(wait_until([&] { return IsWindowVisible(status) != FALSE; }, kShotTimeoutMs));
  take_picture(status, "status-window");
}

// Dialog 190 of the connection "office".
HWND find_challenge_dialog(DWORD pid) {
  for (HWND w : find_windows_of_class(pid, "#32770"))
    if (IsWindowVisible(w) && caption_of(w) == "OpenVPN - Challenge (office)") return w;
  return nullptr;
}

struct PromptScene {
  const char* name;
  const char* prompt;
  HWND (*find)(DWORD pid);
};
const PromptScene kPromptScenes[] = {
    {"passphrase-dialog", "Enter Private Key Password:", find_passphrase_dialog},
    {"username-dialog", "Enter Auth Username:", find_auth_dialog},
    {"challenge-dialog", "CHALLENGE: Enter the code from your authenticator app", find_challenge_dialog},
};

class PromptScreenshots : public Screenshots, public ::testing::WithParamInterface<PromptScene> {};

TEST_P(PromptScreenshots, PromptDialog) {
  const PromptScene& scene = GetParam();
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 60000\nprint Thu Jan  1 10:00:00 2026 OpenVPN "
                                                "2.6.14 starting\nraw ") +
                                    scene.prompt + "\nread\nexit 1\n"));
  ASSERT_NE(launch("--connect office.ovpn"), nullptr);
  HWND dialog = wait_window([&] { return scene.find(q_->pid()); }, kShotTimeoutMs);
  ASSERT_NE(dialog, nullptr) << describe_boxes();
  take_picture(dialog, scene.name);
}

INSTANTIATE_TEST_SUITE_P(Screenshots, PromptScreenshots, ::testing::ValuesIn(kPromptScenes),
                         [](const ::testing::TestParamInfo<PromptScene>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             if (*p != '-') name += *p;
                           return name;
                         });

TEST_F(Screenshots, AboutBox) {
  ASSERT_NE(launch(), nullptr);
  command(222);  // About
  HWND about = wait_window(
      [&] {
        for (HWND w : find_windows_of_class(q_->pid(), "#32770"))
          if (IsWindowVisible(w) && caption_of(w) == "About Quillmoor") return w;
        return static_cast<HWND>(nullptr);
      },
      kShotTimeoutMs);
  ASSERT_NE(about, nullptr);
  take_picture(about, "about-box");
}

TEST_F(Screenshots, SetupFirstPage) {
  const char* setup_exe = std::getenv("QM_SETUP_EXE");
  if (setup_exe == nullptr) GTEST_SKIP() << "no QM_SETUP_EXE";
  Quillmoor setup;
  std::string error;
  ASSERT_TRUE(setup.start(setup_exe, "", world_.root(), {}, &error)) << error;
  HWND wizard = wait_window(
      [&] {
        for (HWND w : find_windows_of_class(setup.pid(), "#32770"))
          if (IsWindowVisible(w) && GetDlgItem(w, 3) != nullptr) return w;
        return static_cast<HWND>(nullptr);
      },
      kShotTimeoutMs);
  ASSERT_NE(wizard, nullptr);
  take_picture(wizard, "installer-welcome");
}

}  // namespace
}  // namespace e2e
