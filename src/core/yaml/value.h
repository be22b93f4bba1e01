// The YAML value tree held under undeclared frontmatter keys: null, boolean,
// 64-bit integers (non-negative ones unsigned, negative ones signed), double,
// string, sequence, mapping in insertion order, and tagged value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrook::yaml {

class Value;
using Sequence = std::vector<Value>;
using Mapping = std::vector<std::pair<Value, Value>>;  // file order, keys unique
struct Null {
  bool operator==(const Null&) const = default;
};

// A value under a tag that the core schema does not know ("!custom x"). Both
// parts live on the heap: tagged values are rare, and a small Tagged keeps
// every Value small.
struct Tagged {
  std::unique_ptr<std::string> tag;  // never null
  std::unique_ptr<Value> value;      // never null

  Tagged(std::string t, Value v);
  Tagged(const Tagged& other);
  Tagged& operator=(const Tagged& other);
  Tagged(Tagged&&) noexcept = default;
  Tagged& operator=(Tagged&&) noexcept = default;
  bool operator==(const Tagged& other) const;
};

class Value {
 public:
  using Data = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Sequence, Mapping, Tagged>;

  Value() = default;
  Value(Data data) : data_(std::move(data)) {}
  // String literals only: g++ takes an integer constant 0 (even
  // std::uint64_t{0}) for a null `const char*`, so a pointer overload would
  // turn the number 0 into a string. Other text goes through Data.
  template <std::size_t N>
  Value(const char (&s)[N]) : data_(std::string(s)) {}

  const Data& data() const { return data_; }
  Data& data() { return data_; }

  template <class T> bool is() const { return std::holds_alternative<T>(data_); }
  template <class T> const T* get() const { return std::get_if<T>(&data_); }
  template <class T> T* get() { return std::get_if<T>(&data_); }

  bool is_null() const { return is<Null>(); }
  // This value with every tag on top of it removed.
  const Value& untagged() const { return is<Tagged>() ? get<Tagged>()->value->untagged() : *this; }
  Value& untagged() { return is<Tagged>() ? get<Tagged>()->value->untagged() : *this; }

  bool operator==(const Value& other) const = default;

 private:
  Data data_;
};

inline Tagged::Tagged(std::string t, Value v)
    : tag(std::make_unique<std::string>(std::move(t))), value(std::make_unique<Value>(std::move(v))) {}
inline Tagged::Tagged(const Tagged& other)
    : tag(std::make_unique<std::string>(*other.tag)), value(std::make_unique<Value>(*other.value)) {}
inline Tagged& Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    tag = std::make_unique<std::string>(*other.tag);
    value = std::make_unique<Value>(*other.value);
  }
  return *this;
}
inline bool Tagged::operator==(const Tagged& other) const { return *tag == *other.tag && *value == *other.value; }

}  // namespace nimbrook::yaml
