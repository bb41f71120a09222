// The key file replacement on Windows: a new file beside the key, flushed,
// then put in the key's place with one ReplaceFile.
#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <string>

#include "app/file_guard_win32.h"
#include "keys/key_file.h"

namespace {

// The new file while it is written. It is marked for deletion until it is
// complete, so that the system removes it should the program end midway
// (killed, or the machine going down); where the file system cannot mark
// it, a failure that the program sees still removes it.
struct NewFile {
  HANDLE file;
  bool marked;
};

bool set_delete_mark(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

int can_replace(void*, const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) return 0;
  // Opening for writing without changing anything shows a file that access
  // rights or another program's lock keep us from replacing.
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(file);
  return 1;
}

// The owner and access list of the key that the new file beside it
// (path, the key's name and ".qmnew") is to have while it is written, so
// that it is no more open than the key, whatever the folder would let it
// inherit. Empty when the key's cannot be read.
struct KeySecurity {
  PSECURITY_DESCRIPTOR key_descriptor = nullptr;
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};

  explicit KeySecurity(const char* path) {
    const size_t n = std::strlen(path);
    if (n <= KEY_FILE_NEW_SUFFIX_LENGTH || std::strcmp(path + n - KEY_FILE_NEW_SUFFIX_LENGTH, KEY_FILE_NEW_SUFFIX) != 0)
      return;
    const std::string key(path, n - KEY_FILE_NEW_SUFFIX_LENGTH);
    HANDLE file = CreateFileA(key.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    DWORD read = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                 nullptr, &dacl, nullptr, &key_descriptor);
    CloseHandle(file);
    if (read != ERROR_SUCCESS) {
      key_descriptor = nullptr;
      return;
    }
    // Protected: the key's entries, inherited ones included, and no others.
    if (InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&descriptor, owner, FALSE) &&
        SetSecurityDescriptorDacl(&descriptor, dacl != nullptr, dacl, FALSE) &&
        SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      attributes.lpSecurityDescriptor = &descriptor;
  }
  ~KeySecurity() {
    if (key_descriptor != nullptr) LocalFree(key_descriptor);
  }
  KeySecurity(const KeySecurity&) = delete;
  KeySecurity& operator=(const KeySecurity&) = delete;
  // The key's owner cannot always be given (another user's key): the file
  // then gets this program's default owner and the key's access list.
  void drop_owner() {
    if (attributes.lpSecurityDescriptor != nullptr) SetSecurityDescriptorOwner(&descriptor, nullptr, FALSE);
  }
};

HANDLE create_new_file(const char* path, SECURITY_ATTRIBUTES* security) {
  return CreateFileA(path, GENERIC_WRITE | DELETE, 0, security, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A ".qmnew" already there that is a plain file at its own name (left by a
// program killed where the file system keeps no deletion mark) is deleted.
// Anything else there (a link or junction, whether or not it leads to
// something, or a file behind one) is left alone, never followed: the new
// file cannot then be made, and the change fails.
void delete_left_file(const char* full) {
  HANDLE file = CreateFileA(full, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  if (opened_where_meant(file, full)) delete_on_close(file);
  CloseHandle(file);
}

// The new file is made new, never opened (CREATE_NEW, not following a
// link at its name), and must then be at its name itself, not behind a
// junction.
int create(void*, const char* path, void** handle) {
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return 0;
  KeySecurity security(full);
  delete_left_file(full);
  HANDLE file = create_new_file(full, &security.attributes);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_OWNER) {
    security.drop_owner();
    file = create_new_file(full, &security.attributes);
  }
  if (file == INVALID_HANDLE_VALUE) return 0;
  if (!opened_where_meant(file, full)) {
    delete_on_close(file);
    CloseHandle(file);
    return 0;
  }
  *handle = new NewFile{file, set_delete_mark(file, true)};
  return 1;
}

int write(void*, void* handle, const unsigned char* data, size_t size) {
  HANDLE file = static_cast<NewFile*>(handle)->file;
  while (size > 0) {
    DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return 0;
    data += written;
    size -= written;
  }
  return 1;
}

// Flushed and complete, the file loses its deletion mark and is closed; a
// file that could not be flushed keeps it and goes with the close.
int flush_close(void*, void* handle) {
  NewFile* f = static_cast<NewFile*>(handle);
  bool kept = FlushFileBuffers(f->file) != 0 && (!f->marked || set_delete_mark(f->file, false));
  bool closed = CloseHandle(f->file) != 0;
  delete f;
  return kept && closed ? 1 : 0;
}

void abandon(void*, void* handle) {
  NewFile* f = static_cast<NewFile*>(handle);
  CloseHandle(f->file);
  delete f;
}

// ReplaceFile rather than a plain rename: the key keeps its own access
// rights, attributes and creation time, so a key that only its owner may
// read stays so. Without a backup name, a failure leaves both files under
// their own names.
int replace(void*, const char* from, const char* to) {
  return ReplaceFileA(to, from, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) ? 1 : 0;
}

void remove(void*, const char* path) { DeleteFileA(path); }

}  // namespace

const KeyFilePlatform KEY_FILE_PLATFORM = {nullptr, can_replace, create, write, flush_close, abandon, replace, remove};
