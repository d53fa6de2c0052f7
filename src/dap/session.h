// The debug adapter's session: the request thread's handlers, the program thread, and
// the pause record they share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "compile/bytecode.h"
#include "dap/dap.h"
#include "vm/vm.h"

namespace vorn::dap {

using nlohmann::json;

// One row of the variables view, its texts taken at the pause.
struct variable {
  std::string Name;
  std::string Value;
  std::string Type;
};

// One request as the handlers see it, whichever envelope carried it: the JSON-RPC
// shaped one ("id", "method", "params") or the protocol's own ("seq", "type",
// "command", "arguments"), whose replies then take the protocol's shape too.
struct request {
  std::string command;
  json args;           // null when absent
  json id;             // the envelope's id as sent
  bool hasID = false;  // always set for the protocol's shape
  bool protocol = false;
  int64_t seq = 0;  // what the reply carries as "request_seq"
  std::string error;  // set for a request refused as it stands (nested too deep)
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(jsonrpc::Writer& w, std::string program, Host host)
      : w_(w), program_(std::move(program)), host_(std::move(host)) {}

  jsonrpc::Error handle(std::string_view body);
  bool exiting() const { return exit_; }
  // Tells the program to stop, waits a little for it to end, then closes the output so
  // nothing more is written once the adapter has returned.
  void shutdownVM();

  // Sends an event; dropped once the output is closed. Used by the program thread and
  // by the script's output streams.
  jsonrpc::Error event(const std::string& name, const json& body);

 private:
  enum Action { kContinue = 0, kStep = 1, kStop = 2 };
  struct Resume {
    Action action;
    vm::StepKind step = vm::StepKind::kIn;
  };

  // Numbers the message in the order it goes out, then writes it.
  jsonrpc::Error write(json msg);
  jsonrpc::Error replyCmd(const request& r, const std::string& command, const json& body);
  jsonrpc::Error replyError(const request& r, int code, const std::string& message);

  jsonrpc::Error onLaunch(const request& r);
  std::string prepare(const std::string& path);
  jsonrpc::Error onSetBreakpoints(const request& r);
  jsonrpc::Error onConfigurationDone(const request& r);
  void startProgram();
  void runProgram(std::shared_ptr<vm::VM> machine, std::shared_ptr<runtime::Env> env,
                  runtime::Ref<runtime::FuncObj> main, std::shared_ptr<runtime::Context> ctx);
  // Runs on the program thread, called by the machine of the run that `ds` belongs to.
  void onPause(vm::DebugState& ds, const vm::FrameLoc& loc, const vm::Locals& locals);
  void rebuildVariables();
  void signal(Resume r);
  Resume waitResume();

  jsonrpc::Error onStackTrace(const request& r);
  jsonrpc::Error onScopes(const request& r);
  jsonrpc::Error onVariables(const request& r);
  jsonrpc::Error onEvaluate(const request& r);

  // Lines and columns as the client counts them, from 1 unless it said otherwise.
  int64_t clientLine(int64_t line) const { return line - 1 + linesBase_; }
  int64_t ourLine(int64_t line) const { return line + 1 - linesBase_; }

  jsonrpc::Writer& w_;
  std::mutex outMu_;
  bool closed_ = false;  // guarded by outMu_
  int64_t seq_ = 0;      // guarded by outMu_
  // Set by the first request in the protocol's shape: events then take that shape too.
  std::atomic<bool> protocol_{false};
  bool exit_ = false;
  int linesBase_ = 1;
  int columnsBase_ = 1;

  std::string program_;
  Host host_;
  bool stopOnEntry_ = false;
  // Set by "configurationDone": a launch that follows it starts the program at once.
  bool configured_ = false;
  // The breakpoint keys of every source, kept from before the launch on.
  vm::BreakpointSet::Keys breakpoints_;
  // Made on launch; the program thread holds its own references while it runs.
  std::shared_ptr<runtime::Env> env_;
  std::shared_ptr<vm::DebugState> ds_;
  std::shared_ptr<vm::VM> machine_;
  runtime::Ref<runtime::FuncObj> main_;
  std::shared_ptr<runtime::Context> runCtx_;
  std::atomic<bool> running_{false};
  // Set when the run starts stopped on entry, until that first pause.
  std::atomic<bool> entry_{false};

  // The pause record.
  std::mutex mu_;
  vm::FrameLoc lastLoc_;
  std::vector<vm::FrameLoc> lastStack_;
  std::map<std::string, runtime::Value> locals_;  // private copies taken at the pause
  std::map<int, std::shared_ptr<const std::vector<variable>>> varByRef_;

  // The one-slot queue of resume actions; a newer action replaces one not yet taken.
  std::mutex contMu_;
  std::condition_variable contCv_;
  std::optional<Resume> cont_;

  // Whether the program thread has ended.
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = true;
};

// The id as a request number: a JSON integer, a string holding a decimal integer, or 0.
int64_t jsonSeq(const json& id);

}  // namespace vorn::dap
