// Internet Explorer's proxy list, as WinINet reports it, over any access
// type and any text: entries of a per-protocol list are separated by
// blanks.
//
// Input: the first byte chooses the access type (direct, proxy, or another
// value), the rest is the list text (up to its first NUL, as WinINet gives
// a C string).
//
// Must hold: a proxy is taken or a reason given, never both; the reason is
// a terminated text; a direct connection takes no proxy; a list without "="
// is taken whole; from a per-protocol list the proxy is what followed
// "http=", without a blank; the result depends on the text alone (a second
// call gives the same).
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "message_recorder.h"
#include "proxy/proxy_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  clear_recorded_messages();
  const unsigned long types[] = {IE_ACCESS_DIRECT, IE_ACCESS_PROXY, 0, 2, 4};
  const unsigned long access = types[data[0] % 5];
  const std::string list = std::string(reinterpret_cast<const char*>(data + 1), size - 1).c_str();

  std::string proxy = "untouched";
  const char* reason = nullptr;
  const int taken = parse_ie_proxy_list(access, list.c_str(), &proxy, &reason);
  FUZZ_CHECK(taken == 0 || taken == 1);
  if (taken == 0) {
    FUZZ_CHECK(reason != nullptr && terminated_within(reason, 256) && reason[0] != '\0');
  } else {
    if (access == IE_ACCESS_DIRECT) FUZZ_CHECK(proxy.empty());
    if (access != IE_ACCESS_DIRECT && list.find('=') == std::string::npos) {
      // One proxy for every protocol: the whole list.
      FUZZ_CHECK(proxy == list);
    } else if (!proxy.empty()) {
      // The text after "http=" up to the next blank.
      FUZZ_CHECK(proxy.find(' ') == std::string::npos);
      FUZZ_CHECK(list.find("http=" + proxy) != std::string::npos);
    }
  }
  std::string again;
  const char* reason_again = nullptr;
  FUZZ_CHECK(parse_ie_proxy_list(access, list.c_str(), &again, &reason_again) == taken);
  if (taken == 1) FUZZ_CHECK(again == proxy);
  return 0;
}
