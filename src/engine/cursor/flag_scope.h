// Sets a re-entrancy flag of the cursor for the length of a scope and puts
// back what it was on every way out, so a nested call (a bulk read inside a
// refresh, a rebuild inside a view update) sees the outer state afterwards.
#pragma once

namespace koralt {

class TFlagScope {
public:
  explicit TFlagScope(bool& flag) : flag_(flag), before_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = before_; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

private:
  bool& flag_;
  bool before_;
};

}  // namespace koralt
