// The debug adapter's request loop, launch, breakpoints, resume actions, events and
// the hand-off between the request thread and the program thread.
#include "dap/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "compile/compiler.h"
#include "jsonrpc/request.h"
#include "parse/parser.h"

namespace vorn::dap {

namespace fs = std::filesystem;

namespace {

// Bounded wait for the program to end once it was told to stop.
constexpr auto kStopGrace = std::chrono::seconds(2);

using jsonrpc::Member;

std::string str(const json& j, std::string_view key) { return jsonrpc::StringMember(j, key); }

// The script's output streams: each write becomes one "output" event.
class EventStream : public runtime::OutStream {
 public:
  // The session is held weakly, so a stream that outlives it drops its text in Write instead of
  // keeping the session alive.
  EventStream(std::weak_ptr<Session> s, std::string category) : s_(std::move(s)), category_(std::move(category)) {}
  void Write(std::string_view text) override {
    if (text.empty()) return;
    if (auto s = s_.lock()) s->event("output", {{"category", category_}, {"output", std::string(text)}});
  }

 private:
  std::weak_ptr<Session> s_;
  std::string category_;
};

// Appends to `out`, so callers pass an empty string. On a read failure, `out` may already hold
// part of the file.
bool readFile(const std::string& path, std::string* out, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      *err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Gives paths one spelling so that they can be compared as text: "/p/x/../a" becomes "/p/a". The
// normalizing is purely lexical, so symbolic links are not resolved and the file need not exist.
bool absolute(const std::string& path, std::string* out, std::string* err) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) {
    *err = ec.message();
    return false;
  }
  *out = abs.lexically_normal().string();
  return true;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// The string "-12" gives -12, while "12a", a fraction or a 19-digit string gives 0. The limit of
// 18 digits keeps std::stoll from throwing on an id chosen by the client.
int64_t jsonSeq(const json& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_string()) {
    const std::string s = id.get<std::string>();
    std::string_view d = s;
    bool neg = false;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    if (d.empty() || d.size() > 18 || d.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    const int64_t v = std::stoll(std::string(d));
    return neg ? -v : v;
  }
  return 0;
}

jsonrpc::Error Session::write(json msg) {
  // Both the request thread and the program thread send messages. One lock covers the number and
  // the write, so two messages cannot interleave.
  std::lock_guard<std::mutex> lock(outMu_);
  // Output after the close is dropped without an error, so a script that is still printing does
  // not see a failure. It also keeps w_ untouched once Run has returned, since the session only
  // borrows the writer.
  if (closed_) return {};
  // Numbered under the lock, so the numbers rise in the order the client reads them.
  msg["seq"] = ++seq_;
  return jsonrpc::WriteMessage(w_, msg);
}

jsonrpc::Error Session::event(const std::string& name, const json& body) {
  json msg = {{"type", "event"}, {"event", name}, {"body", body}};
  if (!protocol_.load()) msg["jsonrpc"] = "2.0";
  return write(std::move(msg));
}

// The protocol's shape echoes the command that was sent, while the other shape uses the name given
// by the handler. A "terminate" is thus answered as "terminate" in the first and as "disconnect"
// in the second.
jsonrpc::Error Session::replyCmd(const request& r, const std::string& command, const json& body) {
  if (r.protocol) {
    return write({{"type", "response"},
                  {"request_seq", r.seq},
                  {"success", true},
                  {"command", r.command},
                  {"body", body}});
  }
  json msg = {{"jsonrpc", "2.0"}, {"type", "response"}, {"request_seq", r.seq},
              {"success", true},  {"command", command}, {"body", body}};
  if (r.hasID) msg["id"] = jsonrpc::ReplyID(r.id);
  return write(std::move(msg));
}

jsonrpc::Error Session::replyError(const request& r, int code, const std::string& message) {
  json msg = {{"type", "response"},
              {"request_seq", r.seq},
              {"success", false},
              {"command", r.protocol ? r.command : std::string("error")},
              {"message", message},
              {"body", {{"error", {{"id", code}, {"format", message}, {"showUser", true}}}}}};
  if (!r.protocol) {
    msg["jsonrpc"] = "2.0";
    if (r.hasID) msg["id"] = jsonrpc::ReplyID(r.id);
  }
  return write(std::move(msg));
}

namespace {

// A body in either envelope as a request; false for anything else, which gets no reply.
// A request nested past the depth limit comes back with `error` set, to be refused.
bool decode(std::string_view body, request* out) {
  jsonrpc::Request env;
  const bool ok = jsonrpc::DecodeRequest(body, &env);
  // Two failures are told apart here: a body that is no request at all has no error text and is
  // dropped, while one refused for its depth carries a text and goes on, so that it can be
  // answered.
  if (!ok && env.error.empty()) return false;
  json& msg = env.message;
  // A non-empty "method" decides for the JSON-RPC shape, even if the message also has a "command".
  if (env.method.empty()) {
    if (const json* command = Member(msg, "command"); command != nullptr && command->is_string()) {
      // The protocol's own shape. Only requests are answered: the adapter sends the
      // client no requests, so nothing else it could send is awaited.
      if (str(msg, "type") != "request") return false;
      out->protocol = true;
      out->hasID = true;
      out->command = command->get<std::string>();
      auto args = msg.find("arguments");
      out->args = args != msg.end() ? std::move(*args) : json();
      const json* seq = Member(msg, "seq");
      out->id = seq != nullptr ? *seq : json();
      out->seq = jsonSeq(out->id);
      out->error = env.error;
      return true;
    }
  }
  if (!ok) {
    if (!env.hasID) return false;  // a notification is dropped without a reply
    out->error = env.error;
  }
  out->command = env.method;
  out->args = std::move(env.params);
  out->id = env.id;
  out->hasID = env.hasID;
  out->seq = jsonSeq(env.id);
  return true;
}

// A value of another type counts as absent: 1 or "true" yields the fallback.
bool boolMember(const json& obj, std::string_view key, bool fallback) {
  const json* m = Member(obj, key);
  return m != nullptr && m->is_boolean() ? m->get<bool>() : fallback;
}

// The number of lines of a text: a final line break ends the last line.
int64_t lineCount(const std::string& text) {
  // "a\nb\n" and "a\nb" both give 2: the first has two breaks and nothing after them, the second
  // has one break plus an open last line.
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) +
         (text.back() == '\n' ? 0 : 1);
}

}  // namespace

jsonrpc::Error Session::handle(std::string_view body) {
  request req;
  if (!decode(body, &req)) return {};
  // Refused before protocol_ is set, so a request that is turned away does not change the shape of
  // later events.
  if (!req.error.empty()) return replyError(req, 1, req.error);
  if (req.protocol) protocol_.store(true);
  const std::string& cmd = req.command;
  const json empty = json::object();

  if (cmd == "initialize") {
    // These bases drive clientLine and ourLine, so they affect every stack reply and breakpoint
    // request that follows.
    linesBase_ = boolMember(req.args, "linesStartAt1", true) ? 1 : 0;
    columnsBase_ = boolMember(req.args, "columnsStartAt1", true) ? 1 : 0;
    const json caps = {{"supportsConfigurationDoneRequest", true}, {"supportsStepInTargetsRequest", false},
                       {"supportsStepBack", false},                {"supportsRestartRequest", false},
                       {"supportsSetVariable", false},             {"supportsGotoTargetsRequest", false},
                       {"supportTerminateDebuggee", true},         {"supportsCancelRequest", false},
                       {"supportsEvaluateForHovers", false}};
    // The reply goes out before the "initialized" event, which tells the client that it may now
    // send its breakpoints.
    if (jsonrpc::Error err = replyCmd(req, "initialize", caps)) return err;
    return event("initialized", empty);
  }
  if (cmd == "initialized") return {};
  if (cmd == "launch") return onLaunch(req);
  if (cmd == "setBreakpoints") return onSetBreakpoints(req);
  if (cmd == "configurationDone") return onConfigurationDone(req);
  if (cmd == "threads") {
    return replyCmd(req, "threads", {{"threads", json::array({{{"id", 1}, {"name", "main"}}})}});
  }
  if (cmd == "stackTrace") return onStackTrace(req);
  if (cmd == "scopes") return onScopes(req);
  if (cmd == "variables") return onVariables(req);
  if (cmd == "evaluate") return onEvaluate(req);
  if (cmd == "continue") {
    // StepMode is set before the signal, so the program thread already sees the new mode when it
    // wakes. ds_ is null until a launch has succeeded.
    if (ds_ != nullptr) ds_->StepMode.store(false);
    signal({kContinue});
    return replyCmd(req, "continue", {{"allThreadsContinued", true}});
  }
  if (cmd == "next" || cmd == "stepIn" || cmd == "stepOut") {
    if (ds_ != nullptr) ds_->StepMode.store(true);
    const vm::StepKind step = cmd == "next"      ? vm::StepKind::kOver
                              : cmd == "stepOut" ? vm::StepKind::kOut
                                                 : vm::StepKind::kIn;
    // The step kind travels with the action, and onPause stores it on the program thread.
    signal({kStep, step});
    return replyCmd(req, cmd, empty);
  }
  if (cmd == "disconnect" || cmd == "terminate") {
    signal({kStop});
    // Only a flag: Run checks it after this handler returns, so the reply is written before
    // shutdownVM closes the output.
    exit_ = true;
    return replyCmd(req, "disconnect", empty);
  }
  // Unknown notifications are ignored, while an unknown request gets an empty success so that the
  // client is not left waiting.
  if (!req.hasID) return {};
  return replyCmd(req, cmd, empty);
}

jsonrpc::Error Session::onLaunch(const request& r) {
  const std::string program = str(r.args, "program");
  // A program named in the launch request overrides the one given to Run.
  if (!program.empty()) program_ = program;
  stopOnEntry_ = boolMember(r.args, "stopOnEntry", false);
  if (program_.empty()) return replyError(r, 1, "launch: missing program");
  std::string abs;
  std::string err;
  if (!absolute(program_, &abs, &err)) return replyError(r, 1, err);
  // Stored in absolute form, because onSetBreakpoints falls back to it when building keys and
  // onStackTrace when naming a source.
  program_ = abs;
  if (std::string failure = prepare(abs); !failure.empty()) return replyError(r, 1, failure);
  // The reply is sent before the start, so it precedes any event of the run.
  if (jsonrpc::Error err = replyCmd(r, "launch", json::object())) return err;
  if (configured_) startProgram();
  return {};
}

// Returns an empty string on success, otherwise the text for the client. The session's members are
// assigned only at the end, so a launch that fails to read, parse or compile leaves them as they
// were.
std::string Session::prepare(const std::string& path) {
  std::string source;
  std::string err;
  if (!readFile(path, &source, &err)) return err;
  parse::FileResult parsed = parse::ParseFile(path, source);
  if (parsed.errs.HasErrors()) return "parse: " + parsed.errs.Error();
  // The session keeps env_, whose output goes to these streams; a strong reference back from them
  // could form a cycle and keep all of it alive.
  std::weak_ptr<Session> self = weak_from_this();
  auto out = std::make_shared<EventStream>(self, "stdout");
  auto errStream = std::make_shared<EventStream>(self, "stderr");
  std::shared_ptr<runtime::Env> env = host_.MakeEnv(path, out, errStream);
  env->SetShared("__args", runtime::List({runtime::Str(path)}));
  auto ctx = runtime::Context::WithCancel();
  env->SetContext(ctx);
  compile::CompileResult compiled = compile::CompileFile(parsed.file, env.get());
  if (compiled.errs.HasErrors()) return "compile: " + compiled.errs.Error();
  if (compiled.program.Main == nullptr) return "no main function";
  auto ds = vm::NewDebugState();
  // The debug state owns this callback, so it captures a plain pointer to that state: a shared one
  // would make the state own itself. `this` stays valid during a run because the program thread
  // holds a shared reference to the session.
  ds->OnPause = [this, d = ds.get()](const vm::FrameLoc& loc, const vm::Locals& locals) { onPause(*d, loc, locals); };
  // Breakpoints received before the launch take effect here; later ones are passed on by
  // onSetBreakpoints.
  ds->Breakpoints.Replace(breakpoints_);
  auto machine = std::make_shared<vm::VM>(env.get());
  machine->Debug = ds;
  env_ = std::move(env);
  ds_ = std::move(ds);
  machine_ = std::move(machine);
  main_ = compiled.program.Main;
  // The same context was given to the environment, so cancelling it in shutdownVM reaches the
  // running script.
  runCtx_ = std::move(ctx);
  return "";
}

jsonrpc::Error Session::onSetBreakpoints(const request& r) {
  const json& params = r.args;
  const json* source = Member(params, "source");
  const json* bps = Member(params, "breakpoints");
  // The older form: the lines alone.
  const json* plain = bps == nullptr || bps->is_null() ? Member(params, "lines") : nullptr;
  const json* path = source != nullptr ? Member(*source, "path") : nullptr;
  // The whole request is checked before breakpoints_ is touched, so a malformed one leaves the
  // earlier breakpoints in place. Explicit nulls count as absent.
  bool ok = params.is_object() && (source == nullptr || source->is_object() || source->is_null()) &&
            (path == nullptr || path->is_string() || path->is_null()) &&
            (bps == nullptr || bps->is_array() || bps->is_null()) &&
            (plain == nullptr || plain->is_array() || plain->is_null());
  std::vector<int64_t> lines;
  if (ok && bps != nullptr && bps->is_array()) {
    for (const json& b : *bps) {
      const json* line = Member(b, "line");
      if (!b.is_object() || (line != nullptr && !line->is_number_integer() && !line->is_null())) {
        ok = false;
        break;
      }
      // An entry without a line becomes 0. For a client counting from 1, that is below the first
      // line and is refused further down if the source can be read.
      lines.push_back(line != nullptr && line->is_number_integer() ? line->get<int64_t>() : 0);
    }
  } else if (ok && plain != nullptr && plain->is_array()) {
    for (const json& line : *plain) {
      if (!line.is_number_integer()) {
        ok = false;
        break;
      }
      lines.push_back(line.get<int64_t>());
    }
  }
  if (!ok) return replyError(r, 1, "bad setBreakpoints params");
  std::string src = path != nullptr && path->is_string() ? path->get<std::string>() : std::string();
  if (src.empty()) {
    src = program_;
  } else {
    std::string abs;
    std::string err;
    // If the path cannot be made absolute, it is used as sent.
    if (absolute(src, &abs, &err)) src = abs;
  }
  const std::string base = baseName(src);
  // A source that can be read bounds its lines: a breakpoint outside them could never
  // be hit, so it is refused rather than reported as set.
  std::string text;
  std::string readErr;
  const bool readable = !src.empty() && readFile(src, &text, &readErr);
  const int64_t count = readable ? lineCount(text) : 0;
  // Each request carries the full list for its source, so the old keys go first; an empty list
  // therefore clears them.
  std::erase_if(breakpoints_, [&](const std::string& k) {
    return k.starts_with(src + ":") ||
           (k.starts_with(base + ":") && k.find('/') == std::string::npos);
  });
  json reply = json::array();
  for (size_t i = 0; i < lines.size(); ++i) {
    const int64_t n = ourLine(lines[i]);
    json bp = {{"id", static_cast<int64_t>(i) + 1}, {"verified", true}, {"line", lines[i]}};
    if (readable && (n < 1 || n > count)) {
      bp["verified"] = false;
      bp["message"] = base + " has no line " + std::to_string(lines[i]) + " (it has " +
                      std::to_string(count) + ")";
    } else {
      breakpoints_.insert(src + ":" + std::to_string(n));
      breakpoints_.insert(base + ":" + std::to_string(n));
    }
    reply.push_back(std::move(bp));
  }
  if (ds_ != nullptr) ds_->Breakpoints.Replace(breakpoints_);
  return replyCmd(r, "setBreakpoints", {{"breakpoints", reply}});
}

jsonrpc::Error Session::onConfigurationDone(const request& r) {
  if (jsonrpc::Error err = replyCmd(r, "configurationDone", json::object())) return err;
  // If no launch has succeeded yet, startProgram finds no machine and returns; this flag then lets
  // onLaunch start the program.
  configured_ = true;
  startProgram();
  return {};
}

void Session::startProgram() {
  // Called from both onLaunch and onConfigurationDone, in whichever order they arrive. It does
  // nothing before a successful launch or while a run is in progress.
  if (machine_ == nullptr || running_.load()) return;
  running_.store(true);
  entry_.store(stopOnEntry_);
  // Stopping on entry is an ordinary step-in pause: with step mode on from the start, the machine
  // pauses early and onPause uses entry_ to recognize that first stop.
  ds_->StepMode.store(stopOnEntry_);
  ds_->Step = vm::StepKind::kIn;
  {
    std::lock_guard<std::mutex> lock(contMu_);
    // Drops an action left from before the run, such as an early "continue", which would otherwise
    // release the first pause at once.
    cont_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(doneMu_);
    // Cleared before the thread exists, so a shutdown right after the start waits for the run
    // instead of finding the initial true.
    done_ = false;
  }
  // The thread is detached and gets copies of the shared pointers, so a later launch can replace
  // the members without pulling objects from under it.
  std::thread(&Session::runProgram, shared_from_this(), machine_, env_, main_, runCtx_).detach();
}

void Session::runProgram(std::shared_ptr<vm::VM> machine, std::shared_ptr<runtime::Env> env,
                         runtime::Ref<runtime::FuncObj> main, std::shared_ptr<runtime::Context> ctx) {
  const std::function<runtime::Outcome()> entry = [&] {
    // The context is bound inside the entry, because RunMain may call the entry on a different
    // thread from this one.
    runtime::ThreadContext scope(ctx);
    return machine->RunFunc(main.get(), {});
  };
  runtime::Outcome out = host_.RunMain ? host_.RunMain(entry) : entry();
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_.store(false);
  }
  int64_t code = 0;
  if (out.err != nullptr) {
    // An exit signal is a requested end, not a failure: code 3 with a message prints it and
    // reports 3, while code 0 prints nothing.
    if (const auto* sig = dynamic_cast<const runtime::ExitSignal*>(out.err.get())) {
      code = sig->Code;
      if (!sig->Msg.empty() && sig->Code != 0) event("output", {{"category", "stderr"}, {"output", sig->Msg + "\n"}});
    } else {
      // The machine already stopped at the failure ("stopped" with reason "exception").
      code = 1;
      // After a cancellation, the context's own error is shown rather than whatever failure the
      // cancelled script ended with.
      const std::string text = ctx->Done() ? ctx->Err() : out.err->Message();
      event("output", {{"category", "stderr"}, {"output", text + "\n"}});
    }
  } else if (out.value.IsResult() && !out.value.AsResult()->ok) {
    // As under `vorn run`: a main that returns an Err fails with its text.
    code = 1;
    event("output", {{"category", "stderr"}, {"output", out.value.AsResult()->err.String() + "\n"}});
  }
  if (protocol_.load()) {
    // The protocol's order: the program has exited, then the debugging session is over.
    event("exited", {{"exitCode", code}});
    event("terminated", json::object());
  } else {
    event("terminated", json::object());
    event("exited", {{"exitCode", code}});
  }
  {
    // Set only after the last event. shutdownVM waits for this flag before it closes the output,
    // so a run that ends within the grace period still gets its exit events out.
    std::lock_guard<std::mutex> lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

// Records the pause, announces it, then blocks the program thread until the request thread signals
// an action. mu_ is released before the event and the wait; holding it would block the stack and
// variable requests that the client sends while paused.
void Session::onPause(vm::DebugState& ds, const vm::FrameLoc& loc, const vm::Locals& locals) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastLoc_ = loc;
    // Private copies, so that what the editor inspects is what the pause saw, whatever
    // other tasks do to the values afterwards.
    locals_.clear();
    for (const auto& [name, value] : locals) locals_[name] = runtime::DeepCopy(value);
    lastStack_ = ds.LastStack;
    rebuildVariables();
  }
  // The first pause consumes the flag whatever its cause, so a breakpoint hit first is reported as
  // such and no later step is mislabelled "entry".
  const bool entry = entry_.exchange(false);
  json body = {{"threadId", 1}, {"allThreadsStopped", true}};
  switch (ds.Cause) {
    case vm::PauseCause::kFailure:
      body["reason"] = "exception";
      body["text"] = ds.Failure != nullptr ? ds.Failure->Message() : std::string();
      break;
    case vm::PauseCause::kBreakpoint:
      body["reason"] = "breakpoint";
      break;
    case vm::PauseCause::kStep:
      body["reason"] = entry && protocol_.load() ? "entry" : "step";
      break;
  }
  // Sent after the record is complete, so a client that asks for the stack on receiving it sees
  // this pause and not the previous one.
  event("stopped", body);
  Resume r = waitResume();
  switch (r.action) {
    case kContinue:
      break;
    case kStep:
      // Only the step kind is set here, as the request handler has already switched StepMode.
      ds.Step = r.step;
      break;
    case kStop:
      ds.StepMode.store(false);
      ds.OnPause = [](const vm::FrameLoc&, const vm::Locals&) {};
      break;
  }
}

// Must be called with mu_ held, since it reads locals_ and replaces varByRef_.
void Session::rebuildVariables() {
  auto vars = std::make_shared<std::vector<variable>>();
  for (const auto& [name, value] : locals_) {
    // These names are hidden from the variables view but stay in locals_, so evaluating one by
    // name still works.
    if (name.starts_with("__")) continue;
    vars->push_back({name, value.String(), value.KindName()});
  }
  // A fresh vector is built for each pause instead of editing the old one, which onVariables may
  // still be reading outside the lock.
  varByRef_ = {{1, std::move(vars)}};
}

void Session::signal(Resume r) {
  {
    std::lock_guard<std::mutex> lock(contMu_);
    cont_ = std::move(r);
  }
  contCv_.notify_one();
}

Session::Resume Session::waitResume() {
  std::unique_lock<std::mutex> lock(contMu_);
  // The predicate covers an action signalled before the wait began, as well as spurious wakeups.
  contCv_.wait(lock, [this] { return cont_.has_value(); });
  Resume r = std::move(*cont_);
  // Emptying the slot makes the next pause wait for an action of its own.
  cont_.reset();
  return r;
}

// The order matters: the signal releases a paused program, the cancel reaches a running one, and
// the output closes only after the bounded wait. A program that overruns the wait keeps its
// detached thread, but its messages are dropped.
void Session::shutdownVM() {
  signal({kStop});
  if (runCtx_ != nullptr) runCtx_->Cancel();
  {
    std::unique_lock<std::mutex> lock(doneMu_);
    // done_ is true until a run starts, so without one this returns at once.
    doneCv_.wait_for(lock, kStopGrace, [this] { return done_; });
  }
  std::lock_guard<std::mutex> lock(outMu_);
  closed_ = true;
}

jsonrpc::Error Run(jsonrpc::Reader& in, jsonrpc::Writer& out, const std::string& program, const Host& host) {
  // The session must be owned by a shared pointer, because prepare and startProgram take
  // references from it.
  auto session = std::make_shared<Session>(out, program, host);
  std::string body;
  while (true) {
    if (jsonrpc::Error err = jsonrpc::ReadMessage(in, &body)) {
      session->shutdownVM();
      if (err.cause == jsonrpc::Cause::kEOF) return {};
      return err;
    }
    if (jsonrpc::Error err = session->handle(body)) {
      // Each way out of the loop shuts the program down first, because the writer belongs to the
      // caller and may be gone after the return.
      session->shutdownVM();
      return err;
    }
    if (session->exiting()) {
      session->shutdownVM();
      return {};
    }
  }
}

jsonrpc::Error StartStdio(const std::string& program, const Host& host) {
  // With the signal ignored, writing to a client that has gone away returns an error, which ends
  // Run, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The protocol keeps its own copy of standard output; whatever else writes to file
  // descriptor 1 (a child process, a stray library) lands on standard error instead of
  // corrupting the frames.
  const int proto = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (proto < 0) return jsonrpc::Error{std::string("dup stdout: ") + std::strerror(errno)};
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  jsonrpc::Reader in = jsonrpc::Reader::FromFd(STDIN_FILENO);
  jsonrpc::Writer out = jsonrpc::Writer::ToFd(proto);
  return Run(in, out, program, host);
}

}  // namespace vorn::dap
