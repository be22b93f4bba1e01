#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

#include "query.h"

namespace nimbrook::query {

namespace {

// Reads fixed-width fields off the front of a text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool take(std::string_view word) {
    if (text_.substr(pos_).starts_with(word)) {
      pos_ += word.size();
      return true;
    }
    return false;
  }
  // Exactly `width` ASCII digits.
  std::optional<int> digits(std::size_t width) {
    if (text_.size() - pos_ < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    return value;
  }
  // One or more ASCII digits, whose value does not matter.
  bool skip_digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "+5", "-0042", "17": an optional sign, then digits only, within range.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  using namespace std::chrono;
  Cursor in(text);

  const auto year_digits = in.digits(4);
  if (!year_digits || !in.take('-')) return std::nullopt;
  const auto month_digits = in.digits(2);
  if (!month_digits || !in.take('-')) return std::nullopt;
  const auto day_digits = in.digits(2);
  if (!day_digits) return std::nullopt;
  if (!in.take('T') && !in.take('t') && !in.take(' ')) return std::nullopt;

  const auto hour = in.digits(2);
  if (!hour || !in.take(':')) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || !in.take(':')) return std::nullopt;
  auto second = in.digits(2);
  if (!second) return std::nullopt;
  // Any number of fraction digits; the instant is counted in whole seconds
  // rounded down, so their value never matters.
  if (in.take('.') && !in.skip_digits()) return std::nullopt;

  int offset_seconds = 0;
  if (!in.take('Z') && !in.take('z')) {
    int sign;
    if (in.take('+')) sign = 1;
    else if (in.take('-') || in.take("\xE2\x88\x92")) sign = -1;  // also U+2212 MINUS SIGN
    else return std::nullopt;
    const auto offset_hours = in.digits(2);
    if (!offset_hours || !in.take(':')) return std::nullopt;
    const auto offset_minutes = in.digits(2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset_seconds = sign * (*offset_hours * 3600 + *offset_minutes * 60);
  }
  if (!in.at_end()) return std::nullopt;

  const year_month_day date{year{*year_digits}, month{static_cast<unsigned>(*month_digits)},
                            day{static_cast<unsigned>(*day_digits)}};
  if (!date.ok()) return std::nullopt;  // month 1-12, the month's length, leap years
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // A leap second counts as the last second of its minute.
  if (*second == 60) second = 59;

  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
}

std::optional<std::int64_t> parse_time_value(const yaml::Value& value) {
  if (const auto* u = value.get<std::uint64_t>()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = value.get<std::int64_t>()) return *i;
  if (const auto* s = value.get<std::string>()) {
    if (auto n = parse_decimal_i64(*s)) return n;
    return parse_rfc3339_seconds(*s);
  }
  return std::nullopt;
}

}  // namespace nimbrook::query
