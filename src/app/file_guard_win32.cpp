#include "app/file_guard_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/file_guard.h"
#include "app/trust.h"

namespace {

// Owner Administrators; protected DACL: SYSTEM and Administrators full
// access, for the object and, inherited, for what is made in it.
const char ADMINS_ONLY_SDDL[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A path written with short (8.3) names counts as its long form: that is
// found by listing the folders, which names a junction as itself.
bool final_path_is(HANDLE file, const char* path) {
  char final_path[MAX_PATH + 16];
  DWORD n = GetFinalPathNameByHandleA(file, final_path, sizeof final_path, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= sizeof final_path) return false;
  if (final_path_matches(path, final_path)) return true;
  char long_path[MAX_PATH];
  DWORD m = GetLongPathNameA(path, long_path, sizeof long_path);
  return m != 0 && m < sizeof long_path && final_path_matches(long_path, final_path);
}

// Only a file on a disk can be a link or a junction; one whose attributes
// cannot be read counts as one.
bool is_reparse_point(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  return !GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string sid_text(PSID sid) {
  if (sid == nullptr) return std::string();
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return std::string();
  std::string result(text);
  LocalFree(text);
  return result;
}

AceKind ace_kind(BYTE type) {
  switch (type) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      return ACE_KIND_ALLOW;
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      return ACE_KIND_DENY;
    default:
      return ACE_KIND_OTHER;
  }
}

// The object ACE types keep their SID behind optional GUIDs; they grant as
// allow entries do, so they are described as allow entries to everyone:
// refused rather than misread.
bool object_ace(BYTE type) {
  return type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
}

// Principals that count as administrators beyond the two well-known ones
// (TrustedInstaller, whoever may already change the Windows folder) are
// taken as the Administrators group.
int sid_kind(PSID sid, const std::vector<std::string>& administrators) {
  if (sid == nullptr) return FILE_SID_OTHER;
  if (IsWellKnownSid(sid, WinLocalSystemSid)) return FILE_SID_SYSTEM;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return FILE_SID_ADMINISTRATORS;
  const std::string text = sid_text(sid);
  const bool trusted = std::find(administrators.begin(), administrators.end(), text) != administrators.end();
  return trusted && !text.empty() ? FILE_SID_ADMINISTRATORS : FILE_SID_OTHER;
}

// The owner and access list of an open folder, as the decision reads them.
bool describe_folder(HANDLE folder, FolderDescription* d) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(folder, &info)) return false;
  d->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  d->reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const std::vector<std::string> administrators = machine_administrators();
  d->owner = sid_kind(owner, administrators);
  d->has_access_list = dacl != nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  d->access_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const ACCESS_ALLOWED_ACE* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      d->entries.push_back({true, sid_kind(const_cast<DWORD*>(&ace->SidStart), administrators), ace->Mask});
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      const ACCESS_DENIED_ACE* ace = reinterpret_cast<const ACCESS_DENIED_ACE*>(header);
      d->entries.push_back({false, sid_kind(const_cast<DWORD*>(&ace->SidStart), administrators), ace->Mask});
    } else {
      // An entry of another kind (callback, object) may grant anything.
      d->entries.push_back({true, FILE_SID_OTHER, 0xffffffffu});
    }
  }
  LocalFree(descriptor);
  return true;
}

}  // namespace

SecurityDescription describe_security(HANDLE object) {
  SecurityDescription result;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return result;
  result.readable = true;
  result.owner = sid_text(owner);
  result.has_dacl = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
      result.readable = false;
      break;
    }
    AceDescription ace;
    ace.kind = ace_kind(header->AceType);
    ace.flags = header->AceFlags;
    // Every allow and deny type begins with the mask, then the SID.
    const ACCESS_ALLOWED_ACE* plain = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    ace.mask = plain->Mask;
    if (object_ace(header->AceType)) {
      ace.kind = ACE_KIND_ALLOW;
      ace.sid = "S-1-1-0";
    } else if (ace.kind != ACE_KIND_OTHER) {
      ace.sid = sid_text(const_cast<DWORD*>(&plain->SidStart));
    }
    result.aces.push_back(ace);
  }
  LocalFree(descriptor);
  return result;
}

// The object itself is opened, never what a link in its place points to, for
// its security descriptor and the path the file system gives it.
HANDLE open_for_security(const wchar_t* path) {
  return CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

SecurityDescription windows_folder_security() {
  wchar_t folder[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return SecurityDescription();
  HANDLE object = open_for_security(folder);
  if (object == INVALID_HANDLE_VALUE) return SecurityDescription();
  SecurityDescription result = describe_security(object);
  CloseHandle(object);
  return result;
}

std::vector<std::string> machine_administrators() { return trusted_principals(windows_folder_security()); }


bool opened_where_meant(HANDLE file, const char* path) { return !is_reparse_point(file) && final_path_is(file, path); }

void delete_on_close(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

AdminsOnlySecurity::AdminsOnlySecurity() {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(ADMINS_ONLY_SDDL, SDDL_REVISION_1, &descriptor, nullptr))
    descriptor = nullptr;
  attributes = {sizeof attributes, descriptor, FALSE};
}

AdminsOnlySecurity::~AdminsOnlySecurity() {
  if (descriptor != nullptr) LocalFree(descriptor);
}

GuardedOpen open_unredirected(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                              bool create, DWORD flags, HANDLE* file, bool* created) {
  flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  *created = false;
  HANDLE h = CreateFileA(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && create && GetLastError() == ERROR_FILE_NOT_FOUND) {
    // Made new with DELETE access, so that a file made in the wrong place
    // goes again by its handle.
    h = CreateFileA(path, access | DELETE, share, security, CREATE_NEW, flags, nullptr);
    *created = h != INVALID_HANDLE_VALUE;
  }
  if (h == INVALID_HANDLE_VALUE) return GUARDED_FAILED;
  if (!opened_where_meant(h, path)) {
    if (*created) delete_on_close(h);
    CloseHandle(h);
    *created = false;
    return GUARDED_REDIRECTED;
  }
  *file = h;
  return GUARDED_OPENED;
}

int prepare_private_folder(const char* path) {
  AdminsOnlySecurity security;
  if (!security.ok()) return 0;
  const bool made = CreateDirectoryA(path, &security.attributes) != 0;
  if (!made && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
  HANDLE folder = CreateFileA(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return 0;
  int usable = 0;
  if (opened_where_meant(folder, path)) {
    if (made) {
      // Made just now with the protected descriptor: nobody else has had
      // a chance to open it.
      usable = 1;
    } else {
      FolderDescription d = {};
      const FolderVerdict verdict = describe_folder(folder, &d) ? judge_private_folder(d) : FOLDER_REFUSED;
      if (verdict == FOLDER_PRIVATE) usable = 1;
      if (verdict == FOLDER_NEEDS_ACCESS) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        usable = GetSecurityDescriptorDacl(security.descriptor, &present, &dacl, &defaulted) && present &&
                 SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
      }
    }
  }
  CloseHandle(folder);
  return usable;
}
