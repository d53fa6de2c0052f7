// Fine-tuning runs under the privacy rules, with a fake `python3` on the search path and
// a fake fine-tuning service on the loopback address; and `train validate` over a
// corpus with invalid examples.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.h"
#include "cmd/train_cmds.h"
#include "env_guard.h"
#include "fake_server.h"
#include "llmpack/kit_text.h"
#include "llmpack/llmpack.h"
#include "train_helpers.h"

namespace vorn::llmpack {
namespace {

namespace fs = std::filesystem;
using clitest::RunResult;
using clitest::RunSpec;
using clitest::RunVorn;
using llmtest::EnvGuard;
using llmtest::FakeServer;
using llmtest::kFakePython;
using llmtest::ReadAll;
using llmtest::Reply;
using llmtest::Request;
using llmtest::WriteAll;

// A fine-tuning service: files, job creation and a job whose status moves through
// `statuses` (the last one repeats).
class FakeFineTune {
 public:
  // The list must hold at least one status, since Handle computes its last index as size() - 1.
  explicit FakeFineTune(std::vector<std::string> statuses)
      : statuses_(std::move(statuses)), server_([this](const Request& r) { return Handle(r); }) {}
  const std::string& url() const { return server_.url(); }
  std::vector<Request> requests() const { return server_.requests(); }

 private:
  // Routes on the exact method and path, so a client that builds a wrong URL, for example with a
  // doubled slash, gets the 404 at the end. It runs on the server's thread.
  Reply Handle(const Request& r) {
    if (r.method == "POST" && r.path == "/v1/files")
      return Reply{200, R"({"id":"file-1"})", {}, false};
    if (r.method == "POST" && r.path == "/v1/fine_tuning/jobs") {
      return Reply{200, R"({"id":"ftjob-9","status":"queued"})", {}, false};
    }
    if (r.method == "GET" && r.path == "/v1/fine_tuning/jobs/ftjob-9") {
      std::lock_guard<std::mutex> g(mu_);
      // With three statuses, polls 0, 1 and 2 take indexes 0, 1 and 2, and later polls stay at 2.
      std::string s = statuses_[std::min(polls_++, statuses_.size() - 1)];
      nlohmann::json body = {{"status", s}};
      if (s == "succeeded") {
        body["fine_tuned_model"] = "ft:vorn-writer";
      } else {
        // Until the job succeeds the field is present but null, so a client must cope with a null
        // model name while it polls.
        body["fine_tuned_model"] = nullptr;
      }
      return Reply{200, body.dump(), {}, false};
    }
    return Reply{404, "not found", {}, false};
  }

  std::vector<std::string> statuses_;
  std::mutex mu_;
  size_t polls_ = 0;
  // Declared last so that the statuses, mutex and counter exist before the server thread can call
  // Handle, and are destroyed only after that thread has been joined.
  FakeServer server_;
};

class FinetuneRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kittrain-ft-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/bin");
    std::string py = dir_ + "/bin/python3";
    WriteAll(py, kFakePython);
    ::chmod(py.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs vorn in the test's directory with the fake python3 first on the search path.
  RunResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    RunSpec spec;
    spec.args = std::move(args);
    spec.cwd = dir_;
    // Added after the caller's variables. The test's bin directory comes first, so python3
    // resolves to the fake script even where a real one is installed. Tests that need python3 to
    // be absent build their own RunSpec instead.
    env.push_back("PATH=" + dir_ + "/bin:/usr/bin:/bin");
    env.push_back("FAKE_LOG=" + dir_ + "/log");
    spec.env = std::move(env);
    return RunVorn(spec, std::chrono::milliseconds(60000));
  }
  // FAKE_LOG names this file. It gathers the fake interpreter's calls over all runs of one test,
  // so a test that wants only the latest run removes it first.
  std::string Log() { return ReadAll(dir_ + "/log"); }
  // A bundle prepared once, so that runs need not prepare it.
  void Prepare() { ASSERT_EQ(Run({"train", "prepare"}).code, 0); }

  // Lives as long as the fixture, that is for one test. It matters most for the tests that call
  // Finetune or FinetuneStatus in this process, where provider variables from the developer's
  // shell could otherwise change the result.
  EnvGuard guard_;
  std::string dir_;
};

// Starts without a bundle, so the one command has to prepare the data as well as train on it.
TEST_F(FinetuneRun, DefaultRunPreparesAndTrainsLocally) {
  RunResult r = Run({"train", "finetune"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The logged working directory is compared as text, so symbolic links in the temporary path are
  // resolved first.
  const std::string data = fs::canonical(dir_ + "/vorn-sft").string();
  EXPECT_EQ(nlohmann::json::parse(ReadAll(dir_ + "/vorn-sft/stats.json"))["count"], 295);
  // The whole log is compared, which proves there were exactly two interpreter calls. The first
  // only checks the imports, in the starting directory and without the three variables; the second
  // trains inside the bundle, with tracking and telemetry switched off and paths relative to that
  // directory.
  EXPECT_EQ(
      Log(),
      "argv: -c import trl, transformers, datasets, peft\ncwd: " + fs::canonical(dir_).string() +
          "\nenv: WANDB_DISABLED= TOKENIZERS_PARALLELISM= HF_HUB_DISABLE_TELEMETRY=\n"
          "argv: train_trl.py --data chat.jsonl --model Qwen/Qwen2.5-7B-Instruct --out "
          "vorn-finetune-out --epochs 3 --private\ncwd: " +
          data +
          "\nenv: WANDB_DISABLED=true TOKENIZERS_PARALLELISM=false "
          "HF_HUB_DISABLE_TELEMETRY=1\n");
  EXPECT_TRUE(fs::is_directory(dir_ + "/vorn-sft/vorn-finetune-out"));
  EXPECT_NE(r.err.find("preparing dataset in vorn-sft …\n"), std::string::npos);
  EXPECT_NE(r.err.find("privacy: local training — corpus is not uploaded\n"), std::string::npos);
  EXPECT_NE(r.out.find("backend: private (local LoRA)\nmodel:   Qwen/Qwen2.5-7B-Instruct\n"
                       "data:    vorn-sft/chat.jsonl\nout:     vorn-sft/vorn-finetune-out\n"
                       "privacy: corpus stays on this machine\n\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\nprivate fine-tune complete → vorn-sft/vorn-finetune-out\n"),
            std::string::npos);
  EXPECT_EQ(ReadAll(dir_ + "/vorn-sft/PRIVACY.md").substr(0, 2), "# ");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/vorn-sft/train_trl.py").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the training script must be
  // executable.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FinetuneRun, LocalFailuresAndInstall) {
  Prepare();
  // The import check fails here and installing was not asked for, so the run ends with the
  // commands to type by hand. They must carry over the chosen model and data directory.
  RunResult r = Run({"train", "ft", "-m", "my/model"}, {"FAKE_PROBE_RC=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(":\n\n  cd vorn-sft\n  pip install -r requirements-train.txt\n"
                       "  vorn train finetune --private --skip-prepare --data vorn-sft --model "
                       "my/model\n\nAuto-install: vorn train finetune --private --install-deps "
                       "--preset qwen-7b\n"),
            std::string::npos)
      << r.err;
  // Clears the calls of the run above, so the log read next belongs to the installing run alone.
  fs::remove(dir_ + "/log");
  // The same failed import check now leads to pip and then to training. The epochs value "2x" is
  // taken by its leading digits, so the script receives 2.
  r = Run({"train", "finetune", "--install-deps", "--epochs", "2x"}, {"FAKE_PROBE_RC=1"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string log = Log();
  EXPECT_NE(log.find("argv: -m pip install -r requirements-train.txt\n"), std::string::npos);
  EXPECT_NE(log.find("--epochs 2 --private\n"), std::string::npos);
  // The exit status of pip, and below that of the training script, appears only in the message;
  // vorn itself exits with 1.
  r = Run({"train", "finetune", "--install-deps"}, {"FAKE_PROBE_RC=1", "FAKE_PIP_RC=3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("pip install failed: exit status 3\n"), std::string::npos);
  r = Run({"train", "finetune"}, {"FAKE_TRAIN_RC=4"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("private local training failed: exit status 4\n"), std::string::npos);
  // Run would add a search path with the fake python3 on it, so the spec is built by hand with a
  // directory that does not exist.
  RunSpec spec;
  spec.args = {"train", "finetune"};
  spec.cwd = dir_;
  spec.env = {"PATH=" + dir_ + "/nothing"};
  r = RunVorn(spec);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("python3 not found — private local fine-tune needs a Python env"),
            std::string::npos);
}

TEST_F(FinetuneRun, DryRunsOfThePrivacyRules) {
  // With the bundle already there, the cases exercise only the choice of backend, model and
  // endpoint.
  Prepare();
  const std::string py = dir_ + "/bin/python3";
  // Each case adds its arguments to "train finetune". Together they show how consent is decided:
  // the openai backend alone is refused with code 1, --allow-upload is accepted and selects the
  // public service by itself, and a base URL from the environment counts as the user's own
  // endpoint. --private-endpoint without such a URL is still refused.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string out;  // a line the output holds
    std::string err;  // a line standard error holds
  } cases[] = {
      // Private by default.
      {{"--dry-run"},
       {},
       0,
       "dry-run: cd vorn-sft && " + py +
           " train_trl.py --data chat.jsonl --model Qwen/Qwen2.5-7B-Instruct --out "
           "vorn-finetune-out --epochs 3 --private\n",
       "privacy: local training — corpus is not uploaded\n"},
      // VORN_TRAIN_PRIVATE turns the cloud backend into local training...
      {{"-b", "openai", "--dry-run"},
       {"VORN_TRAIN_PRIVATE=TRUE"},
       0,
       "backend: private (local LoRA)\n",
       ""},
      // ...and refuses one it does not recognise as the cloud spelling.
      {{"--backend=OpenAI", "--dry-run"},
       {"VORN_TRAIN_PRIVATE=1"},
       1,
       "",
       "--private refuses cloud upload.\n"},
      {{"--backend", "api", "--private", "--dry-run"},
       {},
       0,
       "backend: private (local LoRA)\n",
       ""},
      // The public service needs consent.
      {{"--backend", "openai", "--dry-run"},
       {},
       1,
       "",
       "refusing to upload training data to public OpenAI (privacy).\n"},
      {{"--backend", "openai", "--private-endpoint", "--dry-run"},
       {},
       1,
       "",
       "refusing to upload training data to public OpenAI (privacy).\n"},
      {{"--allow-upload", "--dry-run"},
       {},
       0,
       "base:    https://api.openai.com/v1\n\ndry-run: would upload chat.jsonl and create a "
       "fine-tuning job\n",
       "privacy: uploading chat.jsonl to public OpenAI (--allow-upload)\n"},
      // Without a key, a real upload stops at the key guidance.
      {{"--allow-upload"}, {}, 1, "", "fine-tune API needs a key:\n"},
      // The user's own endpoint needs no consent.
      {{"-b", "openai", "--dry-run"},
       {"OPENAI_BASE_URL=http://10.1.2.3:8000/v1"},
       0,
       "model:   gpt-4o-mini\n",
       "privacy: fine-tune API at http://10.1.2.3:8000/v1 (your endpoint)\n"},
      {{"--private-endpoint", "--dry-run"},
       {"VORN_API_BASE=https://ft.corp.example/v1"},
       0,
       "base:    https://ft.corp.example/v1\n",
       "privacy: fine-tune API at https://ft.corp.example/v1 (your endpoint)\n"},
      {{"-p", "LLAMA-8B", "--dry-run"},
       {},
       0,
       "model:   meta-llama/Llama-3.1-8B-Instruct\n",
       "preset llama-8b → meta-llama/Llama-3.1-8B-Instruct (~16 GB LoRA)\n"},
      {{"--backend", "tpu"}, {}, 1, "", "unknown backend \"tpu\" (want private, openai, or trl)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"train", "finetune"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args, c.env);
    EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.err;
    // An empty expected text is found at position 0, so a case that leaves out or err blank does
    // not check that stream.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[0] << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << "\n" << r.err;
  }
  // No case may start the interpreter, not even for the import check. A dry run prints the command
  // with the path it found and stops there.
  EXPECT_FALSE(fs::exists(dir_ + "/log"));
}

// Without python3 on the search path, python is used.
TEST_F(FinetuneRun, FallsBackToPython) {
  Prepare();
  // The fake script now exists only under the name python.
  fs::rename(dir_ + "/bin/python3", dir_ + "/bin/python");
  RunSpec spec;
  spec.args = {"train", "finetune", "--dry-run"};
  spec.cwd = dir_;
  // The system directories are left out, since a python3 installed there would be found and the
  // fallback would not be reached.
  spec.env = {"PATH=" + dir_ + "/bin"};
  RunResult r = RunVorn(spec);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("dry-run: cd vorn-sft && " + dir_ + "/bin/python train_trl.py --data"),
            std::string::npos)
      << r.out;
}

TEST_F(FinetuneRun, FailuresBeforeAnythingIsWritten) {
  // With --skip-prepare a missing bundle is an error, and the message names the prepare command
  // for the same directory. The whole of standard error is compared, so nothing may be printed
  // before it.
  RunResult r = Run({"train", "finetune", "--skip-prepare", "-d", "none"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "missing none/chat.jsonl — run: vorn train prepare -o none --expand\n");
  r = Run({"train", "finetune", "--preset", "gpt-5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "unknown preset \"gpt-5\" — run: vorn train presets\n");
  // Both runs must fail before any directory is created, including the default bundle that a valid
  // preset would have prepared.
  EXPECT_FALSE(fs::exists(dir_ + "/vorn-sft"));
  EXPECT_FALSE(fs::exists(dir_ + "/none"));
  // An unknown backend comes after a missing bundle was prepared.
  r = Run({"train", "finetune", "-b", "x", "--data=fresh"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::exists(dir_ + "/fresh/chat.jsonl"));

  // Gives the runs below a bundle, so that they get as far as checking the URL.
  Prepare();
  // One base has a query string, one a scheme other than HTTP and one no scheme at all. A key is
  // supplied so that a missing key cannot be the reason for the failure.
  for (const char* base : {"http://127.0.0.1:9/v1?x=1", "ftp://127.0.0.1/v1", "127.0.0.1:9"}) {
    r = Run({"train", "finetune", "-b", "openai"},
            {std::string("OPENAI_BASE_URL=") + base, "OPENAI_API_KEY=k"});
    EXPECT_EQ(r.code, 1);
    // Skips whatever was printed earlier and compares the rest to its end, so the message must be
    // the last output. If the word is missing, substr throws and the test fails.
    EXPECT_EQ(r.err.substr(r.err.find("invalid")),
              "invalid fine-tune API URL \"" + std::string(base) + "\"\n");
  }
}

TEST_F(FinetuneRun, UploadToOwnEndpoint) {
  Prepare();
  FakeFineTune svc({"running"});
  // The base URL ends in a slash on purpose. The output below repeats it as given, while the
  // requests must still arrive at /v1/files and not at /v1//files.
  RunResult r = Run({"train", "finetune", "--private-endpoint", "--model", "base-m"},
                    {"VORN_API_BASE=" + svc.url() + "/v1/", "VORN_API_KEY=sk-own"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "backend: openai-api\nmodel:   base-m\ndata:    vorn-sft/chat.jsonl\nbase:    " +
                       svc.url() +
                       "/v1/\n\nuploaded file: file-1\nfine-tuning job: ftjob-9\n"
                       "status: vorn train status --job ftjob-9\n");
  std::vector<Request> reqs = svc.requests();
  // One upload and one job creation. Without waiting, the job's status is not polled, so the
  // service's "running" goes unused.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/files");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-own");
  std::string ct = reqs[0].Header("content-type");
  // The prefix is 30 characters long, and what follows it is the boundary chosen by the client.
  ASSERT_EQ(ct.substr(0, 30), "multipart/form-data; boundary=");
  std::string boundary = ct.substr(30);
  std::string chat = ReadAll(dir_ + "/vorn-sft/chat.jsonl");
  // The expected body is rebuilt around that boundary and compared byte for byte. This fixes the
  // order of the parts, the CRLF line ends, the closing "--" and the unchanged content of
  // chat.jsonl.
  EXPECT_EQ(reqs[0].body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nfine-tune\r\n--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chat.jsonl\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                chat + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(reqs[1].path, "/v1/fine_tuning/jobs");
  EXPECT_EQ(reqs[1].body, R"({"model":"base-m","training_file":"file-1"})");
  EXPECT_EQ(reqs[1].Header("content-type"), "application/json");
  std::string job = ReadAll(dir_ + "/vorn-sft/openai_job.json");
  // Compared as raw text because parsing would lose the key order. The first 63 characters end
  // just before the base URL, which holds a port that differs from run to run; the last 23 are the
  // privacy field, the brace and the newline.
  EXPECT_EQ(job.substr(0, 63),
            "{\"job_id\":\"ftjob-9\",\"model\":\"base-m\",\"file_id\":\"file-1\",\"base\":");
  EXPECT_EQ(job.substr(job.size() - 23), ",\"privacy\":\"uploaded\"}\n");
  nlohmann::json parsed = nlohmann::json::parse(job);
  EXPECT_EQ(parsed["created"].get<std::string>().size() >= 20, true);
}

TEST_F(FinetuneRun, PollsUntilTheJobEnds) {
  Prepare();
  FakeFineTune svc({"queued", "running", "succeeded"});
  // Finetune is called directly rather than through the program, so the poll interval can be set
  // to 5 ms and the test does not wait between polls for long.
  FinetuneOptions o;
  o.Backend = "openai";
  o.DataDir = dir_ + "/vorn-sft";
  o.OpenAIBaseURL = svc.url() + "/v1";
  o.OpenAIAPIKey = "k";
  o.Wait = true;
  o.PollInterval = std::chrono::milliseconds(5);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  HostErr err = Finetune(o);
  // Both captures end before the checks, so that a failure message reaches the terminal instead of
  // the captured text.
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(
      out.find("fine-tuning job: ftjob-9\nstatus: queued\nstatus: running\nstatus: succeeded\n"
               "fine-tuned model: ft:vorn-writer\n"),
      std::string::npos)
      << out;
  // One upload, one job creation and three polls; polling must stop at the first "succeeded".
  EXPECT_EQ(svc.requests().size(), 5u);

  // A job can also end without success. The second status must stop the polling and come back as
  // an error, where "running" only causes another poll.
  FakeFineTune failing({"running", "cancelled"});
  o.OpenAIBaseURL = failing.url() + "/v1";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  err = Finetune(o);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "job cancelled");
}

// A redirect is not followed: the key never reaches the other address, and the status
// fails the request.
TEST_F(FinetuneRun, RedirectIsNotFollowed) {
  Prepare();
  // Would accept an upload if one arrived, so following the redirect would show up as a recorded
  // request. It is declared before svc, whose handler refers to it, and therefore outlives it.
  FakeServer other([](const Request&) { return Reply{200, R"({"id":"file-x"})", {}, false}; });
  FakeServer svc([&](const Request&) {
    return Reply{302, "moved", {{"Location", other.url() + "/v1/files"}}, false};
  });
  RunResult r = Run({"train", "finetune", "-b", "openai"},
                    {"OPENAI_BASE_URL=" + svc.url() + "/v1", "OPENAI_API_KEY=secret"});
  EXPECT_EQ(r.code, 1);
  // The redirect is reported like any other failed status, with its code and body.
  EXPECT_EQ(r.err.substr(r.err.find("upload failed")), "upload failed 302: moved\n");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(FinetuneRun, ResponsesAreReadWithACap) {
  // One byte more than the limit of 8388608, which is 8 * 1024 * 1024, so this is the smallest
  // body that must be refused.
  std::string big(8388609, 'x');
  FakeServer svc([&](const Request&) { return Reply{200, big, {}, false}; });
  HostErr err = FinetuneStatus(svc.url() + "/v1", "k", "ftjob-1");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "fine-tune API response exceeds 8388608 bytes");
  FakeServer bad([](const Request&) { return Reply{404, std::string(500, 'n'), {}, false}; });
  err = FinetuneStatus(bad.url() + "/v1", "k", "ftjob-1");
  ASSERT_NE(err, nullptr);
  // An error body is quoted only in part: of the 500 characters sent, the first 300 are kept and
  // an ellipsis marks the cut.
  EXPECT_EQ(err->Message(), "job status 404: " + std::string(300, 'n') + "…");
}

// `train validate` over a corpus with invalid examples prints each and exits 1, with no
// summary count.
TEST(TrainValidate, InvalidCorpus) {
  // One valid example, one without a main function, one line that is not JSON and one whose
  // program does not parse.
  static const std::string corpus =
      "{\"id\":\"good\",\"instruction\":\"x\",\"output\":\"fn main { say(1) }\",\"tags\":[\"a\"]}\n"
      "{\"id\":\"nomain\",\"instruction\":\"x\",\"output\":\"say(1)\"}\n"
      "not json\n"
      "{\"id\":\"broken\",\"instruction\":\"x\",\"output\":\"fn main { say( }\"}\n";
  ReplaceCorpusForTesting(corpus);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Called in this process because the replaced corpus exists only here; a separately started vorn
  // would use its own.
  int code = cmd::cmdTrain("train", {"validate"});
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // Undone before the checks, so later tests do not meet the four lines above. The last check
  // confirms it by expecting 59 examples.
  ReplaceCorpusForTesting(std::string_view());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  // The valid first example must print nothing, so the report starts with the second one.
  EXPECT_EQ(err.substr(0, 24), "nomain: missing fn main\n");
  // The leading newline ties the match to the start of a line. The file name in the parse error is
  // made from the example's id.
  EXPECT_NE(err.find("\nbroken: parse: broken.vorn:1:"), std::string::npos);
  EXPECT_EQ(err.find("invalid examples"), std::string::npos);
  EXPECT_EQ(Examples().size(), 59u);
}

}  // namespace
}  // namespace vorn::llmpack
