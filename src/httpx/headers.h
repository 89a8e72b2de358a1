// HTTP header fields: names compare without regard to ASCII case, fields keep their order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::httpx {

// ASCII case-insensitive equality, as HTTP header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);
// A non-empty HTTP token: what field names and methods are made of.
bool IsToken(std::string_view s);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace zelk::httpx
