// bench_report: reads the JSON that the benchmark programs write with --benchmark_out and prints
// what is ours to judge: each figure that has a target, with the ratio against what the target
// names; the posts against cp(1), the shell script and the floors; and a table of how a post
// grows with its files. How our libraries compare with the others measured beside them (spdlog,
// ICU, std::regex, libuuid, cp -r) is Google Benchmark's compare.py's to tell, which scripts/bench
// runs after this.
//
//   bench_report [--out FILE] RESULT.json...
//
// Figures are medians over repetitions when the run had them; for post_bench, medians and the
// p10-p90 spread over every run of every repetition. A ratio says how many times as fast as the
// alternative we are: above 1 we are faster. A floor's cell also gives its time as a share of the
// first alternative's. A target is judged against the alternative it names, often the floor. The
// exit status is 1 when one of our own figures is missing or failed (a package not handed over,
// say), so that a broken program cannot hide behind a table; a missed target only shows as such
// in the table. Rows that need what a machine may lack (an ext4 with a journal to mount, GNOME
// Files' development files) say "not run" when their benchmark is absent.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Result {
  std::optional<std::string> error;
  double realTimeNs = 0;
  std::map<std::string, double> counters;
  std::string label;
};

// A benchmark's name without what Google Benchmark appends for its settings; the thread count
// stays, since it tells rows apart.
std::string baseName(const std::string& runName) {
  std::string out;
  std::stringstream parts(runName);
  for (std::string part; std::getline(parts, part, '/');) {
    const bool setting = part == "real_time" || part == "manual_time" || part == "process_time" ||
                         part.starts_with("iterations:") || part.starts_with("repeats:") ||
                         part.starts_with("min_time:") || part.starts_with("min_warmup_time:");
    if (!setting)
      out += (out.empty() ? "" : "/") + part;
  }
  return out;
}

double nanoseconds(double value, const std::string& unit) {
  if (unit == "us")
    return value * 1e3;
  if (unit == "ms")
    return value * 1e6;
  if (unit == "s")
    return value * 1e9;
  return value;
}

// Google Benchmark writes NaN and infinities bare (the coefficient of variation of a counter that
// is always 0, say), which is not JSON; they become null.
std::string withoutNonNumbers(std::istream& in) {
  std::string text;
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.rfind(": ");
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 2);
      const bool comma = !value.empty() && value.back() == ',';
      if (comma)
        value.pop_back();
      if (value == "NaN" || value == "nan" || value == "-nan" || value == "inf" ||
          value == "-inf" || value == "Infinity" || value == "-Infinity")
        line = line.substr(0, colon + 2) + "null" + (comma ? "," : "");
    }
    text += line;
    text += '\n';
  }
  return text;
}

class Results {
 public:
  void load(const std::string& path) {
    std::ifstream in(path);
    if (!in)
      throw std::runtime_error("cannot read " + path);
    const json document = json::parse(withoutNonNumbers(in));
    if (context_.is_null() && document.contains("context"))
      context_ = document["context"];
    std::map<std::string, Result> singles;
    std::map<std::string, Result> pooled;
    for (const json& entry : document.value("benchmarks", json::array())) {
      const std::string name = baseName(entry.value("run_name", entry.value("name", "")));
      const std::string type = entry.value("run_type", "iteration");
      if (entry.value("error_occurred", false)) {
        Result& failed = singles[name];
        failed.error = entry.value("error_message", "failed");
        continue;
      }
      const std::string aggregate = entry.value("aggregate_name", "");
      if (type == "aggregate" && aggregate == "pooled") {
        pooled[name] = parse(entry);
        continue;
      }
      if (type == "aggregate" && aggregate != "median")
        continue;
      Result result = parse(entry);
      if (type == "aggregate")
        medians_[name] = std::move(result);
      else if (!singles.contains(name) || !singles[name].error)
        singles[name] = std::move(result);  // the last repetition, when there are no medians
    }
    for (auto& [name, result] : singles) {
      if (!medians_.contains(name) || result.error)
        medians_[name] = std::move(result);
    }
    // Percentiles over every run of every repetition (post_bench's ours_p90_s and the like) come
    // from the last repetition, which saw them all; their median over repetitions would not be a
    // percentile of anything.
    for (auto& [name, result] : pooled) {
      const auto it = medians_.find(name);
      if (it == medians_.end() || it->second.error)
        continue;
      for (const auto& [key, value] : result.counters) {
        if (isPercentile(key))
          it->second.counters[key] = value;
      }
    }
  }

  static bool isPercentile(const std::string& counter) {
    return counter.ends_with("_p10_s") || counter.ends_with("_p50_s") ||
           counter.ends_with("_p90_s");
  }

  const Result* find(const std::string& name) const {
    const auto it = medians_.find(name);
    return it == medians_.end() ? nullptr : &it->second;
  }

  std::vector<std::string> namesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& [name, result] : medians_) {
      if (name.starts_with(prefix))
        names.push_back(name);
    }
    return names;
  }

  const json& context() const { return context_; }

 private:
  static Result parse(const json& entry) {
    Result result;
    result.realTimeNs =
        nanoseconds(entry.value("real_time", 0.0), entry.value("time_unit", std::string("ns")));
    result.label = entry.value("label", "");
    static const std::vector<std::string> notCounters = {
        "real_time",        "cpu_time", "iterations",   "repetitions",
        "repetition_index", "threads",  "family_index", "per_family_instance_index"};
    for (const auto& [key, value] : entry.items()) {
      if (value.is_number() &&
          std::find(notCounters.begin(), notCounters.end(), key) == notCounters.end())
        result.counters[key] = value.get<double>();
    }
    return result;
  }

  std::map<std::string, Result> medians_;
  json context_;
};

// What one figure reads from a result, and how it is shown.
// timePerItem is a time read from items per second, for a benchmark whose iteration does the
// work of many items. oursTime, theirsTime, floorTime and theirsMemory are the figures of a
// benchmark that runs ours, the alternative and the floor in turns (post_bench): the median over
// all its runs where it has one, else the mean; wayTime and directTime those of a way in and of
// the direct post beside it (entry_points_bench). oursCpu, theirsCpu and floorCpu are the mean
// CPU time (user and system) of a run of each side.
enum class Kind {
  time,
  timePerItem,
  oursTime,
  theirsTime,
  floorTime,
  wayTime,
  directTime,
  oursCpu,
  theirsCpu,
  floorCpu,
  itemRate,
  byteRate,
  memory,
  theirsMemory,
  floorMemory
};

bool isCpu(Kind kind) {
  return kind == Kind::oursCpu || kind == Kind::theirsCpu || kind == Kind::floorCpu;
}

bool isTime(Kind kind) {
  return kind == Kind::time || kind == Kind::timePerItem || kind == Kind::oursTime ||
         kind == Kind::theirsTime || kind == Kind::floorTime || kind == Kind::wayTime ||
         kind == Kind::directTime;
}

bool isMemory(Kind kind) {
  return kind == Kind::memory || kind == Kind::theirsMemory || kind == Kind::floorMemory;
}

// The counters' prefix of one side of a benchmark that runs its sides in turns, or nothing.
const char* sideOf(Kind kind) {
  switch (kind) {
    case Kind::oursTime:
    case Kind::oursCpu:
      return "ours";
    case Kind::theirsTime:
    case Kind::theirsCpu:
      return "theirs";
    case Kind::floorTime:
    case Kind::floorCpu:
      return "floor";
    case Kind::wayTime:
      return "way";
    case Kind::directTime:
      return "direct";
    default:
      return nullptr;
  }
}

bool comparable(Kind a, Kind b) {
  return a == b || (isTime(a) && isTime(b)) || (isCpu(a) && isCpu(b));
}

std::string format(double value, const char* unit) {
  char text[64];
  const int digits = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  std::snprintf(text, sizeof text, "%.*f %s", digits, value, unit);
  return text;
}

std::string show(Kind kind, double value) {
  switch (kind) {
    case Kind::time:
    case Kind::timePerItem:
    case Kind::oursTime:
    case Kind::theirsTime:
    case Kind::floorTime:
    case Kind::wayTime:
    case Kind::directTime:
    case Kind::oursCpu:
    case Kind::theirsCpu:
    case Kind::floorCpu:
      if (value < 1e3)
        return format(value, "ns");
      if (value < 1e6)
        return format(value / 1e3, "µs");
      if (value < 1e9)
        return format(value / 1e6, "ms");
      return format(value / 1e9, "s");
    case Kind::itemRate:
      if (value >= 1e6)
        return format(value / 1e6, "M/s");
      if (value >= 1e3)
        return format(value / 1e3, "k/s");
      return format(value, "/s");
    case Kind::byteRate:
      if (value >= 1024.0 * 1024 * 1024)
        return format(value / (1024.0 * 1024 * 1024), "GiB/s");
      return format(value / (1024.0 * 1024), "MiB/s");
    case Kind::memory:
    case Kind::theirsMemory:
    case Kind::floorMemory:
      return format(value, "MiB");
  }
  return "";
}

// "1.2–3.4 ms", or "800 µs–1.20 ms" when the ends differ in unit.
std::string showRange(Kind kind, double low, double high) {
  const std::string from = show(kind, low);
  const std::string to = show(kind, high);
  const std::size_t fromUnit = from.rfind(' ');
  const std::size_t toUnit = to.rfind(' ');
  if (fromUnit != std::string::npos && toUnit != std::string::npos &&
      from.substr(fromUnit) == to.substr(toUnit))
    return from.substr(0, fromUnit) + "–" + to;
  return from + "–" + to;
}

std::optional<double> valueOf(Kind kind, const Result& result) {
  auto counter = [&](const char* name) -> std::optional<double> {
    const auto it = result.counters.find(name);
    if (it == result.counters.end())
      return std::nullopt;
    return it->second;
  };
  switch (kind) {
    case Kind::time:
      return result.realTimeNs;
    case Kind::timePerItem: {
      const std::optional<double> rate = counter("items_per_second");
      if (!rate || *rate <= 0)
        return std::nullopt;
      return 1e9 / *rate;
    }
    case Kind::itemRate:
      return counter("items_per_second");
    case Kind::byteRate:
      return counter("bytes_per_second");
    case Kind::oursTime:
    case Kind::theirsTime:
    case Kind::floorTime:
    case Kind::wayTime:
    case Kind::directTime: {
      const std::string side = sideOf(kind);
      std::optional<double> seconds = counter((side + "_p50_s").c_str());
      if (!seconds && kind == Kind::oursTime)
        return result.realTimeNs;
      if (!seconds)
        seconds = counter((side + "_s").c_str());
      if (!seconds)
        return std::nullopt;
      return *seconds * 1e9;
    }
    case Kind::oursCpu:
    case Kind::theirsCpu:
    case Kind::floorCpu: {
      const std::optional<double> seconds = counter((std::string(sideOf(kind)) + "_cpu_s").c_str());
      if (!seconds)
        return std::nullopt;
      return *seconds * 1e9;
    }
    case Kind::memory:
      return counter("maxrss_MiB");
    case Kind::theirsMemory:
      return counter("theirs_maxrss_MiB");
    case Kind::floorMemory:
      return counter("floor_maxrss_MiB");
  }
  return std::nullopt;
}

// A figure: one benchmark, or the worst of a group of them (the slowest adversarial input).
struct Source {
  Source(std::string prefixOrName, bool worst = false)
      : name(std::move(prefixOrName)), worstOfGroup(worst) {}
  std::string name;
  bool worstOfGroup;  // `name` is then a prefix
};

struct Figure {
  std::optional<double> value;
  std::string text;  // the value as shown, or why there is none
  std::string note;  // which member of a group it came from; a label
  bool failed = false;
  std::optional<double> p10;  // the spread over all runs, where the benchmark keeps it
  std::optional<double> p90;
};

// The 10th and 90th percentiles of one side of a post_bench benchmark, in nanoseconds.
std::optional<std::pair<double, double>> spreadOf(Kind kind, const Result& result) {
  const char* side = sideOf(kind);
  if (side == nullptr || isCpu(kind))
    return std::nullopt;
  const auto p10 = result.counters.find(std::string(side) + "_p10_s");
  const auto p90 = result.counters.find(std::string(side) + "_p90_s");
  if (p10 == result.counters.end() || p90 == result.counters.end())
    return std::nullopt;
  return std::make_pair(p10->second * 1e9, p90->second * 1e9);
}

bool higherIsBetter(Kind kind) {
  return kind == Kind::itemRate || kind == Kind::byteRate;
}

Figure failure(std::string why) {
  Figure out;
  out.text = std::move(why);
  out.failed = true;
  return out;
}

Figure figure(const Results& results, Kind kind, const Source& source) {
  Figure out;
  std::vector<std::string> names = {source.name};
  if (source.worstOfGroup)
    names = results.namesStartingWith(source.name);
  if (names.empty()) {
    out.text = "missing";
    out.failed = true;
    return out;
  }
  for (const std::string& name : names) {
    const Result* result = results.find(name);
    if (result == nullptr) {
      out = failure("missing");
      return out;
    }
    if (result->error) {
      out = failure("fails: " + *result->error);
      return out;
    }
    const std::optional<double> value = valueOf(kind, *result);
    if (!value) {
      out = failure("no figure");
      return out;
    }
    const bool worse =
        !out.value || (higherIsBetter(kind) ? *value < *out.value : *value > *out.value);
    if (worse) {
      out.value = value;
      if (const auto spread = spreadOf(kind, *result)) {
        out.p10 = spread->first;
        out.p90 = spread->second;
      }
      // post_bench's labels only name the alternative, which the table names already.
      out.note = source.worstOfGroup                     ? name.substr(source.name.size())
                 : result->label.starts_with("against ") ? std::string()
                                                         : result->label;
    }
  }
  out.text = show(kind, *out.value);
  if (out.p10 && out.p90)
    out.text += ", p10–p90 " + showRange(kind, *out.p10, *out.p90);
  if (!out.note.empty())
    out.text += " (" + out.note + ")";
  return out;
}

// How many times as fast as the alternative ours is.
std::optional<double> speedRatio(Kind kind, const Figure& ours, const Figure& theirs) {
  if (!ours.value || !theirs.value || *ours.value <= 0 || *theirs.value <= 0 || isMemory(kind))
    return std::nullopt;
  return higherIsBetter(kind) ? *ours.value / *theirs.value : *theirs.value / *ours.value;
}

// What a target is judged on.
struct Measured {
  double ours;
  std::optional<double> ratio;  // against the alternative the target names
  int cpus;                     // of the machine that ran the benchmarks, 0 when unknown
};

enum class Verdict { met, missed, notApplicable };

struct Target {
  std::string text;  // as printed; empty: no target
  std::function<Verdict(const Measured&)> judge;
  std::size_t against = 0;  // the row's alternative the ratio is taken against
};

// The same target, judged against the row's alternative number `alternative` (the floor is 1).
Target against(std::size_t alternative, Target target) {
  target.against = alternative;
  return target;
}

Verdict verdict(bool met) {
  return met ? Verdict::met : Verdict::missed;
}

Target ratioAtLeast(double minimum, std::string text) {
  return {std::move(text),
          [minimum](const Measured& m) { return verdict(m.ratio && *m.ratio >= minimum); }};
}
// At most `fraction` of the alternative's time; judged only on a machine with at least `cpus`
// CPUs, where the target is one about parallel work.
Target timeAtMost(double fraction, std::string text, int cpus = 0) {
  return {std::move(text), [fraction, cpus](const Measured& m) {
            if (cpus > 0 && m.cpus > 0 && m.cpus < cpus)
              return Verdict::notApplicable;
            return verdict(m.ratio && *m.ratio * fraction >= 1.0);
          }};
}
Target valueAtLeast(double minimum, std::string text) {
  return {std::move(text), [minimum](const Measured& m) { return verdict(m.ours >= minimum); }};
}
Target valueAtMost(double maximum, std::string text) {
  return {std::move(text), [maximum](const Measured& m) { return verdict(m.ours <= maximum); }};
}
Target valueBelow(double limit, std::string text) {
  return {std::move(text), [limit](const Measured& m) { return verdict(m.ours < limit); }};
}

struct Alternative {
  std::string description;
  Source source;
  Kind kind;  // usually the row's; the memory row shows cp's memory
  // A floor's cell also says how it compares with the first alternative, under this name.
  std::string floorAgainst = "";
};

struct Row {
  std::string figure;
  Kind kind;
  std::string oursDescription;
  Source ours;
  std::vector<Alternative> alternatives;  // the target names which one it is judged against
  Target target;
  // Its benchmark may be absent (a machine without what it needs): then "not run", not a failure.
  bool optional = false;
};

constexpr double MiB = 1024.0 * 1024;

std::vector<Row> rows() {
  const Kind time = Kind::time;
  const Kind items = Kind::itemRate;
  std::vector<Row> table;
  // A post by tessary-share against `alternative` and the floor, all from one benchmark.
  auto post = [](std::string figure, std::string name, std::string alternative, std::string floor,
                 std::string shortName, Target target, bool optional = false) {
    return Row{std::move(figure),
               Kind::oursTime,
               "tessary-share",
               {name},
               {{std::move(alternative), {name}, Kind::theirsTime},
                {std::move(floor), {name}, Kind::floorTime, std::move(shortName)}},
               std::move(target),
               optional};
  };
  // The CPU time (user and system) of the same post's sides.
  auto cpu = [](std::string figure, std::string name, std::string alternative, std::string floor,
                Target target) {
    return Row{std::move(figure),
               Kind::oursCpu,
               "tessary-share",
               {name},
               {{std::move(alternative), {name}, Kind::theirsCpu},
                {std::move(floor), {name}, Kind::floorCpu}},
               std::move(target)};
  };
  // The peak memory of the same post's sides.
  auto memory = [](std::string figure, std::string name, std::string alternative, std::string floor,
                   Target target) {
    return Row{std::move(figure),
               Kind::memory,
               "tessary-share ru_maxrss",
               {name},
               {{std::move(alternative), {name}, Kind::theirsMemory},
                {std::move(floor), {name}, Kind::floorMemory}},
               std::move(target)};
  };
  const std::string script = "shell script: mktemp, mkdir, cp, printf";
  const std::string floorPost =
      "floor: the same work in C (mkdtemp, copy_file_range, manifest, log line written through, "
      "posix_spawn)";
  const std::string floorCopy = "floor: 8 threads, copy_file_range or sendfile, into one folder";
  const std::string cpFiles = "cp(1) of the same files";
  const Target onePdf = against(1, timeAtMost(1.5, "<= 1.5x the floor's time"));
  const Target tenSmall = timeAtMost(1.3, "<= 1.3x cp's time (>= 0.77x)");
  table.push_back(post("Post of one small PDF (12 KiB), start to exit", "post_1_pdf", script,
                       floorPost, "the script", onePdf));
  table.push_back(
      post("Post of 10 files of 4 KiB", "count/10x4KiB", cpFiles, floorPost, "cp", tenSmall));
  table.push_back(
      post("Post of 2,000 files of 64 KiB, $TMPDIR on disk", "post_2000x64KiB", cpFiles, floorCopy,
           "cp", against(1, timeAtMost(1.15, "<= 1.15x the floor's time, with >= 4 CPUs", 4))));
  table.push_back(post("Post of 2,000 files of 64 KiB, $TMPDIR on tmpfs", "post_2000x64KiB_tmpfs",
                       cpFiles, floorCopy, "cp",
                       against(1, timeAtMost(1.4, "<= 1.4x the floor's time"))));
  table.push_back(post("Post of 10,000 files of 4 KiB", "count/10000x4KiB", cpFiles, floorCopy,
                       "cp", against(1, timeAtMost(1.1, "<= 1.1x the floor's time"))));
  table.push_back(cpu("CPU time (user and system), post of 10,000 files of 4 KiB",
                      "count/10000x4KiB", cpFiles, floorCopy,
                      against(1, timeAtMost(1.5, "<= 1.5x the floor's CPU time"))));
  table.push_back(memory("Peak memory, post of 10,000 files of 4 KiB", "count/10000x4KiB", cpFiles,
                         floorCopy, valueBelow(32, "< 32 MiB")));
  table.push_back(post("Post of 100,000 files of 4 KiB", "count/100000x4KiB", cpFiles, floorCopy,
                       "cp", against(1, timeAtMost(1.15, "<= 1.15x the floor's time"))));
  table.push_back(cpu("CPU time (user and system), post of 100,000 files of 4 KiB",
                      "count/100000x4KiB", cpFiles, floorCopy, {}));
  table.push_back(memory("Peak memory, post of 100,000 files of 4 KiB", "count/100000x4KiB",
                         cpFiles, floorCopy, valueAtMost(40, "<= 40 MiB")));
  table.push_back(post("Post of one 1 GiB file from tmpfs, $TMPDIR on disk",
                       "post_1x1GiB_tmpfs_to_disk", "cp(1)",
                       "floor: sendfile (copy_file_range cannot cross file systems)", "cp",
                       timeAtMost(0.81, "<= 0.81 of cp's time (>= 1.23x)")));
  // The small posts on an ext4 with a journal: the files, $TMPDIR and the home with the log.
  table.push_back(
      {"Start-up and exit with nothing to share, ext4 with a journal",
       Kind::oursTime,
       "tessary-share",
       {"startup_journaled"},
       {{"posix_spawn of /bin/true (the floor)", {"startup_journaled"}, Kind::theirsTime}},
       timeAtMost(1.5, "<= 1.5x the time of /bin/true (>= 0.67x)"),
       true});
  table.push_back(post("Post of one small PDF (12 KiB), ext4 with a journal",
                       "post_1_pdf_journaled", script, floorPost, "the script", onePdf, true));
  table.push_back(post("Post of 10 files of 4 KiB, ext4 with a journal", "post_10x4KiB_journaled",
                       cpFiles, floorPost, "cp", tenSmall, true));
  for (const char* threads : {"1", "8"}) {
    const std::string suffix = std::string("/threads:") + threads;
    const std::string count = std::string(threads) + (threads[0] == '1' ? " thread" : " threads");
    table.push_back({"Log file lines/s, " + count,
                     items,
                     "ZkLog",
                     {"BM_ZkLogInfo" + suffix},
                     {{"raw write(2) loop", {"BM_RawWrite" + suffix}, items}},
                     ratioAtLeast(0.8, ">= 0.8x raw write(2)")});
  }
  table.push_back({"Redaction, typical log lines",
                   Kind::byteRate,
                   "redact (PCRE2)",
                   {"redact/typical"},
                   {},
                   valueAtLeast(300 * MiB, ">= 300 MiB/s")});
  table.push_back({"Redaction, adversarial 1 MiB, slowest of the inputs",
                   time,
                   "redact (PCRE2)",
                   {"redact/adversarial_1MB/", true},
                   {},
                   valueAtMost(20e6, "<= 20 ms per input")});
  for (const char* threads : {"1", "8"}) {
    const std::string suffix = std::string("/threads:") + threads;
    const std::string count = std::string(threads) + (threads[0] == '1' ? " thread" : " threads");
    std::vector<Alternative> alternatives = {
        {"getrandom(2) per identifier", {"BM_getrandomPerIdentifier" + suffix}, time}};
    if (threads[0] == '1') {
      alternatives.push_back({"the kernel's CSPRNG alone, 16 bytes of a 4 KiB draw (a floor)",
                              {"BM_kernelBytesPerIdentifier"},
                              Kind::timePerItem});
    }
    table.push_back({"zkUUID, time per identifier, " + count,
                     time,
                     "zkUUID",
                     {"BM_zkUUID" + suffix},
                     std::move(alternatives),
                     ratioAtLeast(10.0, ">= 10x getrandom per id")});
  }
  table.push_back(
      {"Start-up and exit of tessary-share with nothing to share",
       Kind::oursTime,
       "tessary-share",
       {"startup"},
       {{"posix_spawn of /bin/true (the floor)", {"startup"}, Kind::theirsTime},
        {"the same program with the shared libstdc++ and libgcc_s", {"startup"}, Kind::floorTime}},
       timeAtMost(1.5, "<= 1.5x the time of /bin/true (>= 0.67x)")});
  // The other ways in, each against tessary-share's own post of the same file in the same run,
  // and where there is one, against the floor: the same work around the same post in C.
  for (const auto& [figure, ours, name, floor] : std::initializer_list<std::array<const char*, 4>>{
           {"Share from the browser, one framed request with a note", "native-messaging host",
            "native_host",
            "floor: one frame read, tessary-share run on pipes and waited for, one frame "
            "written, in C"},
           {"Share from KDE's Share menu, an Export job", "Purpose plugin", "purpose_plugin",
            "floor: the job read from the socket, tessary-share run on pipes with its progress "
            "and waited for, the same answers, in C"},
           {"Share from GNOME Files, the menu item activated", "the module", "nautilus_item",
            nullptr},
           {"Share call to the running service, with a note", "the service", "dbus_share",
            "floor: a GDBus service in C, the descriptor handed to tessary-share by posix_spawn, "
            "the same Response"}}) {
    std::vector<Alternative> alternatives = {
        {"tessary-share's own post of the same file", {name}, Kind::directTime}};
    if (floor != nullptr)
      alternatives.push_back({floor, {name}, Kind::floorTime, "the direct post"});
    table.push_back({figure,
                     Kind::wayTime,
                     ours,
                     {name},
                     std::move(alternatives),
                     timeAtMost(1.2, "<= 1.2x the direct post's time"),
                     true});
  }
  return table;
}

std::string cell(std::string text) {
  for (std::size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2))
    text.replace(at, 1, "\\|");
  return text;
}

std::string showRatio(std::optional<double> ratio) {
  if (!ratio)
    return "—";
  char text[32];
  std::snprintf(text, sizeof text, *ratio >= 10 ? "%.0fx" : "%.2fx", *ratio);
  return text;
}

struct Tally {
  int met = 0;
  int missed = 0;
  int failed = 0;
};

int cpusOf(const Results& results) {
  const json& context = results.context();
  return context.is_object() ? context.value("num_cpus", 0) : 0;
}

void printComparisons(std::ostream& out, const Results& results, Tally& tally) {
  out << "| Figure | Ours | Compared against | Theirs | Ours vs theirs | Target | Met |\n"
      << "|---|---|---|---|---|---|---|\n";
  const int cpus = cpusOf(results);
  for (const Row& row : rows()) {
    const std::string targetCell = row.target.text.empty() ? "—" : row.target.text;
    if (row.optional && !row.ours.worstOfGroup && results.find(row.ours.name) == nullptr) {
      out << "| " << cell(row.figure) << " | " << cell(row.oursDescription)
          << ": not run | — | — | — | " << cell(targetCell) << " | not run |\n";
      continue;
    }
    const Figure ours = figure(results, row.kind, row.ours);
    if (ours.failed)
      ++tally.failed;
    std::vector<Figure> theirs;
    for (const Alternative& alternative : row.alternatives)
      theirs.push_back(figure(results, alternative.kind, alternative.source));
    std::string judged = "";
    if (!row.target.text.empty()) {
      const std::optional<double> ratio =
          row.target.against < theirs.size()
              ? speedRatio(row.kind, ours, theirs[row.target.against])
              : std::nullopt;
      if (ours.failed) {
        judged = "FAILED";
      } else {
        switch (row.target.judge({*ours.value, ratio, cpus})) {
          case Verdict::met:
            judged = "yes";
            ++tally.met;
            break;
          case Verdict::missed:
            judged = "**MISSED**";
            ++tally.missed;
            break;
          case Verdict::notApplicable:
            judged = "n/a (" + std::to_string(cpus) + " CPUs)";
            break;
        }
      }
    }
    const std::string oursCell = row.oursDescription + ": " + ours.text;
    if (row.alternatives.empty()) {
      out << "| " << cell(row.figure) << " | " << cell(oursCell) << " | — | — | — | "
          << cell(targetCell) << " | " << judged << " |\n";
      continue;
    }
    for (std::size_t i = 0; i < row.alternatives.size(); ++i) {
      const Alternative& alternative = row.alternatives[i];
      const std::optional<double> ratio = comparable(alternative.kind, row.kind)
                                              ? speedRatio(row.kind, ours, theirs[i])
                                              : std::nullopt;
      std::string theirsCell = theirs[i].text;
      if (!alternative.floorAgainst.empty()) {
        // How far below the alternative the floor is, as the share of its time: the room there
        // is to gain.
        if (const auto floorRatio = speedRatio(row.kind, theirs[i], theirs[0])) {
          char share[32];
          std::snprintf(share, sizeof share, "%.2f", 1.0 / *floorRatio);
          theirsCell += std::string("; ") + share + " of " + alternative.floorAgainst + "'s time";
        }
      }
      const bool first = i == 0;
      out << "| " << cell(first ? row.figure : "") << " | " << cell(first ? oursCell : "") << " | "
          << cell(alternative.description) << " | " << cell(theirsCell) << " | " << showRatio(ratio)
          << " | " << cell(first ? targetCell : "") << " | " << (first ? judged : "") << " |\n";
    }
  }
}

// "count/1000x4KiB" -> (1000, 4096)
std::optional<std::pair<double, double>> countAndSize(const std::string& point) {
  const std::size_t x = point.find('x');
  if (x == std::string::npos)
    return std::nullopt;
  try {
    const double count = std::stod(point.substr(0, x));
    std::size_t unitAt = 0;
    const std::string size = point.substr(x + 1);
    double bytes = std::stod(size, &unitAt);
    const std::string unit = size.substr(unitAt);
    bytes *= unit == "KiB" ? 1024.0 : unit == "MiB" ? MiB : unit == "GiB" ? 1024 * MiB : 1.0;
    return std::make_pair(count, bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void printGrowth(std::ostream& out, const Results& results, const std::string& series,
                 Tally& tally) {
  std::vector<std::pair<std::pair<double, double>, std::string>> points;
  for (const std::string& name : results.namesStartingWith(series + "/")) {
    const std::string point = name.substr(series.size() + 1);
    if (auto key = countAndSize(point))
      points.push_back({*key, point});
  }
  std::sort(points.begin(), points.end());
  out << "| Files | Size of each | tessary-share | per file | cp(1) | Ours vs cp | floor | "
         "tessary-share peak memory |\n"
      << "|---|---|---|---|---|---|---|---|\n";
  for (const auto& [key, point] : points) {
    const std::string name = series + "/" + point;
    const Figure ours = figure(results, Kind::oursTime, {name});
    const Figure theirs = figure(results, Kind::theirsTime, {name});
    const Figure memory = figure(results, Kind::memory, {name});
    if (ours.failed)
      ++tally.failed;
    // Only some points run the floor; the others show a dash, not a failure.
    const Result* result = results.find(name);
    const bool hasFloor =
        result != nullptr && !result->error && result->counters.contains("floor_p50_s");
    const Figure floor = hasFloor ? figure(results, Kind::floorTime, {name}) : Figure{};
    const std::string perFile = ours.value ? show(Kind::time, *ours.value / key.first) : "—";
    const std::size_t x = point.find('x');
    out << "| " << point.substr(0, x) << " | " << point.substr(x + 1) << " | "
        << cell(ours.value ? show(Kind::time, *ours.value) : ours.text) << " | " << perFile << " | "
        << cell(theirs.value ? show(Kind::time, *theirs.value) : theirs.text) << " | "
        << showRatio(speedRatio(Kind::time, ours, theirs)) << " | "
        << (floor.value ? show(Kind::time, *floor.value) : "—") << " | " << cell(memory.text)
        << " |\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  std::string outPath;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--out" && i + 1 < argc) {
      outPath = argv[++i];
    } else if (argument.starts_with("-")) {
      std::cerr << "usage: bench_report [--out FILE] RESULT.json...\n";
      return 2;
    } else {
      inputs.push_back(argument);
    }
  }
  if (inputs.empty()) {
    std::cerr << "usage: bench_report [--out FILE] RESULT.json...\n";
    return 2;
  }
  Results results;
  for (const std::string& input : inputs) {
    try {
      results.load(input);
    } catch (const std::exception& error) {
      // A program that crashed leaves no JSON; its rows then show as missing.
      std::cerr << "bench_report: " << input << ": " << error.what() << "\n";
    }
  }

  std::ostringstream out;
  Tally tally;
  out << "### Ours against the alternatives\n\n";
  printComparisons(out, results, tally);
  out << "\n### A post as the number of files grows (4 KiB each)\n\n";
  printGrowth(out, results, "count", tally);
  out << "\n### A post as the files grow (16 files)\n\n";
  printGrowth(out, results, "size", tally);
  out << "\nTargets: " << tally.met << " met, " << tally.missed << " missed"
      << (tally.failed ? ", " + std::to_string(tally.failed) + " of our figures missing or failed"
                       : std::string())
      << ".\n";

  std::cout << out.str();
  if (!outPath.empty())
    std::ofstream(outPath) << out.str();
  return tally.failed ? 1 : 0;
}
