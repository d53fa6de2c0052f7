#include "netsafe/url.h"

#include <gtest/gtest.h>

namespace vorn::netsafe {
namespace {

URL parse(const char* s) {
  URL u;
  std::string err;
  EXPECT_TRUE(ParseURL(s, &u, &err)) << s << ": " << err;
  return u;
}

TEST(ParseURL, Parts) {
  URL u = parse("HTTP://us%20er:p%40ss@Example.com:8080/a%20b/c?a=1&b=2&a=3#frag%21");
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.user, "us er");
  EXPECT_EQ(u.password, "p@ss");
  EXPECT_EQ(u.host, "Example.com:8080");
  EXPECT_EQ(u.Hostname(), "Example.com");
  EXPECT_EQ(u.Port(), "8080");
  EXPECT_EQ(u.path, "/a b/c");
  EXPECT_EQ(u.raw_query, "a=1&b=2&a=3");
  EXPECT_EQ(u.fragment, "frag!");
  EXPECT_EQ(u.String(), "http://us%20er:p%40ss@Example.com:8080/a%20b/c?a=1&b=2&a=3#frag%21");
  URL v6 = parse("http://[::1]:8080/");
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_EQ(v6.Port(), "8080");
}

TEST(ParseURL, Refusals) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"a:b/c:d", nullptr},
      {"x/a:b", nullptr},
      {"ab:c", nullptr},
      {"c:d/e", nullptr},
      {"/a%zz", "parse \"/a%zz\": invalid URL escape \"%zz\""},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://x/\n", "parse \"http://x/\\n\": net/url: invalid control character in URL"},
      {"a:b:c", nullptr},
      {"d/e:f", nullptr},
      {"e:f", nullptr},
      {"x:y/z", nullptr},
      {"q%3Ar:s", "parse \"q%3Ar:s\": first path segment in URL cannot contain colon"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    URL u;
    std::string err;
    bool ok = ParseURL(c.in, &u, &err);
    if (c.err == nullptr) {
      EXPECT_TRUE(ok) << c.in << ": " << err;
    } else {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(err, c.err);
    }
  }
}

TEST(URL, WriteBack) {
  const char* same[] = {"http://h/a%2Fb", "mailto:joe@x.org", "http:/p", "/rel/path?q", "x?",
                        "//host/p", "http://h/", "http://h", "http://[::1]:80/x#y%20z"};
  for (const char* s : same) EXPECT_EQ(parse(s).String(), s);
}

TEST(URL, Resolve) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "//g/x", "http://g/x"},
      {"http://a/b/c/d;p?q", "https://z/./y/../w", "https://z/w"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/a/b/c", "../d", "http://a/a/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.base).Resolve(parse(c.ref)).String(), c.want) << c.ref;
}

TEST(Query, ParseAndEncode) {
  auto q = ParseQuery("a=1&b=%zz&&c;d=2&e&a=x+y");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"e", ""}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"a", "x y"}));
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x y"}, {"a", "&"}}), "a=x+y&a=%26&b=2");
}

TEST(Escape, Classes) {
  EXPECT_EQ(EscapeURL("a b&c/d", Escape::kQueryComponent), "a+b%26c%2Fd");
  EXPECT_EQ(EscapeURL("a b&c/d", Escape::kPathSegment), "a%20b&c%2Fd");
  std::string out, err;
  EXPECT_TRUE(UnescapeURL("a+b%2F", Escape::kQueryComponent, &out, &err));
  EXPECT_EQ(out, "a b/");
  EXPECT_TRUE(UnescapeURL("a+b%2F", Escape::kPathSegment, &out, &err));
  EXPECT_EQ(out, "a+b/");
  EXPECT_FALSE(UnescapeURL("ab%", Escape::kQueryComponent, &out, &err));
  EXPECT_EQ(err, "invalid URL escape \"%\"");
}

}  // namespace
}  // namespace vorn::netsafe
