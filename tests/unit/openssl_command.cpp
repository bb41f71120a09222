#include "openssl_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace keytest {

namespace {

#ifdef _WIN32
// Wine's path conversion, where the program runs under Wine.
typedef char*(CDECL* UnixFileNameFn)(LPCWSTR);

UnixFileNameFn unix_file_name() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  return kernel ? reinterpret_cast<UnixFileNameFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")))
                : nullptr;
}

std::string to_unix(const std::string& path) {
  UnixFileNameFn convert = unix_file_name();
  if (convert == nullptr) return path;
  std::wstring wide(path.begin(), path.end());
  char* converted = convert(wide.c_str());
  if (converted == nullptr) return std::string();
  std::string out(converted);
  HeapFree(GetProcessHeap(), 0, converted);
  return out;
}

void remove_tree(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string path = folder + "\\" + name;
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        remove_tree(path);
      else
        DeleteFileA(path.c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(folder.c_str());
}

// Runs command_line and gives its exit code; -1 when it does not start or
// end within timeout_ms.
int run_waiting(std::string command_line, DWORD timeout_ms) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, &command_line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process))
    return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &code))
    code = static_cast<DWORD>(-1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
#else
void remove_tree(const std::string& folder) {
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = folder + "/" + name;
      struct stat info;
      if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        remove_tree(path);
      else
        unlink(path.c_str());
    }
    closedir(dir);
  }
  rmdir(folder.c_str());
}
#endif

}  // namespace

TempFolder::TempFolder() {
#ifdef _WIN32
  static int counter = 0;
  char temp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n >= sizeof temp) return;
  std::string base(temp, n);
  if (!base.empty() && base.back() == '\\') base.pop_back();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate =
        base + "\\qm-keys-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      path_ = candidate;
      tool_path_ = to_unix(candidate);
      return;
    }
  }
#else
  char pattern[] = "/tmp/qm-keys-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = tool_path_ = pattern;
#endif
}

TempFolder::~TempFolder() {
  if (ok()) remove_tree(path_);
}

std::string TempFolder::file(const std::string& name) const {
#ifdef _WIN32
  return path_ + "\\" + name;
#else
  return path_ + "/" + name;
#endif
}

std::string TempFolder::tool_path(const std::string& name) const { return tool_path_ + "/" + name; }

namespace {

std::string expand_names(const TempFolder& folder, const std::string& args) {
  std::string out;
  size_t at = 0;
  while (at < args.size()) {
    size_t open = args.find('{', at);
    size_t close = open == std::string::npos ? open : args.find('}', open);
    if (close == std::string::npos) {
      out += args.substr(at);
      break;
    }
    out += args.substr(at, open - at) + "'" + folder.tool_path(args.substr(open + 1, close - open - 1)) + "'";
    at = close + 1;
  }
  return out;
}

}  // namespace

int run_openssl(const TempFolder& folder, const std::string& raw_args, const std::string& output_file) {
  const std::string args = expand_names(folder, raw_args);
  const std::string output = output_file.empty() ? std::string("/dev/null") : folder.tool_path(output_file);
#ifdef _WIN32
  if (unix_file_name() == nullptr) {
    // Windows itself: openssl.exe from PATH, its output where cmd sends it.
    std::string out = output_file.empty() ? std::string("NUL") : folder.file(output_file);
    return run_waiting("cmd /c \"openssl " + args + " >\"" + out + "\" 2>&1\"", 60000);
  }
  const std::string rc_name = "openssl-exit-code";
  const std::string rc = folder.file(rc_name);
  DeleteFileA(rc.c_str());
  std::string command = "/bin/sh -c \"openssl " + args + " >'" + output + "' 2>&1; echo $? >'" +
                        folder.tool_path(rc_name) + ".part'; mv '" + folder.tool_path(rc_name) + ".part' '" +
                        folder.tool_path(rc_name) + "'\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return -1;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  for (int waited = 0; waited < 60000; waited += 20) {
    std::string text;
    if (read_whole(rc, &text) && !text.empty()) {
      DeleteFileA(rc.c_str());
      return std::atoi(text.c_str());
    }
    Sleep(20);
  }
  return -1;
#else
  std::string command = "openssl " + args + " >'" + output + "' 2>&1";
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

bool openssl_available(const TempFolder& folder) { return run_openssl(folder, "version") == 0; }

bool read_whole(const std::string& path, std::string* bytes) {
  bytes->clear();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes->append(block, got);
  std::fclose(file);
  return true;
}

bool write_whole(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

bool exists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

}  // namespace keytest
