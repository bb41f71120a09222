// qm_probe.dll: loaded into quillmoor.exe by a window hook that an
// end-to-end test installs on the program's main thread, it answers the
// test's questions from inside the process, where menus can be read:
//
// - the test sends the registered message "QuillmoorProbe" to the main
//   window; wparam PROBE_DUMP_MENU dumps the popup menu that is open (the
//   real one, from its menu window) into %TEMP%\qm-probe-menu-<pid>.txt;
// - every call the program makes to Shell_NotifyIconA is recorded, once the
//   probe is loaded, into %TEMP%\qm-probe-tray-<pid>.txt, and every call to
//   CreateProcessA into %TEMP%\qm-probe-process-<pid>.txt (the probe patches
//   the program's imports of these functions);
// - %TEMP%\qm-probe-calls-<pid>.txt holds, in the order they were made, the
//   program's calls to the service manager, its scripts' CreateProcessA, its
//   tray updates and balloons, its message boxes, and the main thread's
//   Sleep calls, so that a test sees what happened between what;
// - wparam PROBE_FAIL_MANAGER makes the next OpenSCManagerA fail with the
//   error code in lparam, and PROBE_FAIL_QUERY makes the QueryServiceStatus
//   call after the next lparam ones fail.
// - a password field (an edit control with ES_PASSWORD) of a window of the
//   main thread that is destroyed is recorded in the calls file with the
//   number of characters it still held, so that a test sees whether a
//   dialog emptied it before it went;
// - every call to WinINet's InternetQueryOptionA is recorded into
//   %TEMP%\qm-probe-inet-<pid>.txt;
// - RegSetValueExA fails with ERROR_ACCESS_DENIED for the value names listed
//   in the program's environment variable QM_PROBE_FAIL_VALUES (separated
//   by commas), so that a test can see what the program does when one
//   registry write fails.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

enum { PROBE_DUMP_MENU = 1, PROBE_PING = 2, PROBE_FAIL_MANAGER = 3, PROBE_FAIL_QUERY = 4 };

UINT probe_message() {
  static UINT message = RegisterWindowMessageA("QuillmoorProbe");
  return message;
}

std::string probe_file(const char* kind) {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  char path[MAX_PATH + 64];
  std::snprintf(path, sizeof path, "%sqm-probe-%s-%lu.txt", folder, kind,
                static_cast<unsigned long>(GetCurrentProcessId()));
  return path;
}

void append_line(const std::string& path, const std::string& line) {
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD written;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// One line per item: depth, kind, command id, marks, text.
void dump_menu(HMENU menu, int depth, std::string* out) {
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    char text[256] = "";
    MENUITEMINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = sizeof text - 1;
    if (!GetMenuItemInfoA(menu, static_cast<UINT>(i), TRUE, &info)) continue;
    char line[400];
    const char* kind = (info.fType & MFT_SEPARATOR) ? "separator" : info.hSubMenu ? "popup" : "item";
    std::snprintf(line, sizeof line, "%d\t%s\t%u\t%s%s\t%s\n", depth, kind,
                  info.hSubMenu ? 0u : static_cast<unsigned>(info.wID),
                  (info.fState & MFS_GRAYED) ? "grayed" : "enabled", (info.fState & MFS_CHECKED) ? ",checked" : "",
                  text);
    *out += line;
    if (info.hSubMenu != nullptr) dump_menu(info.hSubMenu, depth + 1, out);
  }
}

void dump_open_menu() {
  std::string out;
  HWND popup = FindWindowA("#32768", nullptr);
  HMENU menu = popup ? reinterpret_cast<HMENU>(SendMessageA(popup, 0x01E1 /* MN_GETHMENU */, 0, 0)) : nullptr;
  if (menu == nullptr) {
    out = "no menu\n";
  } else {
    dump_menu(menu, 0, &out);
    out += "end\n";
  }
  std::string path = probe_file("menu");
  DeleteFileA(path.c_str());
  append_line(path, out);
}

DWORD g_main_thread;
// The thread that last opened the service manager.
LONG g_service_thread;

void record_call(const std::string& line) { append_line(probe_file("calls"), line); }

std::string handle_text(const void* handle) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", handle);
  return text;
}

// The program's tray icons by name: shared images, so the program's handle
// is the one loaded here.
const char* icon_name(HICON icon) {
  const struct {
    int id;
    const char* name;
  } icons[] = {{91, "connected"}, {92, "connecting"}, {93, "disconnected"}};
  for (const auto& i : icons)
    if (icon == LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(i.id), IMAGE_ICON, 16, 16, LR_SHARED))
      return i.name;
  return "other";
}

std::string tray_call_line(DWORD message, const NOTIFYICONDATAA* data) {
  std::string tip = data->szTip;
  for (char& c : tip)
    if (c == '\n') c = '|';
  if (data->uFlags & NIF_INFO)
    return std::string("balloon title=[") + data->szInfoTitle + "] info=[" + data->szInfo + "]";
  return "tray msg=" + std::to_string(message) + " icon=" + icon_name(data->hIcon) + " tip=[" + tip + "]";
}

// The service manager's calls as the program makes them, recorded, with
// the faults a test asked for.
volatile LONG g_fail_manager;    // an error code, 0 for none
volatile LONG g_fail_query = -1;  // queries to let through before one fails

typedef SC_HANDLE(WINAPI* OpenManagerFn)(LPCSTR, LPCSTR, DWORD);
typedef SC_HANDLE(WINAPI* OpenServiceFn)(SC_HANDLE, LPCSTR, DWORD);
typedef BOOL(WINAPI* CloseFn)(SC_HANDLE);
typedef BOOL(WINAPI* StartFn)(SC_HANDLE, DWORD, LPCSTR*);
typedef BOOL(WINAPI* QueryFn)(SC_HANDLE, LPSERVICE_STATUS);
typedef BOOL(WINAPI* ControlFn)(SC_HANDLE, DWORD, LPSERVICE_STATUS);
typedef void(WINAPI* SleepFn)(DWORD);
OpenManagerFn g_real_open_manager;
OpenServiceFn g_real_open_service;
CloseFn g_real_close;
StartFn g_real_start;
QueryFn g_real_query;
ControlFn g_real_control;
SleepFn g_real_sleep;

std::string result_text(BOOL ok) {
  return ok ? "ok" : "error=" + std::to_string(GetLastError());
}

SC_HANDLE WINAPI recording_open_manager(LPCSTR machine, LPCSTR database, DWORD access) {
  // The service's operations run on a worker of their own: its sleeps are
  // the start's polls.
  InterlockedExchange(&g_service_thread, static_cast<LONG>(GetCurrentThreadId()));
  LONG fault = InterlockedExchange(&g_fail_manager, 0);
  SC_HANDLE handle = nullptr;
  if (fault != 0) {
    SetLastError(static_cast<DWORD>(fault));
  } else {
    handle = g_real_open_manager(machine, database, access);
  }
  DWORD error = GetLastError();
  record_call("OpenSCManager machine=[" + std::string(machine ? machine : "") + "] database=[" +
              (database ? database : "") + "] access=" + std::to_string(access) + " -> " +
              (handle ? handle_text(handle) : "null error=" + std::to_string(error)));
  SetLastError(error);
  return handle;
}

SC_HANDLE WINAPI recording_open_service(SC_HANDLE manager, LPCSTR name, DWORD access) {
  SC_HANDLE handle = g_real_open_service(manager, name, access);
  DWORD error = GetLastError();
  record_call("OpenService manager=" + handle_text(manager) + " name=[" + (name ? name : "") +
              "] access=" + std::to_string(access) + " -> " +
              (handle ? handle_text(handle) : "null error=" + std::to_string(error)));
  SetLastError(error);
  return handle;
}

BOOL WINAPI recording_close(SC_HANDLE handle) {
  BOOL ok = g_real_close(handle);
  record_call("CloseServiceHandle " + handle_text(handle) + " -> " + result_text(ok));
  return ok;
}

BOOL WINAPI recording_start(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
  BOOL ok = g_real_start(service, argc, argv);
  DWORD error = GetLastError();
  record_call("StartService " + handle_text(service) + " argc=" + std::to_string(argc) + " -> " + result_text(ok));
  SetLastError(error);
  return ok;
}

BOOL WINAPI recording_query(SC_HANDLE service, LPSERVICE_STATUS status) {
  BOOL ok;
  if (g_fail_query >= 0 && InterlockedDecrement(&g_fail_query) < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    ok = FALSE;
  } else {
    ok = g_real_query(service, status);
  }
  DWORD error = GetLastError();
  std::string line = "QueryServiceStatus " + handle_text(service) + " -> " + result_text(ok);
  if (ok)
    line += " state=" + std::to_string(status->dwCurrentState) + " checkpoint=" +
            std::to_string(status->dwCheckPoint) + " hint=" + std::to_string(status->dwWaitHint);
  record_call(line);
  SetLastError(error);
  return ok;
}

BOOL WINAPI recording_control(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  BOOL ok = g_real_control(service, control, status);
  DWORD error = GetLastError();
  record_call("ControlService " + handle_text(service) + " control=" + std::to_string(control) + " -> " +
              result_text(ok));
  SetLastError(error);
  return ok;
}

void WINAPI recording_sleep(DWORD ms) {
  const DWORD thread = GetCurrentThreadId();
  if (thread == g_main_thread || thread == static_cast<DWORD>(g_service_thread)) record_call("Sleep " + std::to_string(ms));
  g_real_sleep(ms);
}

typedef int(WINAPI* MessageBoxFn)(HWND, LPCSTR, LPCSTR, UINT);
MessageBoxFn g_real_message_box;

int WINAPI recording_message_box(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  std::string shown = text ? text : "";
  for (char& c : shown)
    if (c == '\n') c = '|';
  record_call("box caption=[" + std::string(caption ? caption : "(null)") + "] text=[" + shown + "]");
  int answer = g_real_message_box(owner, text, caption, style);
  record_call("box answer=" + std::to_string(answer));
  return answer;
}

// Shell_NotifyIconA as the program calls it, recorded, then passed on.
typedef BOOL(WINAPI* NotifyFn)(DWORD, PNOTIFYICONDATAA);
NotifyFn g_real_notify;

BOOL WINAPI recording_notify(DWORD message, PNOTIFYICONDATAA data) {
  char line[1024];
  std::snprintf(line, sizeof line, "msg=%lu cbSize=%lu flags=%u callback=%u id=%u hwnd=%p icon=%p tip=[%s]",
                static_cast<unsigned long>(message), static_cast<unsigned long>(data->cbSize), data->uFlags,
                data->uCallbackMessage, data->uID, static_cast<void*>(data->hWnd), static_cast<void*>(data->hIcon),
                data->szTip);
  std::string entry = line;
  for (char& c : entry)
    if (c == '\n') c = '|';
  if (data->uFlags & NIF_INFO) {
    char balloon[600];
    std::snprintf(balloon, sizeof balloon, " info=[%s] title=[%s] timeout=%u infoflags=%lu", data->szInfo,
                  data->szInfoTitle, data->uTimeout, static_cast<unsigned long>(data->dwInfoFlags));
    entry += balloon;
  }
  append_line(probe_file("tray"), entry);
  record_call(tray_call_line(message, data));
  return g_real_notify(message, data);
}

// CreateProcessA as the program calls it, recorded, then passed on.
typedef BOOL(WINAPI* CreateProcessFn)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                      LPVOID, LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);
CreateProcessFn g_real_create_process;

BOOL WINAPI recording_create_process(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                                     LPSECURITY_ATTRIBUTES thread_security, BOOL inherit, DWORD flags,
                                     LPVOID environment, LPCSTR folder, LPSTARTUPINFOA startup,
                                     LPPROCESS_INFORMATION information) {
  char line[1400];
  std::snprintf(line, sizeof line, "flags=0x%lx inherit=%d startflags=0x%lx app=[%s] cmd=[%s] dir=[%s]",
                static_cast<unsigned long>(flags), inherit ? 1 : 0,
                static_cast<unsigned long>(startup ? startup->dwFlags : 0), application ? application : "",
                command_line ? command_line : "", folder ? folder : "");
  append_line(probe_file("process"), line);
  record_call(std::string("process cmd=[") + (command_line ? command_line : "") + "]");
  return g_real_create_process(application, command_line, process_security, thread_security, inherit, flags,
                               environment, folder, startup, information);
}

// InternetQueryOptionA, recorded, then passed on.
typedef BOOL(WINAPI* QueryOptionFn)(void*, DWORD, LPVOID, LPDWORD);
QueryOptionFn g_real_query_option;

BOOL WINAPI recording_query_option(void* handle, DWORD option, LPVOID buffer, LPDWORD length) {
  char line[200];
  std::snprintf(line, sizeof line, "handle=%p option=%lu buffer=%d length=%lu", handle,
                static_cast<unsigned long>(option), buffer != nullptr ? 1 : 0,
                static_cast<unsigned long>(length != nullptr ? *length : 0));
  append_line(probe_file("inet"), line);
  BOOL ok = g_real_query_option(handle, option, buffer, length);
  if (ok && buffer != nullptr && option == 38 /* INTERNET_OPTION_PROXY */) {
    // What WinINet answered: the access type and the proxy list.
    struct ProxyInfo {
      DWORD access_type;
      const char* proxy;
      const char* bypass;
    };
    const ProxyInfo* info = static_cast<const ProxyInfo*>(buffer);
    std::snprintf(line, sizeof line, "answer access=%lu proxy=[%.150s]", static_cast<unsigned long>(info->access_type),
                  info->proxy != nullptr ? info->proxy : "(null)");
    append_line(probe_file("inet"), line);
  }
  return ok;
}

// RegSetValueExA, failing for the names the test lists.
typedef LONG(WINAPI* SetValueFn)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD);
SetValueFn g_real_set_value;

bool listed_to_fail(const char* name) {
  char list[512] = "";
  DWORD n = GetEnvironmentVariableA("QM_PROBE_FAIL_VALUES", list, sizeof list);
  if (n == 0 || n >= sizeof list || name == nullptr) return false;
  std::string names = std::string(",") + list + ",";
  return names.find(std::string(",") + name + ",") != std::string::npos;
}

LONG WINAPI failing_set_value(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (listed_to_fail(name)) return ERROR_ACCESS_DENIED;
  return g_real_set_value(key, name, reserved, type, data, size);
}

// Points the program's import of function in dll at replacement; gives the
// function that was there.
void* patch_import(const char* dll, const char* function, void* replacement) {
  HMODULE program = GetModuleHandleA(nullptr);
  auto* base = reinterpret_cast<BYTE*>(program);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  void* target = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(dll), function));
  if (target == nullptr) return nullptr;
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
    if (_stricmp(reinterpret_cast<char*>(base + imp->Name), dll) != 0) continue;
    for (auto* thunk = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk); thunk->u1.Function; ++thunk) {
      if (reinterpret_cast<void*>(thunk->u1.Function) != target) continue;
      DWORD old;
      VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, PAGE_READWRITE, &old);
      thunk->u1.Function = reinterpret_cast<decltype(thunk->u1.Function)>(replacement);
      VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, old, &old);
    }
  }
  return target;
}

void patch_imports() {
  g_real_notify = reinterpret_cast<NotifyFn>(
      patch_import("shell32.dll", "Shell_NotifyIconA", reinterpret_cast<void*>(recording_notify)));
  g_real_create_process = reinterpret_cast<CreateProcessFn>(
      patch_import("kernel32.dll", "CreateProcessA", reinterpret_cast<void*>(recording_create_process)));
  g_main_thread = GetCurrentThreadId();
  g_real_open_manager = reinterpret_cast<OpenManagerFn>(
      patch_import("advapi32.dll", "OpenSCManagerA", reinterpret_cast<void*>(recording_open_manager)));
  g_real_open_service = reinterpret_cast<OpenServiceFn>(
      patch_import("advapi32.dll", "OpenServiceA", reinterpret_cast<void*>(recording_open_service)));
  g_real_close = reinterpret_cast<CloseFn>(
      patch_import("advapi32.dll", "CloseServiceHandle", reinterpret_cast<void*>(recording_close)));
  g_real_start = reinterpret_cast<StartFn>(
      patch_import("advapi32.dll", "StartServiceA", reinterpret_cast<void*>(recording_start)));
  g_real_query = reinterpret_cast<QueryFn>(
      patch_import("advapi32.dll", "QueryServiceStatus", reinterpret_cast<void*>(recording_query)));
  g_real_control = reinterpret_cast<ControlFn>(
      patch_import("advapi32.dll", "ControlService", reinterpret_cast<void*>(recording_control)));
  g_real_sleep =
      reinterpret_cast<SleepFn>(patch_import("kernel32.dll", "Sleep", reinterpret_cast<void*>(recording_sleep)));
  g_real_message_box = reinterpret_cast<MessageBoxFn>(
      patch_import("user32.dll", "MessageBoxA", reinterpret_cast<void*>(recording_message_box)));
  g_real_query_option = reinterpret_cast<QueryOptionFn>(
      patch_import("wininet.dll", "InternetQueryOptionA", reinterpret_cast<void*>(recording_query_option)));
  g_real_set_value = reinterpret_cast<SetValueFn>(
      patch_import("advapi32.dll", "RegSetValueExA", reinterpret_cast<void*>(failing_set_value)));
}

// "destroyed password field length=N" for an edit control with ES_PASSWORD.
void record_destroyed_password_field(HWND window) {
  char class_name[16] = "";
  GetClassNameA(window, class_name, sizeof class_name);
  if (lstrcmpiA(class_name, "Edit") != 0 || (GetWindowLongA(window, GWL_STYLE) & ES_PASSWORD) == 0) return;
  record_call("destroyed password field length=" + std::to_string(GetWindowTextLengthW(window)));
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK probe_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const CWPSTRUCT* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
    if (call->message == WM_DESTROY) record_destroyed_password_field(call->hwnd);
    if (call->message == probe_message()) {
      if (call->wParam == PROBE_DUMP_MENU) dump_open_menu();
      if (call->wParam == PROBE_PING) append_line(probe_file("ping"), "pong");
      if (call->wParam == PROBE_FAIL_MANAGER) InterlockedExchange(&g_fail_manager, static_cast<LONG>(call->lParam));
      if (call->wParam == PROBE_FAIL_QUERY) InterlockedExchange(&g_fail_query, static_cast<LONG>(call->lParam));
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // Only inside the program: the test that installs the hook loads the DLL
  // too, and must not patch itself.
  if (reason == DLL_PROCESS_ATTACH && GetModuleHandleA("quillmoor.exe") != nullptr) patch_imports();
  return TRUE;
}
