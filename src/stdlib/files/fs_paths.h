// The members of the `fs` package that work on path names and whole trees (fs_paths.cpp);
// fs.cpp registers them among the file members.
#pragma once

#include "runtime/value.h"

namespace vorn::stdlib::fspaths {

runtime::Outcome stem(runtime::Args a);
runtime::Outcome withSuffix(runtime::Args a);
runtime::Outcome parents(runtime::Args a);
runtime::Outcome list(runtime::Args a);
runtime::Outcome join(runtime::Args a);
runtime::Outcome cwd(runtime::Args a);
runtime::Outcome abs(runtime::Args a);
runtime::Outcome base(runtime::Args a);
runtime::Outcome dir(runtime::Args a);
runtime::Outcome ext(runtime::Args a);
runtime::Outcome glob(runtime::Args a);
runtime::Outcome walk(runtime::Args a);
runtime::Outcome rel(runtime::Args a);
runtime::Outcome splitext(runtime::Args a);
runtime::Outcome norm(runtime::Args a);
runtime::Outcome expanduser(runtime::Args a);
runtime::Outcome copyTree(runtime::Args a);
runtime::Outcome fnmatch(runtime::Args a);
runtime::Outcome rglob(runtime::Args a);

}  // namespace vorn::stdlib::fspaths
