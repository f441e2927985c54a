#pragma once

// A document portal whose every answer the test chooses (document_portal.py beside this file,
// TESSARY_SCRIPTED_PORTAL): errors, replies of the wrong type, documents that are not there, and
// silence.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/testing/SpawnedProcess.h"

namespace tessary::desktop::testing {

struct PortalScript {
  // How Properties.Get("version") is answered: "reply", "string", "silent" or "error:NAME".
  std::string versionMode = "reply";
  unsigned version = 4;
  // How AddFull is answered: "reply", "string-mount", "no-ids", "signature", "silent" or
  // "error:NAME".
  std::string addMode = "reply";
  // How Info is answered: "reply", "other-path", "no-app", "silent" or "error:NAME".
  std::string infoMode = "reply";
  // The document it answers, "none" for one it does not show.
  std::string id = "4f2a9c1e";
};

class ScriptedPortal {
 public:
  // Owns the portal's name on the bus at `busAddress`, showing its documents below `mount`.
  ScriptedPortal(const std::string& busAddress, const std::filesystem::path& mount,
                 const std::filesystem::path& record, const PortalScript& script)
      : record_(record),
        process_({"/usr/bin/python3", TESSARY_SCRIPTED_PORTAL, "--address", busAddress, "--record",
                  record.string(), "--mount", mount.string(), "--version-mode", script.versionMode,
                  "--version", std::to_string(script.version), "--add-mode", script.addMode,
                  "--info-mode", script.infoMode, "--id", script.id}) {
    if (process_.readLine() != "ready")
      throw std::runtime_error("the scripted document portal did not start");
  }

  // The calls it got so far, in order.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty())
        calls.push_back(nlohmann::json::parse(line));
    }
    return calls;
  }

 private:
  std::filesystem::path record_;
  SpawnedProcess process_;
};

}  // namespace tessary::desktop::testing
