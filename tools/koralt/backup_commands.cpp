/*
 * Parses the arguments of the backup, restore and backup-info commands and converts table names
 * and the description from UTF-8 to the engine's Windows-1256 text. It then opens the data
 * directory in a session and hands the work to Backup, Restore or ReadBackupInfo. Log lines and
 * progress steps come back in Windows-1256 and are converted to UTF-8 before they reach the output
 * stream or the progress bar. Status 2 from any path here is a usage error, which the caller turns
 * into the usage text.
 */
#include "koralt/backup_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/transfer/table_backup.h"
#include "koralt/progress_bar.h"
#include "platform/codepage.h"
#include "storage/records/text_formats.h"

namespace koralt::tool {
namespace {

// Level taken by a bare --compress; without any --compress option RunBackup passes 0.
constexpr int kDefaultLevel = 6;

// Throws rather than returning partial text, so a name or description that cannot be converted
// ends the command with this message.
std::string EngineText(const std::string& utf8) {
  std::optional<std::string> text = platform::Utf8ToCp1256(utf8);
  if (!text) throw std::runtime_error("'" + utf8 + "' has characters that Windows-1256 cannot hold");
  return *text;
}

// Both lambdas hold references to `out` and `bar`, so the callbacks are only used within the
// Backup or Restore call they are built for, while both still exist.
TMaintenanceCallbacks Callbacks(std::ostream& out, TProgressBar& bar) {
  return {[&out](const std::string& line) { out << platform::Cp1256ToUtf8(line) << "\n"; },
          [&bar](const std::string& step, int percent) { bar(platform::Cp1256ToUtf8(step), percent); }};
}

int RunBackup(TDataEngine& engine, const std::vector<std::string>& args, std::ostream& out, std::ostream* progress) {
  std::vector<std::string> positional;
  int level = 0;
  std::string description;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--compress") {
      level = kDefaultLevel;
    } else if (a.rfind("--compress=", 0) == 0) {
      // Only one digit from 0 to 9 may follow the '='; "--compress=10" and "--compress=" are usage
      // errors.
      std::string value = a.substr(11);
      if (value.size() != 1 || value[0] < '0' || value[0] > '9') return 2;
      level = value[0] - '0';
    } else if (a == "--description" && i + 1 < args.size()) {
      // A --description given as the last argument has no value and falls through to the
      // unknown-option branch, giving status 2.
      description = EngineText(args[++i]);
      // The limit is checked on the converted text, so it counts Windows-1256 bytes.
      if (description.size() > 255) throw std::runtime_error("the description is longer than 255 characters");
    } else if (a.rfind("--", 0) == 0) {
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) return 2;
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("koralt", positional[0]);
  std::vector<std::string> tables;
  for (std::size_t i = 2; i < positional.size(); ++i) tables.push_back(EngineText(positional[i]));
  // With no table names, every table of DIR is backed up in name order.
  if (tables.empty()) {
    tables = dir.GetTableNames();
    std::sort(tables.begin(), tables.end());
  }
  TProgressBar bar(progress);
  return Backup(dir, positional[1], description, tables, level, Callbacks(out, bar)) ? 0 : 1;
}

int RunRestore(TDataEngine& engine, const std::vector<std::string>& args, std::ostream& out, std::ostream* progress) {
  if (args.size() < 2) return 2;
  for (const std::string& a : args) {
    // Restore takes no options, so any argument starting with -- is a usage error.
    if (a.rfind("--", 0) == 0) return 2;
  }
  std::vector<std::string> tables;
  for (std::size_t i = 2; i < args.size(); ++i) tables.push_back(EngineText(args[i]));
  // Names read from the backup are already engine text and need no conversion.
  if (tables.empty()) tables = ReadBackupInfo(engine, args[0]).TableNames;
  // The target directory is created first, so a restore into a new path works.
  std::filesystem::create_directories(args[1]);
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("koralt", args[1]);
  TProgressBar bar(progress);
  return Restore(dir, args[0], tables, Callbacks(out, bar)) ? 0 : 1;
}

int RunInfo(TDataEngine& engine, const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 1) return 2;
  TBackupInfo info = ReadBackupInfo(engine, args[0]);
  out << "version      " << BackupVersionText(info.Version) << "\n";
  out << "date         " << BackupDateText(info.DateTime) << "\n";
  out << "description  " << platform::Cp1256ToUtf8(info.Description) << "\n";
  out << "tables       " << info.TableNames.size() << "\n";
  for (const std::string& name : info.TableNames) out << "  " << platform::Cp1256ToUtf8(name) << "\n";
  return 0;
}

}  // namespace

std::string BackupVersionText(std::int64_t version) {
  const char* sign = version < 0 ? "-" : "";
  // Negating in unsigned arithmetic gives the magnitude even for the smallest int64.
  std::uint64_t v = version < 0 ? 0 - static_cast<std::uint64_t>(version) : static_cast<std::uint64_t>(version);
  char fraction[8];
  // The last four decimal digits form the fraction, with trailing zeros trimmed but two always
  // kept: 40100 gives "0100", then "01", so "4.01"; 40000 gives "4.00".
  std::snprintf(fraction, sizeof fraction, "%04u", static_cast<unsigned>(v % 10000));
  std::string digits = fraction;
  while (digits.size() > 2 && digits.back() == '0') digits.pop_back();
  return sign + std::to_string(v / 10000) + "." + digits;
}

std::string BackupDateText(double days) {
  // Values that are not finite or lie outside this day range print as "(not a date)" and are not
  // decoded.
  if (!std::isfinite(days) || days < -693593 || days > 2958465) return "(not a date)";
  // The days are shifted by kTimeOnlyDay and scaled to milliseconds so the timestamp helpers can
  // split them into a day and a time of day.
  double stamp = (days + kTimeOnlyDay) * static_cast<double>(kMillisecondsPerDay);
  int year = 0, month = 0, day = 0;
  DecodeDate(TimestampDate(stamp), year, month, day);
  std::int32_t ms = TimestampTime(stamp);
  // The fraction of a second is dropped.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, ms / 3'600'000,
                ms / 60'000 % 60, ms / 1000 % 60);
  return text;
}

int RunBackupCommand(TDataEngine& engine, const std::string& command, const std::vector<std::string>& args,
                     std::ostream& out, std::ostream* progress) {
  if (command == "backup") return RunBackup(engine, args, out, progress);
  if (command == "restore") return RunRestore(engine, args, out, progress);
  if (command == "backup-info") return RunInfo(engine, args, out);
  return 2;
}

}  // namespace koralt::tool
