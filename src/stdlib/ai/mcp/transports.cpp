// The MCP client over a child process's standard streams, and what every client shares.
// Every exchange is bounded in time and size, and a reply is the record that carries the
// request's id: notifications and stale replies on the way are skipped, and requests the
// server makes meanwhile are answered, so one late or unexpected line never shifts every
// later reply by one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "stdlib/ai/mcp/mcp.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"

namespace vorn::stdlib::mcp {

using runtime::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Turns a deadline into a poll timeout. With 250.7 ms left the count truncates to 250 and 251 is
// returned, so the poll does not wake just short of the deadline; less than a whole millisecond
// left gives 0, which callers treat as expired. The 60000 cap keeps a far deadline within an int,
// so a poll that times out is not proof that the deadline has passed and callers must ask again.
int msUntil(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

// Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30s", 1500 gives
// "1500ms".
std::string limitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Writes all of data or fails with err set; part of it may already have gone out by then. SIGPIPE
// is blocked in this thread for the duration, so a closed reader shows up as EPIPE from write
// instead of a signal that would by default end the process.
bool writeAll(int fd, std::string_view data, Clock::time_point deadline, std::string* err) {
  sigset_t pipeSet;
  sigset_t saved;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
  bool ok = true;
  bool broken = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached only when fd is non-blocking, as the pipe to a child is. On a blocking descriptor
    // write itself waits and the deadline is not consulted.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait = msUntil(deadline);
      if (wait == 0) {
        *err = "write: no room in the pipe before the time limit";
        ok = false;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, wait);
      continue;
    }
    broken = n < 0 && errno == EPIPE;
    *err = "write: " + errnoText(n < 0 ? errno : EIO);
    ok = false;
    break;
  }
  // The failed write left a SIGPIPE pending. It is consumed here, without waiting, because
  // restoring the old mask first would deliver it.
  if (broken) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

// ---- Client ---------------------------------------------------------------------------

bool Client::call(std::string_view method, const Value& params, Value* result, std::string* err) {
  // Held for the whole exchange, so requests go out one at a time; classify relies on this when it
  // takes an error without an id as the reply.
  std::lock_guard<std::mutex> lock(mu_);
  // fetch_add returns the value before the increment, so a counter at 0 yields id 1.
  const int64_t id = nextID_.fetch_add(1) + 1;
  Value reply;
  if (!exchange(id, encodeRequest(runtime::Int(id), method, params), &reply, err)) return false;
  Value failure;
  // A null error member counts as success. A reply with no result either leaves res null, and the
  // call still succeeds.
  if (mapGet(reply, "error", &failure) && !failure.IsNull()) {
    *err = "mcp error " + std::to_string(mapGetInt(failure, "code", 0)) + ": " +
           mapGetStr(failure, "message", "");
    return false;
  }
  Value res;
  mapGet(reply, "result", &res);
  *result = goToValue(valueToGo(res));
  return true;
}

bool Client::initialize(std::string* err) {
  Value params = mapOf({{"protocolVersion", runtime::Str(kProtocolVersion)},
                        {"capabilities", runtime::NewMap()},
                        {"clientInfo", mapOf({{"name", runtime::Str("vorn")},
                                              {"version", runtime::Str(ToolchainVersion())}})}});
  Value ignored;
  if (!call("initialize", params, &ignored, err)) return false;
  // The null id makes envelope leave the member out, which is what marks a notification. It goes
  // out only after call has returned and released mu_, since StdioClient's notify takes that lock
  // too.
  notify(encodeRequest(Value(), "notifications/initialized", Value()));
  return true;
}

// ---- StdioClient ----------------------------------------------------------------------

StdioClient::StdioClient(pid_t pid, int in, int out, std::chrono::milliseconds limit)
    : pid_(pid),
      in_(in),
      out_(out),
      limit_(limit),
      reader_([this](char* buf, size_t cap, std::string* err) { return readSome(buf, cap, err); }) {
}

StdioClient::~StdioClient() { close(); }

std::shared_ptr<StdioClient> StdioClient::Start(const std::string& command,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit, std::string* err) {
  int inPipe[2];
  int outPipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the child. If it inherited the write
  // end of its own input, it would never see end of file there. The dup2 copies on 0 and 1 do not
  // carry the flag and stay open.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    *err = "pipe: " + errnoText(errno);
    return nullptr;
  }
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    *err = "pipe: " + errnoText(errno);
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned process inherits the signal mask of the calling thread, so it is given an empty one.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t pipeDefault;
  sigemptyset(&pipeDefault);
  sigaddset(&pipeDefault, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeDefault);
  // Group 0 makes the child the leader of a new group numbered by its own pid, which lets close
  // signal the child and its descendants in that group through -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> argv = {command};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv, so argv must stay unchanged until the spawn;
  // cenv depends on envv in the same way.
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envv = processEnviron();
  std::vector<char*> cenv;
  for (std::string& e : envv) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.c_str(), &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    const bool searched = command.find('/') == std::string::npos;
    *err =
        "start " + command + ": " +
        (rc == ENOENT && searched ? "exec: \"" + command + "\": executable file not found in $PATH"
                                  : "fork/exec " + command + ": " + errnoText(rc));
    return nullptr;
  }
  ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  return std::shared_ptr<StdioClient>(new StdioClient(pid, inPipe[1], outPipe[0], limit));
}

// The reader's source of bytes: a count, 0 at end of stream, or -1 with err set. It obeys
// deadline_, which exchange sets before any read.
long StdioClient::readSome(char* buf, size_t cap, std::string* err) {
  while (true) {
    int wait = msUntil(deadline_);
    if (wait == 0) {
      *err = "timeout: no reply from the server within " + limitText(limit_);
      return -1;
    }
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) {
      *err = "poll: " + errnoText(errno);
      return -1;
    }
    // A timeout or an interrupted poll only goes round again; msUntil at the top decides whether
    // time is really up.
    if (ready <= 0) continue;
    ssize_t n = ::read(out_, buf, cap);
    if (n >= 0) return n;
    if (errno == EINTR || errno == EAGAIN) continue;
    *err = "read: " + errnoText(errno);
    return -1;
  }
}

bool StdioClient::send(std::string_view data, Clock::time_point deadline, std::string* err) {
  if (closed_) {
    *err = "mcp client is closed";
    return false;
  }
  return writeAll(in_, data, deadline, err);
}

bool StdioClient::readLine(std::string* line, std::string* err) {
  while (true) {
    jsonrpc::Error rerr;
    jsonrpc::Reader::LineStatus st = reader_.ReadLine(&partial_, &rerr);
    if (st == jsonrpc::Reader::LineStatus::kError) {
      // A timed-out read keeps what it got, so the rest of that line joins it later;
      // at the end of the stream nothing more will come.
      if (rerr.cause == jsonrpc::Cause::kEOF) partial_.clear();
      *err = rerr.text;
      return false;
    }
    // The excess is dropped as it arrives, but reading goes on to the end of the line, so the next
    // call starts at a fresh record rather than in the middle of this one.
    if (partial_.size() > kMaxReply) {
      partial_.clear();
      overlong_ = true;
    }
    if (st == jsonrpc::Reader::LineStatus::kFull) continue;
    if (overlong_) {
      overlong_ = false;
      partial_.clear();
      *err = "reply line exceeds " + std::to_string(kMaxReply) + " bytes";
      return false;
    }
    *line = std::move(partial_);
    partial_.clear();
    return true;
  }
}

bool StdioClient::exchange(int64_t id, const std::string& request, Value* reply, std::string* err) {
  if (closed_) {
    *err = "mcp client is closed";
    return false;
  }
  // One deadline covers the write and every read after it, so a server that keeps sending
  // notifications cannot prolong the wait.
  deadline_ = Clock::now() + limit_;
  if (!send(request + "\n", deadline_, err)) return false;
  std::string line;
  while (true) {
    if (!readLine(&line, err)) return false;
    if (isBlank(line)) continue;
    Value record;
    if (!decodeRecord(line, &record, err)) return false;
    // If request 7 timed out and its reply arrives while 8 is waiting, the ids differ, the record
    // is classed as kOther and the loop reads on.
    switch (classify(record, id)) {
      case Incoming::kReply:
        *reply = std::move(record);
        return true;
      case Incoming::kServerRequest: {
        std::string ignored;
        // A failed answer does not end the exchange; the wait for our own reply continues.
        send(answerServerRequest(record) + "\n", deadline_, &ignored);
        break;
      }
      case Incoming::kOther:
        break;
    }
  }
}

void StdioClient::notify(const std::string& record) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string ignored;
  send(record + "\n", Clock::now() + limit_, &ignored);
}

void StdioClient::close() {
  {
    // Killed first and without the exchange lock, so a call waiting on a silent child
    // ends at once instead of at its time limit.
    std::lock_guard<std::mutex> g(lifeMu_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  // lifeMu_ has been released by now, so this never waits for a running call while holding it.
  // Later calls to close, such as the destructor's, stop at closed_.
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  closeFd(&in_);
  closeFd(&out_);
  // Collects the killed child so it does not remain a zombie, retrying when a signal interrupts
  // the wait.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> g(lifeMu_);
  reaped_ = true;
}

// ---- Children -------------------------------------------------------------------------

Children::~Children() {
  // The list holds weak pointers, so it keeps no client alive; those still in use elsewhere are
  // closed here all the same.
  for (const auto& weak : live_) {
    if (auto c = weak.lock()) c->close();
  }
}

void Children::add(const std::shared_ptr<StdioClient>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Dropping expired entries on each add keeps the list from growing with every client ever
  // started.
  std::erase_if(live_, [](const std::weak_ptr<StdioClient>& w) { return w.expired(); });
  live_.push_back(c);
}

}  // namespace vorn::stdlib::mcp
