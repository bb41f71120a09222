// Opening files without following links, and a folder private to the
// administrators (Win32 only).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "app/trust.h"

enum GuardedOpen {
  GUARDED_FAILED = 0,      // CreateFile failed; GetLastError tells why
  GUARDED_OPENED = 1,      // *file is open
  GUARDED_REDIRECTED = 2,  // path is a link or a junction, or one leads to it: nothing is open
};

// Opens the existing file at path, or creates it when create is set and
// there is none (CREATE_NEW, with the security attributes given), without
// following a link or junction at path itself. The file must be a plain
// file at the full path meant: a reparse point, or a file whose final path
// (a junction or link in a folder on the way) is another, is closed again
// at once, and one that was made here is removed with it. path is a full
// path; access must not hold DELETE (the file is opened for it separately
// when it is made). *created tells whether the file is new.
GuardedOpen open_unredirected(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                              bool create, DWORD flags, HANDLE* file, bool* created);

// Whether the open file is the plain file at the full path meant: not a
// reparse point, and its final path is that path.
bool opened_where_meant(HANDLE file, const char* path);

// Removes the open file (opened with DELETE access) when it is closed: by
// its handle, as its name may lead elsewhere by now.
void delete_on_close(HANDLE file);

// The security attributes of a file or folder that only SYSTEM and the
// administrators may open: owner Administrators, a protected access list
// with full access for both, inherited by what is made inside.
struct AdminsOnlySecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes = {};
  AdminsOnlySecurity();
  ~AdminsOnlySecurity();
  AdminsOnlySecurity(const AdminsOnlySecurity&) = delete;
  AdminsOnlySecurity& operator=(const AdminsOnlySecurity&) = delete;
  bool ok() const { return descriptor != nullptr; }
};

// Makes the folder at path (a full path without trailing backslash, whose
// parent exists and belongs to the administrators, such as
// %ProgramData%\Quillmoor) private to SYSTEM and the administrators:
// created with AdminsOnlySecurity, or, when it is there, checked
// (judge_private_folder) and given that access list if its owner is
// trusted. Returns 1 when the folder can be used; 0 when it cannot be made
// or is refused.
int prepare_private_folder(const char* path);

// The owner and access list of an open object, in the trust decision's terms.
SecurityDescription describe_security(HANDLE object);

// Opens the object at path itself, never what a link in its place points
// to, for its security descriptor and the path the file system gives it.
HANDLE open_for_security(const wchar_t* path);

// The Windows folder's owner and access list (empty when it cannot be read).
SecurityDescription windows_folder_security();

// The principals of this machine that count as administrators: the
// well-known ones and whoever may already change the Windows folder.
std::vector<std::string> machine_administrators();
