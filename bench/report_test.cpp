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

  // The table line of the figure that starts with `figure`.
  std::string row(const std::string& figure) const {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("| " + figure))
        return line;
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

// The one-file post must take at most half the script's time, and its slow runs must still beat
// the script's typical one.
TEST(BenchReport, OneFilePostTargetNeedsTheRatioAndTheTail) {
  const Side floor{0.001, 0.002, 0.003};
  const struct {
    const char* what;
    Side ours;
    Side theirs;
    const char* verdict;
  } cases[] = {
      {.what = "both met",
       .ours = {0.003, 0.004, 0.009},
       .theirs = {0.008, 0.010, 0.012},
       .verdict = "| yes |"},
      {.what = "p90 above the script's median",
       .ours = {0.003, 0.004, 0.011},
       .theirs = {0.008, 0.010, 0.012},
       .verdict = "| **MISSED** |"},
      {.what = "median above half the script's",
       .ours = {0.005, 0.006, 0.007},
       .theirs = {0.008, 0.010, 0.012},
       .verdict = "| **MISSED** |"},
  };
  for (const auto& c : cases) {
    const json document = results({single("post_1_pdf", counters(c.ours, c.theirs, floor))});
    const std::string row = run(document).row(onePdf);
    EXPECT_TRUE(row.ends_with(c.verdict)) << c.what << ": " << row;
  }
}

// A target about parallel copies is not judged on a machine with too few CPUs to meet it.
TEST(BenchReport, ParallelTargetIsNotJudgedOnFewCpus) {
  const json entry = single("post_2000x64KiB",
                            counters({0.02, 0.03, 0.04}, {0.08, 0.09, 0.10}, {0.01, 0.02, 0.03}));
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
