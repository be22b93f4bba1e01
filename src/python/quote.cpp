// Text values in representations are shown quoted, so that invisible and
// look-alike characters (a trailing space, a combining accent, a zero-width
// joiner) can be told apart. The core's quoting is the one rule; text that
// reaches Python is always valid UTF-8, so invalid bytes show as U+FFFD here.
#include "frame.h"
#include "text.h"

namespace nimbrook::python {

std::string quote(std::string_view utf8) {
  if (text::is_valid_utf8(utf8)) return text::debug_quoted(utf8);
  return text::debug_quoted(text::lossy(utf8));
}

}  // namespace nimbrook::python
