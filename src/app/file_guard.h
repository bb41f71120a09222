// Decisions about files the elevated program writes in folders that others
// may control: whether an open file is the one that was meant, and whether
// a folder is private to the administrators.
#pragma once

#include <cstdint>
#include <vector>

// Whether final_path, the path the system gives for an open file
// (GetFinalPathNameByHandle: "\\?\C:\..." or "\\?\UNC\server\share\..."),
// names the file at intended, a full path as the program built it
// ("C:\..." or "\\server\share\..."). Letters are compared ignoring case;
// any other difference (a junction, a link or a substituted drive on the
// way, a short name) means another file.
bool final_path_matches(const char* intended, const char* final_path);

// Who an owner or an access entry names, as far as the decisions care.
// FILE_SID_ADMINISTRATORS stands also for the principals that count as
// administrators on the machine (TrustedInstaller, whoever may already
// change the Windows folder).
enum FileSid { FILE_SID_OTHER = 0, FILE_SID_SYSTEM = 1, FILE_SID_ADMINISTRATORS = 2 };

struct FileAccessEntry {
  bool allow;  // false: a deny entry
  int who;     // FileSid
  uint32_t mask;
};

// What the file system says of an existing folder, opened without
// following a link.
struct FolderDescription {
  bool directory;
  bool reparse_point;
  int owner;              // FileSid
  bool has_access_list;   // false: a null DACL, which lets everyone in
  bool access_protected;  // the parent's inheritable entries do not apply
  std::vector<FileAccessEntry> entries;
};

enum FolderVerdict {
  FOLDER_REFUSED = 0,         // not to be used
  FOLDER_PRIVATE = 1,         // only SYSTEM and the administrators get in
  FOLDER_NEEDS_ACCESS = 2,    // its owner is trusted; its access list is to be replaced
};

// The decision on a folder the program keeps secrets in. A link or a
// junction, or a file, is refused. So is a folder owned by anyone but
// SYSTEM or the administrators: its owner can change its access list at
// any time, and may hold handles opened while it could. A trusted owner's
// folder is private when its access list is protected and allows no one
// else anything; otherwise its access list is to be replaced.
FolderVerdict judge_private_folder(const FolderDescription& folder);
