#pragma once

// Base of the objects whose references are handed out as handles
// (directories, cursors, statements): a reference is a valid handle while
// the object carries the engine's signature text, which it loses when it is
// destroyed.

#include <string>

namespace koralt {

class TSafeObject {
public:
  static constexpr const char* kSignature = "KORALT_SIG";

  TSafeObject() : signature_(kSignature) {}
  virtual ~TSafeObject() { signature_.clear(); }
  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;

  static bool IsValidHandle(const TSafeObject* object) {
    return object != nullptr && object->signature_ == kSignature;
  }

private:
  std::string signature_;
};

}  // namespace koralt
