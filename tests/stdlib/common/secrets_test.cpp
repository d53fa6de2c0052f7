#include "stdlib/common/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::stdlib {
namespace {

using runtime::Value;

Value MapOf(std::vector<std::pair<std::string, Value>> entries) {
  Value m = runtime::NewMap();
  for (auto& [k, v] : entries) m.AsMap()->Set(k, v);
  return m;
}

TEST(Secrets, AnyStructNamedSecretIsOne) {
  EXPECT_TRUE(isSecret(makeSecret("x")));
  EXPECT_TRUE(isSecret(runtime::Struct("Secret", {{"other", runtime::Int(1)}}, {"other"})));
  EXPECT_FALSE(isSecret(runtime::Struct("secret", {{"value", runtime::Str("x")}}, {"value"})));
  EXPECT_FALSE(isSecret(runtime::Str("***")));
  EXPECT_EQ(SecretString(makeSecret("hunter2")), "hunter2");
  EXPECT_EQ(SecretString(runtime::Struct("Secret", {}, {})), "***");
}

TEST(Secrets, HoldsSecretLooksInsideEveryContainer) {
  Value s = makeSecret("pw");
  Value plainStruct = runtime::Struct("Point", {{"x", runtime::Int(1)}}, {"x"});
  struct Case {
    Value v;
    bool holds;
  };
  Case cases[] = {
      {s, true},
      {runtime::Str("pw"), false},
      {Value(), false},
      {runtime::List({runtime::Int(1), runtime::List({s})}), true},
      {MapOf({{"a", runtime::Int(1)}, {"b", MapOf({{"c", s}})}}), true},
      {runtime::Struct("Login", {{"pw", s}}, {"pw"}), true},
      {runtime::Ok(s), true},
      {runtime::Err(runtime::List({s})), true},
      {runtime::List({plainStruct, MapOf({{"k", runtime::Str("v")}})}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(holdsSecret(c.v), c.holds) << c.v.String();

  // A list that holds itself is looked at once.
  Value loop = runtime::List({runtime::Int(1)});
  loop.AsList()->Push(loop);
  EXPECT_FALSE(holdsSecret(loop));
  loop.AsList()->Push(s);
  EXPECT_TRUE(holdsSecret(loop));

  Value args[] = {runtime::Str("a"), runtime::List({s})};
  EXPECT_TRUE(holdsSecret(runtime::Args(args)));
  EXPECT_FALSE(holdsSecret(runtime::Args(args, 1)));
}

TEST(Secrets, RedactURLHidesPasswordsOnly) {
  struct Case {
    std::string in, keep, drop;
  };
  Case cases[] = {
      {"redis://:s3cretpw@127.0.0.1:6379", "redis://:***@127.0.0.1:6379", "redis://127.0.0.1:6379"},
      {"postgres://bob:pw@db:5432/app?sslmode=disable",
       "postgres://bob:***@db:5432/app?sslmode=disable", "postgres://db:5432/app?sslmode=disable"},
      {"https://alice@host/x", "https://alice@host/x", "https://host/x"},
      {"https://user:@host/", "https://user:@host/", "https://host/"},
      // An "@" in the path is not user information.
      {"http://localhost:4873/@scope/pkg", "http://localhost:4873/@scope/pkg",
       "http://localhost:4873/@scope/pkg"},
      {"amqp://u:p%40ss@h/vh", "amqp://u:***@h/vh", "amqp://h/vh"},
      // The MySQL driver's own form, and password settings.
      {"root:pw@tcp(127.0.0.1:3306)/db", "root:***@tcp(127.0.0.1:3306)/db",
       "tcp(127.0.0.1:3306)/db"},
      {"unix:///tmp/r.sock?db=1&password=pw", "unix:///tmp/r.sock?db=1&password=***",
       "unix:///tmp/r.sock?db=1&password=***"},
      {"postgres://u:a@h/d?password=b&x=1", "postgres://u:***@h/d?password=***&x=1",
       "postgres://h/d?password=***&x=1"},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"", "", ""},
      {"not a url", "not a url", "not a url"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactURL(c.in), c.keep) << c.in;
    EXPECT_EQ(redactURL(c.in, UserInfo::kDrop), c.drop) << c.in;
  }
}

TEST(Secrets, ConnTargetUnwrapsASecretAndShowsIt) {
  ConnTarget plain(runtime::Str("redis://:s3cretpw@127.0.0.1:1"));
  EXPECT_EQ(plain.text(), "redis://:s3cretpw@127.0.0.1:1");
  EXPECT_EQ(plain.shown(), "redis://:***@127.0.0.1:1");
  EXPECT_FALSE(plain.secret());

  ConnTarget secret(makeSecret("redis://:s3cretpw@127.0.0.1:1"));
  EXPECT_EQ(secret.text(), "redis://:s3cretpw@127.0.0.1:1");
  EXPECT_EQ(secret.shown(), "***");
  EXPECT_TRUE(secret.secret());

  ConnTarget token(makeSecret("https://hooks.example/T0/B0/tok3n"));
  EXPECT_EQ(token.Scrub("Post \"https://hooks.example/T0/B0/tok3n/x\": refused"),
            "Post \"***/x\": refused");
}

TEST(ConnTarget, ScrubHidesTheTextAndEveryPassword) {
  ConnTarget t(std::string("amqp://u:p%40ss@h:5672/vh?password=other"));
  EXPECT_EQ(t.Scrub("dial amqp://u:p%40ss@h:5672/vh?password=other: refused"),
            "dial amqp://u:***@h:5672/vh?password=***: refused");
  // Clients that quote the password alone, or decoded.
  EXPECT_EQ(t.Scrub("bad password p@ss for u; other"), "bad password *** for u; ***");
  EXPECT_EQ(t.Scrub("nothing to hide"), "nothing to hide");

  // A short password is hidden where the URL is quoted, not wherever its letters stand.
  ConnTarget brief(std::string("http://u:ab@h/"));
  EXPECT_EQ(brief.Scrub("Get \"http://u:ab@h/\": cannot reach abc"),
            "Get \"http://u:***@h/\": cannot reach abc");
  EXPECT_EQ(hideCredential("token t0k3n refused", "t0k3n"), "token *** refused");
  EXPECT_EQ(hideCredential("no key", ""), "no key");

  ConnTarget none(std::string("nats://127.0.0.1:4222"));
  EXPECT_EQ(none.Scrub("dial nats://127.0.0.1:4222"), "dial nats://127.0.0.1:4222");
}

}  // namespace
}  // namespace vorn::stdlib
