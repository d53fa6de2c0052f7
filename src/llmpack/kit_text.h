// Text helpers shared by the training-data pack, the bundles and the fine-tuning runs.
#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace vorn::llmpack {

// ASCII lower case.
std::string LowerASCII(std::string_view s);

// A JSON string literal of the kit's writers: '<', '>' and '&' written as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, other non-ASCII text as UTF-8.
std::string JSONQuote(std::string_view s);

// Writes `data` to `path`, created or truncated. With `exact`, the file gets exactly
// `mode` even when it existed; otherwise `mode` applies, before the file-creation mask,
// only to a new file. The error names the path.
runtime::HostErr WriteFileMode(const std::string& path, std::string_view data, unsigned mode,
                               bool exact);

// Creates the directory and its missing parents with rwxr-xr-x before the file-creation
// mask; the error names the path.
runtime::HostErr MakeDirs(const std::string& path);

// The Python packages of local training, one per line.
extern const std::string_view kTrainRequirements;

// Makes the training commands use `jsonl` as the built-in corpus (the embedded one again
// for a null view); the text must outlive its use. For tests of invalid corpora.
void ReplaceCorpusForTesting(std::string_view jsonl);

}  // namespace vorn::llmpack
