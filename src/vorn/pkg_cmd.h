// The project and package commands: init, get, install, list, new, mod, packages,
// publish, registry, outdated and upgrade. Each takes
// the words after its command word and returns the exit code.
#pragma once

#include <string>
#include <vector>

namespace vorn {

int cmdInit(const std::vector<std::string>& args);
int cmdGet(const std::vector<std::string>& args);
int cmdInstall(const std::vector<std::string>& args);
int cmdList(const std::vector<std::string>& args);
int cmdNew(const std::vector<std::string>& args);
int cmdMod(const std::vector<std::string>& args);
int cmdPackages(const std::vector<std::string>& args);
int cmdPublish(const std::vector<std::string>& args);
int cmdRegistry(const std::vector<std::string>& args);
int cmdOutdated(const std::vector<std::string>& args);
int cmdUpgrade(const std::vector<std::string>& args);

}  // namespace vorn
