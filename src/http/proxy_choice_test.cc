#include "http/proxy_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/url/url_view.hpp>

namespace hollowmere {
namespace {

ProxyChoice Choose(const ProxySettings& settings, const char* target) {
  return ChooseProxy(settings, boost::urls::url_view(target));
}

TEST(ChooseProxy, TakesTheVariableForTheSchemeAndReadsItsValue) {
  struct Case {
    const char* value;
    const char* target;
    const char* proxy;
  } cases[] = {
      {"http://p.example.test:3128", "http://api.example.test/x", "http://p.example.test:3128"},
      {"p.example.test:3128", "http://api.example.test/x", "http://p.example.test:3128"},
      {"198.51.100.9:3128", "http://api.example.test/x", "http://198.51.100.9:3128"},
      {"https://p.example.test", "http://api.example.test/x", "https://p.example.test"},
      {"socks5://p.example.test:1080", "http://api.example.test/x", "socks5h://p.example.test:1080"},
      {"http://u:pw@p.example.test:3128", "http://api.example.test/x", "http://u:pw@p.example.test:3128"},
      {"http://[bad", "http://api.example.test/x", ""},
      {"http://p@q.example.test@r.example.test:1", "http://api.example.test/x", ""},
      {"", "http://api.example.test/x", ""},
  };
  for (const Case& c : cases) {
    ProxySettings http{c.value, "", "", false};
    EXPECT_EQ(Choose(http, c.target).proxy, c.proxy) << c.value;
    ProxySettings https{"", c.value, "", false};
    EXPECT_EQ(Choose(https, "https://api.example.test/x").proxy, c.proxy) << c.value;
    EXPECT_EQ(Choose(https, c.target).proxy, "") << "http must not use HTTPS_PROXY";
  }
  ProxyChoice odd = Choose({"ftp://p.example.test", "", "", false}, "http://h/");
  EXPECT_EQ(odd.proxy, "");
  EXPECT_EQ(odd.refusal, "unsupported proxy scheme \"ftp\"");
}

TEST(ChooseProxy, LooksUpUpperCaseFirstAndEmptyCountsAsUnset) {
  struct Case {
    const char* upper;
    const char* lower;
    const char* proxy;
  } cases[] = {
      {"http://upper:1", "http://lower:1", "http://upper:1"},
      {"", "http://lower:1", "http://lower:1"},
      {nullptr, "http://lower:1", "http://lower:1"},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "REQUEST_METHOD", "HTTPS_PROXY", "https_proxy"}) {
      unsetenv(name);
    }
    if (c.upper) setenv("HTTP_PROXY", c.upper, 1);
    setenv("http_proxy", c.lower, 1);
    setenv("NO_PROXY", "", 1);
    setenv("no_proxy", "api.example.test", 1);
    ProxySettings settings = ProxySettings::FromEnvironment();
    EXPECT_EQ(Choose(settings, "http://other.example.test/").proxy, c.proxy);
    EXPECT_EQ(Choose(settings, "http://api.example.test/").proxy, "");
    EXPECT_FALSE(settings.cgi);
  }
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
}

TEST(ChooseProxy, SendsLoopbackDirect) {
  ProxySettings settings{"http://p:1", "http://p:1", "", false};
  for (const char* target :
       {"http://localhost:8080/", "http://LOCALHOST/", "https://localhost/",
        "http://127.0.0.1/", "http://127.9.9.9:81/", "http://[::1]:8080/",
        "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_EQ(Choose(settings, target).proxy, "") << target;
  }
  EXPECT_EQ(Choose(settings, "http://128.0.0.1/").proxy, "http://p:1");
}

TEST(ChooseProxy, RefusesHttpProxyUnderCgiButNotHttps) {
  ProxySettings settings{"http://p:1", "http://p:2", "*", true};
  for (const char* target : {"http://api.example.test/", "http://127.0.0.1/"}) {
    ProxyChoice choice = Choose(settings, target);
    EXPECT_TRUE(choice.refusal.starts_with(
        "refusing to use HTTP_PROXY value in CGI environment"))
        << target;
  }
  EXPECT_EQ(Choose(settings, "https://api.example.test/").refusal, "");
  EXPECT_EQ(Choose({"", "", "", true}, "http://api.example.test/").refusal, "");
}

TEST(NoProxyMatches, TakesEveryFormOfEntry) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool direct;
  } cases[] = {
      {"*", "any.example.test", "80", true},
      {"a.test, *", "any.example.test", "80", true},
      {"198.51.100.7", "198.51.100.7", "80", true},
      {"198.51.100.7", "198.51.100.8", "80", false},
      {"198.51.100.7:8080", "198.51.100.7", "8080", true},
      {"198.51.100.7:8080", "198.51.100.7", "80", false},
      {"198.51.100.0/24", "198.51.100.200", "443", true},
      {"198.51.100.0/25", "198.51.100.200", "443", false},
      {"2001:db8::/32", "2001:db8::7", "80", true},
      {"2001:db8::1", "2001:db8::1", "80", true},
      {"[2001:db8::1]:80", "2001:db8::1", "80", true},
      {"[2001:db8::1]:80", "2001:db8::1", "81", false},
      {"example.test", "example.test", "80", true},
      {"example.test", "api.example.test", "80", true},
      {"example.test", "badexample.test", "80", false},
      {".example.test", "example.test", "80", false},
      {".example.test", "api.example.test", "80", true},
      {"*.example.test", "example.test", "80", false},
      {"*.example.test", "sub.api.example.test", "80", true},
      {"example.test:8080", "api.example.test", "8080", true},
      {"example.test:8080", "api.example.test", "80", false},
      {"  EXAMPLE.Test  ,other", "api.example.test", "80", true},
      {"example.test", "198.51.100.7", "80", false},
      {"", "example.test", "80", false},
      {",,", "example.test", "80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.direct)
        << "'" << c.no_proxy << "' for " << c.host << ":" << c.port;
  }
}

TEST(ChooseProxy, MatchesNoProxyOnTheDefaultPortAndLowerCaseHost) {
  ProxySettings settings{"http://p:1", "http://p:1", "api.example.test:443", false};
  EXPECT_EQ(Choose(settings, "https://API.example.test/").proxy, "");
  EXPECT_EQ(Choose(settings, "http://api.example.test/").proxy, "http://p:1");
  settings.no_proxy = "2001:db8::1";
  EXPECT_EQ(Choose(settings, "http://[2001:db8::1]/").proxy, "");
}

}  // namespace
}  // namespace hollowmere
