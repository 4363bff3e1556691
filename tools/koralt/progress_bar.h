#pragma once

// A one-line progress bar for a terminal, redrawn in place, with a new line
// for each new step; nothing is drawn for work that ends at once.

#include <chrono>
#include <iomanip>
#include <ostream>
#include <string>

namespace koralt::tool {

class TProgressBar {
public:
  // Draws on `out` (nothing when it is null).
  explicit TProgressBar(std::ostream* out) : out_(out), start_(std::chrono::steady_clock::now()) {}
  ~TProgressBar() {
    if (drawn_ && out_ != nullptr) *out_ << "\n" << std::flush;
  }
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  void operator()(const std::string& step, int percent) {
    if (out_ == nullptr) return;
    // Tables that take only a moment draw nothing.
    if (!drawn_ && std::chrono::steady_clock::now() - start_ < std::chrono::milliseconds(300)) return;
    if (drawn_ && step != step_) *out_ << "\n";
    step_ = step;
    drawn_ = true;
    const int width = 30;
    int filled = percent * width / 100;
    *out_ << "\r" << std::left << std::setw(34) << step.substr(0, 34) << " [" << std::string(filled, '#')
          << std::string(width - filled, ' ') << "] " << std::right << std::setw(3) << percent << "%" << std::flush;
  }

private:
  std::ostream* out_;
  std::chrono::steady_clock::time_point start_;
  std::string step_;
  bool drawn_ = false;
};

}  // namespace koralt::tool
