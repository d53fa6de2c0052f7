/*
 * Runs small scripts through a Context and checks what comes back: output in captured streams, and
 * an error that is null, an ExitError, a DiagnosticsError, a runtime error or a plain host error.
 * Most tests build a Captured, may add builtins to its environment, call RunSource or RunFile and
 * then sort the result with the As... functions. The environment outlives a run, so later lookups
 * and calls through the env->Call hook see what the script defined. The final tests cover the
 * file, path and inference helpers without running a script.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "runtime/errors.h"
#include "stdlib/pkg.h"
#include "test_util.h"
#include "vm/vm.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

using runtime::HostErr;
using runtime::Value;
using testing::Captured;
using testing::TempDir;

// args is bound even without options, as an empty list, so a script can take its length without
// checking that it exists. It is marked host-shared in both cases.
TEST(New, BindsArgsAsHostShared) {
  Captured empty;
  EXPECT_EQ(empty.ctx.Env()->Get("args").String(), "[]");
  EXPECT_TRUE(empty.ctx.Env()->IsHostShared("args"));

  Options opts;
  opts.Args = {"app.vorn", "x"};
  Captured two(opts);
  Value args = two.ctx.Env()->Get("args");
  ASSERT_TRUE(args.IsList());
  EXPECT_EQ(args.String(), "[app.vorn, x]");
  EXPECT_TRUE(two.ctx.Env()->IsHostShared("args"));
  EXPECT_EQ(two.ctx.Opts().Args, opts.Args);
}

// Checks that the options reach the environment. Environ is compared as a shared pointer, so it
// has to be the same map and not an equal copy.
TEST(New, InstallsPackagesHookAndServices) {
  Options opts;
  opts.Environ = std::make_shared<std::map<std::string, std::string>>();
  opts.LLMBaseURL = "http://127.0.0.1:1/v1";
  bool called = false;
  // Replaces the model call with a function that just notes it ran. The test invokes the hook
  // directly, and the base URL is only compared.
  opts.LLMDo = [&called](std::string_view) {
    called = true;
    return runtime::LLMReply{};
  };
  Captured c(opts);
  runtime::Env* env = c.ctx.Env();
  EXPECT_TRUE(env->Get("cli").IsMap());
  EXPECT_TRUE(env->IsHostShared("cli"));
  EXPECT_EQ(env->Environ, opts.Environ);
  EXPECT_EQ(env->LLMBaseURL, opts.LLMBaseURL);
  ASSERT_TRUE(env->LLMDo);
  env->LLMDo("{}");
  EXPECT_TRUE(called);
  ASSERT_TRUE(env->Call);
  std::error_code ec;
  // With no script file given, the project directory is searched for from the working directory;
  // RunFile later replaces it with that of its file.
  EXPECT_EQ(env->ProjectDir, DetectProjectDir(std::filesystem::current_path(ec).string()));
}

TEST(New, PublishesToolchainVersion) {
  // The version is state shared by the process. Setting another value first proves that
  // constructing the context writes it, and not an earlier test.
  stdlib::SetToolchainVersion("0.0.0");
  Captured c;
  EXPECT_EQ(stdlib::ToolchainVersion(), "0.6.2");
}

TEST(RunSource, WritesToCapturedStreams) {
  Captured c;
  HostErr err =
      c.ctx.RunSource(nullptr, "hello.vorn", "fn main() {\n  say(\"hello\")\n  say(1 + 2)\n}\n");
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(c.out->Contents(), "hello\n3\n");
  EXPECT_EQ(c.err->Contents(), "");
}

// The result of main decides the outcome: Err becomes an ExitError with code 1, while Ok, a plain
// value or nothing at all is success. A returned 5 is therefore not an exit code. Err(42) shows
// that a value that is no record is turned into one, with the value as its message.
TEST(RunSource, MainResults) {
  struct Case {
    const char* name;
    const char* src;
    bool fails;
    const char* text;
  } cases[] = {
      {"ok result", "fn main() { return Ok(1) }", false, ""},
      {"plain value", "fn main() { return 5 }", false, ""},
      {"no value", "fn main() { }", false, ""},
      {"err record", "fn main() { return Err(\"boom\") }", true,
       "Error{message: boom, kind: user, code: null, cause: null, at: null}"},
      {"err text", "fn main() { return Err(42) }", true,
       "Error{message: 42, kind: user, code: null, cause: null, at: null}"},
  };
  for (const Case& tc : cases) {
    Captured c;
    HostErr err = c.ctx.RunSource(nullptr, "r.vorn", tc.src);
    if (!tc.fails) {
      // err is null when this passes; the message is evaluated only on failure.
      EXPECT_EQ(err, nullptr) << tc.name << ": " << err->Message();
      continue;
    }
    const ExitError* exit = AsExitError(err);
    ASSERT_NE(exit, nullptr) << tc.name;
    EXPECT_EQ(exit->Code, 1) << tc.name;
    ASSERT_NE(exit->Err, nullptr) << tc.name;
    EXPECT_EQ(exit->Message(), tc.text) << tc.name;
    EXPECT_FALSE(exit->Silent());
  }
}

// Each cli call ends the script at once, which the unreached say would reveal in the output. Even
// exit code 0 comes back as an ExitError, so a caller has to read Code and cannot take a non-null
// error for failure.
TEST(RunSource, ExitThroughCli) {
  struct Case {
    const char* call;
    int64_t code;
    // Whether the ExitError carries an underlying error: true for cli.die, which also writes its
    // text to the error stream, and false for a bare exit code.
    bool cause;
    const char* text;
    const char* out;
    const char* err;
  } cases[] = {
      {"cli.exit(3)", 3, false, "exit 3", "", ""},
      {"cli.exit(\"4\")", 4, false, "exit 4", "", ""},
      {"cli.exit(0)", 0, false, "", "", ""},
      {"cli.exit()", 0, false, "", "", ""},
      {"cli.die(\"bad input\")", 1, true, "bad input", "", "bad input\n"},
      {"cli.die()", 1, true, "error", "", "error\n"},
      {"cli.ok(\"fine\")", 0, false, "", "fine\n", ""},
  };
  for (const Case& tc : cases) {
    Captured c;
    std::string src = std::string("fn main() {\n  ") + tc.call + "\n  say(\"not reached\")\n}\n";
    HostErr err = c.ctx.RunSource(nullptr, "x.vorn", src);
    const ExitError* exit = AsExitError(err);
    ASSERT_NE(exit, nullptr) << tc.call << ": " << (err ? err->Message() : "no error");
    EXPECT_EQ(exit->Code, tc.code) << tc.call;
    EXPECT_EQ(exit->Err != nullptr, tc.cause) << tc.call;
    EXPECT_EQ(exit->Message(), tc.text) << tc.call;
    // Silent follows the code: true for 0, where Message is empty too, and false for the rest.
    EXPECT_EQ(exit->Silent(), tc.code == 0) << tc.call;
    EXPECT_EQ(c.out->Contents(), tc.out) << tc.call;
    EXPECT_EQ(c.err->Contents(), tc.err) << tc.call;
  }
}

// The same conversion, fed by a builtin that returns an ExitSignal. A message becomes the cause
// when the code is not zero: 5 with "stopped" keeps its text, while 0 with "bye" drops it and
// stays silent. A code of -1 passes through unchanged and is not cut to a process status.
TEST(RunSource, ExitSignalFromHostBuiltin) {
  struct Case {
    int64_t code;
    const char* msg;
    bool cause;
    bool silent;
    const char* text;
  } cases[] = {
      {3, "", false, false, "exit 3"},
      {0, "bye", false, true, ""},
      {5, "stopped", true, false, "stopped"},
      {-1, "", false, false, "exit -1"},
  };
  for (const Case& tc : cases) {
    Captured c;
    // The builtin copies both values, so it holds no reference to the loop's row.
    int64_t code = tc.code;
    std::string msg = tc.msg;
    // Set before the run, so that the name quit is known when the script is compiled.
    c.ctx.Env()->Set("quit", runtime::MakeBuiltin("quit", 0, [code, msg](runtime::Args) {
                       return runtime::Outcome(std::make_shared<runtime::ExitSignal>(code, msg));
                     }));
    const ExitError* exit = nullptr;
    HostErr err = c.ctx.RunSource(nullptr, "q.vorn", "fn main() { quit() }");
    exit = AsExitError(err);
    ASSERT_NE(exit, nullptr) << tc.code;
    EXPECT_EQ(exit->Code, tc.code);
    EXPECT_EQ(exit->Err != nullptr, tc.cause) << tc.code;
    EXPECT_EQ(exit->Silent(), tc.silent) << tc.code;
    EXPECT_EQ(exit->Message(), tc.text) << tc.code;
  }
}

TEST(RunSource, RuntimeErrorIsReturnedUnchanged) {
  Captured c;
  HostErr err =
      c.ctx.RunSource(nullptr, "boom.vorn", "fn main() {\n  let xs = [1]\n  say(xs[5])\n}\n");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(AsExitError(err), nullptr);
  const vm::RuntimeError* re = vm::AsRuntimeError(err);
  ASSERT_NE(re, nullptr) << err->Message();
  EXPECT_EQ(err->Message().rfind("boom.vorn:3: ", 0), 0u) << err->Message();
  EXPECT_EQ(c.out->Contents(), "");
}

// A builtin's plain error gains the position of the call: "disk on fire" comes back as "f.vorn:2:
// disk on fire".
TEST(RunSource, HostErrorOfBuiltinBecomesRuntimeError) {
  Captured c;
  c.ctx.Env()->Set("fail", runtime::MakeBuiltin("fail", 0, [](runtime::Args) {
                     return runtime::Outcome(runtime::MakeError("disk on fire"));
                   }));
  HostErr err = c.ctx.RunSource(nullptr, "f.vorn", "fn main() {\n  fail()\n}\n");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(vm::AsRuntimeError(err), nullptr);
  EXPECT_EQ(err->Message(), "f.vorn:2: disk on fire");
}

// A missing main is reported at 1:1, since no place in the source stands for it. In a row, a null
// text or a column of 0 means that this part is not compared.
TEST(RunSource, Diagnostics) {
  struct Case {
    const char* src;
    const char* first;
    int line;
    int col;
  } cases[] = {
      {"fn helper() { }\n", "no main function", 1, 1},
      {"fn main() {\n  let = 3\n}\n", nullptr, 2, 0},
  };
  for (const Case& tc : cases) {
    Captured c;
    HostErr err = c.ctx.RunSource(nullptr, "d.vorn", tc.src);
    const DiagnosticsError* d = AsDiagnosticsError(err);
    ASSERT_NE(d, nullptr) << tc.src;
    ASSERT_TRUE(d->List.HasErrors());
    const diag::Diagnostic& first = d->List[0];
    if (tc.first != nullptr) {
      EXPECT_EQ(first.Message, tc.first);
    }
    EXPECT_EQ(first.Pos.Line, tc.line) << first.String();
    if (tc.col > 0) {
      EXPECT_EQ(first.Pos.Column, tc.col);
    }
    EXPECT_EQ(first.File, "d.vorn");
    // The error's own message is the whole list as text, so printing the error shows all
    // diagnostics.
    EXPECT_EQ(err->Message(), d->List.Error());
  }
}

// The source cannot be parsed and the file does not exist, so any work begun before the context is
// checked would show up as a diagnostic or an open error instead of the cancellation.
TEST(RunSource, EndedContextWinsBeforeParsing) {
  Captured c;
  auto ctx = runtime::Context::WithCancel();
  ctx->Cancel();
  HostErr err = c.ctx.RunSource(ctx, "x.vorn", "this is not a program (");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(AsDiagnosticsError(err), nullptr);
  EXPECT_EQ(err->Message(), "context canceled");
  EXPECT_EQ(c.ctx.RunFile(ctx, "/nonexistent/file.vorn")->Message(), "context canceled");
}

// The builtin cancels the context and then fails with an error of its own. The context's error has
// to win, so a caller can recognise a cancelled run whatever failed as a result.
TEST(RunSource, ContextEndedDuringRunReportsContextError) {
  Captured c;
  auto ctx = runtime::Context::WithCancel();
  c.ctx.Env()->Set("stop", runtime::MakeBuiltin("stop", 0, [ctx](runtime::Args) {
                     ctx->Cancel();
                     return runtime::Outcome(runtime::MakeError("something else"));
                   }));
  HostErr err = c.ctx.RunSource(ctx, "s.vorn", "fn main() { stop() }");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "context canceled");
  // The context passed to the run is still the environment's context after the run has returned.
  EXPECT_EQ(c.ctx.EnvContext(), ctx);
}

// The call in tail position still takes a frame, so endless recursion ends with an error at 10000
// frames and not in an endless loop.
TEST(RunSource, DeepRecursionEndsInFrameLimit) {
  Captured c;
  HostErr err = c.ctx.RunSource(nullptr, "deep.vorn",
                                "fn down(n) { return down(n + 1) }\nfn main() { down(0) }\n");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("stack overflow: call depth exceeds 10000 frames"),
            std::string::npos)
      << err->Message();
}

// Each level re-enters the script through the call hook on a nested machine, so the
// native stack grows with the script's depth; the run still reaches the frame limit.
TEST(RunSource, RecursionThroughHookReachesFrameLimit) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer cannot follow native stacks this deep (its shadow stack is bounded).
  GTEST_SKIP() << "too deep for ThreadSanitizer";
#endif
  Captured c;
  runtime::Env* env = c.ctx.Env();
  int64_t deepest = 0;
  // The function passes itself along as a value so that the builtin can call it again. Each round
  // goes from script to builtin to hook and back, with n one higher. If every nested machine
  // counted its frames from zero, the limit would not be reached.
  env->Set("again", runtime::MakeBuiltin("again", 2, [env, &deepest](runtime::Args a) {
             deepest = std::max(deepest, a[1].I());
             // The arguments live in this native frame, which stays open until the nested call
             // returns.
             Value next[] = {a[0], runtime::Int(a[1].I() + 1)};
             return env->Call(a[0], next);
           }));
  HostErr err = c.ctx.RunSource(nullptr, "hook.vorn",
                                "fn rec(self, n) { return again(self, n) }\n"
                                "fn main() { rec(rec, 1) }\n");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("stack overflow: call depth exceeds 10000 frames"),
            std::string::npos)
      << err->Message();
  // Shows that the error came from the frame limit near its full depth, and that the native stack
  // carried about 10000 nested calls.
  EXPECT_GE(deepest, 9990);
}

// Globals from an earlier run stay in the environment: the function defined by a.vorn is still
// there after b.vorn has run. Each run brings its own main.
TEST(RunSource, ContextIsReusedAcrossRuns) {
  Captured c;
  ASSERT_EQ(c.ctx.RunSource(nullptr, "a.vorn", "fn twice(n) { return n * 2 }\nfn main() { }"),
            nullptr);
  Value twice = c.ctx.Env()->Get("twice");
  ASSERT_TRUE(twice.IsFn());
  ASSERT_EQ(c.ctx.RunSource(nullptr, "b.vorn", "fn main() { say(len(args)) }"), nullptr);
  EXPECT_TRUE(c.ctx.Env()->Get("twice").IsFn());
}

// The hook also works between runs, once a script has defined its functions. It takes script
// functions and builtins alike and reports anything else as not callable.
TEST(CallHook, CalleeKinds) {
  Captured c;
  ASSERT_EQ(c.ctx.RunSource(nullptr, "h.vorn", "fn add(a, b) { return a + b }\nfn main() { }"),
            nullptr);
  runtime::Env* env = c.ctx.Env();
  Value args[] = {runtime::Int(2), runtime::Int(3)};

  runtime::Outcome notCallable = env->Call(runtime::Int(1), args);
  ASSERT_NE(notCallable.err, nullptr);
  EXPECT_EQ(notCallable.err->Message(), "not callable");

  runtime::Outcome fn = env->Call(env->Get("add"), args);
  ASSERT_EQ(fn.err, nullptr) << fn.err->Message();
  EXPECT_EQ(fn.value.I(), 5);

  Value len = env->Get("len");
  Value list[] = {runtime::List({runtime::Int(1), runtime::Int(2)})};
  runtime::Outcome b = env->Call(len, list);
  ASSERT_EQ(b.err, nullptr);
  EXPECT_EQ(b.value.I(), 2);

  // Passes a view of the first argument alone to a function of two parameters; the mismatch comes
  // back as an error in the outcome.
  runtime::Outcome arity = env->Call(env->Get("add"), runtime::Args(args, 1));
  ASSERT_NE(arity.err, nullptr);
}

// The manifest lies one level above the main file, so the project directory is found by searching
// upwards from the file. The module writes to the same output stream as the main script, before
// say prints its returned length of 4.
TEST(RunFile, ModulesShareStreamsAndHook) {
  TempDir dir;
  dir.Write("vorn.json", "{}");
  dir.Write("lib/greet.vorn",
            "fn hello(name) {\n  say(\"hello \" + name)\n  return len(name)\n}\n");
  std::string main = dir.Write("app/main.vorn",
                               "import \"../lib/greet.vorn\"\n"
                               "fn main() {\n  say(greet.hello(\"vorn\"))\n}\n");
  Captured c;
  HostErr err = c.ctx.RunFile(nullptr, main);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(c.out->Contents(), "hello vorn\n4\n");
  EXPECT_EQ(c.ctx.Env()->ProjectDir, dir.path().string());

  // A function of the module runs in the module's environment through the hook.
  Value mod = c.ctx.Env()->Get("greet");
  ASSERT_TRUE(mod.IsMap());
  Value hello;
  ASSERT_TRUE(mod.AsMap()->Get("hello", &hello));
  ASSERT_TRUE(hello.IsFn());
  // The module's function carries its own environment, different from the main one, though it is
  // called through the main environment's hook. Its output is appended to the same stream.
  EXPECT_NE(hello.AsFunc()->env, c.ctx.Env());
  Value arg[] = {runtime::Str("x")};
  runtime::Outcome o = c.ctx.Env()->Call(hello, arg);
  ASSERT_EQ(o.err, nullptr);
  EXPECT_EQ(o.value.I(), 1);
  EXPECT_EQ(c.out->Contents(), "hello vorn\n4\nhello x\n");
}

// A closure reads the globals of the file that made it, wherever it is called: passed
// into another module's function, or run as a task spawned inside a module.
TEST(RunFile, ClosuresKeepTheirOwnModulesGlobals) {
  TempDir dir;
  dir.Write("vorn.json", "{}");
  dir.Write("lib/util.vorn",
            "fn apply(f) { return f(1) }\n"
            "fn twice(x) { return x * 2 }\n"
            "fn in_task() { return spawn(fn() { return twice(4) }).join() }\n");
  // helper exists only in the main file and twice only in the module. The closures can find them
  // only through the globals of their own file: 1 + 10 = 11 inside apply, 4 * 2 = 8 in the
  // module's task, and 5 + 10 = 15 in the main file's task.
  std::string main = dir.Write("main.vorn",
                               "import \"./lib/util.vorn\"\n"
                               "fn helper(x) { return x + 10 }\n"
                               "fn main() {\n"
                               "  say(util.apply(fn(x) { return helper(x) }))\n"
                               "  say(util.in_task())\n"
                               "  say(spawn(fn() { return helper(5) }).join())\n"
                               "}\n");
  Captured c;
  HostErr err = c.ctx.RunFile(nullptr, main);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(c.out->Contents(), "11\n8\n15\n");
}

TEST(RunSource, StandardPackageImports) {
  struct Case {
    const char* src;
    const char* out;
    const char* err;  // first diagnostic, or nullptr
    int64_t code;     // exit code of a run that compiled
  } cases[] = {
      {"import cli\nfn main() { say(type_of(cli)) }", "map\n", nullptr, 0},
      {"import cli as c\nfn main() { c.exit(2) }", "", nullptr, 2},
      {"import json\nfn main() { say(json.stringify([1])) }", "[1]\n", nullptr, 0},
      {"import mlinfer\nfn main() { }", "", "package \"mlinfer\" is not available in this build", 0},
  };
  for (const Case& tc : cases) {
    Captured c;
    // The last row expects mlinfer to be absent, so this object has to live until the run and its
    // checks are over.
    testing::WithoutPackage lacking("mlinfer");
    HostErr err = c.ctx.RunSource(nullptr, "imp.vorn", tc.src);
    if (tc.err == nullptr) {
      const ExitError* exit = AsExitError(err);
      // A null error counts as 0 and an ExitError as its code. Any other error becomes -100, which
      // no row expects, so it cannot pass unnoticed.
      EXPECT_EQ(err == nullptr ? 0 : (exit ? exit->Code : -100), tc.code) << tc.src;
      EXPECT_EQ(c.out->Contents(), tc.out) << tc.src;
      continue;
    }
    const DiagnosticsError* d = AsDiagnosticsError(err);
    ASSERT_NE(d, nullptr) << tc.src;
    EXPECT_EQ(d->List[0].Message, tc.err);
    EXPECT_EQ(d->List[0].Pos.Line, 1);
  }
}

// A bare import name is found in the project's vendor directory, with main.vorn as the package's
// file. An unknown name fails as a diagnostic of the importing file and not as a read error.
TEST(RunFile, NamedPackageFromVendor) {
  TempDir dir;
  dir.Write("vorn.json", "{\"name\": \"app\"}");
  dir.Write("vendor/tally/main.vorn", "fn count(xs) {\n  return len(xs)\n}\n");
  std::string main =
      dir.Write("main.vorn", "import tally\nfn main() {\n  say(tally.count([1, 2, 3]))\n}\n");
  Captured c;
  HostErr err = c.ctx.RunFile(nullptr, main);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(c.out->Contents(), "3\n");

  std::string missing = dir.Write("other.vorn", "import nothere\nfn main() { }\n");
  err = c.ctx.RunFile(nullptr, missing);
  const DiagnosticsError* d = AsDiagnosticsError(err);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->List[0].Message.find("package \"nothere\" not found"), std::string::npos)
      << d->List.Error();
}

TEST(RunFile, ReadErrors) {
  Captured c;
  HostErr err = c.ctx.RunFile(nullptr, "/nonexistent-dir/missing.vorn");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "open /nonexistent-dir/missing.vorn: No such file or directory");
  TempDir dir;
  // Opening a directory for reading succeeds on Linux and the read then fails, so the message
  // starts with "read" where a missing file gives "open".
  err = c.ctx.RunFile(nullptr, dir.path().string());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message().rfind("read " + dir.path().string() + ": ", 0), 0u) << err->Message();
}

// A regular file is read at its size, a file that tells no size (as /proc's) to its
// end all the same.
TEST(ReadFileText, ReadsWholeFilesOfAnySize) {
  TempDir dir;
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  // Covers an empty file, a short one and one of 200000 bytes, with scattered letters that would
  // expose lost or reordered blocks.
  const std::vector<std::string> contents = {"", "fn main() {\n}\n", big};
  for (size_t i = 0; i < contents.size(); ++i) {
    std::string path = dir.Write("f" + std::to_string(i), contents[i]);
    // Old content has to be replaced, which matters most for the empty file, where nothing is
    // read.
    std::string got = "stale";
    ASSERT_EQ(ReadFileText(path, &got), nullptr);
    EXPECT_EQ(got, contents[i]) << contents[i].size() << " bytes";
  }
  std::string status;
  ASSERT_EQ(ReadFileText("/proc/self/status", &status), nullptr);
  // The newline in front keeps the PPid line from matching.
  EXPECT_NE(status.find("\nPid:"), std::string::npos) << status;
}

// The absolute path given to RunFile appears unchanged in the diagnostic, not shortened to the
// file name.
TEST(RunFile, DiagnosticsNameThePathAsPassed) {
  TempDir dir;
  std::string path = dir.Write("bad.vorn", "fn main() {\n  let = \n}\n");
  Captured c;
  HostErr err = c.ctx.RunFile(nullptr, path);
  const DiagnosticsError* d = AsDiagnosticsError(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->List[0].File, path);
}

// The search starts in the given directory itself and goes up; kelt.json marks a project as
// vorn.json does. With no manifest found, the start comes back exactly as given, trailing slash
// included, so the test relies on there being none above the temporary directory.
TEST(DetectProjectDir, NearestManifestUpwards) {
  TempDir dir;
  dir.Write("root/vorn.json", "{}");
  dir.Write("root/a/b/placeholder", "");
  dir.Write("legacy/kelt.json", "{}");
  dir.Write("legacy/sub/placeholder", "");
  dir.Write("both/vorn.json", "{}");
  dir.Write("both/kelt.json", "{}");
  dir.Write("none/deep/placeholder", "");
  dir.Write("dangling/sub/placeholder", "");
  const std::string base = dir.path().string();
  // A manifest that is a dangling link still marks the project.
  std::filesystem::create_symlink(base + "/missing", base + "/dangling/vorn.json");
  struct Case {
    std::string start;
    std::string want;
  } cases[] = {
      {base + "/root/a/b", base + "/root"},
      {base + "/root", base + "/root"},
      {base + "/legacy/sub", base + "/legacy"},
      {base + "/both", base + "/both"},
      {base + "/none/deep", base + "/none/deep"},
      {base + "/dangling/sub", base + "/dangling"},
      // Not in the clean absolute form: searched the same way all the same.
      {base + "/root/a/b/", base + "/root"},
      {base + "/root/a/./b", base + "/root"},
      {base + "//root/a", base + "//root"},
      {base + "/none/deep/", base + "/none/deep/"},
  };
  for (const Case& tc : cases) EXPECT_EQ(DetectProjectDir(tc.start), tc.want) << tc.start;
}

// Cleaning works on the text alone, since the directories named here need not exist:
// ./a/../b/./c.vorn becomes b/c.vorn under the working directory. A trailing slash is kept, and
// going up from /x stops at the root.
TEST(AbsolutePath, JoinsAndCleans) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"app.vorn", cwd + "/app.vorn"},
      {"./a/../b/./c.vorn", cwd + "/b/c.vorn"},
      {"/x//y/../z.vorn", "/x/z.vorn"},
      {"/x/y/z.vorn", "/x/y/z.vorn"},
      {"/", "/"},
      {"/x/./y", "/x/y"},
      {"/x/y/", "/x/y/"},
      {"/x/..", "/"},
  };
  for (const Case& tc : cases) {
    std::string out;
    std::string err;
    ASSERT_TRUE(AbsolutePath(tc.in, &out, &err)) << err;
    EXPECT_EQ(out, tc.want) << tc.in;
  }
}

// The two kinds of failure leave different results. After a parse error there are no globals,
// while an unknown name still leaves them filled in beside the error. A caller can therefore use
// partial results, but has to look at Err as well.
TEST(Infer, WarningsAloneAreNoError) {
  InferResult ok = InferSource("i.vorn", "fn main() {\n  let x = 1\n  say(x)\n}\n");
  EXPECT_EQ(ok.Err, nullptr);
  EXPECT_FALSE(ok.Info.Globals.empty());

  InferResult parseErr = InferSource("p.vorn", "fn main( {");
  ASSERT_NE(parseErr.Err, nullptr);
  EXPECT_NE(AsDiagnosticsError(parseErr.Err), nullptr);
  EXPECT_TRUE(parseErr.Info.Globals.empty());

  InferResult unknown = InferSource("u.vorn", "fn main() {\n  say(nowhere)\n}\n");
  ASSERT_NE(unknown.Err, nullptr);
  const DiagnosticsError* d = AsDiagnosticsError(unknown.Err);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->List.HasErrors());
  EXPECT_FALSE(unknown.Info.Globals.empty());

  // A file that cannot be opened gives the plain open error, in the same wording as RunFile, and
  // no diagnostics list.
  InferResult missing = InferFile("/nonexistent-dir/x.vorn");
  ASSERT_NE(missing.Err, nullptr);
  EXPECT_EQ(missing.Err->Message(), "open /nonexistent-dir/x.vorn: No such file or directory");
}

}  // namespace
}  // namespace vorn
