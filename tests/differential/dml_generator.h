#pragma once

// Random scripts of INSERT, UPDATE and DELETE statements over the fixture
// tables of the SELECT generator, written twice like its statements: in
// the engine's dialect and in SQLite's, meaning the same.
//
// What keeps the two sides comparable: primary keys stay unique (new keys
// come from counters above every key in use, INSERT ... SELECT adds an
// offset past them), texts are never empty and never longer than their
// column, SET values are constants or columns of the row (a joined row in
// UPDATE ... FROM is found by its unique key, so there is only one), and
// the predicates are the SELECT generator's two-valued ones. A script may
// run inside START TRANSACTION ... COMMIT or ROLLBACK; COMMIT INTERVAL is
// given only outside one, where it does not change what a script leaves.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "differential/select_generator.h"

namespace koralt::sql::differential {

struct TScriptStatement {
  std::string Engine;  // UTF-8
  std::string Sqlite;
};

class TChangeGenerator {
public:
  TChangeGenerator(const TFixture& fixture, std::uint32_t seed);
  std::vector<TScriptStatement> NextScript();

private:
  int Pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }
  std::string IntegerOrNull();
  std::string AsciiOrNull();
  std::string PersianOrNull();
  std::string MemoOrNull();
  // A condition over t2 alone (the SELECT generator's need columns of
  // every kind, which t2 lacks).
  std::pair<std::string, std::string> Table2Condition(int depth);
  TScriptStatement Insert1();
  TScriptStatement Insert2();
  TScriptStatement InsertSelect();
  TScriptStatement Update1();
  TScriptStatement Update2();
  TScriptStatement Delete();
  // " COMMIT INTERVAL n [FLUSH]" now and then, outside a transaction.
  std::string Interval(bool in_transaction);

  const TFixture& fixture_;
  std::mt19937 random_;
  TSelectGenerator conditions_;
  std::int64_t next_id_;  // above every t1.id
  std::int64_t next_k_;   // above every t2.k
  bool in_transaction_ = false;
};

}  // namespace koralt::sql::differential
