// Static inference entry points for the check command.
#include "parse/parser.h"
#include "vorn/vorn.h"

namespace vorn {

// Parse errors are moved into Err and inference is skipped, leaving Info empty. Errors from
// inference are copied into Err, so the caller can still read them in Info.Diags as well.
InferResult InferSource(std::string_view file, std::string_view source) {
  InferResult r;
  parse::FileResult parsed = parse::ParseFile(file, source);
  if (parsed.errs.HasErrors()) {
    r.Err = std::make_shared<DiagnosticsError>(std::move(parsed.errs));
    return r;
  }
  r.Info = types::Infer(parsed.file);
  if (r.Info.Diags.HasErrors()) r.Err = std::make_shared<DiagnosticsError>(r.Info.Diags);
  return r;
}

InferResult InferFile(const std::string& path) {
  std::string source;
  // A failed read returns before parsing, with an empty Info.
  if (runtime::HostErr err = ReadFileText(path, &source)) return InferResult{{}, std::move(err)};
  return InferSource(path, source);
}

}  // namespace vorn
