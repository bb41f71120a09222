#include "proxy/proxy_settings.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "app/messages.h"
#include "app/settings.h"
#include "resource.h"

namespace {

const char AUTHFILE_NAME[] = "openvpn_authfile.txt";
// The longest name of a connection's file: the highest table index.
const char LONGEST_CONNECTION_AUTHFILE[] = "openvpn_authfile_49.txt";
const char AUTHFILE_EXTENSION[] = ".txt";

static_assert(MAX_CONFIGS <= 50, "the longest credentials file name assumes two-digit indices");

// The terminator is part of the test, so "12" is not taken for '1'. An empty text fails on the
// first comparison and its second byte is not read.
bool is_code(const char* text, char code) { return text[0] == code && text[1] == '\0'; }

// A manual proxy's two fields; 0 or the message of the first that fails.
int check_address_and_port(const char* address, const char* port, int no_address, int no_port, int bad_port) {
  if (address[0] == '\0') return no_address;
  // Tested before the number is read, so that an empty port gets its own message and not the range
  // one.
  if (port[0] == '\0') return no_port;
  // Read as atoi does: blanks, a sign, the digits up to the first other
  // character; "80x" is port 80.
  int number = setting_number(port);
  // Both ends are usable: 1 and 65535 pass, 0 and 65536 fail.
  if (number < 1 || number > 65535) return bad_port;
  return 0;
}

}  // namespace

ProxySettings proxy_settings_of(const Options& o) {
  ProxySettings s;
  s.source = o.proxy_source;
  s.type = o.proxy_type;
  s.http_auth = o.proxy_http_auth;
  copy_text(s.http_address, sizeof s.http_address, o.proxy_http_address);
  copy_text(s.http_port, sizeof s.http_port, o.proxy_http_port);
  copy_text(s.socks_address, sizeof s.socks_address, o.proxy_socks_address);
  copy_text(s.socks_port, sizeof s.socks_port, o.proxy_socks_port);
  return s;
}

// Copies field by field. Without a lock around the whole call, another thread could read a new
// address beside an old port.
void set_proxy_settings(Options& o, const ProxySettings& s) {
  o.proxy_source = s.source;
  o.proxy_type = s.type;
  o.proxy_http_auth = s.http_auth;
  copy_text(o.proxy_http_address, sizeof o.proxy_http_address, s.http_address);
  copy_text(o.proxy_http_port, sizeof o.proxy_http_port, s.http_port);
  copy_text(o.proxy_socks_address, sizeof o.proxy_socks_address, s.socks_address);
  copy_text(o.proxy_socks_port, sizeof o.proxy_socks_port, s.socks_port);
}

void read_proxy_values(const ProxyReadPlatform* reader, ProxySettings& s) {
  if (reader == nullptr) return;
  auto read = [reader](const char* name, char* buffer, unsigned capacity) {
    reader->read(reader->context, name, buffer, capacity);
  };
  read("proxy_http_address", s.http_address, sizeof s.http_address);
  read("proxy_http_port", s.http_port, sizeof s.http_port);
  read("proxy_socks_address", s.socks_address, sizeof s.socks_address);
  read("proxy_socks_port", s.socks_port, sizeof s.socks_port);
  char source[FLAG_CAPACITY] = "0", type[FLAG_CAPACITY] = "0", auth[FLAG_CAPACITY] = "0";
  read("proxy_source", source, sizeof source);
  read("proxy_type", type, sizeof type);
  read("proxy_http_auth", auth, sizeof auth);
  s.source = stored_proxy_source(source);
  s.type = stored_proxy_flag(type);
  s.http_auth = stored_proxy_flag(auth);
}

int32_t stored_proxy_source(const char* text) {
  // The digits are consecutive, so '2' - '0' gives 2. "3" is kept as 3, not folded into 0.
  for (char code : {'1', '2', '3'})
    if (is_code(text, code)) return code - '0';
  return PROXY_SOURCE_CONFIG;
}

int32_t stored_proxy_flag(const char* text) { return is_code(text, '1') ? 1 : 0; }

bool proxy_temp_folder_fits(const char* folder) {
  // Strictly less, to leave a byte for the terminator: the longest name has 23 characters, so the
  // folder may have at most the capacity minus 24.
  return std::strlen(folder) + std::strlen(LONGEST_CONNECTION_AUTHFILE) < PROXY_AUTHFILE_CAPACITY;
}

void proxy_authfile_base(const char* folder, char* path, unsigned capacity) {
  // This name has 20 characters, three fewer than the longest one, so a folder that passed
  // proxy_temp_folder_fits is not cut here.
  std::snprintf(path, capacity, "%s%s", folder, AUTHFILE_NAME);
}

void proxy_authfile_for(const char* base, int index, char* path, unsigned capacity) {
  size_t n = std::strlen(base);
  size_t ext = std::strlen(AUTHFILE_EXTENSION);
  // The length test keeps the comparison from starting before the text. With base
  // "C:\openvpn_authfile.txt" n drops from 23 to 19, and index 7 gives
  // "C:\openvpn_authfile_7.txt". A base without the extension is used whole.
  if (n >= ext && std::strcmp(base + n - ext, AUTHFILE_EXTENSION) == 0) n -= ext;
  std::snprintf(path, capacity, "%.*s_%d%s", static_cast<int>(n), base, index, AUTHFILE_EXTENSION);
}

int check_proxy_entries(const ProxyEntries& e) {
  if (!e.source_manual) return 0;
  if (e.type_http)
    return check_address_and_port(e.http_address, e.http_port, IDS_ERR_HTTP_PROXY_ADDRESS, IDS_ERR_HTTP_PROXY_PORT,
                                  IDS_ERR_HTTP_PROXY_PORT_RANGE);
  return check_address_and_port(e.socks_address, e.socks_port, IDS_ERR_SOCKS_PROXY_ADDRESS, IDS_ERR_SOCKS_PROXY_PORT,
                                IDS_ERR_SOCKS_PROXY_PORT_RANGE);
}

ProxySettings proxy_settings_from_entries(const ProxyEntries& e, const ProxySettings& current,
                                          char source_text[FLAG_CAPACITY]) {
  // Starting from the current settings is what keeps the source when no source button is checked.
  ProxySettings s = current;
  if (e.source_config) {
    s.source = PROXY_SOURCE_CONFIG;
  } else if (e.source_ie) {
    s.source = PROXY_SOURCE_IE;
  } else if (e.source_manual) {
    s.source = PROXY_SOURCE_MANUAL;
  }
  const bool chosen = e.source_config || e.source_ie || e.source_manual;
  // The stored code can differ from the running source: with source 3 and no button checked,
  // s.source stays 3 while "0" is stored, and the next start reads 0.
  source_text[0] = chosen ? static_cast<char>('0' + s.source) : '0';
  source_text[1] = '\0';
  copy_text(s.http_address, sizeof s.http_address, e.http_address);
  copy_text(s.http_port, sizeof s.http_port, e.http_port);
  copy_text(s.socks_address, sizeof s.socks_address, e.socks_address);
  copy_text(s.socks_port, sizeof s.socks_port, e.socks_port);
  // The texts of both types have been taken over, although only those of the chosen type were
  // checked, so a later change of type finds the other's still there.
  s.type = e.type_http ? PROXY_TYPE_HTTP : PROXY_TYPE_SOCKS;
  s.http_auth = e.http_auth ? 1 : 0;
  return s;
}

int write_proxy_values(const ProxyStorePlatform& store, const ProxySettings& s, const char* source_text) {
  if (!store.create_key(store.context)) {
    show_message(IDS_ERR_CREATE_PROXY_KEY, store.key_path);
    return 0;
  }
  const struct {
    const char* name;
    const char* text;
  } values[] = {
      {"proxy_source", source_text},
      {"proxy_type", s.type == PROXY_TYPE_HTTP ? "0" : "1"},
      {"proxy_http_auth", s.http_auth ? "1" : "0"},
      {"proxy_http_address", s.http_address},
      {"proxy_http_port", s.http_port},
      {"proxy_socks_address", s.socks_address},
      {"proxy_socks_port", s.socks_port},
  };
  for (const auto& value : values) store.write_value(store.context, value.name, value.text);
  store.close_key(store.context);
  return 1;
}

ProxyEnabling proxy_enabling_after_click(int clicked, bool http_checked) {
  // A control in changed but not in enabled gets greyed, so each case names everything it may have
  // to grey.
  const int type_fields = PROXY_HTTP_FIELDS | PROXY_HTTP_AUTH | PROXY_SOCKS_FIELDS;
  const int all = PROXY_TYPE_BUTTONS | type_fields;
  switch (clicked) {
    case IDC_PROXY_SOURCE_CONFIG:
      return {all, 0};
    case IDC_PROXY_SOURCE_IE:
      return {all, PROXY_HTTP_AUTH};
    case IDC_PROXY_SOURCE_MANUAL: {
      // Choosing manual also has to restore the fields of the type already selected, so the type's
      // own case is asked. HTTP gives 2 | 4, with the buttons 7; SOCKS gives 8, with the buttons
      // 9. The second argument has no effect in those two cases.
      ProxyEnabling type = proxy_enabling_after_click(http_checked ? IDC_PROXY_TYPE_HTTP : IDC_PROXY_TYPE_SOCKS, true);
      return {all, PROXY_TYPE_BUTTONS | type.enabled};
    }
    case IDC_PROXY_TYPE_HTTP:
      return {type_fields, PROXY_HTTP_FIELDS | PROXY_HTTP_AUTH};
    case IDC_PROXY_TYPE_SOCKS:
      return {type_fields, PROXY_SOCKS_FIELDS};
    default:
      return {0, 0};
  }
}
