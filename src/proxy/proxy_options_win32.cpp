// The proxy options of a launch: Internet Explorer's settings through
// WinINet, and the credentials dialog on the launching thread.
#include <windows.h>
#include <wininet.h>

#include "proxy/proxy_win32.h"
#include "proxy/proxy_options.h"

namespace {

const IeProxyPlatform WININET_IE_PROXY = {
    nullptr,
    [](void*) -> unsigned long {
      DWORD size = 0;
      InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, nullptr, &size);
      // Room for the record itself at least, whatever size is reported.
      if (size != 0 && size < sizeof(INTERNET_PROXY_INFO)) size = sizeof(INTERNET_PROXY_INFO);
      return size;
    },
    [](void*, void* buffer, unsigned long size, unsigned long* access_type, const char** list) -> int {
      DWORD length = size;
      if (!InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, buffer, &length)) return 0;
      const INTERNET_PROXY_INFO* info = static_cast<const INTERNET_PROXY_INFO*>(buffer);
      *access_type = info->dwAccessType;
      *list = reinterpret_cast<const char*>(info->lpszProxy);
      return 1;
    },
};

const ProxyOptionsPlatform WIN32_PLATFORM = {
    nullptr,
    [](void*, std::string* proxy, const char** reason) { return query_ie_proxy(WININET_IE_PROXY, proxy, reason); },
    [](void*, const char* authfile) { ask_proxy_credentials(authfile); },
};

}  // namespace

void build_proxy_options_win32(int index, char* dest, unsigned size) {
  char authfile[PROXY_AUTHFILE_CAPACITY];
  proxy_authfile_path(index, authfile, sizeof authfile);
  build_proxy_options(WIN32_PLATFORM, current_proxy_settings(), authfile, dest, size);
}
