// Fresh copies of the program's runtime variables for one fuzzing run: the
// table's names, types and defaults, registered with the "TARN_" prefix,
// so that every run starts from the defaults and frees what it applied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellum/cvar.hpp"

namespace tarn_fuzz {

struct VarView {
  std::string name;
  std::uint8_t state;
  std::string text;
  bool operator==(const VarView&) const = default;
};
// In table order.
using VarViews = std::vector<VarView>;

class RuntimeTable {
 public:
  RuntimeTable();
  ~RuntimeTable();
  RuntimeTable(const RuntimeTable&) = delete;
  RuntimeTable& operator=(const RuntimeTable&) = delete;

  VarViews views() const;
  bool has(const std::string& name) const;
  // The named variable's entry in views; null when there is none.
  static VarView* find(VarViews& views, const std::string& name);
  // The text the named variable would hold for this value, or nothing when
  // its parser refuses the value.
  std::optional<std::string> parsed(const std::string& name, std::string_view value) const;

 private:
  std::vector<std::unique_ptr<pellum::cvar::VarBase>> vars_;
};

std::string describe(const VarViews& before, const VarViews& after);

}  // namespace tarn_fuzz
