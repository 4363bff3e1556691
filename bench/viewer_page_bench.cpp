// Laying out and drawing a poem page: JustifyPoem followed by DrawPage, as
// every move of the browse query does, for a quatrain and for a long poem,
// with and without a phrase to highlight.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/application.h"
#include "platform/codepage.h"
#include "app/umain.h"
#include "dataset/memory_query.h"

namespace {

using namespace koralt;
using namespace koralt::app;

// Four verse lines in UTF-8; Poem cycles through them, so a 40-line poem repeats all four ten
// times.
const char* const kVerses[] = {
    "باران به سحر بر سر گلزار آمد",
    "بلبل ز خموشی به سر کار آمد",
    "گفتم که بهار از چه چنین خندان است",
    "گفتا که دل خسته به دیدار آمد",
};

// Builds the poem field as the table holds it: each verse converted to code page 1256 and ended
// with "\r\n", so 4 lines give four verses and four line breaks.
std::string Poem(int lines) {
  std::string poem;
  for (int i = 0; i < lines; ++i) poem += platform::Utf8ToCp1256Lossy(kVerses[i % 4]) + "\r\n";
  return poem;
}

// Both queries share one in-memory database with a single-row table "lyrics", and FormActivate
// runs here so setup stays out of the timed loop.
std::unique_ptr<TMain> Window(int lines) {
  TMemoryTable lyrics;
  lyrics.FieldNames = {"number", "poem"};
  lyrics.Rows.push_back({"1", Poem(lines)});
  auto db = std::make_shared<TMemoryDatabase>();
  db->AddTable("lyrics", std::move(lyrics));
  auto window = std::make_unique<TMain>(std::make_unique<TKORALTMemoryQuery>(db),
                                        std::make_unique<TKORALTMemoryQuery>(db), "/bench");
  window->FormActivate();
  return window;
}

void BM_JustifyAndDrawPage(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  auto window = Window(lines);
  // A nonzero second argument sets a phrase to highlight, converted to code page 1256 like the
  // poem text; zero leaves SearchText empty.
  window->SearchText = state.range(1) != 0 ? platform::Utf8ToCp1256Lossy("دل خسته") : std::string();
  for (auto _ : state) {
    // Resetting to the first line each pass makes every iteration lay out and draw the same page.
    window->TopLine = 1;
    window->JustifyPoem();
    window->DrawPage();
    benchmark::DoNotOptimize(window->PageBitmap.constBits());
  }
  // Reports the number of laid-out lines left in PoemLines after the last iteration.
  state.counters["lines"] = static_cast<double>(window->PoemLines.size());
}
BENCHMARK(BM_JustifyAndDrawPage)
    ->ArgNames({"lines", "highlight"})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({40, 0})
    ->Args({40, 1})
    ->Unit(benchmark::kMillisecond);

// JustifyPoem is never called here, so each pass redraws the layout Window left, always with the
// phrase highlighted.
void BM_DrawPageOnly(benchmark::State& state) {
  auto window = Window(static_cast<int>(state.range(0)));
  window->SearchText = platform::Utf8ToCp1256Lossy("دل خسته");
  for (auto _ : state) {
    window->DrawPage();
    benchmark::DoNotOptimize(window->PageBitmap.constBits());
  }
}
BENCHMARK(BM_DrawPageOnly)->Arg(4)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The offscreen platform lets drawing run without a display unless a platform is already set;
  // the application must exist before any benchmark creates a window.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TKORALTApplication application(argc, argv);
  InstallFontSubstitutes();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
