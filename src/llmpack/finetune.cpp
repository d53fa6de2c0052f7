// Fine-tuning runs: a private LoRA run on the local machine through Python and TRL, or a
// job on an OpenAI-compatible fine-tuning API, under the privacy rules: private by
// default, and nothing uploaded to the public service without explicit consent.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>

#include "diag/diag.h"
#include "llmpack/json_read.h"
#include "llmpack/kit_text.h"
#include "llmpack/llmpack.h"
#include "netsafe/url.h"
#include "runtime/quote.h"
#include "stdlib/common/secrets.h"
#include "stdlib/web/http/client.h"
#include "vorn/std_streams.h"

extern char** environ;

namespace vorn::llmpack {

namespace {

constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";
// Used by the local backend when neither a model nor a preset was given; the API backend has its
// own default in Finetune.
constexpr std::string_view kDefaultLocalModel = "Qwen/Qwen2.5-7B-Instruct";
// 8 * 1024 * 1024 bytes. It bounds the response body that send accepts, not the size of the
// upload.
constexpr size_t kMaxFineTuneResponse = 8388608;

// Written as PRIVACY.md beside the data. The telemetry statement holds because finetuneTRL sets
// the matching variables for the training process, so the two must change together.
constexpr std::string_view kLocalPrivacy = R"md(# Privacy: local Vorn fine-tune

- This path does not upload `chat.jsonl`; training runs on this machine.
- Weights load from the Hugging Face hub or a local directory (`--model /path`).
- Weights & Biases and Hugging Face telemetry are switched off by vorn.
- Air-gapped: set HF_HUB_OFFLINE=1 and use pre-downloaded weights.
- Cloud fine-tuning is a separate path and requires `--allow-upload`.
)md";

HostErr errorf(std::string msg) { return runtime::MakeError(std::move(msg)); }

// A process environment variable; empty counts as unset.
std::string getenvStr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The order of the names is their priority, and a variable set to the empty string is passed over
// like an unset one. An empty result means that none had a value.
std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::string v = getenvStr(n); !v.empty()) return v;
  }
  return "";
}

std::string defaultBase() {
  std::string base = firstSet({"OPENAI_BASE_URL", "VORN_API_BASE"});
  return base.empty() ? std::string(kOpenAIBase) : base;
}

// Follows symbolic links and accepts a directory as well as a file. A failed stat counts as
// absence whatever its cause, for instance a parent directory that may not be searched.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---- Outside programs ----

std::string findOnPath(const std::string& name) {
  std::string path = getenvStr("PATH");
  size_t start = 0;
  // The comparison is <= so that an empty last element is visited too. With "/bin:" the first pass
  // tests /bin and sets start to 5, which equals the size; the second pass sees an empty element,
  // reads it as the current directory, and start becomes 6, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st;
    // The regular-file test is needed because directories usually carry the execute bit as well,
    // so access alone would accept a directory with the wanted name.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    start = end + 1;
  }
  return "";
}

// Prefers python3 and falls back to python; empty when PATH offers neither, which finetuneTRL
// reports unless it is a dry run.
std::string findPython() {
  std::string p = findOnPath("python3");
  return p.empty() ? findOnPath("python") : p;
}

// Describes one child process for runProgram. The program must be a path, since execve does no
// PATH lookup. Callers fill the fields by position, so reordering them would change what those
// initializers mean.
struct Spawn {
  std::string program;
  std::vector<std::string> args;      // after the program
  std::string dir;                    // empty: the process's own
  std::vector<std::string> extraEnv;  // "NAME=value", replacing earlier entries of NAME
  bool quiet = false;                 // output to /dev/null
};

// Runs a program by argv (never through a shell) and waits for it; the error describes
// a start failure or a non-zero end.
HostErr runProgram(const Spawn& s) {
  // The environment and both pointer arrays are built before the fork. In a process with several
  // threads the child may make just async-signal-safe calls until exec, which rules out allocating
  // memory there.
  std::vector<std::string> envs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const std::string& x : s.extraEnv) {
      // Both sides keep the '=' in the comparison, so WANDB_DISABLED=true replaces an inherited
      // WANDB_DISABLED=false but leaves WANDB_DISABLED_X=1 alone. The inherited entry is dropped
      // rather than followed by a second one, because a lookup commonly returns the first match.
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) {
        replaced = true;
      }
    }
    if (!replaced) envs.emplace_back(kv);
  }
  envs.insert(envs.end(), s.extraEnv.begin(), s.extraEnv.end());
  // execve wants pointers to non-const char but does not modify the strings, which makes the casts
  // acceptable. The pointers refer to strings owned by s, which outlives the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(s.program.c_str()));
  for (const std::string& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Take these pointers after envs is complete: adding an entry later could reallocate the vector
  // and leave them dangling.
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child reports a failed chdir or exec through this pipe.
  int fds[2];
  // Close-on-exec is what signals success: a working exec closes the child's write end without a
  // word, and the parent then reads end of file instead of a report.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errorf(std::string("pipe: ") + std::strerror(errno));
  // Flushing before the fork puts our pending text ahead of the child's output and leaves no
  // buffered copy in the child.
  vorn::StdOut().flush();
  vorn::StdErr().flush();
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved at once, because the two close calls may overwrite errno.
    int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return errorf("fork/exec " + s.program + ": " + std::strerror(code));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Standard input stays inherited even in quiet mode. If /dev/null cannot be opened, the
    // program still runs, with its output visible.
    if (s.quiet) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
    }
    // {0, errno} when the directory change failed, {1, errno} when exec did.
    int report[2] = {0, 0};
    // The directory change comes first, so relative names in the arguments, such as train_trl.py,
    // resolve inside dir. execve returns only on failure, so reaching the next statement already
    // means that the start failed.
    if (s.dir.empty() || ::chdir(s.dir.c_str()) == 0) {
      ::execve(s.program.c_str(), argv.data(), envp.data());
      report[0] = 1;
    }
    report[1] = errno;
    // The report is two ints, far below the size up to which pipe writes are atomic, so the parent
    // sees the whole of it or nothing.
    while (::write(fds[1], report, sizeof report) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(fds[1]);
  int report[2] = {0, 0};
  ssize_t n;
  // The parent has closed its own write end by now; otherwise this read would never reach end of
  // file after a successful exec. It blocks until the child has either started the program or
  // failed to.
  do {
    n = ::read(fds[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  // The child is reaped even when it never started the program, so that no zombie remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the exit status, because a child that failed to start also exits, with 127, and
  // the report gives the real cause. For example {0, ENOENT} becomes a chdir error naming dir, and
  // {1, EACCES} an exec error naming the program.
  if (n == static_cast<ssize_t>(sizeof report)) {
    if (report[0] == 0) return errorf("chdir " + s.dir + ": " + std::strerror(report[1]));
    return errorf("fork/exec " + s.program + ": " + std::strerror(report[1]));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return nullptr;
  if (WIFSIGNALED(status)) return errorf("signal: " + std::string(strsignal(WTERMSIG(status))));
  return errorf("exit status " + std::to_string(WEXITSTATUS(status)));
}

// ---- The fine-tuning API ----

// One client for the whole process: 900 seconds per request, redirects not followed
// (a redirect fails the status test, so the key never travels to another address).
httpc::Client& fineTuneHTTPClient() {
  // Created on first use and deliberately not deleted, so no destructor runs for it at process
  // exit. Initialization of a function-local static is thread-safe.
  static httpc::Client* client = new httpc::Client(std::chrono::seconds(900), httpc::Guard::kOff);
  return *client;
}

HostErr fineTuneEndpoint(const std::string& base, std::string_view suffix, std::string* out) {
  std::string text = TrimSpace(base);
  netsafe::URL u;
  std::string err;
  bool ok = netsafe::ParseURL(text, &u, &err) && !u.host.empty() && u.raw_query.empty() &&
            !u.force_query && u.fragment.empty() && u.raw_fragment.empty() &&
            (u.scheme == "http" || u.scheme == "https");
  if (!ok) return errorf("invalid fine-tune API URL " + runtime::QuoteString(base));
  std::string s = u.String();
  while (!s.empty() && s.back() == '/') s.pop_back();
  *out = s + std::string(suffix);
  return nullptr;
}

// Sends one request with the key; the response, or the transport or size failure.
HostErr send(const std::string& method, const std::string& url, const std::string& key,
             std::string body, std::string contentType, httpc::Response* resp) {
  // An HTTP error status is not a failure here: callers must test statusOK themselves, which lets
  // them quote the response body in their message.
  httpc::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.headers.emplace_back("Authorization", "Bearer " + key);
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::move(contentType));
  req.max_body = kMaxFineTuneResponse;
  req.follow_redirects = false;
  *resp = fineTuneHTTPClient().Do(req);
  // Checked ahead of ok() so that an oversized response gets the message with the limit.
  if (resp->too_large) {
    return errorf("fine-tune API response exceeds " + std::to_string(kMaxFineTuneResponse) +
                  " bytes");
  }
  if (!resp->ok()) return errorf(resp->error);
  return nullptr;
}

// Redirects are not followed, so a 3xx answer arrives here and counts as a failure.
bool statusOK(long status) { return status >= 200 && status <= 299; }

// The text members `keys` of a JSON object body, empty when absent.
HostErr decodeMembers(const std::string& body, std::initializer_list<const char*> keys,
                      std::vector<std::string>* out) {
  constexpr std::string_view kWhat = "fine-tune API response";
  nlohmann::json doc;
  HostErr err;
  if (!DecodeObject(body, kWhat, &doc, &err)) return err;
  // The results follow the order of keys, and callers index them by position. After an error the
  // vector may be partly filled.
  out->clear();
  for (const char* k : keys) {
    out->emplace_back();
    if (!TextMember(doc, k, kWhat, &out->back(), &err)) return err;
  }
  return nullptr;
}

// Sixty hex digits carry 240 random bits, so a clash with a line of the uploaded data is not a
// practical concern; the data is not searched for the boundary. The length also stays under the 70
// characters that MIME allows.
std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 60; ++i) out += kHex[rd() & 0xf];
  return out;
}

// Prepares a file name for a quoted header parameter: a"b\c becomes a\"b\\c. Without this a quote
// in the name would end the parameter early.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Sends a two-part multipart form, the purpose field followed by the file, and returns the id that
// openaiCreateJob needs. The whole file is held in memory, and for a while twice, since the
// request body is a second copy.
HostErr openaiUploadFile(const std::string& base, const std::string& key, const std::string& path,
                         std::string* fileID) {
  std::string data;
  if (HostErr err = [&]() -> HostErr {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return errorf("open " + path + ": " + std::strerror(errno));
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
        // apart; otherwise a truncated corpus could be uploaded as if complete. It must be asked
        // before fclose.
        bool bad = std::ferror(f) != 0;
        std::fclose(f);
        return bad ? errorf("read " + path + ": input/output error") : nullptr;
      }()) {
    return err;
  }
  const std::string boundary = randomBoundary();
  // Just the last path component is sent as the file name, so the local directory layout is not
  // disclosed.
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nfine-tune\r\n--" +
                     boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     escapeQuotes(std::filesystem::path(path).filename().string()) +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += data;
  // The leading line break belongs to the delimiter, not to the file, so the received content
  // keeps its exact bytes.
  body += "\r\n--" + boundary + "--\r\n";
  std::string url;
  if (HostErr err = fineTuneEndpoint(base, "/files", &url)) return err;
  httpc::Response resp;
  if (HostErr err = send("POST", url, key, std::move(body),
                         "multipart/form-data; boundary=" + boundary, &resp)) {
    return err;
  }
  if (!statusOK(resp.status)) {
    return errorf("upload failed " + std::to_string(resp.status) + ": " + Truncate(resp.body, 400));
  }
  std::vector<std::string> v;
  if (HostErr err = decodeMembers(resp.body, {"id"}, &v)) return err;
  if (v[0].empty()) return errorf("no file id in response: " + Truncate(resp.body, 200));
  *fileID = v[0];
  return nullptr;
}

HostErr openaiCreateJob(const std::string& base, const std::string& key, const std::string& model,
                        const std::string& fileID, std::string* jobID) {
  std::string url;
  if (HostErr err = fineTuneEndpoint(base, "/fine_tuning/jobs", &url)) return err;
  // Both values go through JSONQuote, since the model name is user input and the file id comes
  // from the server.
  std::string body =
      "{\"model\":" + JSONQuote(model) + ",\"training_file\":" + JSONQuote(fileID) + "}";
  httpc::Response resp;
  if (HostErr err = send("POST", url, key, std::move(body), "application/json", &resp)) return err;
  if (!statusOK(resp.status)) {
    return errorf("create job failed " + std::to_string(resp.status) + ": " +
                  Truncate(resp.body, 400));
  }
  std::vector<std::string> v;
  if (HostErr err = decodeMembers(resp.body, {"id"}, &v)) return err;
  // A success status without an id is still an error, because nothing could be polled or recorded
  // afterwards.
  if (v[0].empty()) return errorf("create job response missing id: " + Truncate(resp.body, 200));
  *jobID = v[0];
  return nullptr;
}

HostErr openaiGetJob(const std::string& base, const std::string& key, const std::string& jobID,
                     std::string* status, std::string* model) {
  std::string url;
  // The id is escaped as a single path segment so that characters such as a slash in it cannot
  // select a different API path.
  if (HostErr err = fineTuneEndpoint(
          base, "/fine_tuning/jobs/" + netsafe::EscapeURL(jobID, netsafe::Escape::kPathSegment),
          &url)) {
    return err;
  }
  httpc::Response resp;
  if (HostErr err = send("GET", url, key, "", "", &resp)) return err;
  if (!statusOK(resp.status)) {
    return errorf("job status " + std::to_string(resp.status) + ": " + Truncate(resp.body, 300));
  }
  std::vector<std::string> v;
  if (HostErr err = decodeMembers(resp.body, {"status", "fine_tuned_model"}, &v)) return err;
  // The status is required, but the model name may be empty, as it is absent until a job has
  // produced one.
  if (v[0].empty()) {
    return errorf("job status response missing status: " + Truncate(resp.body, 200));
  }
  *status = v[0];
  *model = v[1];
  return nullptr;
}

// Polls immediately, then once per interval, until the job reaches a final state. There is no
// overall time limit, and a status other than the three tested here means keep waiting. A single
// failed query ends the wait with its error, though the remote job itself is not cancelled.
HostErr openaiWaitJob(const std::string& base, const std::string& key, const std::string& jobID,
                      std::chrono::milliseconds interval) {
  for (;;) {
    std::string status;
    std::string model;
    if (HostErr err = openaiGetJob(base, key, jobID, &status, &model)) return err;
    vorn::StdOut() << "status: " << status << std::endl;
    if (status == "failed" || status == "cancelled") return errorf("job " + status);
    if (status == "succeeded") {
      vorn::StdOut() << "fine-tuned model: " << model << std::endl;
      return nullptr;
    }
    std::this_thread::sleep_for(interval);
  }
}

// The local time in RFC 3339 form with seconds and the zone offset.
std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off first so that the divisions work on a positive number: an offset of
  // -12600 seconds gives '-', 12600 / 3600 = 3 and 3600-remainder 1800 / 60 = 30, hence "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

// ---- The two backends ----

HostErr finetuneTRL(const FinetuneOptions& o) {
  // The script, requirements and privacy note are written before the dry-run and Python checks, so
  // they are in place for the manual commands printed below even when no training starts.
  const std::filesystem::path dir(o.DataDir);
  if (HostErr err = WriteFileMode((dir / "train_trl.py").string(), TrainTRLScript(), 0755, true)) {
    return err;
  }
  if (HostErr err = WriteFileMode((dir / "requirements-train.txt").string(), kTrainRequirements,
                                  0644, true)) {
    return errorf("write training requirements: " + err->Message());
  }
  if (HostErr err = WriteFileMode((dir / "PRIVACY.md").string(), kLocalPrivacy, 0644, true)) {
    return errorf("write privacy note: " + err->Message());
  }
  // Shared by the dry-run text and the real run, which keeps the printed command in step with the
  // executed one. The data name is relative because training runs with DataDir as its working
  // directory.
  const std::vector<std::string> args = {
      "--data",   "chat.jsonl", "--model",  o.Model,
      "--out",    o.OutDir,     "--epochs", std::to_string(o.Epochs),
      "--private"};
  vorn::StdOut() << "backend: private (local LoRA)\nmodel:   " << o.Model
                 << "\ndata:    " << o.DataDir << "/chat.jsonl\nout:     " << o.DataDir << "/"
                 << o.OutDir << "\nprivacy: corpus stays on this machine\n\n";
  const std::string python = findPython();
  // Comes before the check for a missing interpreter, so a dry run works on a machine without
  // Python and prints the plain name python3 instead.
  if (o.DryRun) {
    vorn::StdOut() << "dry-run: cd " << o.DataDir << " && " << (python.empty() ? "python3" : python)
                   << " train_trl.py";
    for (const std::string& a : args) vorn::StdOut() << " " << a;
    vorn::StdOut() << "\ninstall deps: pip install -r requirements-train.txt\n"
                      "privacy: no network upload will be performed\n";
    vorn::StdOut().flush();
    return nullptr;
  }
  if (python.empty()) {
    return errorf(
        "python3 not found — private local fine-tune needs a Python env for TRL/PyTorch only.\n\n"
        "  # Install Python 3.10+, then:\n"
        "  vorn train finetune --private --preset qwen-7b --install-deps\n\n"
        "  # Or air-gap pack for a machine that already has the stack:\n"
        "  vorn train offline -o vorn-airgap --expand");
  }
  // Importing the packages in a throwaway process shows whether they load, not merely whether they
  // are installed. Output is silenced because a traceback is an expected outcome here.
  Spawn probe{python, {"-c", "import trl, transformers, datasets, peft"}, "", {}, true};
  // A probe that could not start is treated like a missing package. Without InstallDeps the user
  // gets instructions and nothing is installed.
  if (runProgram(probe) != nullptr) {
    if (!o.InstallDeps) {
      return errorf(
          "private local backend needs Python packages (vorn itself needs none of them):\n\n"
          "  cd " +
          o.DataDir +
          "\n  pip install -r requirements-train.txt\n"
          "  vorn train finetune --private --skip-prepare --data " +
          o.DataDir + " --model " + o.Model +
          "\n\nAuto-install: vorn train finetune --private --install-deps --preset qwen-7b");
    }
    vorn::StdErr() << "installing private-train deps (pip) …" << std::endl;
    Spawn pip{
        python, {"-m", "pip", "install", "-r", "requirements-train.txt"}, o.DataDir, {}, false};
    // The imports are not probed again after pip; a package that still fails to load surfaces as a
    // failed training run.
    if (HostErr err = runProgram(pip)) return errorf("pip install failed: " + err->Message());
  }
  Spawn train{python,
              {"train_trl.py"},
              o.DataDir,
              {"TOKENIZERS_PARALLELISM=false", "WANDB_DISABLED=true", "HF_HUB_DISABLE_TELEMETRY=1"},
              false};
  // The script name must stay first: Python takes what follows it as arguments of the script.
  train.args.insert(train.args.end(), args.begin(), args.end());
  if (HostErr err = runProgram(train)) {
    return errorf("private local training failed: " + err->Message());
  }
  vorn::StdOut()
      << "\nprivate fine-tune complete → " << o.DataDir << "/" << o.OutDir
      << "\nadapters stayed local. Serve on your infra; point VORN_API_BASE at your endpoint.\n";
  vorn::StdOut().flush();
  return nullptr;
}

HostErr finetuneOpenAI(const FinetuneOptions& o) {
  const std::string data = (std::filesystem::path(o.DataDir) / "chat.jsonl").string();
  vorn::StdOut() << "backend: openai-api\nmodel:   " << o.Model << "\ndata:    " << data
                 << "\nbase:    " << o.OpenAIBaseURL << "\n\n";
  // Returns before the file is read or a request is made, which is why Finetune can let a dry run
  // through without a key.
  if (o.DryRun) {
    vorn::StdOut() << "dry-run: would upload chat.jsonl and create a fine-tuning job\n";
    vorn::StdOut().flush();
    return nullptr;
  }
  vorn::StdOut().flush();
  std::string fileID;
  if (HostErr err = openaiUploadFile(o.OpenAIBaseURL, o.OpenAIAPIKey, data, &fileID)) return err;
  // Printed right after the upload, so the id is known to the user even if creating the job then
  // fails.
  vorn::StdOut() << "uploaded file: " << fileID << std::endl;
  std::string jobID;
  if (HostErr err = openaiCreateJob(o.OpenAIBaseURL, o.OpenAIAPIKey, o.Model, fileID, &jobID)) {
    return err;
  }
  vorn::StdOut() << "fine-tuning job: " << jobID << std::endl;
  if (IsCloudOpenAI(o.OpenAIBaseURL)) {
    vorn::StdOut() << "track: https://platform.openai.com/finetune" << std::endl;
  }
  std::string record = "{\"job_id\":" + runtime::QuoteString(jobID) + ",\"model\":" + runtime::QuoteString(o.Model) +
                       ",\"file_id\":" + runtime::QuoteString(fileID) +
                       ",\"base\":" + runtime::QuoteString(o.OpenAIBaseURL) +
                       ",\"created\":" + runtime::QuoteString(rfc3339Now()) + ",\"privacy\":\"uploaded\"}\n";
  // The record only helps later status queries; the job exists either way.
  WriteFileMode((std::filesystem::path(o.DataDir) / "openai_job.json").string(), record, 0644,
                true);
  // With Wait the result reflects how the job ended; without it, success means merely that the job
  // was created.
  if (o.Wait) return openaiWaitJob(o.OpenAIBaseURL, o.OpenAIAPIKey, jobID, o.PollInterval);
  vorn::StdOut() << "status: vorn train status --job " << jobID << std::endl;
  return nullptr;
}

constexpr std::string_view kVPCExample = "https://ft.internal.example/v1";

}  // namespace

// Takes the options by value, so the defaults filled in below do not reach the caller's copy. The
// order matters: the backend is settled from the privacy flags before the data is prepared, and
// the upload checks come before the remote backend is called.
HostErr Finetune(FinetuneOptions o) {
  if (o.OpenAIAPIKey.empty()) o.OpenAIAPIKey = firstSet({"OPENAI_API_KEY", "VORN_API_KEY"});
  if (o.OpenAIBaseURL.empty()) o.OpenAIBaseURL = defaultBase();
  // The variable can switch private mode on but not off: "1" or "true" in any letter case sets the
  // flag, while "0" leaves an explicit --private in force.
  std::string priv = getenvStr("VORN_TRAIN_PRIVATE");
  if (priv == "1" || LowerASCII(priv) == "true") o.Private = true;
  // Private mode turns an unset or API backend into the local one. Names that are already local,
  // such as trl, pass through unchanged.
  if (o.Private &&
      (o.Backend.empty() || o.Backend == "openai" || o.Backend == "api" || o.Backend == "http")) {
    o.Backend = "private";
  }
  // Private mode has already set a backend, so this decides for the other runs: an upload
  // permission or a private endpoint implies the API, and with neither the data stays local.
  if (o.Backend.empty()) o.Backend = (o.AllowUpload || o.PrivateEndpoint) ? "openai" : "private";
  if (o.DataDir.empty()) o.DataDir = "vorn-sft";
  if (o.OutDir.empty()) o.OutDir = "vorn-finetune-out";
  if (o.Epochs <= 0) o.Epochs = 3;
  if (!o.Preset.empty()) {
    ModelPreset p;
    if (!ResolvePreset(o.Preset, &p)) {
      return errorf("unknown preset " + runtime::QuoteString(o.Preset) + " — run: vorn train presets");
    }
    // An explicit model wins over the preset's, but the preset name must still be known.
    if (o.Model.empty()) o.Model = p.Model;
    vorn::StdErr() << "preset " << p.ID << " → " << p.Model << " (" << p.VRAMHint << ")"
                   << std::endl;
  }
  const std::string chat = (std::filesystem::path(o.DataDir) / "chat.jsonl").string();
  // An existing chat.jsonl is reused as it is, so Expand and From have no effect then. A missing
  // one is built even for a dry run, unless SkipPrepare asks for an error.
  if (!exists(chat)) {
    if (o.SkipPrepare) {
      return errorf("missing " + chat + " — run: vorn train prepare -o " + o.DataDir + " --expand");
    }
    vorn::StdErr() << "preparing dataset in " << o.DataDir << " …" << std::endl;
    PrepareOptions prep;
    prep.OutDir = o.DataDir;
    prep.Expand = o.Expand;
    prep.FewShot = 8;
    prep.From = o.From;
    if (HostErr err = PrepareTrainBundle(prep)) return err;
  }
  const std::string backend = LowerASCII(o.Backend);
  if (backend == "private" || backend == "trl" || backend == "local" || backend == "lora" ||
      backend == "hf") {
    vorn::StdErr() << "privacy: local training — corpus is not uploaded" << std::endl;
    if (o.Model.empty()) o.Model = std::string(kDefaultLocalModel);
    return finetuneTRL(o);
  }
  if (backend != "openai" && backend != "api" && backend != "http") {
    return errorf("unknown backend " + runtime::QuoteString(o.Backend) + " (want private, openai, or trl)");
  }
  // The rewrite above compares exact spelling, while the backend here is lowercased. "OpenAI" with
  // --private therefore escapes the rewrite and is refused at this point instead of uploading.
  if (o.Private) {
    return errorf(
        "--private refuses cloud upload.\n\n"
        "Use a local open frontier model instead:\n"
        "  vorn train finetune --private --preset qwen-7b\n"
        "  vorn train finetune --private --model /path/to/weights\n\n"
        "Or for a self-hosted FT API inside your VPC (not public OpenAI):\n"
        "  export VORN_API_BASE=" +
        std::string(kVPCExample) +
        "\n"
        "  vorn train finetune --backend openai --private-endpoint --wait");
  }
  const bool cloud = IsCloudOpenAI(o.OpenAIBaseURL);
  // Consent depends on the address, not on the backend name: a base that IsCloudOpenAI does not
  // recognize needs no AllowUpload. A dry run against the public service is refused as well.
  if (cloud && !o.AllowUpload) {
    return errorf(
        "refusing to upload training data to public OpenAI (privacy).\n\n"
        "Your chat.jsonl would leave this machine. Pick one:\n\n"
        "  # Private — open frontier LoRA, data stays local (recommended)\n"
        "  vorn train finetune --private --preset qwen-7b\n\n"
        "  # Air-gapped pack for an offline GPU box\n"
        "  vorn train offline -o vorn-airgap --expand\n\n"
        "  # Explicit cloud upload (you accept data leaving the network)\n"
        "  vorn train finetune --backend openai --allow-upload --wait\n\n"
        "  # Self-hosted OpenAI-compatible FT API in your VPC\n"
        "  export VORN_API_BASE=" +
        std::string(kVPCExample) +
        "\n"
        "  vorn train finetune --backend openai --private-endpoint --wait");
  }
  if (o.Model.empty()) o.Model = "gpt-4o-mini";
  // Checked after the consent test, so a user who lacks both is told about the privacy choice
  // first.
  if (o.OpenAIAPIKey.empty() && !o.DryRun) {
    return errorf(
        "fine-tune API needs a key:\n\n"
        "  export OPENAI_API_KEY=sk-...\n"
        "  vorn train finetune --backend openai --allow-upload --wait\n\n"
        "Private local path (no upload):\n"
        "  vorn train finetune --private --preset qwen-7b");
  }
  if (cloud) {
    vorn::StdErr() << "privacy: uploading chat.jsonl to public OpenAI (--allow-upload)"
                   << std::endl;
  } else {
    vorn::StdErr() << "privacy: fine-tune API at " << stdlib::redactURL(o.OpenAIBaseURL)
                   << " (your endpoint)" << std::endl;
  }
  return finetuneOpenAI(o);
}

// Uses the same environment fallbacks as Finetune, so a job started with defaults can be queried
// with just its id. It makes one request and does not wait.
HostErr FinetuneStatus(const std::string& base, const std::string& key, const std::string& job) {
  std::string b = base.empty() ? defaultBase() : base;
  std::string k = key.empty() ? firstSet({"OPENAI_API_KEY", "VORN_API_KEY"}) : key;
  if (TrimSpace(job).empty()) return errorf("fine-tune job id required");
  if (k.empty()) return errorf("OPENAI_API_KEY required");
  std::string status;
  std::string model;
  if (HostErr err = openaiGetJob(b, k, job, &status, &model)) return err;
  vorn::StdOut() << "job:    " << job << "\nstatus: " << status << "\n";
  // The model line is left out while the API has not reported a fine-tuned model.
  if (!model.empty()) vorn::StdOut() << "model:  " << model << "\n";
  vorn::StdOut().flush();
  return nullptr;
}

}  // namespace vorn::llmpack
