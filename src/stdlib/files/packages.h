// The file and data-format packages: JSON, JSONL, YAML, TOML, INI, CSV and XML readers
// and writers, files and streams, archives and compression, digests and encodings,
// HTML, MIME, binary records, pickles and e-mail.
// This header declares their builders for the package table.
#pragma once

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

runtime::Value packageArchive();
runtime::Value packageBase64();
runtime::Value packageBinstruct();
runtime::Value packageCSV();
runtime::Value packageCompress();
runtime::Value packageCrypto();
runtime::Value packageEmail(runtime::Env* env);
runtime::Value packageEncoding();
runtime::Value packageFS();
runtime::Value packageHTML();
runtime::Value packageINI();
runtime::Value packageIO(runtime::Env* env);
runtime::Value packageJSON();
runtime::Value packageJSONL(runtime::Env* env);
runtime::Value packageMIME();
runtime::Value packagePickle();
runtime::Value packageTOML();
runtime::Value packageXML();
runtime::Value packageYAML();

}  // namespace vorn::stdlib
