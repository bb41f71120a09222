// The decisions about files the elevated program writes: whether an open
// file's final path is the one meant, and whether a folder is private to
// the administrators.
#include "app/file_guard.h"

#include <gtest/gtest.h>

namespace {

struct FinalPathCase {
  const char* intended;
  const char* final_path;
  bool same;
};

TEST(FileGuard, FinalPathMatchesOnlyTheSameFile) {
  const FinalPathCase cases[] = {
      {"C:\\ProgramData\\Quillmoor\\a.txt", "\\\\?\\C:\\ProgramData\\Quillmoor\\a.txt", true},
      {"c:\\programdata\\quillmoor\\A.TXT", "\\\\?\\C:\\ProgramData\\Quillmoor\\a.txt", true},
      {"C:\\logs\\office.log", "C:\\logs\\office.log", true},
      {"\\\\server\\share\\office.log", "\\\\?\\UNC\\server\\share\\office.log", true},
      // A junction or link on the way: the file is somewhere else.
      {"C:\\Users\\me\\log\\office.log", "\\\\?\\C:\\Windows\\System32\\office.log", false},
      {"C:\\logs\\office.log", "\\\\?\\Z:\\dev\\full", false},
      // A link at the file itself that kept the folder.
      {"C:\\logs\\office.log", "\\\\?\\C:\\logs\\other.log", false},
      // Longer or shorter by a component, or by a character.
      {"C:\\logs\\office.log", "\\\\?\\C:\\logs\\office.log\\x", false},
      {"C:\\logs\\office.log", "\\\\?\\C:\\logs\\office.lo", false},
      {"C:\\logs\\office.log", "\\\\?\\C:\\logs", false},
      // A share is not a local drive, nor the other way round.
      {"\\\\server\\share\\office.log", "\\\\?\\C:\\share\\office.log", false},
      {"C:\\share\\office.log", "\\\\?\\UNC\\C:\\share\\office.log", false},
      {"C:\\logs\\office.log", "\\\\?\\UNC\\server\\logs\\office.log", false},
      // A short name is not taken for its long form here.
      {"C:\\PROGRA~1\\OpenVPN\\log\\office.log", "\\\\?\\C:\\Program Files\\OpenVPN\\log\\office.log", false},
      // Only ASCII letters fold: other bytes must be the same.
      {"C:\\logs\\\xe9t\xe9.log", "\\\\?\\C:\\logs\\\xc9T\xc9.log", false},
      {"C:\\logs\\\xe9t\xe9.log", "\\\\?\\C:\\logs\\\xe9T\xe9.log", true},
  };
  for (const FinalPathCase& c : cases)
    EXPECT_EQ(final_path_matches(c.intended, c.final_path), c.same) << c.intended << " opened as " << c.final_path;
}

constexpr uint32_t kFull = 0x1f01ff;
constexpr uint32_t kReadExecute = 0x1200a9;
constexpr uint32_t kAddFile = 0x2;

FolderDescription private_folder() {
  return {true, false, FILE_SID_ADMINISTRATORS, true, true,
          {{true, FILE_SID_SYSTEM, kFull}, {true, FILE_SID_ADMINISTRATORS, kFull}}};
}

struct FolderCase {
  const char* what;
  void (*change)(FolderDescription&);
  FolderVerdict verdict;
};

TEST(FileGuard, FolderIsPrivateOnlyWithATrustedOwnerAndAClosedAccessList) {
  const FolderCase cases[] = {
      {"as the program makes it", [](FolderDescription&) {}, FOLDER_PRIVATE},
      {"owned by SYSTEM", [](FolderDescription& d) { d.owner = FILE_SID_SYSTEM; }, FOLDER_PRIVATE},
      {"a deny entry for someone else", [](FolderDescription& d) { d.entries.push_back({false, FILE_SID_OTHER, kFull}); },
       FOLDER_PRIVATE},
      {"an allow entry for someone else that grants nothing",
       [](FolderDescription& d) { d.entries.push_back({true, FILE_SID_OTHER, 0}); }, FOLDER_PRIVATE},
      {"no entries at all: nobody gets in", [](FolderDescription& d) { d.entries.clear(); }, FOLDER_PRIVATE},
      // Trusted owner, open access list: replaced.
      {"users may read", [](FolderDescription& d) { d.entries.push_back({true, FILE_SID_OTHER, kReadExecute}); },
       FOLDER_NEEDS_ACCESS},
      {"users may add files", [](FolderDescription& d) { d.entries.push_back({true, FILE_SID_OTHER, kAddFile}); },
       FOLDER_NEEDS_ACCESS},
      {"inherits from its parent", [](FolderDescription& d) { d.access_protected = false; }, FOLDER_NEEDS_ACCESS},
      {"a null access list lets everyone in", [](FolderDescription& d) { d.has_access_list = false; },
       FOLDER_NEEDS_ACCESS},
      // Refused whatever its access list says.
      {"owned by a user", [](FolderDescription& d) { d.owner = FILE_SID_OTHER; }, FOLDER_REFUSED},
      {"owned by a user, open to all",
       [](FolderDescription& d) {
         d.owner = FILE_SID_OTHER;
         d.has_access_list = false;
       },
       FOLDER_REFUSED},
      {"a junction or link", [](FolderDescription& d) { d.reparse_point = true; }, FOLDER_REFUSED},
      {"a file", [](FolderDescription& d) { d.directory = false; }, FOLDER_REFUSED},
  };
  for (const FolderCase& c : cases) {
    FolderDescription d = private_folder();
    c.change(d);
    EXPECT_EQ(judge_private_folder(d), c.verdict) << c.what;
  }
}

}  // namespace
