#include "http/redirect.h"

#include <gtest/gtest.h>

#include <boost/url/url.hpp>

namespace hollowmere {
namespace {

TEST(Redirect, ClassifiesStatuses) {
  for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsRedirect(status));
  for (long status : {200, 300, 304, 305, 306, 309, 404}) EXPECT_FALSE(IsRedirect(status));
  EXPECT_TRUE(KeepsMethod(307));
  EXPECT_TRUE(KeepsMethod(308));
  EXPECT_FALSE(KeepsMethod(302));
}

TEST(Redirect, SendsTheTokenOnlyToTheFirstOrigin) {
  struct Case {
    const char* first;
    const char* next;
    bool sent;
  } cases[] = {
      {"http://api.example.test/a", "http://api.example.test:80/b", true},
      {"http://api.example.test:8080/a", "http://api.example.test:8080/b", true},
      {"http://api.example.test/a", "http://api.example.test:8080/b", false},
      {"http://api.example.test/a", "http://sub.api.example.test/b", false},
      {"http://api.example.test/a", "http://other.example.test/b", false},
      {"http://api.example.test/a", "http://xapi.example.test/b", false},
      {"http://api.example.test/a", "http://example.test/b", false},
      {"http://API.example.test/a", "http://api.example.test/b", false},
      {"http://198.51.100.7/a", "http://198.51.100.7/b", true},
      {"http://198.51.100.7/a", "http://198.51.100.7:81/b", false},
      {"http://198.51.100.7/a", "http://198.51.100.8/b", false},
      {"http://[2001:db8::1]/a", "http://[2001:db8::1]/b", true},
      {"http://[2001:db8::1]/a", "http://[2001:db8::1]:81/b", false},
      {"http://[2001:db8::1]/a", "http://[2001:db8::2]/b", false},
      {"https://api.example.test/a", "https://api.example.test:443/b", true},
      {"https://api.example.test/a", "http://api.example.test/b", false},
      {"http://api.example.test/a", "https://api.example.test/b", false},
      {"https://api.example.test:8443/a", "http://api.example.test:8443/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaySendAuthorization(boost::urls::url_view(c.first),
                                   boost::urls::url_view(c.next)),
              c.sent)
        << c.first << " -> " << c.next;
  }
}

TEST(Redirect, RefersToThePreviousUrlWithoutSecrets) {
  boost::urls::url_view previous("https://u:pw@api.example.test/a?q#frag");
  EXPECT_EQ(RefererFor(previous, boost::urls::url_view("https://other.example.test/")),
            "https://api.example.test/a?q");
  EXPECT_EQ(RefererFor(previous, boost::urls::url_view("http://api.example.test/")), "");
  EXPECT_EQ(RefererFor(boost::urls::url_view("http://h/a"),
                       boost::urls::url_view("https://h/b")),
            "http://h/a");
}

}  // namespace
}  // namespace hollowmere
