// The viewer on the engine, end to end: start-up to the first quatrain
// drawn, a one-word and a two-word search from BsearchDOClick to the filled
// grid, and BnextClick to the redrawn page. The collection is imported at
// run time from a quatrain text given as argument (by default the shared
// Khayyam text of the project's data directory), into a temporary
// directory removed afterwards; nothing derived from it is kept.
//
//   viewer_engine_bench [FILE.txt] [ITERATIONS]

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "app/application.h"
#include "app/umain.h"
#include "dataset/koralt_engine.h"
#include "dataset/koralt_query.h"
#include "koralt/quatrain_import.h"
#include "platform/codepage.h"

namespace {

using namespace koralt;
using namespace koralt::app;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time of this thread in milliseconds: on a machine shared with
// other work the wall clock also counts the time spent waiting for a core.
double CpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct TFigures {
  std::vector<double> Samples;
  std::vector<double> Cpu;
  Clock::time_point start_;
  double cpu_start_ = 0;
  void Start() {
    cpu_start_ = CpuMs();
    start_ = Clock::now();
  }
  void Stop() {
    Samples.push_back(Ms(Clock::now() - start_));
    Cpu.push_back(CpuMs() - cpu_start_);
  }
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void Print(const char* what, double target) {
    const auto [low, high] = std::minmax_element(Samples.begin(), Samples.end());
    std::printf("%-40s wall median %8.3f ms (min %7.3f, max %8.3f)  cpu median %8.3f ms  (target < %g ms, n=%zu)\n",
                what, Median(Samples), *low, *high, Median(Cpu), target, Samples.size());
  }
};

std::unique_ptr<TMain> NewWindow(const std::string& data) {
  return std::make_unique<TMain>(std::make_unique<TKORALTQuery>(), std::make_unique<TKORALTQuery>(), "/bench",
                                 QString::fromStdString(data));
}

// The first word of a quatrain's first line, and the first two words of
// its second line (UTF-8), as a reader would type them.
std::pair<QString, QString> SearchWords(const std::string& cp1256_poem) {
  const QString poem = QString::fromStdU16String(platform::Cp1256ToUtf16(cp1256_poem));
  const QStringList lines = poem.split("\r\n");
  const QStringList first = lines.value(0).split(' ', Qt::SkipEmptyParts);
  const QStringList second = lines.value(1).split(' ', Qt::SkipEmptyParts);
  return {first.value(0), second.value(0) + " " + second.value(1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string source = argc > 1 ? argv[1] : "/work/shared/data/khayyam-quatrains.txt";
  const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  TKORALTApplication application(argc, argv);
  InstallFontSubstitutes();

  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("koralt-viewer-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  int status = 0;
  try {
    const auto import_start = Clock::now();
    tool::TQuatrainImport import = tool::ImportQuatrains(TKORALTEngine::Global().Core(), data.string(), source, false);
    std::printf("imported %zu quatrains from %s in %.1f ms\n", import.Text.Quatrains.size(), source.c_str(),
                Ms(Clock::now() - import_start));
    const std::string dir = data.string() + "/";

    // Start-up: the window made and activated, the first quatrain drawn.
    TFigures startup;
    for (int i = 0; i < std::min(iterations, 20); ++i) {
      startup.Start();
      auto window = NewWindow(dir);
      window->FormActivate();
      startup.Stop();
      if (window->PoemLines.empty()) throw std::runtime_error("no quatrain was drawn");
    }

    auto window = NewWindow(dir);
    window->FormActivate();
    const auto [one, two] = SearchWords(import.Text.Quatrains.at(0));
    window->BsearchClick();
    TFigures one_word;
    TFigures two_words;
    std::int32_t one_hits = 0;
    std::int32_t two_hits = 0;
    for (int i = 0; i < iterations; ++i) {
      window->Esearch->setText(one);
      one_word.Start();
      window->BsearchDOClick();
      one_word.Stop();
      one_hits = window->KORALTQuery2.RecordCount();
      window->Esearch->setText(two);
      two_words.Start();
      window->BsearchDOClick();
      two_words.Stop();
      two_hits = window->KORALTQuery2.RecordCount();
    }
    window->BrobaeeClick();
    window->BfirstClick();
    TFigures next;
    for (int i = 0; i < iterations * 4; ++i) {
      if (window->KORALTQuery1.Eof()) window->BfirstClick();
      next.Start();
      window->BnextClick();
      next.Stop();
    }

    startup.Print("start-up to the first quatrain drawn", 300);
    one_word.Print(("one-word search (" + std::to_string(one_hits) + " hits)").c_str(), 2);
    two_words.Print(("two-word search (" + std::to_string(two_hits) + " hits)").c_str(), 2);
    next.Print("BnextClick to the redrawn page", 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "viewer_engine_bench: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(data);
  return status;
}
