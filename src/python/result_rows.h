// Result rows as dicts with a fixed key order, and lists of them, for the
// query methods. The key strs of each kind of row are made once for the
// process and kept: a change list may hold one row per node, every row has
// the same keys, and a kept str keeps its hash as well.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>

#include "frame.h"

namespace nimbrook::python {

// The keys of one kind of row, in insertion order.
template <std::size_t N>
class RowKeys {
 public:
  constexpr explicit RowKeys(std::array<const char*, N> names) : names_(names) {}

  // Makes the key strs on first use; false with a Python error set when one
  // cannot be made (a later call tries again).
  bool ready() {
    for (std::size_t i = 0; i < N; ++i) {
      if (!keys_[i] && !(keys_[i] = PyUnicode_FromString(names_[i]))) return false;
    }
    return true;
  }
  PyObject* operator[](std::size_t i) const { return keys_[i]; }

 private:
  std::array<const char*, N> names_;
  std::array<PyObject*, N> keys_{};  // kept for the process
};

// A map with text keys as a dict in the map's own (ascending) key order, each
// value made by `convert`.
template <class V, class Convert>
PyObject* map_to_dict(const std::map<std::string, V>& map, Convert convert) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    Ref k(to_py(key));
    Ref v(k ? convert(value) : nullptr);
    if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// One row: an empty dict, then `put` inserts each value under the next key.
//
//   RowDict row(keys);
//   if (!row || !row.put(to_py(id)) || ...) return nullptr;
//   return row.release();
template <std::size_t N>
class RowDict {
 public:
  explicit RowDict(RowKeys<N>& keys) : keys_(keys), dict_(keys.ready() ? PyDict_New() : nullptr) {}
  explicit operator bool() const { return static_cast<bool>(dict_); }

  // Takes `owned_value`, a new reference; null means its conversion failed,
  // with the Python error set. False when the row cannot go on.
  bool put(PyObject* owned_value) {
    Ref value(owned_value);
    if (!value) return false;
    if (next_ >= N) {
      panic("more values than keys in a result row");
      return false;
    }
    return PyDict_SetItem(dict_.get(), keys_[next_++], value.get()) == 0;
  }

  PyObject* release() {
    if (next_ != N) return panic("a result row left keys out");
    return dict_.release();
  }

 private:
  RowKeys<N>& keys_;
  Ref dict_;
  std::size_t next_ = 0;
};

// A new list holding `convert(item)` for each item, in order. Null when a
// conversion fails; what was made so far is released.
template <class T, class Convert>
PyObject* to_py_rows(std::span<const T> items, Convert convert) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* row = convert(items[i]);
    if (!row) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row);  // steals row
  }
  return list.release();
}

// A Python int, or None when there is no value.
inline PyObject* to_py_optional_i64(const std::optional<std::int64_t>& value) {
  return value ? to_py_i64(*value) : none();
}

}  // namespace nimbrook::python
