#include "http/request_url.h"

#include <gtest/gtest.h>

namespace hollowmere {
namespace {

constexpr std::string_view kApiPath = "/plugins/tarnwick/menu/api.php";

std::string Joined(std::string_view base) {
  return std::string(base) + std::string(kApiPath);
}

TEST(RequestUrl, AcceptsWhatCanBeSent) {
  const char* bases[] = {"http://h", "https://h:8443/app", "HTTP://h/",
                         "http://[::1]:80", "http://h/app?x=1", "http://h/#f"};
  for (const char* base : bases) {
    boost::urls::url url;
    std::string error;
    ASSERT_TRUE(ParseUrl(Joined(base), &url, &error)) << base << ": " << error;
    EXPECT_EQ(UnsendableCause(url), "") << base;
  }
}

TEST(RequestUrl, NamesWhyAUrlCantBeSent) {
  struct Case {
    const char* base;
    const char* cause;
  } cases[] = {
      {"example.com/app", "unsupported protocol scheme \"\""},
      {"example.com:8080", "unsupported protocol scheme \"example.com\""},
      {"ftp://h", "unsupported protocol scheme \"ftp\""},
      {"http:", "no host in request URL"},
      {"http://", "no host in request URL"},
  };
  for (const Case& c : cases) {
    boost::urls::url url;
    std::string error;
    ASSERT_TRUE(ParseUrl(Joined(c.base), &url, &error)) << c.base;
    EXPECT_EQ(UnsendableCause(url), c.cause) << c.base;
  }
}

TEST(RequestUrl, RefusesWhatDoesNotParseAndQuotesIt) {
  for (const char* base : {"127.0.0.1:8080", "http://h/%zz", "http://a b",
                           "http://h\"\\\n", "http://x@127.0.0.1@127.0.0.2:81"}) {
    boost::urls::url url;
    std::string error;
    EXPECT_FALSE(ParseUrl(Joined(base), &url, &error)) << base;
    EXPECT_TRUE(error.starts_with("parse " + Quote(Joined(base)) + ": "))
        << error;
  }
  struct Hidden {
    const char* text;
    const char* shown;
  } hidden[] = {
      {"http://user:s3cret@h/%zz", "http://user:***@h/%zz"},
      {"http://user:s3c@ret@h:1/%zz", "http://user:***@h:1/%zz"},
      {"http://user:s3cret@[h", "http://user:***@[h"},
      {"http://user@h:1/%zz", "http://user@h:1/%zz"},
      {"http://h:1/a@b:c%zz", "http://h:1/a@b:c%zz"},
  };
  for (const Hidden& h : hidden) {
    boost::urls::url url;
    std::string error;
    EXPECT_FALSE(ParseUrl(h.text, &url, &error)) << h.text;
    EXPECT_TRUE(error.starts_with("parse " + Quote(h.shown) + ": ")) << error;
  }
  EXPECT_EQ(Quote("a\"b\\c\n\x01\xC3\xA9"), "\"a\\\"b\\\\c\\n\\x01\\xc3\\xa9\"");
}

TEST(RequestUrl, RefusesALocationThatOtherReadersTakeForAnotherHost) {
  boost::urls::url base("http://127.0.0.1/a"), next;
  std::string cause;
  EXPECT_FALSE(ResolveReference(base, "http://x@127.0.0.1@127.0.0.2:8081/next", &next, &cause));
  EXPECT_EQ(cause, "the path after the host does not start with \"/\"");
  EXPECT_TRUE(ResolveReference(base, "/b@c", &next, &cause)) << cause;
  EXPECT_EQ(next.buffer(), "http://127.0.0.1/b@c");
}

TEST(RequestUrl, HidesThePasswordAndNeverSendsUserInformation) {
  boost::urls::url url;
  std::string error;
  ASSERT_TRUE(ParseUrl("http://user:s3cret@h:81/p?q#f", &url, &error));
  EXPECT_EQ(DisplayUrl(url), "http://user:***@h:81/p?q#f");
  EXPECT_EQ(TransportUrl(url), "http://h:81/p?q");
  ASSERT_TRUE(ParseUrl("http://user@h/p", &url, &error));
  EXPECT_EQ(DisplayUrl(url), "http://user@h/p");
}

}  // namespace
}  // namespace hollowmere
