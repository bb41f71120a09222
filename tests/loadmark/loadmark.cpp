// qm_loadmark.dll: when a process loads it, it writes a file beside itself
// named after itself with ".loaded" added (qm_loadmark.dll.loaded), holding
// the image path of that process. It exports the entry points under which
// libcrypto looks for a provider (OSSL_provider_init) and a dynamic engine
// (bind_engine, v_check), each of which refuses, so that a library that
// loads it as either gets no further than the load itself.
#include <windows.h>

namespace {

void note_load(HMODULE self) {
  char path[MAX_PATH + 16];
  DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  lstrcatA(path, ".loaded");
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char image[MAX_PATH + 2];
  DWORD length = GetModuleFileNameA(nullptr, image, MAX_PATH);
  image[length++] = '\n';
  DWORD written;
  WriteFile(file, image, length, &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" {

__declspec(dllexport) int OSSL_provider_init(const void*, const void*, const void**, void**) { return 0; }
__declspec(dllexport) int bind_engine(void*, const char*, const void*) { return 0; }
__declspec(dllexport) unsigned long v_check(unsigned long) { return 0; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) note_load(instance);
  return TRUE;
}

}
