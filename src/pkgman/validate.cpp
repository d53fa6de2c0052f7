// Package validation and packing, and the project skeletons of `vorn new`.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "parse/parser.h"
#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "runtime/quote.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Collects script paths relative to root, depth first. If a directory cannot be opened, the
// iterator is empty and that directory adds nothing.
void walkScripts(const fs::path& root, const fs::path& rel, std::vector<std::string>* out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(root / rel, ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no guaranteed order; sorting makes the file list, and the messages
  // derived from it, the same on each run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    fs::path child = rel / n;
    std::error_code sec;
    // symlink_status does not follow links, so a linked directory is never entered and a link
    // cycle cannot cause endless recursion.
    auto st = fs::symlink_status(root / child, sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      // Installed dependencies and git data are not part of the package's own sources.
      if (n != "vendor" && n != ".git") walkScripts(root, child, out);
    } else if (endsWith(n, ".vorn") || endsWith(n, ".kelt")) {
      out->push_back(child.generic_string());
    }
  }
}

// Records an error and clears OK in one step. The code here never sets OK back to true, so one
// call is enough to make the whole report fail.
void fail(ValidateReport* r, std::string msg) {
  r->OK = false;
  r->Errors.push_back(std::move(msg));
}

}  // namespace

// Takes a bare file name and ignores its extension: "math_test.vorn" and "test_math.kelt" both
// count as tests, while "testing.vorn" does not.
bool isTestVorn(std::string_view base) {
  std::string b(base);
  if (endsWith(b, ".vorn")) b.resize(b.size() - 5);
  if (endsWith(b, ".kelt")) b.resize(b.size() - 5);
  return endsWith(b, "_test") || startsWith(b, "test_");
}

// Findings about the package go into the report, and the return value is non-empty only when the
// path cannot be made absolute. Callers therefore have to check the returned string and then
// out->OK. Each early return hands over the report built so far.
std::string ValidatePackage(const std::string& dirIn, ValidateReport* out) {
  std::error_code ec;
  fs::path abs = fs::absolute(dirIn, ec);
  if (ec) return ec.message();
  ValidateReport r;
  r.Dir = compile::CleanPath(abs.string());
  const std::string base = fs::path(r.Dir).filename().string();
  Manifest m;
  if (!LoadManifest(r.Dir, &m).empty()) {
    r.Warnings.push_back("no vorn.json — consumers can still path-import; add vorn.json for git/get");
    // Starts again from an empty manifest so that nothing from a failed load is used below. With
    // type set to "module" the missing-type warning stays quiet, but those for version,
    // description and entry still appear.
    m = Manifest{};
    m.name = base;
    m.type = "module";
  } else {
    r.Name = m.name;
    r.Version = m.version;
    r.Declared = m.exports;
    for (const auto& [name, spec] : m.deps) r.Deps.push_back(name);
    if (m.type == "app") {
      r.Warnings.push_back("type is app — libraries should use \"type\": \"module\"");
    }
  }
  // Covers both a missing manifest and one without a name: the directory name stands in.
  if (r.Name.empty()) r.Name = base;
  walkScripts(r.Dir, "", &r.Files);

  // Without an entry there are no exports to examine, so the checks end here. The file list and
  // the warnings gathered so far are still delivered.
  if (std::string err = FindPackageEntry(r.Dir, &r.Entry); !err.empty()) {
    r.Entry.clear();
    fail(&r, err);
    *out = std::move(r);
    return "";
  }
  std::string src;
  if (std::string err = readFileText(r.Entry, &src); !err.empty()) {
    fail(&r, err);
    *out = std::move(r);
    return "";
  }
  parse::FileResult parsed = parse::ParseFile(r.Entry, src);
  if (parsed.errs.HasErrors()) {
    // Each diagnostic becomes its own error. The export checks are skipped because they rely on a
    // cleanly parsed entry.
    for (const diag::Diagnostic& d : parsed.errs) fail(&r, d.String());
    *out = std::move(r);
    return "";
  }
  // Two candidate lists: all holds every named function except main, pub holds just the public
  // functions, types and enums. An entry with "pub fn hello" and "fn shout" gives all = {hello,
  // shout} and pub = {hello}.
  std::vector<std::string> all, pub;
  for (const ast::Decl* d : parsed.file.Decls) {
    if (d == nullptr) continue;
    if (d->tag == ast::Tag::kFnDecl) {
      const auto* f = static_cast<const ast::FnDecl*>(d);
      // main is never an export, not even when it is marked pub.
      if (f->Name == "main") continue;
      all.push_back(f->Name);
      if (f->Pub) pub.push_back(f->Name);
    } else if (d->tag == ast::Tag::kTypeDecl) {
      const auto* t = static_cast<const ast::TypeDecl*>(d);
      if (t->Pub) pub.push_back(t->Name);
    } else if (d->tag == ast::Tag::kEnumDecl) {
      const auto* e = static_cast<const ast::EnumDecl*>(d);
      if (e->Pub) pub.push_back(e->Name);
    }
  }
  // A single pub symbol switches the whole module to explicit exports. Private types and enums are
  // not in the fallback list, so an entry with only those exports nothing and fails below.
  if (!pub.empty()) {
    r.Exports = pub;
  } else {
    r.Exports = all;
    if (!all.empty()) {
      r.Warnings.push_back(
          "no pub fn/type/enum — all non-main functions export; prefer pub for a stable API");
    }
  }
  if (r.Exports.empty()) fail(&r, "module exports nothing — add pub fn … (or pub type / pub enum)");
  for (const std::string& d : r.Declared) {
    // A name promised in the manifest but absent from the entry is an error, because consumers
    // would rely on it. The opposite case, an export the manifest does not list, only earns a
    // warning below.
    if (!contains(r.Exports, d)) {
      fail(&r, "vorn.json exports " + runtime::QuoteString(d) + " but no pub symbol " + d + " in entry");
    }
  }
  // An empty exports list in the manifest means nothing was declared, so the comparison is skipped
  // instead of warning about every symbol.
  if (!r.Declared.empty()) {
    for (const std::string& e : r.Exports) {
      if (!contains(r.Declared, e)) r.Warnings.push_back("pub " + e + " not listed in vorn.json exports");
    }
  }
  int tests = 0;
  const std::string entryBase = fs::path(r.Entry).filename().string();
  for (const std::string& rel : r.Files) {
    const std::string fileBase = fs::path(rel).filename().string();
    // Test files are only counted for the hint further down; they are not parsed here.
    if (isTestVorn(fileBase)) {
      tests++;
      continue;
    }
    if (fileBase == entryBase) continue;
    std::string text;
    // An unreadable file is a warning, whereas one that is read but does not parse makes the
    // package fail.
    if (std::string err = readFileText(r.Dir + "/" + rel, &text); !err.empty()) {
      r.Warnings.push_back("cannot read " + rel + ": " + err);
      continue;
    }
    parse::FileResult p = parse::ParseFile(r.Dir + "/" + rel, text);
    if (p.errs.HasErrors()) {
      for (const diag::Diagnostic& d : p.errs) fail(&r, rel + ": " + d.String());
    }
  }
  if (tests > 0) {
    r.Warnings.push_back(std::to_string(tests) + " test file(s) — run: vorn test " + base);
  }
  if (m.version.empty()) r.Warnings.push_back("missing version in vorn.json");
  if (m.description.empty()) r.Warnings.push_back("missing description in vorn.json");
  if (m.type.empty()) {
    r.Warnings.push_back("missing \"type\" in vorn.json — use \"module\" for libraries");
  }
  if (m.entry.empty()) r.Warnings.push_back("missing entry in vorn.json (default discovery still works)");
  if (!m.capability_profile.empty()) {
    ValidateCapabilityProfile(m.capability_profile, &r.Warnings);
    if (m.capability_profile == "full" || m.capability_profile == "host") {
      r.Warnings.push_back("capability_profile \"" + m.capability_profile +
                           "\" is broad — review carefully");
    }
  }
  // A profile on its own is enough to run these checks, since it can bring in capabilities without
  // any being listed.
  if (!m.capabilities.empty() || !m.capability_profile.empty()) {
    // Errors are gathered separately so that they can get the "capabilities: " prefix and pass
    // through fail, which clears OK. Warnings go straight into the report.
    std::vector<std::string> errs;
    ValidateCapabilities(m.capabilities, &errs, &r.Warnings);
    for (const std::string& e : errs) fail(&r, "capabilities: " + e);
    // The test runs on the expanded set, so a "*" that comes from the profile is noticed as well
    // as one written in the list.
    if (contains(ExpandCapabilities(m.capability_profile, m.capabilities), "*")) {
      r.Warnings.push_back(
          "capabilities: \"*\" grants full host (sh/secrets/cli/db/…) — review carefully");
    }
  }
  // The slash after the directory matters: without it "/a/pkg2/lib.vorn" would pass as lying
  // inside "/a/pkg".
  if (!startsWith(r.Entry, r.Dir + "/")) fail(&r, "entry escapes package directory");
  *out = std::move(r);
  return "";
}

// Turns a report into the text shown to the user. Optional rows appear only when they have
// content, then come warnings, errors and, for a valid package, suggested next commands.
std::string FormatValidate(const ValidateReport& r) {
  std::string s = "module " + r.Name + "  " + (r.OK ? "ok" : "FAIL") + "\n";
  s += "  dir      " + r.Dir + "\n";
  if (!r.Version.empty()) s += "  version  " + r.Version + "\n";
  if (!r.Entry.empty()) s += "  entry    " + r.Entry + "\n";
  if (!r.Exports.empty()) s += "  exports  " + joinStrings(r.Exports, ", ") + "\n";
  if (!r.Deps.empty()) s += "  deps     " + joinStrings(r.Deps, ", ") + "\n";
  Manifest m;
  // The report does not carry the capability list, so the manifest is read again here. This row
  // therefore shows what is on disk now, not what was there during validation.
  if (LoadManifest(r.Dir, &m).empty() && !m.capabilities.empty()) {
    s += "  caps     " + joinStrings(m.capabilities, ", ") + "\n";
  } else if (r.OK) {
    s += "  caps     (default: no sh/secrets/cli)\n";
  }
  // A single file would usually just repeat the entry row, so the list starts at two files.
  if (r.Files.size() > 1) s += "  files    " + joinStrings(r.Files, ", ") + "\n";
  for (const std::string& w : r.Warnings) s += "  warn: " + w + "\n";
  for (const std::string& e : r.Errors) s += "  error: " + e + "\n";
  if (r.OK) {
    const std::string base = fs::path(r.Dir).filename().string();
    s += "  consumers: vorn get " + r.Name + " <path|git@tag>\n";
    s += "             use " + r.Name + "   # then " + r.Name + ".<export>(…)\n";
    s += "  next:      vorn mod check " + base + " --tests\n";
    s += "             vorn test " + base + "\n";
    s += "             vorn mod pack " + base + "\n";
    s += "             # monorepo catalog: add to packages/index.json then vorn packages get " +
         r.Name + "\n";
    s += "  expand:    modules add APIs — native acceleration uses the explicit accelerator ABI\n";
  }
  return s;
}

// Only a package that passes ValidatePackage is packed. Warnings do not block it, but one error
// does, and the formatted report is then returned as the error text.
std::string PackArchive(const std::string& dir, const std::string& outPath) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return ec.message();
  ValidateReport r;
  // A non-empty string means validation could not run at all; an invalid package shows up only in
  // r.OK, so both tests are needed.
  if (std::string err = ValidatePackage(abs.string(), &r); !err.empty()) return err;
  if (!r.OK) return "package invalid — fix: vorn mod check\n" + FormatValidate(r);
  std::string out = outPath;
  // The default name is relative and combines name and version: "greeter" at 0.1.0 gives
  // "greeter-0.1.0.vornpkg.zip", and a package without a version uses 0.0.0.
  if (out.empty()) out = r.Name + "-" + (r.Version.empty() ? "0.0.0" : r.Version) + ".vornpkg.zip";
  // The first two names are also skipped by walkScripts, so scripts in those directories were not
  // validated either.
  return zipDir(abs.string(), out, {"vendor", ".git", "node_modules"});
}

// ---- Scaffolding ----------------------------------------------------------------------

namespace {

std::string writeFile(const std::string& path, const std::string& text) {
  return WriteFileAtomic(path, text, 0644);
}

// Writes the manifest first, then library, helper, readme and test. The first failure among these
// is returned at once, and files already written stay in place.
std::string scaffoldModule(const std::string& root, const std::string& imp,
                           const std::string& display) {
  Manifest m;
  m.name = imp;
  m.version = "0.1.0";
  m.description = display + " — Vorn module";
  m.type = "module";
  m.entry = "lib.vorn";
  // These names must match the pub functions in the lib.vorn text below. If one is renamed in just
  // one place, ValidatePackage rejects the freshly created module.
  m.exports = {"hello", "greet"};
  m.license = "Apache-2.0";
  if (std::string err = SaveManifest(root, &m); !err.empty()) return err;
  // The host is used only in the example commands of the generated comments and readme; nothing is
  // contacted.
  const std::string host = DefaultGitHost();
  std::string lib = "// " + display + " — a Vorn module.\n"
                    "//\n"
                    "// Use it from another project:\n"
                    "//   use " + imp + "\n"
                    "//   " + imp + ".hello(\"world\")\n"
                    "//\n"
                    "// Publish: git tag v0.1.0 && git push --tags, then consumers run\n"
                    "//   vorn get " + imp + " " + host + "/you/" + display + "@v0.1.0\n"
                    "\n"
                    "// When any symbol is pub, only pub symbols are exported.\n"
                    "pub fn hello(name) {\n"
                    "    return \"hello, \" + name + \" from " + imp + "\"\n"
                    "}\n"
                    "\n"
                    "\n"
                    "// Private: consumers cannot import it.\n"
                    "fn shout(s) {\n"
                    "    return s + \"!\"\n"
                    "}\n"
                    "\n"
                    "\n"
                    "pub fn greet(name) {\n"
                    "    return shout(hello(name))\n"
                    "}\n"
                    "\n";
  // The file name has to agree with m.entry above, which is where consumers of the module start.
  if (std::string err = writeFile(root + "/lib.vorn", lib); !err.empty()) return err;
  // A second file to show how a module is split. Its pub function is not part of the package's
  // exports, because ValidatePackage takes those from the entry alone.
  std::string util =
      "// Internal module: lib.vorn can import it with use \"./util.vorn\" as util.\n"
      "pub fn trim(s) {\n"
      "    return s\n"
      "}\n"
      "\n";
  if (std::string err = writeFile(root + "/util.vorn", util); !err.empty()) return err;
  std::string readme =
      "# " + display + "\n\n"
      "An installable library module for other Vorn applications.\n\n"
      "## Use it\n\n"
      "```sh\n"
      "vorn get " + imp + " " + root + "        # local development\n"
      "vorn get " + imp + " " + host + "/you/" + display + "@v0.1.0   # after pushing a tag\n"
      "vorn install\n"
      "```\n\n"
      "```vorn\n"
      "use " + imp + "\n\n\n"
      "fn main {\n"
      "    say(" + imp + ".hello(\"world\"))\n"
      "    say(" + imp + ".greet(\"world\"))\n"
      "}\n"
      "```\n\n"
      "## Author checklist\n\n"
      "1. Edit `lib.vorn`; mark the public API with `pub fn`.\n"
      "2. Split into several files with a relative `use`; only the entry's exports form the "
      "package surface.\n"
      "3. Declare `deps` in `vorn.json`; consumers receive them transitively.\n"
      "4. Set `name`, `version` and `exports` in `vorn.json`.\n"
      "5. Run `vorn mod check`.\n"
      "6. Run `vorn mod check --tests`.\n"
      "7. Run `vorn mod pack`.\n"
      "8. Tag a release and share the git URL, or add the package to a monorepo's "
      "`packages/index.json`.\n\n"
      "Modules extend the language for its users: they `use " + imp +
      "` and call the API — no native plugins needed.\n\n"
      "See https://vorn-lang.org/docs/modules for more.\n";
  if (std::string err = writeFile(root + "/README.md", readme); !err.empty()) return err;
  // The expected text repeats what lib.vorn returns: for a module "greeter", hello("vorn") gives
  // "hello, vorn from greeter". Changing the greeting above means changing it here too.
  std::string test = "// Tests of " + imp + ": run with vorn test.\n"
                     "use \"./lib.vorn\" as mod\n"
                     "\n"
                     "\n"
                     "fn test_hello { test.eq(mod.hello(\"vorn\"), \"hello, vorn from " + imp +
                     "\") }\n"
                     "\n"
                     "\n"
                     "fn test_greet { test.contains(mod.greet(\"x\"), \"hello\") }\n"
                     "\n";
  // The "_test" ending makes isTestVorn recognise the file, so validation counts it as a test
  // instead of parsing it as a module source.
  if (std::string err = writeFile(root + "/" + imp + "_test.vorn", test); !err.empty()) return err;
  (void)writeFile(root + "/.gitignore", "vendor/\n*.vornpkg\n");
  // Reached even when .gitignore could not be written, since that result is discarded and the
  // module works without the file.
  return "";
}

// The manifest shared by both application kinds. It sets neither entry nor exports, as an app is
// run and not imported; the callers differ only in the description suffix they pass.
std::string scaffoldApp(const std::string& root, const std::string& imp, const std::string& display,
                        const std::string& kindDescription) {
  Manifest m;
  m.name = imp;
  m.version = "0.1.0";
  m.description = display + kindDescription;
  m.type = "app";
  return SaveManifest(root, &m);
}

// display is used in the comments and the readme title, while the normalised imp goes into the
// manifest and the greeting. The "$name" in the script text is left for Vorn to fill in when the
// program runs.
std::string scaffoldPlainApp(const std::string& root, const std::string& imp,
                             const std::string& display) {
  if (std::string err = scaffoldApp(root, imp, display, " — Vorn app"); !err.empty()) return err;
  std::string main = "// " + display + " — a Vorn application.\n"
                     "fn main {\n"
                     "    name := \"" + imp + "\"\n"
                     "    say(\"hello from $name\")\n"
                     "}\n"
                     "\n"
                     "// Add a module:\n"
                     "//   vorn get greeter ./packages/greeter   (or a git address)\n"
                     "//   use greeter  then  greeter.hello(\"world\")\n"
                     "\n";
  if (std::string err = writeFile(root + "/main.vorn", main); !err.empty()) return err;
  // This is the last step, so its result serves as the result of the whole function.
  return writeFile(root + "/README.md", "# " + display +
                                            "\n\nVorn application.\n\n```sh\n"
                                            "vorn run main.vorn\n"
                                            "vorn get <module> <path|git>\n"
                                            "vorn install\n```\n");
}

// Everything in the script literal is Vorn source. Escapes are doubled where the script needs
// them, so "\\n" here arrives as \n in main.vorn, and forms such as "$env" or "${time.iso()}" are
// expanded only when the script runs.
std::string scaffoldCLI(const std::string& root, const std::string& imp, const std::string& display) {
  if (std::string err = scaffoldApp(root, imp, display, " — Vorn CLI tool"); !err.empty()) {
    return err;
  }
  // In the layout `vorn fmt` gives it.
  std::string main =
      "// " + display + " — a devops and data tool.\n"
      "//\n"
      "//   vorn run main.vorn -- --help\n"
      "//   vorn run main.vorn -- greet Ada --env prod\n"
      "//   vorn run main.vorn -- lines README.md\n"
      "\n"
      "fn main -> Result[any] {\n"
      "    opts := cli.parse({\n"
      "        \"about\": \"" + imp + " — Vorn CLI\",\n"
      "        \"flags\": {\n"
      "            \"env\": {\n"
      "                \"short\": \"e\",\n"
      "                \"default\": \"dev\",\n"
      "                \"help\": \"environment\",\n"
      "            },\n"
      "            \"verbose\": {\n"
      "                \"short\": \"v\",\n"
      "                \"type\": \"bool\",\n"
      "                \"help\": \"verbose logs on stderr\",\n"
      "            },\n"
      "            \"output\": {\n"
      "                \"short\": \"o\",\n"
      "                \"default\": \"\",\n"
      "                \"help\": \"write result to file\",\n"
      "            },\n"
      "        },\n"
      "    })?\n"
      "    if opts[\"help\"] {\n"
      "        say(opts[\"usage\"])\n"
      "        cli.exit(0)\n"
      "    }\n"
      "    rest := opts[\"args\"]\n"
      "    flags := opts[\"flags\"]\n"
      "    env := flags[\"env\"]\n"
      "    if len(rest) == 0 {\n"
      "        io.eprintln(\"commands: greet | lines | shell | version\")\n"
      "        io.eprintln(opts[\"usage\"])\n"
      "        cli.exit(2)\n"
      "    }\n"
      "    cmd := rest[0]\n"
      "    if flags[\"verbose\"] { io.eprintln(\"${time.iso()} env=$env cmd=$cmd\") }\n"
      "    if cmd == \"version\" { println(\"" + imp + " 0.1.0\") } else if cmd == \"greet\" {\n"
      "        name := if len(rest) > 1 { rest[1] } else { \"world\" }\n"
      "        line := \"hello, $name ($env)\"\n"
      "        say(line)\n"
      "        if flags[\"output\"] != \"\" { fs.write(flags[\"output\"], line + \"\\n\")? }\n"
      "    } else if cmd == \"lines\" {\n"
      "        if len(rest) < 2 { cli.die(\"usage: lines <file>\") }\n"
      "        file := rest[1]\n"
      "        text := fs.read(file)?\n"
      "        say(\"$file: ${len(str.lines(text))} lines\")\n"
      "    } else if cmd == \"shell\" {\n"
      "        if len(rest) < 2 { cli.die(\"usage: shell <command> [args...]\") }\n"
      "        r := sh.shell(str.join(slice(rest, 1, len(rest)), \" \"))?\n"
      "        print(r[\"stdout\"])\n"
      "        io.eprint(r[\"stderr\"])\n"
      "        if r[\"code\"] != 0 { cli.exit(r[\"code\"]) }\n"
      "    } else { cli.die(\"unknown command: $cmd\") }\n"
      "    return Ok(unit)\n"
      "}\n"
      "\n";
  // The script must be written for the scaffold to succeed. The .gitignore that follows is
  // optional, and its result is ignored.
  if (std::string err = writeFile(root + "/main.vorn", main); !err.empty()) return err;
  (void)writeFile(root + "/.gitignore", "vendor/\n");
  return writeFile(root + "/README.md",
                   "# " + display +
                       "\n\nA CLI tool for devops and data work.\n\n```sh\n"
                       "vorn run main.vorn -- --help\n"
                       "vorn run main.vorn -- greet Ada --env prod\n"
                       "vorn run main.vorn -- lines README.md\n"
                       "vorn run main.vorn -- shell -- uname -s\n```\n\n"
                       "See https://vorn-lang.org/docs/stdlib/cli for the cli package.\n");
}

}  // namespace

// Validates the name and kind, prepares the directory, then hands over to the scaffolder for that
// kind. rootOut is written only on success.
std::string Scaffold(const ScaffoldOptions& opts, std::string* rootOut) {
  const std::string display = trim(opts.Name);
  if (display.empty()) return "name required";
  // Two forms of the name are kept. "Http-Util" creates the directory "Http-Util", while the
  // package is called "http_util", which can be written after "use".
  std::string imp = display;
  for (char& c : imp) {
    // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
    // of non-ASCII text can be when char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-' || c == ' ') c = '_';
  }
  // Only case, dashes and spaces were changed, so every other character of the name reaches this
  // check as typed. A bad character in the directory name is therefore caught here as well, before
  // anything is created.
  if (!validPkgName(imp)) {
    return "invalid name " + runtime::QuoteString(imp) +
           " — use lowercase letters, digits, underscore (e.g. greeter, http_util)";
  }
  std::string kind = opts.Kind;
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Aliases are folded into three kinds, and an empty kind means module. Past the check below,
  // kind is exactly "module", "app" or "cli".
  if (kind.empty() || kind == "package" || kind == "lib") kind = "module";
  if (kind == "tool" || kind == "ctl") kind = "cli";
  if (kind != "module" && kind != "app" && kind != "cli") return "kind must be module, app, or cli";
  std::error_code ec;
  // Only current_path can set ec here; a directory given by the caller is used as it is, so a
  // relative one gives a relative root.
  fs::path parent = opts.Dir.empty() ? fs::current_path(ec) : fs::path(opts.Dir);
  if (ec) return ec.message();
  const std::string root = (parent / display).string();
  // An existing but empty directory is accepted. Force only skips this check: nothing is deleted,
  // so files the scaffold does not write itself remain.
  if (fs::is_directory(root, ec) && !fs::is_empty(root, ec) && !opts.Force) {
    return root + " already exists (use --force)";
  }
  // Also creates missing parents, and a directory that already exists is not an error. The call
  // sets ec anew, so whatever the probe above left in it has no effect.
  fs::create_directories(root, ec);
  if (ec) return "mkdir " + root + ": " + ec.message();
  // The last branch can only be "cli", because other kinds were refused above. A new kind needs
  // both that check and this choice extended.
  std::string err = kind == "module" ? scaffoldModule(root, imp, display)
                    : kind == "app"  ? scaffoldPlainApp(root, imp, display)
                                     : scaffoldCLI(root, imp, display);
  if (!err.empty()) return err;
  *rootOut = root;
  return "";
}

}  // namespace vorn::pkgman
