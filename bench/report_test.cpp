// bench_report on small result files: which figures it takes from the repetitions, how it
// judges the targets that need more than a ratio, and how a failed run shows.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One side's figures in seconds, as post_bench writes them.
struct Side {
  double p10;
  double p50;
  double p90;
};

// The entries of one post_bench benchmark: ours, the alternative and the floor.
json counters(const Side& ours, const Side& theirs, const Side& floor) {
  json entry = {{"time_unit", "ms"}, {"real_time", ours.p50 * 1e3}, {"iterations", 3}};
  for (const auto& [name, side] : {std::pair{"ours", ours}, {"theirs", theirs}, {"floor", floor}}) {
    entry[std::string(name) + "_p10_s"] = side.p10;
    entry[std::string(name) + "_p50_s"] = side.p50;
    entry[std::string(name) + "_p90_s"] = side.p90;
  }
  entry["theirs_s"] = theirs.p50;
  entry["floor_s"] = floor.p50;
  return entry;
}

json aggregate(const std::string& benchmark, const std::string& statistic, json entry) {
  const std::string run = benchmark + "/iterations:3/manual_time";
  entry["name"] = run + "_" + statistic;
  entry["run_name"] = run;
  entry["run_type"] = "aggregate";
  entry["aggregate_name"] = statistic;
  return entry;
}

json single(const std::string& benchmark, json entry) {
  entry["name"] = benchmark + "/iterations:3/manual_time";
  entry["run_name"] = entry["name"];
  entry["run_type"] = "iteration";
  return entry;
}

// The benchmarks are a list even of one: a braced list of one json is that json itself under
// some compilers.
json results(std::initializer_list<json> benchmarks, int cpus = 15) {
  json document = {{"context", {{"num_cpus", cpus}}}, {"benchmarks", json::array()}};
  for (const json& benchmark : benchmarks)
    document["benchmarks"].push_back(benchmark);
  return document;
}

struct Report {
  std::string text;
  int status = -1;

  // The table line of the figure that starts with `figure`, or the `after`th line below it (the
  // figure's other alternatives).
  std::string row(const std::string& figure, int after = 0) const {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("| " + figure))
        continue;
      while (after-- > 0 && std::getline(lines, line)) {
      }
      return after < 0 ? line : "";
    }
    return "";
  }
};

Report run(const json& document) {
  const fs::path input = fs::path(std::getenv("TMPDIR")) / "results.json";
  std::ofstream(input) << document.dump();
  const std::string command = std::string(BENCH_REPORT_PROGRAM) + " " + input.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  Report report;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    report.text.append(buffer, got);
  const int status = ::pclose(pipe);
  report.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return report;
}

const std::string onePdf = "Post of one small PDF";

// The counters of one entry_points_bench benchmark, each side's percentiles all one value; no
// floor's when `floor` is 0.
json wayCounters(double seconds, double direct, double floor) {
  json entry = {{"time_unit", "ms"}, {"real_time", seconds * 1e3}};
  for (const auto& [side, value] :
       {std::pair{"way", seconds}, std::pair{"direct", direct}, std::pair{"floor", floor}}) {
    if (value == 0)
      continue;
    for (const char* percentile : {"_p10_s", "_p50_s", "_p90_s"})
      entry[std::string(side) + percentile] = value;
  }
  return entry;
}

// The percentiles of all runs come from the last repetition; the median over repetitions of each
// repetition's p90 is not the p90 of anything. A quick run has no aggregates at all.
TEST(BenchReport, PercentilesComeFromThePooledRunsOrTheOnlyRun) {
  const Side theirs{0.008, 0.010, 0.012};
  const Side floor{0.001, 0.002, 0.003};
  const json repeated = results({
      aggregate("post_1_pdf", "median", counters({0.004, 0.0045, 0.050}, theirs, floor)),
      aggregate("post_1_pdf", "pooled", counters({0.003, 0.0040, 0.030}, theirs, floor)),
  });
  const std::string row = run(repeated).row(onePdf);
  EXPECT_NE(row.find("tessary-share: 4.00 ms, p10–p90 3.00–30.0 ms"), std::string::npos) << row;

  const json quick =
      results({single("post_1_pdf", counters({0.003, 0.004, 0.005}, theirs, floor))});
  const std::string quickRow = run(quick).row(onePdf);
  EXPECT_NE(quickRow.find("tessary-share: 4.00 ms, p10–p90 3.00–5.00 ms"), std::string::npos)
      << quickRow;
}

// Each target is judged against the side it names: the floor for most posts, cp for the small
// one, the floor's CPU time for the CPU row, the direct post for a way in. A ratio taken against
// the wrong side flips one of these verdicts.
TEST(BenchReport, TargetsAreJudgedAgainstTheSideTheyName) {
  const Side slowScript{0.050, 0.060, 0.070};
  auto post = [](const char* name, double ours, double theirs, double floor) {
    return single(name,
                  counters({ours, ours, ours}, {theirs, theirs, theirs}, {floor, floor, floor}));
  };
  auto withCpu = [](json entry, double ours, double floor) {
    entry["ours_cpu_s"] = ours;
    entry["theirs_cpu_s"] = ours;
    entry["floor_cpu_s"] = floor;
    return entry;
  };
  auto way = [](const char* name, double seconds, double direct, double floor = 0) {
    return single(name, wayCounters(seconds, direct, floor));
  };
  auto memory = [](const char* name, double mebibytes) {
    json entry = single(name, counters({0.1, 0.1, 0.1}, {0.1, 0.1, 0.1}, {0.1, 0.1, 0.1}));
    entry["maxrss_MiB"] = mebibytes;
    return entry;
  };
  const struct {
    const char* what;
    json entry;
    const char* figure;
    const char* verdict;
  } cases[] = {
      {"one PDF within 1.5x the floor, the script far behind",
       post("post_1_pdf", 0.0029, slowScript.p50, 0.002), "Post of one small PDF (12 KiB), start",
       "| yes |"},
      {"one PDF beyond 1.5x the floor, though 19x as fast as the script",
       post("post_1_pdf", 0.0031, slowScript.p50, 0.002), "Post of one small PDF (12 KiB), start",
       "| **MISSED** |"},
      {"10 small files within 1.3x cp, the floor far below",
       post("count/10x4KiB", 0.0012, 0.001, 0.0002), "Post of 10 files of 4 KiB |", "| yes |"},
      {"10 small files beyond 1.3x cp", post("count/10x4KiB", 0.0014, 0.001, 0.0002),
       "Post of 10 files of 4 KiB |", "| **MISSED** |"},
      {"10,000 files within 1.1x the floor", post("count/10000x4KiB", 0.105, 0.2, 0.1),
       "Post of 10,000 files of 4 KiB", "| yes |"},
      {"10,000 files beyond 1.1x the floor, though faster than cp",
       post("count/10000x4KiB", 0.12, 0.2, 0.1), "Post of 10,000 files of 4 KiB", "| **MISSED** |"},
      {"CPU within 1.5x the floor's", withCpu(post("count/10000x4KiB", 0.2, 0.2, 0.1), 0.14, 0.1),
       "CPU time (user and system), post of 10,000", "| yes |"},
      {"CPU beyond 1.5x the floor's, the wall time far beyond too",
       withCpu(post("count/10000x4KiB", 0.2, 0.2, 0.1), 0.16, 0.1),
       "CPU time (user and system), post of 10,000", "| **MISSED** |"},
      {"100,000 files peaking at 39 MiB", memory("count/100000x4KiB", 39),
       "Peak memory, post of 100,000", "| yes |"},
      {"100,000 files peaking at 41 MiB", memory("count/100000x4KiB", 41),
       "Peak memory, post of 100,000", "| **MISSED** |"},
      {"native host within 1.2x the direct post", way("native_host", 0.0115, 0.010),
       "Share from the browser", "| yes |"},
      {"native host beyond 1.2x the direct post", way("native_host", 0.013, 0.010),
       "Share from the browser", "| **MISSED** |"},
      {"native host beyond 1.2x the direct post, though level with its floor",
       way("native_host", 0.013, 0.010, 0.0129), "Share from the browser", "| **MISSED** |"},
      {"service within 1.2x the direct post, its floor far below",
       way("dbus_share", 0.0115, 0.010, 0.006), "Share call to the running service", "| yes |"},
  };
  for (const auto& c : cases) {
    const std::string row = run(results({c.entry})).row(c.figure);
    EXPECT_TRUE(row.ends_with(c.verdict)) << c.what << ": " << row;
  }
}

// The rows on an ext4 with a journal and the ways in need what a machine may lack; absent, they
// say so and fail nothing, but a run of theirs that failed fails like any other.
TEST(BenchReport, OptionalRowIsNotRunWhenAbsentAndFailedWhenItFailed) {
  const std::string figure = "Post of one small PDF (12 KiB), ext4 with a journal";
  const json present = single(
      "post_1_pdf", counters({0.003, 0.004, 0.005}, {0.008, 0.010, 0.012}, {0.002, 0.003, 0.004}));
  const Report absent = run(results({present}));
  EXPECT_TRUE(absent.row(figure).ends_with("| not run |")) << absent.row(figure);

  json failed = single("post_1_pdf_journaled", json::object());
  failed["error_occurred"] = true;
  failed["error_message"] = "tessary-share: Files holds 0 of 1 files";
  const Report report = run(results({present, failed}));
  EXPECT_TRUE(report.row(figure).ends_with("| FAILED |")) << report.row(figure);
  // One figure more counted as failed than without the journaled run.
  auto failures = [](const Report& r) {
    const std::size_t at = r.text.find(" of our figures missing or failed");
    const std::size_t from = r.text.rfind(", ", at);
    return std::stoi(r.text.substr(from + 2, at - from - 2));
  };
  EXPECT_EQ(failures(report), failures(absent) + 1);
}

// The ways in with a floor show it below the direct post: its time, ours against it, and its time
// as a share of the direct post's, which is what of the gap no host can close.
TEST(BenchReport, WayInShowsItsFloorBesideTheDirectPost) {
  const struct {
    const char* name;
    const char* figure;
  } ways[] = {{"native_host", "Share from the browser"},
              {"purpose_plugin", "Share from KDE's Share menu"},
              {"dbus_share", "Share call to the running service"}};
  for (const auto& w : ways) {
    const Report report = run(results({single(w.name, wayCounters(0.015, 0.010, 0.012))}));
    const std::string direct = report.row(w.figure);
    const std::string floor = report.row(w.figure, 1);
    EXPECT_NE(direct.find("| 10.0 ms, p10–p90 10.0–10.0 ms | 0.67x |"), std::string::npos)
        << direct;
    EXPECT_TRUE(floor.starts_with("|  |  | floor: ")) << floor;
    EXPECT_NE(floor.find("| 12.0 ms, p10–p90 12.0–12.0 ms; 1.20 of the direct post's time | "
                         "0.80x |"),
              std::string::npos)
        << floor;
  }
}

// A target about parallel copies is not judged on a machine with too few CPUs to meet it.
TEST(BenchReport, ParallelTargetIsNotJudgedOnFewCpus) {
  const json entry = single("post_2000x64KiB",
                            counters({0.02, 0.03, 0.04}, {0.08, 0.09, 0.10}, {0.02, 0.028, 0.03}));
  const std::string figure = "Post of 2,000 files of 64 KiB, $TMPDIR on disk";
  EXPECT_TRUE(run(results({entry}, 2)).row(figure).ends_with("| n/a (2 CPUs) |"));
  EXPECT_TRUE(run(results({entry}, 15)).row(figure).ends_with("| yes |"));
}

// A run whose package failed its check shows as failed, with the reason, and fails the report.
TEST(BenchReport, FailedRunIsShownAndFailsTheReport) {
  json failed = single("post_1_pdf", json::object());
  failed["error_occurred"] = true;
  failed["error_message"] = "tessary-share: Files holds 0 of 1 files";
  const Report report = run(results({failed}));
  const std::string row = report.row(onePdf);
  EXPECT_NE(row.find("fails: tessary-share: Files holds 0 of 1 files"), std::string::npos) << row;
  EXPECT_TRUE(row.ends_with("| FAILED |")) << row;
  EXPECT_EQ(report.status, 1);
}

}  // namespace
