// Bytes per second of log-line redaction: our PCRE2 redact() against ICU's regular expressions
// (the reference engine) and std::regex with the ECMAScript forms of the same patterns.
//
// Three kinds of input: typical log lines, lines dense with secrets, and 1 MB texts on which a
// backtracking engine may go quadratic. ICU and std::regex get an adversarial text cut down to
// kCappedSize where the whole would take ICU minutes or overflow std::regex's stack; the label
// says so. Run a Release build for figures.
#include <benchmark/benchmark.h>

#include <regex>
#include <string>
#include <vector>

#include "log/Redact.h"
#include "log/RedactIcu.h"

namespace {

constexpr std::size_t kAdversarialSize = 1 << 20;
constexpr std::size_t kCappedSize = 2 << 10;

const std::vector<std::string> kTypicalLines = {
    "ShareExtension: stored 28z4atz8kd1d792p89k185u000.pdf",
    "ShareExtension: package 3k9x2m7qpbv4n8t1zr6yw0h5cd.tessary-package created in temporary "
    "storage",
    "ShareExtension: 3 slots",
    "ShareExtension: loaded file Quarterly Report 2024 (final).pdf as "
    "9c2m4x7qpbv4n8t1zr6yw0h5c.pdf",
    "ShareExtension: could not copy /tmp/item-3Xa9/Invoice-0042.pdf: No space left on device",
    "ShareExtension: link https://example.org/articles/2024/05/17/how-to-file-documents?ref=share",
    "ShareExtension manifest: {\"files\":[{\"name\":\"28z4atz8kd1d792p89k185u000.pdf\"}]}",
    "ShareExtension: opening package with com.example.tessary (4 files, 1 link)",
};

const std::vector<std::string> kDenseLines = {
    "mail from alice@example.com to bob.smith+tag@mail.example.org about the contract",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N",
    "login user=carol password: hunter2 api_key=AKIA1234567890 secret='s3cr3t' from /Users/carol/",
    "stored /Users/carol/Documents/tax.pdf token: 8f2a91 credential=\"x y\" APIKEY: zz",
};

std::string repeat(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size)
    out += unit;
  return out;
}

// Where a comparison engine cannot take 1 MB, it gets the same kind of text kCappedSize bytes
// long. Both flags were found by running the engines: ICU takes minutes on a long run of pattern
// characters, and std::regex recurses once per character of such a run.
struct Adversarial {
  const char* name;
  std::string (*make)(std::size_t size);
  bool icuQuadratic;
  bool stdRegexOverflows;
};

const Adversarial kAdversarial[] = {
    {"letters_at_letters",
     [](std::size_t n) { return std::string(n / 2, 'a') + "@" + std::string(n / 2, 'b'); }, true,
     true},
    {"many_at", [](std::size_t n) { return repeat("a@", n); }, false, false},
    {"many_addresses", [](std::size_t n) { return repeat("a@b.cc ", n); }, false, false},
    {"domain_dots", [](std::size_t n) { return "x@" + repeat("a.", n); }, true, true},
    {"many_eyJ", [](std::size_t n) { return repeat("eyJ", n); }, true, true},
    {"spaced_eyJ", [](std::size_t n) { return repeat("eyJ ", n); }, false, false},
    {"eyJ_two_parts", [](std::size_t n) { return repeat("eyJaaaaaaaaaa.bbbbbbbbbb ", n); }, false,
     false},
    {"many_key_words", [](std::size_t n) { return repeat("tokenpassword", n); }, true, true},
    {"key_words_and_separators", [](std::size_t n) { return repeat("secret: \"'=", n); }, false,
     false},
    {"key_word_then_spaces", [](std::size_t n) { return "password" + std::string(n, ' '); }, false,
     true},
    {"key_word_then_long_value", [](std::size_t n) { return "token: " + std::string(n, 'a'); },
     true, true},
    {"values_ending_at_key_words", [](std::size_t n) { return repeat("token=a", n); }, true, true},
};

std::string redactWithStdRegex(const std::string& text) {
  static const std::regex email(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  static const std::regex token(R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})");
  static const std::regex secret(
      R"((bearer|token|api[_-]?key|password|secret|credential)[\s:="']+\S+)",
      std::regex::ECMAScript | std::regex::icase);
  std::string out = std::regex_replace(text, email, "<email>");
  out = std::regex_replace(out, token, "<token>");
  out = std::regex_replace(out, secret, "$1=<redacted>");
  const std::string needle = "/Users/demo/";
  for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 14))
    out.replace(at, needle.size(), "/Users/<user>/");
  return out;
}

template <typename Redact>
void runLines(benchmark::State& state, const std::vector<std::string>& lines, Redact redact) {
  std::size_t bytes = 0;
  for (const auto& line : lines)
    bytes += line.size();
  for (auto _ : state) {
    for (const auto& line : lines)
      benchmark::DoNotOptimize(redact(line));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <typename Redact>
void runText(benchmark::State& state, const std::string& text, Redact redact) {
  for (auto _ : state)
    benchmark::DoNotOptimize(redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The home folder: none of the lines above lies in it.
constexpr std::string_view kHomeFolder = "/home/demo";

std::string ours(const std::string& text) {
  return tessary::log::redact(text, kHomeFolder);
}
std::string icu(const std::string& text) {
  return tessary::log::redactWithIcu(text, kHomeFolder);
}

void registerAll() {
  using benchmark::RegisterBenchmark;
  const struct {
    const char* name;
    const std::vector<std::string>* lines;
  } lineSets[] = {{"typical", &kTypicalLines}, {"dense", &kDenseLines}};
  for (const auto& set : lineSets) {
    RegisterBenchmark((std::string("redact/") + set.name).c_str(),
                      [lines = set.lines](benchmark::State& s) { runLines(s, *lines, ours); });
    RegisterBenchmark((std::string("icu/") + set.name).c_str(),
                      [lines = set.lines](benchmark::State& s) { runLines(s, *lines, icu); });
    RegisterBenchmark(
        (std::string("std_regex/") + set.name).c_str(),
        [lines = set.lines](benchmark::State& s) { runLines(s, *lines, redactWithStdRegex); });
  }
  for (const auto& input : kAdversarial) {
    const std::string full = input.make(kAdversarialSize);
    const std::string capped = input.make(kCappedSize);
    const auto adversarial = [&input](const char* engine, bool cap) {
      return std::string(engine) + (cap ? "/adversarial_capped_2KB/" : "/adversarial_1MB/") +
             input.name;
    };
    RegisterBenchmark(adversarial("redact", false).c_str(), [full](benchmark::State& s) {
      runText(s, full, ours);
    })->Unit(benchmark::kMillisecond);
    RegisterBenchmark(
        adversarial("icu", input.icuQuadratic).c_str(),
        [text = input.icuQuadratic ? capped : full, cap = input.icuQuadratic](benchmark::State& s) {
          if (cap)
            s.SetLabel("capped at 2 KB: quadratic, minutes on 1 MB");
          runText(s, text, icu);
        })
        ->Unit(benchmark::kMillisecond);
    if (!input.stdRegexOverflows) {
      RegisterBenchmark(adversarial("std_regex", false).c_str(), [full](benchmark::State& s) {
        runText(s, full, redactWithStdRegex);
      })->Unit(benchmark::kMillisecond);
      continue;
    }
    RegisterBenchmark(adversarial("std_regex", true).c_str(), [capped](benchmark::State& s) {
      s.SetLabel("capped at 2 KB: fails on long inputs (stack overflow)");
      runText(s, capped, redactWithStdRegex);
    })->Unit(benchmark::kMillisecond);
    RegisterBenchmark(adversarial("std_regex", false).c_str(), [](benchmark::State& s) {
      s.SkipWithError("std::regex fails on long inputs (stack overflow)");
      for (auto _ : s) {
      }
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
