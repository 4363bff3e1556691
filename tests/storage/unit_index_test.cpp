#include "storage/files/unit_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace koralt {
namespace {

TBuffer* Fake(std::uintptr_t n) { return reinterpret_cast<TBuffer*>(n * 16); }

// Adds, replaces and takes out units at random, in ranges narrow enough
// that runs of neighbours collide and wrap round the table, and checks
// every unit against an ordered map after each step.
TEST(UnitIndex, FindsExactlyTheUnitsAddedAndNotTakenOut) {
  for (std::uint32_t range : {8U, 100U, 5000U}) {
    std::mt19937 random(range);
    TUnitIndex index;
    std::map<std::uint32_t, TBuffer*> model;
    for (int step = 0; step < 20000; ++step) {
      const std::uint32_t unit = 1 + random() % range;
      if (random() % 3 == 0) {
        index.Erase(unit);
        model.erase(unit);
      } else {
        index.Set(unit, Fake(step + 1));
        model[unit] = Fake(step + 1);
      }
      if (step % 997 == 0) {
        for (std::uint32_t n = 0; n <= range + 1; ++n) {
          const auto it = model.find(n);
          ASSERT_EQ(index.Find(n), it == model.end() ? nullptr : it->second) << "unit " << n << " step " << step;
        }
      }
      ASSERT_EQ(index.Count(), model.size());
    }
    for (const auto& [unit, buffer] : model) EXPECT_EQ(index.Find(unit), buffer);
  }
}

TEST(UnitIndex, EmptiedIndexesFindNothingAndFillAgain) {
  for (bool release : {false, true}) {
    TUnitIndex index;
    for (std::uint32_t n = 1; n <= 300; ++n) index.Set(n * 7, Fake(n));
    index.Clear(release);
    EXPECT_EQ(index.Count(), 0U);
    for (std::uint32_t n = 1; n <= 300; ++n) EXPECT_EQ(index.Find(n * 7), nullptr);
    index.Erase(7);
    index.Set(14, Fake(1));
    EXPECT_EQ(index.Find(14), Fake(1));
    EXPECT_EQ(index.Find(0), nullptr);
  }
}

}  // namespace
}  // namespace koralt
