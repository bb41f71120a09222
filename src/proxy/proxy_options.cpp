#include "proxy/proxy_options.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "app/messages.h"
#include "resource.h"

namespace {

const char HTTP_ENTRY[] = "http=";

// snprintf into a fixed buffer: the options are cut to fit.
void format_cut(char* text, unsigned capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, capacity, format, args);
  va_end(args);
}

// A value as one argument of OpenVPN's command line. Values without a blank,
// tab or double quote (every usable host name, port and path without a
// blank) stand as they are; others are quoted the way the C run-time splits
// a command line, so that a folder with a blank stays one path and a stored
// value can never add options of its own.
std::string one_argument(const char* value) {
  if (std::strpbrk(value, " \t\"") == nullptr) return value;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(*c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += *c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

// "--http-proxy HOST PORT", with the credentials file when authentication
// applies (the dialog has asked for them first).
void http_proxy_options(const ProxyOptionsPlatform& p, const ProxySettings& s, const char* authfile, const char* host,
                        const char* port, char* text, unsigned capacity) {
  const std::string h = one_argument(host), n = one_argument(port);
  if (s.http_auth == 1) {
    p.ask_credentials(p.context, authfile);
    format_cut(text, capacity, "--http-proxy %s %s %s", h.c_str(), n.c_str(), one_argument(authfile).c_str());
  } else {
    format_cut(text, capacity, "--http-proxy %s %s", h.c_str(), n.c_str());
  }
}

void ie_proxy_options(const ProxyOptionsPlatform& p, const ProxySettings& s, const char* authfile, char* text,
                      unsigned capacity) {
  std::string proxy;
  const char* reason = "";
  if (!p.query_ie_proxy(p.context, &proxy, &reason)) {
    show_message(IDS_ERR_IE_PROXY, reason);
    return;
  }
  if (proxy.size() <= 1) return;
  size_t colon = proxy.find(':');
  if (colon == std::string::npos) {
    http_proxy_options(p, s, authfile, proxy.c_str(), "80", text, capacity);
  } else {
    std::string host = proxy.substr(0, colon);
    http_proxy_options(p, s, authfile, host.c_str(), proxy.c_str() + colon + 1, text, capacity);
  }
}

}  // namespace

int parse_ie_proxy_list(unsigned long access_type, const char* list, std::string* proxy, const char** reason) {
  proxy->clear();
  if (access_type == IE_ACCESS_DIRECT) return 1;
  if (access_type != IE_ACCESS_PROXY) {
    *reason = "Unknown Proxy Type";
    return 0;
  }
  if (list == nullptr) list = "";
  if (std::strchr(list, '=') == nullptr) {
    // One proxy for every protocol.
    try {
      proxy->assign(list);
    } catch (const std::bad_alloc&) {
      *reason = "malloc failed (2)";
      return 0;
    }
    return 1;
  }
  // Entries separated by single blanks; a second blank makes an empty
  // entry, which never matches.
  const char* entry = list;
  while (*entry != '\0') {
    if (std::strncmp(entry, HTTP_ENTRY, sizeof HTTP_ENTRY - 1) == 0) {
      const char* start = entry + sizeof HTTP_ENTRY - 1;
      const char* end = std::strchr(start, ' ');
      try {
        proxy->assign(start, end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start));
      } catch (const std::bad_alloc&) {
        *reason = "malloc failed (3)";
        return 0;
      }
      return 1;
    }
    const char* blank = std::strchr(entry, ' ');
    if (blank == nullptr) break;
    entry = blank + 1;
  }
  return 1;
}

int query_ie_proxy(const IeProxyPlatform& source, std::string* proxy, const char** reason) {
  proxy->clear();
  const unsigned long size = source.size(source.context);
  if (size == 0) {
    *reason = "InternetQueryOption failed to return buffer size";
    return 0;
  }
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
  if (!buffer) {
    *reason = "malloc failed (1)";
    return 0;
  }
  unsigned long access_type = 0;
  const char* list = nullptr;
  if (!source.fetch(source.context, buffer.get(), size, &access_type, &list)) {
    *reason = "InternetQueryOption() failed to find proxy info";
    return 0;
  }
  return parse_ie_proxy_list(access_type, list, proxy, reason);
}

void build_proxy_options(const ProxyOptionsPlatform& p, const ProxySettings& s, const char* authfile, char* dest,
                         unsigned size) {
  char text[PROXY_OPTIONS_CAPACITY] = "";
  if (s.source == PROXY_SOURCE_MANUAL) {
    if (s.type == PROXY_TYPE_HTTP) {
      http_proxy_options(p, s, authfile, s.http_address, s.http_port, text, sizeof text);
    } else {
      // A SOCKS proxy never carries credentials.
      format_cut(text, sizeof text, "--socks-proxy %s %s", one_argument(s.socks_address).c_str(),
                 one_argument(s.socks_port).c_str());
    }
  } else if (s.source == PROXY_SOURCE_IE) {
    ie_proxy_options(p, s, authfile, text, sizeof text);
  }
  copy_text(dest, size, text);
}
