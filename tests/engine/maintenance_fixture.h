#pragma once

// The "people" table filled with memos, several indexes and deleted
// records, with what its records hold read back by value, and helpers that
// damage the files of a closed table byte by byte.

#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/maintenance/table_maintenance.h"
#include "engine/maintenance/table_swap.h"
#include "modify_fixture.h"

namespace koralt::testing {

struct PersonValues {
  std::int32_t Id = 0;
  std::int16_t Age = 0;
  std::string Note;
  std::int32_t RecordId = 0;
  bool operator==(const PersonValues&) const = default;
};

class MaintenanceTest : public ModifyTest {
protected:
  // 40 people, every third with a memo (some longer than a block), then
  // every fifth deleted.
  void Fill(int count = 40) {
    TDataCursor& c = Open({.Exclusive = true});
    for (int i = 0; i < count; ++i) {
      std::string note = i % 3 == 0 ? "note " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7), 'x') : "";
      Append(c, Code(i), static_cast<std::int16_t>(i % 30), note);
    }
    for (int i = 0; i < count; i += 5) {
      auto buffer = Find(c, Code(i));
      c.DeleteRecord(buffer.data());
    }
    Close(c);
  }

  static std::string Code(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "c%04d", (i * 37) % 1000);
    return text;
  }

  void Close(TDataCursor& c) {
    c.Close();
    cursors_.clear();
  }

  // Every live record by code, read through the primary index.
  std::map<std::string, PersonValues> Values() {
    TDataCursor& c = Open();
    std::map<std::string, PersonValues> values;
    std::vector<std::uint8_t> buffer(c.RecordSize());
    Fields f(c);
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == 0) {
      PersonValues v;
      v.Id = f.Int(buffer, kId);
      v.Age = f.Small(buffer, kAge);
      v.Note = NoteOf(c);
      v.RecordId = RecordIdOf(buffer);
      values[f.Text(buffer, kCode)] = v;
    }
    Close(c);
    return values;
  }

  // Checks the whole table (indexes, BLOB chains, counts) with it open.
  void ExpectSound() {
    TDataCursor& c = Open({.Exclusive = true});
    ExpectConsistent(c.Table());
    Close(c);
  }

  std::string File(const std::string& extension) const { return tmp_.Path("people" + extension); }

  static void Patch(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<std::uint8_t> I32(std::int32_t v) {
    std::vector<std::uint8_t> b(4);
    le::PutI32(b.data(), v);
    return b;
  }

  // Geometry of the data file, read with the table open once.
  struct Geometry {
    std::uint64_t First = 0;
    std::uint32_t Length = 0;
    std::uint32_t PageSize = 0;
    std::uint32_t BlockSize = 0;
  };
  Geometry Layout() {
    TDataCursor& c = Open();
    Geometry g{c.Table().DataFile().FirstUnitPosition(), c.Table().DataFile().RecordLength(),
               c.Table().IndexFile().PageSize(), c.Table().DataFile().BlobBlockSize()};
    Close(c);
    return g;
  }

  std::vector<std::string> log_;
  TMaintenanceCallbacks Logged() {
    return {[this](const std::string& line) { log_.push_back(line); }, {}};
  }
  // The log without the start and completion lines.
  std::vector<std::string> Findings() const {
    std::vector<std::string> lines;
    for (const std::string& l : log_) {
      if (l.find(" started at ") == std::string::npos && l.find(" completed at ") == std::string::npos) {
        lines.push_back(l);
      }
    }
    return lines;
  }
};

}  // namespace koralt::testing
