#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/options.h"
#include "message_recorder.h"
#include "proxy/proxy_options.h"
#include "proxy/proxy_settings.h"
#include "resource.h"

namespace {

// Has no blank, so it goes into the options bare; the path below has one and must come out in
// quotes.
const char kAuthfile[] = "C:\\Temp\\openvpn_authfile_0.txt";
const char kBlankAuthfile[] = "C:\\Users\\Jo Smith\\Temp\\openvpn_authfile_0.txt";

// Source 0 is the configuration file, 1 is Internet Explorer and 2 is the manual entry; type 0 is
// HTTP and 1 is SOCKS. The default arguments fill in both manual proxies, so a case that picks one
// also shows that the other's address stays out of the result.
ProxySettings settings(int source, int type, int auth, const char* http_address = "proxyhost",
                       const char* http_port = "3128", const char* socks_address = "sockshost",
                       const char* socks_port = "1080") {
  // Zeroing first gives every field a known value before copy_text fills the texts, each limited
  // to the size of its own array.
  ProxySettings s = {};
  s.source = source;
  s.type = type;
  s.http_auth = auth;
  copy_text(s.http_address, sizeof s.http_address, http_address);
  copy_text(s.http_port, sizeof s.http_port, http_port);
  copy_text(s.socks_address, sizeof s.socks_address, socks_address);
  copy_text(s.socks_port, sizeof s.socks_port, socks_port);
  return s;
}

// Internet Explorer's answer and what the builder asked for.
struct FakeLaunch {
  // Returned by the query as it is: 1 for a readable setting, 0 for a failure whose cause is in
  // ie_reason.
  int ie_ok = 1;
  std::string ie_proxy;
  const char* ie_reason = "";
  int queries = 0;
  std::vector<std::string> dialogs;  // the credentials file each dialog was given

  // The callbacks capture nothing and reach this object through the context pointer, so the
  // FakeLaunch has to outlive every use of the platform it returns.
  ProxyOptionsPlatform platform() {
    return ProxyOptionsPlatform{
        this,
        [](void* c, std::string* proxy, const char** reason) {
          FakeLaunch& f = *static_cast<FakeLaunch*>(c);
          // Text and reason are handed over whatever ie_ok says, so a test can offer a usable
          // proxy together with a failure and see that the builder drops it.
          ++f.queries;
          *proxy = f.ie_proxy;
          *reason = f.ie_reason;
          return f.ie_ok;
        },
        [](void* c, const char* authfile) { static_cast<FakeLaunch*>(c)->dialogs.push_back(authfile); },
    };
  }
};

// One row: the settings, Internet Explorer's answer, the exact option text, and whether the
// credentials dialog and the query to Internet Explorer are each expected once or not at all.
struct OptionsCase {
  const char* name;
  ProxySettings settings;
  int ie_ok;
  const char* ie_proxy;
  std::string expected;
  bool dialog;
  bool query;
};

// The longest text a 100-byte address field holds with its terminator; one more character no
// longer fits.
const std::string k99 = std::string(99, 'a');

// The source decides first: 0 and 3 give no options and ask nobody, 2 uses the typed fields, and 1
// queries Internet Explorer and ignores the type field. Authentication matters in these rows once
// there is an HTTP proxy to use; then the credentials file is appended and the dialog is opened
// for it.
TEST(ProxyOptions, EveryFormOfTheTable) {
  const std::string file = kAuthfile;
  // Quoting works per argument: 8"0 becomes "8\"0". In the tab row the last backslash is doubled
  // because it meets the closing quote, while the one before the tab stays single. An Internet
  // Explorer answer splits at its first colon, h:1:2 giving host h and port 1:2; without a colon
  // the port is 80. In the 99-character row, --http-proxy and its blank take 13 characters, which
  // leaves 86 for the address and none for the rest, yet the dialog still opens.
  const OptionsCase cases[] = {
      {"config file, auth on", settings(0, 0, 1), 1, "proxyhost:3128", "", false, false},
      {"source 3, auth on", settings(3, 0, 1), 1, "proxyhost:3128", "", false, false},
      {"manual http", settings(2, 0, 0), 1, "", "--http-proxy proxyhost 3128", false, false},
      {"manual http, auth", settings(2, 0, 1), 1, "", "--http-proxy proxyhost 3128 " + file, true, false},
      {"manual http, port as typed", settings(2, 0, 0, "proxyhost", "80x"), 1, "", "--http-proxy proxyhost 80x",
       false, false},
      {"manual socks never carries credentials", settings(2, 1, 1), 1, "", "--socks-proxy sockshost 1080", false,
       false},
      {"ie direct, auth on", settings(1, 0, 1), 1, "", "", false, true},
      {"ie host and port", settings(1, 0, 0), 1, "proxyhost:3128", "--http-proxy proxyhost 3128", false, true},
      {"ie host and port, auth", settings(1, 0, 1), 1, "proxyhost:3128", "--http-proxy proxyhost 3128 " + file, true,
       true},
      {"ie host alone", settings(1, 0, 0), 1, "proxyhost", "--http-proxy proxyhost 80", false, true},
      {"ie host alone, auth", settings(1, 0, 1), 1, "proxyhost", "--http-proxy proxyhost 80 " + file, true, true},
      {"ie empty port", settings(1, 0, 0), 1, "proxyhost:", "--http-proxy proxyhost ", false, true},
      {"ie split at the first colon", settings(1, 0, 0), 1, "h:1:2", "--http-proxy h 1:2", false, true},
      {"ie one character", settings(1, 0, 1), 1, "x", "", false, true},
      {"ie type ignored", settings(1, 1, 0), 1, "proxyhost:3128", "--http-proxy proxyhost 3128", false, true},
      {"99-character address cut at 99", settings(2, 0, 1, k99.c_str()), 1, "",
       ("--http-proxy " + k99).substr(0, 99), true, false},
      // A value with a blank or a quote stays one argument: it adds no
      // option of its own.
      {"address with blanks", settings(2, 0, 0, "h 80 --up x.bat", "80"), 1, "",
       "--http-proxy \"h 80 --up x.bat\" 80", false, false},
      {"port with a quote", settings(2, 0, 0, "h", "8\"0"), 1, "", "--http-proxy h \"8\\\"0\"", false, false},
      {"socks address with a tab and backslashes", settings(2, 1, 0, "", "", "a\\\tb\\", "1 2"), 1, "",
       "--socks-proxy \"a\\\tb\\\\\" \"1 2\"", false, false},
      {"ie host with a blank", settings(1, 0, 0), 1, "ie host:3128", "--http-proxy \"ie host\" 3128", false, true},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder outlives a single row, so a message left by the row before would fail the check
    // at the end of this one.
    clear_recorded_messages();
    FakeLaunch launch;
    launch.ie_ok = c.ie_ok;
    launch.ie_proxy = c.ie_proxy;
    char dest[PROXY_OPTIONS_CAPACITY];
    // The filler contains no terminator, so a row without options passes only if the builder
    // itself ends the text.
    std::memset(dest, 'z', sizeof dest);
    build_proxy_options(launch.platform(), c.settings, kAuthfile, dest, sizeof dest);
    EXPECT_EQ(std::string(dest), c.expected);
    // Comparing the whole list checks two things together: how often the dialog opened and which
    // path it was given.
    EXPECT_EQ(launch.dialogs, c.dialog ? std::vector<std::string>{kAuthfile} : std::vector<std::string>{});
    EXPECT_EQ(launch.queries, c.query ? 1 : 0);
    EXPECT_TRUE(recorded_messages().empty());
  }
}

// A failed query ends the build early, with or without authentication: no options, no dialog, and
// the query's reason becomes the text of the single message.
TEST(ProxyOptions, AnUnreadableIeSettingShows1208AndGivesNoOptions) {
  for (int auth : {0, 1}) {
    clear_recorded_messages();
    FakeLaunch launch;
    launch.ie_ok = 0;
    launch.ie_proxy = "proxyhost:3128";
    launch.ie_reason = "Unknown Proxy Type";
    // Old content that has to be replaced, so a return that leaves dest untouched would show.
    char dest[PROXY_OPTIONS_CAPACITY] = "junk";
    build_proxy_options(launch.platform(), settings(1, 0, auth), kAuthfile, dest, sizeof dest);
    EXPECT_STREQ(dest, "");
    EXPECT_TRUE(launch.dialogs.empty());
    // Stops the test if the count is wrong, since the next lines index the first message.
    ASSERT_EQ(recorded_messages().size(), 1u);
    EXPECT_EQ(recorded_messages()[0].id, IDS_ERR_IE_PROXY);
    EXPECT_EQ(recorded_messages()[0].text, "Unknown Proxy Type");
  }
}

// The quotes belong to the option text alone: the dialog gets the bare path, because it takes a
// file name and not a piece of a command line.
TEST(ProxyOptions, ACredentialsFileInAFolderWithABlankIsQuoted) {
  FakeLaunch launch;
  char dest[PROXY_OPTIONS_CAPACITY];
  build_proxy_options(launch.platform(), settings(2, 0, 1), kBlankAuthfile, dest, sizeof dest);
  EXPECT_EQ(std::string(dest), std::string("--http-proxy proxyhost 3128 \"") + kBlankAuthfile + "\"");
  EXPECT_EQ(launch.dialogs, std::vector<std::string>{kBlankAuthfile});
}

// Ten bytes hold nine characters and the terminator, so the text stops after --http-pr. The limit
// is the size passed in, not PROXY_OPTIONS_CAPACITY.
TEST(ProxyOptions, ASmallerDestinationGetsATerminatedCut) {
  FakeLaunch launch;
  char dest[10];
  build_proxy_options(launch.platform(), settings(2, 0, 0), kAuthfile, dest, sizeof dest);
  EXPECT_STREQ(dest, "--http-pr");
}

// proxy_or_reason is the expected proxy when result is 1 and the expected reason when it is 0; the
// other output is not compared.
struct IeListCase {
  unsigned long access;
  const char* list;
  int result;
  const char* proxy_or_reason;
};

// Access type 1 means no proxy whatever the list says, 3 means the list counts, and 0, 2 and 4 are
// refused. A list with no equals sign is taken whole; otherwise the blank-separated entry starting
// with lower-case http= supplies the proxy, while https= and HTTP= entries are passed over. The
// one-character x comes back unchanged here; it is the options builder that gives nothing for it.
TEST(IeProxyList, AccessTypesAndLists) {
  const IeListCase cases[] = {
      {1, "proxyhost:3128", 1, ""},
      {3, "proxyhost:3128", 1, "proxyhost:3128"},
      {3, "proxyhost", 1, "proxyhost"},
      {3, "x", 1, "x"},
      {3, "", 1, ""},
      {3, nullptr, 1, ""},
      {3, "ftp=ftphost:21 http=webproxy:3128 https=secure:443", 1, "webproxy:3128"},
      {3, "http=webproxy:3128", 1, "webproxy:3128"},
      {3, "https=secure:443", 1, ""},
      {3, "HTTP=webproxy:3128", 1, ""},
      {3, "ftp=a:21  http=b:1", 1, "b:1"},
      {3, "ftp=a:21 ", 1, ""},
      {3, " http=b:1", 1, "b:1"},
      {3, "http=", 1, ""},
      {0, "proxyhost:3128", 0, "Unknown Proxy Type"},
      {2, "proxyhost:3128", 0, "Unknown Proxy Type"},
      {4, "proxyhost:3128", 0, "Unknown Proxy Type"},
  };
  for (const IeListCase& c : cases) {
    // A null list cannot be appended to a std::string, so the label spells it out.
    SCOPED_TRACE(std::to_string(c.access) + " " + (c.list ? c.list : "(null)"));
    // Starts with other text, so rows that expect no proxy also prove that the parser clears the
    // string.
    std::string proxy = "junk";
    const char* reason = "";
    int result = parse_ie_proxy_list(c.access, c.list, &proxy, &reason);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(result ? proxy : std::string(reason), c.proxy_or_reason);
  }
}

// WinINet's two answers: the size, then the record.
struct FakeWinInet {
  // The defaults describe a query that succeeds with a named proxy. A size of 0 plays the part of
  // a first call that reports nothing.
  unsigned long size = 64;
  int fetch_ok = 1;
  unsigned long access_type = IE_ACCESS_PROXY;
  const char* list = "proxyhost:3128";
  // The size passed to the second call, kept so a test can compare it with what the first call
  // reported.
  unsigned long fetched_with = 0;

  IeProxyPlatform source() {
    return IeProxyPlatform{
        this,
        [](void* c) { return static_cast<FakeWinInet*>(c)->size; },
        [](void* c, void* buffer, unsigned long size, unsigned long* access_type, const char** list) {
          FakeWinInet& f = *static_cast<FakeWinInet*>(c);
          f.fetched_with = size;
          std::memset(buffer, 0, size);  // the whole buffer is ours to fill
          *access_type = f.access_type;
          *list = f.list;
          return f.fetch_ok;
        },
    };
  }
};

// Runs the real query_ie_proxy under the options builder with only WinINet and the dialog faked,
// so each reason is followed from the point of failure to the message shown.
TEST(IeProxyQuery, EachFailureReasonIsShownWith1208AndGivesNoOptions) {
  const struct {
    const char* name;
    unsigned long size;
    int fetch_ok;
    unsigned long access_type;
    const char* reason;  // null: no failure
    const char* options;
  } cases[] = {
      {"no size reported", 0, 1, IE_ACCESS_PROXY, "InternetQueryOption failed to return buffer size", ""},
      {"settings not fetched", 64, 0, IE_ACCESS_PROXY, "InternetQueryOption() failed to find proxy info", ""},
      {"unknown access type", 64, 1, 4, "Unknown Proxy Type", ""},
      {"preconfigured access type", 64, 1, 0, "Unknown Proxy Type", ""},
      {"direct", 64, 1, IE_ACCESS_DIRECT, nullptr, ""},
      {"named proxy", 64, 1, IE_ACCESS_PROXY, nullptr, "--http-proxy proxyhost 3128 C:\\Temp\\openvpn_authfile_0.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_recorded_messages();
    FakeWinInet wininet;
    wininet.size = c.size;
    wininet.fetch_ok = c.fetch_ok;
    wininet.access_type = c.access_type;
    // The builder passes one context pointer to both callbacks, so the WinINet fake and the dialog
    // counter travel together in one object.
    struct Launch {
      FakeWinInet* wininet;
      int dialogs = 0;
    } launch{&wininet};
    const ProxyOptionsPlatform platform = {
        &launch,
        [](void* l, std::string* proxy, const char** reason) {
          // Joins the two layers: the builder's query callback forwards to query_ie_proxy, which
          // in turn drives the fake's size and fetch callbacks.
          return query_ie_proxy(static_cast<Launch*>(l)->wininet->source(), proxy, reason);
        },
        [](void* l, const char*) { ++static_cast<Launch*>(l)->dialogs; },
    };
    char dest[PROXY_OPTIONS_CAPACITY] = "junk";
    build_proxy_options(platform, settings(1, 0, 1), kAuthfile, dest, sizeof dest);
    EXPECT_STREQ(dest, c.options);
    // The fetch must be given exactly the size that was reported; with none reported there is
    // nothing to compare.
    if (c.size != 0) {
      EXPECT_EQ(wininet.fetched_with, c.size);
    }
    // Success without a proxy is still success: a direct connection shows no message and opens no
    // dialog, although authentication is on in every row.
    if (c.reason == nullptr) {
      EXPECT_TRUE(recorded_messages().empty());
      EXPECT_EQ(launch.dialogs, c.options[0] != '\0' ? 1 : 0);
    } else {
      EXPECT_EQ(launch.dialogs, 0);
      ASSERT_EQ(recorded_messages().size(), 1u);
      EXPECT_EQ(recorded_messages()[0].id, IDS_ERR_IE_PROXY);
      EXPECT_EQ(recorded_messages()[0].text, c.reason);
    }
  }
}

// Builds the dialog's contents as if typed. A source outside 0 to 2, such as -1, leaves all three
// source flags false, which is how a dialog with no source button chosen looks.
ProxyEntries entries(int source, bool http, const char* http_address, const char* http_port,
                     const char* socks_address, const char* socks_port, bool auth = false) {
  ProxyEntries e = {};
  e.source_config = source == 0;
  e.source_ie = source == 1;
  e.source_manual = source == 2;
  e.type_http = http;
  e.http_auth = auth;
  copy_text(e.http_address, sizeof e.http_address, http_address);
  copy_text(e.http_port, sizeof e.http_port, http_port);
  copy_text(e.socks_address, sizeof e.socks_address, socks_address);
  copy_text(e.socks_port, sizeof e.socks_port, socks_port);
  return e;
}

// Only the manual source is checked, and within it just the chosen type, address before port, so
// with both missing the address message wins. The port is judged by the number at its start and
// must lie in 1 to 65535: 80x and a blank followed by 80 pass, while abc is refused like 0. A
// result of 0 means the entries are accepted.
TEST(ProxyEntries, ChecksOfTheChosenManualProxyOnly) {
  const struct {
    ProxyEntries e;
    int message;
  } cases[] = {
      {entries(2, true, "h", "80", "", ""), 0},
      {entries(2, true, "", "80", "", ""), IDS_ERR_HTTP_PROXY_ADDRESS},
      {entries(2, true, "", "", "", ""), IDS_ERR_HTTP_PROXY_ADDRESS},
      {entries(2, true, "h", "", "", ""), IDS_ERR_HTTP_PROXY_PORT},
      {entries(2, true, "h", "0", "", ""), IDS_ERR_HTTP_PROXY_PORT_RANGE},
      {entries(2, true, "h", "65536", "", ""), IDS_ERR_HTTP_PROXY_PORT_RANGE},
      {entries(2, true, "h", "-1", "", ""), IDS_ERR_HTTP_PROXY_PORT_RANGE},
      {entries(2, true, "h", "abc", "", ""), IDS_ERR_HTTP_PROXY_PORT_RANGE},
      {entries(2, true, "h", "1", "", ""), 0},
      {entries(2, true, "h", "65535", "", ""), 0},
      {entries(2, true, "h", "80x", "", ""), 0},
      {entries(2, true, "h", " 80", "", ""), 0},
      {entries(2, false, "", "", "s", "1080"), 0},
      {entries(2, false, "h", "80", "", "1080"), IDS_ERR_SOCKS_PROXY_ADDRESS},
      {entries(2, false, "h", "80", "s", ""), IDS_ERR_SOCKS_PROXY_PORT},
      {entries(2, false, "h", "80", "s", "0"), IDS_ERR_SOCKS_PROXY_PORT_RANGE},
      {entries(2, false, "h", "80", "s", "65536"), IDS_ERR_SOCKS_PROXY_PORT_RANGE},
      {entries(1, true, "", "", "", ""), 0},
      {entries(0, true, "", "0", "", ""), 0},
      {entries(-1, true, "", "", "", ""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.e.source_manual ? "manual " : "other ") + (c.e.type_http ? "http " : "socks ") +
                 c.e.http_address + ":" + c.e.http_port + " " + c.e.socks_address + ":" + c.e.socks_port);
    EXPECT_EQ(check_proxy_entries(c.e), c.message);
  }
}

// With a source button chosen, the new settings come from the entries. The earlier settings in the
// first two calls hold a different source, type and check box state, so a leftover value would
// show.
TEST(ProxyEntries, OkStoresEveryFieldAndTheChosenSource) {
  char source_text[FLAG_CAPACITY];
  // Greyed fields and a greyed check box are kept as they show.
  ProxySettings s = proxy_settings_from_entries(entries(0, false, "web", "8080", "socks", "1080", true),
                                                settings(2, 0, 0), source_text);
  EXPECT_EQ(s.source, 0);
  EXPECT_STREQ(source_text, "0");
  EXPECT_EQ(s.type, PROXY_TYPE_SOCKS);
  EXPECT_EQ(s.http_auth, 1);
  EXPECT_STREQ(s.http_address, "web");
  EXPECT_STREQ(s.http_port, "8080");
  EXPECT_STREQ(s.socks_address, "socks");
  EXPECT_STREQ(s.socks_port, "1080");

  s = proxy_settings_from_entries(entries(1, true, "", "", "", ""), settings(0, 1, 1), source_text);
  EXPECT_EQ(s.source, 1);
  EXPECT_STREQ(source_text, "1");
  EXPECT_EQ(s.type, PROXY_TYPE_HTTP);
  EXPECT_EQ(s.http_auth, 0);
  EXPECT_STREQ(s.http_address, "");

  // The port field has room for five characters and a terminator, so 123456789 is kept as 12345.
  s = proxy_settings_from_entries(entries(2, true, "h", "123456789", "", ""), settings(0, 0, 0), source_text);
  EXPECT_EQ(s.source, 2);
  EXPECT_STREQ(source_text, "2");
  EXPECT_STREQ(s.http_port, "12345");

  // Source 3 selects no button: the program keeps 3 and "0" is stored.
  s = proxy_settings_from_entries(entries(-1, true, "", "", "", ""), settings(3, 0, 0), source_text);
  EXPECT_EQ(s.source, 3);
  EXPECT_STREQ(source_text, "0");
}

// The key and its values; write_value fails for one name and then shows
// 1812, as the registry's write does.
struct FakeStore {
  bool creatable = true;
  // Name of the one value whose write fails; writes under other names succeed.
  std::string failing;
  std::vector<std::string> writes;
  bool closed = false;

  ProxyStorePlatform store() {
    return ProxyStorePlatform{
        this,
        "Software\\Brackenfold\\Quillmoor",
        [](void* c) { return static_cast<FakeStore*>(c)->creatable ? 1 : 0; },
        [](void* c, const char* name, const char* text) {
          FakeStore& f = *static_cast<FakeStore*>(c);
          f.writes.push_back(std::string(name) + "=" + text);
          if (f.failing != name) return 1;
          show_message(IDS_ERR_WRITE_REGISTRY_VALUE, "Software\\Brackenfold\\Quillmoor", name);
          return 0;
        },
        [](void* c) { static_cast<FakeStore*>(c)->closed = true; },
    };
  }
};

TEST(ProxyStorePlatform, SevenValuesInOrderEachWhateverBecameOfTheOneBefore) {
  const std::vector<std::string> all = {
      "proxy_source=2",           "proxy_type=1",      "proxy_http_auth=1",   "proxy_http_address=web",
      "proxy_http_port=8080",     "proxy_socks_address=socks", "proxy_socks_port=1080",
  };
  for (const char* failing : {"", "proxy_source", "proxy_http_port", "proxy_socks_port"}) {
    SCOPED_TRACE(failing);
    clear_recorded_messages();
    FakeStore f;
    f.failing = failing;
    EXPECT_EQ(write_proxy_values(f.store(), settings(2, 1, 1, "web", "8080", "socks", "1080"), "2"), 1);
    EXPECT_EQ(f.writes, all);
    EXPECT_TRUE(f.closed);
    if (*failing == '\0') {
      EXPECT_TRUE(recorded_messages().empty());
    } else {
      ASSERT_EQ(recorded_messages().size(), 1u);
      EXPECT_EQ(recorded_messages()[0].text, std::string("Software\\Brackenfold\\Quillmoor|") + failing);
    }
  }
}

TEST(ProxyStorePlatform, AKeyThatCannotBeCreatedShows1607AndStoresNothing) {
  clear_recorded_messages();
  FakeStore f;
  f.creatable = false;
  EXPECT_EQ(write_proxy_values(f.store(), settings(2, 0, 0), "2"), 0);
  EXPECT_TRUE(f.writes.empty());
  EXPECT_FALSE(f.closed);
  ASSERT_EQ(recorded_messages().size(), 1u);
  EXPECT_EQ(recorded_messages()[0].id, IDS_ERR_CREATE_PROXY_KEY);
  EXPECT_EQ(recorded_messages()[0].text, "Software\\Brackenfold\\Quillmoor");
}

// changed is the set of control groups a click decides about, and enabled is the part of it that
// ends up usable; the rest of changed is greyed. Choosing manual with SOCKS checked, for example,
// puts all four groups in changed but just the type buttons and the SOCKS fields in enabled. A
// type click leaves the type buttons out of changed, and clicks on the check box or the HTTP
// address change nothing.
TEST(ProxyDialog, EnablingRulesOfEachClick) {
  const int all = PROXY_TYPE_BUTTONS | PROXY_HTTP_FIELDS | PROXY_HTTP_AUTH | PROXY_SOCKS_FIELDS;
  const int fields = PROXY_HTTP_FIELDS | PROXY_HTTP_AUTH | PROXY_SOCKS_FIELDS;
  const struct {
    int clicked;
    bool http_checked;
    int changed, enabled;
  } cases[] = {
      {IDC_PROXY_SOURCE_CONFIG, true, all, 0},
      {IDC_PROXY_SOURCE_IE, true, all, PROXY_HTTP_AUTH},
      {IDC_PROXY_SOURCE_MANUAL, true, all, PROXY_TYPE_BUTTONS | PROXY_HTTP_FIELDS | PROXY_HTTP_AUTH},
      {IDC_PROXY_SOURCE_MANUAL, false, all, PROXY_TYPE_BUTTONS | PROXY_SOCKS_FIELDS},
      {IDC_PROXY_TYPE_HTTP, true, fields, PROXY_HTTP_FIELDS | PROXY_HTTP_AUTH},
      {IDC_PROXY_TYPE_SOCKS, false, fields, PROXY_SOCKS_FIELDS},
      {IDC_PROXY_HTTP_AUTH, true, 0, 0},
      {IDC_PROXY_HTTP_ADDRESS, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clicked);
    ProxyEnabling e = proxy_enabling_after_click(c.clicked, c.http_checked);
    EXPECT_EQ(e.changed, c.changed);
    EXPECT_EQ(e.enabled, c.enabled);
  }
}

// The program's key as the registry read sees it: a value is copied only
// when it fits the buffer with its terminator.
struct FakeKey {
  std::map<std::string, std::string> values;
  std::vector<std::string> reads;  // "name/capacity", in order

  ProxyReadPlatform reader() {
    return ProxyReadPlatform{this, [](void* c, const char* name, char* buffer, unsigned capacity) {
                              FakeKey& k = *static_cast<FakeKey*>(c);
                              k.reads.push_back(std::string(name) + "/" + std::to_string(capacity));
                              auto it = k.values.find(name);
                              if (it == k.values.end() || it->second.size() + 1 > capacity) return 0;
                              std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
                              return static_cast<int>(it->second.size() + 1);
                            }};
  }
};

TEST(ProxySettings, StartUpReadsEachValueWithItsBufferSize) {
  ProxySettings defaults = {};
  ProxySettings s = defaults;
  read_proxy_values(nullptr, s);  // no key: every default, and nothing asked
  EXPECT_EQ(std::memcmp(&s, &defaults, sizeof s), 0);

  FakeKey key;
  key.values = {{"proxy_source", "2"},           {"proxy_type", "1"},        {"proxy_http_auth", "1"},
                {"proxy_http_address", k99},     {"proxy_http_port", "8080"}, {"proxy_socks_address", "socks"},
                {"proxy_socks_port", "1080"}};
  ProxyReadPlatform reader = key.reader();
  read_proxy_values(&reader, s);
  EXPECT_EQ(key.reads, (std::vector<std::string>{"proxy_http_address/100", "proxy_http_port/6",
                                                  "proxy_socks_address/100", "proxy_socks_port/6",
                                                  "proxy_source/2", "proxy_type/2", "proxy_http_auth/2"}));
  EXPECT_EQ(s.source, 2);
  EXPECT_EQ(s.type, 1);
  EXPECT_EQ(s.http_auth, 1);
  EXPECT_EQ(std::string(s.http_address), k99);
  EXPECT_STREQ(s.http_port, "8080");
  EXPECT_STREQ(s.socks_address, "socks");
  EXPECT_STREQ(s.socks_port, "1080");

  // Values too long for their buffers keep what the fields held; a code
  // longer than one character counts as "0".
  key.values = {{"proxy_source", "22"},          {"proxy_type", "10"},          {"proxy_http_auth", "1 "},
                {"proxy_http_address", k99 + "a"}, {"proxy_http_port", "123456"}, {"proxy_socks_port", "65535"}};
  read_proxy_values(&reader, s);
  EXPECT_EQ(s.source, 0);
  EXPECT_EQ(s.type, 0);
  EXPECT_EQ(s.http_auth, 0);
  EXPECT_EQ(std::string(s.http_address), k99);
  EXPECT_STREQ(s.http_port, "8080");
  EXPECT_STREQ(s.socks_address, "socks");
  EXPECT_STREQ(s.socks_port, "65535");

  key.values = {{"proxy_source", "3"}};
  read_proxy_values(&reader, s);
  EXPECT_EQ(s.source, 3);
}

// Both decoders match the complete text, so 11 is not read as 1. The source knows 0 to 3 and turns
// the other texts in the table into 0; the flag is set by 1 alone, so 2 is a valid source but an
// unset flag.
TEST(ProxySettings, StoredCodes) {
  const struct {
    const char* text;
    int source, flag;
  } cases[] = {{"0", 0, 0}, {"1", 1, 1}, {"2", 2, 0}, {"3", 3, 0}, {"4", 0, 0}, {"", 0, 0}, {"x", 0, 0}, {"11", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stored_proxy_source(c.text), c.source);
    EXPECT_EQ(stored_proxy_flag(c.text), c.flag);
  }
}

// The connection's number goes in before .txt, so two connections get different files from the
// same base.
TEST(ProxySettings, EachConnectionHasACredentialsFileOfItsOwn) {
  char base[PROXY_AUTHFILE_CAPACITY], path[PROXY_AUTHFILE_CAPACITY];
  proxy_authfile_base("C:\\Temp\\", base, sizeof base);
  EXPECT_STREQ(base, "C:\\Temp\\openvpn_authfile.txt");
  proxy_authfile_for(base, 0, path, sizeof path);
  EXPECT_STREQ(path, "C:\\Temp\\openvpn_authfile_0.txt");
  proxy_authfile_for(base, 49, path, sizeof path);
  EXPECT_STREQ(path, "C:\\Temp\\openvpn_authfile_49.txt");

  // The longest folder that still takes every connection's file in 99
  // characters.
  const std::string longest = "C:\\" + std::string(72, 'd') + "\\";
  // Guards the arithmetic the next checks build on: 3 characters for the drive, 72 for the name
  // and 1 for the backslash make a folder of 76, and the file name adds 23.
  ASSERT_EQ(longest.size() + std::strlen("openvpn_authfile_49.txt"), 99u);
  EXPECT_TRUE(proxy_temp_folder_fits(longest.c_str()));
  // One more letter makes 77 and 23, that is 100, one over the limit.
  EXPECT_FALSE(proxy_temp_folder_fits(("C:\\d" + longest.substr(3)).c_str()));
  // Builds the longest case for real, to show that the fit check and the two builders agree and
  // nothing is cut.
  proxy_authfile_base(longest.c_str(), base, sizeof base);
  proxy_authfile_for(base, 49, path, sizeof path);
  EXPECT_EQ(std::string(path), longest + "openvpn_authfile_49.txt");
}

}  // namespace
