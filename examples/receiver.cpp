// tessary-example-receiver: what a main application does with a package from tessary-share.
//
// The desktop opens it with the package directory as its one argument (Exec=... %f). It checks
// the package (Info.json parses; every "filename" it lists is a file in Files/) and prints the
// manifest and the files. A real application would import the files and then delete the
// package, which now belongs to it; the example leaves it in place so that you can look.
//
// With TESSARY_EXAMPLE_RECEIPT set, the report goes to that file instead of standard output,
// written in one go once the check is done (the demo waits for it).
//
// Exit status: 0 the package is sound, 1 it is not, 2 usage error.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Report {
  std::ostringstream text;
  int problems = 0;

  void problem(const std::string& what) {
    text << "  PROBLEM: " << what << "\n";
    ++problems;
  }
};

// A name inside Files/ must be a plain file name: no folder, no way out of the package.
bool isBareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void check(const fs::path& package, Report& report) {
  report.text << "Tessary example receiver: received " << package << "\n";
  std::error_code error;
  if (!fs::is_directory(package, error)) {
    report.problem("the argument is not a directory");
    return;
  }

  const fs::path manifestPath = package / "Info.json";
  std::ifstream manifestFile(manifestPath, std::ios::binary);
  if (!manifestFile) {
    report.problem("no Info.json in the package");
    return;
  }
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(manifestFile);
  } catch (const nlohmann::json::exception& parseError) {
    report.problem(std::string("Info.json does not parse: ") + parseError.what());
    return;
  }
  report.text << "\nInfo.json:\n" << manifest.dump(2) << "\n\n";

  if (!manifest.is_object()) {
    report.problem("Info.json is not a JSON object");
    return;
  }
  if (!manifest.contains("note") || !manifest["note"].is_string())
    report.problem("\"note\" is missing or not a string");
  if (!manifest.contains("files") || !manifest["files"].is_array()) {
    report.problem("\"files\" is missing or not an array");
    return;
  }

  const fs::path filesFolder = package / "Files";
  std::set<std::string> listed;
  report.text << "Files:\n";
  std::size_t number = 0;
  for (const auto& entry : manifest["files"]) {
    ++number;
    if (!entry.is_object() || !entry.contains("filename") || !entry["filename"].is_string()) {
      report.problem("entry " + std::to_string(number) + " has no \"filename\" string");
      continue;
    }
    const std::string filename = entry["filename"];
    if (!isBareName(filename)) {
      report.problem("entry " + std::to_string(number) + ": \"" + filename +
                     "\" is not a plain file name");
      continue;
    }
    listed.insert(filename);
    const fs::path file = filesFolder / filename;
    if (!fs::is_regular_file(file, error)) {
      report.problem("entry " + std::to_string(number) + ": Files/" + filename + " does not exist");
      continue;
    }
    report.text << "  " << number << ". Files/" << filename << " (" << fs::file_size(file, error)
                << " bytes)";
    for (const char* key : {"name", "title", "url"}) {
      if (entry.contains(key))
        report.text << "\n     " << key << ": " << entry[key].dump();
    }
    report.text << "\n";
  }
  if (number == 0)
    report.text << "  (none)\n";

  // Files the manifest does not mention are not an error, but worth knowing about.
  for (const auto& present : fs::directory_iterator(filesFolder, error)) {
    const std::string name = present.path().filename().string();
    if (!listed.count(name))
      report.text << "  note: Files/" << name << " is not listed in Info.json\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tessary-example-receiver PACKAGE\n"
              << "(expected exactly one argument, got " << argc - 1 << ")\n";
    return 2;
  }
  Report report;
  check(argv[1], report);
  report.text << (report.problems == 0
                      ? std::string("\nThe package is sound.\n")
                      : "\nThe package has " + std::to_string(report.problems) + " problem(s).\n");

  const char* receipt = std::getenv("TESSARY_EXAMPLE_RECEIPT");
  if (receipt != nullptr && *receipt != '\0') {
    // Written under another name and renamed, so that whoever waits for the file sees all of it.
    const std::string partial = std::string(receipt) + ".partial";
    std::ofstream(partial, std::ios::binary) << report.text.str();
    std::rename(partial.c_str(), receipt);
  } else {
    std::cout << report.text.str();
  }
  return report.problems == 0 ? 0 : 1;
}
