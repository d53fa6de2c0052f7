// The calling contract of a loaded plugin and the package members over it, driven by
// an in-process provider registered through the package's test seam.
#include <gtest/gtest.h>

#include "accelerator/accelerator.h"
#include "runtime/value.h"
#include "stdlib/data/accelerator_pkg.h"
#include "stdlib/data/packages.h"
#include "stdlib/pkg.h"

namespace vorn::accelerator {
namespace {

// The test keeps this state and the provider points to it, so replies can be changed and counters
// read after the plugin has taken over the provider. It must outlive the plugin. The defaults make
// every kind of call succeed.
struct FakeState {
  std::string output = R"({"y":2,"device":"gpu","fallback":false})";
  std::string runErr;
  std::string execInfo = R"({"device":"gpu","fallback":false})";
  bool tensors = true;
  bool bigResult = false;
  int closes = 0;
  size_t lastInputs = 0;
};

// Answers from the FakeState at the time of the call, so one plugin can meet a good, a failing and
// an oversized provider within one test.
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(FakeState* s) : s_(s) {}
  Status Close() override {
    // Counted so that the tests can tell whether a repeated close reaches the provider.
    ++s_->closes;
    return {};
  }
  Status ManifestJSON(std::string* out) override {
    *out = R"({"name":"fake","version":"1.0","abi":1,"vendors":["v"],"operations":["double"]})";
    return {};
  }
  Status Run(std::string_view, const std::string&, std::string* out) override {
    // A non-empty status is the failure, and `*out` stays untouched on this path.
    if (!s_->runErr.empty()) return s_->runErr;
    *out = s_->output;
    return {};
  }
  bool HasRunTensor() const override { return s_->tensors; }
  Status RunTensor(std::string_view, const std::vector<const tensor::Tensor*>& in,
                   tensor::TensorPtr* out) override {
    s_->lastInputs = in.size();
    // One byte per element makes this result exactly one byte larger than the limit.
    if (s_->bigResult) return tensor::New(tensor::DType::kUint8, {kMaxBytes + 1}, out);
    // Adding the first input to itself is the declared operation "double": 3 and -4 become 6 and
    // -8.
    return tensor::Add(in[0], in[0], out);
  }
  bool HasExecInfo() const override { return true; }
  Status ExecInfoJSON(std::string* out) override {
    *out = s_->execInfo;
    return {};
  }

 private:
  FakeState* s_;
};

// Builds a plugin whose manifest comes from the provider's own JSON, so "double" is the one
// declared operation. The JSON must be read before the provider is moved into the plugin, as the
// local pointer is null afterwards.
std::unique_ptr<Plugin> fakePlugin(FakeState* s) {
  auto provider = std::make_unique<FakeProvider>(s);
  std::string json;
  provider->ManifestJSON(&json);
  Manifest m;
  EXPECT_EQ(DecodeManifest(json, &m), "");
  return std::make_unique<Plugin>("/lib/fake.so", m, std::move(provider));
}

TEST(Manifest, Rules) {
  Manifest ok{"n", "1", 1, {"a"}, {"x", "y"}, {}};
  EXPECT_EQ(ValidateManifest(ok), "");
  // Each row but the last breaks one rule, so the expected text shows which check answered. Blanks
  // around a name do not count: " " is a missing name and " x" repeats "x". Case does count, so
  // "a" and "A" in the last row are two vendors.
  struct {
    Manifest m;
    std::string want;
  } cases[] = {
      {{" ", "1", 1, {"a"}, {"x"}, {}}, "accelerator manifest name is required"},
      {{"n", "1", 2, {"a"}, {"x"}, {}}, "unsupported accelerator ABI 2 (want 1)"},
      {{"n", "", 1, {"a"}, {"x"}, {}}, "accelerator manifest version is required"},
      {{"n", "1", 1, {}, {"x"}, {}}, "accelerator manifest must declare at least one vendor"},
      {{"n", "1", 1, {"a"}, {}, {}}, "accelerator manifest must declare at least one operation"},
      {{"n", "1", 1, {"a", " "}, {"x"}, {}}, "accelerator manifest contains an empty vendor"},
      {{"n", "1", 1, {"a"}, {"x", " x"}, {}},
       "accelerator manifest contains duplicate operation \"x\""},
      {{"n", "1", 1, {"a", "A"}, {"x", "X"}, {}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateManifest(c.m), c.want);
}

TEST(ExecInfoReports, ParseAndCrossCheck) {
  // A null fallback is accepted as false. The missing fields are filled in: the status becomes
  // "device" and the requested device becomes the reported one.
  ExecInfo e = ParseExecInfo(R"({"device":"gpu","fallback":null})");
  EXPECT_TRUE(e.reported);
  EXPECT_EQ(e.status, "device");
  EXPECT_EQ(e.requested_device, "gpu");
  // The unknown status "x" is replaced by the one that fallback=true implies, while the requested
  // device that was given is kept.
  e = ParseExecInfo(R"({"device":"cpu","fallback":true,"requested_device":"gpu","status":"x"})");
  EXPECT_EQ(e.status, "fallback");
  EXPECT_EQ(e.requested_device, "gpu");
  // A report that cannot be used gives the status "unreported" instead of an error, be it no JSON,
  // no object, a missing field or a field of the wrong type.
  for (const char* bad :
       {"[]", "nope", R"({"device":""," fallback":false})", R"({"device":"g"})",
        R"({"device":1,"fallback":false})", R"({"device":"g","fallback":"no"})"}) {
    EXPECT_EQ(ParseExecInfo(bad).status, "unreported") << bad;
  }
  // Parsing accepts this report; the contradiction is found by the separate validation. The work
  // ran on "cpu" though "gpu" was requested, which requires fallback=true.
  EXPECT_EQ(
      ValidateExecInfo(
          "p", ParseExecInfo(R"({"device":"cpu","fallback":false,"requested_device":"gpu"})")),
      "accelerator: provider \"p\" reports device \"cpu\" but no fallback for requested device "
      "\"gpu\"");
  EXPECT_EQ(ValidateExecInfo(
                "p", ParseExecInfo(R"({"device":"g","fallback":false,"status":"fallback"})")),
            "accelerator: provider \"p\" reports status \"fallback\" but fallback=false");
  EXPECT_EQ(
      ValidateExecInfo("p", ParseExecInfo(R"({"device":"g","fallback":true,"status":"device"})")),
      "accelerator: provider \"p\" reports status \"device\" but fallback=true");
  // The status "unavailable" does not contradict fallback=true, unlike "device" above.
  EXPECT_EQ(ValidateExecInfo(
                "p", ParseExecInfo(R"({"device":"g","fallback":true,"status":"unavailable"})")),
            "");
}

// The steps share one plugin and one state, so their order matters: each starts from what the last
// one left, and closing has to come at the end.
TEST(Contract, JsonCall) {
  FakeState s;
  auto p = fakePlugin(&s);
  std::string out;
  ExecInfo info;
  EXPECT_EQ(p->RunJSONEx(" ", "{}", &out, &info), "accelerator operation is required");
  EXPECT_EQ(info.status, "unreported");
  EXPECT_EQ(p->RunJSONEx("triple", "{}", &out, &info),
            "accelerator operation \"triple\" is not declared by the provider");
  EXPECT_EQ(p->RunJSONEx("double", "{}", &out, &info), "");
  EXPECT_EQ(out, s.output);
  EXPECT_EQ(info.status, "device");
  // The limit is inclusive: 268435456 bytes pass and one more is refused. Blanks alone are not
  // JSON, so this also shows that the input's content is not checked before the provider gets it.
  std::string big(kMaxBytes, ' ');
  EXPECT_EQ(p->RunJSONEx("double", big, &out, &info), "");
  big.push_back(' ');
  EXPECT_EQ(p->RunJSONEx("double", big, &out, &info), "accelerator input exceeds 268435456 bytes");
  big.clear();
  // Clearing keeps the capacity, so this asks for the 256 MiB buffer to be released before the
  // test goes on.
  big.shrink_to_fit();
  s.runErr = "boom";
  EXPECT_EQ(p->RunJSONEx("double", "{}", &out, &info), "accelerator double: boom");
  // Must be cleared first, since the fake returns a set error before it looks at the output.
  s.runErr.clear();
  s.output = "{bad";
  EXPECT_EQ(p->RunJSONEx("double", "{}", &out, &info), "accelerator returned invalid JSON");
  // Valid JSON whose own device fields contradict each other fails the call, yet the info is still
  // filled in, so a caller can see what was reported.
  s.output = R"({"device":"cpu","fallback":false,"requested_device":"gpu"})";
  EXPECT_NE(p->RunJSONEx("double", "{}", &out, &info), "");
  EXPECT_TRUE(info.reported);
  EXPECT_EQ(p->Close(), "");
  // The second close succeeds without reaching the provider, so the count stays at 1.
  EXPECT_EQ(p->Close(), "");
  EXPECT_EQ(s.closes, 1);
  EXPECT_EQ(p->RunJSONEx("double", "{}", &out, &info), "accelerator plugin is not loaded");
  // A closed plugin gives "unavailable", apart from the "unreported" of a call refused earlier for
  // its operation.
  EXPECT_EQ(info.status, "unavailable");
}

TEST(Contract, TensorCall) {
  FakeState s;
  auto p = fakePlugin(&s);
  tensor::TensorPtr a;
  ASSERT_EQ(tensor::New(tensor::DType::kInt32, {2}, &a), "");
  tensor::TensorPtr out;
  ExecInfo info;
  EXPECT_EQ(p->RunTensor("double", {}, &out, &info),
            "accelerator tensor operation requires at least one input");
  // The limit counts inputs, not distinct tensors, so 1024 pointers to one tensor are enough to
  // reach it; the next one goes over.
  std::vector<const tensor::Tensor*> many(1024, a.get());
  EXPECT_EQ(p->RunTensor("double", many, &out, &info), "");
  EXPECT_EQ(s.lastInputs, 1024u);
  many.push_back(a.get());
  EXPECT_EQ(p->RunTensor("double", many, &out, &info),
            "accelerator tensor operation accepts at most 1024 inputs");
  EXPECT_EQ(p->RunTensor("double", {nullptr}, &out, &info),
            "accelerator tensor operation received a nil input");
  // The texts for a missing and an undeclared operation differ slightly from those of the JSON
  // call, and both wordings are fixed by these tests.
  EXPECT_EQ(p->RunTensor("", {a.get()}, &out, &info), "accelerator operation required");
  EXPECT_EQ(p->RunTensor("x", {a.get()}, &out, &info),
            "accelerator operation \"x\" is not declared by provider");
  s.bigResult = true;
  EXPECT_EQ(p->RunTensor("double", {a.get()}, &out, &info),
            "accelerator tensor result exceeds 268435456 bytes");
  s.bigResult = false;
  // Switched off after the plugin was built, which shows that the ability is asked for at the call
  // and not remembered from construction.
  s.tensors = false;
  EXPECT_EQ(p->RunTensor("double", {a.get()}, &out, &info),
            "accelerator provider does not implement binary tensor ABI");
}

// Calls a package member by name, as a builtin taken from the package map. The map is built on the
// first call and reused by the later ones.
runtime::Outcome call(std::string_view member, std::vector<runtime::Value> args) {
  static runtime::Value pkgMap = stdlib::packageAccelerator();
  runtime::Value fn;
  EXPECT_TRUE(pkgMap.AsMap()->Get(member, &fn));
  return fn.AsBuiltin()->fn(args);
}

// The provider points to the local state, so the plugin has to be closed before the test returns.
// The count of one backend also relies on no other plugin being registered in this process.
TEST(Package, MembersOverARegisteredPlugin) {
  FakeState s;
  runtime::Value handle = stdlib::registerAcceleratorForTest(fakePlugin(&s));
  runtime::Value id;
  ASSERT_TRUE(handle.AsMap()->Get("id", &id));
  EXPECT_TRUE(id.S().starts_with("accel-"));
  runtime::Outcome listed = call("backends", {});
  ASSERT_TRUE(listed.value.IsList());
  EXPECT_EQ(listed.value.AsList()->Len(), 1u);

  runtime::Value input = runtime::NewMap();
  input.AsMap()->Set("x", runtime::Int(1));
  runtime::Outcome r = call("run", {handle, runtime::Str("double"), input});
  ASSERT_TRUE(r.value.IsResult() && r.value.AsResult()->ok);
  runtime::Value y;
  ASSERT_TRUE(r.value.AsResult()->val.AsMap()->Get("y", &y));
  // The 2 comes from the fake's fixed output, not from the input's "x", which the fake ignores.
  EXPECT_EQ(y.I(), 2);
  runtime::Outcome info = call("last_exec_info", {handle});
  runtime::Value status;
  ASSERT_TRUE(info.value.AsResult()->val.AsMap()->Get("status", &status));
  // The fake's output and its exec info both name "gpu" without fallback, so the derived status is
  // "device".
  EXPECT_EQ(status.S(), "device");

  // A tensor is passed as a map of element type, shape and flat data; the shape {2} matches the
  // two numbers. The negative one checks that the sign survives the way in and out.
  runtime::Value desc = runtime::NewMap();
  desc.AsMap()->Set("dtype", runtime::Str("int8"));
  desc.AsMap()->Set("shape", runtime::List({runtime::Int(2)}));
  desc.AsMap()->Set("data", runtime::List({runtime::Int(3), runtime::Int(-4)}));
  r = call("run_tensor", {handle, runtime::Str("double"), runtime::List({desc})});
  ASSERT_TRUE(r.value.IsResult() && r.value.AsResult()->ok);
  runtime::Value data;
  ASSERT_TRUE(r.value.AsResult()->val.AsMap()->Get("data", &data));
  EXPECT_EQ(data.AsList()->Snapshot()[0].I(), 6);
  EXPECT_EQ(data.AsList()->Snapshot()[1].I(), -8);

  r = call("close", {handle});
  EXPECT_TRUE(r.value.AsResult()->ok);
  EXPECT_EQ(s.closes, 1);
  // Closing also takes the plugin off the list, and a later call with the old handle gives an Err
  // result.
  EXPECT_EQ(call("backends", {}).value.AsList()->Len(), 0u);
  r = call("run", {handle, runtime::Str("double"), input});
  EXPECT_FALSE(r.value.AsResult()->ok);
}

}  // namespace
}  // namespace vorn::accelerator
