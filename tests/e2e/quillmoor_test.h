// The fixture of the tests that run quillmoor.exe: a fresh world per test
// (harness.h) and checks of what start-up showed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "texts.h"

namespace e2e {

class QuillmoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(quillmoor_exe().empty()) << "QM_EXE must name quillmoor.exe (a Windows path)";
    std::string error;
    ASSERT_TRUE(world_.create(&error)) << error;
  }
  void TearDown() override { world_.destroy(); }

  // Starts quillmoor.exe with the text after its path; fails the test and
  // gives null when it cannot be started.
  Quillmoor* start(const std::string& args, const EnvOverrides& env = {}) {
    std::string error;
    Quillmoor* q = world_.start(args, env, &error);
    if (!q) ADD_FAILURE() << "cannot start quillmoor.exe: " << error;
    return q;
  }

  // Starts it and lets start-up run to its end (harness.h, run_startup).
  Quillmoor::Outcome startup(const std::string& args, const EnvOverrides& env = {}) {
    Quillmoor* q = start(args, env);
    if (!q) return Quillmoor::Outcome();
    last_ = q;
    return q->run_startup();
  }

  // The settings key of the program, every value by name.
  std::map<std::string, RegValue> settings() const {
    return reg_values(HKEY_CURRENT_USER, kQuillmoorKey);
  }
  bool set_setting(const char* name, const std::string& text) {
    return reg_set_string(HKEY_CURRENT_USER, kQuillmoorKey, name, text);
  }
  // A value of the administrators' policy key (in the lane's HKLM view).
  bool set_policy(const char* name, const std::string& text) {
    return reg_set_string(HKEY_LOCAL_MACHINE, kPolicyKey, name, text);
  }

  World world_;
  Quillmoor* last_ = nullptr;  // the process of the last startup()
};

// Start-up showed exactly these warning boxes, in order, each with the
// caption "Quillmoor" and only an OK button, and then ended with this exit
// code before any main window existed.
inline ::testing::AssertionResult ended_with_boxes(const Quillmoor::Outcome& out,
                                                   const std::vector<std::string>& texts,
                                                   DWORD exit_code) {
  auto fail = [&](const std::string& why) {
    auto failure = ::testing::AssertionFailure() << why << "\n  expected the boxes:";
    for (const std::string& t : texts) failure << "\n    \"" << t << "\"";
    return failure << "\n  saw: " << out.describe();
  };
  if (out.boxes.size() != texts.size()) return fail("wrong number of message boxes");
  for (size_t i = 0; i < texts.size(); ++i) {
    const MessageBoxInfo& box = out.boxes[i];
    if (box.caption != text::kCaption) return fail("box " + std::to_string(i) + ": wrong caption");
    if (box.text != texts[i]) return fail("box " + std::to_string(i) + ": wrong text");
    if (box.icon != BoxIcon::WARNING)
      return fail("box " + std::to_string(i) + ": expected the warning icon");
    if (box.buttons != std::vector<int>{IDOK})
      return fail("box " + std::to_string(i) + ": expected only an OK button");
  }
  if (out.main_window) return fail("expected no main window");
  if (!out.exited) return fail("expected the process to end");
  if (out.exit_code != exit_code) return fail("expected exit code " + std::to_string(exit_code));
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult ended_with_box(const Quillmoor::Outcome& out,
                                                 const std::string& text, DWORD exit_code) {
  return ended_with_boxes(out, {text}, exit_code);
}

// Start-up ended silently with this exit code: no box, no main window.
inline ::testing::AssertionResult ended_silently(const Quillmoor::Outcome& out, DWORD exit_code) {
  if (!out.boxes.empty() || out.main_window || !out.exited || out.exit_code != exit_code)
    return ::testing::AssertionFailure()
           << "expected a silent end with exit code " << exit_code << "\n  saw: " << out.describe();
  return ::testing::AssertionSuccess();
}

// Start-up completed: the main window exists and no box was shown on the
// way.
inline ::testing::AssertionResult reached_main_window(const Quillmoor::Outcome& out) {
  if (!out.boxes.empty() || !out.main_window)
    return ::testing::AssertionFailure()
           << "expected the main window without any box\n  saw: " << out.describe();
  return ::testing::AssertionSuccess();
}

// Start-up showed these box texts, in order, each with the caption
// "Quillmoor", and then reached the main window.
inline ::testing::AssertionResult reached_main_window_after(const Quillmoor::Outcome& out,
                                                            const std::vector<std::string>& texts) {
  bool ok = out.main_window && out.boxes.size() == texts.size();
  for (size_t i = 0; ok && i < texts.size(); ++i)
    ok = out.boxes[i].text == texts[i] && out.boxes[i].caption == text::kCaption;
  if (ok) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "expected the main window after the boxes:";
  for (const std::string& t : texts) failure << "\n    \"" << t << "\"";
  return failure << "\n  saw: " << out.describe();
}

}  // namespace e2e
