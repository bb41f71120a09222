// The proxy part of OpenVPN's command line, built from the proxy settings at
// each launch, and the reading of Internet Explorer's proxy list. Plain
// logic: the WinINet query, the credentials dialog and the message boxes
// are handed in.
#pragma once

#include <string>

#include "proxy/proxy_settings.h"

enum { PROXY_OPTIONS_CAPACITY = 100 };  // at most 99 characters

// Internet Explorer's access types (INTERNET_OPEN_TYPE_DIRECT and
// INTERNET_OPEN_TYPE_PROXY).
enum { IE_ACCESS_DIRECT = 1, IE_ACCESS_PROXY = 3 };

// The HTTP proxy of Internet Explorer's settings: 1 with the proxy text
// (empty for a direct connection, or when a per-protocol list has no
// "http=" entry), 0 with a fixed reason text when it cannot be told.
int parse_ie_proxy_list(unsigned long access_type, const char* list, std::string* proxy, const char** reason);

// Internet Explorer's proxy settings as WinINet reports them: first the
// size of the record, then the record itself in a buffer of that size.
struct IeProxyPlatform {
  void* context;
  // The size that a query without a buffer reports; 0 when none.
  unsigned long (*size)(void* context);
  // Fills the buffer and reads the access type and the proxy list (which
  // points into the buffer); 0 when the settings cannot be fetched.
  int (*fetch)(void* context, void* buffer, unsigned long size, unsigned long* access_type, const char** list);
};

// Asks the source for the settings and reads them as parse_ie_proxy_list
// does; on failure reason is one of the fixed texts of message 1208. The
// buffer is released on every path.
int query_ie_proxy(const IeProxyPlatform& source, std::string* proxy, const char** reason);

struct ProxyOptionsPlatform {
  void* context;
  // Internet Explorer's HTTP proxy, as parse_ie_proxy_list gives it.
  int (*query_ie_proxy)(void* context, std::string* proxy, const char** reason);
  // Dialog 250: asks for the proxy user name and password and writes them
  // to the credentials file; returns when the dialog has ended.
  void (*ask_credentials)(void* context, const char* authfile);
};

// Fills dest (size characters, terminator included) with the options for
// these settings; empty when no proxy applies or Internet Explorer's
// settings cannot be read (message 1208 has then been shown). authfile is
// the connection's credentials file, named when authentication applies.
void build_proxy_options(const ProxyOptionsPlatform& platform, const ProxySettings& settings, const char* authfile,
                         char* dest, unsigned size);
