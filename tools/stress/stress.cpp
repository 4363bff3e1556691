// stress DIR [WRITERS [OPERATIONS [READERS]]]
//
// Starts WRITERS processes (8) that each run OPERATIONS (20,000) random
// appends, modifies and deletes on one table in DIR, racing each other for
// a set of shared unique keys, while READERS processes (2) walk the table
// from end to end. Every process reports what it did; afterwards the table
// must hold exactly the records the writers' reports add up to, every
// index must be sound and hold exactly the keys of those records, and no
// process may have seen an error other than a lock timeout or the
// duplicate key of a lost race. Prints the operations per second and the
// result of the check; exits 1 when the check fails.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"

using namespace koralt;

namespace {

// Field numbers count from 1 in the order Structure lists the fields: id is 1, as byId's
// definition shows, so code, age and note are 2, 3 and 4.
constexpr int kCode = 2;
constexpr int kAge = 3;
constexpr int kNote = 4;

// Builds the table layout: an auto-increment id, a 16-character code that is the primary key, a
// small-int age and a memo blob. Indexes are added for id, which is unique, and for age, which is
// not. Because the primary key is the code alone, two appends of the same shared code clash with a
// key violation.
TTableStructure Structure() {
  TTableStructure s;
  auto field = [](const char* name, FieldType type, FieldSubtype sub = FieldSubtype::None, std::uint16_t length = 0) {
    TFieldDescriptor f;
    f.FieldName = name;
    f.DataType = type;
    f.SubType = sub;
    f.Length = length;
    return f;
  };
  s.Fields = {field("id", FieldType::Integer, FieldSubtype::AutoInc), field("code", FieldType::String, {}, 16),
              field("age", FieldType::SmallInt), field("note", FieldType::Blob, FieldSubtype::Memo)};
  TIndexDefinition primary;
  primary.Fields = {{kCode, false}};
  s.Primary = primary;
  TIndexDefinition by_id;
  by_id.Name = "byId";
  by_id.Fields = {{1, false}};
  by_id.Unique = true;
  TIndexDefinition by_age;
  by_age.Name = "byAge";
  by_age.Fields = {{kAge, false}};
  s.Indexes = {by_id, by_age};
  s.Properties.IndexPageSize = 4096;
  s.Properties.BlobBlockSize = 256;
  return s;
}

// Runs the action and returns 0 if it completes. A std::exception is turned into its engine error
// code, so retry and report decisions can compare numbers. Exceptions not derived from
// std::exception pass through.
std::uint16_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return ErrorCodeOf(e);
  }
  return 0;
}

// Only these three codes count as passing contention. Writers retry on them and readers ignore
// them; any other code is reported as unexpected.
bool IsLockError(std::uint16_t code) {
  return code == KORALT_RECLOCKFAILED || code == KORALT_WRITELOCK || code == KORALT_READLOCK;
}

// One process's own engine, session, directory and cursor on the stress table. Each forked process
// builds its own Program after the fork, so no handle is shared between processes.
struct Program {
  explicit Program(const std::string& directory) {
    engine.Activate();
    session = std::make_unique<TDataSession>(engine);
    session->LockRetryCount = 5;
    session->LockWaitTime = 2;
    dir = &session->OpenDataDir("db", directory);
    cursor = std::make_unique<TDataCursor>(*dir);
    cursor->Open("stress");
    const TFieldList& fields = cursor->Table().DataFile().FieldList();
    code_field = fields.FieldByNumber(kCode);
    age_field = fields.FieldByNumber(kAge);
  }
  // Releases the cursor first, ahead of the session and engine it was opened through.
  ~Program() { cursor.reset(); }

  // Starts from InitRecord's defaults and sets only code and age. Age is stored as two
  // little-endian bytes, so 42 becomes 2A 00.
  std::vector<std::uint8_t> Row(const std::string& code, int age) {
    std::vector<std::uint8_t> row(cursor->RecordSize());
    cursor->InitRecord(row.data());
    WriteFieldText(*code_field, row, code, 0);
    std::uint8_t bytes[2];
    le::PutU16(bytes, static_cast<std::uint16_t>(age));
    WriteField(*age_field, row, bytes, 0);
    return row;
  }
  // Only the code field of the probe is set, which is enough to build the primary key. Returns
  // true only when the cursor lands on that key and the current record reads back with result 0.
  // On failure, row is left zero-filled.
  bool Find(const std::string& code, std::vector<std::uint8_t>& row) {
    std::vector<std::uint8_t> probe(cursor->RecordSize());
    WriteFieldText(*code_field, probe, code, 0);
    TKey key = cursor->BuildKeyFor(probe);
    row.assign(cursor->RecordSize(), 0);
    return cursor->SetToBookmark(key.data()) && cursor->GetCurRecord(row.data()) == 0;
  }
  // The two bytes are read back as a signed 16-bit value. The ages written here, 0 to 149 and 1,
  // come back unchanged.
  int Age(const std::vector<std::uint8_t>& row) const {
    return static_cast<std::int16_t>(le::U16(ReadField(*age_field, row).Bytes.data()));
  }
  std::string Code(const std::vector<std::uint8_t>& row) const { return ReadFieldText(*code_field, row); }

  TDataEngine engine;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* dir = nullptr;
  std::unique_ptr<TDataCursor> cursor;
  const TFieldDescriptor* code_field = nullptr;
  const TFieldDescriptor* age_field = nullptr;
};

// A writer: appends of its own codes and of shared ones, modifies (some
// with a memo) and deletes of its own records. Reports the final age of
// each own record, the shared codes it won and every unexpected error.
void Writer(const std::string& directory, int number, int operations, const std::string& report) {
  // The report is opened before the table, so a failure to open the table still gets written to
  // it.
  std::ofstream out(report);
  try {
    Program p(directory);
    // Seeding with 1000 plus the writer number gives each writer its own repeatable sequence;
    // writer 3 uses 1003.
    std::mt19937 random(static_cast<unsigned>(1000 + number));
    // own maps each live own code to its last confirmed age. own_codes keeps every code ever
    // appended, deleted ones included, which is why a pick is checked against own before use.
    std::map<std::string, int> own;
    std::vector<std::string> own_codes;
    int next_own = 0;
    int unexpected = 0;
    // Repeats the action up to 1000 times while it fails with a lock error. On a shared-code
    // append, a key violation means another writer won, so it returns false without counting an
    // error. Any other code, or 1000 lock failures in a row, is written to the report and counted.
    auto attempt = [&](const std::function<void()>& action, bool key_race) {
      for (int tries = 0; tries < 1000; ++tries) {
        const std::uint16_t code = CodeOf(action);
        if (code == 0) return true;
        if (key_race && code == KORALT_KEYVIOL) return false;
        if (!IsLockError(code)) {
          out << "error " << code << "\n";
          ++unexpected;
          return false;
        }
      }
      out << "error gave-up\n";
      ++unexpected;
      return false;
    };
    for (int j = 0; j < operations; ++j) {
      // kind 0 to 3 appends an own code, 4 a shared one, 5 and 6 change the age, 7 changes the age
      // and writes a memo, and 8 and 9 delete. With no own record yet, the writer always appends.
      const int kind = static_cast<int>(random() % 10);
      if (kind < 4 || own.empty()) {
        // Codes such as w3-17 are unique to one writer and never clash. next_own advances even
        // when the append fails, so a code is never tried twice.
        const std::string code = "w" + std::to_string(number) + "-" + std::to_string(next_own++);
        const int age = static_cast<int>(random() % 150);
        if (attempt([&] {
              auto row = p.Row(code, age);
              p.cursor->AppendRecord(row.data());
            },
                    false)) {
          own[code] = age;
          own_codes.push_back(code);
        }
      } else if (kind == 4) {
        // All writers draw from the same pool of operations/4+1 shared codes; with 20,000
        // operations that is s0 to s5000. Every successful append is reported as won.
        const std::string code = "s" + std::to_string(random() % (operations / 4 + 1));
        if (attempt([&] {
              auto row = p.Row(code, 1);
              p.cursor->AppendRecord(row.data());
            },
                    true)) {
          out << "won " << code << "\n";
        }
      } else {
        // Only this writer touches its own codes, so the record must be found. A RECNOTFOUND here
        // is neither a lock error nor a race, and attempt counts it as unexpected.
        const std::string code = own_codes[random() % own_codes.size()];
        if (own.count(code) == 0) continue;
        const bool remove = kind >= 8;
        const int age = static_cast<int>(random() % 150);
        const bool memo = kind == 7;
        if (attempt([&] {
              std::vector<std::uint8_t> row;
              if (!p.Find(code, row)) RaiseTableError(KORALT_RECNOTFOUND, "stress");
              if (remove) {
                p.cursor->DeleteRecord(row.data());
                return;
              }
              if (p.cursor->GetCurRecord(row.data(), true) != 0) RaiseTableError(KORALT_NOCURRREC, "stress");
              try {
                std::uint8_t bytes[2];
                le::PutU16(bytes, static_cast<std::uint16_t>(age));
                WriteField(*p.age_field, row, bytes, 0);
                if (memo) {
                  // The memo holds age times 7 characters: age 100 gives 700 bytes, which spans
                  // three 256-byte blob blocks.
                  const std::string text(static_cast<std::size_t>(age) * 7, 'm');
                  p.cursor->OpenBlob(kNote, row.data(), TDataCursor::kBlobWrite);
                  // Truncating to 0 first means a shorter memo cannot keep the tail of a longer
                  // earlier one.
                  p.cursor->TruncateBlob(kNote, row.data(), 0);
                  p.cursor->WriteBlob(kNote, row.data(), 0, static_cast<std::uint32_t>(text.size()),
                                      reinterpret_cast<const std::uint8_t*>(text.data()));
                }
                p.cursor->ModifyRecord(row.data());
              } catch (...) {
                if (memo) CodeOf([&] { p.cursor->FreeBlob(kNote, row.data()); });
                p.cursor->CancelRecord();
                throw;
              }
            },
                    false)) {
          // own changes only after the engine accepted the change, so the report matches what the
          // table should hold.
          if (remove) {
            own.erase(code);
          } else {
            own[code] = age;
          }
        }
      }
    }
    // One age line per surviving own record, then the unexpected line. main treats a report
    // without that last line as a process that did not finish.
    for (const auto& [code, age] : own) out << "age " << code << " " << age << "\n";
    out << "unexpected " << unexpected << "\n";
  } catch (const std::exception& e) {
    // An exception escaping the loop, for instance while opening the table, still yields an error
    // line and a nonzero unexpected count.
    out << "error " << e.what() << "\nunexpected 1\n";
  }
}

// A reader: walks the table until the writers are done (the stop file
// appears), counting records seen.
void Reader(const std::string& directory, const std::string& stop, const std::string& report) {
  std::ofstream out(report);
  long walks = 0, records = 0;
  int unexpected = 0;
  try {
    Program p(directory);
    std::vector<std::uint8_t> row(p.cursor->RecordSize());
    // main writes the stop file only after every writer has exited, so walks run alongside the
    // whole writing phase.
    while (!std::filesystem::exists(stop)) {
      // Each walk runs inside CodeOf, so a lock error ends only that walk and the next one starts
      // afresh.
      const std::uint16_t code = CodeOf([&] {
        // A walk starts from the table's present state.
        p.cursor->Refresh();
        p.cursor->SetToBegin();
        std::string last;
        while (p.cursor->GetNextRecord(row.data()) == 0) {
          ++records;
          const std::string code = p.Code(row);
          // The walk sees the primary order; a code below the last one
          // means it stood on a stale entry.
          if (!last.empty() && code < last) RaiseTableError(KORALT_INDEXCORRUPT, "stress");
          last = code;
        }
      });
      ++walks;
      // Walks cut short by a lock error still count in walks, and the records they read count in
      // records.
      if (code != 0 && !IsLockError(code)) {
        out << "error " << code << "\n";
        ++unexpected;
      }
    }
  } catch (const std::exception& e) {
    out << "error " << e.what() << "\n";
    ++unexpected;
  }
  out << "walks " << walks << " " << records << "\nunexpected " << unexpected << "\n";
}

// Every index holds exactly the keys of the records in use and is sound.
bool CheckIndexes(TDataTable& table, std::ostream& log) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  bool ok = true;
  std::map<std::uint32_t, std::vector<std::uint8_t>> records;
  // Record numbers run from 1 to the physical count. Only records whose state is 0 are taken, and
  // each image is copied before its buffer is released.
  for (std::uint32_t r = 1; r <= data.PhysicalRecordCount(); ++r) {
    TRecord* record = data.GetRecord(nullptr, r);
    if (record->State() == 0) records[r].assign(record->Data(), record->Data() + record->Size());
    data.ReleaseBuffer(record);
  }
  if (static_cast<std::size_t>(data.RecordsInUse()) != records.size()) {
    log << "record count in the header " << data.RecordsInUse() << ", records in use " << records.size() << "\n";
    ok = false;
  }
  // Visits one tree per slot, from 0 through SecondaryCount inclusive.
  for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
    TBTree tree(index, slot, data.LocaleId());
    for (const std::string& fault : tree.Check()) {
      log << "index " << slot << ": " << fault << "\n";
      ok = false;
    }
    // The two sides are compared as sets of key and record-number pairs. Equality means every
    // record is indexed under its own key and no entry names a record or key that is not in use.
    std::set<std::pair<TKey, std::int32_t>> expected, actual;
    for (const auto& [r, image] : records) {
      expected.insert({BuildKey(index.Descriptor(slot), data.FieldList(), data.LocaleId(), image),
                       static_cast<std::int32_t>(r)});
    }
    TTreePath path;
    // First returns false on an empty tree, leaving actual empty.
    if (tree.First(path)) {
      do {
        TTreeEntry e = tree.EntryAt(path);
        actual.insert({e.Key, e.Record});
      } while (tree.Next(path));
    }
    if (actual != expected) {
      log << "index " << slot << " holds " << actual.size() << " entries, the records give " << expected.size()
          << "\n";
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 marks bad usage, apart from 1, which marks a failed check.
  if (argc < 2) {
    std::cerr << "usage: stress DIR [WRITERS [OPERATIONS [READERS]]]\n";
    return 2;
  }
  // The trailing slash lets every path below be built by plain concatenation.
  const std::string directory = std::filesystem::absolute(argv[1]).string() + "/";
  const int writers = argc > 2 ? std::stoi(argv[2]) : 8;
  const int operations = argc > 3 ? std::stoi(argv[3]) : 20000;
  const int readers = argc > 4 ? std::stoi(argv[4]) : 2;
  std::filesystem::create_directories(directory);
  // Old table files and any stop file left by an earlier run are removed, so readers do not stop
  // at once.
  for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::remove(directory + "stress" + ext);
  const std::string stop = directory + "stress.stop";
  std::filesystem::remove(stop);
  {
    TDataEngine engine;
    engine.Activate();
    TDataSession session(engine);
    TDataDirectory& dir = session.OpenDataDir("db", directory);
    dir.CloseTable(dir.CreateTable("stress", Structure()));
  }

  auto report = [&](const std::string& kind, int i) { return directory + kind + "-" + std::to_string(i) + ".txt"; };
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> writer_pids, reader_pids;
  // Readers are forked first so they are already walking when writers start. Each child ends with
  // _exit, which does not return into the parent's code in main.
  for (int i = 0; i < readers; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Reader(directory, stop, report("reader", i));
      ::_exit(0);
    }
    reader_pids.push_back(pid);
  }
  for (int i = 0; i < writers; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Writer(directory, i, operations, report("writer", i));
      ::_exit(0);
    }
    writer_pids.push_back(pid);
  }
  bool ok = true;
  // Writers always exit with 0 themselves, so only a crash or a signal fails here. Errors are
  // judged from the reports.
  for (pid_t pid : writer_pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  // The timing stops at the last writer's exit, so the readers' final walks are not counted.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(stop) << "stop\n";
  for (pid_t pid : reader_pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }

  std::map<std::string, int> expected;
  std::map<std::string, int> winners;
  long walks = 0, walked = 0;
  // Each line is read by its first word: won, age, walks and unexpected are tallied. Any other
  // line, such as an error line, is printed and fails the run.
  auto read_report = [&](const std::string& path) {
    std::ifstream in(path);
    std::string line;
    bool finished = false;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind, code;
      words >> kind;
      if (kind == "won") {
        words >> code;
        ++winners[code];
      } else if (kind == "age") {
        int age = 0;
        words >> code >> age;
        expected[code] = age;
      } else if (kind == "walks") {
        long w = 0, r = 0;
        words >> w >> r;
        walks += w;
        walked += r;
      } else if (kind == "unexpected") {
        // Starting at -1 means an unexpected line without a readable number also fails.
        int n = -1;
        words >> n;
        finished = true;
        if (n != 0) ok = false;
      } else {
        std::cout << path << ": " << line << "\n";
        ok = false;
      }
    }
    if (!finished) {
      std::cout << path << ": no final line\n";
      ok = false;
    }
  };
  for (int i = 0; i < writers; ++i) read_report(report("writer", i));
  for (int i = 0; i < readers; ++i) read_report(report("reader", i));
  // A shared code reported as won by two writers, for example s42 won by writers 1 and 5, means
  // the key violation let a duplicate through.
  for (const auto& [code, count] : winners) {
    if (count != 1) {
      std::cout << code << " was appended " << count << " times\n";
      ok = false;
    }
  }

  // A fresh Program in the parent reads the table only after every child has finished.
  Program check(directory);
  std::map<std::string, int> seen;
  std::vector<std::uint8_t> row(check.cursor->RecordSize());
  check.cursor->SetToBegin();
  while (check.cursor->GetNextRecord(row.data()) == 0) {
    const std::string code = check.Code(row);
    if (seen.count(code) != 0) {
      std::cout << code << " is in the table twice\n";
      ok = false;
    }
    seen[code] = check.Age(row);
  }
  std::size_t missing = 0, wrong = 0;
  for (const auto& [code, age] : expected) {
    auto it = seen.find(code);
    if (it == seen.end()) {
      ++missing;
    } else if (it->second != age) {
      ++wrong;
    }
  }
  // Winning shared codes must be present, but their age is not compared.
  for (const auto& [code, count] : winners) missing += seen.count(code) == 0 ? 1 : 0;
  // For example, 30,000 surviving own records plus 4,000 winning shared codes gives 34,000. The
  // walk and the record count must both give exactly that.
  const std::size_t want = expected.size() + winners.size();
  if (missing != 0 || wrong != 0 || seen.size() != want || check.cursor->GetRecordCount() != want) {
    std::cout << "records: " << seen.size() << " in the table, " << want << " expected, " << missing << " missing, "
              << wrong << " with a wrong value\n";
    ok = false;
  }
  if (!CheckIndexes(check.cursor->Table(), std::cout)) ok = false;

  // This counts every loop iteration, including skipped picks and failed attempts.
  const long total = static_cast<long>(writers) * operations;
  std::printf("writers %d x %d operations, readers %d\n", writers, operations, readers);
  std::printf("time %.2f s, %.0f operations per second, %ld reader walks (%ld records read)\n", seconds,
              total / seconds, walks, walked);
  std::printf("table: %zu records, verification %s\n", seen.size(), ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
