// URL parsing of the socket clients.
#include <gtest/gtest.h>

#include "platform/websocket/uri.h"

namespace kt {
namespace {

TEST(Uri, ParsesTheUrlsTheClientsOpen) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* authority;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:3000/socket.io", "http", "127.0.0.1", 3000, "/socket.io", "", "127.0.0.1:3000", "/socket.io"},
      {"WS://Example.COM/chat?room=1#top", "ws", "example.com", 80, "/chat", "room=1", "example.com", "/chat?room=1"},
      {"wss://host", "wss", "host", 443, "", "", "host", "/"},
      {"https://host:443/", "https", "host", 443, "/", "", "host", "/"},
      {"ws://[::1]:8080/x", "ws", "::1", 8080, "/x", "", "[::1]:8080", "/x"},
      {"ws://host:/p", "ws", "host", 80, "/p", "", "host", "/p"},
      {"ws://host?q", "ws", "host", 80, "", "q", "host", "/?q"},
      // Non-ASCII text is sent percent-encoded; what was encoded stays as it is.
      {"ws://host/caf\xC3\xA9?n=\xC3\xA9t\xC3\xA9&m=%C3%A9", "ws", "host", 80, "/caf%C3%A9",
       "n=%C3%A9t%C3%A9&m=%C3%A9", "host", "/caf%C3%A9?n=%C3%A9t%C3%A9&m=%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = Uri::Parse(c.text);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->path, c.path);
    EXPECT_EQ(uri->query, c.query);
    EXPECT_EQ(uri->Authority(), c.authority);
    EXPECT_EQ(uri->Target(), c.target);
  }
  EXPECT_EQ(Uri::Parse("http://127.0.0.1:3000/socket.io")->ToString(), "http://127.0.0.1:3000/socket.io");
  // ToString keeps the :80 that Authority would drop as the default of ws, but it loses the
  // fragment.
  EXPECT_EQ(Uri::Parse("ws://[::1]:80/a?b#c")->ToString(), "ws://[::1]:80/a?b");
}

// The port rows show which check answers first: 65536 reaches the range check, while the six
// digits of 123456 are already refused as not a number.
TEST(Uri, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "expected scheme://host"},
      {"127.0.0.1:3000", "expected scheme://host"},
      {"://host", "expected scheme://host"},
      {"1ws://host", "the scheme has an invalid character"},
      {"ws://", "the host is missing"},
      {"ws://:80/", "the host is missing"},
      {"ws://host:port/", "the port is not a number"},
      {"ws://host:0/", "the port is outside 1..65535"},
      {"ws://host:65536/", "the port is outside 1..65535"},
      {"ws://host:123456/", "the port is not a number"},
      {"ws://user:secret@host/", "user names and passwords in URLs are not supported"},
      {"ws://[::1/", "an IPv6 address lacks its closing ']'"},
      {"ws://[zz]/", "the IPv6 address is malformed"},
      {"ws://[::1]x/", "unexpected text after the IPv6 address"},
      {"ws://ho st/", "it contains a space or a control character"},
      {"ws://h\xc3\xa9/", "the host name has an invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each row, so a message left by the row before cannot satisfy the check.
    std::string error;
    EXPECT_FALSE(Uri::Parse(c.text, &error));
    EXPECT_EQ(error, "invalid URL \"" + std::string(c.text) + "\": " + c.why);
  }
}

}  // namespace
}  // namespace kt
