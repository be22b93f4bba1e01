// Writing a yaml::Value as YAML text over libyaml's emitter, in block style,
// so that yaml::parse reads back the same value: libyaml resolves no types,
// so the choice of scalar style that keeps a string a string is made here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "yaml/value.h"

namespace nimbrook::yaml {

// One document with implicit start and end (no "---" or "..." markers), UTF-8
// written as is, no line folding, 2-space indentation, block collections with
// empty ones as "[]" and "{}". Strings holding a line feed take the literal
// style; strings that would read back as another type ("", "true", "7",
// "007", ".nan", ...) are single-quoted; others take the emitter's choice,
// except that a string the document ends in is double-quoted when it ends in
// white space that the emitter would leave outside quotes, which a trim of
// the text would otherwise cut. Characters outside the Basic Multilingual
// Plane are written as they are, like every other printable character.
// Fails with the emitter's message, or "recursion limit exceeded" for
// collections nested deeper than yaml::parse accepts.
std::expected<std::string, std::string> emit(const Value& value);

// The shortest text that reads back as `d`: positional for 1e-5 <= |d| < 1e16
// with ".0" kept on integral values ("0.8", "1.0", "0.00001"), otherwise with
// an exponent and no "+" ("1e16", "1.5e-7"); ".inf", "-.inf", ".nan".
std::string format_double(double d);

// `d` in positional notation whatever its magnitude, with ".0" on integral
// values; "inf", "-inf", "NaN" when not finite. The form in which messages
// describe a floating-point value ("floating point `1.0`").
std::string format_double_positional(double d);

}  // namespace nimbrook::yaml
