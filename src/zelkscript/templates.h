// The built-in contract templates and the editor palettes of trigger, condition and action kinds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "zelkscript/spec.h"

namespace zelk::base {
class JsonWriter;
}

namespace zelk::zelkscript {

struct Template {
  std::string_view id;
  std::string_view name;
  std::string_view category;
  std::string_view description;
  ContractSpec (*build)(std::string_view author, int64_t created_at);

  // A fresh specification with its own lists on every call.
  ContractSpec Build(std::string_view author, int64_t created_at) const {
    return build(author, created_at);
  }
};

// The five templates, in their fixed order. Constant for the life of the process.
std::span<const Template> Templates();

// The first template whose id equals `id` byte for byte, or nullptr.
const Template* TemplateByID(std::string_view id);

struct PaletteItem {
  std::string_view type;
  std::string_view label;
  std::string_view hint;
};

std::span<const PaletteItem> TriggerPalette();
std::span<const PaletteItem> ConditionPalette();
std::span<const PaletteItem> ActionPalette();

// {"type":...,"label":...,"hint":...}
void WriteJson(base::JsonWriter& w, const PaletteItem& item);

}  // namespace zelk::zelkscript
