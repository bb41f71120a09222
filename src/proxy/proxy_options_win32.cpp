// The proxy options of a launch: Internet Explorer's settings through
// WinINet, and the credentials dialog on the launching thread.
#include <windows.h>
#include <wininet.h>

#include <memory>
#include <new>

#include "proxy/proxy.h"
#include "proxy/proxy_options.h"

namespace {

int query_ie_proxy(void*, std::string* proxy, const char** reason) {
  DWORD size = 0;
  InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, nullptr, &size);
  if (size == 0) {
    *reason = "InternetQueryOption failed to return buffer size";
    return 0;
  }
  // Room for the record itself at least, whatever size is reported.
  if (size < sizeof(INTERNET_PROXY_INFO)) size = sizeof(INTERNET_PROXY_INFO);
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
  if (!buffer) {
    *reason = "malloc failed (1)";
    return 0;
  }
  if (!InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, buffer.get(), &size)) {
    *reason = "InternetQueryOption() failed to find proxy info";
    return 0;
  }
  const INTERNET_PROXY_INFO* info = reinterpret_cast<const INTERNET_PROXY_INFO*>(buffer.get());
  return parse_ie_proxy_list(info->dwAccessType, reinterpret_cast<const char*>(info->lpszProxy), proxy, reason);
}

const ProxyOptionsPlatform WIN32_PLATFORM = {
    nullptr,
    query_ie_proxy,
    [](void*, const char* authfile) { ask_proxy_credentials(authfile); },
};

}  // namespace

void build_proxy_options(int index, char* dest, unsigned size) {
  char authfile[PROXY_AUTHFILE_CAPACITY];
  proxy_authfile_path(index, authfile, sizeof authfile);
  build_proxy_options(WIN32_PLATFORM, current_proxy_settings(), authfile, dest, size);
}
