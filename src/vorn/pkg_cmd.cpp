/*
 * Turns the words after a project or package command into calls on pkgman and turns the answers
 * into exit codes. Handlers pick a subcommand by comparing the first word, scan the remaining
 * words for flags and values, and pass the result on. Pkgman calls answer with an error string,
 * empty on success, which the shared helper maps to 0 or 1; misuse of the command line gives 2.
 * The module check is the one path that also runs tests, and the module form of scaffolding goes
 * back through the general one. Handlers keep no state between calls.
 */
#include "vorn/pkg_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "diag/diag.h"
#include "pkgman/pkgman.h"
#include "pkgman/registry.h"
#include "runtime/quote.h"
#include "vorn/std_streams.h"
#include "vorn/test_cmd.h"
#include "vorn/usage.h"

namespace vorn {

namespace {

// Writes by length rather than as a format or C string, so percent signs and zero bytes in the
// text come out unchanged.
void print(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

// An empty string means success and prints nothing; other text goes to stderr and gives exit code
// 1.
int report(const std::string& err) {
  if (err.empty()) return 0;
  print(stderr, err + "\n");
  return 1;
}

// Exit code 2 keeps a badly typed command apart from one that ran and failed, which gives 1.
int usage(const std::string& text) {
  print(stderr, text + "\n");
  return 2;
}

// Validates the package and, when asked, runs its tests.
std::string modCheck(std::string dir, bool runTests, bool quiet) {
  std::error_code ec;
  if (dir.empty()) dir = std::filesystem::current_path(ec).string();
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return ec.message();
  pkgman::ValidateReport r;
  // Two kinds of failure are kept apart: an error string returns at once with no report, while a
  // finished validation prints its report first and fails on r.OK afterwards, so the user sees the
  // findings.
  if (std::string err = pkgman::ValidatePackage(abs.string(), &r); !err.empty()) return err;
  print(stdout, pkgman::FormatValidate(r));
  if (!r.OK) return "module check failed";
  if (!runTests) return "";
  print(stdout, "\n== tests ==\n");
  // The test report goes out through vorn::StdOut(), not through this FILE, so the heading is
  // flushed first to stay ahead of it.
  std::fflush(stdout);
  TestOptions opts;
  opts.Paths = {abs.string()};
  opts.Quiet = quiet;
  TestReport tr;
  if (runtime::HostErr err = RunTests(opts, &tr)) return err->Message();
  if (PrintTestReport(&tr, quiet, vorn::StdOut()) != 0) return "module tests failed";
  // The same care in the other direction: the report must leave its stream before print goes back
  // to stdio.
  vorn::StdOut().flush();
  // A package without tests still passes; the hint takes the place of a failure.
  if (tr.Total == 0) print(stdout, "(no tests — add fn test_* in *_test.vorn)\n");
  return "";
}

}  // namespace

int cmdInit(const std::vector<std::string>& args) {
  // The first word is optional and goes to PkgInit as an empty string when absent; further words
  // are ignored.
  std::string err = pkgman::PkgInit("", args.empty() ? "" : args[0]);
  if (!err.empty()) return report(err);
  print(stdout, "wrote vorn.json\n");
  return 0;
}

int cmdGet(const std::vector<std::string>& args) {
  if (args.empty()) {
    return usage(CommandUsage("get"));
  }
  // The second word is optional too, and an empty string stands for its absence.
  std::string err = pkgman::PkgGet("", args[0], args.size() > 1 ? args[1] : "");
  if (!err.empty()) return report(err);
  print(stdout, "ok\n");
  return 0;
}

int cmdInstall(const std::vector<std::string>&) { return report(pkgman::PkgInstall("")); }

int cmdList(const std::vector<std::string>& args) {
  // These words switch from the project's own list to the catalog with no filter; another word is
  // ignored and the project's list is shown.
  if (!args.empty() && (args[0] == "packages" || args[0] == "pkgs" || args[0] == "catalog")) {
    return report(pkgman::CatalogList("", {}));
  }
  return report(pkgman::PkgList(""));
}

int cmdNew(const std::vector<std::string>& args) {
  if (args.empty()) {
    return usage(CommandUsage("new"));
  }
  pkgman::ScaffoldOptions opts;
  // The kind is kept as typed and judged after the name check, so `new widget` prints the usage
  // line while `new widget x` reports an unknown kind; both return 2.
  const std::string kindWord = args[0];
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--force" || args[i] == "-f") {
      opts.Force = true;
    } else if (!args[i].empty() && args[i][0] != '-' && opts.Name.empty()) {
      // The first word without a leading dash becomes the name; later ones are passed over, as are
      // flags other than the force pair.
      opts.Name = args[i];
    }
  }
  if (opts.Name.empty()) return usage("usage: vorn new module|app|cli <name>");
  if (kindWord == "module" || kindWord == "package" || kindWord == "lib" || kindWord == "mod" ||
      kindWord == "pkg") {
    // The accepted synonyms fold into three kinds here, and the closing hints below compare
    // against these folded values.
    opts.Kind = "module";
  } else if (kindWord == "app" || kindWord == "project") {
    opts.Kind = "app";
  } else if (kindWord == "cli" || kindWord == "ctl" || kindWord == "tool") {
    opts.Kind = "cli";
  } else {
    print(stderr, "unknown kind " + runtime::QuoteString(kindWord) + " (want module, app, or cli)\n");
    return 2;
  }
  // Scaffold fills in root, which is printed only after it has succeeded.
  std::string root;
  if (std::string err = pkgman::Scaffold(opts, &root); !err.empty()) return report(err);
  print(stdout, "created " + root + "\n");
  if (opts.Kind == "module") {
    print(stdout, "  next: edit lib.vorn · vorn mod check · share via path or git\n");
  } else if (opts.Kind == "cli") {
    print(stdout, "  next: vorn run main.vorn -- --help\n");
  } else {
    print(stdout, "  next: vorn run main.vorn\n");
  }
  return 0;
}

int cmdMod(const std::vector<std::string>& args) {
  if (args.empty()) return usage(CommandUsage("mod"));
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "new") {
    // cmdNew expects the kind as its first word, so `mod new foo --force` is handed on as `module
    // foo --force`.
    rest.insert(rest.begin(), "module");
    return cmdNew(rest);
  }
  if (sub == "check" || sub == "validate") {
    bool tests = false, quiet = false;
    std::string dir;
    for (const std::string& w : rest) {
      if (w == "--tests" || w == "-t") {
        tests = true;
      } else if (w == "--quiet" || w == "-q") {
        quiet = true;
      } else if (!w.empty() && w[0] == '-') {
        // An unknown flag stops the check before validation starts, whereas a second directory
        // word is ignored.
        print(stderr, "unknown flag " + runtime::QuoteString(w) + "\n");
        return 2;
      } else if (dir.empty()) {
        dir = w;
      }
    }
    return report(modCheck(dir, tests, quiet));
  }
  if (sub == "pack" || sub == "zip") {
    std::string dir, out;
    for (size_t i = 0; i < rest.size(); i++) {
      const std::string& w = rest[i];
      if (w == "-o" || w == "--out") {
        // The index moves past the value so that it isn't taken for the directory on the next
        // round; with no word after the flag, out keeps its value.
        if (i + 1 < rest.size()) out = rest[++i];
      } else if (w.rfind("--out=", 0) == 0) {
        // Six is the length of "--out=", so `--out=a.zip` yields `a.zip`.
        out = w.substr(6);
      } else if (!w.empty() && w[0] != '-' && dir.empty()) {
        dir = w;
      }
    }
    return report(pkgman::ModPack(dir, out));
  }
  print(stderr, "unknown mod subcommand " + runtime::QuoteString(sub) + "\n");
  return 2;
}

int cmdPackages(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "list" : args[0];
  // Joins the words after the subcommand with single spaces, so `search http client` becomes the
  // one query "http client".
  auto joined = [&args]() {
    std::string q;
    for (size_t i = 1; i < args.size(); i++) q += (i > 1 ? " " : "") + args[i];
    return q;
  };
  if (sub == "list" || sub == "ls") {
    std::string q = joined();
    // Without a query the filter list is empty, rather than a list holding one empty string.
    return report(pkgman::CatalogList("", q.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{q}));
  }
  if (sub == "search" || sub == "find") {
    if (args.size() < 2) return usage(CommandUsage("packages", "search"));
    return report(pkgman::CatalogList("", {joined()}));
  }
  if (sub == "info" || sub == "show") {
    if (args.size() < 2) return usage(CommandUsage("packages", "info"));
    return report(pkgman::CatalogInfo("", args[1]));
  }
  if (sub == "get") {
    if (args.size() < 2) {
      return usage(CommandUsage("packages", "get"));
    }
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    // Stops before CatalogGet, so nothing is added when the current directory can't be determined.
    if (ec) return report(ec.message());
    if (std::string err = pkgman::CatalogGet(cwd, args[1]); !err.empty()) return report(err);
    print(stdout, "ok — dependency added and installed (vendor/ + vorn.lock)\n");
    return 0;
  }
  return usage(CommandUsage("packages"));
}

int cmdPublish(const std::vector<std::string>& args) {
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  std::string key;
  for (size_t i = 0; i < args.size(); i++) {
    if ((args[i] == "--key" || args[i] == "-k") && i + 1 < args.size()) {
      key = args[++i];
    } else if (args[i].empty() || args[i][0] != '-') {
      // A word without a dash replaces the default directory, and the last such word wins.
      dir = args[i];
    }
  }
  return report(pkgman::Publish(dir, key));
}

int cmdOutdated(const std::vector<std::string>&) {
  std::error_code ec;
  return report(pkgman::PkgOutdated(std::filesystem::current_path(ec).string()));
}

int cmdUpgrade(const std::vector<std::string>& args) {
  return report(pkgman::UpgradePackages(args.empty() ? "." : args[0]));
}

int cmdRegistry(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "search" : args[0];
  // Reads a word by position and gives an empty string past the end, which spares optional words a
  // bounds check.
  auto arg = [&args](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (sub == "search" || sub == "list") {
    bool all = false;
    std::string q;
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i] == "--all" || args[i] == "-a") {
        all = true;
      } else {
        // The flag may stand anywhere among the words; `search http --all client` searches for
        // "http client" with all set.
        q += (q.empty() ? "" : " ") + args[i];
      }
    }
    return report(pkgman::RegistrySearch(q, all));
  }
  if (sub == "info") {
    if (args.size() < 2) return usage(CommandUsage("registry", "info"));
    return report(pkgman::RegistryInfo(args[1]));
  }
  if (sub == "install" || sub == "get") {
    if (args.size() < 2) return usage(CommandUsage("registry", "install"));
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    // A failed install returns its code here, so "ok" follows only a success.
    if (int rc = report(pkgman::RegistryInstall(cwd, args[1])); rc != 0) return rc;
    print(stdout, "ok\n");
    return 0;
  }
  if (sub == "keys") return report(pkgman::RegistryListKeys());
  if (sub == "keygen") {
    std::string name = "default";
    bool force = false;
    // Needed because name starts out filled: it lets the first word replace "default" and keeps
    // later words from replacing that one.
    bool named = false;
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i] == "--force" || args[i] == "-f") {
        force = true;
      } else if (!named) {
        name = args[i];
        named = true;
      }
    }
    return report(pkgman::RegistryKeygen(name, force));
  }
  if (sub == "trust") {
    if (args.size() < 3) {
      return usage(CommandUsage("registry", "trust"));
    }
    // Two forms share this subcommand: a key given directly as the third word, or --key with the
    // name of a key, which goes to RegistryTrustLocal.
    if (args[2] == "--key" || args[2] == "-k") {
      if (args.size() < 4) return usage("usage: vorn registry trust <namespace> --key <keyname>");
      return report(pkgman::RegistryTrustLocal(args[1], args[3]));
    }
    std::string note;
    // The note counts only when there are exactly five words: trust, namespace, key, flag, note. A
    // note of several words must therefore be quoted in the shell.
    if (args.size() == 5 && (args[3] == "--note" || args[3] == "-n")) note = args[4];
    return report(pkgman::RegistryTrust(args[1], args[2], note));
  }
  if (sub == "trusts") return report(pkgman::RegistryListTrust());
  if (sub == "untrust") {
    if (args.size() < 2) return usage(CommandUsage("registry", "untrust"));
    return report(pkgman::RegistryUntrust(args[1], arg(2)));
  }
  if (sub == "trust-rotate") {
    if (args.size() < 3) {
      return usage(CommandUsage("registry", "trust-rotate"));
    }
    std::string retire;
    // The bound leaves room for a value after the flag, so args[++i] stays in range; if the flag
    // is repeated, the last value wins.
    for (size_t i = 3; i + 1 < args.size(); i++) {
      if (args[i] == "--retire" || args[i] == "-r") retire = args[++i];
    }
    return report(pkgman::RegistryRotateTrust(args[1], args[2], retire));
  }
  if (sub == "serve") {
    std::string addr = ":8089";
    std::string data = "./registry-data";
    // Anything but the two flags with their values (--help too) starts nothing: a
    // mistyped flag must not open a registry on every interface.
    for (size_t i = 1; i < args.size(); i++) {
      // A flag at the end without its value fails both tests below and lands in the usage branch.
      bool hasValue = i + 1 < args.size();
      if ((args[i] == "--addr" || args[i] == "-a") && hasValue) {
        addr = args[++i];
      } else if ((args[i] == "--data" || args[i] == "-d") && hasValue) {
        data = args[++i];
      } else {
        return usage(CommandUsage("registry", "serve"));
      }
    }
    const char* tok = std::getenv("VORN_REGISTRY_TOKEN");
    // getenv returns null for an unset variable, and that becomes an empty string here.
    return report(pkgman::RegistryServe(addr, data, tok == nullptr ? "" : tok));
  }
  return usage(CommandUsage("registry"));
}

}  // namespace vorn
