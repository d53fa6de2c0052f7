// HTML templates with contextual escaping: a set of files parsed together, each file a
// template named by its base name, {{define}} adding more. Actions: {{.a.b}}, {{.}},
// {{if}}/{{else}}/{{end}}, {{range}}/{{else}}/{{end}}, {{with}}, {{template "n" .}} and
// comments {{/* */}}. Values are escaped for the place they land in: HTML text,
// attribute values, URL attributes and script bodies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stdlib/common/helpers.h"

namespace vorn::stdlib::web {

struct TemplateNode;

class TemplateSet {
 public:
  // Parses every file matching dir/*.html; false with the failure in *err.
  static bool ParseDir(const std::string& dir, std::shared_ptr<const TemplateSet>* out,
                       std::string* err);
  // Executes the named template; false with the failure in *err.
  bool Execute(const std::string& name, const Plain& data, std::string* out,
               std::string* err) const;

  std::map<std::string, std::shared_ptr<TemplateNode>, std::less<>> named;
};

}  // namespace vorn::stdlib::web
